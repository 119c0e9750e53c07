/*
 * Runs ffmpeg and ffprobe to turn generated clips into timed units for a format writer, and reads
 * back the files that writer produced. On the way in, a clip is encoded into the test's temporary
 * folder, split into access units and stamped with times counted from kStartNTP. On the way out,
 * files are parsed into boxes, which Fragments and MovieDuration then search, or handed to the
 * ffmpeg tools, whose text output is returned for comparison.
 */
#include "recording/segment_support.h"

#include <fstream>

#include "lib/codecs/h264.h"
#include "lib/codecs/h265.h"
#include "lib/codecs/mpeg4_audio.h"

namespace brisol::segments::testsupport {

// Encodes the clip once, then takes the times from the MP4's packets and the bytes from a stream
// copy of the same file, and joins the two by index.
std::vector<TimedUnit> H26xUnits(const testing::TempDir& dir, const std::string& name, bool h265,
                                 const std::string& args, size_t format, int64_t pts_base,
                                 std::vector<std::vector<uint8_t>>* params) {
  std::string mp4 = dir.Join(name + ".mp4");
  // The track timescale makes the probed times 90 kHz ticks, so they go into PTS without
  // conversion.
  testing::MakeMedia(dir, name + ".mp4", args + " -video_track_timescale 90000");
  std::string es = testing::MakeMedia(
      dir, name + ".es",
      "-i '" + mp4 + "' -c copy -bsf:v " + (h265 ? "hevc_mp4toannexb -f hevc" : "h264_mp4toannexb -f h264"));
  auto packets = testing::ProbeVideoPackets(mp4);
  auto aus = testing::SplitAccessUnits(testing::AsBytes(es), h265);
  EXPECT_EQ(aus.size(), packets.size());
  // Slots for VPS, SPS and PPS, kept across access units so that a key frame without sets of its
  // own gets the latest ones. For H.264 slot 0 stays empty, and callers read SPS and PPS at 1 and
  // 2.
  std::vector<std::vector<uint8_t>> found(3);
  std::vector<TimedUnit> out;
  // A count mismatch fails the test above but does not stop it, so the loop ends at the shorter
  // list.
  for (size_t i = 0; i < aus.size() && i < packets.size(); ++i) {
    std::vector<std::vector<uint8_t>> rest;
    bool key = false;
    for (codecs::Bytes n : aus[i]) {
      int slot = -1;
      if (h265) {
        uint8_t t = codecs::H265NALUType(n);
        // The three types are consecutive: an SPS, one past the VPS, lands in slot 1.
        if (t >= codecs::kH265VPS && t <= codecs::kH265PPS) slot = t - codecs::kH265VPS;
        if (t == codecs::kH265AUD) continue;
        key = key || (t >= codecs::kH265IDRWRADL && t <= codecs::kH265CRA);
      } else {
        uint8_t t = codecs::H264NALUType(n);
        if (t == codecs::kH264SPS) slot = 1;
        if (t == codecs::kH264PPS) slot = 2;
        if (t == codecs::kH264AUD) continue;
        key = key || t == codecs::kH264IDR;
      }
      if (slot >= 0) {
        found[static_cast<size_t>(slot)].assign(n.begin(), n.end());
      } else {
        rest.emplace_back(n.begin(), n.end());
      }
    }
    auto u = NewUnit<unit::H264>(0, 90000);
    auto u5 = NewUnit<unit::H265>(0, 90000);
    std::vector<std::vector<uint8_t>> au;
    if (key) {
      // Runs after the whole access unit was scanned, so sets carried by this very key frame are
      // already in place. H.264 starts at 1 to skip the empty VPS slot.
      for (size_t s = h265 ? 0 : 1; s < 3; ++s) au.push_back(found[s]);
    }
    au.insert(au.end(), rest.begin(), rest.end());
    int64_t pts = packets[i].pts + pts_base;
    // Arrival follows decoding time, not presentation time, so units stay in arrival order even if
    // pictures are reordered. 3600 ticks become 40 ms.
    int64_t arrival = TicksToNanos(packets[i].dts + pts_base, 90000);
    TimedUnit tu{.format = format, .arrival_ns = arrival};
    if (h265) {
      u5->PTS = pts;
      u5->NTP = kStartNTP + std::chrono::nanoseconds(arrival);
      u5->AU = std::move(au);
      tu.unit = u5;
    } else {
      u->PTS = pts;
      u->NTP = kStartNTP + std::chrono::nanoseconds(arrival);
      u->AU = std::move(au);
      tu.unit = u;
    }
    out.push_back(std::move(tu));
  }
  if (params != nullptr) *params = found;
  return out;
}

std::vector<TimedUnit> AACUnits(const testing::TempDir& dir, double seconds, int rate, size_t format,
                                std::vector<uint8_t>* config) {
  std::string adts = testing::MakeMedia(dir, "a.aac",
                                        "-f lavfi -i sine=frequency=440:duration=" + std::to_string(seconds) + " -ar " +
                                            std::to_string(rate) + " -ac 1 -c:a aac -f adts");
  auto frames = codecs::SplitADTS(testing::AsBytes(adts));
  EXPECT_TRUE(frames);
  std::vector<TimedUnit> out;
  if (!frames) return out;
  if (config != nullptr) *config = *codecs::MarshalAudioSpecificConfig(frames->front().Config);
  for (size_t i = 0; i < frames->size(); ++i) {
    // An AAC frame here counts as 1024 samples and PTS ticks at the sample rate: at 48000 Hz,
    // frame 3 has PTS 3072 and arrives at 64 ms.
    int64_t pts = static_cast<int64_t>(i) * 1024;
    auto u = NewUnit<unit::MPEG4Audio>(pts, rate);
    u->AUs.emplace_back((*frames)[i].AU.begin(), (*frames)[i].AU.end());
    out.push_back({.format = format, .arrival_ns = TicksToNanos(pts, rate), .unit = u});
  }
  return out;
}

FileBoxes ReadBoxesOf(const std::string& path) {
  FileBoxes f;
  f.data = testing::ReadFile(path);
  auto boxes = mp4::ReadBoxes(testing::AsBytes(f.data));
  EXPECT_TRUE(boxes) << path << ": " << (boxes ? "" : boxes.error().Message());
  if (boxes) f.boxes = std::move(*boxes);
  return f;
}

// Expects an mfhd in each moof, and a tfhd, tfdt and trun in each traf; other top-level boxes are
// skipped.
std::vector<Fragment> Fragments(const FileBoxes& f) {
  std::vector<Fragment> out;
  for (const auto& b : f.boxes) {
    if (b.Type != "moof") continue;
    Fragment frag;
    frag.sequence = *mp4::ReadMfhdSequenceNumber(*b.Find("mfhd"));
    for (const mp4::Box* traf : b.FindAll("traf")) {
      FragmentTrack t;
      t.id = mp4::ReadTfhd(*traf->Find("tfhd"))->TrackID;
      t.base_time = *mp4::ReadTfdt(*traf->Find("tfdt"));
      auto run = mp4::ReadTrun(*traf->Find("trun"));
      for (const auto& s : run->Samples) t.durations.push_back(s.Duration);
      frag.tracks.push_back(std::move(t));
    }
    out.push_back(std::move(frag));
  }
  return out;
}

// Returns 0 when the file has no moov.
uint64_t MovieDuration(const FileBoxes& f) {
  for (const auto& b : f.boxes) {
    if (b.Type == "moov") return mp4::ReadMvhd(*b.Find("mvhd"))->Duration;
  }
  return 0;
}

// Counts from zero and returns an empty string when there are too few occurrences.
std::string Field(const std::string& info, const std::string& key, int nth) {
  size_t pos = 0;
  for (int i = 0; i <= nth; ++i) {
    pos = info.find(key + "=", i == 0 ? 0 : pos + 1);
    while (pos != std::string::npos && pos > 0 && info[pos - 1] != '\n') pos = info.find(key + "=", pos + 1);
    if (pos == std::string::npos) return "";
  }
  size_t start = pos + key.size() + 1;
  return info.substr(start, info.find('\n', start) - start);
}

std::string StreamInfo(const std::string& path) {
  return testing::Probe(path, "stream=codec_name,width,height,sample_rate,channels:format=duration");
}

std::string ConcatDecodeErrors(const testing::TempDir& dir, const std::vector<std::string>& files, double* duration) {
  std::string list = dir.Join("concat.txt");
  {
    // The inner scope closes the list, so that it is fully written before ffmpeg opens it.
    std::ofstream out(list);
    for (const auto& f : files) out << "file '" << f << "'\n";
  }
  std::string errors;
  int rc = testing::RunCommand(
      "ffmpeg -nostdin -hide_banner -v error -f concat -safe 0 -i '" + list + "' -f null - 2>&1", &errors);
  // A failure that printed nothing must not look like a clean decode.
  if (rc != 0 && errors.empty()) errors = "ffmpeg exit code " + std::to_string(rc);
  if (duration != nullptr) {
    // The joined files copied into one, whose duration ffprobe reads.
    std::string joined = dir.Join("joined.mkv");
    std::string out, probed;
    testing::RunCommand("ffmpeg -nostdin -v error -y -f concat -safe 0 -i '" + list + "' -c copy '" + joined + "' 2>&1",
                        &out);
    testing::RunCommand(
        "ffprobe -v error -show_entries format=duration -of default=noprint_wrappers=1:nokey=1 '" + joined + "' 2>&1",
        &probed);
    *duration = std::atof(probed.c_str());
  }
  return errors;
}

}  // namespace brisol::segments::testsupport
