#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <ctime>

#include <filesystem>
#include <future>
#include <mutex>

#include "base/uuid.h"
#include "logger/logger.h"
#include "recording/event_fakes.h"
#include "recording/events/clip_journal.h"
#include "recording/events/recorder.h"
#include "recording/events/segment_pins.h"
#include "support/file_permissions.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace brisol::events {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brisol::testing::TempDir;
using brisol::testing::WaitUntil;
using events::testing::FakeRenderer;
using events::testing::FakeSegmentRecorder;
using segments::SegmentInfo;

// The file name of a clip starting at `t` ("event_2025-03-05_14-03-07.mp4",
// local time).
std::string ClipNameAt(SysTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &tm);
  return std::string("event_") + stamp + ".mp4";
}

int Occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

class RefusingPool : public JobSubmitter {
 public:
  bool Submit(RenderJob) override { return false; }
};

// A pool whose Submit waits until released, as its look at the disk does on
// a stalled one; then it refuses.
class StalledPool : public JobSubmitter {
 public:
  bool Submit(RenderJob) override {
    std::unique_lock lock(mu_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return false;
  }
  bool WaitEntered() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

class EventRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)logger::Initialize({.console = false, .directory = dir_.Join("logs"), .level = logger::Level::kDebug});
    seg_dir_ = dir_.Join("segments/ch/pr");
    fs::create_directories(seg_dir_);
    segrec_ = std::make_unique<FakeSegmentRecorder>(seg_dir_ + "/%Y-%m-%d_%H-%M-%S-%f");
    renderer_ = std::make_shared<FakeRenderer>();
  }

  Config DefaultConfig() {
    return Config{.PreBufferDuration = 5s,
                  .PostBufferDuration = 5s,
                  .DebounceTimeout = 10s,
                  .OutputPath = dir_.Join("events"),
                  .SegmentDuration = 5s,
                  .MaxSegments = 5};
  }

  std::shared_ptr<Recorder> Make(Config cfg, JobSubmitter* jobs = nullptr) {
    std::vector<CompletedClip>* clips = &clips_;
    std::mutex* mu = &clips_mu_;
    auto r = NewRecorder(
        "ch/pr", segrec_.get(), std::move(cfg), renderer_, jobs,
        [clips, mu](const CompletedClip& c) {
          std::lock_guard lock(*mu);
          clips->push_back(c);
        },
        &clock_);
    EXPECT_TRUE(r->Start());
    return r;
  }

  // For the next case of a table: no clips, a segment folder without the
  // files of the cases before, a new renderer.
  void StartAfresh() {
    clips_.clear();
    seg_dir_ = dir_.Join("segments/" + std::to_string(++cases_run_));
    segrec_ = std::make_unique<FakeSegmentRecorder>(seg_dir_ + "/%Y-%m-%d_%H-%M-%S-%f");
    renderer_ = std::make_shared<FakeRenderer>();
  }

  // A closed 5 s segment starting `offset` after T0, with a real file.
  SegmentInfo Segment(std::chrono::seconds offset, std::chrono::seconds length = 5s) {
    return segrec_->Segment(T0 + offset, length);
  }

  void Motion(Recorder& r, std::chrono::seconds at) { r.TriggerEvent({.Timestamp = T0 + at}); }

  // Motion at `at` opens a session that the 1 s debounce closes; the segment
  // starting at `closing` covers it and its render starts and is held; then
  // the 5 s segments numbered `from` to `to` (excluded) close meanwhile.
  void HoldRenderOfSession(Recorder& r, std::chrono::seconds at, std::chrono::seconds closing, int from, int to) {
    renderer_->hold = true;
    Motion(r, at);
    ASSERT_TRUE(WaitUntil([&] { return r.GetState() == State::kRecordingEvents; }));
    clock_.Advance(1s);
    segrec_->Complete(Segment(closing));
    ASSERT_TRUE(WaitUntil([&] { return r.GetState() == State::kRenderingClip; }));
    for (int i = from; i < to; ++i) segrec_->Complete(Segment(std::chrono::seconds(5 * i)));
  }

  // Motion at `at` opens a session that the 1 s debounce closes; its clip is
  // the `n`th.
  void RecordEpisode(Recorder& r, std::chrono::seconds at, size_t n) {
    Motion(r, at);
    ASSERT_TRUE(WaitUntil([&] { return r.GetState() == State::kRecordingEvents; }));
    clock_.Advance(1s);
    ASSERT_TRUE(WaitUntil([&] { return ClipCount() == n; }));
  }

  size_t ClipCount() {
    std::lock_guard lock(clips_mu_);
    return clips_.size();
  }

  size_t FilesInSegmentDir() {
    return static_cast<size_t>(std::distance(fs::directory_iterator(seg_dir_), fs::directory_iterator()));
  }

  const SysTime T0 = SysTime(std::chrono::seconds(1'741'000'000));
  TempDir dir_;
  std::string seg_dir_;
  FakeClock clock_;
  std::unique_ptr<FakeSegmentRecorder> segrec_;
  std::shared_ptr<FakeRenderer> renderer_;
  std::mutex clips_mu_;
  std::vector<CompletedClip> clips_;
  int cases_run_ = 0;
};

TEST_F(EventRecorderTest, SessionWaitsForCoverageThenRendersOneClip) {
  auto r = Make(DefaultConfig());
  EXPECT_EQ(r->GetState(), State::kWaitingForEvents);
  for (int i = 0; i < 4; ++i) segrec_->Complete(Segment(std::chrono::seconds(5 * i)));  // covers 0..20
  Motion(*r, 12s);
  ASSERT_TRUE(WaitUntil([&] { return r->GetState() == State::kRecordingEvents; }));
  Motion(*r, 15s);
  ASSERT_TRUE(WaitUntil([&] { return r->GetRecordingInfo().lastEventTime == T0 + 15s; }));
  EXPECT_EQ(*r->GetRecordingInfo().eventStartTime, T0 + 12s);

  clock_.Advance(10s);  // debounce: clip end = 15 + 5 = 20, already covered
  ASSERT_TRUE(WaitUntil([&] { return ClipCount() == 1; }));
  EXPECT_EQ(r->GetState(), State::kWaitingForEvents);
  const ClipPlan& plan = renderer_->plans.at(0);
  EXPECT_EQ(plan.ClipStart, T0 + 7s);
  EXPECT_EQ(plan.ClipEnd, T0 + 20s);
  EXPECT_EQ(plan.SourceOffset, 2s);
  EXPECT_EQ(plan.Duration, 13s);
  ASSERT_EQ(plan.Segments.size(), 3u);  // 5..10, 10..15, 15..20
  EXPECT_TRUE(fs::path(clips_[0].FilePath).parent_path().string().ends_with("/events/ch_pr"));
  EXPECT_TRUE(clips_[0].FileName.starts_with("event_"));
  EXPECT_EQ(clips_[0].EventStart, T0 + 7s);
  // Its record waits beside it for the upload.
  auto journal = ReadClipJournal(ClipJournalPath(clips_[0].FilePath));
  ASSERT_TRUE(journal) << journal.error().Message();
  EXPECT_EQ(journal->Stage, ClipStage::kRendered);
  EXPECT_EQ(journal->StreamID, "ch/pr");
  // The clip is handed on under its record's identity.
  EXPECT_TRUE(IsUUID(journal->ID)) << journal->ID;
  EXPECT_EQ(clips_[0].ID, journal->ID);
  r->Stop();
  EXPECT_FALSE(segrec_->HasHook());  // the previous (empty) hook is back
}

TEST_F(EventRecorderTest, WaitsForASegmentReachingTheClipEnd) {
  auto r = Make(DefaultConfig());
  segrec_->Complete(Segment(0s));
  Motion(*r, 3s);
  ASSERT_TRUE(WaitUntil([&] { return r->GetState() == State::kRecordingEvents; }));
  clock_.Advance(10s);
  EXPECT_EQ(r->GetState(), State::kWaitingForCoverage);  // needs coverage to 8 s
  segrec_->Complete(Segment(5s));                        // ends at 10 s
  ASSERT_TRUE(WaitUntil([&] { return ClipCount() == 1; }));
  EXPECT_EQ(renderer_->plans[0].ClipStart, T0);  // clamped to the oldest segment
  EXPECT_EQ(renderer_->plans[0].ClipEnd, T0 + 8s);
}

TEST_F(EventRecorderTest, LongestAndShortestClip) {
  Config cfg = DefaultConfig();
  cfg.MaxClipDuration = 300s;
  cfg.DebounceTimeout = 1s;
  auto r = Make(cfg);
  // Motion for 400 s from t=10; segments covering 0..420 close meanwhile
  // (an open session keeps all its clip can use).
  segrec_->Complete(Segment(0s));
  Motion(*r, 10s);
  ASSERT_TRUE(WaitUntil([&] { return r->GetState() == State::kRecordingEvents; }));
  for (int i = 1; i < 84; ++i) segrec_->Complete(Segment(std::chrono::seconds(5 * i)));
  for (int t = 20; t <= 410; t += 10) Motion(*r, std::chrono::seconds(t));
  ASSERT_TRUE(WaitUntil([&] { return r->GetRecordingInfo().lastEventTime == T0 + 410s; }));
  clock_.Advance(1s);
  // The window (5 s to 415 s) is longer than the longest clip: its first
  // 300 s are one clip, the rest the next.
  ASSERT_TRUE(WaitUntil([&] { return ClipCount() == 2; }));
  EXPECT_EQ(renderer_->plans[0].ClipStart, T0 + 5s);
  EXPECT_EQ(renderer_->plans[0].Duration, 300s);
  EXPECT_EQ(renderer_->plans[1].ClipStart, T0 + 305s);
  EXPECT_EQ(renderer_->plans[1].Duration, 110s);

  // Shortest clip: a 1 s window widens to 3 s only when the segments reach.
  Config shortest = DefaultConfig();
  shortest.PreBufferDuration = 0s;
  shortest.PostBufferDuration = 1s;
  shortest.MinClipDuration = 3s;
  shortest.DebounceTimeout = 1s;
  r->ApplyConfig(shortest);
  Motion(*r, 1000s);
  ASSERT_TRUE(WaitUntil([&] { return r->GetState() == State::kRecordingEvents; }));
  segrec_->Complete(Segment(1000s, 10s));
  clock_.Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return ClipCount() == 3; }));
  EXPECT_EQ(renderer_->plans[2].Duration, 3s);

  Motion(*r, 2000s);
  ASSERT_TRUE(WaitUntil([&] { return r->GetState() == State::kRecordingEvents; }));
  segrec_->Complete(Segment(1999s, 2s));  // ends at 2001: no room to widen
  clock_.Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return ClipCount() == 4; }));
  EXPECT_EQ(renderer_->plans[3].Duration, 1s);
}

