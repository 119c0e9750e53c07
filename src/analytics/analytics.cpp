/*
 * Turns product events and user properties into jobs on a bounded queue, which one worker thread
 * sends as JSON over HTTP. Callers build the whole event under the shared lock and never wait for
 * the network; when the queue is full the job is dropped and counted. The identity, the opt-out
 * flag and the closed flag are guarded by mu_, and the worker looks at the opt-out again before
 * each send. Without a sender there is neither queue nor worker. Close gives the queue a limited
 * time to empty, whereas destruction alone cuts it short.
 */
#include "analytics/analytics.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "base/json_limits.h"
#include "base/task_group.h"
#include "base/uuid.h"
#include "clients/httpclient/curl_client.h"
#include "config/config.h"
#include "logger/logger.h"

namespace brisol::analytics {
namespace {

constexpr std::string_view kTag = "analytics";

constexpr std::array<std::string_view, 6> kAllowedClientEvents = {
    "page_viewed", "recording_played", "add_camera_wizard_opened", "add_camera_wizard_step", "add_camera_wizard_closed",
    "cli_command",
};
constexpr std::array<std::string_view, 12> kHubOwnedProperties = {
    "source",     "app_version", "commit",         "release_track", "environment", "$os",
    "os_version", "arch",        "install_method", "hub_id",        "distinct_id", "time",
};

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

nlohmann::json ToJson(const Properties& props) {
  // Starts as an object so that empty properties are written as {} and not as null.
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, value] : props) {
    // The init capture gives the structured binding a plain name, since lambdas could not capture
    // such bindings before C++20. The visit stores the value under its own JSON type.
    std::visit([&, &key = name](const auto& v) { out[key] = v; }, value);
  }
  return out;
}

class HTTPSender final : public Sender {
 public:
  HTTPSender(std::string token, std::string base_url, const middleware::HTTPClientOptions& http)
      : token_(std::move(token)), base_url_(std::move(base_url)) {
    middleware::HTTPClientOptions options = http;
    options.ProxymanEnabled = false;  // the proxy switch is for the cloud API alone
    http_ = middleware::NewHTTPClient(options);
    while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  }

  // Token and distinct_id are written last, so they replace properties of the same name given by
  // the caller.
  Event NewEvent(const std::string& name, const std::string& distinct_id, Properties properties) const override {
    properties["token"] = token_;
    properties["distinct_id"] = distinct_id;
    return Event{name, std::move(properties)};
  }

  Status PeopleSet(const Ctx& ctx, const std::vector<PeopleRecord>& records) override {
    nlohmann::json batch = nlohmann::json::array();
    for (const auto& r : records) {
      // Each inner pair starts with a string, which makes the JSON library build an object from
      // the braces, not an array of arrays.
      batch.push_back({{"$token", token_}, {"$distinct_id", r.DistinctID}, {"$set", ToJson(r.Set)}});
    }
    return Post(ctx, "engage", batch);
  }

  Status Track(const Ctx& ctx, const std::vector<Event>& events) override {
    nlohmann::json batch = nlohmann::json::array();
    for (const auto& e : events) batch.push_back({{"event", e.Name}, {"properties", ToJson(e.Props)}});
    return Post(ctx, "track", batch);
  }

 private:
  // Sends one batch and succeeds only if the reply has HTTP status 200 and its body is a JSON
  // object whose status is 1. A transport error, another HTTP status or a refusal comes back as an
  // error; nothing is retried here.
  Status Post(const Ctx& ctx, std::string_view endpoint, const nlohmann::json& batch) {
    auto url = Url::Parse(fmt::format("{}/{}?verbose=1", base_url_, endpoint));
    if (!url) return Unexpected(url.error());
    // Text that is not valid UTF-8 is replaced while dumping; the default handler would throw.
    httpclient::Request request("POST", std::move(*url),
                                batch.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    request.header.Set("Content-Type", "application/json");
    request.header.Set("Accept", "application/json");
    request.ctx = ctx;
    auto reply = http_->Do(request);
    if (!reply) return Unexpected(reply.error());
    if (reply->status_code != 200) {
      return Unexpected(
          Errorf("{} failed with status {}: {}", endpoint, reply->status_code, middleware::ErrorBodyText(reply->body)));
    }
    // A body beyond the limits is not parsed at all. It becomes a discarded value, just as
    // malformed JSON does, and both fail the object check below. An object without a status reads
    // as 0 and is refused too.
    auto answer = CheckJsonLimits(reply->body) ? nlohmann::json::parse(reply->body, nullptr, false)
                                               : nlohmann::json(nlohmann::json::value_t::discarded);
    if (!answer.is_object() || answer.value("status", 0) != 1) {
      return Unexpected(Errorf("{} refused: {}", endpoint, middleware::ErrorBodyText(reply->body)));
    }
    return {};
  }

  std::string token_;
  std::string base_url_;
  std::shared_ptr<httpclient::HttpRequestDoer> http_;
};

}  // namespace

