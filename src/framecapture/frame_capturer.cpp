#include "framecapture/frame_capturer.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>

#include "base/gotext.h"
#include "base/repeat_limiter.h"
#include "base/task_group.h"
#include "base/thread_start.h"
#include "base/unique_fd.h"
#include "base/url.h"
#include "framecapture/media_tools.h"
#include "logger/logger.h"
#include "logger/stream_names.h"
#include "streaming/url_pull.h"

namespace brisol::framecapture {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTag = "frame_capturer";
constexpr size_t kFrameQueueSize = 50;
constexpr int kMaxReadFailures = 5;
constexpr auto kReadRetryPause = 100ms;
constexpr auto kStopWait = 7s;
// How long the picture size is waited for when the source does not give it
// and the stream has not shown its parameter sets yet.
constexpr auto kSizeWait = 10s;
constexpr size_t kMaxStderrLine = 64 * 1024;
// How long a child may deliver nothing before it counts as hung. Its input
// ends when the hub's stream closes, but not while a camera keeps its
// connection up without pictures, and nothing ends a child that hangs or is
// stopped. Before the first frame it waits for a key frame and reads the
// stream's parameters: 30 s. After that, 10 s without a frame at any frame
// rate: ten frames missed in a row at the slowest rate accepted (1 a
// second), more at a faster one, so a late frame never counts.
constexpr auto kFirstFrameLimit = std::chrono::seconds(30);
constexpr auto kFrameGapLimit = std::chrono::seconds(10);
constexpr size_t kMaxURLLength = 2048;
// The capture child runs below the daemon: a stream that comes back starts
// its child while the daemon answers its API, moves its cameras' packets and
// records them, and a decoder that starts or falls a frame behind loses
// nothing a viewer, a recording or a request waits for.
constexpr int kChildNice = kDeferrableChildNice;
// How often a child that holds a start turn is looked at.
constexpr auto kStartLook = std::chrono::milliseconds(50);

bool AllowedURLChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c)) != 0) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case ':':
    case '@':
    case '/':
    case '=':
    case '?':
    case '&':
    case '%':
    case '+':
      return true;
    default:
      return false;
  }
}

// A capture that ends by itself (its child stalled, exited or could not be
// read) is started again by its owner, and one that fails at every start
// would write the same lines every few seconds: each end of a stream, and
// each line its children write on their standard error, is written the
// first time, then counted, per stream.
RepeatLimiter& EndWarnings() {
  static RepeatLimiter limiter;
  return limiter;
}
RepeatLimiter& ChildErrors() {
  static RepeatLimiter limiter;
  return limiter;
}

// Whether `fd` has something to read (or has ended) within `wait`.
bool WaitReadable(int fd, std::chrono::steady_clock::duration wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // let the read report it
  }
}

// Whether the process sleeps (waits for something, here its input) rather
// than runs or waits for a processor: state "S" in /proc/PID/stat.
bool ProcessSleeps(int pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char buf[512];
  const ssize_t n = ::read(fd.Get(), buf, sizeof buf - 1);
  if (n <= 0) return false;
  const std::string_view stat(buf, static_cast<size_t>(n));
  // The state follows the command name, which is in parentheses.
  const size_t close = stat.rfind(')');
  return close != std::string_view::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

}  // namespace

Source PulledSource(const std::string& url, int width, int height) {
  return {.URL = url, .Width = width, .Height = height, .Open = [url](const Ctx&) { return streaming::PullURL(url); }};
}

Status ValidateRTSPURL(std::string_view raw) {
  auto u = Url::Parse(raw);
  if (!u) return Unexpected(Errorf("invalid URL format: {}", RedactAddress(u.error().Message())));
  if (u->Scheme() != "rtsp" && u->Scheme() != "rtsps") {
    return Unexpected(Errorf("unsupported URL scheme: {} (only rtsp and rtsps are supported)", u->Scheme()));
  }
  if (u->Host().empty()) return Unexpected(Error("URL must have a host"));
  if (size_t amp = raw.find('&'); amp != std::string_view::npos) {
    size_t q = raw.find('?');
    if (q == std::string_view::npos || amp < q) {
      return Unexpected(Error("URL contains '&' outside of query parameters"));
    }
  }
  std::string_view rest;
  if (raw.starts_with("rtsp://")) {
    rest = raw.substr(7);
  } else if (raw.starts_with("rtsps://")) {
    rest = raw.substr(8);
  }
  bool ok = !rest.empty();
  for (char c : rest) ok = ok && AllowedURLChar(c);
  if (!ok) return Unexpected(Error("URL contains invalid characters"));
  if (raw.size() > kMaxURLLength) return Unexpected(Error("URL is too long (max 2048 characters)"));
  return Ok();
}

