// The MPEG-TS segment writer: one transport stream per recorder instance,
// buffered in 64 KiB and written into the current segment file, so that the
// segment files are contiguous slices of one stream. Segments are cut like
// the fragmented-MP4 ones.
//
// Everything runs on the recorder instance's reader task, Close after the
// reader stopped: no lock.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/codecs/ac3.h"
#include "lib/codecs/h264.h"
#include "lib/codecs/h264_dts_extractor.h"
#include "lib/codecs/h265.h"
#include "lib/codecs/h265_dts_extractor.h"
#include "lib/codecs/mpeg4_audio.h"
#include "lib/codecs/mpeg_video.h"
#include "lib/mpegts/writer.h"
#include "logger/logger.h"
#include "logger/stream_names.h"
#include "recording/segments/format.h"
#include "recording/segments/record_path.h"

namespace brisol::segments {

namespace {

constexpr size_t kBufferSize = 65536;

// Declared ahead because SegmentTS keeps a reference to it; the SegmentTS methods that use it are
// defined after the full class.
class FormatMPEGTS;

// One segment file; the file is made when data first reaches it.
class SegmentTS {
 public:
  SegmentTS(FormatMPEGTS& f, int64_t first_dts, unit::NTPTime first_ntp)
      : f_(f), start_dts(first_dts), start_ntp(first_ntp), last_flush(first_dts), last_dts(first_dts) {}
  // Only a fallback: Close sets fd_ to -1, so a segment that was closed properly is not closed
  // twice.
  ~SegmentTS() {
    if (fd_ >= 0) ::close(fd_);
  }

  Status Write(std::span<const uint8_t> data);
  Status Close(Status flush_st);

  FormatMPEGTS& f_;
  const int64_t start_dts;  // ns
  const unit::NTPTime start_ntp;
  // Starts at the first decode time, so the first timed flush comes one part duration into the
  // segment.
  int64_t last_flush;  // ns
  // Moved on by FormatMPEGTS::Write and set back by a failed write; the reported duration is
  // measured up to here.
  int64_t last_dts;    // ns
  std::string path;

 private:
  // Negative while no file is open, which is the case before the first data and again after a
  // failed first write.
  int fd_ = -1;
  off_t good_size_ = 0;  // the length written without error
  // Decode time up to which the units are whole in the file (last_dts at
  // the latest write that went through).
  int64_t good_dts_ = start_dts;
};

// Buffers the muxer's packets and writes them into the current segment;
// full chunks go straight through, as a buffered writer does.
class BufferedSegmentWriter : public mpegts::Output {
 public:
  BufferedSegmentWriter() { buf_.reserve(kBufferSize); }

  void SetTarget(SegmentTS* target) { target_ = target; }

  // Tops up the buffer, flushes it and repeats until the rest fits. With 60000 bytes held and
  // 10000 arriving, 5536 fill the buffer, 65536 are forwarded and 4464 remain. Data that fills the
  // buffer exactly stays there until the next write or flush.
  Status Write(std::span<const uint8_t> data) override {
    while (data.size() > kBufferSize - buf_.size()) {
      if (buf_.empty()) return Forward(data);
      size_t n = kBufferSize - buf_.size();
      buf_.insert(buf_.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
      data = data.subspan(n);
      if (auto st = Flush(); !st) return st;
    }
    buf_.insert(buf_.end(), data.begin(), data.end());
    return Ok();
  }

  // The buffer is emptied even when forwarding fails, so the same bytes are not offered again.
  Status Flush() {
    if (buf_.empty()) return Ok();
    Status st = Forward(buf_);
    buf_.clear();
    return st;
  }

 private:
  Status Forward(std::span<const uint8_t> data) {
    // The target is null before the first segment and between segments, and data arriving then is
    // an error.
    if (target_ == nullptr) return Unexpected(Error("no segment to write to"));
    return target_->Write(data);
  }

  std::vector<uint8_t> buf_;
  SegmentTS* target_ = nullptr;
};

class FormatMPEGTS : public FormatWriter {
 public:
  explicit FormatMPEGTS(WriterContext ctx) : ctx_(std::move(ctx)) {}

  bool Initialize() override;
  void Close() override;

  // Writes one unit: `dts` in nanoseconds decides cuts and flushes, `mux`
  // hands the unit to the muxer.
  template <typename Mux>
  Status Write(int64_t dts, unit::NTPTime ntp, bool video, bool random_access, Mux&& mux);