TEST_F(EventRecorderTest, IdleTrimKeepsTheWindowButNeverUnderAnOpenSession) {
  Config cfg = DefaultConfig();
  cfg.DebounceTimeout = 1s;
  auto r = Make(cfg);
  for (int i = 0; i < 12; ++i) segrec_->Complete(Segment(std::chrono::seconds(5 * i)));
  EXPECT_EQ(r->GetSegmentCount(), 5);
  EXPECT_EQ(FilesInSegmentDir(), 5u);

  // A long render of session 1 finishes while session 2 is open: the
  // segments session 2's pre-roll needs must survive.
  HoldRenderOfSession(*r, 58s, 60s, 13, 20);
  Motion(*r, 99s);  // session 2
  ASSERT_TRUE(WaitUntil([&] { return r->GetState() == State::kRecordingEvents; }));
  renderer_->hold = false;
  ASSERT_TRUE(WaitUntil([&] { return ClipCount() == 1; }));
  EXPECT_EQ(r->GetState(), State::kRecordingEvents);
  EXPECT_EQ(r->GetSegmentCount(), 13);  // nothing trimmed
  clock_.Advance(1s);
  segrec_->Complete(Segment(100s));
  ASSERT_TRUE(WaitUntil([&] { return ClipCount() == 2; }));
  EXPECT_EQ(renderer_->plans[1].ClipStart, T0 + 94s);
  ASSERT_TRUE(WaitUntil([&] { return r->GetSegmentCount() == 5; }));
  EXPECT_EQ(FilesInSegmentDir(), 5u);
}

