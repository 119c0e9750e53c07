#include "streaming/child_feed.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "base/repeat_limiter.h"
#include "base/thread_annotations.h"
#include "lib/codecs/h264.h"
#include "lib/codecs/h264_dts_extractor.h"
#include "lib/codecs/h265.h"
#include "lib/codecs/h265_dts_extractor.h"
#include "lib/codecs/mpeg_video.h"
#include "lib/codecs/vp9.h"
#include "lib/mpegts/writer.h"
#include "lib/rtp/h264.h"
#include "lib/rtp/h265.h"
#include "lib/rtsp/frame_thinner.h"
#include "logger/logger.h"
#include "logger/stream_names.h"

namespace brisol::streaming {
namespace {

constexpr std::string_view kTag = "child_feed";
// What may wait for the child beyond the socket's own buffer: a few seconds
// of a 4 Mbit/s camera, so a child that is busy starting up loses nothing,
// while one that stopped reading holds no more than this.
constexpr size_t kMaxPending = 4 * 1024 * 1024;
// The socket's own buffer: a key frame of a large picture goes at once.
constexpr int kSocketBuffer = 1024 * 1024;
constexpr auto kSizePoll = std::chrono::milliseconds(100);

RepeatLimiter& BehindWarnings() {
  static RepeatLimiter limiter;
  return limiter;
}

// The muxer's packets, kept until the socket takes them.
class PendingOutput : public mpegts::Output {
 public:
  Status Write(std::span<const uint8_t> data) override {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return Ok();
  }
  size_t Size() const { return bytes_.size() - sent_; }
  // Sends what the socket takes now. An error when the child no longer
  // reads.
  Status Flush(int fd) {
    while (sent_ < bytes_.size()) {
      const ssize_t n = ::send(fd, bytes_.data() + sent_, bytes_.size() - sent_, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0) return Unexpected(Errorf("send: {}", std::strerror(errno)));
      sent_ += static_cast<size_t>(n);
    }
    if (sent_ == bytes_.size()) {
      bytes_.clear();
      sent_ = 0;
    } else if (sent_ >= 64 * 1024 && sent_ * 2 >= bytes_.size()) {
      bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<ptrdiff_t>(sent_));
      sent_ = 0;
    }
    return Ok();
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t sent_ = 0;
};

// How a codec's pictures go to the child: in a transport stream, as bare
// JPEG pictures one after the other (a transport stream cannot carry
// Motion JPEG), or in IVF frames (nor VP8 and VP9).
enum class Container { kNone, kMPEGTS, kMJPEG, kIVF };

Container ContainerOf(rtp::FormatKind kind) {
  switch (kind) {
    case rtp::FormatKind::kH264:
    case rtp::FormatKind::kH265:
    case rtp::FormatKind::kMPEG4Video:
    case rtp::FormatKind::kMPEG1Video:
      return Container::kMPEGTS;
    case rtp::FormatKind::kMJPEG:
      return Container::kMJPEG;
    case rtp::FormatKind::kVP8:
    case rtp::FormatKind::kVP9:
      return Container::kIVF;
    default:
      return Container::kNone;
  }
}

// The first video format of the stream that the feed carries, and its media.
std::pair<const rtsp::Media*, const rtp::Format*> FedFormat(const Stream& stream) {
  for (const auto& m : stream.Desc.medias) {
    for (const auto& f : m->formats) {
      if (ContainerOf(f->Kind()) != Container::kNone) return {m.get(), f.get()};
    }
  }
  return {nullptr, nullptr};
}

bool IsVP8KeyFrame(const codecs::Bytes& frame) { return !frame.empty() && (frame[0] & 1) == 0; }

// The picture size a VP8 key frame, a VP9 key frame or a JPEG picture
// gives; none for another picture.
std::optional<std::pair<int, int>> SizeInPicture(rtp::FormatKind kind, const codecs::Bytes& frame) {
  if (kind == rtp::FormatKind::kVP8) {
    // The frame tag (3 bytes), the start code 9d 01 2a, then 14 bits of
    // width and of height, each with 2 bits of scaling above them.
    if (!IsVP8KeyFrame(frame) || frame.size() < 10 || frame[3] != 0x9d || frame[4] != 0x01 || frame[5] != 0x2a) {
      return std::nullopt;
    }
    const int width = (frame[6] | frame[7] << 8) & 0x3fff;
    const int height = (frame[8] | frame[9] << 8) & 0x3fff;
    if (width == 0 || height == 0) return std::nullopt;
    return std::pair{width, height};
  }
  if (kind == rtp::FormatKind::kVP9) {
    auto header = codecs::ParseVP9Header(frame);
    if (!header || !header->KeyFrame || header->Width == 0 || header->Height == 0) return std::nullopt;
    return std::pair{static_cast<int>(header->Width), static_cast<int>(header->Height)};
  }
  if (kind == rtp::FormatKind::kMJPEG) {
    // The frame header (a start-of-frame marker) among the segments before
    // the scan.
    if (frame.size() < 4 || frame[0] != 0xff || frame[1] != 0xd8) return std::nullopt;
    for (size_t i = 2; i + 4 <= frame.size();) {
      if (frame[i] != 0xff) return std::nullopt;
      const uint8_t marker = frame[i + 1];
      const size_t length = static_cast<size_t>(frame[i + 2] << 8 | frame[i + 3]);
      if (length < 2 || marker == 0xda) return std::nullopt;
      const bool start_of_frame =
          marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
      if (start_of_frame) {
        if (length < 7 || i + 9 > frame.size()) return std::nullopt;
        const int height = frame[i + 5] << 8 | frame[i + 6];
        const int width = frame[i + 7] << 8 | frame[i + 8];
        if (width == 0 || height == 0) return std::nullopt;
        return std::pair{width, height};
      }
      i += 2 + length;
    }
  }
  return std::nullopt;
}

// The picture of a unit of a codec whose units carry one picture.
const rtp::Bytes& PictureOf(rtp::FormatKind kind, const unit::Unit& u) {
  switch (kind) {
    case rtp::FormatKind::kMJPEG:
      return static_cast<const unit::MJPEG&>(u).Frame;
    case rtp::FormatKind::kVP8:
      return static_cast<const unit::VP8&>(u).Frame;
    case rtp::FormatKind::kVP9:
      return static_cast<const unit::VP9&>(u).Frame;
    case rtp::FormatKind::kMPEG4Video:
      return static_cast<const unit::MPEG4Video&>(u).Frame;
    default:
      return static_cast<const unit::MPEG1Video&>(u).Frame;
  }
}

void PutLE(PendingOutput& out, uint64_t value, int bytes) {
  uint8_t b[8];
  for (int i = 0; i < bytes; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
  (void)out.Write(std::span<const uint8_t>(b, static_cast<size_t>(bytes)));
}

}  // namespace

struct ChildFeed::State {
  State(int socket, const rtp::Format& format, const ChildFeedOptions& feed_options)
      : fd(socket),
        kind(format.Kind()),
        container(ContainerOf(format.Kind())),
        clock_rate(format.ClockRate()),
        options(feed_options) {
    if (container == Container::kMPEGTS) muxer.emplace(out, std::vector{mpegts::Track{.Codec = CodecOf(kind)}});
  }
  ~State() { ::close(fd); }