  const WriterContext& Context() const { return ctx_; }
  // Valid only after Initialize has created the muxer; the readers that call it are registered
  // after that.
  mpegts::Writer& Muxer() { return *mw_; }

 private:
  Status CloseSegment();

  WriterContext ctx_;
  BufferedSegmentWriter bw_;
  // Built on bw_ and declared after it, so it is destroyed first.
  std::unique_ptr<mpegts::Writer> mw_;
  // Set by the first video unit that arrives, not by the track list. Until then, audio units alone
  // decide the cuts.
  bool has_video_ = false;
  std::unique_ptr<SegmentTS> current_;
};

Status SegmentTS::Write(std::span<const uint8_t> data) {
  // The name comes from the segment's start time, not from the time of the write. If creation
  // fails, fd_ stays negative and the next write tries again.
  if (fd_ < 0) {
    path = Path{.Start = std::chrono::time_point_cast<SysTime::duration>(start_ntp)}.Encode(f_.Context().path_format);
    logger::Debug("format_mpegts_segment", "creating segment {}", path);
    auto fd = CreateSegmentFile(path);
    if (!fd) return Unexpected(fd.error());
    fd_ = *fd;
    f_.Context().segment_created(path);
  }
  const size_t size = data.size();
  while (!data.empty()) {
    // A write may take only part of the data, so the loop goes on with the rest; an interrupted
    // call is simply repeated. Zero bytes written counts as a failure, since the loop could
    // otherwise run forever.
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Status failed = Unexpected(n < 0 ? Errorf("write: {}", std::strerror(errno)) : Error("write: no progress"));
      // The file keeps what was written whole (a full disk would otherwise
      // leave a cut packet, or an empty file per retry), and the segment
      // ends there: the units of the failed write are lost.
      last_dts = good_dts_;
      if (good_size_ == 0) {
        ::close(fd_);
        // Marks the segment as having no file, so the next write creates it afresh, and a Close
        // without one reports no segment.
        fd_ = -1;
        ::unlink(path.c_str());
      } else if (::ftruncate(fd_, good_size_) != 0 || ::lseek(fd_, good_size_, SEEK_SET) < 0) {
        logger::Warning("format_mpegts", "cutting {} back: {}", path, std::strerror(errno));
      }
      return failed;
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  // Both marks move only after the whole span has been written, so a failure part way through
  // falls back to the end of the previous successful call.
  good_size_ += static_cast<off_t>(size);
  good_dts_ = last_dts;
  return Ok();
}

// Takes the result of the last flush so that the first error is the one returned: a failure of
// close() shows only if the flush went well. A segment without a file ends quietly, with no
// completion reported.
Status SegmentTS::Close(Status flush_st) {
  if (fd_ < 0) return flush_st;
  logger::Debug("format_mpegts_segment", "closing segment {}", path);
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) {
    Status close_st = Unexpected(Errorf("close {}: {}", path, std::strerror(errno)));
    return flush_st ? close_st : flush_st;
  }
  // After a failed flush, last_dts has been set back, so a shortened segment is still reported,
  // with the duration of what it holds. A start at 10 s and a last time of 70 s give 60 s.
  auto duration = std::chrono::nanoseconds(last_dts - start_dts);
  auto start = std::chrono::time_point_cast<SysTime::duration>(start_ntp);
  f_.Context().segment_completed(SegmentInfo{
      .Path = path,
      .StartTime = start,
      .EndTime = start + std::chrono::duration_cast<SysTime::duration>(duration),
      .Duration = duration,
  });
  return flush_st;
}

template <typename Mux>
Status FormatMPEGTS::Write(int64_t dts, unit::NTPTime ntp, bool video, bool random_access, Mux&& mux) {
  if (video) has_video_ = true;
  // The unit stays in the open segment unless all conditions for a cut hold. Once video has been
  // seen, only a video unit can cut, it must be a random access point, and the duration must be
  // reached. With 60 s and a start at 5 s, a key frame at 63 s stays and one at 67 s cuts.
  if (current_ &&
      ((has_video_ && !video) || !random_access || dts - current_->start_dts < ctx_.segment_duration.count())) {
    if (dts - current_->last_flush >= ctx_.part_duration.count()) {
      // Flushed before last_dts moves on, so the time recorded as good belongs to units already
      // muxed and not to the one about to be.
      if (auto st = bw_.Flush(); !st) return st;
      current_->last_flush = dts;
    }
    current_->last_dts = dts;
    return mux();
  }
  if (current_) {
    // The closing segment is extended to the time of the unit that opens the next one, so the
    // reported durations meet without a gap.
    current_->last_dts = dts;
    if (auto st = CloseSegment(); !st) return st;
  }
  current_ = std::make_unique<SegmentTS>(*this, dts, ntp);
  // The target must be set before mux runs, because the muxer's output goes through bw_ straight
  // away. With no segment open, whichever unit comes first starts one.
  bw_.SetTarget(current_.get());
  return mux();
}

Status FormatMPEGTS::CloseSegment() {
  // The flush has to come while the target is still set, so that the buffered bytes land in the
  // segment they belong to. The target is then cleared before the segment is destroyed, which
  // leaves no dangling pointer, and current_ is empty even if an error is returned.
  Status flush_st = bw_.Flush();
  std::unique_ptr<SegmentTS> seg = std::move(current_);
  bw_.SetTarget(nullptr);
  return seg->Close(flush_st);
}

// Called once no more units arrive. There is no caller to hand an error to, so it is logged.
void FormatMPEGTS::Close() {
  if (!current_) return;
  if (auto st = CloseSegment(); !st)
    logger::Error("format_mpegts", "{}: {}", logger::StreamLabel{ctx_.stream}, st.error().Message());
}

// Brings a time to the 90 kHz clock that the muxer is given: 960 ticks at 48000 become 1800.
int64_t To90k(int64_t v, int64_t rate) { return rate == 90000 ? v : Rescale(v, rate, 90000); }

// H.264 and H.265: decode times from the slice headers, from the first
// random-access unit on.
template <typename Extractor, bool kH265>
struct H26xTSHandler {
  FormatMPEGTS* f;
  size_t track;
  // Null until the first random-access unit; units before that are dropped, as their decode times
  // could not be worked out.
  std::unique_ptr<Extractor> extractor;
  std::vector<codecs::Bytes> au;