Ctx WithSource(const Ctx& ctx, std::string source) { return ctx.WithValue(kSourceKey, std::move(source)); }

// An empty source counts as none, so the answer is never an empty string.
std::string SourceFromContext(const Ctx& ctx) {
  if (const std::string* source = ctx.Value(kSourceKey); source != nullptr && !source->empty()) return *source;
  return "hub";
}

bool IsAllowedClientEvent(std::string_view event) {
  return std::find(kAllowedClientEvents.begin(), kAllowedClientEvents.end(), event) != kAllowedClientEvents.end();
}

bool IsHubOwnedProperty(std::string_view property) {
  return std::find(kHubOwnedProperties.begin(), kHubOwnedProperties.end(), property) != kHubOwnedProperties.end();
}

std::unique_ptr<Sender> NewHTTPSender(std::string token, std::string base_url,
                                      const middleware::HTTPClientOptions& http) {
  return std::make_unique<HTTPSender>(std::move(token), std::move(base_url), http);
}

AnalyticsService::AnalyticsService(std::unique_ptr<Sender> sender, std::string device_id, std::string user_id,
                                   bool opted_out, Properties super_properties, std::size_t queue_capacity,
                                   std::chrono::milliseconds send_timeout)
    : sender_(std::move(sender)),
      send_timeout_(send_timeout),
      opted_out_(opted_out),
      device_id_(std::move(device_id)),
      user_id_(std::move(user_id)),
      super_(std::move(super_properties)) {
  // Set up before the early return, because StopWorker calls stop_ even when there is no sender.
  std::tie(stop_ctx_, stop_) = WithCancel(Ctx::Background());
  if (!sender_) return;
  queue_ = std::make_unique<Chan<Job>>(queue_capacity);
  // Events queue up until the worker runs: it starts now, or once a thread
  // can start.
  worker_.Start("analytics", [this] {
    RunGuarded("analytics", [this] { Run(); });
    // Set under done_mu_ once the run is over, so that Close can wait for it with a time limit,
    // which a join does not offer.
    MutexLock lock(done_mu_);
    done_ = true;
    done_cv_.notify_all();
  });
}

// Does not wait for the queue to empty: jobs still in it when the stop arrives are abandoned.
// After a Close this repeats the closing and the stop.
AnalyticsService::~AnalyticsService() {
  {
    WriterLock lock(mu_);
    closed_ = true;
    if (queue_) queue_->Close();
  }
  StopWorker();
}

// The stop must come before the join: each send's context derives from stop_ctx_, so cancelling it
// also ends a send under way, and the worker leaves at its next job.
void AnalyticsService::StopWorker() {
  stop_();
  worker_.Join();
}

// The lock is released before SetUserProperties, which takes mu_ itself. The properties therefore
// go to the new user; if they are empty, only the identity changes.
void AnalyticsService::Identify(const Ctx& ctx, const std::string& user_id, const Properties& properties) {
  {
    WriterLock lock(mu_);
    user_id_ = user_id;
  }
  SetUserProperties(ctx, properties);
}

// Later events fall back to the device id. Jobs already queued keep the user id they were built
// with.
void AnalyticsService::Reset() {
  WriterLock lock(mu_);
  user_id_.clear();
}

// Opting out also affects jobs already queued, as Run discards them when it reaches them.
void AnalyticsService::SetEnabled(bool enabled) {
  WriterLock lock(mu_);
  opted_out_ = !enabled;
}

void AnalyticsService::SetSuperProperty(const std::string& name, PropertyValue value) {
  WriterLock lock(mu_);
  super_[name] = std::move(value);
}

// The caller's context is unused, since the job runs later under the worker's own. The shared lock
// is held through Enqueue so that Close, which needs it exclusively, cannot close the queue
// between the check and the push.
void AnalyticsService::SetUserProperties(const Ctx&, const Properties& properties) {
  ReaderLock lock(mu_);
  if (!ActiveLocked() || user_id_.empty() || properties.empty()) return;
  PeopleRecord record{user_id_, properties};
  Enqueue([this, record = std::move(record)](const Ctx& ctx) { return sender_->PeopleSet(ctx, {record}); });
}

