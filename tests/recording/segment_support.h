// Helpers of the segment recorder tests: a format writer driven directly
// with units (no stream), units made from ffmpeg-encoded media, and the
// boxes of written files.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/mp4/box_reader.h"
#include "media_support/media.h"
#include "recording/segments/format.h"
#include "recording/segments/record_path.h"
#include "streaming/unit/unit.h"

namespace brisol::segments::testsupport {

using namespace std::chrono_literals;

inline const unit::NTPTime kStartNTP = unit::NTPTime(std::chrono::seconds(1'750'000'000));

// A description with one media per format, in order.
inline rtsp::Description Desc(std::vector<rtp::FormatPtr> formats) {
  rtsp::Description d;
  for (auto& f : formats) {
    auto m = std::make_shared<rtsp::Media>();
    bool audio = f->Kind() == rtp::FormatKind::kMPEG4Audio || f->Kind() == rtp::FormatKind::kG711 ||
                 f->Kind() == rtp::FormatKind::kOpus || f->Kind() == rtp::FormatKind::kLPCM ||
                 f->Kind() == rtp::FormatKind::kAC3 || f->Kind() == rtp::FormatKind::kMPEG1Audio;
    m->type = audio ? "audio" : "video";
    m->formats.push_back(std::move(f));
    d.medias.push_back(std::move(m));
  }
  return d;
}

// An MPEG-4 audio format as a description carries it.
inline std::shared_ptr<rtp::MPEG4AudioFormat> AACFormat(std::vector<uint8_t> config) {
  auto f = std::make_shared<rtp::MPEG4AudioFormat>(97);
  if (auto parsed = rtp::MPEG4AudioConfig::Unmarshal(config)) f->parsed = *parsed;
  f->config = std::move(config);
  return f;
}

// A format writer whose handlers the test calls itself.
class WriterHarness {
 public:
  WriterHarness(rtsp::Description desc, RecordFormat format, std::string dir, std::chrono::nanoseconds part = 1s,
                std::chrono::nanoseconds segment = 2s)
      : desc_(std::move(desc)) {
    WriterContext ctx{
        .stream = "cam/main",
        .path_format = PathAddExtension(dir + "/%Y-%m-%d_%H-%M-%S-%f", format),
        .part_duration = part,
        .segment_duration = segment,
        .desc = &desc_,
        .add_reader = [this](const rtsp::Media&, const rtp::Format& f,
                             streaming::ReadFunc read) { handlers_[&f] = std::move(read); },
        .segment_created = [this](const std::string& p) { created.push_back(p); },
        .segment_completed = [this](const SegmentInfo& i) { completed.push_back(i); },
    };
    writer_ = format == RecordFormat::kMPEGTS ? NewFormatMPEGTS(std::move(ctx)) : NewFormatFMP4(std::move(ctx));
  }

  bool Initialize() { return writer_->Initialize(); }
  void Close() { writer_->Close(); }
  bool Handles(size_t format) const { return handlers_.count(Format(format)) != 0; }
  // Hands a unit to the handler of the description's n-th format.
  Status Feed(size_t format, const unit::UnitPtr& u) { return handlers_.at(Format(format))(u); }
  const rtp::Format* Format(size_t n) const { return desc_.medias.at(n)->formats.at(0).get(); }

  std::vector<std::string> created;
  std::vector<SegmentInfo> completed;

 private:
  rtsp::Description desc_;
  std::map<const rtp::Format*, streaming::ReadFunc> handlers_;
  std::unique_ptr<FormatWriter> writer_;
};

// What a recorder's hooks saw, from any task.
class SeenSegments {
 public:
  void Created(const std::string& p) {
    std::lock_guard lock(mu_);
    created_.push_back(p);
  }
  void Completed(const SegmentInfo& i) {
    std::lock_guard lock(mu_);
    completed_.push_back(i);
  }
  size_t CreatedCount() const {
    std::lock_guard lock(mu_);
    return created_.size();
  }
  size_t CompletedCount() const {
    std::lock_guard lock(mu_);
    return completed_.size();
  }
  std::vector<SegmentInfo> Completed() const {
    std::lock_guard lock(mu_);
    return completed_;
  }
  std::vector<std::string> Created() const {
    std::lock_guard lock(mu_);
    return created_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> created_;
  std::vector<SegmentInfo> completed_;
};

// One unit for the n-th format of a description, at its arrival time.
struct TimedUnit {
  size_t format = 0;
  int64_t arrival_ns = 0;
  unit::UnitPtr unit;
};

// Units of several formats in arrival order (stable for equal times).
inline std::vector<TimedUnit> Interleave(std::vector<std::vector<TimedUnit>> tracks) {
  std::vector<TimedUnit> all;
  for (auto& t : tracks) all.insert(all.end(), t.begin(), t.end());
  std::stable_sort(all.begin(), all.end(),
                   [](const TimedUnit& a, const TimedUnit& b) { return a.arrival_ns < b.arrival_ns; });
  return all;
}

template <typename U>
std::shared_ptr<U> NewUnit(int64_t pts, int64_t rate) {
  auto u = std::make_shared<U>();
  u->PTS = pts;
  u->NTP = kStartNTP + std::chrono::nanoseconds(TicksToNanos(pts, rate));
  return u;
}

// The access units of an H.264 or H.265 clip as the stream hands them on:
// delimiters dropped, parameter sets in front of key frames, presentation
// times (90 kHz) from the clip plus `pts_base`. `params` receives the
// clip's parameter sets (VPS, SPS, PPS).
std::vector<TimedUnit> H26xUnits(const testing::TempDir& dir, const std::string& name, bool h265,
                                 const std::string& args, size_t format, int64_t pts_base = 0,
                                 std::vector<std::vector<uint8_t>>* params = nullptr);
// AAC access units (one per unit) of a clip at `rate`; returns the
// AudioSpecificConfig in `config`.
std::vector<TimedUnit> AACUnits(const testing::TempDir& dir, double seconds, int rate, size_t format,
                                std::vector<uint8_t>* config);

// The top-level boxes of a file (the data stays in `keep`).
struct FileBoxes {
  std::string data;
  std::vector<mp4::Box> boxes;
};
FileBoxes ReadBoxesOf(const std::string& path);

struct FragmentTrack {
  uint32_t id = 0;
  uint64_t base_time = 0;
  std::vector<uint32_t> durations;
};
struct Fragment {
  uint32_t sequence = 0;
  std::vector<FragmentTrack> tracks;
};
std::vector<Fragment> Fragments(const FileBoxes& f);
// The movie header's duration (ms).
uint64_t MovieDuration(const FileBoxes& f);

// "key=value" of ffprobe's output, the n-th occurrence.
std::string Field(const std::string& info, const std::string& key, int nth = 0);
// ffprobe's stream and format summary of a file.
std::string StreamInfo(const std::string& path);
// What ffmpeg prints decoding the files joined with the concat demuxer
// (empty when clean); `duration` receives the joined duration in seconds.
std::string ConcatDecodeErrors(const testing::TempDir& dir, const std::vector<std::string>& files, double* duration);

}  // namespace brisol::segments::testsupport
