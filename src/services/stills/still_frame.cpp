/*
 * Turns a hub channel's records into one JPEG of its camera. ThumbnailTargetFor settles the
 * profile, address and login once, and the other functions work from that target. LookForIngest
 * may first put the capture off, then OpenCaptureSource yields a held stream or a plain address,
 * and RunFrameFFmpeg has a child process write the frame. An empty ProfileID in the target means
 * the relay is neither waited for nor asked. The caller keeps the source held until the ffmpeg run
 * has returned. CtxSemaphore lets callers limit how many captures run at once.
 */
#include "services/stills/still_frame.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/child_process.h"
#include "base/gotext.h"
#include "base/url.h"
#include "logger/logger.h"
#include "logger/stream_names.h"
#include "utils/process.h"
#include "utils/stream_url.h"

namespace brisol::services {

// Only the exact names "." and ".." are refused besides separators: "cam..1" passes, "a/b" does
// not.
bool IsPlainPathElem(std::string_view text) {
  return !text.empty() && text != "." && text != ".." && text.find('/') == std::string_view::npos &&
         text.find('\\') == std::string_view::npos;
}

namespace {

// A profile without a width or height counts as 0: it loses to one with a known size but is still
// chosen when nothing better exists. The cast comes first so that the product is computed in 64
// bits.
int64_t Area(const models::Profile& p) {
  if (!p.Width || !p.Height) return 0;
  return static_cast<int64_t>(*p.Width) * *p.Height;
}

// The largest usable profile with its built stream address; the earlier
// one on equal areas.
std::optional<std::pair<const models::Profile*, std::string>> PickProfile(
    const std::vector<const models::Profile*>& candidates, const std::string& user, const std::string& password) {
  std::optional<std::pair<const models::Profile*, std::string>> best;
  for (const models::Profile* p : candidates) {
    if (p == nullptr || p->Deleted || p->URL.empty()) continue;
    auto built = utils::BuildStreamURL(p->URL, user, password);
    if (!built || built->empty()) continue;
    // The strict comparison keeps the earlier of equals: with areas 921600, 2073600 and 2073600
    // the second profile wins. The stored pointer refers to the caller's records, which must
    // outlive the result.
    if (!best || Area(*p) > Area(*best->first)) best.emplace(p, std::move(*built));
  }
  return best;
}

}  // namespace

std::optional<ThumbnailTarget> ThumbnailTargetFor(const models::HubChannel& hub_channel) {
  if (!hub_channel.Channel || !hub_channel.Channel->Device) return std::nullopt;
  const models::Channel& channel = *hub_channel.Channel;
  const models::Device& device = *channel.Device;
  if (!IsPlainPathElem(device.ID) || !IsPlainPathElem(channel.ID)) return std::nullopt;
  ThumbnailTarget target{.DeviceID = device.ID,
                         .ChannelID = channel.ID,
                         .HubChannelID = hub_channel.ID,
                         .Username = device.Username.value_or(""),
                         .Password = device.Password.value_or(""),
                         .ClearTextAllowed = models::ClearTextCredentialsAllowed(device)};

  std::vector<const models::Profile*> from_hub;
  for (const models::HubProfile& hp : hub_channel.HubProfiles) {
    // The camera's login goes to its own streams alone.
    if (!hp.Deleted && hp.Profile && hp.Profile->ChannelID == channel.ID) from_hub.push_back(&*hp.Profile);
  }
  auto picked = PickProfile(from_hub, target.Username, target.Password);
  if (picked) {
    // Set only for a profile from the hub's list. The fallback below leaves it empty, which keeps
    // IngestUp and OpenCaptureSource from asking the relay.
    target.ProfileID = picked->first->ID;
  } else {
    std::vector<const models::Profile*> own;
    own.reserve(channel.Profiles.size());
    for (const models::Profile& p : channel.Profiles) own.push_back(&p);
    picked = PickProfile(own, target.Username, target.Password);
    if (!picked) return std::nullopt;
  }
  target.CameraProfileID = picked->first->ID;
  target.CameraURL = std::move(picked->second);
  target.SnapshotURL = picked->first->SnapshotURL.value_or("");
  return target;
}

// An empty result means that no host may get Basic; FetchSnapshot then never falls back to it.
std::string SnapshotBasicHost(const ThumbnailTarget& target) {
  if (!target.ClearTextAllowed) return "";
  auto u = Url::Parse(target.CameraURL);
  if (!u) return "";
  return u->Hostname();
}

std::string CameraLabel(const ThumbnailTarget& target) {
  return logger::Labelled(fmt::format("device {} channel {}", target.DeviceID, target.ChannelID),
                          logger::StreamName(target.HubChannelID));
}

bool IngestUp(IngestRelay* ingest, const ThumbnailTarget& target) {
  return ingest != nullptr && !target.ProfileID.empty() &&
         ingest->LocalStream(target.HubChannelID, target.ProfileID) != nullptr;
}

Result<CaptureStream> OpenCaptureSource(const Ctx& ctx, IngestRelay* ingest, const ThumbnailTarget& target) {
  if (ingest != nullptr && !target.ProfileID.empty()) {
    if (auto stream = ingest->LocalStream(target.HubChannelID, target.ProfileID)) {
      // The relay's stream is merely borrowed, so there is no release function; dropping the
      // pointer is enough.
      return CaptureStream({.Stream = std::move(stream), .Release = nullptr}, "", kSourceIngest);
    }
  }
  auto u = Url::Parse(target.CameraURL);
  if (u && (u->Scheme() == "rtsp" || u->Scheme() == "rtsps")) {
    if (ingest == nullptr) return Unexpected(Error("no stream of the camera to capture from"));
    // The key is built from the camera profile's id, so users of the same profile share one pull.
    auto pulled =
        ingest->PullCamera(ctx, "direct/" + target.CameraProfileID, target.CameraURL, target.ClearTextAllowed);
    if (!pulled) return Unexpected(pulled.error());
    return CaptureStream(std::move(*pulled), "", kSourceCamera);
  }
  if (u && u->Password()) {
    return Unexpected(Error("the camera's address holds a password, which ffmpeg's command line would show"));
  }
  // With no stream held, CaptureStream::Input passes the address on as the file ffmpeg opens.
  return CaptureStream({}, target.CameraURL, kSourceCamera);
}

std::optional<Clock::Duration> LookForIngest(IngestWait& wait, std::string_view tag, IngestRelay* ingest,
                                             Clock::Duration poll, Clock::Duration limit, const ThumbnailTarget& target,
                                             Clock& clock) {
  if (wait.over) return std::nullopt;
  const auto now = clock.Monotonic();
  // The limit counts from the first look, not from the job's creation, and later looks keep the
  // same deadline.
  if (!wait.until) wait.until = now + limit;
  if (ingest != nullptr && !target.ProfileID.empty() && !IngestUp(ingest, target)) {
    // With a poll of 2 s and a limit of 60 s, a look at 59 s returns 1 s, so the last look falls
    // on the deadline.
    if (now < *wait.until) return std::min<Clock::Duration>(poll, *wait.until - now);
    logger::Info(tag, "Ingest for {} not up after {}, capturing from the camera", CameraLabel(target),
                 FormatDuration(limit));
  }
  // The wait happens once per IngestWait: if the relay drops later, captures go on without a new
  // delay.
  wait.over = true;
  return std::nullopt;
}

namespace {

// One key frame, then the end of the input.
streaming::ChildFeedOptions StillFeedOptions() { return {.FirstKeyFrameOnly = true}; }

}  // namespace

std::vector<std::string> FrameFFmpegArgs(const FrameInput& input, const std::string& output,
                                         const std::string& filter) {
  // One decoder thread: frame threads would each be set up (and fed key
  // frames) for a single picture; one thread takes a third less CPU and
  // answers sooner.
  std::vector<std::string> args{"-y", "-threads", "1", "-skip_frame", "nokey"};
  // The decoder options above must stand before the input, because ffmpeg applies options to the
  // next file named.
  if (input.Stream) {
    for (auto& a : streaming::ChildFeedInputArgs(*input.Stream, StillFeedOptions())) args.push_back(std::move(a));
  } else {
    args.insert(args.end(), {"-i", input.File});
  }
  args.insert(args.end(), {"-vframes", "1", "-vf", filter, "-q:v", "2", "-f", "image2", "-loglevel", "error", output});
  return args;
}

namespace {

// Reads the child's standard error to its end. Once the context has ended
// (the child is killed then) it waits at most 5 s more for the pipe to
// close, in case something else still holds it open.
std::string CollectStderr(const Ctx& ctx, int fd) {
  std::string out;
  std::optional<std::chrono::steady_clock::time_point> give_up;
  char buf[4096];
  for (;;) {
    if (ctx.Done() && !give_up) give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    if (give_up && std::chrono::steady_clock::now() >= *give_up) break;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    // The 100 ms limit lets the loop notice an ended context even while the child writes nothing.
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero means that every writer has closed the pipe, the normal end.
    if (n <= 0) break;
    // ffmpeg's own error lines are short; a child that floods its standard
    // error is not kept whole.
    if (out.size() < 64 * 1024) out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

Status RunFrameFFmpeg(const Ctx& ctx, const FrameInput& input, const std::string& output, const std::string& filter,
                      Clock::Duration limit) {
  auto [run_ctx, cancel] = WithTimeout(ctx, limit);
  // Ends the run context on every return path, the early error returns included.
  struct Cancel {
    CancelFunc fn;
    ~Cancel() { fn(); }
  } release{cancel};
  auto child = ChildProcess::Start(run_ctx, {.path = utils::GetFFmpegPath(),
                                             .args = FrameFFmpegArgs(input, output, filter),
                                             .stdin_mode = input.Stream ? Stdio::kSocket : Stdio::kNull,
                                             .stdout_mode = Stdio::kNull,
                                             .stderr_mode = Stdio::kPipe,
                                             .nice = kDeferrableChildNice});
  if (!child) return Unexpected(Error(utils::RedactURLCredentials(child.error().Message())));
  // The stream's next key frame, then the end of the input.
  std::unique_ptr<streaming::ChildFeed> feed;
  if (input.Stream) {
    auto started = streaming::ChildFeed::Start(input.Stream, (*child)->StdinFd(), StillFeedOptions());
    if (!started) return Unexpected(started.error());
    feed = std::move(*started);
    (*child)->CloseStdin();
  }
  // Standard error is drained before Wait: a child blocked on a full pipe would never exit.
  const std::string err_text = CollectStderr(run_ctx, (*child)->StderrFd());
  const ExitStatus status = (*child)->Wait();
  feed.reset();
  // Success is checked before the context, so a frame finished just as the deadline passes still
  // counts.
  if (status.Success()) return Ok();
  // The run's own limit and an earlier deadline of the caller both end up here; a plain
  // cancellation is returned as the caller's own error below.
  if (run_ctx.Done() && Is(run_ctx.Err(), kDeadlineExceeded)) return Unexpected(ErrFrameCaptureTimedOut);
  if (run_ctx.Done() && ctx.Done()) return Unexpected(ctx.Err());
  const std::string redacted = utils::RedactURLCredentials(err_text);
  if (redacted.empty()) return Unexpected(Error(status.Text()));
  return Unexpected(Error(fmt::format("{}\nFFmpeg error: {}", status.Text(), redacted)));
}

std::string RedactSnapshotLog(std::string_view text, const ThumbnailTarget& target) {
  return utils::RedactCredentials(text, target.Password);
}

// The mode applies only when the file is created, and the process's umask still narrows it; an
// existing file keeps its permissions.
Status WritePictureFile(const std::string& path, std::string_view bytes, unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return Unexpected(Errorf("open {}: {}", path, std::strerror(errno)));
  size_t written = 0;
  // write may take only part of the bytes, so the loop goes on from where it stopped.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Unexpected(Errorf("write {}: {}", path, std::strerror(err)));
    }
    written += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return Unexpected(Errorf("close {}: {}", path, std::strerror(errno)));
  return Ok();
}

bool CtxSemaphore::Acquire(const Ctx& ctx) {
  // The callback takes the mutex so that its wake-up cannot fall between a waiter's check and its
  // sleep. It is registered before the lock is taken, so the mutex is free again when the
  // registration goes.
  auto wake = ctx.OnDone([this] {
    MutexLock lock(mu_);
    cv_.notify_all();
  });
  MutexLock lock(mu_);
  cv_.wait(lock.Native(), [&]() REQUIRES(mu_) { return free_ > 0 || ctx.Done(); });
  // An ended context wins even over a free slot. No slot is taken then, so the caller must not
  // call Release.
  if (ctx.Done()) return false;
  --free_;
  return true;
}

void CtxSemaphore::Release() {
  {
    MutexLock lock(mu_);
    ++free_;
  }
  // Waking a single waiter could pick one whose context has just ended, which leaves without the
  // slot while others sleep on.
  cv_.notify_all();
}

}  // namespace brisol::services