std::vector<std::string> FFmpegArgs(int fps, int width, int height, std::vector<std::string> input) {
  // Decoding, thinning, scaling and grey conversion all happen in the child;
  // we only move width x height bytes per frame. Decoding every picture of
  // the stream is nearly all of the child's work, so the decoder is set for
  // the least CPU at the same frames delivered (measured on 1080p H.264):
  //  - one thread: frame threads cost more CPU in all than they save in
  //    time, and a capture of a few frames a second needs no speed;
  //  - pictures no other picture refers to are not decoded (a B-frame or a
  //    camera's temporal layer): at a few frames a second, the one taken
  //    for an instant is then its neighbour, 40 ms away;
  //  - no deblocking: after the scaling to 320 pixels the pictures differ
  //    by less than one grey level on average, the reference drift within
  //    a four-second key-frame interval included;
  //  - one filter thread instead of one per core, for the few frames that
  //    reach the filters;
  //  - an area-averaging scaler: the grey pictures differ from the default
  //    bicubic's by less than one level on average, at two thirds of its
  //    cost (the scaler is a few per cent of the child).
  //  - each sample is the last picture at or before its instant
  //    (round=up): with a key frame a second the samples are the key frame
  //    and the picture 0.48 s after it, so the feed can leave out the rest
  //    of each second undecoded (rtsp/frame_thinner.h); ffmpeg's default
  //    (the nearest instant) would need pictures up to 0.72 s.
  // The input is the hub's own video of the stream on standard input
  // (streaming/child_feed.h), no audio.
  std::vector<std::string> args = {"-threads", "1", "-skip_frame", "noref", "-skip_loop_filter", "all"};
  for (auto& a : input) args.push_back(std::move(a));
  for (std::string a : {"-loglevel", "error", "-an", "-vsync", "0", "-filter_threads", "1", "-vf"}) {
    args.push_back(std::move(a));
  }
  args.push_back(fmt::format("fps={}:round=up,scale={}:{}:flags=area,format=gray", fps, width, height));
  for (std::string a : {"-c:v", "rawvideo", "-f", "rawvideo", "-pix_fmt", "gray", "pipe:1"})
    args.push_back(std::move(a));
  return args;
}

bool StartTurns::Take(const Ctx& ctx) {
  auto wake = ctx.OnDone([this] {
    MutexLock lock(mu_);
    freed_.notify_all();
  });
  MutexLock lock(mu_);
  ++waiting_;
  while (free_ == 0 && !ctx.Done()) freed_.wait(lock.Native());
  --waiting_;
  if (ctx.Done()) return false;
  --free_;
  return true;
}

size_t StartTurns::Waiting() const {
  MutexLock lock(mu_);
  return waiting_;
}

void StartTurns::Give() {
  {
    MutexLock lock(mu_);
    ++free_;
  }
  freed_.notify_all();
}

std::shared_ptr<StartTurns> ProcessStartTurns() {
  static const std::shared_ptr<StartTurns> turns = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    size_t cpus = 0;
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) cpus = static_cast<size_t>(CPU_COUNT(&set));
    if (cpus == 0) cpus = std::thread::hardware_concurrency();
    return std::make_shared<StartTurns>(std::max<size_t>(1, cpus / 2));
  }();
  return turns;
}