  static mpegts::Codec CodecOf(rtp::FormatKind kind) {
    switch (kind) {
      case rtp::FormatKind::kH264:
        return mpegts::CodecH264{};
      case rtp::FormatKind::kH265:
        return mpegts::CodecH265{};
      case rtp::FormatKind::kMPEG4Video:
        return mpegts::CodecMPEG4Video{};
      default:
        return mpegts::CodecMPEG1Video{};
    }
  }

  // Ends the child's input; the reader ends with the error it returns next.
  void EndLocked() REQUIRES(mu) {
    if (ended) return;
    ended = true;
    ::shutdown(fd, SHUT_WR);
  }

  Status OnUnit(const unit::UnitPtr& u) {
    MutexLock lock(mu);
    if (ended) return Unexpected(Error("the child's input has ended"));
    if (auto st = Flush(); !st) return st;
    Status wrote = Ok();
    bool went = false;
    if (kind == rtp::FormatKind::kH264 || kind == rtp::FormatKind::kH265) {
      wrote = WriteH26x(*u, went);
    } else if (container == Container::kMPEGTS) {
      wrote = WriteVideo(*u, went);
    } else if (container == Container::kMJPEG) {
      wrote = WriteJPEG(*u, went);
    } else {
      wrote = WriteIVF(*u, went);
    }
    if (!wrote) return Fail(wrote.error());
    if (!went) return Ok();
    ++written;
    if (options.FirstKeyFrameOnly) key_written = true;
    return Flush();
  }

