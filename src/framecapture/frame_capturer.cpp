#include "framecapture/frame_capturer.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include "base/gotext.h"
#include "base/repeat_limiter.h"
#include "base/task_group.h"
#include "base/thread_start.h"
#include "base/url.h"
#include "framecapture/media_tools.h"
#include "logger/logger.h"

namespace brisol::framecapture {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTag = "frame_capturer";
constexpr size_t kFrameQueueSize = 50;
constexpr int kMaxReadFailures = 5;
constexpr auto kReadRetryPause = 100ms;
constexpr auto kStopWait = 7s;
constexpr auto kProbeTimeout = 10s;
constexpr size_t kMaxStderrLine = 64 * 1024;
// How long a child may deliver nothing before it counts as hung. ffmpeg's
// own "-timeout" ends it when the camera's connection falls silent, but not
// when ffmpeg itself hangs or is stopped, nor when a camera keeps the
// connection busy without pictures. Before the first frame it connects,
// reads the stream's parameters and waits for a key frame: 30 s. After
// that, 10 s without a frame at any frame rate: ten frames missed in a row
// at the slowest rate accepted (1 a second), more at a faster one, so a
// late frame never counts.
constexpr auto kFirstFrameLimit = std::chrono::seconds(30);
constexpr auto kFrameGapLimit = std::chrono::seconds(10);
constexpr size_t kMaxURLLength = 2048;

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

// Go's Atoi: an optional sign and decimal digits, nothing else.
std::optional<int> ParseInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// One warning per stream for a child that fell silent; a stream whose
// capture hangs at every start is then only counted.
RepeatLimiter& SilenceWarnings() {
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

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())) != 0) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())) != 0) s.remove_suffix(1);
  return s;
}

}  // namespace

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

std::vector<std::string> FFmpegArgs(const std::string& url, int fps, int width, int height) {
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
  //  - video only: the RTSP session sets up no audio track;
  //  - each sample is the last picture at or before its instant
  //    (round=up): with a key frame a second the samples are the key frame
  //    and the picture 0.48 s after it, so the relay can leave out the rest
  //    of each second undecoded (rtsp/frame_thinner.h); ffmpeg's default
  //    (the nearest instant) would need pictures up to 0.72 s.
  return {
      "-rtsp_transport",
      "tcp",
      "-allowed_media_types",
      "video",
      "-threads",
      "1",
      "-skip_frame",
      "noref",
      "-skip_loop_filter",
      "all",
      "-timeout",
      "10000000",  // 10 s, in microseconds
      "-i",
      url,
      "-loglevel",
      "error",
      "-an",
      "-vsync",
      "0",
      "-filter_threads",
      "1",
      "-vf",
      fmt::format("fps={}:round=up,scale={}:{}:flags=area,format=gray", fps, width, height),
      "-c:v",
      "rawvideo",
      "-f",
      "rawvideo",
      "-pix_fmt",
      "gray",
      "pipe:1",
  };
}

Result<std::pair<int, int>> ParseProbeOutput(std::string_view output) {
  std::string_view text = TrimSpace(output);
  if (text.empty()) return Unexpected(Error("ffprobe returned empty resolution"));
  size_t x = text.find('x');
  if (x == std::string_view::npos || text.find('x', x + 1) != std::string_view::npos) {
    return Unexpected(Errorf("invalid resolution format: {}", text));
  }
  std::string_view ws = text.substr(0, x);
  std::string_view hs = text.substr(x + 1);
  auto w = ParseInt(ws);
  if (!w) return Unexpected(Errorf("invalid width: {}", ws));
  auto h = ParseInt(hs);
  if (!h) return Unexpected(Errorf("invalid height: {}", hs));
  if (*w <= 0 || *h <= 0) return Unexpected(Errorf("invalid dimensions: {}x{}", *w, *h));
  return std::pair{*w, *h};
}