void AnalyticsService::Track(const Ctx& ctx, const std::string& event, const Properties& properties) {
  ReaderLock lock(mu_);
  if (!ActiveLocked()) return;
  // Later writes win: a super property plan=a is replaced by the event's plan=b, and source and
  // the non-empty ids then replace whatever either of them set.
  Properties props = super_;
  for (const auto& [name, value] : properties) props[name] = value;
  props["source"] = SourceFromContext(ctx);
  if (!device_id_.empty()) props["$device_id"] = device_id_;
  if (!user_id_.empty()) props["$user_id"] = user_id_;
  // With user u1 on device d1 this is u1; after Reset it is d1. The reference points into the
  // members, so it relies on the lock still being held.
  const std::string& distinct_id = user_id_.empty() ? device_id_ : user_id_;
  Event built = sender_->NewEvent(event, distinct_id, std::move(props));
  // Taken now and not at sending, so time spent in the queue does not shift the event. Written
  // after NewEvent so that nothing overrides it.
  built.Props["time"] = NowMillis();
  built.Props["$insert_id"] = NewUUID();
  Enqueue([this, built = std::move(built)](const Ctx& send_ctx) { return sender_->Track(send_ctx, {built}); });
}

void AnalyticsService::Enqueue(Job job) {
  if (queue_->TrySend(std::move(job))) return;
  const uint64_t dropped = ++dropped_;
  // Warns at drops 1, 100, 200 and so on, to keep a long outage from flooding the log.
  if (dropped == 1 || dropped % 100 == 0) logger::Warning(kTag, "Queue full, dropping ({} dropped so far)", dropped);
}

// Runs on the worker thread until the queue yields no more jobs or the stop is seen. A failed send
// is logged and its job is not queued again.
void AnalyticsService::Run() {
  while (auto job = queue_->Recv()) {
    if (stop_ctx_.Done()) return;  // Close gave up: the rest is abandoned
    {
      // Held only for the check, so that a slow send does not block callers that need mu_
      // exclusively.
      ReaderLock lock(mu_);
      if (opted_out_) continue;
    }
    auto [ctx, cancel] = WithTimeout(stop_ctx_, send_timeout_);
    if (auto sent = (*job)(ctx); !sent) logger::Debug(kTag, "Send failed: {}", sent.error());
    cancel();
  }
}

// Refuses new jobs, then waits up to timeout for the worker to finish those queued. If time runs
// out, StopWorker cancels the rest. A second call, or one without a sender, returns at once.
void AnalyticsService::Close(std::chrono::milliseconds timeout) {
  {
    WriterLock lock(mu_);
    if (!sender_ || closed_) return;
    closed_ = true;
    queue_->Close();
  }
  bool drained = false;
  {
    MutexLock lock(done_mu_);
    drained = done_cv_.wait_for(lock.Native(), timeout, [&]() REQUIRES(done_mu_) { return done_; });
  }
  if (!drained) logger::Warning(kTag, "Timed out flushing analytics queue");
  StopWorker();
}

// Always returns a service, so callers need no null check; lacking a token, the enabled flag or an
// endpoint, it simply has no sender. An opted-out user still gets one, which lets SetEnabled turn
// sending on later.
std::shared_ptr<AnalyticsService> NewAnalyticsService(const config::Config& cfg, std::string device_id,
                                                      std::string user_id, bool opted_out, Properties super_properties,
                                                      const AnalyticsOptions& options) {
  const std::string& endpoint = cfg.MixpanelEUResidency ? cfg.AnalyticsEUURL : cfg.AnalyticsURL;
  std::unique_ptr<Sender> sender;
  if (!cfg.MixpanelToken.empty() && cfg.MixpanelEnabled && !endpoint.empty()) {
    sender = NewHTTPSender(cfg.MixpanelToken, endpoint, options.HTTP);
    logger::Info(kTag, "Analytics enabled (EU residency: {}, opted out: {})", cfg.MixpanelEUResidency, opted_out);
  } else {
    logger::Info(kTag, "Analytics disabled (token not provided or not enabled)");
  }
  return std::make_shared<AnalyticsService>(std::move(sender), std::move(device_id), std::move(user_id), opted_out,
                                            std::move(super_properties), options.QueueCapacity, options.SendTimeout);
}

}  // namespace brisol::analytics
