// The fragmented-MP4 segment writer. Internal to the segment recorder.
//
// Every segment file starts with its own initialisation (ftyp, moov) and
// holds one movie fragment per part; a file is cut at the first video key
// frame (in audio-only streams: audio sample) that comes a segment length or
// more after its start, and its movie duration is patched in when it is
// closed. Samples of other tracks that precede the cut but arrive after it
// (audio encoded with more delay than video, samples held back for their
// duration) still go into the file they belong to, so that nothing is lost
// between files. The per-codec track handlers (format_fmp4_tracks.cpp) turn units
// into samples.
//
// Everything runs on the recorder instance's reader task, one unit at a
// time, except Close, which runs after the reader stopped: no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/codecs/bits.h"
#include "lib/mp4/init.h"
#include "lib/mp4/part.h"
#include "recording/segments/format.h"
#include "recording/segments/media_clock.h"
#include "streaming/unit/unit.h"

namespace brisol::segments {

class FormatFMP4;

// How a sample's payload reaches the media data: copied as it is, or built
// from the unit in the form the sample entry wants.
enum class PayloadForm : uint8_t {
  kRaw,             // `raw` as it is
  kLengthPrefixed,  // `units`: NAL units, each after its 4-byte length
  kAV1,             // `units`: OBUs in the low-overhead bitstream form
  kG711MuLaw,       // `raw`: mu-law code bytes, as 16-bit big-endian PCM
  kG711ALaw,        // `raw`: A-law code bytes, likewise
};

struct FMP4Sample {
  uint32_t Duration = 0;  // track ticks; set when the next sample arrives
  int32_t PTSOffset = 0;  // presentation minus decode time, track ticks
  bool IsNonSyncSample = false;
  int64_t dts = 0;  // decode time, track ticks
  unit::NTPTime ntp{};

  // The unit keeps the payload alive until the sample is written.
  unit::UnitPtr unit;
  PayloadForm form = PayloadForm::kRaw;
  std::span<const uint8_t> raw;
  const std::vector<unit::Bytes>* units = nullptr;
};

// Thread: its writer's, the reader's deliveries.
class FormatFMP4Track {
 public:
  FormatFMP4Track(FormatFMP4& f, size_t index, mp4::InitTrack init);

  // Hands the track's next sample to the writer (see FormatFMP4::Write).
  Status Write(FMP4Sample sample);
  // The codec parameters are about to change at a sample whose decode time
  // is `next_dts` (track ticks), or at none: ends the open segment so that
  // the next file carries the new parameters (see
  // FormatFMP4::ParametersChanging). Call before changing `init.Codec`.
  Status ParametersChanging(std::optional<int64_t> next_dts);

  mp4::InitTrack init;
  const bool video;

 private:
  friend class FormatFMP4;
  FormatFMP4& f_;
  const size_t index_;  // in the writer's tracks and part
  bool has_next_ = false;
  FMP4Sample next_;             // held back until the following sample gives its duration
  uint32_t last_duration_ = 0;  // of the last sample written; the held-back one's at the end
  MediaClock clock_;            // keeps the track's media time near the wall clock
};

// Thread: its reader's deliveries, then Close on the owner's once they have stopped.
class FormatFMP4 : public FormatWriter {
 public:
  explicit FormatFMP4(WriterContext ctx);
  ~FormatFMP4() override;

  bool Initialize() override;
  void Close() override;

 private:
  friend class FormatFMP4Track;

  struct Segment {
    int64_t start_dts = 0;  // ns
    unit::NTPTime start_ntp{};
    std::string path;
    int fd = -1;
    int64_t last_dts = 0;  // ns; the segment's end
    mp4::Part part;        // the part being filled
    bool part_open = false;
    int64_t part_start_dts = 0;
    int64_t part_end_dts = 0;
    bool has_video = false;   // a video sample was written into it
    bool after_jump = false;  // started at a jump of media time
    // The file's length after its last complete fragment, and whether one
    // is there: a failed write is cut back to it.
    off_t good_size = 0;
    bool has_fragment = false;
    // A write failed: the file ends at its last complete fragment, and so
    // does the segment (last_dts stays there); without one, the file is gone
    // and the segment is dropped. Nothing more is written into it.
    bool cut = false;
  };

  // Makes the track of one format, or none when the format is not recorded
  // (`reason` says why when it is recordable in principle).
  std::unique_ptr<FormatFMP4Track> NewTrack(const rtp::Format& format, size_t index, std::string* reason);
  // The handler that turns the format's units into the track's samples.
  streaming::ReadFunc NewHandler(const rtp::Format& format, FormatFMP4Track& track);

  Status TrackWrite(FormatFMP4Track& t, FMP4Sample&& sample);
  Status TrackParametersChanging(FormatFMP4Track& t, std::optional<int64_t> next_dts);
  // Writes a sample whose duration is known into the segment its decode
  // time belongs to (opening the first one); older samples are dropped.
  Status Place(FormatFMP4Track& t, const FMP4Sample& s);
  void OpenSegment(int64_t start_dts, unit::NTPTime start_ntp);
  // Moves the start of the current segment, which holds no video yet, back
  // to a video key frame that decodes before it.
  Status StartAtKeyFrame(int64_t dts, unit::NTPTime ntp);
  // Ends the current segment at `end`: it becomes the ending segment, which
  // takes the samples of other tracks that precede its end and arrive late,
  // until every track has passed it or the next segment's first part is
  // written. `with_file` writes its file now (its initialisation must carry
  // the parameters in use so far).
  Status EndSegment(int64_t end, bool with_file);
  // Closes the ending segment once every track has passed its end.
  Status FinishEndingWhenPassed();
  Status SegmentWrite(Segment& seg, FormatFMP4Track& t, const FMP4Sample& s, int64_t dts_ns);
  Status AppendPayload(const FMP4Sample& s, std::vector<uint8_t>& out);
  Status ClosePart(Segment& seg);
  // After a failed fragment write: the file back to its last complete
  // fragment, or gone when it has none.
  void CutBack(Segment& seg);
  // Closes a segment (completing it when it has a file) and drops it,
  // whatever the outcome.
  Status CloseSegment(std::unique_ptr<Segment>& seg);

  WriterContext ctx_;
  std::vector<std::unique_ptr<FormatFMP4Track>> tracks_;
  bool has_video_ = false;
  bool video_track_ = false;  // one of the tracks is video
  std::unique_ptr<Segment> current_;
  std::unique_ptr<Segment> ending_;
  uint32_t next_sequence_number_ = 0;

  // Reused from part to part and file to file.
  mp4::Part spare_part_;
  std::vector<uint8_t> scratch_;
  std::vector<codecs::Bytes> obus_;
};

// The picture size of a JPEG image (baseline, 8 bits, three components).
struct JPEGSize {
  int width = 0;
  int height = 0;
};
Result<JPEGSize> JPEGExtractSize(std::span<const uint8_t> frame);

}  // namespace brisol::segments