Result<std::pair<int, int>> ProbeStreamResolution(const std::string& url, const CaptureTools& tools) {
  if (auto st = ValidateRTSPURL(url); !st) return Unexpected(Wrap(st.error(), "invalid RTSP URL for probing"));
  // Its own deadline: a probe never outlives 10 s, whoever asked for it.
  auto [ctx, cancel] = WithTimeout(Ctx::Background(), kProbeTimeout);
  std::string ffprobe = tools.ffprobe.empty() ? FFprobeExecutable() : tools.ffprobe;
  auto bridged = BridgeIfTLS(url, tools.ca_file);
  if (!bridged) return Unexpected(Errorf("ffprobe failed: {}", RedactAddress(bridged.error().Message())));
  auto out = RunOutput(ctx, ffprobe,
                       {"-v", "quiet", "-select_streams", "v:0", "-show_entries", "stream=width,height", "-of",
                        "csv=s=x:p=0", "-rtsp_transport", "tcp", "-timeout", "5000000", bridged->url});
  cancel();
  if (!out && bridged->bridge) {
    if (auto why = bridged->bridge->Failure()) return Unexpected(Errorf("ffprobe failed: {}", *why));
  }
  if (!out) return Unexpected(Errorf("ffprobe failed: {}", RedactAddress(out.error().Message())));
  return ParseProbeOutput(*out);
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

  int width = 0;
  int height = 0;
  using Size = std::pair<int, int>;
  Result<Size> size =
      source.SizeKnown() ? Result<Size>(Size{source.Width, source.Height}) : ProbeStreamResolution(source.URL, tools);
  if (size) {
    auto [sw, sh] = *size;
    width = target_width;
    const double aspect = static_cast<double>(sw) / static_cast<double>(sh);
    height = static_cast<int>(static_cast<double>(target_width) / aspect);
    width -= width % 2;
    height -= height % 2;
  } else {
    logger::Warning(kTag, "Failed to probe resolution for {}: {}, falling back to defaults",
                    RedactAddressPassword(source.URL), size.error());
    width = target_width;
    height = (9 * target_width) / 16;
  }
  // A side of 0 would let ffmpeg choose the size itself and leave nothing to
  // read per frame; the smallest picture we ask for is 2 x 2.
  width = std::max(width, 2);
  height = std::max(height, 2);

  auto c = std::shared_ptr<FrameCapturer>(new FrameCapturer());
  c->stream_id_ = stream_id;
  c->rtsp_url_ = source.URL;
  if (source.FromRelay) {
    c->rtsp_url_ += fmt::format("{}sample_fps={}", source.URL.find('?') == std::string::npos ? '?' : '&', frame_rate);
  }
  c->ffmpeg_path_ = tools.ffmpeg.empty() ? FFmpegExecutable() : tools.ffmpeg;
  c->ca_file_ = tools.ca_file;
  std::tie(c->ctx_, c->cancel_) = WithCancel(ctx);
  {
    MutexLock lock(c->mu_);
    c->frames_.assign(static_cast<size_t>(buffer_size), nullptr);
  }
  c->frame_chan_ = std::make_shared<FrameChan>(kFrameQueueSize);
  c->width_ = width;
  c->height_ = height;
  c->fps_ = frame_rate;
  c->first_frame_limit_ = kFirstFrameLimit;
  c->frame_gap_limit_ = kFrameGapLimit;
  std::tie(c->reader_done_, c->close_reader_done_) = WithCancel(Ctx::Background());
  logger::Info(kTag, "Created frame capturer for {} (RTSP: {}) with dimensions {}x{}@{}fps (buffer: {} frames)",
               stream_id, RedactAddressPassword(source.URL), width, height, frame_rate, buffer_size);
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
  MutexLock lock(lifecycle_mu_);
  return cmd_ ? cmd_->Pid() : -1;
}

Status FrameCapturer::Start() {
  MutexLock lifecycle(lifecycle_mu_);
  if (IsRunning()) return Unexpected(Errorf("capturer for {} is already running", stream_id_));
  if (started_once_) return Unexpected(Errorf("capturer for {} has already been retired; build a new one", stream_id_));
  if (ctx_.Done()) return Unexpected(Wrapf(ctx_.Err(), "capturer for {} has been stopped", stream_id_));

  auto bridged = BridgeIfTLS(rtsp_url_, ca_file_);
  if (!bridged) return Unexpected(Errorf("failed to start ffmpeg: {}", RedactAddress(bridged.error().Message())));
  bridge_ = std::move(bridged->bridge);
  // The child dies with the worker's context (SIGKILL), so cancelling the
  // worker or its owner ends it promptly.
  auto child = ChildProcess::Start(ctx_, ChildOptions{.path = ffmpeg_path_,
                                                      .args = FFmpegArgs(bridged->url, fps_, width_, height_),
                                                      .stdin_mode = Stdio::kNull,
                                                      .stdout_mode = Stdio::kPipe,
                                                      .stderr_mode = Stdio::kPipe});
  if (!child) return Unexpected(Errorf("failed to start ffmpeg: {}", RedactAddress(child.error().Message())));
  cmd_ = std::move(*child);
  if (after_spawn_) after_spawn_();

  std::tie(stderr_done_, close_stderr_done_) = WithCancel(Ctx::Background());
  auto stderr_reader = StartThread("capture-stderr", [this] {
    RunGuarded("ffmpeg stderr", [this] { ReadStderr(); });
    close_stderr_done_();
  });
  if (!stderr_reader) {
    cmd_.reset();  // killed and reaped; the caller starts again later
    return Unexpected(Wrap(stderr_reader.error(), "failed to start ffmpeg"));
  }
  stderr_reader_ = std::move(*stderr_reader);
  SetRunning(true);
  started_once_ = true;
  auto reader = StartThread("capture-frames", [this] { ReadFrames(); });
  if (!reader) {
    // Not started after all: the child goes, and the reader of its
    // standard error ends with it.
    SetRunning(false);
    started_once_ = false;
    cmd_->Kill();
    stderr_reader_.join();
    cmd_.reset();
    return Unexpected(Wrap(reader.error(), "failed to start ffmpeg"));
  }
  reader_ = std::move(*reader);
  logger::Info(kTag, "Started frame capturer for {}", stream_id_);
  return Ok();
}

