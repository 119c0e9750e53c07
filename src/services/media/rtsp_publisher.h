// The remote RTSP publisher: pushes one relayed camera stream of the media
// bus to a remote RTSP server (ANNOUNCE, SETUP, RECORD) and reconnects by a
// bounded policy until it is stopped or gives up.
//
//   auto pub = services::NewMediaPublisher(path, url, name, 10s, true, 5s, 0, stream, tokens, analytics);
//   std::thread loop([&] { pub->Run(); });   // the owner's task
//   ... pub->GetState() ...
//   pub->Stop();                              // once; later calls do nothing
//   loop.join();
//
// The cloud access token signs in only over rtsps:// to the cloud's stream
// host; any other address is published to without it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/chan.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/sequence_checker.h"
#include "base/thread_annotations.h"
#include "streaming/stream.h"

namespace brisol::rtsp {
class Client;
}

namespace brisol::services {

// The settings of one publisher.
struct RemotePublishConfig {
  // The remote server's stream address; may carry user information and a
  // "jwt" query value.
  std::string URL;
  // Part of the publisher's key.
  std::string Name;
  // Read and write time-out of the RTSP session.
  std::chrono::nanoseconds ConnectTimeout{0};
  bool AutoReconnect = false;
  std::chrono::nanoseconds ReconnectInterval{0};
  // Kept with the settings; no limit is applied with it.
  int MaxBufferSize = 0;
};

enum class PublisherState : int { kIdle = 0, kConnecting = 1, kConnected = 2, kReconnecting = 3, kStopped = 4 };

// "idle", "connecting", "connected", "reconnecting", "stopped"; "unknown"
// for any other value.
std::string_view PublisherStateName(PublisherState state);

// Product-analytics events. Never blocks and never fails the caller.
// Thread-safe: implementations are called from publisher tasks.
class AnalyticsTracker {
 public:
  virtual ~AnalyticsTracker() = default;
  virtual void Track(const Ctx& ctx, const std::string& event, const nlohmann::json& properties) = 0;
};

// The cloud access token as the publisher signs in with it.
// Thread-safe: implementations are called from publisher tasks.
class AccessTokenSource {
 public:
  virtual ~AccessTokenSource() = default;
  // The stored access token; none when there is none.
  virtual Result<std::optional<std::string>> GetAccessToken(const Ctx& ctx) = 0;
  // Whether `hostname` is the cloud's stream host, the only peer the token
  // may be sent to (and only over TLS).
  virtual bool IsCloudStreamHost(std::string_view hostname) const = 0;
};

// The address the publisher connects to, and whether credentials ride in it.
struct PublishAddress {
  std::string URL;
  bool CredentialsAttached = false;
};

// Thread: Run on its own task (checked); Stop, GetState and the getters from any thread.
class MediaPublisher {
 public:
  ~MediaPublisher();
  MediaPublisher(const MediaPublisher&) = delete;
  MediaPublisher& operator=(const MediaPublisher&) = delete;

  // The loop: connect, publish until the connection ends, reconnect by the
  // policy. Ends when stopped or when the policy gives up. Run it once.
  void Run();
  // Closes the stop signal; later calls do nothing.
  void Stop();

  PublisherState GetState() const;
  // The stream path and the name, joined by "-".
  const std::string& Key() const { return key_; }
  const std::string& PathName() const { return path_name_; }
  const RemotePublishConfig& Config() const { return config_; }
  // Every state change, offered without waiting (5 at most queued); closed
  // when the loop ends.
  std::shared_ptr<Chan<PublisherState>> StateChanges() const { return state_chan_; }

  // The address to connect to for the configured one (see the header).
  Result<PublishAddress> AuthenticatedPublishURL();

  // The most reconnects in a row without a connection that came up between.
  static constexpr int kMaxReconnectAttempts = 10;

 private:
  friend std::shared_ptr<MediaPublisher> NewMediaPublisher(
      std::string path, std::string url, std::string name, std::chrono::nanoseconds connect_timeout,
      bool auto_reconnect, std::chrono::nanoseconds reconnect_interval, int max_buffer_size,
      std::shared_ptr<streaming::Stream> stream, std::shared_ptr<AccessTokenSource> tokens,
      std::shared_ptr<AnalyticsTracker> analytics);
  MediaPublisher() = default;

  Status Connect();
  std::optional<Error> WaitForConnectionEnd();
  void Disconnect();
  // Whether to reconnect, and the new count.
  std::pair<bool, int> AttemptReconnect(const Error& err, int count);
  void SetState(PublisherState state);
  void TrackGiveUp(int attempts);

  std::string key_;
  std::string path_name_;
  RemotePublishConfig config_;
  std::shared_ptr<streaming::Stream> stream_;
  std::shared_ptr<AccessTokenSource> tokens_;
  std::shared_ptr<AnalyticsTracker> analytics_;
  Ctx stop_ctx_;
  CancelFunc stop_;
  std::shared_ptr<Chan<PublisherState>> state_chan_;
  // Only the loop's task (Run) touches it.
  bool published_tracked_ = false;
  // The loop's task, from its first connect.
  [[no_unique_address]] SequenceChecker loop_;

  mutable Mutex mu_;
  PublisherState state_ GUARDED_BY(mu_) = PublisherState::kIdle;
  // The open publishing session; only the loop's task touches it.
  std::unique_ptr<rtsp::Client> client_;
};

// A publisher in state idle. A connect time-out or reconnect interval of 0
// or less takes 10 s and 5 s. `tokens` and `analytics` may be null.
std::shared_ptr<MediaPublisher> NewMediaPublisher(std::string path, std::string url, std::string name,
                                                  std::chrono::nanoseconds connect_timeout, bool auto_reconnect,
                                                  std::chrono::nanoseconds reconnect_interval, int max_buffer_size,
                                                  std::shared_ptr<streaming::Stream> stream,
                                                  std::shared_ptr<AccessTokenSource> tokens,
                                                  std::shared_ptr<AnalyticsTracker> analytics);

// The form in which a publishing address reaches a log line: the password
// and a "jwt" query value replaced by "REDACTED"; text that is not an
// address comes back unchanged.
std::string SanitizeRTSPURLForLog(std::string_view address);

}  // namespace brisol::services
