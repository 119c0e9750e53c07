// The segment recorder over a real stream: restarts after a failed attempt,
// closing (also during the restart pause), an idle recorder, and its hooks.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/clock.h"
#include "recording/segment_support.h"
#include "recording/segments/recorder.h"
#include "streaming/stream.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace brisol::segments {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::WaitUntil;

const unit::NTPTime kNTP = unit::NTPTime(std::chrono::seconds(1'750'000'000));

std::shared_ptr<streaming::Stream> NewStream(rtp::FormatPtr format) {
  auto media = std::make_shared<rtsp::Media>();
  media->type = "audio";
  media->formats.push_back(std::move(format));
  auto s = std::make_shared<streaming::Stream>();
  s->Desc.medias = {media};
  EXPECT_TRUE(s->Initialize());
  return s;
}

// Writes 20 ms G.711 packets into the stream's only format.
class G711Source {
 public:
  explicit G711Source(streaming::Stream& s) : s_(s) {}
  void Write(int n = 1, int64_t jump = 0) {
    pts_ += jump;
    for (int i = 0; i < n; ++i) {
      auto p = std::make_shared<rtp::Packet>();
      p->header.payload_type = 0;
      p->header.sequence_number = seq_++;
      p->header.timestamp = static_cast<uint32_t>(pts_);
      p->payload.assign(160, 0xd5);
      const auto& media = *s_.Desc.medias[0];
      s_.WriteRTPPacket(media, *media.formats[0], p, kNTP + std::chrono::microseconds(pts_ * 125), pts_);
      pts_ += 160;
    }
  }

 private:
  streaming::Stream& s_;
  uint16_t seq_ = 0;
  int64_t pts_ = 0;
};

struct Rig {
  TempDir dir;
  FakeClock clock;
  testsupport::SeenSegments seen;
  std::shared_ptr<streaming::Stream> stream = NewStream(std::make_shared<rtp::G711Format>());
  Recorder rec;

  Rig() {
    rec.PathFormat = dir.Path() + "/%path/%Y-%m-%d_%H-%M-%S-%f";
    rec.PartDuration = 200ms;
    rec.SegmentDuration = 1s;
    rec.PathName = "channel/profile";
    rec.Stream = stream;
    rec.OnSegmentCreate = [this](const std::string& p) { seen.Created(p); };
    rec.OnSegmentComplete = [this](const SegmentInfo& i) { seen.Completed(i); };
    rec.SetClock(clock);
  }
};

// A failed attempt completes its open segment, and a new attempt starts
// writing new files after the 2 s pause; closing completes the last one.
TEST(SegmentRecorder, RestartsTwoSecondsAfterAFailedAttempt) {
  testing::LogCapture log;
  Rig s;
  s.rec.Initialize();
  G711Source src(*s.stream);
  src.Write(20);  // 400 ms: the first parts make the file
  ASSERT_TRUE(WaitUntil([&] { return s.seen.CreatedCount() == 1; }));
  EXPECT_EQ(s.seen.Created()[0].rfind(s.dir.Path() + "/channel/profile/", 0), 0u) << s.seen.Created()[0];
  EXPECT_EQ(s.seen.Created()[0].substr(s.seen.Created()[0].size() - 4), ".mp4");

  // A jump of days in the stream's clock: no sample can last that long.
  src.Write(1, int64_t{1} << 33);
  ASSERT_TRUE(WaitUntil([&] { return s.seen.CompletedCount() == 1; }));
  ASSERT_TRUE(WaitUntil([&] {
    return log.Contains("[ERROR][recorder_instance]: Recording channel/profile failed: track 1: a sample lasts");
  }));
  EXPECT_EQ(s.seen.Completed()[0].Path, s.seen.Created()[0]);

  // Nothing is recorded during the pause.
  src.Write(20);
  EXPECT_FALSE(WaitUntil([&] { return s.seen.CreatedCount() > 1; }, 300ms));
  EXPECT_EQ(log.Count("recording 1 track (G711)"), 1);
  // Then a new attempt starts and records again. (The recorder reads in
  // batches: the media is written once the attempt is there, so that it
  // makes one file, not several at once.)
  auto paused = 0ms;
  ASSERT_TRUE(WaitUntil([&] {
    s.clock.Advance(100ms);
    paused += 100ms;
    return log.Count("recording 1 track (G711)") == 2;
  }));
  EXPECT_GE(paused, 2s);
  src.Write(20);
  ASSERT_TRUE(WaitUntil([&] { return s.seen.CreatedCount() == 2; }));

  s.rec.Close();
  EXPECT_EQ(log.Count("[INFO][recorder]: Stopped recording channel/profile"), 1);
  ASSERT_EQ(s.seen.CompletedCount(), 2u);
  EXPECT_EQ(s.seen.Completed()[1].Path, s.seen.Created()[1]);
  EXPECT_GT(s.seen.Completed()[1].StartTime, s.seen.Completed()[0].EndTime);
  s.rec.Close();  // once is enough; again does nothing
}

TEST(SegmentRecorder, CloseDuringThePauseStartsNoNewAttempt) {
  testing::LogCapture log;
  Rig s;
  s.rec.Initialize();
  G711Source src(*s.stream);
  src.Write(20);
  src.Write(1, int64_t{1} << 33);
  ASSERT_TRUE(WaitUntil([&] { return s.seen.CompletedCount() == 1; }));
  s.rec.Close();
  s.clock.Advance(5s);
  EXPECT_EQ(log.Count("recording 1 track (G711)"), 1);
}

// A stream with nothing recordable: one warning, no file, no restart.
TEST(SegmentRecorder, NothingRecordableLeavesItIdle) {
  testing::LogCapture log;
  Rig s;
  s.stream = NewStream(std::make_shared<rtp::VP8Format>());
  s.rec.Stream = s.stream;
  s.rec.Initialize();
  s.clock.Advance(10s);
  s.rec.Close();
  EXPECT_EQ(log.Count("[WARN][format_fmp4]: channel/profile: no supported tracks found, skipping recording"), 1);
  EXPECT_EQ(s.seen.CreatedCount(), 0u);
}

// The completion hook can be swapped from any task, even from inside a
// hook, and the swap hands back the hook it replaced.
TEST(SegmentRecorder, CompletionHookSwaps) {
  Rig s;
  std::atomic<int> outer{0};
  SegmentCompleteHook previous;
  auto installed = s.rec.SetOnSegmentComplete([&](const SegmentInfo& i) {
    ++outer;
    previous(i);
    // Put the original back from inside the hook.
    s.rec.SetOnSegmentComplete(previous);
  });
  previous = installed;
  s.rec.Initialize();
  G711Source src(*s.stream);
  src.Write(60);  // 1.2 s: the first segment is cut at 1 s
  ASSERT_TRUE(WaitUntil([&] { return s.seen.CompletedCount() == 1; }));
  EXPECT_EQ(outer, 1);
  src.Write(60);
  ASSERT_TRUE(WaitUntil([&] { return s.seen.CompletedCount() == 2; }));
  EXPECT_EQ(outer, 1);
  s.rec.Close();
}

TEST(SegmentRecorder, MPEGTSSegmentsOfAStream) {
  Rig s;
  s.stream = NewStream(std::make_shared<rtp::MPEG1AudioFormat>());
  s.rec.Stream = s.stream;
  s.rec.Format = RecordFormat::kMPEGTS;
  s.rec.Initialize();
  // MPEG-1 layer II frames at 48 kHz in RTP (a 4-byte header before them).
  const auto& media = *s.stream->Desc.medias[0];
  for (int i = 0; i < 60; ++i) {
    auto p = std::make_shared<rtp::Packet>();
    p->header.payload_type = 14;
    p->header.sequence_number = static_cast<uint16_t>(i);
    p->header.timestamp = static_cast<uint32_t>(i * 2160);
    p->header.marker = true;
    p->payload = {0, 0, 0, 0, 0xFF, 0xFD, 0x84, 0x04};
    p->payload.resize(4 + 384);
    s.stream->WriteRTPPacket(media, *media.formats[0], p, kNTP + std::chrono::milliseconds(i * 24), i * 2160);
  }
  ASSERT_TRUE(WaitUntil([&] { return s.seen.CompletedCount() == 1; }));
  s.rec.Close();
  auto done = s.seen.Completed();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].Path.substr(done[0].Path.size() - 3), ".ts");
  EXPECT_EQ(done[0].Duration, 1008ms);  // the first frame at or after 1 s
}

}  // namespace
}  // namespace brisol::segments