  Status WriteH26x(const unit::Unit& u, bool& went) REQUIRES(mu) {
    if (thinner) {
      for (const auto& pkt : u.GetRTPPackets()) {
        if (pkt && thinner->Admit(*pkt)) admitted = true;
      }
    } else {
      admitted = true;
    }
    const auto& au =
        kind == rtp::FormatKind::kH264 ? static_cast<const unit::H264&>(u).AU : static_cast<const unit::H265&>(u).AU;
    if (au.empty()) return Ok();
    // The thinner lets whole pictures through or none.
    const bool thinned_out = !std::exchange(admitted, false);
    const bool key = kind == rtp::FormatKind::kH264 ? rtp::h264::IsRandomAccess(au) : rtp::h265::IsRandomAccess(au);
    if (thinned_out || !Admit(key)) return Ok();
    nalus.assign(au.begin(), au.end());
    const int64_t pts = u.GetPTS();
    Result<int64_t> dts =
        kind == rtp::FormatKind::kH264 ? h264_dts->Extract(nalus, pts) : h265_dts->Extract(nalus, pts);
    if (!dts) {
      // The decode order is lost: start again at the next key frame.
      logger::Debug(kTag, "{}: {}; waiting for the next key frame", Named(), dts.error());
      Restart();
      return Ok();
    }
    if (auto st = muxer->WriteH26x(0, pts, *dts, key, nalus); !st) return st;
    went = true;
    return Ok();
  }

  Status WriteVideo(const unit::Unit& u, bool& went) REQUIRES(mu) {
    const auto& frame = PictureOf(kind, u);
    if (frame.empty()) return Ok();
    const bool key =
        codecs::FindStartCode(frame, kind == rtp::FormatKind::kMPEG4Video ? uint8_t{0xB3} : uint8_t{0xB8}) >= 0;
    if (!Admit(key)) return Ok();
    if (auto st = muxer->WriteVideo(0, u.GetPTS(), key, frame); !st) return st;
    went = true;
    return Ok();
  }

  // Bare JPEG pictures carry no time: ffmpeg stamps them at the rate it is
  // told (ChildFeedInputArgs). A sampling reader is written one picture per
  // sample instant, the first at or after it, counted from the first
  // picture written; every JPEG picture stands alone, so the rest are never
  // decoded, and the child's sampler, told that very rate, passes each one.
  Status WriteJPEG(const unit::Unit& u, bool& went) REQUIRES(mu) {
    const auto& frame = PictureOf(kind, u);
    if (frame.empty()) return Ok();
    if (Sampling()) {
      const int64_t pts = u.GetPTS();
      // Times that went back (the camera started again) or leapt a long way
      // start the count again.
      const bool restart =
          !sample_origin || pts < *sample_origin || pts - *sample_origin > static_cast<int64_t>(clock_rate) * 3600;
      const int64_t instant =
          restart ? 0 : (pts - *sample_origin) * options.SampleFPS / static_cast<int64_t>(clock_rate);
      if (!restart && instant <= last_instant) return Ok();
      if (!Admit(true)) return Ok();
      if (restart) sample_origin = pts;
      last_instant = instant;
    } else if (!Admit(true)) {
      return Ok();
    }
    (void)out.Write(frame);
    went = true;
    return Ok();
  }

