// The stream supervisor keeps the hub's camera streams alive. It is handed
// the complete set of streams to pull (one StreamConfig per stream path) and
// runs one managed pull for each: it connects to the camera over RTSP,
// writes every RTP packet into a Stream of the media bus, records the stream
// into segment files when asked, serves it on the loopback RTSP relay under
// its stream path, reconnects after failures and announces each change as a
// StreamEvent. Beside the managed pulls it serves on-demand direct pulls for
// live view: one shared camera connection per key, stopped 10 s after its
// last user let go.
//
//   auto sup = services::NewStreamSupervisor();
//   auto events = std::make_shared<Chan<services::StreamEvent>>(32);
//   (*sup)->SubscribeEvents(events);
//   (*sup)->Load({{"<hub channel id>/<profile id>", {.SourceURL = "rtsp://u:p@cam/main", .Record = true, ...}}});
//   (*sup)->Load(same_set);   // nothing restarts: only changed entries do
//   ... events->Recv(ctx) -> {PathName, "ready"} ...
//   if (auto h = (*sup)->GetHandle(path)) (*h)->Stream(), (*h)->LocalRTSPURL() ...
//   auto direct = (*sup)->Acquire(ctx, "direct/<profile id>", url, true);   // {Stream, Release}
//   (*sup)->Close();
//
// The relay listens on 127.0.0.1 at a port the system picks and admits only
// readers that know this run's random credentials; LocalRTSPURL carries
// them, so pass it through utils::RedactURLCredentials before logging it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "base/chan.h"
#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "recording/segments/segment_info.h"
#include "streaming/stream.h"

