// The fragmented-MP4 segment writer driven with units directly: where
// segments are cut, what their files hold, and what ffmpeg makes of them.
#include <gtest/gtest.h>

#include <functional>

#include "lib/codecs/av1.h"
#include "lib/codecs/mpeg4_audio.h"
#include "lib/codecs/opus.h"
#include "recording/segment_support.h"
#include "recording/segments/format_fmp4.h"
#include "support/log_capture.h"

namespace brisol::segments {
namespace {

using namespace testsupport;
using testing::TempDir;

Status FeedAll(WriterHarness& w, const std::vector<TimedUnit>& units) {
  for (const auto& u : units) {
    if (auto st = w.Feed(u.format, u.unit); !st) return st;
  }
  return Ok();
}

std::shared_ptr<unit::G711> G711Unit(int64_t pts, size_t samples = 160) {
  auto u = NewUnit<unit::G711>(pts, 8000);
  u->Samples.assign(samples, 0xd5);
  return u;
}

int64_t Ms(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// A 320x240 H.264 test clip at 25 fps with a key frame a second, as the
// units of the description's first format.
std::vector<TimedUnit> H264Clip(const TempDir& dir, int seconds, int bframes, int64_t pts_base,
                                std::vector<std::vector<uint8_t>>* params) {
  return H26xUnits(dir, "v", false,
                   fmt::format("-f lavfi -i testsrc=size=320x240:rate=25 -t {} -pix_fmt yuv420p -c:v libx264 -bf {} "
                               "-g 25 -x264-params aud=1",
                               seconds, bframes),
                   0, pts_base, params);
}

// H.264 with B-frames and AAC, key frames every second, 2 s segments: files
// are cut at key frames, each one independently playable from zero, and
// together a gap-free recording.
TEST(FMP4WriterIntegration, H264WithBFramesAndAACMakesPlayableSegments) {
  TempDir dir;
  std::vector<uint8_t> asc;
  auto audio = AACUnits(dir, 6.5, 48000, 1, &asc);
  std::vector<std::vector<uint8_t>> params;
  auto video = H26xUnits(dir, "v", false,
                         "-f lavfi -i testsrc=size=320x240:rate=25 -t 6.5 -pix_fmt yuv420p -c:v libx264 -bf 2 -g 25 "
                         "-x264-params aud=1",
                         0, 0, &params);
  auto aac = AACFormat(asc);
  WriterHarness w(Desc({std::make_shared<rtp::H264Format>(96, 1, params[1], params[2]), aac}), RecordFormat::kFMP4,
                  dir.Join("rec"), 500ms, 2s);
  ASSERT_TRUE(w.Initialize());
  ASSERT_TRUE(FeedAll(w, Interleave({video, audio})));
  w.Close();

  ASSERT_EQ(w.completed.size(), 4u);
  EXPECT_EQ(w.created.size(), 4u);
  std::vector<std::string> files;
  uint32_t next_sequence = 0;
  for (size_t i = 0; i < w.completed.size(); ++i) {
    const SegmentInfo& s = w.completed[i];
    SCOPED_TRACE(s.Path);
    files.push_back(s.Path);
    EXPECT_EQ(s.Path, w.created[i]);
    EXPECT_EQ(s.EndTime - s.StartTime, s.Duration);
    Path decoded;
    ASSERT_TRUE(decoded.Decode(dir.Join("rec") + "/%Y-%m-%d_%H-%M-%S-%f.mp4", s.Path));
    EXPECT_EQ(decoded.Start, std::chrono::time_point_cast<std::chrono::microseconds>(s.StartTime));
    if (i + 1 < w.completed.size()) {
      EXPECT_EQ(Ms(s.Duration), 2000);  // a key frame every second: cut at 2 s
      EXPECT_EQ(w.completed[i + 1].StartTime, s.EndTime);
    }
    auto f = ReadBoxesOf(s.Path);
    ASSERT_GE(f.boxes.size(), 3u);
    EXPECT_EQ(f.boxes[0].Type, "ftyp");
    EXPECT_EQ(f.boxes[0].Size, 32u);
    EXPECT_EQ(MovieDuration(f), static_cast<uint64_t>(Ms(s.Duration)));
    auto frags = Fragments(f);
    ASSERT_FALSE(frags.empty());
    // Sequence numbers continue across the files of one writer.
    EXPECT_EQ(frags.front().sequence, next_sequence);
    next_sequence = frags.back().sequence + 1;
    // The video track opened the segment: its timeline starts at zero.
    for (const auto& t : frags.front().tracks) {
      if (t.id == 1) {
        EXPECT_EQ(t.base_time, 0u);
      }
    }
    EXPECT_EQ(testing::DecodeErrors(s.Path), "");
    std::string info = StreamInfo(s.Path);
    EXPECT_EQ(Field(info, "codec_name", 0), "h264") << info;
    EXPECT_EQ(Field(info, "width"), "320");
    EXPECT_EQ(Field(info, "height"), "240");
    EXPECT_EQ(Field(info, "codec_name", 1), "aac") << info;
    if (i + 1 < w.completed.size()) {
      // The audio runs the length of the file, on its own clock.
      std::string audio_info = testing::Probe(s.Path, "stream=duration", "a:0");
      EXPECT_NEAR(std::atof(Field(audio_info, "duration").c_str()), 2.0, 0.05) << audio_info;
    }
  }
  // The concat demuxer joins files by their last presentation time, which
  // B-frames put two frames (80 ms) after the decode-time end: each join
  // adds that much.
  double total = 0;
  EXPECT_EQ(ConcatDecodeErrors(dir, files, &total), "");
  EXPECT_NEAR(total, 6.5 + 3 * 0.08, 0.1);
}

// A camera that changes its parameter sets mid-stream (a new picture size):
// the file in progress ends at the change, the next one starts with the key
// frame and carries the new size, and both play cleanly.
TEST(FMP4WriterIntegration, NewParameterSetsStartANewFileWithTheNewSize) {
  TempDir dir;
  std::vector<std::vector<uint8_t>> small, big;
  const std::string enc = " -t 3 -pix_fmt yuv420p -c:v libx264 -bf 0 -g 25 -x264-params aud=1";
  auto first = H26xUnits(dir, "a", false, "-f lavfi -i testsrc=size=320x240:rate=25" + enc, 0, 0, &small);
  auto second = H26xUnits(dir, "b", false, "-f lavfi -i testsrc=size=640x480:rate=25" + enc, 0, 3 * 90000, &big);
  WriterHarness w(Desc({std::make_shared<rtp::H264Format>(96, 1, small[1], small[2])}), RecordFormat::kFMP4, dir.Path(),
                  1s, 5s);
  ASSERT_TRUE(w.Initialize());
  ASSERT_TRUE(FeedAll(w, first));
  ASSERT_TRUE(FeedAll(w, second));
  w.Close();

  ASSERT_EQ(w.completed.size(), 2u);
  EXPECT_EQ(Ms(w.completed[0].Duration), 3000);  // shorter than a segment: ended by the change
  const char* sizes[2][2] = {{"320", "240"}, {"640", "480"}};
  for (size_t i = 0; i < 2; ++i) {
    const std::string& path = w.completed[i].Path;
    SCOPED_TRACE(path);
    EXPECT_EQ(testing::DecodeErrors(path), "");
    std::string info = StreamInfo(path);
    EXPECT_EQ(Field(info, "width"), sizes[i][0]);
    EXPECT_EQ(Field(info, "height"), sizes[i][1]);
    std::string frames = testing::Probe(path, "stream=nb_read_frames", "v:0 -count_frames");
    EXPECT_EQ(Field(frames, "nb_read_frames"), "75");  // the last one too, written at the stop
  }
}

// Parameter sets missing from the description: the first file is written
// once the stream has shown its own, and never with the stand-ins.
TEST(FMP4WriterIntegration, ParameterSetsFromTheStreamReplaceTheStandIns) {
  TempDir dir;
  std::vector<std::vector<uint8_t>> params;
  auto video = H26xUnits(dir, "v", false,
                         "-f lavfi -i testsrc=size=320x240:rate=25 -t 2 -pix_fmt yuv420p -c:v libx264 -g 25 "
                         "-x264-params aud=1",
                         0, 0, &params);
  WriterHarness w(Desc({std::make_shared<rtp::H264Format>()}), RecordFormat::kFMP4, dir.Path(), 1s, 5s);
  ASSERT_TRUE(w.Initialize());
  ASSERT_TRUE(FeedAll(w, video));
  w.Close();
  ASSERT_EQ(w.completed.size(), 1u);
  EXPECT_EQ(testing::DecodeErrors(w.completed[0].Path), "");
  EXPECT_EQ(Field(StreamInfo(w.completed[0].Path), "width"), "320");
}

// Audio only: every sample is a sync sample, and the first one at or after
// the segment length cuts.
TEST(FMP4Writer, AudioOnlyIsCutAtTheFirstSampleAfterTheSegmentLength) {
  TempDir dir;
  WriterHarness w(Desc({std::make_shared<rtp::G711Format>()}), RecordFormat::kFMP4, dir.Path(), 200ms, 1s);
  ASSERT_TRUE(w.Initialize());
  for (int i = 0; i <= 130; ++i) ASSERT_TRUE(w.Feed(0, G711Unit(i * 160)));  // 20 ms each, 2.62 s
  ASSERT_EQ(w.completed.size(), 2u);
  for (const auto& s : w.completed) EXPECT_EQ(Ms(s.Duration), 1000);
  EXPECT_EQ(w.completed[1].StartTime, w.completed[0].EndTime);
  // Five fragments of 200 ms; G.711 is stored as 16-bit linear PCM.
  auto f = ReadBoxesOf(w.completed[0].Path);
  auto frags = Fragments(f);
  ASSERT_EQ(frags.size(), 5u);
  EXPECT_EQ(frags[0].tracks[0].durations, std::vector<uint32_t>(11, 160));
  EXPECT_EQ(frags[1].tracks[0].base_time, 11u * 160);
  const mp4::Box& mdat = f.boxes[3];
  EXPECT_EQ(mdat.Type, "mdat");
  EXPECT_EQ(mdat.Payload.size(), 11u * 160 * 2);
  w.Close();
  ASSERT_EQ(w.completed.size(), 3u);
  // The last segment ends with the sample held back until the stop.
  EXPECT_EQ(Ms(w.completed[2].Duration), 620);
}

// Audio that starts before the first key frame opens the first segment and
// cuts while no video has come; from the first key frame on, only video key
// frames cut.
TEST(FMP4WriterIntegration, AudioBeforeTheFirstKeyFrameOpensTheFirstSegment) {
  TempDir dir;
  std::vector<std::vector<uint8_t>> params;
  auto video = H264Clip(dir, 3, 0, 3 * 90000, &params);
  std::vector<TimedUnit> audio;
  for (int i = 0; i < 300; ++i) {
    audio.push_back({.format = 1, .arrival_ns = i * 20'000'000LL, .unit = G711Unit(i * 160)});
  }
  WriterHarness w(
      Desc({std::make_shared<rtp::H264Format>(96, 1, params[1], params[2]), std::make_shared<rtp::G711Format>()}),
      RecordFormat::kFMP4, dir.Path(), 1s, 2s);
  ASSERT_TRUE(w.Initialize());
  ASSERT_TRUE(FeedAll(w, Interleave({video, audio})));
  w.Close();

  ASSERT_EQ(w.completed.size(), 3u);
  EXPECT_EQ(w.completed[0].StartTime, kStartNTP);  // the first audio sample's time
  EXPECT_EQ(Ms(w.completed[0].Duration), 2000);    // cut by audio at 2 s
  EXPECT_EQ(Ms(w.completed[1].Duration), 2000);    // cut by the key frame at 4 s
  EXPECT_EQ(w.completed[2].StartTime - w.completed[0].StartTime, 4s);
  // In the second file the video starts a second after the audio, with
  // its key frame.
  auto frags = Fragments(ReadBoxesOf(w.completed[1].Path));
  std::optional<uint64_t> video_start;
  for (const auto& frag : frags) {
    for (const auto& t : frag.tracks) {
      if (t.id == 1 && !video_start) video_start = t.base_time;
    }
  }
  EXPECT_EQ(video_start, 90000u);
  // (The first file's video track has no samples, which ffmpeg remarks on.)
  for (size_t i = 1; i < w.completed.size(); ++i) {
    EXPECT_EQ(testing::DecodeErrors(w.completed[i].Path), "") << w.completed[i].Path;
  }
}

// A stop just after the key frame that opened a new segment, with audio
// after it: the held-back key frame is written, so the last file starts
// with its picture rather than holding sound alone.
TEST(FMP4WriterIntegration, StopJustAfterAKeyFrameKeepsItsPicture) {
  TempDir dir;
  std::vector<std::vector<uint8_t>> params;
  auto video = H264Clip(dir, 3, 2, 3600, &params);
  video.resize(51);  // up to the key frame 2 s in (decode order)
  std::vector<TimedUnit> audio;
  for (int i = 0; i < 105; ++i) {
    audio.push_back({.format = 1, .arrival_ns = i * 20'000'000LL, .unit = G711Unit(3600 + i * 160)});
  }
  WriterHarness w(
      Desc({std::make_shared<rtp::H264Format>(96, 1, params[1], params[2]), std::make_shared<rtp::G711Format>()}),
      RecordFormat::kFMP4, dir.Join("rec"), 1s, 2s);
  ASSERT_TRUE(w.Initialize());
  auto all = Interleave({video, audio});
  ASSERT_TRUE(FeedAll(w, all));
  w.Close();

  ASSERT_EQ(w.completed.size(), 2u);
  const std::string& last = w.completed[1].Path;
  EXPECT_EQ(testing::DecodeErrors(last), "");
  EXPECT_EQ(Field(testing::Probe(last, "stream=nb_read_frames", "v:0 -count_frames"), "nb_read_frames"), "1");
}

// Audio that opens the first segment just before the first key frame, whose
// decode time B-frames put earlier than the audio: the segment starts at the
// key frame (it was left out, and the file began with frames that refer to
// it), so the first video sample is a sync sample at the file's time zero.
TEST(FMP4WriterIntegration, BFrameKeyFrameBeforeTheAudioThatOpenedTheSegmentStartsIt) {
  TempDir dir;
  std::vector<std::vector<uint8_t>> params;
  // Presentation starts 40 ms in, so the key frame decodes at about 0 and
  // the audio (from 20 ms) is placed first.
  auto video = H264Clip(dir, 3, 2, 3600, &params);
  std::vector<TimedUnit> audio;
  for (int i = 0; i < 150; ++i) {
    audio.push_back({.format = 1, .arrival_ns = i * 20'000'000LL, .unit = G711Unit(160 + i * 160)});
  }
  // The audio of the first 60 ms comes before any video; or, with a video
  // encoder late under load, the first 1.5 s (three parts' worth).
  for (const auto& [part, audio_lead] : {std::pair{1000ms, 60'000'000LL}, std::pair{500ms, 1'500'000'000LL}}) {
    SCOPED_TRACE(audio_lead);
    TempDir out;
    WriterHarness w(
        Desc({std::make_shared<rtp::H264Format>(96, 1, params[1], params[2]), std::make_shared<rtp::G711Format>()}),
        RecordFormat::kFMP4, out.Path(), part, 2s);
    ASSERT_TRUE(w.Initialize());
    auto all = Interleave({audio, video});
    std::stable_partition(all.begin(), all.end(),
                          [&](const TimedUnit& u) { return u.format == 1 && u.arrival_ns < audio_lead; });
    ASSERT_TRUE(FeedAll(w, all));
    w.Close();

    ASSERT_GE(w.completed.size(), 1u);
    const std::string first = w.completed[0].Path;
    auto f = ReadBoxesOf(first);
    std::optional<uint64_t> video_base;
    for (const auto& frag : Fragments(f)) {
      for (const auto& t : frag.tracks) {
        if (t.id == 1 && !video_base) video_base = t.base_time;
      }
    }
    EXPECT_EQ(video_base, 0u);
    // The first video run: its first sample is a sync sample.
    const mp4::Box* trun = f.boxes.size() > 2 ? f.boxes[2].Find("traf/trun") : nullptr;
    ASSERT_NE(trun, nullptr);
    auto run = mp4::ReadTrun(*trun);
    ASSERT_TRUE(run);
    ASSERT_FALSE(run->Samples.empty());
    EXPECT_EQ(run->Samples[0].Flags & 0x10000, 0u);
    EXPECT_EQ(testing::DecodeErrors(first), "");
  }
}

// Media time that runs ahead of the wall clock: a jump (or a jump back) is
// re-based and starts one new file; a camera that jumps at every sample is
// cut by length like any other; one whose clock keeps running ahead is
// dropped past a bound, with a counted warning, and after 3 s of drops
// follows the wall clock again from there (its bound starting anew); media
// time that falls behind the wall clock for a while (a stall of the
// network) is kept as it is. Files never hold more media than the wall time
// they were recorded in and the bound, once per start of the media time;
// the warnings do not repeat per sample.
TEST(FMP4Writer, MediaTimeDoesNotOutrunTheWallClock) {
  struct Case {
    const char* name;
    std::function<int64_t(int)> pts;  // 8 kHz ticks of sample i (samples arrive 20 ms apart)
    int samples;
    size_t max_files;    // of 2 s
    double max_seconds;  // of media in all files
    bool drops;
    std::function<int64_t(int)> arrival_ms = [](int i) { return 20 * i; };
  } cases[] = {
      {"one jump of an hour", [](int i) { return i * 160 + (i >= 100 ? 3600 * 8000LL : 0); }, 250, 4, 5.0, false},
      {"every sample ten seconds on", [](int i) { return i * 10 * 8000LL; }, 250, 4, 5.0, false},
      {"one jump back of an hour", [](int i) { return 3600 * 8000LL + i * 160 - (i >= 100 ? 3600 * 8000LL : 0); }, 250,
       4, 5.0, false},
      // Ahead by the bound after 5 s, dropped for 3 s, then once more.
      {"a clock three times too fast", [](int i) { return i * 480LL; }, 500, 11, 10.0 + 2 * 10.1, true},
      {"a stall of 5 s, then what it held back at once", [](int i) { return i * 160; }, 250, 4, 5.0, false,
       [](int i) { return i < 100 ? 20 * i : 7000 + (i - 100); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testing::LogCapture log;
    WriterHarness w(Desc({std::make_shared<rtp::G711Format>()}), RecordFormat::kFMP4, dir.Path(), 500ms, 2s);
    ASSERT_TRUE(w.Initialize());
    for (int i = 0; i < c.samples; ++i) {
      auto u = G711Unit(c.pts(i));
      u->NTP = kStartNTP + std::chrono::milliseconds(c.arrival_ms(i));
      ASSERT_TRUE(w.Feed(0, u));
    }
    w.Close();
    EXPECT_LE(w.completed.size(), c.max_files);
    double seconds = 0;
    for (const auto& s : w.completed) seconds += std::chrono::duration<double>(s.Duration).count();
    EXPECT_LE(seconds, c.max_seconds);
    EXPECT_GE(seconds, c.samples * 0.02 - 0.5);
    EXPECT_EQ(log.Contains("sample(s) dropped so far: media time runs more than 10s ahead of the wall clock"), c.drops);
    EXPECT_EQ(log.Count("follows the wall clock again"), c.drops ? 1 : 0);
    // Told once (then once every hundred times), not at every sample of a
    // camera that jumps at every one.
    EXPECT_LE(log.Count("media time jumped"), 3);
    for (const auto& s : w.completed) EXPECT_EQ(testing::DecodeErrors(s.Path), "") << s.Path;
  }
}

// A camera that sends a burst of key frames stamped 100 ms apart that
// arrive a third of a millisecond apart (in 5 s its media time runs 25
// minutes ahead of the wall clock), then streams normally again. Samples are
// dropped for a few seconds only: the clock then follows the wall clock again
// from a key frame, says so once, and the rest of the stream is recorded
// whole. Judged by the times written into the segments.
TEST(FMP4WriterIntegration, RecordingGoesOnSecondsAfterATimestampBurst) {
  TempDir dir;
  std::vector<std::vector<uint8_t>> params;
  // 12 s at 25 fps, a key frame a second, no B-frames.
  auto clip = H26xUnits(dir, "v", false,
                        "-f lavfi -i testsrc=size=160x120:rate=25 -t 12 -pix_fmt yuv420p -c:v libx264 -bf 0 -g 25 "
                        "-x264-params aud=1",
                        0, 0, &params);
  ASSERT_EQ(clip.size(), 300u);
  testing::LogCapture log;
  WriterHarness w(Desc({std::make_shared<rtp::H264Format>(96, 1, params[1], params[2])}), RecordFormat::kFMP4,
                  dir.Join("rec"), 1s, 2s);
  ASSERT_TRUE(w.Initialize());
  auto feed = [&](const TimedUnit& from, int64_t pts, std::chrono::nanoseconds arrival) {
    auto u = std::make_shared<unit::H264>(static_cast<const unit::H264&>(*from.unit));
    u->PTS = pts;
    u->NTP = kStartNTP + arrival;
    return w.Feed(0, u);
  };
  auto pts_of = [&](size_t i) { return static_cast<const unit::H264&>(*clip[i].unit).PTS; };
  auto arrival_of = [&](size_t i) { return std::chrono::nanoseconds(clip[i].arrival_ns); };

  // 2 s as they come.
  for (size_t i = 0; i < 50; ++i) ASSERT_TRUE(feed(clip[i], pts_of(i), arrival_of(i)));
  // The burst: 15,000 copies of the first key frame.
  constexpr int kBurst = 15'000;
  const auto burst_start = arrival_of(50);
  const auto burst_end = burst_start + 5s;
  const int64_t burst_pts = pts_of(50);
  for (int k = 0; k < kBurst; ++k) {
    ASSERT_TRUE(feed(clip[0], burst_pts + 9000LL * k, burst_start + std::chrono::nanoseconds(5s) * k / kBurst));
  }
  // 10 s as they come, from a key frame on.
  const int64_t after_pts = burst_pts + 9000LL * kBurst;
  for (size_t i = 50; i < clip.size(); ++i) {
    ASSERT_TRUE(feed(clip[i], after_pts + pts_of(i) - pts_of(50), burst_end + arrival_of(i) - arrival_of(50)));
  }
  w.Close();

  // The segments recorded after the burst.
  std::vector<SegmentInfo> after;
  for (const auto& s : w.completed) {
    if (s.StartTime >= kStartNTP + burst_end) after.push_back(s);
  }
  ASSERT_FALSE(after.empty()) << "nothing recorded after the burst";
  // Dropping gives up after a few seconds (3 s, then the next key frame,
  // one a second).
  EXPECT_LE(after.front().StartTime - (kStartNTP + burst_end), 4s);
  // From there on every frame is written, 40 ms apart, up to the end of the
  // stream: the recording lasts as long as the wall time it covers.
  std::chrono::nanoseconds recorded{0};
  for (const auto& s : after) {
    SCOPED_TRACE(s.Path);
    recorded += s.Duration;
    auto packets = testing::ProbeVideoPackets(s.Path);
    ASSERT_FALSE(packets.empty());
    EXPECT_TRUE(packets.front().key);
    for (const auto& frag : Fragments(ReadBoxesOf(s.Path))) {
      for (const auto& t : frag.tracks) {
        for (uint32_t d : t.durations) EXPECT_EQ(d, 3600u);
      }
    }
    EXPECT_EQ(testing::DecodeErrors(s.Path), "");
  }
  const auto stream_end = kStartNTP + burst_end + arrival_of(clip.size() - 1) - arrival_of(50) + 40ms;
  EXPECT_EQ(Ms(recorded), Ms(stream_end - after.front().StartTime));
  EXPECT_EQ(log.Count("follows the wall clock again"), 1) << log.Text().substr(0, 4000);
}

// Samples of another track that precede a cut, whether held back for
// their duration or arriving late, end up in the file they belong to: the
// track runs on from one file into the next without a gap.
TEST(FMP4Writer, LateSamplesOfAnotherTrackStayInTheirFile) {
  TempDir dir;
  WriterHarness w(Desc({std::make_shared<rtp::G711Format>(), std::make_shared<rtp::LPCMFormat>(96, 16, 8000, 1)}),
                  RecordFormat::kFMP4, dir.Path(), 500ms, 1s);
  ASSERT_TRUE(w.Initialize());
  auto lpcm = [](int64_t pts) {
    auto u = NewUnit<unit::LPCM>(pts, 8000);
    u->Samples.assign(320, 0);
    return u;
  };
  // Track 1 opens and cuts the segments; track 2's samples start 10 ms
  // later and arrive 100 ms late.
  constexpr int kLate = 5;
  for (int i = 0; i < 110; ++i) {
    ASSERT_TRUE(w.Feed(0, G711Unit(i * 160)));
    if (i > kLate) {
      ASSERT_TRUE(w.Feed(1, lpcm((i - kLate) * 160 - 80)));
    }
  }
  w.Close();
  ASSERT_EQ(w.completed.size(), 3u);
  uint64_t track2_samples = 0;
  int64_t expected_start = 80;  // where track 2 goes on, in ticks from the first file's start
  for (size_t i = 0; i < w.completed.size(); ++i) {
    SCOPED_TRACE(i);
    int64_t file_start = static_cast<int64_t>(i) * 8000;
    bool first = true;
    for (const auto& frag : Fragments(ReadBoxesOf(w.completed[i].Path))) {
      for (const auto& t : frag.tracks) {
        if (t.id != 2) continue;
        if (first) {
          EXPECT_EQ(file_start + static_cast<int64_t>(t.base_time), expected_start);
        }
        first = false;
        for (uint32_t d : t.durations) expected_start += d;
        track2_samples += t.durations.size();
      }
    }
  }
  // Every sample of track 2, the one held back until the stop too.
  EXPECT_EQ(track2_samples, 110u - kLate - 1);
}

TEST(FMP4Writer, TracksAndSkippedFormatsAreLogged) {
  struct Case {
    const char* name;
    std::vector<rtp::FormatPtr> formats;
    bool records;
    std::vector<std::string> lines;
  };
  auto aac = AACFormat({0x12, 0x10});      // AAC LC, 44.1 kHz, stereo
  auto aac_pce = AACFormat({0x11, 0x80});  // AAC LC, 48 kHz, channel configuration 0
  std::vector<Case> cases = {
      {"h264 and g711",
       {std::make_shared<rtp::H264Format>(), std::make_shared<rtp::G711Format>()},
       true,
       {"[INFO][format_fmp4]: cam/main: recording 2 tracks (H264, G711)"}},
      {"vp8 and aac",
       {std::make_shared<rtp::VP8Format>(), aac},
       true,
       {"[WARN][format_fmp4]: cam/main: skipping track 1 (VP8)",
        "[INFO][format_fmp4]: cam/main: recording 1 track (MPEG-4 Audio)"}},
      {"aac without configuration",
       {std::make_shared<rtp::H265Format>(), std::make_shared<rtp::MPEG4AudioFormat>()},
       true,
       {"[WARN][format_fmp4]: cam/main: skipping track 2 (MPEG-4 Audio)", "recording 1 track (H265)"}},
      // A configuration that no initialisation can carry leaves its track
      // out with its reason; the video is recorded.
      {"aac with channel configuration 0",
       {std::make_shared<rtp::H264Format>(), aac_pce},
       true,
       {"[WARN][format_fmp4]: cam/main: skipping track 2 (MPEG-4 Audio): MPEG-4 audio channelConfig = 0 is not "
        "supported (yet)",
        "recording 1 track (H264)"}},
      {"nothing recordable",
       {std::make_shared<rtp::VP8Format>(), std::make_shared<rtp::MPEG4AudioLATMFormat>()},
       false,
       {"[WARN][format_fmp4]: cam/main: no supported tracks found, skipping recording"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    TempDir dir;
    WriterHarness w(Desc(c.formats), RecordFormat::kFMP4, dir.Path());
    EXPECT_EQ(w.Initialize(), c.records);
    for (const auto& line : c.lines) EXPECT_EQ(log.Count(line), 1) << line << "\n" << log.Text();
    EXPECT_EQ(log.Count("skipping track"), static_cast<int>(std::count_if(c.lines.begin(), c.lines.end(), [](auto& l) {
                return l.find("skipping track") != std::string::npos;
              })));
    w.Close();
  }
}

// The per-codec decode times of units that carry several frames, and the
// codec errors that end a recording.
TEST(FMP4Writer, PerCodecSampleTimesAndErrors) {
  TempDir dir;
  {
    WriterHarness w(Desc({std::make_shared<rtp::OpusFormat>()}), RecordFormat::kFMP4, dir.Join("opus"), 1s, 5s);
    ASSERT_TRUE(w.Initialize());
    auto u = NewUnit<unit::Opus>(480, 48000);
    u->Packets = {{0xF8, 1}, {0xF8, 2}, {0xF8, 3}};  // configuration 31, code 0: 20 ms each
    ASSERT_TRUE(w.Feed(0, u));
    ASSERT_TRUE(w.Feed(0, NewUnit<unit::Opus>(480 + 2880, 48000)));  // empty: ignored
    w.Close();
    ASSERT_EQ(w.completed.size(), 1u);
    auto frags = Fragments(ReadBoxesOf(w.completed[0].Path));
    EXPECT_EQ(frags.at(0).tracks.at(0).durations, (std::vector<uint32_t>{960, 960, 960}));
    EXPECT_EQ(Ms(w.completed[0].Duration), 60);
  }
  {
    WriterHarness w(Desc({std::make_shared<rtp::MPEG1AudioFormat>()}), RecordFormat::kFMP4, dir.Join("mp2"), 1s, 5s);
    ASSERT_TRUE(w.Initialize());
    auto u = NewUnit<unit::MPEG1Audio>(0, 90000);
    std::vector<uint8_t> frame = {0xFF, 0xFD, 0x84, 0x04};  // MPEG-1 layer II, 48 kHz, stereo
    frame.resize(576);
    u->Frames = {frame, frame, frame};
    ASSERT_TRUE(w.Feed(0, u));
    w.Close();
    ASSERT_EQ(w.completed.size(), 1u);
    auto frags = Fragments(ReadBoxesOf(w.completed[0].Path));
    EXPECT_EQ(frags.at(0).tracks.at(0).durations, (std::vector<uint32_t>{2160, 2160, 2160}));
    EXPECT_NE(StreamInfo(w.completed[0].Path).find("sample_rate=48000"), std::string::npos);
  }
  struct ErrorCase {
    const char* name;
    rtp::FormatPtr format;
    std::vector<unit::UnitPtr> units;
    std::string error;
  };
  auto mpeg4 = [](int64_t pts, std::vector<uint8_t> frame) {
    auto u = NewUnit<unit::MPEG4Video>(pts, 90000);
    u->Frame = std::move(frame);
    return u;
  };
  auto ac3 = NewUnit<unit::AC3>(0, 48000);
  ac3->Frames = {{0x0B, 0x77, 0, 0, 0xC0}};
  auto jpeg = NewUnit<unit::MJPEG>(0, 90000);
  jpeg->Frame = {0xFF, 0xD8, 0xFF, 0xDA, 0, 2};
  std::vector<ErrorCase> errors = {
      {"mpeg-4 video reordered",
       std::make_shared<rtp::MPEG4VideoFormat>(),
       {mpeg4(0, {0, 0, 1, 0xB3, 0}), mpeg4(3600, {0, 0, 1, 0xB6}), mpeg4(1800, {0, 0, 1, 0xB6})},
       "MPEG-4 Video streams with B-frames are not supported (yet)"},
      {"ac-3 bad frame", std::make_shared<rtp::AC3Format>(), {ac3}, "invalid AC-3 frame: invalid fscod"},
      {"jpeg without size", std::make_shared<rtp::MJPEGFormat>(), {jpeg}, "SOF not found"},
  };
  for (auto& c : errors) {
    SCOPED_TRACE(c.name);
    WriterHarness w(Desc({c.format}), RecordFormat::kFMP4, dir.Join("e"), 1s, 5s);
    ASSERT_TRUE(w.Initialize());
    Status last = Ok();
    for (const auto& u : c.units) {
      last = w.Feed(0, u);
      if (!last) break;
    }
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error().Message(), c.error);
    w.Close();
  }
}

TEST(FMP4Writer, JPEGSizeAndItsErrors) {
  // A baseline 4:2:0 header: SOI, DQT, SOF0 of 1920 x 1080.
  std::vector<uint8_t> good = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x04, 0x00, 0x00, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x04,
                               0x38, 0x07, 0x80, 0x03, 0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01};
  auto size = JPEGExtractSize(good);
  ASSERT_TRUE(size) << size.error().Message();
  EXPECT_EQ(size->width, 1920);
  EXPECT_EQ(size->height, 1080);

  auto with = [&](size_t at, uint8_t v) {
    auto b = good;
    b[at] = v;
    return b;
  };
  struct Case {
    std::vector<uint8_t> data;
    std::string error;
  };
  std::vector<Case> cases = {
      {{0xFF, 0xD9}, "invalid header"},
      {{0xFF, 0xD8, 0xFF}, "not enough bits"},
      {{0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x09, 0x00}, "not enough bits"},
      {{0xFF, 0xD8, 0x00, 0xC0}, "invalid image"},
      {{0xFF, 0xD8, 0xFF, 0xDA}, "SOF not found"},
      {{0xFF, 0xD8, 0xFF, 0xC2}, "unknown marker: 0xc2"},
      {with(11, 0x10), "unsupported SOF size of 14"},
      {with(12, 12), "precision 12 is not supported"},
      {with(17, 1), "number of components = 1 is not supported"},
      {with(19, 0x11), "samp0 11 is not supported"},
      {with(22, 0x21), "samp1 21 is not supported"},
      {with(25, 0x22), "samp2 22 is not supported"},
  };
  for (const auto& c : cases) {
    auto r = JPEGExtractSize(c.data);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace brisol::segments

namespace brisol::segments {
namespace {

struct CodecCase {
  std::string name;
  rtp::FormatPtr format;
  std::vector<unit::UnitPtr> units;
  std::string codec;  // ffprobe's name
  std::string width;  // video only
};

template <typename U>
std::vector<unit::UnitPtr> FrameUnits(const std::vector<codecs::Bytes>& frames, int64_t ticks_per_frame, int64_t rate) {
  std::vector<unit::UnitPtr> out;
  for (size_t i = 0; i < frames.size(); ++i) {
    auto u = NewUnit<U>(static_cast<int64_t>(i) * ticks_per_frame, rate);
    if constexpr (requires { u->Frame; }) {
      u->Frame.assign(frames[i].begin(), frames[i].end());
    } else if constexpr (requires { u->Samples; }) {
      u->Samples.assign(frames[i].begin(), frames[i].end());
    } else {
      u->Frames.emplace_back(frames[i].begin(), frames[i].end());
    }
    out.push_back(u);
  }
  return out;
}

std::vector<codecs::Bytes> Chunks(codecs::Bytes data, size_t size) {
  std::vector<codecs::Bytes> out;
  for (size_t pos = 0; pos + size <= data.size(); pos += size) out.push_back(data.subspan(pos, size));
  return out;
}

// Every recordable codec through its handler into files that ffmpeg
// decodes without a word, with the codec and picture size of the stream.
TEST(FMP4WriterIntegration, EveryCodecMakesPlayableFiles) {
  TempDir dir;
  static std::vector<std::string> keep;  // the units' sources
  auto make = [&](const std::string& name, const std::string& args) -> codecs::Bytes {
    keep.push_back(testing::MakeMedia(dir, name, args));
    return testing::AsBytes(keep.back());
  };
  const std::string small = "-f lavfi -i testsrc=size=176x144:rate=10 -t 2 ";
  std::vector<CodecCase> cases;

  {
    // Recording starts at the first CRA picture; the IDR picture before it
    // is never seen.
    std::vector<std::vector<uint8_t>> params;
    auto units = H26xUnits(dir, "hevc", true,
                           "-f lavfi -i testsrc=size=176x144:rate=25 -t 4 -pix_fmt yuv420p -c:v libx265 "
                           "-x265-params log-level=none:aud=1:keyint=25:min-keyint=25:open-gop=1:scenecut=0",
                           0, 0, &params);
    CodecCase c{"h265",
                std::make_shared<rtp::H265Format>(96, rtp::H265Params{params[0], params[1], params[2]}),
                {},
                "hevc",
                "176"};
    for (size_t i = 1; i < units.size(); ++i) c.units.push_back(units[i].unit);
    cases.push_back(std::move(c));
  }
  {
    auto obus =
        codecs::SplitAV1LowOverhead(make("v.obu", small + "-pix_fmt yuv420p -c:v libaom-av1 -cpu-used 8 -g 10 -f obu"));
    ASSERT_TRUE(obus);
    CodecCase c{"av1", std::make_shared<rtp::AV1Format>(), {}, "av1", "176"};
    std::shared_ptr<unit::AV1> tu;
    for (codecs::Bytes o : *obus) {
      if (codecs::ParseAV1OBUHeader(o)->Type == codecs::kAV1OBUTemporalDelimiter) {
        tu = NewUnit<unit::AV1>(static_cast<int64_t>(c.units.size()) * 9000, 90000);
        c.units.push_back(tu);
        continue;
      }
      tu->TU.emplace_back(o.begin(), o.end());
    }
    cases.push_back(std::move(c));
  }
  cases.push_back({"vp9", std::make_shared<rtp::VP9Format>(),
                   FrameUnits<unit::VP9>(testing::SplitIVF(make("v.ivf", small + "-pix_fmt yuv420p -c:v libvpx-vp9 "
                                                                                 "-deadline realtime -cpu-used 8 -g 10 "
                                                                                 "-f ivf")),
                                         9000, 90000),
                   "vp9", "176"});
  cases.push_back({"mpeg-4 visual", std::make_shared<rtp::MPEG4VideoFormat>(),
                   FrameUnits<unit::MPEG4Video>(
                       testing::SplitMPEGVideo(make("v.m4v", small + "-pix_fmt yuv420p -c:v mpeg4 -g 10 -f m4v"), 0xB6,
                                               {0xB0, 0xB3}),
                       9000, 90000),
                   "mpeg4", "176"});
  cases.push_back({"mpeg-2 video", std::make_shared<rtp::MPEG1VideoFormat>(),
                   FrameUnits<unit::MPEG1Video>(
                       testing::SplitMPEGVideo(make("v.m2v", small + "-pix_fmt yuv420p -c:v mpeg2video -g 10 "
                                                                     "-f mpeg2video"),
                                               0x00, {0xB3, 0xB8}),
                       9000, 90000),
                   "mpeg2video", "176"});
  cases.push_back(
      {"motion jpeg", std::make_shared<rtp::MJPEGFormat>(),
       FrameUnits<unit::MJPEG>(testing::SplitJPEG(make("v.mjpeg", small + "-pix_fmt yuvj420p -c:v mjpeg -f mjpeg")),
                               9000, 90000),
       "mjpeg", "176"});
  {
    std::string ogg =
        testing::MakeMedia(dir, "a.ogg", "-f lavfi -i sine=duration=2 -ar 48000 -ac 2 -c:a libopus -f ogg");
    auto packets = testing::OggPackets(testing::AsBytes(ogg));
    CodecCase c{"opus", std::make_shared<rtp::OpusFormat>(), {}, "opus", ""};
    int64_t t = 0;
    for (size_t i = 2; i < packets.size(); ++i) {
      auto u = NewUnit<unit::Opus>(t, 48000);
      u->Packets.emplace_back(packets[i].begin(), packets[i].end());
      t += codecs::OpusPacketDuration(testing::AsBytes(packets[i]));
      c.units.push_back(u);
    }
    cases.push_back(std::move(c));
  }
  cases.push_back(
      {"mpeg-1 layer ii", std::make_shared<rtp::MPEG1AudioFormat>(),
       FrameUnits<unit::MPEG1Audio>(testing::SplitMPEGAudio(make("a.mp2",
                                                                 "-f lavfi -i sine=duration=2 -ar 48000 -ac 2 -c:a mp2 "
                                                                 "-f mp2")),
                                    2160, 90000),
       "mp3", ""});
  cases.push_back({"ac-3", std::make_shared<rtp::AC3Format>(96, 48000, 6),
                   FrameUnits<unit::AC3>(testing::SplitAC3(make("a.ac3",
                                                                "-f lavfi -i sine=duration=2 -ar 48000 "
                                                                "-ac 6 -c:a ac3 -f ac3")),
                                         1536, 48000),
                   "ac3", ""});
  cases.push_back({"g.711 a-law", std::make_shared<rtp::G711Format>(8, false),
                   FrameUnits<unit::G711>(
                       Chunks(make("a.alaw", "-f lavfi -i sine=duration=2 -ar 8000 -ac 1 -f alaw"), 160), 160, 8000),
                   "pcm_s16be", ""});
  cases.push_back(
      {"lpcm", std::make_shared<rtp::LPCMFormat>(96, 16, 44100, 2),
       FrameUnits<unit::LPCM>(Chunks(make("a.pcm", "-f lavfi -i sine=duration=2 -ar 44100 -ac 2 -f s16be"), 441 * 4),
                              441, 44100),
       "pcm_s16be", ""});

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(c.units.size(), 10u);
    WriterHarness w(Desc({c.format}), RecordFormat::kFMP4, dir.Join(c.name), 500ms, 1s);
    ASSERT_TRUE(w.Initialize());
    for (const auto& u : c.units) ASSERT_TRUE(w.Feed(0, u));
    w.Close();
    ASSERT_GE(w.completed.size(), 2u);
    for (const auto& s : w.completed) EXPECT_EQ(testing::DecodeErrors(s.Path), "") << s.Path;
    // The second file's initialisation carries what the stream showed.
    std::string info = StreamInfo(w.completed[1].Path);
    EXPECT_EQ(Field(info, "codec_name"), c.codec) << info;
    if (!c.width.empty()) {
      EXPECT_EQ(Field(info, "width"), c.width) << info;
    }
  }
}

}  // namespace
}  // namespace brisol::segments
