#include "recording/segments/format_fmp4.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>

#include "base/gotext.h"
#include "lib/codecs/av1.h"
#include "lib/codecs/g711.h"
#include "lib/mp4/movie_duration.h"
#include "logger/logger.h"
#include "logger/stream_names.h"
#include "recording/segments/record_path.h"

namespace brisol::segments {

namespace {

Status WriteAll(int fd, std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected(Errorf("write: {}", std::strerror(errno)));
    if (n == 0) return Unexpected(Error("write: no progress"));
    data = data.subspan(static_cast<size_t>(n));
  }
  return Ok();
}

void AppendLengthPrefixed(const std::vector<unit::Bytes>& nalus, std::vector<uint8_t>& out) {
  size_t size = 0;
  for (const auto& n : nalus) size += 4 + n.size();
  // Room first (growing as the vector would), then each piece copied in:
  // a resize would write zeros over the whole picture before the copy, a
  // tenth of a recorder's work.
  if (out.capacity() - out.size() < size) out.reserve(std::max(out.size() + size, 2 * out.capacity()));
  for (const auto& n : nalus) {
    const auto len = static_cast<uint32_t>(n.size());
    const uint8_t prefix[4] = {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                               static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    out.insert(out.end(), std::begin(prefix), std::end(prefix));
    out.insert(out.end(), n.begin(), n.end());
  }
}

}  // namespace

std::unique_ptr<FormatWriter> NewFormatFMP4(WriterContext ctx) { return std::make_unique<FormatFMP4>(std::move(ctx)); }

FormatFMP4Track::FormatFMP4Track(FormatFMP4& f, size_t index, mp4::InitTrack init_track)
    : init(std::move(init_track)), video(mp4::IsVideo(init.Codec)), f_(f), index_(index) {}

Status FormatFMP4Track::Write(FMP4Sample sample) { return f_.TrackWrite(*this, std::move(sample)); }

Status FormatFMP4Track::ParametersChanging(std::optional<int64_t> next_dts) {
  return f_.TrackParametersChanging(*this, next_dts);
}

FormatFMP4::FormatFMP4(WriterContext ctx) : ctx_(std::move(ctx)) {}

FormatFMP4::~FormatFMP4() {
  for (auto* seg : {current_.get(), ending_.get()}) {
    if (seg != nullptr && seg->fd >= 0) ::close(seg->fd);
  }
}

bool FormatFMP4::Initialize() {
  std::vector<const rtp::Format*> recorded;
  std::vector<std::pair<size_t, const rtp::Format*>> skipped;
  size_t position = 0;
  if (ctx_.desc != nullptr) {
    for (const auto& media : ctx_.desc->medias) {
      for (const auto& format : media->formats) {
        ++position;
        std::string reason;
        auto track = NewTrack(*format, tracks_.size(), &reason);
        if (!track) {
          // A track that can never be written is left out with its reason,
          // so that the other tracks are recorded.
          if (!reason.empty()) {
            logger::Warning("format_fmp4", "{}: skipping track {} ({}): {}", logger::StreamLabel{ctx_.stream}, position,
                            format->Codec(), reason);
          } else {
            skipped.emplace_back(position, format.get());
          }
          continue;
        }
        video_track_ = video_track_ || track->video;
        auto handler = NewHandler(*format, *track);
        tracks_.push_back(std::move(track));
        ctx_.add_reader(*media, *format, std::move(handler));
        recorded.push_back(format.get());
      }
    }
  }
  if (tracks_.empty()) {
    logger::Warning("format_fmp4", "{}: no supported tracks found, skipping recording",
                    logger::StreamLabel{ctx_.stream});
    return false;
  }
  for (const auto& [pos, format] : skipped) {
    logger::Warning("format_fmp4", "{}: skipping track {} ({})", logger::StreamLabel{ctx_.stream}, pos,
                    format->Codec());
  }
  logger::Info("format_fmp4", "{}: recording {}", logger::StreamLabel{ctx_.stream}, FormatsInfo(recorded));
  return true;
}

void FormatFMP4::Close() {
  // The samples still held back are written with their track's last
  // duration: left out, a segment opened by a key frame that came just
  // before the stop would hold the other tracks' samples and no picture.
  for (const auto& t : tracks_) {
    if (!t->has_next_ || (current_ && current_->cut)) continue;
    FMP4Sample last = std::move(t->next_);
    t->has_next_ = false;
    last.Duration = t->last_duration_;
    if (auto st = Place(*t, last); !st) {
      logger::Error("format_fmp4", "{}: {}", logger::StreamLabel{ctx_.stream}, st.error().Message());
      continue;
    }
    const int64_t end = TicksToNanos(last.dts + last.Duration, t->init.TimeScale);
    const int64_t start = TicksToNanos(last.dts, t->init.TimeScale);
    for (auto* seg : {current_.get(), ending_.get()}) {
      if (seg == nullptr || start < seg->start_dts) continue;
      if (!seg->cut && end > seg->last_dts) seg->last_dts = end;
      break;
    }
  }
  if (ending_) {
    if (auto st = CloseSegment(ending_); !st)
      logger::Error("format_fmp4", "{}: {}", logger::StreamLabel{ctx_.stream}, st.error().Message());
  }
  if (!current_) return;
  if (auto st = CloseSegment(current_); !st)
    logger::Error("format_fmp4", "{}: {}", logger::StreamLabel{ctx_.stream}, st.error().Message());
}

Status FormatFMP4::TrackWrite(FormatFMP4Track& t, FMP4Sample&& sample) {
  const auto checked = t.clock_.Check(sample.dts, sample.ntp, t.init.TimeScale, !sample.IsNonSyncSample);
  if (checked.verdict == MediaClock::Verdict::kDrop) {
    // Counted, and told now and then: a camera that keeps doing it would
    // otherwise write a line per sample.
    const uint64_t dropped = t.clock_.Dropped();
    if (dropped == 1 || dropped % 1000 == 0) {
      logger::Warning("format_fmp4",
                      "{}: track {}: {} sample(s) dropped so far: media time runs more than {} ahead of "
                      "the wall clock",
                      logger::StreamLabel{ctx_.stream}, t.init.ID, dropped, GoDuration(MediaClock::kMaxExcess));
    }
    return Ok();
  }
  // Jumps and re-bases are told once, then now and then, like the drops: a
  // camera can jump at every sample.
  const uint64_t jumps = t.clock_.Jumps();
  if (checked.verdict == MediaClock::Verdict::kJump && (jumps == 1 || jumps % 100 == 0)) {
    if (checked.jumped > 0) {
      logger::Warning("format_fmp4",
                      "{}: track {}: media time jumped {} ahead of the wall clock; recording goes on from the jump ({} "
                      "time(s) so far)",
                      logger::StreamLabel{ctx_.stream}, t.init.ID, GoDuration(std::chrono::nanoseconds(checked.jumped)),
                      jumps);
    } else {
      logger::Warning(
          "format_fmp4", "{}: track {}: media time jumped {} back; recording goes on from the jump ({} time(s) so far)",
          logger::StreamLabel{ctx_.stream}, t.init.ID, GoDuration(std::chrono::nanoseconds(-checked.jumped)), jumps);
    }
  }
  if (checked.verdict == MediaClock::Verdict::kRebase) {
    const uint64_t rebased = t.clock_.Rebased();
    if (rebased == 1 || rebased % 100 == 0) {
      logger::Warning("format_fmp4",
                      "{}: track {}: media time ran {} ahead of the wall clock for more than {}; it follows the wall "
                      "clock again from here ({} time(s) so far)",
                      logger::StreamLabel{ctx_.stream}, t.init.ID, GoDuration(std::chrono::nanoseconds(checked.jumped)),
                      GoDuration(MediaClock::kMaxDropping), rebased);
    }
  }
  // Either way the media time starts again here, and a segment may too.
  const bool jumped = checked.verdict == MediaClock::Verdict::kJump || checked.verdict == MediaClock::Verdict::kRebase;
  sample.dts = checked.dts;
  if (t.video) has_video_ = true;
  if (!t.has_next_) {
    t.next_ = std::move(sample);
    t.has_next_ = true;
    return FinishEndingWhenPassed();
  }
  int64_t duration = sample.dts - t.next_.dts;
  if (duration < 0) {
    // Written out, the held-back sample would get a duration of hours;
    // the sample that goes back in time is left out instead.
    logger::Debug("format_fmp4", "{}: track {}: dropping a sample whose decode time goes back by {} ticks",
                  logger::StreamLabel{ctx_.stream}, t.init.ID, -duration);
    return Ok();
  }
  if (duration > std::numeric_limits<uint32_t>::max()) {
    return Unexpected(Errorf("track {}: a sample lasts {} ticks, longer than a sample can last", t.init.ID, duration));
  }
  FMP4Sample prev = std::exchange(t.next_, std::move(sample));
  prev.Duration = static_cast<uint32_t>(duration);
  t.last_duration_ = prev.Duration;
  if (auto st = Place(t, prev); !st) return st;

  // The new held-back sample may start the next segment. A jump of media
  // time starts one at the jump, once: a camera that jumps at every frame
  // is cut by length like any other.
  const FMP4Sample& next = t.next_;
  if (current_ && (!has_video_ || t.video) && !next.IsNonSyncSample) {
    int64_t next_dts = TicksToNanos(next.dts, t.init.TimeScale);
    if (next_dts - current_->start_dts >= ctx_.segment_duration.count() || (jumped && !current_->after_jump)) {
      if (auto st = EndSegment(next_dts, false); !st) return st;
      OpenSegment(next_dts, next.ntp);
      current_->after_jump = jumped;
    }
  }
  return FinishEndingWhenPassed();
}

Status FormatFMP4::Place(FormatFMP4Track& t, const FMP4Sample& s) {
  int64_t dts = TicksToNanos(s.dts, t.init.TimeScale);
  const bool key_frame = t.video && !s.IsNonSyncSample;
  // A video key frame always has a segment to go to: one ended at it (new
  // parameters) may have been stretched past it by other tracks' samples.
  if (!current_ && (key_frame || !(ending_ && dts < ending_->last_dts))) OpenSegment(dts, s.ntp);
  // Audio may open a segment just before the first key frame, whose decode
  // time B-frames put earlier still: the segment then starts at the key
  // frame, as left out it would leave the file beginning with frames that
  // refer to it.
  if (key_frame && current_ && !current_->has_video && dts < current_->start_dts) {
    if (auto st = StartAtKeyFrame(dts, s.ntp); !st) return st;
  }
  if (current_ && dts >= current_->start_dts) return SegmentWrite(*current_, t, s, dts);
  if (ending_ && dts >= ending_->start_dts) return SegmentWrite(*ending_, t, s, dts);
  return Ok();
}

Status FormatFMP4::TrackParametersChanging(FormatFMP4Track& t, std::optional<int64_t> next_dts) {
  if (t.has_next_ && next_dts) {
    // The held-back sample belongs to the old parameters: it ends the
    // current segment, and the next file starts at the changed sample.
    int64_t duration = *next_dts - t.next_.dts;
    FMP4Sample prev = std::move(t.next_);
    t.has_next_ = false;
    if (duration < 0 || duration > std::numeric_limits<uint32_t>::max()) return Ok();
    prev.Duration = static_cast<uint32_t>(duration);
    if (auto st = Place(t, prev); !st) return st;
    if (!current_) return Ok();
    return EndSegment(TicksToNanos(*next_dts, t.init.TimeScale), true);
  }
  // A segment without a file gets an initialisation with the new
  // parameters when its first part is written; one with a file ends here.
  if (current_ && current_->fd >= 0) return EndSegment(current_->last_dts, false);
  return Ok();
}

void FormatFMP4::OpenSegment(int64_t start_dts, unit::NTPTime start_ntp) {
  current_ = std::make_unique<Segment>();
  current_->start_dts = start_dts;
  current_->start_ntp = start_ntp;
  current_->last_dts = start_dts;
  current_->part = std::move(spare_part_);
  current_->part.Tracks.resize(tracks_.size());
  for (size_t i = 0; i < tracks_.size(); ++i) current_->part.Tracks[i].ID = tracks_[i]->init.ID;
}

Status FormatFMP4::StartAtKeyFrame(int64_t dts, unit::NTPTime ntp) {
  Segment& seg = *current_;
  if (seg.fd >= 0) {
    // Its first parts are in its file already: it ends, and the next one
    // starts at the key frame.
    if (auto st = EndSegment(seg.last_dts, false); !st) return st;
    OpenSegment(dts, ntp);
    return Ok();
  }
  // Nothing written yet: the samples held for it keep their decode times,
  // counted from the earlier start.
  for (size_t i = 0; i < tracks_.size(); ++i) {
    mp4::PartTrack& pt = seg.part.Tracks[i];
    if (pt.Samples.empty()) continue;
    const int64_t scale = tracks_[i]->init.TimeScale;
    pt.BaseTime += static_cast<uint64_t>(RescaleCeil(seg.start_dts, kNanosPerSecond, scale) -
                                         RescaleCeil(dts, kNanosPerSecond, scale));
  }
  seg.start_ntp -= std::chrono::duration_cast<unit::NTPTime::duration>(std::chrono::nanoseconds(seg.start_dts - dts));
  seg.start_dts = dts;
  return Ok();
}

Status FormatFMP4::EndSegment(int64_t end, bool with_file) {
  if (ending_) {
    if (auto st = CloseSegment(ending_); !st) return st;
  }
  if (end > current_->last_dts) current_->last_dts = end;
  if (with_file && current_->fd < 0 && current_->part_open) {
    if (auto st = ClosePart(*current_); !st) return st;
  }
  ending_ = std::move(current_);
  return Ok();
}

Status FormatFMP4::FinishEndingWhenPassed() {
  if (!ending_) return Ok();
  for (const auto& t : tracks_) {
    if (t->has_next_ && TicksToNanos(t->next_.dts, t->init.TimeScale) < ending_->last_dts) return Ok();
  }
  return CloseSegment(ending_);
}

Status FormatFMP4::SegmentWrite(Segment& seg, FormatFMP4Track& t, const FMP4Sample& s, int64_t dts) {
  if (seg.cut) return Unexpected(Errorf("segment {} was cut short by a failed write", seg.path));
  if (dts > seg.last_dts) seg.last_dts = dts;
  // While a segment of a stream with video holds no video yet, its parts
  // stay in memory (up to a segment length): a first key frame that comes
  // late, decoding before the segment's start, can still start it.
  const bool awaiting_video =
      video_track_ && !seg.has_video && seg.part_end_dts - seg.start_dts < ctx_.segment_duration.count();
  if (&seg == current_.get() && seg.part_open && !awaiting_video &&
      seg.part_end_dts - seg.part_start_dts >= ctx_.part_duration.count()) {
    // Whatever has not reached the ending segment by now is too late for
    // it: it is closed before the next file grows.
    if (ending_) {
      if (auto st = CloseSegment(ending_); !st) return st;
    }
    if (auto st = ClosePart(seg); !st) return st;
  }
  if (!seg.part_open) {
    seg.part_open = true;
    seg.part_start_dts = dts;
    seg.part.SequenceNumber = next_sequence_number_++;
  }
  if (t.video) seg.has_video = true;
  mp4::PartTrack& pt = seg.part.Tracks[t.index_];
  if (pt.Samples.empty()) {
    // The track's decode time relative to the segment's start, so that
    // every file's timeline starts at zero.
    pt.BaseTime = static_cast<uint64_t>(s.dts - RescaleCeil(seg.start_dts, kNanosPerSecond, t.init.TimeScale));
  }
  size_t start = pt.Payload.size();
  if (auto st = AppendPayload(s, pt.Payload); !st) {
    pt.Payload.resize(start);
    return st;
  }
  pt.AddBuilt({.Duration = s.Duration, .PTSOffset = s.PTSOffset, .IsNonSyncSample = s.IsNonSyncSample}, start);
  if (dts > seg.part_end_dts) seg.part_end_dts = dts;
  return Ok();
}

Status FormatFMP4::AppendPayload(const FMP4Sample& s, std::vector<uint8_t>& out) {
  switch (s.form) {
    case PayloadForm::kRaw:
      out.insert(out.end(), s.raw.begin(), s.raw.end());
      return Ok();
    case PayloadForm::kLengthPrefixed:
      AppendLengthPrefixed(*s.units, out);
      return Ok();
    case PayloadForm::kAV1:
      obus_.clear();
      for (const auto& obu : *s.units) obus_.emplace_back(obu);
      return codecs::AppendAV1LowOverhead(obus_, out);
    case PayloadForm::kG711MuLaw:
    case PayloadForm::kG711ALaw:
      codecs::AppendG711AsLinearBE(s.raw, s.form == PayloadForm::kG711MuLaw, out);
      return Ok();
  }
  return Ok();
}

Status FormatFMP4::ClosePart(Segment& seg) {
  seg.part_open = false;
  Status st = Ok();
  if (seg.fd < 0) {
    seg.path = Path{.Start = std::chrono::time_point_cast<SysTime::duration>(seg.start_ntp)}.Encode(ctx_.path_format);
    logger::Debug("format_fmp4_part", "creating segment {}", seg.path);
    auto fd = CreateSegmentFile(seg.path);
    if (!fd) {
      // The part is lost, and with it the key frame the segment starts
      // with: nothing more may go into the segment.
      seg.part.Clear();
      seg.cut = true;
      return Unexpected(fd.error());
    }
    mp4::Init init;
    init.Tracks.reserve(tracks_.size());
    for (const auto& t : tracks_) init.Tracks.push_back(t->init);
    scratch_.clear();
    st = init.Marshal(scratch_);
    if (st) st = WriteAll(*fd, scratch_);
    if (!st) {
      // A file without its initialisation holds nothing playable (a full
      // disk would leave one per retry): it goes, and so does the segment,
      // whose first part is lost.
      ::close(*fd);
      ::unlink(seg.path.c_str());
      seg.part.Clear();
      seg.cut = true;
      return st;
    }
    seg.fd = *fd;
    seg.good_size = static_cast<off_t>(scratch_.size());
    ctx_.segment_created(seg.path);
  }
  st = seg.part.Write(seg.fd, scratch_);
  if (st) {
    seg.good_size = ::lseek(seg.fd, 0, SEEK_CUR);
    seg.has_fragment = true;
  } else {
    CutBack(seg);
  }
  seg.part.Clear();
  return st;
}

void FormatFMP4::CutBack(Segment& seg) {
  seg.cut = true;
  if (!seg.has_fragment) {
    // Nothing but the initialisation made it: no segment at all. Its first
    // part held the key frame it starts with, so nothing written after it
    // (the samples held back until the stop) could be played.
    ::close(seg.fd);
    seg.fd = -1;
    ::unlink(seg.path.c_str());
    return;
  }
  // A fragment cut off in the middle would end the file in a broken box:
  // the file ends with the last complete one, and so does the segment.
  if (::ftruncate(seg.fd, seg.good_size) != 0 || ::lseek(seg.fd, seg.good_size, SEEK_SET) < 0) {
    logger::Warning("format_fmp4", "cutting {} back to its last fragment: {}", seg.path, std::strerror(errno));
  }
  seg.last_dts = seg.part_start_dts;
}

Status FormatFMP4::CloseSegment(std::unique_ptr<Segment>& segment) {
  std::unique_ptr<Segment> seg = std::move(segment);
  Status part_st = Ok();
  if (seg->part_open) part_st = ClosePart(*seg);
  seg->part.Clear();
  spare_part_ = std::move(seg->part);
  if (seg->fd < 0) return part_st;

  logger::Debug("format_fmp4_segment", "closing segment {}", seg->path);
  auto duration = std::chrono::nanoseconds(seg->last_dts - seg->start_dts);
  Status patch_st = mp4::PatchMovieDuration(seg->fd, duration);
  Status close_st = Ok();
  if (::close(seg->fd) != 0) close_st = Unexpected(Errorf("close {}: {}", seg->path, std::strerror(errno)));
  seg->fd = -1;
  if (close_st) {
    auto start = std::chrono::time_point_cast<SysTime::duration>(seg->start_ntp);
    ctx_.segment_completed(SegmentInfo{
        .Path = seg->path,
        .StartTime = start,
        .EndTime = start + std::chrono::duration_cast<SysTime::duration>(duration),
        .Duration = duration,
    });
  }
  if (!part_st) return part_st;
  if (!patch_st) return patch_st;
  return close_st;
}

}  // namespace brisol::segments
