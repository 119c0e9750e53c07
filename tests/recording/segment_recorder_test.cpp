// The segment recorder over a real stream: restarts after a failed attempt,
// closing (also during the restart pause), an idle recorder, and its hooks.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/clock.h"
#include "lib/rtp/h264.h"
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
    rec.SetClockForTesting(clock);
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

// A recorder's writer held back (its hook blocks, as a machine busy with
// other work holds its turn): within its queue's bound (3 s here) it loses
// no picture; beyond, the queue drops the oldest pictures up to a key
// frame, so the recording goes on where it can be decoded, and says so once
// with the seconds lost and the camera's name. Judged by the pictures'
// times in the files, not by the clock.
TEST(SegmentRecorder, AHeldBackWriterLosesNothingWithinItsBoundAndDropsToAKeyFrameBeyond) {
  testing::LogCapture log;
  TempDir dir;
  constexpr int kFPS = 25;
  // 16 s at 25 pictures a second, a key frame every second.
  const auto clip = testsupport::H26xUnits(
      dir, "clip", false,
      "-f lavfi -i testsrc=size=160x120:rate=25:duration=16 -c:v libx264 -preset ultrafast -g 25 -keyint_min 25 "
      "-sc_threshold 0 -bf 0 -x264-params aud=1 -pix_fmt yuv420p",
      0);
  ASSERT_EQ(clip.size(), 16u * kFPS);

  auto media = std::make_shared<rtsp::Media>();
  media->type = "video";
  media->formats.push_back(std::make_shared<rtp::H264Format>(96));
  auto stream = std::make_shared<streaming::Stream>();
  stream->Desc.medias = {media};
  ASSERT_TRUE(stream->Initialize());

  // Files of a second each: the writer makes one as it passes each key
  // frame, where the hook holds it while `hold` is set (`held` counts).
  std::mutex mu;
  std::condition_variable cv;
  bool hold = true;
  int held = 0;
  testsupport::SeenSegments seen;
  Recorder rec;
  rec.PathFormat = dir.Path() + "/rec/%path/%Y-%m-%d_%H-%M-%S-%f";
  rec.PartDuration = 1s;
  rec.SegmentDuration = 1s;
  rec.QueueSpan = 3s;
  rec.PathName = "channel/profile";
  rec.Stream = stream;
  rec.OnSegmentCreate = [&](const std::string& p) {
    seen.Created(p);
    std::unique_lock lock(mu);
    if (!hold) return;
    held++;
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
  };
  rec.OnSegmentComplete = [&](const SegmentInfo& i) { seen.Completed(i); };
  rec.Initialize();

  const auto seconds = [](auto t) { return std::chrono::duration<double>(t - testsupport::kStartNTP).count(); };
  rtp::H264Encoder enc({.payload_type = 96, .ssrc = 1, .initial_sequence_number = 0});
  size_t next = 0;
  // Writes the clip's pictures up to (not including) `until`.
  const auto feed = [&](size_t until) {
    for (; next < until; next++) {
      const auto& u = static_cast<const unit::H264&>(*clip[next].unit);
      auto pkts = enc.Encode(u.AU);
      ASSERT_TRUE(pkts);
      for (auto& p : *pkts) {
        p->header.timestamp = static_cast<uint32_t>(u.PTS);
        stream->WriteRTPPacket(*media, *media->formats[0], p, u.NTP, u.PTS);
      }
    }
  };
  const auto set_hold = [&](bool on) {
    std::lock_guard lock(mu);
    hold = on;
    cv.notify_all();
  };
  const auto wait_held = [&](int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return held == n; });
  };
  // The writer has passed the key frame at `t` s (the file before it is
  // complete); what is fed next then adds to a queue that is nearly empty.
  const auto reached = [&](double t) {
    return WaitUntil(
        [&] {
          for (const auto& c : seen.Completed()) {
            if (seconds(c.EndTime) >= t - 0.001) return true;
          }
          return false;
        },
        30s);
  };
  // Held at its first file (1 s), the writer falls 2 s behind: within the
  // bound.
  feed(kFPS + 2);
  ASSERT_TRUE(wait_held(1));
  feed(3 * kFPS + 1);
  set_hold(false);
  ASSERT_TRUE(reached(3));
  // Held at its next file (4 s), it falls 8 s behind.
  set_hold(true);
  feed(4 * kFPS + 2);
  ASSERT_TRUE(wait_held(2));
  feed(12 * kFPS + 1);
  set_hold(false);
  ASSERT_TRUE(reached(12));
  feed(14 * kFPS + 1);
  ASSERT_TRUE(reached(14));
  feed(clip.size());
  rec.Close();

  // The pictures of the files, in the stream's time (seconds).
  struct Picture {
    double at;
    bool key;
  };
  std::vector<Picture> pictures;
  std::vector<std::string> files;
  for (const auto& segment : seen.Completed()) {
    files.push_back(segment.Path);
    // Each file from its first picture, which is at its start time.
    const auto packets = testing::ProbeVideoPackets(segment.Path);
    for (const auto& p : packets) {
      pictures.push_back(
          {seconds(segment.StartTime) + static_cast<double>(p.pts - packets.front().pts) / 90000.0, p.key});
    }
  }
  ASSERT_FALSE(pictures.empty());
  EXPECT_NEAR(pictures.front().at, 0.0, 0.001);
  EXPECT_NEAR(pictures.back().at, 16.0 - 1.0 / kFPS, 0.001);
  // One hole: every picture up to the second hold is there; the first after
  // the hole is a key frame.
  std::vector<size_t> holes;
  for (size_t i = 1; i < pictures.size(); i++) {
    if (pictures[i].at - pictures[i - 1].at > 1.5 / kFPS) holes.push_back(i);
  }
  ASSERT_EQ(holes.size(), 1u);
  const Picture& before = pictures[holes[0] - 1];
  const Picture& after = pictures[holes[0]];
  EXPECT_GE(before.at, 4.0);
  EXPECT_TRUE(after.key);
  // Only what was beyond the bound went: the writer resumed at most a key
  // frame's interval more than the bound behind the newest picture (12 s).
  EXPECT_GE(after.at, 12.0 - 3.0 - 1.0);
  double duration = 0;
  EXPECT_EQ(testsupport::ConcatDecodeErrors(dir, files, &duration), "");

  // One line, with the camera and the seconds lost (the hole less the
  // picture before it).
  EXPECT_EQ(log.Count("lost"), 1) << log.Text();
  const std::string lost = fmt::format("[WARN][recorder]: Recording channel/profile lost {:.1f}s of video",
                                       after.at - before.at - 1.0 / kFPS);
  EXPECT_TRUE(log.Contains(lost)) << lost << "\n" << log.Text();
}

}  // namespace
}  // namespace brisol::segments
