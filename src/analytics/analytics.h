// The product-analytics sender: usage events of the hub, queued and sent by
// one background worker to the configured analytics endpoint.
//
//   auto analytics = analytics::NewAnalyticsService(cfg, device_id, user_id, opted_out, super_properties);
//   analytics->Track(ctx, "device_added", {{"origin", "discovery"}, {"channels_count", int64_t{2}}});
//   ...
//   analytics->Close(std::chrono::seconds(3));   // the last step of shutdown
//
// Callers hold it through AnalyticsServiceInterface, whose calls return at
// once and never fail: an event costs one property map and a non-blocking
// enqueue. The queue holds 512 sends; when it is full the new event is
// dropped, counted (Dropped) and reported with the warning "Queue full,
// dropping (N dropped so far)" (first drop, then every 100th). The opt-out
// applies when an event is queued and again when the worker is about to
// send it. Every event carries the super properties, then the call's
// properties, then "source" (SourceFromContext), "$device_id" and
// "$user_id" when known, "time" (Unix milliseconds), "$insert_id" (a new
// UUID), the project token and the distinct id (the user id, else the
// device id). Sends get 10 s each; a failure is logged at debug ("Send
// failed: %v", tag "analytics") and the event is lost.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/chan.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "base/thread_start.h"
#include "clients/middleware/http_client.h"

namespace brisol::config {
struct Config;
}

namespace brisol::analytics {

// A property value: text, whole number, number or flag. Pass counts as
// int64_t (a size_t does not convert on its own).
using PropertyValue = std::variant<std::string, int64_t, double, bool>;
using Properties = std::map<std::string, PropertyValue>;

// The surface that caused an event ("ui", "cli"), stored by the local API's
// bearer check.
inline const CtxKey<std::string> kSourceKey{"analytics.source"};
Ctx WithSource(const Ctx& ctx, std::string source);
// The context's non-empty source, else "hub".
std::string SourceFromContext(const Ctx& ctx);

// The events the local API accepts from the web interface and the command
// line, and the properties only the hub may set.
bool IsAllowedClientEvent(std::string_view event);
bool IsHubOwnedProperty(std::string_view property);

// Thread-safe: implementations queue from any thread without waiting.
class AnalyticsServiceInterface {
 public:
  virtual ~AnalyticsServiceInterface() = default;
  // Sets the signed-in user, then SetUserProperties.
  virtual void Identify(const Ctx& ctx, const std::string& user_id, const Properties& properties) = 0;
  // Forgets the user; later events carry the device id only.
  virtual void Reset() = 0;
  // false: silent (also for events already queued) until true again.
  virtual void SetEnabled(bool enabled) = 0;
  virtual void SetSuperProperty(const std::string& name, PropertyValue value) = 0;
  // Queues a user-profile update; nothing without a user or properties.
  virtual void SetUserProperties(const Ctx& ctx, const Properties& properties) = 0;
  virtual void Track(const Ctx& ctx, const std::string& event, const Properties& properties) = 0;
};

// The analytics client: builds events and sends them.
struct Event {
  std::string Name;
  Properties Props;
};
struct PeopleRecord {
  std::string DistinctID;
  Properties Set;
};
// Thread-safe: NewEvent is const; the sends come from the analytics worker, one batch at a time.
class Sender {
 public:
  virtual ~Sender() = default;
  // The event with the project token and "distinct_id" added; the caller
  // may still extend its properties.
  virtual Event NewEvent(const std::string& name, const std::string& distinct_id, Properties properties) const = 0;
  virtual Status PeopleSet(const Ctx& ctx, const std::vector<PeopleRecord>& records) = 0;
  virtual Status Track(const Ctx& ctx, const std::vector<Event>& events) = 0;
};

// A sender that POSTs JSON batches to `base_url` + "/track" and "/engage"
// (with "verbose=1", so a refused batch is an error). No bearer, no client
// headers; TLS verified (a test sink's authority through `http.CAFile`).
std::unique_ptr<Sender> NewHTTPSender(std::string token, std::string base_url,
                                      const middleware::HTTPClientOptions& http);

struct AnalyticsOptions {
  // The sender's HTTP settings (connect and low-speed limits, CA file).
  middleware::HTTPClientOptions HTTP;
  std::size_t QueueCapacity = 512;
  std::chrono::milliseconds SendTimeout = std::chrono::seconds(10);
};

// Thread-safe: user and switches under `mu_`; sending on its own thread.
class AnalyticsService final : public AnalyticsServiceInterface {
 public:
  // Without a sender the service is inactive: only the field updates do
  // anything.
  AnalyticsService(std::unique_ptr<Sender> sender, std::string device_id, std::string user_id, bool opted_out,
                   Properties super_properties, std::size_t queue_capacity, std::chrono::milliseconds send_timeout);
  // Abandons what is still queued without waiting (call Close first).
  ~AnalyticsService() override;
  AnalyticsService(const AnalyticsService&) = delete;
  AnalyticsService& operator=(const AnalyticsService&) = delete;

  void Identify(const Ctx& ctx, const std::string& user_id, const Properties& properties) override;
  void Reset() override;
  void SetEnabled(bool enabled) override;
  void SetSuperProperty(const std::string& name, PropertyValue value) override;
  void SetUserProperties(const Ctx& ctx, const Properties& properties) override;
  void Track(const Ctx& ctx, const std::string& event, const Properties& properties) override;

  // Stops taking events and waits up to `timeout` for the queued ones to be
  // sent; on time-out logs "Timed out flushing analytics queue" (warning)
  // and abandons the rest (the send in progress is cut short). The worker
  // has ended when it returns. A second call, or one on an inactive
  // service, returns at once.
  void Close(std::chrono::milliseconds timeout);

  bool Active() const { return sender_ != nullptr; }
  // Events and profile updates dropped because the queue was full.
  uint64_t Dropped() const { return dropped_.load(); }

 private:
  using Job = std::function<Status(const Ctx&)>;
  bool ActiveLocked() const REQUIRES_SHARED(mu_) { return sender_ && !closed_ && !opted_out_; }
  void Enqueue(Job job);
  void Run();
  void StopWorker();

  // Set by the constructor; read-only afterwards.
  std::unique_ptr<Sender> sender_;
  std::unique_ptr<Chan<Job>> queue_;
  std::chrono::milliseconds send_timeout_;

  mutable SharedMutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  bool opted_out_ GUARDED_BY(mu_) = false;
  const std::string device_id_;
  std::string user_id_ GUARDED_BY(mu_);
  Properties super_ GUARDED_BY(mu_);

  std::atomic<uint64_t> dropped_{0};
  // The worker's end, and the context that cuts its sends short.
  Mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ GUARDED_BY(done_mu_) = false;
  Ctx stop_ctx_;
  CancelFunc stop_;
  RetriedThread worker_;
};

// Active only when the configuration has a token, analytics is switched on
// and an endpoint is set (the EU one with EU residency); logs "Analytics
// enabled (EU residency: %v, opted out: %v)" or "Analytics disabled (token
// not provided or not enabled)" (info). The super properties are copied.
std::shared_ptr<AnalyticsService> NewAnalyticsService(const config::Config& cfg, std::string device_id,
                                                      std::string user_id, bool opted_out, Properties super_properties,
                                                      const AnalyticsOptions& options = {});

}  // namespace brisol::analytics