void FrameCapturer::Stop() {
  MutexLock lifecycle(lifecycle_mu_);
  cancel_();
  if (!started_once_) return;
  bool done = reader_done_.WaitFor(kStopWait);
  if (!done) {
    logger::Warning(kTag, "Frame reader for {} did not exit in time", stream_id_);
    CloseFrameChan();
  }
  SetRunning(false);
  logger::Info(kTag, "Stopped frame capturer for {}", stream_id_);
  if (done) {
    if (reader_.joinable()) reader_.join();
    if (stderr_reader_.joinable()) stderr_reader_.join();
  }
}

void FrameCapturer::CloseFrameChan() {
  std::call_once(close_chan_once_, [this] { frame_chan_->Close(); });
}

void FrameCapturer::ReadStderr() {
  const int fd = cmd_->StderrFd();
  auto log_line = [](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) logger::Error(kTag, "ffmpeg error: {}", RedactAddress(line));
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
    if (n < 0) logger::Debug(kTag, "Draining stderr for {}: {}", stream_id_, std::strerror(errno));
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
  CloseFrameChan();
  close_reader_done_();
}

void FrameCapturer::ReadFramesLoop() {
  const size_t frame_size = static_cast<size_t>(width_) * static_cast<size_t>(height_);
  // Each frame is read straight into the buffer it is handed on in; a frame
  // that fails half-way keeps its buffer for the next attempt.
  std::shared_ptr<Frame> frame;
  const int fd = cmd_->StdoutFd();
  ReadFn read_fn = read_fn_ ? read_fn_ : ReadFn([](int f, void* b, size_t n) { return ::read(f, b, n); });
  int failures = 0;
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
      if (!WaitReadable(fd, last_progress + limit - std::chrono::steady_clock::now())) {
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
      if (!ctx_.Done()) {
        logger::Warning(kTag, "Frame capture for {} ended unexpectedly (ffmpeg exited)", stream_id_);
        SetRunning(false);
      }
      return;
    }
    if (read_errno != 0) {
      ++failures;
      logger::Error(kTag, "Error reading frame data for {}: {} (read {} bytes of expected {}, failure {}/{})",
                    stream_id_, std::strerror(read_errno), got, frame_size, failures, kMaxReadFailures);
      if (failures < kMaxReadFailures) {
        ctx_.WaitFor(kReadRetryPause);
        continue;
      }
      logger::Error(kTag, "Giving up on {} after {} consecutive read failures", stream_id_, failures);
      SetRunning(false);
      return;
    }
    failures = 0;
    had_frames = true;
    last_progress = std::chrono::steady_clock::now();
    // Handed on: the next frame gets a buffer of its own.
    std::shared_ptr<Frame> done = std::exchange(frame, nullptr);
    done->Width = width_;
    done->Height = height_;
    done->Timestamp = std::chrono::system_clock::now();
    done->StreamID = stream_id_;
    {
      MutexLock lock(mu_);
      frames_[frame_index_] = done;
      frame_index_ = (frame_index_ + 1) % frames_.size();
    }
    // Never waits: a slow consumer loses frames, the ring still has them.
    frame_chan_->TrySend(std::move(done));
  }
}

void FrameCapturer::EndSilentChild(std::chrono::steady_clock::duration silence, bool had_frames) {
  const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(silence);
  if (auto v = SilenceWarnings().Note(stream_id_); v.emit) {
    logger::Warning(kTag, "Frame capture for {} stalled: ffmpeg delivered {} for {}; ending it{}", stream_id_,
                    had_frames ? "no frame" : "no first frame", GoDuration(silent),
                    RepeatLimiter::Suffix(v.held_back, SilenceWarnings().Period()));
  }
  // The child is killed with the worker's context; its end then ends the
  // worker as an exit would, so its owner starts a new one.
  cancel_();
  SetRunning(false);
}

void FrameCapturer::Reap() {
  cancel_();
  stderr_done_.Wait();
  ExitStatus st = cmd_->Wait();
  if (!st.Success()) logger::Debug(kTag, "ffmpeg for {} exited: {}", stream_id_, st.Text());
  SetRunning(false);
}

}  // namespace brisol::framecapture