// A scene that never stops moving: each time the session reaches the
// longest clip, its clip is handed out and a new session goes on from that
// instant, so the clips follow each other without a gap; the segments each
// clip has taken go, so the folder stays bounded however long the motion
// lasts.
TEST_F(EventRecorderTest, EndlessMotionGivesClipsBackToBackAndAFolderBounded) {
  Config cfg = DefaultConfig();
  cfg.MaxClipDuration = 60s;
  auto r = Make(cfg);
  // A clip's window with the segment past it, and the newest idle window.
  const size_t bound = 60 / 5 + 1 + static_cast<size_t>(IdleWindow(cfg));
  segrec_->Complete(Segment(0s));
  size_t most = 0;
  for (int i = 1; i <= 120; ++i) {  // ten minutes of motion, the first at 5 s
    Motion(*r, std::chrono::seconds(5 * i));
    ASSERT_TRUE(WaitUntil([&] { return r->GetRecordingInfo().lastEventTime == T0 + std::chrono::seconds(5 * i); }));
    segrec_->Complete(Segment(std::chrono::seconds(5 * i)));
    // A clip is cut once a segment reaches past each minute of the window;
    // its render is done before the next segment closes (renders take
    // less than a segment's length).
    ASSERT_TRUE(WaitUntil([&] { return ClipCount() == static_cast<size_t>((5 * i + 4) / 60); }));
    most = std::max(most, FilesInSegmentDir());
  }
  EXPECT_LE(most, bound);
  EXPECT_LE(static_cast<size_t>(r->GetSegmentCount()), bound);
  EXPECT_EQ(r->GetState(), State::kRecordingEvents);

  clock_.Advance(cfg.DebounceTimeout);  // the motion ends; the last segment reaches its post-roll
  // Ten clips of 60 s from the pre-roll of the first motion (at 0 s), then
  // the last 5 s.
  ASSERT_TRUE(WaitUntil([&] { return ClipCount() == 11; }));
  SysTime expected_start = T0;
  for (size_t i = 0; i < 11; ++i) {
    SCOPED_TRACE(i);
    const ClipPlan plan = renderer_->Plan(i);
    EXPECT_EQ(plan.ClipStart, expected_start);
    EXPECT_EQ(plan.Duration, i < 10 ? 60s : 5s);
    EXPECT_GE(plan.Segments.back().EndTime, plan.ClipEnd);
    expected_start = plan.ClipEnd;
  }
  EXPECT_EQ(expected_start, T0 + 605s);
  EXPECT_TRUE(renderer_->missing.empty()) << "no segment went before its clip took it";
  ASSERT_TRUE(WaitUntil([&] { return FilesInSegmentDir() == static_cast<size_t>(IdleWindow(cfg)); }));
  EXPECT_EQ(r->GetState(), State::kWaitingForEvents);
}

