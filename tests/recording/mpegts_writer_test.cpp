// The MPEG-TS segment writer driven with units directly.
#include <gtest/gtest.h>

#include "recording/segment_support.h"
#include "support/log_capture.h"

namespace brisol::segments {
namespace {

using namespace testsupport;
using testing::TempDir;

// duration_cast drops the fraction, so 1002.67 ms reads as 1002. Expected values below are whole
// milliseconds rounded down.
int64_t Ms(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// H.264 with B-frames and AAC: files cut at key frames, each one starting
// with its key frame, clean for ffmpeg one by one and joined.
TEST(MPEGTSWriterIntegration, H264AndAACMakePlayableSegments) {
  TempDir dir;
  std::vector<uint8_t> asc;
  auto audio = AACUnits(dir, 6.5, 48000, 1, &asc);
  std::vector<std::vector<uint8_t>> params;
  // At 25 frames a second, -g 25 puts a key frame at least once a second, so a 2 s segment always
  // finds one to be cut at. With -bf 2 the decode order differs from the display order.
  auto video = H26xUnits(dir, "v", false,
                         "-f lavfi -i testsrc=size=320x240:rate=25 -t 6.5 -pix_fmt yuv420p -c:v libx264 -bf 2 -g 25 "
                         "-x264-params aud=1",
                         0, 0, &params);
  auto aac = AACFormat(asc);
  WriterHarness w(Desc({std::make_shared<rtp::H264Format>(96, 1, params[1], params[2]), aac}), RecordFormat::kMPEGTS,
                  dir.Join("rec"), 1s, 2s);
  ASSERT_TRUE(w.Initialize());
  // Interleave merges both tracks into one run of units. The assertion stops at the first unit the
  // writer refuses, so later checks never judge a half-fed recording.
  for (const auto& u : Interleave({video, audio})) ASSERT_TRUE(w.Feed(u.format, u.unit));
  w.Close();

  // Cuts at 2, 4 and 6 s turn 6.5 s of media into four files. The last one holds the remaining
  // half second and is completed by Close.
  ASSERT_EQ(w.completed.size(), 4u);
  std::vector<std::string> files;
  for (size_t i = 0; i < w.completed.size(); ++i) {
    const SegmentInfo& s = w.completed[i];
    SCOPED_TRACE(s.Path);
    files.push_back(s.Path);
    EXPECT_EQ(s.Path, w.created[i]);
    EXPECT_EQ(s.Path.substr(s.Path.size() - 3), ".ts");
    // The last file ends where the input ends, not at a cut, so its length is not held to 2 s.
    if (i + 1 < w.completed.size()) {
      EXPECT_EQ(Ms(s.Duration), 2000);
    }
    EXPECT_EQ(testing::DecodeErrors(s.Path), "");
    std::string info = StreamInfo(s.Path);
    EXPECT_NE(info.find("codec_name=h264"), std::string::npos) << info;
    EXPECT_NE(info.find("codec_name=aac"), std::string::npos) << info;
    if (i > 0) {
      auto packets = testing::ProbeVideoPackets(s.Path);
      ASSERT_FALSE(packets.empty());
      EXPECT_TRUE(packets.front().key);
    }
  }
  // The files are slices of one transport stream: joined, they play as one.
  std::string joined;
  for (const auto& f : files) joined += testing::ReadFile(f);
  testing::WriteFile(dir.Join("joined.ts"), joined);
  EXPECT_EQ(testing::DecodeErrors(dir.Join("joined.ts")), "");
  std::string info = testing::Probe(dir.Join("joined.ts"), "format=duration");
  // atof gives 0 when the field is missing or unreadable, which is far outside the tolerance, so a
  // failed probe also fails here.
  EXPECT_NEAR(std::atof(Field(info, "duration").c_str()), 6.5, 0.15) << info;
}

TEST(MPEGTSWriter, AudioOnlyIsCutAtTheFirstUnitAfterTheSegmentLength) {
  TempDir dir;
  auto aac = AACFormat({0x11, 0x90});  // AAC LC, 48 kHz, stereo
  WriterHarness w(Desc({aac}), RecordFormat::kMPEGTS, dir.Path(), 1s, 1s);
  ASSERT_TRUE(w.Initialize());
  // The timestamps count samples: 100 units of 1024 at 48 kHz last 2.13 s.
  for (int i = 0; i < 100; ++i) {
    auto u = NewUnit<unit::MPEG4Audio>(i * 1024, 48000);
    u->AUs = {{0x21, 0x10, 0x05}};
    ASSERT_TRUE(w.Feed(0, u));
  }
  w.Close();
  // Each full segment takes 47 units, so the cuts fall at units 47 and 94. The last six units form
  // the third segment, completed by Close.
  ASSERT_EQ(w.completed.size(), 3u);
  // Unit 46 starts at 981.33 ms, still inside the segment length of 1 s. Unit 47, at 1002.67 ms,
  // is the first one past it and starts the next file.
  EXPECT_EQ(Ms(w.completed[0].Duration), 1002);  // 47 units of 21.33 ms
  EXPECT_EQ(w.completed[1].StartTime, w.completed[0].EndTime);
}

// A unit larger than the write buffer reaches the file at once, before any
// part is complete.
TEST(MPEGTSWriter, AUnitLargerThanTheBufferCreatesTheFileAtOnce) {
  TempDir dir;
  WriterHarness w(Desc({std::make_shared<rtp::MPEG1VideoFormat>()}), RecordFormat::kMPEGTS, dir.Path(), 1s, 5s);
  ASSERT_TRUE(w.Initialize());
  auto small = NewUnit<unit::MPEG1Video>(0, 90000);
  small->Frame = {0, 0, 1, 0xB3, 1, 2, 3, 0, 0, 1, 0xB8, 0, 0, 1, 0};
  ASSERT_TRUE(w.Feed(0, small));
  // The small unit is only buffered so far: no file exists even though Feed succeeded.
  EXPECT_TRUE(w.created.empty());
  // 3600 ticks of a 90 kHz clock are 40 ms, far below the part length of 1 s, so only the unit's
  // size can make the file appear.
  auto big = NewUnit<unit::MPEG1Video>(3600, 90000);
  big->Frame.assign(70000, 0x55);
  big->Frame[2] = 1;
  ASSERT_TRUE(w.Feed(0, big));
  EXPECT_EQ(w.created.size(), 1u);
  w.Close();
  ASSERT_EQ(w.completed.size(), 1u);
}

TEST(MPEGTSWriter, TracksAndSkippedFormatsAreLogged) {
  auto aac_pce = AACFormat({0x11, 0x80});  // channel configuration 0
  struct Case {
    const char* name;
    std::vector<rtp::FormatPtr> formats;
    bool records;
    std::vector<std::string> lines;
  };
  // Track numbers in the messages count from 1 in the order of the formats. A skipped track does
  // not stop the recording as long as another one can be carried; with none left, Initialize
  // returns false.
  std::vector<Case> cases = {
      {"aac without configuration",
       {std::make_shared<rtp::H264Format>(), std::make_shared<rtp::MPEG4AudioFormat>()},
       true,
       {"[WARN][format_mpegts]: cam/main: skipping MPEG-4 audio track: tracks without explicit configuration are not "
        "supported",
        "[WARN][format_mpegts]: cam/main: skipping track 2 (MPEG-4 Audio)",
        "[INFO][format_mpegts]: cam/main: recording 1 track (H264)"}},
      {"aac that ADTS cannot carry",
       {std::make_shared<rtp::H265Format>(), aac_pce, std::make_shared<rtp::G711Format>()},
       true,
       {"[WARN][format_mpegts]: cam/main: skipping track 2 (MPEG-4 Audio): channel configuration 0 cannot be carried "
        "in ADTS",
        "[WARN][format_mpegts]: cam/main: skipping track 3 (G711)",
        "[INFO][format_mpegts]: cam/main: recording 1 track (H265)"}},
      {"nothing recordable",
       {std::make_shared<rtp::VP9Format>(), std::make_shared<rtp::LPCMFormat>()},
       false,
       {"[WARN][format_mpegts]: cam/main: no supported tracks found, skipping recording"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture has to exist before Initialize runs, as the lines about tracks are checked right
    // after that call.
    testing::LogCapture log;
    TempDir dir;
    WriterHarness w(Desc(c.formats), RecordFormat::kMPEGTS, dir.Path());
    EXPECT_EQ(w.Initialize(), c.records);
    // Each line must appear exactly once, so a repeated warning fails just as a missing one does.
    for (const auto& line : c.lines) EXPECT_EQ(log.Count(line), 1) << line << "\n" << log.Text();
    w.Close();
  }
}

TEST(MPEGTSWriter, ReorderedMPEG4VideoFramesEndTheRecording) {
  TempDir dir;
  WriterHarness w(Desc({std::make_shared<rtp::MPEG4VideoFormat>()}), RecordFormat::kMPEGTS, dir.Path());
  ASSERT_TRUE(w.Initialize());
  Status last = Ok();
  // The third timestamp steps back from 40 ms to 20 ms, as display times do in decode order when
  // there are B-frames. Only the result of this last Feed is kept and checked.
  for (int64_t pts : {0, 3600, 1800}) {
    auto u = NewUnit<unit::MPEG4Video>(pts, 90000);
    u->Frame = {0, 0, 1, 0xB6, 0x10};
    last = w.Feed(0, u);
  }
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().Message(), "MPEG-4 Video streams with B-frames are not supported (yet)");
  w.Close();
}

}  // namespace
}  // namespace brisol::segments