  // IVF: a file header once, then each picture behind its size and time.
  Status WriteIVF(const unit::Unit& u, bool& went) REQUIRES(mu) {
    const auto& frame = PictureOf(kind, u);
    if (frame.empty()) return Ok();
    const auto size = SizeInPicture(kind, frame);
    const bool key = kind == rtp::FormatKind::kVP8 ? IsVP8KeyFrame(frame) : size.has_value();
    if (!Admit(key)) return Ok();
    const int64_t pts = u.GetPTS();
    if (!ivf_origin) {
      ivf_origin = pts;
      static constexpr uint8_t kSignature[] = {'D', 'K', 'I', 'F', 0, 0, 32, 0};
      (void)out.Write(kSignature);
      (void)out.Write(std::span<const uint8_t>(
          reinterpret_cast<const uint8_t*>(kind == rtp::FormatKind::kVP8 ? "VP80" : "VP90"), 4));
      PutLE(out, static_cast<uint64_t>(size ? size->first : 0), 2);
      PutLE(out, static_cast<uint64_t>(size ? size->second : 0), 2);
      PutLE(out, static_cast<uint64_t>(clock_rate), 4);  // time base: 1 / clock rate
      PutLE(out, 1, 4);
      PutLE(out, 0, 8);  // frame count (unknown), unused
    }
    PutLE(out, frame.size(), 4);
    PutLE(out, static_cast<uint64_t>(std::max<int64_t>(pts - *ivf_origin, 0)), 8);
    (void)out.Write(frame);
    went = true;
    return Ok();
  }

  bool Sampling() const { return options.SampleFPS > 0 && !options.FirstKeyFrameOnly; }

  // Sends what waits; ends the input when the child stopped reading, or
  // when the one key frame asked for has gone whole.
  Status Flush() REQUIRES(mu) {
    if (auto st = out.Flush(fd); !st) {
      EndLocked();
      return st;
    }
    if (key_written && out.Size() == 0) {
      EndLocked();
      return Unexpected(Error("the key frame has gone"));
    }
    return Ok();
  }

  // Whether an access unit goes to the child: from a key frame on, and,
  // once the child fell too far behind, only from the next key frame.
  bool Admit(bool key) REQUIRES(mu) {
    if (key_written) return false;
    const bool room = out.Size() <= kMaxPending;
    if (!started) {
      if (!key || !room) return false;
      started = true;
      if (kind == rtp::FormatKind::kH264) h264_dts = std::make_unique<codecs::H264DTSExtractor>();
      if (kind == rtp::FormatKind::kH265) h265_dts = std::make_unique<codecs::H265DTSExtractor>();
      return true;
    }
    if (!room && !behind) {
      behind = true;
      if (auto v = BehindWarnings().Note(options.Path); v.emit) {
        logger::Warning(kTag, "The child reading {} fell behind; leaving out pictures up to a key frame{}", Named(),
                        RepeatLimiter::Suffix(v.held_back, BehindWarnings().Period()));
      }
    }
    if (!room || (behind && !key)) {
      ++dropped;
      return false;
    }
    behind = false;
    return true;
  }

  void Restart() REQUIRES(mu) {
    started = false;
    h264_dts.reset();
    h265_dts.reset();
  }

  // The stream as log lines name it.
  std::string Named() const {
    return options.Path.empty() ? std::string("a stream") : logger::StreamLabelText(options.Path);
  }

  Status Fail(const Error& err) REQUIRES(mu) {
    logger::Warning(kTag, "Feeding {} to its child failed: {}", Named(), err);
    EndLocked();
    return Unexpected(err);
  }

  const int fd;
  const rtp::FormatKind kind;
  const Container container;
  const int clock_rate;
  const ChildFeedOptions options;