// A session open at the stop becomes a clip of what was recorded of it,
// handed out without Stop waiting for it; other states give nothing.
TEST_F(EventRecorderTest, StopTurnsAnOpenSessionIntoAClip) {
  struct Case {
    const char* name;
    std::chrono::seconds pre, post, shortest;
    std::vector<std::chrono::seconds> motions;  // none: no session at the stop
    bool debounce_expired;                      // waiting for coverage at the stop
    int closed_segments;                        // 5 s each, from T0
    std::optional<std::pair<std::chrono::seconds, std::chrono::seconds>> clip;
  } cases[] = {
      {"recording: ends at the last closed segment", 5s, 5s, 0s, {12s, 18s}, false, 4, {{7s, 20s}}},
      {"waiting for coverage: ends at the last closed segment", 5s, 5s, 0s, {12s}, true, 3, {{7s, 15s}}},
      {"short: widened into closed segments past its window", 0s, 1s, 10s, {12s}, false, 5, {{12s, 22s}}},
      {"short: not widened beyond what was recorded", 0s, 1s, 20s, {12s}, false, 5, {{12s, 13s}}},
      {"window beyond every segment: no clip", 5s, 5s, 0s, {100s}, false, 4, std::nullopt},
      {"no session: nothing", 5s, 5s, 0s, {}, false, 4, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartAfresh();
    renderer_->hold = true;
    Config cfg = DefaultConfig();
    cfg.PreBufferDuration = c.pre;
    cfg.PostBufferDuration = c.post;
    cfg.MinClipDuration = c.shortest;
    auto r = Make(cfg);
    for (int i = 0; i < c.closed_segments; ++i) segrec_->Complete(Segment(std::chrono::seconds(5 * i)));
    for (auto at : c.motions) Motion(*r, at);
    if (!c.motions.empty()) {
      ASSERT_TRUE(WaitUntil([&] { return r->GetRecordingInfo().lastEventTime == T0 + c.motions.back(); }));
    }
    if (c.debounce_expired) {
      clock_.Advance(cfg.DebounceTimeout);
      ASSERT_EQ(r->GetState(), State::kWaitingForCoverage);
    }
    ASSERT_TRUE(r->Stop());  // returns while the render is held
    if (!c.clip) {
      EXPECT_EQ(r->GetState(), State::kWaitingForEvents);
      EXPECT_EQ(renderer_->Count(), 0u);
      continue;
    }
    EXPECT_EQ(r->GetState(), State::kRenderingClip);
    renderer_->hold = false;
    ASSERT_TRUE(WaitUntil([&] { return ClipCount() == 1; }));
    EXPECT_EQ(clips_[0].EventStart, T0 + c.clip->first);
    EXPECT_EQ(clips_[0].EventEnd, T0 + c.clip->second);
    ClipPlan plan = renderer_->Plan(0);
    EXPECT_EQ(plan.Duration, c.clip->second - c.clip->first);
    EXPECT_GE(plan.Segments.back().EndTime, plan.ClipEnd);  // the listed files reach the end
    EXPECT_EQ(r->GetState(), State::kWaitingForEvents);

    // Stopped for good: no second start, no new session.
    EXPECT_EQ(r->Start().error().Message(), "event recorder already started");
    Motion(*r, 200s);
    ASSERT_TRUE(r->Stop());
    EXPECT_EQ(r->GetState(), State::kWaitingForEvents);
    EXPECT_EQ(renderer_->Count(), 1u);
  }
  EXPECT_NE(
      brisol::testing::ReadFile(dir_.Join("logs/app.log")).find("No segments available to build event clip for ch/pr"),
      std::string::npos);
}

// A render handed out before the stop still reaches the handler; the
// stopped recorder then deletes nothing, even beyond its idle window.
TEST_F(EventRecorderTest, StoppedRecorderFinishesItsRenderAndTrimsNothing) {
  Config cfg = DefaultConfig();
  cfg.DebounceTimeout = 1s;
  auto r = Make(cfg);
  segrec_->Complete(Segment(0s));
  HoldRenderOfSession(*r, 2s, 5s, 2, 10);
  ASSERT_TRUE(r->Stop());
  EXPECT_EQ(r->GetState(), State::kRenderingClip);
  renderer_->hold = false;
  ASSERT_TRUE(WaitUntil([&] { return ClipCount() == 1; }));
  EXPECT_EQ(renderer_->Count(), 1u);
  EXPECT_EQ(FilesInSegmentDir(), 10u);
}

TEST_F(EventRecorderTest, ExistingSegmentsAreLoadedOnceAndTrimmed) {
  for (int i = 0; i < 8; ++i) Segment(std::chrono::seconds(5 * i));
  brisol::testing::WriteFile(seg_dir_ + "/notes.txt", "kept");
  auto r = Make(DefaultConfig());
  EXPECT_EQ(r->GetSegmentCount(), 5);
  EXPECT_EQ(FilesInSegmentDir(), 6u);
  // The newest file was still open at start; closing it is the same file.
  segrec_->Complete(Segment(35s));
  EXPECT_EQ(r->GetSegmentCount(), 5);
}

TEST_F(EventRecorderTest, IdleWindow) {
  struct Case {
    int max_segments;
    std::chrono::seconds pre, seg;
    int want;
  } cases[] = {{5, 5s, 5s, 5}, {5, 30s, 5s, 8}, {0, 0s, 5s, 10}, {3, 0s, 0s, 3}};
  for (const auto& c : cases) {
    Config cfg{.PreBufferDuration = c.pre, .SegmentDuration = c.seg, .MaxSegments = c.max_segments};
    EXPECT_EQ(IdleWindow(cfg), c.want);
  }
}

TEST_F(EventRecorderTest, RefusalsAndFailures) {
  // Refused by a stopped pool: the clip's record stays for the next start.
  RefusingPool refusing;
  auto r = Make(DefaultConfig(), &refusing);
  segrec_->Complete(Segment(0s, 30s));
  Motion(*r, 10s);
  ASSERT_TRUE(WaitUntil([&] { return r->GetState() == State::kRecordingEvents; }));
  clock_.Advance(10s);
  EXPECT_EQ(r->GetState(), State::kWaitingForEvents);
  EXPECT_EQ(renderer_->Count(), 0u);
  EXPECT_TRUE(HasClipJournal(dir_.Join("events/ch_pr/" + ClipNameAt(T0 + 5s))));
  r->Stop();

  // A failed render hands on no clip and returns to waiting.
  auto r2 = NewRecorder("ch/pr", segrec_.get(), DefaultConfig(), renderer_, nullptr, nullptr, &clock_);
  ASSERT_TRUE(r2->Start());
  renderer_->fail = true;
  segrec_->Complete(Segment(100s, 30s));
  Motion(*r2, 110s);
  ASSERT_TRUE(WaitUntil([&] { return r2->GetState() == State::kRecordingEvents; }));
  clock_.Advance(10s);
  ASSERT_TRUE(WaitUntil([&] { return r2->GetState() == State::kWaitingForEvents; }));
  EXPECT_EQ(ClipCount(), 0u);
  EXPECT_EQ(r2->Start().error().Message(), "event recorder already started");

  auto no_source = NewRecorder("a/b", nullptr, DefaultConfig());
  EXPECT_EQ(no_source->Start().error().Message(), "event recorder requires a segment recorder for a/b");
}

// Handing a clip out touches the disk (its record, the pool's look at the
// free space): a stalled disk holds the thread whose segment closed the
// session, never the recorder's other callers.
TEST_F(EventRecorderTest, AStalledHandOutHoldsNoOtherCaller) {
  StalledPool pool;
  Config cfg = DefaultConfig();
  cfg.DebounceTimeout = 1s;
  auto r = Make(cfg, &pool);
  segrec_->Complete(Segment(0s));
  Motion(*r, 2s);
  ASSERT_TRUE(WaitUntil([&] { return r->GetState() == State::kRecordingEvents; }));
  clock_.Advance(1s);
  std::jthread closing([&] { segrec_->Complete(Segment(5s)); });
  struct Released {
    StalledPool& pool;
    ~Released() { pool.Release(); }
  } released{pool};
  ASSERT_TRUE(pool.WaitEntered());
  auto info = std::async(std::launch::async, [&] { return r->GetRecordingInfo(); });
  // Generous: a loaded machine; the fault waits for as long as the disk.
  const bool answered = info.wait_for(10s) == std::future_status::ready;
  pool.Release();
  EXPECT_TRUE(answered) << "a caller waited for the hand-out";
  EXPECT_EQ(info.get().state, "rendering_clip");
  closing.join();
  EXPECT_EQ(r->GetState(), State::kWaitingForEvents) << "the refused clip waits for the next start";
  ASSERT_TRUE(r->Stop());
}

TEST_F(EventRecorderTest, FullEventQueueDropsTheTrigger) {
  auto r = NewRecorder("ch/pr", segrec_.get(), DefaultConfig(), renderer_, nullptr, nullptr, &clock_);
  // Not started: nothing drains the queue.
  for (int i = 0; i < 101; ++i) Motion(*r, std::chrono::seconds(i));
  std::string log = brisol::testing::ReadFile(dir_.Join("logs/app.log"));
  EXPECT_NE(log.find("Event channel full, dropping event for stream ch/pr"), std::string::npos);
  size_t first = log.find("Event channel full");
  EXPECT_EQ(log.find("Event channel full", first + 1), std::string::npos);  // only the 101st
}

TEST_F(EventRecorderTest, ClipsInTheSameSecondGetDistinctNames) {
  Config cfg = DefaultConfig();
  cfg.DebounceTimeout = 1s;
  cfg.PreBufferDuration = 100s;  // both windows clamp to the oldest segment
  auto r = Make(cfg);
  segrec_->Complete(Segment(0s, 60s));
  ASSERT_NO_FATAL_FAILURE(RecordEpisode(*r, 10s, 1));
  ASSERT_NO_FATAL_FAILURE(RecordEpisode(*r, 20s, 2));
  EXPECT_NE(clips_[0].FilePath, clips_[1].FilePath);
  EXPECT_TRUE(clips_[1].FileName.ends_with("_1.mp4")) << clips_[1].FileName;
}

// An entry of the clip folder that cannot be read (a loop of links, which
// no user may follow; a record a daemon that is not root may not read)
// may be a clip of its own: its name is left to it and the next is used.
TEST_F(EventRecorderTest, UnreadableEntryKeepsItsNameAndTheNextIsUsed) {
  struct Case {
    const char* name;
    bool as_user;  // run without the rights that pass over file permissions
  } cases[] = {{"a loop of links", false}, {"a record it may not read", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clips_.clear();
    Config cfg = DefaultConfig();
    cfg.DebounceTimeout = 1s;
    auto r = Make(cfg);
    segrec_->Complete(Segment(0s, 60s));
    const std::string taken = r->OutputDir() + "/" + ClipNameAt(T0 + 5s);  // motion at 10 s, 5 s pre-roll
    if (c.as_user) {
      brisol::testing::WriteFile(ClipJournalPath(taken), "{}");
      ASSERT_EQ(::chmod(ClipJournalPath(taken).c_str(), 0), 0);
    } else {
      fs::create_symlink(fs::path(ClipJournalPath(taken)).filename(), ClipJournalPath(taken));
    }
    Motion(*r, 10s);
    ASSERT_TRUE(WaitUntil([&] { return r->GetState() == State::kRecordingEvents; }));
    auto closed = brisol::testing::RunBoundByFilePermissions([&] {
      if (c.as_user) {
        clock_.Advance(1s);
      }
    });
    closed.get();
    if (!c.as_user) clock_.Advance(1s);
    ASSERT_TRUE(WaitUntil([&] { return ClipCount() == 1; }));
    EXPECT_EQ(clips_[0].FilePath, fs::path(taken).replace_extension().string() + "_1.mp4");
    EXPECT_TRUE(fs::is_symlink(ClipJournalPath(taken)) || fs::exists(ClipJournalPath(taken))) << "left alone";
    ASSERT_TRUE(r->Stop());
    fs::remove_all(r->OutputDir());
  }
}

// A clip folder that cannot be used at all (EACCES here; EIO on a failing
// card alike) holds the clip back with one error, its segments kept: when
// the folder comes back, the next segment to close makes it; when it stays
// unusable for ten minutes, or at the stop, the clip is dropped with an
// error and its segments go. The recorder, its lock and its stop go on.
TEST_F(EventRecorderTest, UnusableClipFolderHoldsTheClipBack) {
  enum Ending { kComesBack, kStaysUnusable, kStop };
  struct Case {
    const char* name;
    Ending ending;
  } cases[] = {{"comes back", kComesBack}, {"stays unusable", kStaysUnusable}, {"stop", kStop}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartAfresh();
    Config cfg = DefaultConfig();
    cfg.DebounceTimeout = 1s;
    auto r = Make(cfg);
    const SegmentInfo first = Segment(0s, 30s);
    segrec_->Complete(first);
    Motion(*r, 10s);
    ASSERT_TRUE(WaitUntil([&] { return r->GetState() == State::kRecordingEvents; }));
    const std::string clips = r->OutputDir();
    struct Usable {  // again, before the future waits for what it runs
      std::string folder;
      ~Usable() { ::chmod(folder.c_str(), 0755); }
    } usable{clips};
    const size_t logged = brisol::testing::ReadFile(dir_.Join("logs/app.log")).size();
    ASSERT_EQ(::chmod(clips.c_str(), 0), 0);
    auto unusable = brisol::testing::RunBoundByFilePermissions([&] {
      clock_.Advance(1s);  // the session closes
      // More segments than the idle window close meanwhile.
      for (int i = 0; i < 8; ++i) segrec_->Complete(Segment(std::chrono::seconds(30 + 5 * i)));
      if (c.ending == kStaysUnusable) {
        clock_.Advance(10min);
        segrec_->Complete(Segment(70s));
      }
      if (c.ending == kStop) {
        ASSERT_TRUE(r->Stop());
      }
    });
    // Generous: a loaded machine; the fault spins on the folder for ever.
    ASSERT_EQ(unusable.wait_for(20s), std::future_status::ready) << "the recorder spins on its clip folder";
    unusable.get();
    ASSERT_EQ(::chmod(clips.c_str(), 0755), 0);
    EXPECT_EQ(r->GetState(), State::kWaitingForEvents);
    const std::string log = brisol::testing::ReadFile(dir_.Join("logs/app.log")).substr(logged);
    EXPECT_EQ(Occurrences(log,
                          "Holding back the event clips of ch/pr while their folder cannot be used: "
                          "cannot use the clip folder " +
                              clips + ": Permission denied (EACCES)"),
              1)
        << log;
    if (c.ending == kComesBack) {
      EXPECT_TRUE(fs::exists(first.Path)) << "kept for the clip held back";
      segrec_->Complete(Segment(75s));
      ASSERT_TRUE(WaitUntil([&] { return ClipCount() == 1; }));
      EXPECT_EQ(clips_[0].EventStart, T0 + 5s);
      EXPECT_EQ(clips_[0].EventEnd, T0 + 15s);
      EXPECT_TRUE(renderer_->missing.empty());
      ASSERT_TRUE(WaitUntil([&] { return !fs::exists(first.Path); })) << "trimmed once the clip has it";
    } else {
      EXPECT_EQ(renderer_->Count(), 0u);
      EXPECT_NE(log.find("Dropping event clip for ch/pr: "), std::string::npos) << log;
      if (c.ending == kStaysUnusable) {
        EXPECT_NE(log.find("its folder could not be used for 10m0s"), std::string::npos) << log;
        EXPECT_FALSE(fs::exists(first.Path)) << "its segments go with it";
      }
    }
    ASSERT_TRUE(r->Stop());
  }
}

// A record nobody can read is moved aside with a warning naming it: it
// neither keeps its clip name from the next clip of that second nor hides
// the records beside it.
TEST_F(EventRecorderTest, CorruptRecordIsMovedAside) {
  const std::string clips = dir_.Join("events/ch_pr");
  fs::create_directories(clips);
  const std::string name = ClipNameAt(T0);
  const std::vector<std::pair<std::string, std::string>> records = {
      {name, "{"},
      {"event_empty.mp4", ""},
      {"event_stage.mp4", R"({"stage":"sent","streamId":"ch/pr","clip":"event_stage.mp4"})"},
      {"event_array.mp4", "[1,2]"},
  };
  for (const auto& [clip, text] : records) brisol::testing::WriteFile(ClipJournalPath(clips + "/" + clip), text);
  const std::string segment = dir_.Join("earlier/segment.mp4");  // not in the recorder's folder
  fs::create_directories(dir_.Join("earlier"));
  brisol::testing::WriteFile(segment, "segment");
  ClipJournal good{.Stage = ClipStage::kRendering, .StreamID = "ch/pr", .ClipPath = clips + "/event_good.mp4"};
  good.Plan.Segments = {{segment, T0, T0 + 5s, 5s}};
  ASSERT_TRUE(WriteClipJournal(good));

  // A clip starting in the second of the corrupt record takes its name.
  Config cfg = DefaultConfig();
  cfg.DebounceTimeout = 1s;
  cfg.PreBufferDuration = 100s;  // clamps to the segment's start, T0
  auto r = Make(cfg);
  segrec_->Complete(Segment(0s, 60s));
  ASSERT_NO_FATAL_FAILURE(RecordEpisode(*r, 10s, 1));
  EXPECT_EQ(clips_[0].FileName, name);

  // The start-up search finds the good record and moves the others aside.
  auto pending = FindPendingRenders(dir_.Join("events"));
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].Journal.ClipPath, good.ClipPath);
  const std::string log = brisol::testing::ReadFile(dir_.Join("logs/app.log"));
  for (const auto& [clip, text] : records) {
    SCOPED_TRACE(clip);
    const std::string record = ClipJournalPath(clips + "/" + clip);
    EXPECT_TRUE(fs::exists(record + ".corrupt"));
    EXPECT_NE(log.find("Moved the unreadable clip record " + record + " aside"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(ClipJournalPath(clips + "/event_empty.mp4")));
  r->Stop();
}

TEST_F(EventRecorderTest, MotionAfterAStaleDebounceKeepsTheSessionOpen) {
  Config cfg = DefaultConfig();
  cfg.DebounceTimeout = 10s;
  auto r = Make(cfg);
  Motion(*r, 0s);
  ASSERT_TRUE(WaitUntil([&] { return r->GetState() == State::kRecordingEvents; }));
  clock_.Advance(9s);
  Motion(*r, 9s);  // re-arms; the first timer must not close the session at 10 s
  ASSERT_TRUE(WaitUntil([&] { return r->GetRecordingInfo().lastEventTime == T0 + 9s; }));
  clock_.Advance(2s);
  EXPECT_EQ(r->GetState(), State::kRecordingEvents);
  clock_.Advance(8s);
  EXPECT_EQ(r->GetState(), State::kWaitingForCoverage);
}

// A clip's record follows its render: "rendered" after a good one, kept as
// it is when the render failed or the stop cut it short (and found again,
// its segments pinned, at the next start): only its caller gives a clip up.
TEST(ClipJournal, FollowsTheRenderAndIsFoundAgain) {
  const SysTime T0 = SysTime(std::chrono::seconds(1'741'000'000));
  TempDir dir;
  const std::string events = dir.Join("events");
  const std::string segment = dir.Join("segments/ch/pr/2026-03-01_14-05-09-042117.mp4");
  fs::create_directories(dir.Join("segments/ch/pr"));
  brisol::testing::WriteFile(segment, "segment");
  struct Case {
    std::string name;
    bool cut_short;
    bool fails;
    std::optional<ClipStage> after;  // none: no record
  };
  const std::vector<Case> cases = {
      {"rendered", false, false, ClipStage::kRendered},
      {"cut", true, false, ClipStage::kRendering},
      {"failed", false, true, ClipStage::kRendering},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClipJournal journal{
        .Stage = ClipStage::kRendering, .StreamID = "ch/pr", .ClipPath = events + "/ch_pr/event_" + c.name + ".mp4"};
    journal.Plan.Segments = {{segment, T0, T0 + 5s, 5s}};
    journal.Plan.ClipStart = T0 + 1s;
    journal.Plan.ClipEnd = T0 + 4s;
    journal.Plan.SourceOffset = 1s;
    journal.Plan.Duration = 3s;
    fs::create_directories(fs::path(journal.ClipPath).parent_path());
    ASSERT_TRUE(WriteClipJournal(journal));
    FakeRenderer renderer;
    renderer.fail = c.fails;
    auto [ctx, cancel] = WithCancel(Ctx::Background());
    if (c.cut_short) cancel();
    auto clip = RenderJournaledClip(renderer, ctx, journal);
    EXPECT_EQ(clip.has_value(), c.after == ClipStage::kRendered);
    if (!c.after) {
      EXPECT_FALSE(HasClipJournal(journal.ClipPath));
      continue;
    }
    auto read = ReadClipJournal(ClipJournalPath(journal.ClipPath));
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(read->Stage, *c.after);
    EXPECT_EQ(read->ClipPath, journal.ClipPath);
    EXPECT_EQ(read->Plan.ClipStart, journal.Plan.ClipStart);
    EXPECT_EQ(read->Plan.SourceOffset, 1s);
    ASSERT_EQ(read->Plan.Segments.size(), 1u);
    EXPECT_EQ(read->Plan.Segments[0].EndTime, T0 + 5s);
    struct stat st{};
    ASSERT_EQ(::stat(ClipJournalPath(journal.ClipPath).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  // Found again: the one cut short, its segment pinned; a record whose
  // segments are gone goes.
  ClipJournal orphan{.Stage = ClipStage::kRendering, .StreamID = "ch/pr", .ClipPath = events + "/ch_pr/event_o.mp4"};
  orphan.Plan.Segments = {{dir.Join("segments/ch/pr/gone.mp4"), T0, T0 + 5s, 5s}};
  ASSERT_TRUE(WriteClipJournal(orphan));
  auto pending = FindPendingRenders(events);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].Journal.ClipPath, events + "/ch_pr/event_cut.mp4");
  EXPECT_EQ(pending[1].Journal.ClipPath, events + "/ch_pr/event_failed.mp4");
  EXPECT_TRUE(IsSegmentPinned(segment));
  EXPECT_FALSE(HasClipJournal(orphan.ClipPath));
  pending.clear();
  EXPECT_FALSE(IsSegmentPinned(segment));
}

// A record whose segment files cannot be checked (their folder unreadable
// at the start) is kept for a later start: only files known to be gone
// retire it.
TEST(ClipJournal, RecordWhoseSegmentsCannotBeCheckedIsKept) {
  const SysTime T0 = SysTime(std::chrono::seconds(1'741'000'000));
  TempDir dir;
  const std::string folder = dir.Join("segments/ch/pr");
  fs::create_directories(folder);
  brisol::testing::WriteFile(folder + "/2026-03-01_14-05-09-042117.mp4", "segment");
  ClipJournal journal{
      .Stage = ClipStage::kRendering, .StreamID = "ch/pr", .ClipPath = dir.Join("events/ch_pr/event_k.mp4")};
  journal.Plan.Segments = {{folder + "/2026-03-01_14-05-09-042117.mp4", T0, T0 + 5s, 5s}};
  fs::create_directories(dir.Join("events/ch_pr"));
  ASSERT_TRUE(WriteClipJournal(journal));

  ASSERT_EQ(::chmod(folder.c_str(), 0), 0);
  std::vector<PendingRender> pending;
  brisol::testing::RunBoundByFilePermissions([&] { pending = FindPendingRenders(dir.Join("events")); }).get();
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  EXPECT_TRUE(pending.empty());
  EXPECT_TRUE(HasClipJournal(journal.ClipPath));

  pending = FindPendingRenders(dir.Join("events"));
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].Journal.ClipPath, journal.ClipPath);
}

// Records that a daemon which is not root may not read (a folder restored
// with another owner) are left where they are and named once at a start,
// the others counted, rather than one warning each.
TEST(ClipJournal, UnreadableRecordsAreNamedOnceAtStart) {
  const SysTime T0 = SysTime(std::chrono::seconds(1'741'000'000));
  TempDir dir;
  brisol::testing::LogCapture log;
  const std::string segment = dir.Join("segments/ch/pr/2026-03-01_14-05-09-042117.mp4");
  fs::create_directories(fs::path(segment).parent_path());
  brisol::testing::WriteFile(segment, "segment");
  fs::create_directories(dir.Join("events/ch_pr"));
  std::vector<std::string> locked;
  for (const char* name : {"event_a.mp4", "event_b.mp4", "event_c.mp4", "event_d.mp4"}) {
    ClipJournal journal{
        .Stage = ClipStage::kRendering, .StreamID = "ch/pr", .ClipPath = dir.Join("events/ch_pr/") + name};
    journal.Plan.Segments = {{segment, T0, T0 + 5s, 5s}};
    ASSERT_TRUE(WriteClipJournal(journal));
    if (std::string_view(name) != "event_d.mp4") locked.push_back(ClipJournalPath(journal.ClipPath));
  }
  for (const auto& record : locked) ASSERT_EQ(::chmod(record.c_str(), 0), 0);

  std::vector<PendingRender> pending;
  brisol::testing::RunBoundByFilePermissions([&] { pending = FindPendingRenders(dir.Join("events")); }).get();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].Journal.ClipPath, dir.Join("events/ch_pr/event_d.mp4"));
  EXPECT_EQ(log.Count("Skipping an unreadable clip record"), 1) << log.Text();
  EXPECT_TRUE(log.Contains("Skipping 2 more unreadable clip records")) << log.Text();
  for (const auto& record : locked) EXPECT_TRUE(fs::exists(record)) << record << " left alone";
}

}  // namespace
}  // namespace brisol::events