Result<std::shared_ptr<FrameCapturer>> NewFrameCapturerFromSource(const Ctx& ctx, const std::string& stream_id,
                                                                  const Source& source, int frame_rate,
                                                                  int target_width, int buffer_size,
                                                                  const CaptureTools& tools) {
  if (auto st = ValidateRTSPURL(source.URL); !st) return Unexpected(Wrap(st.error(), "invalid RTSP URL"));
  if (frame_rate < 1 || frame_rate > 60) {
    return Unexpected(Errorf("invalid frame rate: {} (must be 1-60)", frame_rate));
  }
  if (target_width < 1 || target_width > 4096) {
    return Unexpected(Errorf("invalid target width: {} (must be 1-4096)", target_width));
  }
  if (buffer_size < 1 || buffer_size > 100) {
    return Unexpected(Errorf("invalid buffer size: {} (must be 1-100)", buffer_size));
  }

  auto c = std::shared_ptr<FrameCapturer>(new FrameCapturer());
  c->stream_id_ = stream_id;
  c->source_ = source;
  c->target_width_ = target_width;
  c->ffmpeg_path_ = tools.ffmpeg.empty() ? FFmpegExecutable() : tools.ffmpeg;
  c->turns_ = tools.turns ? tools.turns : ProcessStartTurns();
  std::tie(c->ctx_, c->cancel_) = WithCancel(ctx);
  {
    MutexLock lock(c->mu_);
    c->frames_.assign(static_cast<size_t>(buffer_size), nullptr);
  }
  c->frame_chan_ = std::make_shared<FrameChan>(kFrameQueueSize);
  c->fps_ = frame_rate;
  c->first_frame_limit_ = kFirstFrameLimit;
  c->frame_gap_limit_ = kFrameGapLimit;
  std::tie(c->reader_done_, c->close_reader_done_) = WithCancel(Ctx::Background());
  if (source.SizeKnown()) {
    c->SetSize({source.Width, source.Height});
    const auto [width, height] = c->GetDimensions();
    logger::Debug(kTag, "Created frame capturer for {} (RTSP: {}) with dimensions {}x{}@{}fps (buffer: {} frames)",
                  logger::StreamLabel{stream_id}, RedactAddressPassword(source.URL), width, height, frame_rate,
                  buffer_size);
  } else {
    logger::Debug(kTag,
                  "Created frame capturer for {} (RTSP: {}) at {}fps, its size read from the stream (buffer: {} "
                  "frames)",
                  logger::StreamLabel{stream_id}, RedactAddressPassword(source.URL), frame_rate, buffer_size);
  }
  return c;
}

Result<CapturerPtr> DefaultCapturerFactory(const Ctx& ctx, const std::string& stream_id, const Source& source,
                                           int frame_rate, int target_width, int buffer_size) {
  auto c = NewFrameCapturerFromSource(ctx, stream_id, source, frame_rate, target_width, buffer_size);
  if (!c) return Unexpected(c.error());
  return CapturerPtr(std::move(*c));
}

FrameCapturer::~FrameCapturer() {
  if (cancel_) cancel_();
  if (reader_.joinable()) reader_.join();
  if (stderr_reader_.joinable()) stderr_reader_.join();
  // The worker has ended: its state is the destructor's now.
  worker_.Detach();
  feed_.reset();
  ReleaseInput();
}

void FrameCapturer::ReleaseInput() {
  DCHECK_ON_SEQUENCE(worker_);
  if (input_.Release) std::exchange(input_.Release, nullptr)();
  input_.Stream.reset();
}

void FrameCapturer::SetSize(std::pair<int, int> source_size) {
  // The target width, and the height that keeps the picture's shape; both
  // even, as the scaler wants them.
  auto [sw, sh] = source_size;
  int width = target_width_;
  int height = static_cast<int>(static_cast<double>(target_width_) * sh / sw);
  width -= width % 2;
  height -= height % 2;
  // A side of 0 would let ffmpeg choose the size itself and leave nothing to
  // read per frame; the smallest picture we ask for is 2 x 2.
  MutexLock lock(mu_);
  width_ = std::max(width, 2);
  height_ = std::max(height, 2);
}

std::pair<int, int> FrameCapturer::GetDimensions() const {
  MutexLock lock(mu_);
  return {width_, height_};
}

std::vector<FramePtr> FrameCapturer::GetLatestFrames() const {
  MutexLock lock(mu_);
  std::vector<FramePtr> out;
  out.reserve(frames_.size());
  for (size_t i = 0; i < frames_.size(); ++i) {
    const FramePtr& f = frames_[(frame_index_ + i) % frames_.size()];
    if (f) out.push_back(f);
  }
  return out;
}

bool FrameCapturer::IsRunning() const {
  MutexLock lock(mu_);
  return running_;
}

void FrameCapturer::SetRunning(bool running) {
  MutexLock lock(mu_);
  running_ = running;
}

int FrameCapturer::ChildPid() const {
  MutexLock lock(mu_);
  return child_pid_;
}

