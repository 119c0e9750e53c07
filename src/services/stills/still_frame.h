// Still frames of this hub's cameras, shared by the thumbnails and the
// snapshot analysis: which camera profile a hub channel is captured from,
// the camera's HTTP snapshot endpoint (Digest, and Basic to the camera's own
// host only), the hub's stream of a camera profile or the hub's own pull of
// the camera's stream address, a bounded wait for the relay, one ffmpeg run
// that writes one key frame as a JPEG file (fed on its standard input: no
// address or password on its command line), and the hiding of camera
// credentials in log texts.
//
//   auto target = services::ThumbnailTargetFor(hub_channel);       // none: not usable
//   auto jpeg = services::FetchSnapshot(ctx, {}, target->SnapshotURL, target->Username,
//                                       target->Password, SnapshotBasicHost(*target));
//   auto source = services::OpenCaptureSource(ctx, ingest, *target);  // kind "ingest" or "camera"
//   services::RunFrameFFmpeg(ctx, {.Stream = source->held.Stream}, dir + "/frame.jpg", "scale='min(1280,iw)':-2");
//   source->Release();
//
// Nothing here keeps state or logs (but LookForIngest's one line): any task
// may call any of it, and the callers own their jobs, files and log tags.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "models/records.h"
#include "streaming/child_feed.h"

namespace brisol::services {

inline constexpr ErrorKind ErrSnapshotRejected{"snapshot endpoint rejected the credentials"};
inline constexpr ErrorKind ErrFrameCaptureTimedOut{"frame capture timed out"};

// The largest snapshot body the hub takes (10 MiB); one byte more fails.
inline constexpr int64_t kMaxSnapshotBytes = 10 * 1024 * 1024;

// Capture-source kinds, as the callers' log lines name them.
inline constexpr std::string_view kSourceIngest = "ingest";
inline constexpr std::string_view kSourceCamera = "camera";

// One camera channel's capture target; empty texts mean absent. Two equal
// targets capture the same way, so a job is restarted only when its target
// changes.
struct ThumbnailTarget {
  std::string DeviceID;
  std::string ChannelID;
  std::string HubChannelID;
  // The camera profile chosen among the hub channel's hub profiles; empty
  // when it came from the channel's own profiles (then the relay is never
  // asked).
  std::string ProfileID;
  // The chosen profile, whichever list it came from: the hub's pull of the
  // camera is shared under its id.
  std::string CameraProfileID;
  // The profile's stream address with the device's credentials in it, for
  // the hub's own pull of the camera (which answers with Digest alone when
  // ClearTextAllowed is off).
  std::string CameraURL;
  std::string SnapshotURL;
  std::string Username;
  std::string Password;
  // Whether the credentials may go in clear text (HTTP Basic) to the
  // camera: not after the hub moved it on its own to an address the user
  // never gave (models::ClearTextCredentialsAllowed).
  bool ClearTextAllowed = true;

