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
#include "lib/mpegts/writer.h"
#include "lib/rtp/h264.h"
#include "lib/rtp/h265.h"
#include "lib/rtsp/frame_thinner.h"
#include "logger/logger.h"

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

bool CarriedVideo(rtp::FormatKind kind) {
  return kind == rtp::FormatKind::kH264 || kind == rtp::FormatKind::kH265 || kind == rtp::FormatKind::kMPEG4Video ||
         kind == rtp::FormatKind::kMPEG1Video;
}

}  // namespace

struct ChildFeed::State {
  State(int socket, rtp::FormatKind format_kind, const ChildFeedOptions& feed_options)
      : fd(socket),
        kind(format_kind),
        options(feed_options),
        muxer(out, {mpegts::Track{.Codec = CodecOf(format_kind)}}) {}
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
    if (thinner) {
      for (const auto& pkt : u->GetRTPPackets()) {
        if (pkt && thinner->Admit(*pkt)) admitted = true;
      }
    } else {
      admitted = true;
    }
    if (kind == rtp::FormatKind::kH264 || kind == rtp::FormatKind::kH265) {
      const auto& au = kind == rtp::FormatKind::kH264 ? static_cast<const unit::H264&>(*u).AU
                                                      : static_cast<const unit::H265&>(*u).AU;
      if (au.empty()) return Ok();
      // The thinner lets whole pictures through or none.
      const bool thinned_out = !std::exchange(admitted, false);
      const bool key = kind == rtp::FormatKind::kH264 ? rtp::h264::IsRandomAccess(au) : rtp::h265::IsRandomAccess(au);
      if (thinned_out || !Admit(key)) return Ok();
      nalus.assign(au.begin(), au.end());
      const int64_t pts = u->GetPTS();
      Result<int64_t> dts =
          kind == rtp::FormatKind::kH264 ? h264_dts->Extract(nalus, pts) : h265_dts->Extract(nalus, pts);
      if (!dts) {
        // The decode order is lost: start again at the next key frame.
        logger::Debug(kTag, "{}: {}; waiting for the next key frame", options.Label, dts.error());
        Restart();
        return Ok();
      }
      if (auto st = muxer.WriteH26x(0, pts, *dts, key, nalus); !st) return Fail(st.error());
    } else {
      const auto& frame = kind == rtp::FormatKind::kMPEG4Video ? static_cast<const unit::MPEG4Video&>(*u).Frame
                                                               : static_cast<const unit::MPEG1Video&>(*u).Frame;
      if (frame.empty()) return Ok();
      admitted = false;
      const bool key =
          codecs::FindStartCode(frame, kind == rtp::FormatKind::kMPEG4Video ? uint8_t{0xB3} : uint8_t{0xB8}) >= 0;
      if (!Admit(key)) return Ok();
      if (auto st = muxer.WriteVideo(0, u->GetPTS(), key, frame); !st) return Fail(st.error());
    }
    ++written;
    if (options.FirstKeyFrameOnly) key_written = true;
    return Flush();
  }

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
      if (auto v = BehindWarnings().Note(options.Label); v.emit) {
        logger::Warning(kTag, "The child reading {} fell behind; leaving out pictures up to a key frame{}",
                        options.Label, RepeatLimiter::Suffix(v.held_back, BehindWarnings().Period()));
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

  Status Fail(const Error& err) REQUIRES(mu) {
    logger::Warning(kTag, "Feeding {} to its child failed: {}", options.Label, err);
    EndLocked();
    return Unexpected(err);
  }

  const int fd;
  const rtp::FormatKind kind;
  const ChildFeedOptions options;

  mutable Mutex mu;
  PendingOutput out GUARDED_BY(mu);
  mpegts::Writer muxer GUARDED_BY(mu);
  std::unique_ptr<rtsp::FrameThinner> thinner GUARDED_BY(mu);
  std::unique_ptr<codecs::H264DTSExtractor> h264_dts GUARDED_BY(mu);
  std::unique_ptr<codecs::H265DTSExtractor> h265_dts GUARDED_BY(mu);
  std::vector<codecs::Bytes> nalus GUARDED_BY(mu);
  bool admitted GUARDED_BY(mu) = false;  // a packet of the access unit being gathered was let through
  bool started GUARDED_BY(mu) = false;
  bool behind GUARDED_BY(mu) = false;
  bool key_written GUARDED_BY(mu) = false;
  bool ended GUARDED_BY(mu) = false;
  int64_t written GUARDED_BY(mu) = 0;
  int64_t dropped GUARDED_BY(mu) = 0;
};

std::vector<std::string> ChildFeedInputArgs() {
  // The feed starts at a key frame with its parameter sets in front: ffmpeg
  // need not read seconds of the stream to learn the codec before its
  // first picture (by default it reads about five, then delivers them in a
  // burst).
  return {"-analyzeduration", "0", "-probesize", "32", "-f", "mpegts", "-i", "pipe:0"};
}

Result<std::unique_ptr<ChildFeed>> ChildFeed::Start(const std::shared_ptr<Stream>& stream, int socket,
                                                    const ChildFeedOptions& options) {
  const rtsp::Media* media = nullptr;
  const rtp::Format* format = nullptr;
  std::string codecs;
  for (const auto& m : stream->Desc.medias) {
    for (const auto& f : m->formats) {
      if (format == nullptr && CarriedVideo(f->Kind())) {
        media = m.get();
        format = f.get();
      }
      codecs += (codecs.empty() ? "" : ", ") + f->Codec();
    }
  }
  if (format == nullptr)
    return Unexpected(Errorf("no video the feed can carry ({})", codecs.empty() ? "none" : codecs));
  const int fd = ::fcntl(socket, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return Unexpected(Errorf("feed: {}", std::strerror(errno)));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);

  auto feed = std::unique_ptr<ChildFeed>(new ChildFeed());
  feed->stream_ = stream;
  feed->state_ = std::make_shared<State>(fd, format->Kind(), options);
  State& state = *feed->state_;
  {
    MutexLock lock(state.mu);
    if (auto st = state.muxer.Initialize(); !st) return Unexpected(st.error());
    if (options.SampleFPS > 0 && !options.FirstKeyFrameOnly) {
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

std::optional<std::pair<int, int>> WaitPictureSize(const Ctx& ctx, const std::shared_ptr<Stream>& stream,
                                                   std::chrono::milliseconds limit) {
  // The format takes the parameter sets from the packets as they pass; a
  // look every 100 ms costs nothing and answers within a tenth of a second.
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto size = PictureSize(*stream)) return size;
    if (ctx.Done() || stream->Closed().Done() || std::chrono::steady_clock::now() >= until) return std::nullopt;
    if (stream->Closed().WaitFor(
            std::min<std::chrono::steady_clock::duration>(kSizePoll, until - std::chrono::steady_clock::now()))) {
      return PictureSize(*stream);
    }
  }
}

}  // namespace brisol::streaming