Status FrameCapturer::Start() {
  MutexLock lifecycle(lifecycle_mu_);
  if (IsRunning()) return Unexpected(Errorf("capturer for {} is already running", stream_id_));
  if (started_once_) return Unexpected(Errorf("capturer for {} has already been retired; build a new one", stream_id_));
  if (ctx_.Done()) return Unexpected(Wrapf(ctx_.Err(), "capturer for {} has been stopped", stream_id_));
  SetRunning(true);
  started_once_ = true;
  auto reader = StartThread("capture-frames", [this] { Run(); });
  if (!reader) {
    SetRunning(false);
    started_once_ = false;
    return Unexpected(Wrap(reader.error(), "failed to start frame capture"));
  }
  reader_ = std::move(*reader);
  // Its owner tells which source it reads; a start after an end (the end
  // told once) says nothing more at info.
  logger::Debug(kTag, "Started frame capturer for {}", logger::StreamLabel{stream_id_});
  return Ok();
}

void FrameCapturer::Run() {
  Status began = Unexpected(Error("the worker ended before its start"));
  bool opened = false;
  RunGuarded("frame capture start", [&] { began = Begin(opened); });
  if (began) {
    ReadFrames();
    return;
  }
  // A stop is no news; otherwise the worker ends at once, as a child that
  // could not connect would, and its owner starts the capture again later.
  if (!ctx_.Done()) {
    logger::Warning(kTag, "Frame capture for {} could not {}: {}", stream_id_, opened ? "start" : "read its stream",
                    RedactAddress(began.error().Message()));
  }
  feed_.reset();
  cmd_.reset();  // killed and reaped
  GiveTurn();
  ReleaseInput();
  SetRunning(false);
  CloseFrameChan();
  close_reader_done_();
}

void FrameCapturer::GiveTurn() {
  DCHECK_ON_SEQUENCE(worker_);
  if (!std::exchange(holds_turn_, false)) return;
  turns_->Give();
}

Status FrameCapturer::Begin(bool& opened) {
  DCHECK_ON_SEQUENCE(worker_);
  // Here, on the worker's own thread, waiting is allowed: the capture
  // service and its owner build and start workers under their locks.
  Result<streaming::HeldStream> input =
      source_.Open ? source_.Open(ctx_) : Result<streaming::HeldStream>(Unexpected(Error("no stream to read")));
  if (input) input_ = std::move(*input);
  if (!source_.SizeKnown()) {
    using Size = std::pair<int, int>;
    Result<Size> size = Unexpected(Error("no stream to read"));
    if (!input) {
      size = Unexpected(input.error());
    } else if (auto read = streaming::WaitPictureSize(ctx_, input_.Stream, kSizeWait)) {
      size = *read;
    } else {
      size = Unexpected(Errorf("the stream gave no picture size within {}", GoDuration(kSizeWait)));
    }
    if (size) {
      SetSize(*size);
    } else {
      if (!ctx_.Done()) {
        logger::Warning(kTag, "Failed to probe resolution for {} at {}: {}, falling back to defaults",
                        logger::StreamLabel{stream_id_}, RedactAddressPassword(source_.URL), size.error());
      }
      MutexLock lock(mu_);
      width_ = std::max(target_width_, 2);
      height_ = std::max((9 * target_width_) / 16, 2);
    }
  }
  if (!input) return Unexpected(input.error());
  opened = true;
  if (ctx_.Done()) return Unexpected(ctx_.Err());

  if (!turns_->Take(ctx_)) return Unexpected(ctx_.Err());
  holds_turn_ = true;
  const auto [width, height] = GetDimensions();
  const streaming::ChildFeedOptions feed_options{.SampleFPS = fps_, .Path = stream_id_};
  // The child dies with the worker's context (SIGKILL), so cancelling the
  // worker or its owner ends it promptly.
  auto child = ChildProcess::Start(
      ctx_,
      ChildOptions{.path = ffmpeg_path_,
                   .args = FFmpegArgs(fps_, width, height, streaming::ChildFeedInputArgs(*input_.Stream, feed_options)),
                   .stdin_mode = Stdio::kSocket,
                   .stdout_mode = Stdio::kPipe,
                   .stderr_mode = Stdio::kPipe,
                   .nice = kChildNice});
  if (!child) return Unexpected(Errorf("failed to start ffmpeg: {}", RedactAddress(child.error().Message())));
  auto feed = streaming::ChildFeed::Start(input_.Stream, (*child)->StdinFd(), feed_options);
  if (!feed) return Unexpected(Errorf("failed to start ffmpeg: {}", feed.error()));
  (*child)->CloseStdin();
  feed_ = std::move(*feed);
  cmd_ = std::move(*child);
  {
    MutexLock lock(mu_);
    child_pid_ = cmd_->Pid();
  }
  if (after_spawn_) after_spawn_();

  std::tie(stderr_done_, close_stderr_done_) = WithCancel(Ctx::Background());
  auto stderr_reader = StartThread("capture-stderr", [this] {
    RunGuarded("ffmpeg stderr", [this] { ReadStderr(); });
    close_stderr_done_();
  });
  if (!stderr_reader) return Unexpected(Wrap(stderr_reader.error(), "failed to start ffmpeg"));
  stderr_reader_ = std::move(*stderr_reader);
  return Ok();
}