  mutable Mutex mu;
  PendingOutput out GUARDED_BY(mu);
  std::optional<mpegts::Writer> muxer GUARDED_BY(mu);  // for a transport stream
  std::unique_ptr<rtsp::FrameThinner> thinner GUARDED_BY(mu);
  std::unique_ptr<codecs::H264DTSExtractor> h264_dts GUARDED_BY(mu);
  std::unique_ptr<codecs::H265DTSExtractor> h265_dts GUARDED_BY(mu);
  std::vector<codecs::Bytes> nalus GUARDED_BY(mu);
  bool admitted GUARDED_BY(mu) = false;                 // a packet of the access unit being gathered was let through
  std::optional<int64_t> sample_origin GUARDED_BY(mu);  // JPEG: the time sample instants count from
  int64_t last_instant GUARDED_BY(mu) = 0;              // JPEG: the sample instant written last
  std::optional<int64_t> ivf_origin GUARDED_BY(mu);     // IVF: the first picture's time, once the header went
  bool started GUARDED_BY(mu) = false;
  bool behind GUARDED_BY(mu) = false;
  bool key_written GUARDED_BY(mu) = false;
  bool ended GUARDED_BY(mu) = false;
  int64_t written GUARDED_BY(mu) = 0;
  int64_t dropped GUARDED_BY(mu) = 0;
};

std::vector<std::string> ChildFeedInputArgs(const Stream& stream, const ChildFeedOptions& options) {
  // The feed starts at a key frame with its parameter sets in front: ffmpeg
  // need not read seconds of the stream to learn the codec before its
  // first picture (by default it reads about five, then delivers them in a
  // burst).
  std::vector<std::string> args = {"-analyzeduration", "0", "-probesize", "32"};
  const auto [media, format] = FedFormat(stream);
  switch (format != nullptr ? ContainerOf(format->Kind()) : Container::kMPEGTS) {
    case Container::kMJPEG:
      args.insert(args.end(), {"-f", "mjpeg"});
      // The pictures come at the rate the reader samples (without one,
      // ffmpeg stamps them 25 a second).
      if (options.SampleFPS > 0 && !options.FirstKeyFrameOnly) {
        args.insert(args.end(), {"-framerate", std::to_string(options.SampleFPS)});
      }
      break;
    case Container::kIVF:
      args.insert(args.end(), {"-f", "ivf"});
      break;
    default:
      args.insert(args.end(), {"-f", "mpegts"});
      break;
  }
  args.insert(args.end(), {"-i", "pipe:0"});
  return args;
}

Result<std::unique_ptr<ChildFeed>> ChildFeed::Start(const std::shared_ptr<Stream>& stream, int socket,
                                                    const ChildFeedOptions& options) {
  const auto [media, format] = FedFormat(*stream);
  if (format == nullptr) return Unexpected(Errorf("no video the feed can carry ({})", Codecs(*stream)));
  const int fd = ::fcntl(socket, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return Unexpected(Errorf("feed: {}", std::strerror(errno)));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);

  auto feed = std::unique_ptr<ChildFeed>(new ChildFeed());
  feed->stream_ = stream;
  feed->state_ = std::make_shared<State>(fd, *format, options);
  State& state = *feed->state_;
  {
    MutexLock lock(state.mu);
    if (state.muxer) {
      if (auto st = state.muxer->Initialize(); !st) return Unexpected(st.error());
    }
    if (state.Sampling()) {
      if (format->Kind() == rtp::FormatKind::kH264) {
        state.thinner = std::make_unique<rtsp::FrameThinner>(rtsp::FrameThinner::Codec::kH264, format->ClockRate(),
                                                             options.SampleFPS);
      } else if (format->Kind() == rtp::FormatKind::kH265) {
        state.thinner = std::make_unique<rtsp::FrameThinner>(rtsp::FrameThinner::Codec::kH265, format->ClockRate(),
                                                             options.SampleFPS);
      }
    }
  }
  std::weak_ptr<State> weak = feed->state_;
  stream->AddReader(feed->state_.get(), *media, *format, [weak](const unit::UnitPtr& u) -> Status {
    auto s = weak.lock();
    if (!s) return Unexpected(Error("the feed has ended"));
    return s->OnUnit(u);
  });
  stream->StartReader(feed->state_.get());
  // A stream that ends (its pull stopped) ends the child's input, as the
  // end of a connection would.
  feed->on_close_ = stream->Closed().OnDone([weak] {
    if (auto s = weak.lock()) {
      MutexLock lock(s->mu);
      s->EndLocked();
    }
  });
  return feed;
}

ChildFeed::~ChildFeed() {
  stream_->RemoveReader(state_.get());
  on_close_.Reset();
  MutexLock lock(state_->mu);
  state_->EndLocked();
}

bool ChildFeed::Ended() const {
  MutexLock lock(state_->mu);
  return state_->ended;
}

int64_t ChildFeed::Written() const {
  MutexLock lock(state_->mu);
  return state_->written;
}

int64_t ChildFeed::Dropped() const {
  MutexLock lock(state_->mu);
  return state_->dropped;
}

bool CarriesVideo(const Stream& stream) { return FedFormat(stream).second != nullptr; }

std::string Codecs(const Stream& stream) {
  std::string codecs;
  for (const auto& m : stream.Desc.medias) {
    for (const auto& f : m->formats) codecs += (codecs.empty() ? "" : ", ") + f->Codec();
  }
  return codecs.empty() ? "none" : codecs;
}

std::optional<std::pair<int, int>> PictureSize(const Stream& stream) {
  for (const auto& media : stream.Desc.medias) {
    for (const auto& format : media->formats) {
      if (format->Kind() == rtp::FormatKind::kH264) {
        const auto params = static_cast<const rtp::H264Format&>(*format).SafeParams();
        if (params.first.empty()) continue;
        if (auto sps = codecs::ParseH264SPS(params.first)) return std::pair{sps->Width(), sps->Height()};
      } else if (format->Kind() == rtp::FormatKind::kH265) {
        const auto params = static_cast<const rtp::H265Format&>(*format).SafeParams();
        if (params.sps.empty()) continue;
        if (auto sps = codecs::ParseH265SPS(params.sps)) return std::pair{sps->Width(), sps->Height()};
      }
    }
  }
  return std::nullopt;
}

namespace {

// The size read from the first picture that gives it, for codecs that
// have no parameter sets in the description (JPEG, VP8, VP9): a reader of
// the stream while it is waited for.
class SizeFromPictures {
 public:
  SizeFromPictures(std::shared_ptr<Stream> stream, const rtsp::Media& media, const rtp::Format& format)
      : stream_(std::move(stream)), kind_(format.Kind()) {
    stream_->AddReader(this, media, format, [this](const unit::UnitPtr& u) -> Status {
      auto size = SizeInPicture(kind_, PictureOf(kind_, *u));
      if (!size) return Ok();
      MutexLock lock(mu_);
      size_ = size;
      return Unexpected(Error("the picture size is known"));
    });
    stream_->StartReader(this);
  }
  ~SizeFromPictures() { stream_->RemoveReader(this); }
  SizeFromPictures(const SizeFromPictures&) = delete;
  SizeFromPictures& operator=(const SizeFromPictures&) = delete;