  Status operator()(const unit::UnitPtr& u) {
    const auto& nalus = kH265 ? static_cast<const unit::H265&>(*u).AU : static_cast<const unit::H264&>(*u).AU;
    if (nalus.empty()) return Ok();
    bool random_access = false;
    for (const auto& n : nalus) {
      if (kH265) {
        uint8_t t = codecs::H265NALUType(n);
        random_access =
            random_access || t == codecs::kH265IDRWRADL || t == codecs::kH265IDRNLP || t == codecs::kH265CRA;
      } else {
        random_access = random_access || codecs::H264NALUType(n) == codecs::kH264IDR;
      }
    }
    if (!extractor) {
      if (!random_access) return Ok();
      extractor = std::make_unique<Extractor>();
    }
    au.assign(nalus.begin(), nalus.end());
    int64_t pts = u->GetPTS();
    auto dts = extractor->Extract(au, pts);
    if (!dts) return Unexpected(dts.error());
    // Cuts are decided in nanoseconds so that tracks with different clocks can be compared, while
    // the muxer gets the 90 kHz ticks. The lambda captures by reference, which holds because Write
    // runs it before returning.
    return f->Write(TicksToNanos(*dts, 90000), u->GetNTP(), true, random_access,
                    [&] { return f->Muxer().WriteH26x(track, pts, *dts, random_access, au); });
  }
};

struct MPEGVideoTSHandler {
  FormatMPEGTS* f;
  size_t track;
  uint8_t random_access_code;
  const char* b_frames_error;
  bool started = false;
  int64_t last_pts = 0;

  Status operator()(const unit::UnitPtr& u) {
    // The random access code also selects the unit type: 0xB3 stands for MPEG-4 here and 0xB8 for
    // MPEG-1, as set in TSReader.
    const auto& frame = random_access_code == 0xB3 ? static_cast<const unit::MPEG4Video&>(*u).Frame
                                                   : static_cast<const unit::MPEG1Video&>(*u).Frame;
    if (frame.empty()) return Ok();
    int64_t pts = u->GetPTS();
    // Frames must not go back in time, because the presentation time doubles as the decode time
    // that drives the cuts.
    if (started && pts < last_pts) return Unexpected(Error(b_frames_error));
    started = true;
    last_pts = pts;
    bool random_access = codecs::FindStartCode(frame, random_access_code) >= 0;
    return f->Write(TicksToNanos(pts, 90000), u->GetNTP(), true, random_access,
                    [&] { return f->Muxer().WriteVideo(track, pts, random_access, frame); });
  }
};

struct AudioTSHandler {
  FormatMPEGTS* f;
  size_t track;
  rtp::FormatKind kind;
  int64_t clock_rate;
  std::vector<codecs::Bytes> pieces;