void FrameCapturer::Stop() {
  MutexLock lifecycle(lifecycle_mu_);
  cancel_();
  if (!started_once_) return;
  bool done = reader_done_.WaitFor(kStopWait);
  if (!done) {
    logger::Warning(kTag, "Frame reader for {} did not exit in time", logger::StreamLabel{stream_id_});
    CloseFrameChan();
  }
  SetRunning(false);
  logger::Debug(kTag, "Stopped frame capturer for {}", logger::StreamLabel{stream_id_});
  if (done) {
    // The worker's thread first: it started the reader of the child's
    // standard error.
    if (reader_.joinable()) reader_.join();
    if (stderr_reader_.joinable()) stderr_reader_.join();
  }
}

void FrameCapturer::CloseFrameChan() {
  std::call_once(close_chan_once_, [this] { frame_chan_->Close(); });
}

void FrameCapturer::ReadStderr() {
  const int fd = cmd_->StderrFd();
  auto log_line = [this](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return;
    const std::string text = RedactAddress(line);
    if (auto v = ChildErrors().Note(fmt::format("{}\n{}", stream_id_, text)); v.emit) {
      logger::Error(kTag, "ffmpeg error for {}: {}{}", logger::StreamLabel{stream_id_}, text,
                    RepeatLimiter::Suffix(v.held_back, ChildErrors().Period()));
    }
  };
  std::string pending;
  char chunk[4096];
  std::string failure;
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = std::strerror(errno);
      break;
    }
    if (n == 0) {
      log_line(pending);
      return;
    }
    pending.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      log_line(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
    if (pending.size() >= kMaxStderrLine) {
      failure = "line too long (64 KiB or more without a line break)";
      break;
    }
  }
  logger::Error(kTag, "Error reading stderr: {}", failure);
  // Keep the pipe empty so the child never blocks on a full error stream.
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) logger::Debug(kTag, "Draining stderr for {}: {}", logger::StreamLabel{stream_id_}, std::strerror(errno));
    return;
  }
}

void FrameCapturer::ReadFrames() {
  try {
    ReadFramesLoop();
  } catch (const std::exception& e) {
    logger::Error(kTag, "Panic in readFrames: {}", e.what());
  } catch (...) {
    logger::Error(kTag, "Panic in readFrames: {}", "unknown exception");
  }
  RunGuarded("frame capturer reap", [this] { Reap(); });
  GiveTurn();
  CloseFrameChan();
  close_reader_done_();
}