namespace brisol::services {

// What one managed pull is told.
struct StreamConfig {
  // The stream path: the hub channel id, "/" and the camera profile id.
  // Load sets it to the key under which the config is given.
  std::string PathName;
  // The camera's RTSP address with the user name and password in it.
  std::string SourceURL;
  // Answer the camera's challenge when it offers only Basic (the password in
  // clear); off for a camera at an address the user never gave.
  bool AllowBasic = true;
  // Record the stream into segment files.
  bool Record = false;
  // The record path template of the segment recorder.
  std::string RecordPath;
  segments::RecordFormat RecordFormat = segments::RecordFormat::kFMP4;
  std::chrono::nanoseconds PartDuration{0};
  std::chrono::nanoseconds SegmentDuration{0};
  // Pause before the next connection attempt; 0 or less means 5 s.
  std::chrono::nanoseconds ReconnectInterval{0};
  // Equal when the pull would be the same.
  bool operator==(const StreamConfig& other) const = default;
};

// How a managed pull fares: connected, or how its last attempt ended. An
// attempt whose session plays but brings no pictures keeps the status it
// found until its end says why.
enum class PullStatus {
  // No attempt has ended yet, or a connection whose pictures flowed ended
  // and the next attempt is under way.
  kConnecting,
  // Connected, and its pictures flow (media came on a video track).
  kConnected,
  // Nothing answered at the camera's address (no connection, or no answer).
  kNotReached,
  // The camera refused the user name and password (401, 403).
  kLoginRefused,
  // The camera has no stream at the address's path (404), or it plays one
  // without pictures: no video within the read time-out (the session kept
  // busy with RTCP, packets without media or of a payload type it did not
  // announce, or sound alone).
  kNoStream,
  // Any other failure: another error status, a description or transport
  // the pull cannot use.
  kFailed,
};

// "ready": connected with its pictures flowing, the handle is registered
// and the relay serves it. "not_ready": the connection ended, or its
// pictures stopped; the handle is gone and another attempt follows.
// "removed": the pull was stopped; its last event.
using StreamEventOperation = std::string;
inline constexpr std::string_view kStreamEventReady = "ready";
inline constexpr std::string_view kStreamEventNotReady = "not_ready";
inline constexpr std::string_view kStreamEventRemoved = "removed";

struct StreamEvent {
  std::string PathName;
  StreamEventOperation Operation;
  bool operator==(const StreamEvent&) const = default;
};

// A connected managed pull.
// Thread-safe: const once connected; read from any thread.
class StreamHandle {
 public:
  virtual ~StreamHandle() = default;
  // The relay address of the stream, with the relay's credentials:
  // "rtsp://USER:PASSWORD@127.0.0.1:PORT/" and the stream path.
  virtual std::string LocalRTSPURL() const = 0;
  virtual std::string PathName() const = 0;
  // The stream's segment recorder, or none when the config did not ask for
  // recording.
  virtual std::shared_ptr<segments::SegmentRecorderInterface> Recorder() const = 0;
  virtual std::shared_ptr<streaming::Stream> Stream() const = 0;
};

// Told that a stream ended: closes every live viewer that reads it. Must not
// block for long and never fails. The supervisor calls it for direct pulls,
// outside its locks.
// Thread-safe: implementations are called from the supervisor's pull tasks.
class DirectStreamCloser {
 public:
  virtual ~DirectStreamCloser() = default;
  virtual void CloseStream(const std::shared_ptr<streaming::Stream>& stream) = 0;
};

// The same operation as the media service uses it for relayed camera
// streams; the live view service meets both.
// Thread-safe: implementations are called from the media service's tasks.
class P2PStreamCloser {
 public:
  virtual ~P2PStreamCloser() = default;
  virtual void CloseStream(const std::shared_ptr<streaming::Stream>& stream) = 0;
};

using EventChannel = std::shared_ptr<Chan<StreamEvent>>;

// Thread-safe: implementations serve the media service and viewers on any thread.
class StreamSupervisor {
 public:
  virtual ~StreamSupervisor() = default;
  // The key's shared direct pull, started on first use; fails with
  // "direct pull KEY: not ready within 8s", the cause of a failed
  // connection ("direct pull KEY: ..."), the context's error, or "stream
  // supervisor is closed". `allow_basic` as StreamConfig's AllowBasic (the
  // pull that starts the key's connection decides).
  virtual Result<streaming::HeldStream> Acquire(const Ctx& ctx, const std::string& key, const std::string& source_url,
                                                bool allow_basic) = 0;
  // Stops every pull (managed and direct) and the relay. Subscriber
  // channels are left to their owners.
  virtual void Close() = 0;
  // The handle of the connected managed pull of the path, or none.
  virtual std::optional<std::shared_ptr<StreamHandle>> GetHandle(const std::string& path) = 0;
  // The status of the managed pull of the path, or none when the loaded
  // set has no such path.
  virtual std::optional<PullStatus> GetPullStatus(const std::string& path) = 0;
  // Replaces the whole set: stops the pulls whose path left the set or whose
  // config changed (each publishes "removed"), then starts one for each new
  // or changed entry. A pull whose config is unchanged keeps running with
  // its handle and publishes nothing. Paths whose parts are not UUIDs are
  // refused with a logged error.
  virtual void Load(const std::map<std::string, StreamConfig>& configs) = 0;
  virtual void SetDirectStreamCloser(std::shared_ptr<DirectStreamCloser> closer) = 0;
  // Events are offered without waiting; a full channel loses them. After
  // UnsubscribeEvents returns, nothing more is sent to the channel.
  virtual void SubscribeEvents(EventChannel channel) = 0;
  virtual void UnsubscribeEvents(const EventChannel& channel) = 0;
};

// Starts the segment recorder of a recording pull over its Stream (it starts
// reading at once); `close` stops it. The default makes a segments::Recorder.
struct StartedRecorder {
  std::shared_ptr<segments::SegmentRecorderInterface> recorder;
  std::function<void()> close;
};
using RecorderStarter =
    std::function<StartedRecorder(const StreamConfig& config, const std::shared_ptr<streaming::Stream>& stream)>;

// Settings that tests shorten; zero values take the defaults.
struct StreamSupervisorOptions {
  std::chrono::nanoseconds DirectAcquireTimeout{0};  // 8 s
  std::chrono::nanoseconds DirectIdleTimeout{0};     // 10 s
  std::chrono::nanoseconds RTSPTimeout{0};           // 10 s, read and write
  RecorderStarter StartRecorder;                     // segments::Recorder
  Clock* TimerClock = nullptr;                       // RealClock()
  // Told the path of a managed pull whose status changed (not for every
  // failed attempt: only when it fails otherwise than before). Called on a
  // worker without the supervisor's locks held; must not wait.
  std::function<void(const std::string& path)> PullStatusChanged;
};

// Opens the relay on 127.0.0.1 at a port the system picks and starts it.
// Errors: "failed to allocate local RTSP listener: ..." and "failed to
// start local RTSP server: ...".
Result<std::shared_ptr<StreamSupervisor>> NewStreamSupervisor(StreamSupervisorOptions options = {});

// Whether `path` may name a stream: parts separated by "/", each UUID text.
bool IsValidStreamPath(std::string_view path);

}  // namespace brisol::services

// "{PathName:<path> Operation:<operation>}", the way the event is logged.
template <>
struct fmt::formatter<brisol::services::StreamEvent> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename FormatContext>
  auto format(const brisol::services::StreamEvent& e, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "{{PathName:{} Operation:{}}}", e.PathName, e.Operation);
  }
};