  std::optional<std::pair<int, int>> Size() const {
    MutexLock lock(mu_);
    return size_;
  }

 private:
  std::shared_ptr<Stream> stream_;
  const rtp::FormatKind kind_;
  mutable Mutex mu_;
  std::optional<std::pair<int, int>> size_ GUARDED_BY(mu_);
};

}  // namespace

std::optional<std::pair<int, int>> WaitPictureSize(const Ctx& ctx, const std::shared_ptr<Stream>& stream,
                                                   std::chrono::milliseconds limit) {
  if (auto size = PictureSize(*stream)) return size;
  std::optional<SizeFromPictures> pictures;
  if (const auto [media, format] = FedFormat(*stream);
      format != nullptr &&
      (ContainerOf(format->Kind()) == Container::kMJPEG || ContainerOf(format->Kind()) == Container::kIVF)) {
    pictures.emplace(stream, *media, *format);
  }
  auto size = [&] { return pictures ? pictures->Size() : PictureSize(*stream); };
  // The format takes the parameter sets from the packets as they pass, the
  // reader above the size from a picture; a look every 100 ms costs nothing
  // and answers within a tenth of a second.
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto found = size()) return found;
    if (ctx.Done() || stream->Closed().Done() || std::chrono::steady_clock::now() >= until) return std::nullopt;
    if (stream->Closed().WaitFor(
            std::min<std::chrono::steady_clock::duration>(kSizePoll, until - std::chrono::steady_clock::now()))) {
      return size();
    }
  }
}

}  // namespace brisol::streaming