  friend bool operator==(const ThumbnailTarget&, const ThumbnailTarget&) = default;
};

// A camera channel as log lines name it: its device and channel ids with
// the camera's current name beside them.
std::string CameraLabel(const ThumbnailTarget& target);

// The hub's streams (met by the media service): its pull of the stream path
// "<hub channel id>/<profile id>" while it is up, and a pull of a camera
// address by the hub itself.
// Thread-safe: implementations are asked from the capture jobs' workers.
class IngestRelay {
 public:
  virtual ~IngestRelay() = default;
  // The Stream of the path while it is up, else null.
  virtual std::shared_ptr<streaming::Stream> LocalStream(const std::string& hub_channel_id,
                                                         const std::string& profile_id) = 0;
  // A pull of `url` (credentials in it) shared by its users under `key`;
  // Basic only when `allow_basic`.
  virtual Result<streaming::HeldStream> PullCamera(const Ctx& ctx, const std::string& key, const std::string& url,
                                                   bool allow_basic) = 0;
};

// Whether `text` can be one directory name: not empty, not "." or "..", no
// "/" or "\".
bool IsPlainPathElem(std::string_view text);

// The capture target of a hub channel whose camera channel, that channel's
// device and profiles, and its hub profiles with their camera profiles are
// loaded. The largest usable profile among the hub profiles wins, else the
// largest among the channel's own; none when neither has one, or when the
// device or channel id cannot be a directory name.
std::optional<ThumbnailTarget> ThumbnailTargetFor(const models::HubChannel& hub_channel);

// How snapshot requests are made. Both callers use the defaults.
struct SnapshotClient {
  // Limit of one fetch, all requests included.
  std::chrono::milliseconds Timeout{std::chrono::seconds(10)};
  // PEM file of the authorities an https endpoint is checked against in
  // place of the system's; empty: the system's.
  std::string CAFile;
};

// The host (without port) to which the Basic fallback may send the camera's
// credentials: the host of the camera's own stream address. Basic sends the
// password in clear, so it goes only to the camera itself, never to another
// host a synchronised snapshot address may name, and to none while the
// target's ClearTextAllowed is off.
std::string SnapshotBasicHost(const ThumbnailTarget& target);

// One JPEG from the camera's snapshot endpoint. Credentials written into
// the address are never sent; `username` and `password` are, through Digest
// when the camera asks for it, and through Basic only when the camera asks
// for that alone and the endpoint's host equals `basic_host`. Redirects are
// not followed. Errors: "invalid snapshot URL", "request snapshot: <cause>",
// ErrSnapshotRejected as "... (HTTP 401)", "snapshot endpoint answered HTTP
// <status>", "read snapshot: <cause>", "snapshot is larger than 10485760
// bytes", "snapshot is not an image: <cause>". No error text holds the
// address or the password.
Result<std::string> FetchSnapshot(const Ctx& ctx, const SnapshotClient& client, const std::string& snapshot_url,
                                  const std::string& username, const std::string& password,
                                  const std::string& basic_host);

// Whether the hub's relay serves the target's profile now.
bool IngestUp(IngestRelay* ingest, const ThumbnailTarget& target);

// What one still is made from: a picture file (or another address ffmpeg
// reads itself), or a stream of the hub, whose next key frame ffmpeg reads
// on its standard input.
struct FrameInput {
  std::string File;
  std::shared_ptr<streaming::Stream> Stream;
};

// Where to capture a still from, held until Release (or destruction): the
// hub's stream of the target's profile ("ingest") when it is up, else the
// hub's own pull of the camera's RTSP address ("camera", shared with live
// view as "direct/<profile id>"). A camera address of another kind (a
// picture, an HTTP stream) is read by ffmpeg itself ("camera"), never with
// a password in it.
// Thread: the capturing job step's, which holds it until Release.
struct CaptureStream {
  streaming::HeldStream held;
  std::string address;
  std::string_view kind;
  CaptureStream(streaming::HeldStream h, std::string a, std::string_view k)
      : held(std::move(h)), address(std::move(a)), kind(k) {}
  CaptureStream(CaptureStream&& other) noexcept
      : held(std::move(other.held)), address(std::move(other.address)), kind(other.kind) {
    other.held.Release = nullptr;
  }
  CaptureStream& operator=(CaptureStream&&) = delete;
  CaptureStream(const CaptureStream&) = delete;
  ~CaptureStream() { Release(); }
  FrameInput Input() const { return held.Stream ? FrameInput{.Stream = held.Stream} : FrameInput{.File = address}; }
  void Release() {
    if (held.Release) std::exchange(held.Release, nullptr)();
    held.Stream.reset();
  }
};
// Errors: the pull's ("direct pull KEY: ..."), "no stream of the camera to
// capture from" for an RTSP camera without an ingest to pull it through,
// "the camera's address holds a password, which ffmpeg's command line would
// show" for another kind of address with one.
Result<CaptureStream> OpenCaptureSource(const Ctx& ctx, IngestRelay* ingest, const ThumbnailTarget& target);

// A job's wait for the relay to serve its target's profile, bounded from
// its first look and looked at by the job's steps, so that no thread waits
// meanwhile.
struct IngestWait {
  // Ended: the relay came up, the limit passed, or there was nothing to
  // wait for.
  bool over = false;
  std::optional<Clock::MonoTime> until;
};

// One look of `wait`: none to capture now (the relay serves the profile,
// there is none to ask, the target names no profile of the hub's, or
// `limit` has passed since the first look, which logs one Info line under
// `tag`), else the delay to the next look (`poll` at most).
std::optional<Clock::Duration> LookForIngest(IngestWait& wait, std::string_view tag, IngestRelay* ingest,
                                             Clock::Duration poll, Clock::Duration limit, const ThumbnailTarget& target,
                                             Clock& clock);

// ffmpeg's arguments for one key frame of `input` written to the JPEG
// `output` through `filter`.
std::vector<std::string> FrameFFmpegArgs(const FrameInput& input, const std::string& output, const std::string& filter);

// Runs ffmpeg once with FrameFFmpegArgs, limited to `limit` (and the
// context's own deadline), its standard error collected, never inherited.
// A deadline gives ErrFrameCaptureTimedOut; another failure reads "<exit>"
// or "<exit>\nFFmpeg error: <standard error>" with camera passwords hidden.
Status RunFrameFFmpeg(const Ctx& ctx, const FrameInput& input, const std::string& output, const std::string& filter,
                      Clock::Duration limit = std::chrono::seconds(30));

// Writes a picture file with the given permissions (replacing any).
Status WritePictureFile(const std::string& path, std::string_view bytes, unsigned mode);

// `text` with the target's camera credentials hidden: passwords of stream
// addresses, then the password itself, plain and query-escaped.
std::string RedactSnapshotLog(std::string_view text, const ThumbnailTarget& target);

// A counting semaphore whose waiters give up when their context ends.
// Thread-safe: its count under `mu_`.
class CtxSemaphore {
 public:
  explicit CtxSemaphore(int slots) : free_(slots) {}
  // False when the context ended first.
  bool Acquire(const Ctx& ctx);
  void Release();

 private:
  Mutex mu_;
  std::condition_variable cv_;
  int free_ GUARDED_BY(mu_);
};

// Holds one slot until it goes.
// Thread: the thread that took the slot, which gives it back.
class SemaphoreSlot {
 public:
  explicit SemaphoreSlot(CtxSemaphore& sem) : sem_(sem) {}
  SemaphoreSlot(const SemaphoreSlot&) = delete;
  SemaphoreSlot& operator=(const SemaphoreSlot&) = delete;
  ~SemaphoreSlot() { sem_.Release(); }

 private:
  CtxSemaphore& sem_;
};

}  // namespace brisol::services