  // Audio units are passed on as non-video and always as random access points, so in a stream
  // without video any of them may start a new segment. A unit with no packets or frames is
  // ignored.
  Status operator()(const unit::UnitPtr& u) {
    int64_t pts = u->GetPTS();
    auto dts = TicksToNanos(pts, clock_rate);
    auto ntp = u->GetNTP();
    auto& mw = f->Muxer();
    switch (kind) {
      case rtp::FormatKind::kOpus: {
        const auto& packets = static_cast<const unit::Opus&>(*u).Packets;
        if (packets.empty()) return Ok();
        pieces.assign(packets.begin(), packets.end());
        return f->Write(dts, ntp, false, true, [&] { return mw.WriteOpus(track, To90k(pts, clock_rate), pieces); });
      }
      case rtp::FormatKind::kMPEG4Audio: {
        const auto& aus = static_cast<const unit::MPEG4Audio&>(*u).AUs;
        if (aus.empty()) return Ok();
        pieces.assign(aus.begin(), aus.end());
        return f->Write(dts, ntp, false, true,
                        [&] { return mw.WriteMPEG4Audio(track, To90k(pts, clock_rate), pieces); });
      }
      case rtp::FormatKind::kMPEG1Audio: {
        const auto& frames = static_cast<const unit::MPEG1Audio&>(*u).Frames;
        if (frames.empty()) return Ok();
        pieces.assign(frames.begin(), frames.end());
        return f->Write(dts, ntp, false, true,
                        [&] { return mw.WriteMPEG1Audio(track, To90k(pts, clock_rate), pieces); });
      }
      case rtp::FormatKind::kAC3: {
        const auto& frames = static_cast<const unit::AC3&>(*u).Frames;
        if (frames.empty()) return Ok();
        return f->Write(dts, ntp, false, true, [&]() -> Status {
          for (size_t k = 0; k < frames.size(); ++k) {
            // Each AC-3 frame is written with a time of its own. The offset is added on the
            // format's clock and converted afterwards: at 48000 Hz the second frame is 1536 ticks
            // on, which is 2880 at 90 kHz.
            int64_t frame_pts = pts + codecs::kAC3SamplesPerFrame * static_cast<int64_t>(k);
            if (auto st = mw.WriteAC3(track, To90k(frame_pts, clock_rate), frames[k]); !st) return st;
          }
          return Ok();
        });
      }
      default:
        return Ok();
    }
  }
};

template <typename H>
streaming::ReadFunc TSHandler(H handler) {
  // Shared state makes the function copyable although a handler may own an extractor through a
  // unique_ptr.
  auto state = std::make_shared<H>(std::move(handler));
  return [state](const unit::UnitPtr& u) { return (*state)(u); };
}

// The transport stream codec of a format; none when the muxer does not
// carry it, an error for a configuration it cannot carry.
Result<std::optional<mpegts::Codec>> TSCodec(const rtp::Format& format, const logger::StreamLabel& stream) {
  switch (format.Kind()) {
    case rtp::FormatKind::kH265:
      return mpegts::CodecH265{};
    case rtp::FormatKind::kH264:
      return mpegts::CodecH264{};
    case rtp::FormatKind::kMPEG4Video:
      return mpegts::CodecMPEG4Video{};
    case rtp::FormatKind::kMPEG1Video:
      return mpegts::CodecMPEG1Video{};
    case rtp::FormatKind::kOpus:
      return mpegts::CodecOpus{.ChannelCount = static_cast<const rtp::OpusFormat&>(format).channel_count};
    case rtp::FormatKind::kMPEG4Audio: {
      const auto& f = static_cast<const rtp::MPEG4AudioFormat&>(format);
      if (f.config.empty()) {
        logger::Warning("format_mpegts",
                        "{}: skipping MPEG-4 audio track: tracks without explicit configuration are not supported",
                        stream);
        return std::nullopt;
      }
      // A configuration that the ADTS headers cannot carry would fail every
      // write.
      auto config = codecs::ParseAudioSpecificConfig(f.config);
      if (!config) return Unexpected(config.error());
      uint8_t probe[codecs::kADTSHeaderSize];
      // A trial header written to a scratch array; an error leaves out this track at set-up and
      // the others are still recorded.
      if (auto st = codecs::MarshalADTSHeader(*config, 0, probe); !st) return Unexpected(st.error());
      return mpegts::CodecMPEG4Audio{.Config = *config};
    }
    case rtp::FormatKind::kMPEG1Audio:
      return mpegts::CodecMPEG1Audio{};
    case rtp::FormatKind::kAC3:
      return mpegts::CodecAC3{};
    default:
      return std::nullopt;
  }
}

// The reader that hands a format's units to track `track` of the muxer.
streaming::ReadFunc TSReader(FormatMPEGTS* f, size_t track, const rtp::Format& format) {
  switch (format.Kind()) {
    case rtp::FormatKind::kH265:
      return TSHandler(H26xTSHandler<codecs::H265DTSExtractor, true>{.f = f, .track = track});
    case rtp::FormatKind::kH264:
      return TSHandler(H26xTSHandler<codecs::H264DTSExtractor, false>{.f = f, .track = track});
    case rtp::FormatKind::kMPEG4Video:
      return TSHandler(
          MPEGVideoTSHandler{.f = f,
                             .track = track,
                             .random_access_code = 0xB3,
                             .b_frames_error = "MPEG-4 Video streams with B-frames are not supported (yet)"});
    case rtp::FormatKind::kMPEG1Video:
      return TSHandler(
          MPEGVideoTSHandler{.f = f,
                             .track = track,
                             .random_access_code = 0xB8,
                             .b_frames_error = "MPEG-1 Video streams with B-frames are not supported (yet)"});
    default:
      // The kind and the clock rate are copied into the handler, so it does not refer to the
      // format afterwards.
      return TSHandler(AudioTSHandler{.f = f, .track = track, .kind = format.Kind(), .clock_rate = format.ClockRate()});
  }
}

// Chooses the tracks, starts the muxer and only then registers the readers, since a reader uses
// the muxer as soon as a unit arrives. Returns false, with no reader registered, if there is
// nothing to record or the muxer refuses the tracks.
bool FormatMPEGTS::Initialize() {
  struct Recorded {
    const rtsp::Media* media;
    const rtp::Format* format;
  };
  const logger::StreamLabel stream{ctx_.stream};
  std::vector<mpegts::Track> tracks;
  std::vector<Recorded> recorded;
  std::vector<std::pair<size_t, const rtp::Format*>> skipped;
  size_t position = 0;
  if (ctx_.desc != nullptr) {
    for (const auto& media : ctx_.desc->medias) {
      for (const auto& format : media->formats) {
        // Counts each format from 1, left out or not, so the number in a warning is the position
        // in the description and not the muxer's track index.
        ++position;
        auto codec = TSCodec(*format, stream);
        if (!codec) {
          // Left out, the rest recorded.
          logger::Warning("format_mpegts", "{}: skipping track {} ({}): {}", stream, position, format->Codec(),
                          codec.error().Message());
          continue;
        }
        if (!*codec) {
          // Reported only after at least one usable track has been found; otherwise the single
          // warning below says enough.
          skipped.emplace_back(position, format.get());
          continue;
        }
        // The two lists grow together, so entry i of recorded is track i of the muxer. The
        // registration loop below depends on that.
        tracks.push_back({.Codec = **codec});
        recorded.push_back({media.get(), format.get()});
      }
    }
  }
  if (tracks.empty()) {
    logger::Warning("format_mpegts", "{}: no supported tracks found, skipping recording", stream);
    return false;
  }
  for (const auto& [pos, format] : skipped) {
    logger::Warning("format_mpegts", "{}: skipping track {} ({})", stream, pos, format->Codec());
  }
  mw_ = std::make_unique<mpegts::Writer>(bw_, std::move(tracks));
  if (auto st = mw_->Initialize(); !st) {
    logger::Warning("format_mpegts", "{}: no supported tracks found, skipping recording: {}", stream,
                    st.error().Message());
    return false;
  }
  std::vector<const rtp::Format*> formats;
  for (size_t i = 0; i < recorded.size(); ++i) {
    const rtp::Format& format = *recorded[i].format;
    ctx_.add_reader(*recorded[i].media, format, TSReader(this, i, format));
    formats.push_back(&format);
  }
  logger::Info("format_mpegts", "{}: recording {}", stream, FormatsInfo(formats));
  return true;
}

}  // namespace

std::unique_ptr<FormatWriter> NewFormatMPEGTS(WriterContext ctx) {
  return std::make_unique<FormatMPEGTS>(std::move(ctx));
}

}  // namespace brisol::segments