void FrameCapturer::ReadFramesLoop() {
  const auto [width, height] = GetDimensions();
  const size_t frame_size = static_cast<size_t>(width) * static_cast<size_t>(height);
  // Each frame is read straight into the buffer it is handed on in; a frame
  // that fails half-way keeps its buffer for the next attempt.
  std::shared_ptr<Frame> frame;
  const int fd = cmd_->StdoutFd();
  ReadFn read_fn = read_fn_ ? read_fn_ : ReadFn([](int f, void* b, size_t n) { return ::read(f, b, n); });
  int failures = 0;
  int sleeps = 0;  // looks in a row that found the child asleep
  bool had_frames = false;
  auto last_progress = std::chrono::steady_clock::now();
  for (;;) {
    if (ctx_.Done()) return;
    if (!frame) {
      frame = std::make_shared<Frame>();
      frame->Pixels.resize(frame_size);
    }
    size_t got = 0;
    int read_errno = 0;
    bool ended = false;
    while (got < frame_size) {
      const auto limit = had_frames ? frame_gap_limit_ : first_frame_limit_;
      const auto left = last_progress + limit - std::chrono::steady_clock::now();
      if (holds_turn_ && left > kStartLook) {
        // The child's start is its libraries and its set-up: once it sleeps
        // at two looks in a row (it waits for its input: a key frame), the
        // next capture's child may start.
        if (!WaitReadable(fd, kStartLook)) {
          sleeps = ProcessSleeps(cmd_->Pid()) ? sleeps + 1 : 0;
          if (sleeps >= 2) GiveTurn();
          continue;
        }
      } else if (!WaitReadable(fd, left)) {
        EndSilentChild(std::chrono::steady_clock::now() - last_progress, had_frames);
        return;
      }
      ssize_t n = read_fn(fd, frame->Pixels.data() + got, frame_size - got);
      if (n > 0) {
        got += static_cast<size_t>(n);
      } else if (n == 0) {
        ended = true;
        break;
      } else if (errno != EINTR) {
        read_errno = errno;
        break;
      }
    }
    if (ended) {
      // A stop ends the stream too; only an end of its own is news.
      if (!ctx_.Done()) NoteChildExited();
      return;
    }
    if (read_errno != 0) {
      ++failures;
      // Told once, with the reason, if the reads keep failing.
      logger::Debug(kTag, "Error reading frame data for {}: {} (read {} bytes of expected {}, failure {}/{})",
                    logger::StreamLabel{stream_id_}, std::strerror(read_errno), got, frame_size, failures,
                    kMaxReadFailures);
      if (failures < kMaxReadFailures) {
        ctx_.WaitFor(kReadRetryPause);
        continue;
      }
      if (auto v = EndWarnings().Note(fmt::format("read\n{}", stream_id_)); v.emit) {
        logger::Error(kTag, "Giving up on {} after {} consecutive read failures: {}{}", logger::StreamLabel{stream_id_},
                      failures, std::strerror(read_errno), RepeatLimiter::Suffix(v.held_back, EndWarnings().Period()));
      }
      SetRunning(false);
      return;
    }
    failures = 0;
    had_frames = true;
    // The child has started: the next capture's may.
    GiveTurn();
    last_progress = std::chrono::steady_clock::now();
    // Handed on: the next frame gets a buffer of its own.
    HandOn(std::exchange(frame, nullptr), width, height);
  }
}

void FrameCapturer::NoteChildExited() {
  if (auto v = EndWarnings().Note(fmt::format("exited\n{}", stream_id_)); v.emit) {
    logger::Warning(kTag, "Frame capture for {} ended unexpectedly (ffmpeg exited){}", logger::StreamLabel{stream_id_},
                    RepeatLimiter::Suffix(v.held_back, EndWarnings().Period()));
  }
  SetRunning(false);
}

void FrameCapturer::HandOn(std::shared_ptr<Frame> frame, int width, int height) {
  frame->Width = width;
  frame->Height = height;
  frame->Timestamp = std::chrono::system_clock::now();
  frame->StreamID = stream_id_;
  {
    MutexLock lock(mu_);
    frames_[frame_index_] = frame;
    frame_index_ = (frame_index_ + 1) % frames_.size();
  }
  // Never waits: a slow consumer loses frames, the ring still has them.
  frame_chan_->TrySend(std::move(frame));
}

void FrameCapturer::EndSilentChild(std::chrono::steady_clock::duration silence, bool had_frames) {
  const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(silence);
  if (auto v = EndWarnings().Note(fmt::format("stalled\n{}", stream_id_)); v.emit) {
    logger::Warning(kTag, "Frame capture for {} stalled: ffmpeg delivered {} for {}; ending it{}",
                    logger::StreamLabel{stream_id_}, had_frames ? "no frame" : "no first frame", GoDuration(silent),
                    RepeatLimiter::Suffix(v.held_back, EndWarnings().Period()));
  }
  // The child is killed with the worker's context; its end then ends the
  // worker as an exit would, so its owner starts a new one.
  cancel_();
  SetRunning(false);
}

void FrameCapturer::Reap() {
  cancel_();
  // The child's input ends with it; the stream is let go (a pull of the
  // camera ends once nobody else reads it).
  feed_.reset();
  ReleaseInput();
  stderr_done_.Wait();
  ExitStatus st = cmd_->Wait();
  if (!st.Success()) logger::Debug(kTag, "ffmpeg for {} exited: {}", logger::StreamLabel{stream_id_}, st.Text());
  SetRunning(false);
}

}  // namespace brisol::framecapture
