#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/thread_start.h"
#include "base/timer_thread.h"
#include "eventmanager/transcoding_pool.h"
#include "recording/events/clip_journal.h"
#include "recording/events/renderer.h"
#include "recording/events/segment_pins.h"
#include "support/child_processes.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace brisol::eventmanager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brisol::testing::TempDir;
using brisol::testing::WaitUntil;

// Renders by script: each render takes the next outcome (true: a clip is
// written; false: it fails as a killed ffmpeg does), the last one repeated.
// A held render waits until let go or cancelled.
class ScriptedRenderer : public events::Renderer {
 public:
  explicit ScriptedRenderer(std::deque<bool> outcomes = {true}) : outcomes_(std::move(outcomes)) {}
  Status Render(const Ctx& ctx, const events::ClipPlan&, const std::string& output_path) override {
    bool ok = true;
    {
      std::lock_guard lock(mu_);
      ++renders_;
      ok = outcomes_.front();
      if (outcomes_.size() > 1) outcomes_.pop_front();
    }
    while (hold && !ctx.Done()) std::this_thread::sleep_for(1ms);
    if (ctx.Done()) return Unexpected(Wrap(ctx.Err(), "ffmpeg render cancelled"));
    if (throws) throw std::runtime_error("boom");
    if (!ok) return Unexpected(Error("ffmpeg render failed: no progress for 1m0s; killed"));
    brisol::testing::WriteFile(output_path, "clip");
    return Ok();
  }
  int Renders() {
    std::lock_guard lock(mu_);
    return renders_;
  }
  std::atomic<bool> hold{false};
  std::atomic<bool> throws{false};

 private:
  std::mutex mu_;
  std::deque<bool> outcomes_;
  int renders_ = 0;
};

// What the pool told of each clip: its Done, with or without a clip.
struct Outcomes {
  std::mutex mu;
  std::map<std::string, bool> done;  // clip file name -> rendered
  void Note(const std::string& name, bool rendered) {
    std::lock_guard lock(mu);
    done[name] = rendered;
  }
  std::optional<bool> Of(const std::string& name) {
    std::lock_guard lock(mu);
    auto it = done.find(name);
    return it == done.end() ? std::nullopt : std::optional(it->second);
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return done.size();
  }
};

class TranscodingPoolTest : public ::testing::Test {
 protected:
  // A clip of stream "cam/main" whose one segment file holds `bytes`, ending
  // at `end`, with its record written as the recorder writes it.
  events::RenderJob Job(const std::string& name, std::shared_ptr<events::Renderer> renderer, size_t bytes = 1000,
                        SysTime end = SysTime(std::chrono::seconds(1'700'000'000))) {
    segments::SegmentInfo seg{dir_.Join("segments/" + name + ".mp4"), end - 10s, end, 10s};
    fs::create_directories(dir_.Join("segments"));
    brisol::testing::WriteFile(seg.Path, std::string(bytes, 's'));
    events::ClipJournal journal{.ID = "",
                                .StreamID = "cam/main",
                                .ClipPath = dir_.Join("events/" + name),
                                .Plan = {.Segments = {seg}, .ClipStart = end - 10s, .ClipEnd = end, .Duration = 10s}};
    fs::create_directories(dir_.Join("events"));
    EXPECT_TRUE(events::WriteClipJournal(journal));
    return events::RenderJob{.Journal = journal,
                             .Pin = events::PinSegments(journal.Plan.Segments),
                             .ClipRenderer = std::move(renderer),
                             .Done = [outcomes = &outcomes_, name](std::optional<events::CompletedClip> clip) {
                               outcomes->Note(name, clip.has_value());
                             }};
  }
  bool HasRecord(const std::string& name) { return events::HasClipJournal(dir_.Join("events/" + name)); }
  bool Pinned(const std::string& name) { return events::IsSegmentPinned(dir_.Join("segments/" + name + ".mp4")); }

  TempDir dir_;
  Outcomes outcomes_;
  FakeClock clock_;
};

// A render that fails (ffmpeg killed by its watchdog, say) keeps the clip's
// record and segments and is tried again after growing pauses; the last
// failure gives the clip up with one error line naming the camera and the
// clip's time, and only then does its record go. A clip whose later try
// succeeds is rendered as any other.
TEST_F(TranscodingPoolTest, AFailedRenderIsTriedAgainAfterGrowingPausesThenGivenUpWithOneLine) {
  brisol::testing::LogCapture log;
  auto failing = std::make_shared<ScriptedRenderer>(std::deque<bool>{false});
  auto pool = NewTranscodingPool(TranscodingPoolOptions{
      .Workers = 1,
      .Attempts = 3,
      .RetryPause = 1min,
      .CameraName = [](const std::string& stream) { return "camera \"Porch\" (stream " + stream + ")"; },
      .TimeSource = &clock_});
  ASSERT_TRUE(pool->Submit(Job("a.mp4", failing)));
  ASSERT_TRUE(WaitUntil([&] { return clock_.PendingTimers() == 1; }));  // the first retry is armed
  EXPECT_EQ(failing->Renders(), 1);
  EXPECT_TRUE(HasRecord("a.mp4"));
  EXPECT_TRUE(Pinned("a.mp4"));
  EXPECT_EQ(pool->Backlog().Waiting, 1u);
  EXPECT_FALSE(outcomes_.Of("a.mp4"));

  clock_.Advance(59s);
  EXPECT_EQ(failing->Renders(), 1);
  clock_.Advance(1s);  // one minute: the second try
  ASSERT_TRUE(WaitUntil([&] { return failing->Renders() == 2 && clock_.PendingTimers() == 1; }));
  clock_.Advance(119s);
  EXPECT_EQ(failing->Renders(), 2);
  clock_.Advance(1s);  // two more minutes: the third and last
  ASSERT_TRUE(WaitUntil([&] { return outcomes_.Of("a.mp4").has_value(); }));
  EXPECT_EQ(failing->Renders(), 3);
  EXPECT_FALSE(*outcomes_.Of("a.mp4"));
  EXPECT_FALSE(HasRecord("a.mp4"));
  EXPECT_FALSE(Pinned("a.mp4"));
  EXPECT_EQ(pool->Backlog().Waiting, 0u);
  EXPECT_EQ(pool->Backlog().GivenUp, 1u);
  ASSERT_TRUE(WaitUntil([&] { return log.Contains("Gave up the event clip a.mp4"); }));
  EXPECT_EQ(log.Count("Gave up the event clip"), 1);
  EXPECT_TRUE(log.Contains("Gave up the event clip a.mp4 of camera \"Porch\" (stream cam/main), ")) << log.Text();
  EXPECT_TRUE(log.Contains(": its render failed 3 times, the last: ffmpeg render failed: no progress for 1m0s; killed"))
      << log.Text();
  EXPECT_EQ(log.Count("failed (attempt "), 2);

  auto second_time = std::make_shared<ScriptedRenderer>(std::deque<bool>{false, true});
  ASSERT_TRUE(pool->Submit(Job("b.mp4", second_time)));
  ASSERT_TRUE(WaitUntil([&] { return clock_.PendingTimers() == 1; }));
  clock_.Advance(1min);
  ASSERT_TRUE(WaitUntil([&] { return outcomes_.Of("b.mp4").has_value(); }));
  EXPECT_TRUE(*outcomes_.Of("b.mp4"));
  auto record = events::ReadClipJournal(events::ClipJournalPath(dir_.Join("events/b.mp4")));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Stage, events::ClipStage::kRendered);
  EXPECT_EQ(pool->Backlog().GivenUp, 1u);
}

// What waits for a render is bounded by the events folder's budget (bytes
// of the segments the waiting clips keep, a clip paused before another
// attempt included) and by a number of clips: past either, the oldest
// waiting clip is given up, never one being rendered; a clip that alone
// holds more than the budget is given up and the others keep their place.
// The backlog says how many wait and how late the oldest is.
TEST_F(TranscodingPoolTest, WhatWaitsIsBoundedTheOldestGivenUpFirst) {
  brisol::testing::LogCapture log;
  auto renderer = std::make_shared<ScriptedRenderer>();
  renderer->hold = true;
  const SysTime now = clock_.Now();
  auto pool = NewTranscodingPool(TranscodingPoolOptions{
      .Workers = 1, .Capacity = 4, .Budget = [](int64_t) -> int64_t { return 2500; }, .TimeSource = &clock_});
  ASSERT_TRUE(pool->Submit(Job("running.mp4", renderer, 1000, now - 20min)));
  ASSERT_TRUE(WaitUntil([&] { return renderer->Renders() == 1; }));
  ASSERT_TRUE(pool->Submit(Job("w1.mp4", renderer, 1000, now - 15min)));
  ASSERT_TRUE(pool->Submit(Job("w2.mp4", renderer, 1000, now - 10min)));
  RenderBacklog b = pool->Backlog();
  EXPECT_EQ(b.Waiting, 3u);
  EXPECT_EQ(b.Rendering, 1u);
  EXPECT_EQ(b.WaitingBytes, 2000);
  EXPECT_EQ(b.BudgetBytes, 2500);
  ASSERT_TRUE(b.OldestClipEnd);
  EXPECT_EQ(*b.OldestClipEnd, now - 20min);

  ASSERT_TRUE(pool->Submit(Job("w3.mp4", renderer, 1000, now - 5min)));  // 3000 bytes would wait
  ASSERT_TRUE(WaitUntil([&] { return outcomes_.Of("w1.mp4").has_value(); }));
  EXPECT_FALSE(*outcomes_.Of("w1.mp4"));
  EXPECT_FALSE(HasRecord("w1.mp4"));
  EXPECT_FALSE(Pinned("w1.mp4"));
  EXPECT_TRUE(HasRecord("w2.mp4"));
  EXPECT_TRUE(Pinned("running.mp4"));
  ASSERT_TRUE(WaitUntil([&] { return log.Contains("Gave up the event clip w1.mp4 of stream cam/main"); }));
  EXPECT_TRUE(
      log.Contains("the clips waiting for their render would keep more than 2.4 KiB of segments (the events "
                   "folder's budget)"))
      << log.Text();

  ASSERT_TRUE(pool->Submit(Job("huge.mp4", renderer, 3000, now)));  // alone over the budget
  ASSERT_TRUE(WaitUntil([&] { return outcomes_.Of("huge.mp4").has_value(); }));
  EXPECT_TRUE(HasRecord("w2.mp4"));
  EXPECT_TRUE(HasRecord("w3.mp4"));

  // By number: four not yet rendered at most, the running one among them.
  ASSERT_TRUE(pool->Submit(Job("small1.mp4", renderer, 100, now)));
  ASSERT_TRUE(pool->Submit(Job("small2.mp4", renderer, 100, now)));
  ASSERT_TRUE(WaitUntil([&] { return outcomes_.Of("w2.mp4").has_value(); }));
  EXPECT_FALSE(outcomes_.Of("running.mp4"));
  b = pool->Backlog();
  EXPECT_EQ(b.Waiting, 4u);
  EXPECT_EQ(b.GivenUp, 3u);
  ASSERT_TRUE(WaitUntil([&] { return log.Contains("more than 4 clips wait for their render"); }));
  EXPECT_EQ(log.Count("Gave up the event clip"), 3);

  renderer->hold = false;
  EXPECT_TRUE(WaitUntil([&] { return pool->Backlog().Waiting == 0; }));
  EXPECT_TRUE(*outcomes_.Of("running.mp4"));
  EXPECT_TRUE(*outcomes_.Of("small2.mp4"));
}

// The backlog's figures are read when asked: the budget as set from the
// start, before any clip came, and what the waiting clips' segment files
// take on disk now (a file removed meanwhile takes nothing).
TEST_F(TranscodingPoolTest, TheBacklogFiguresComeFromTheBudgetAndTheFilesOnDisk) {
  auto renderer = std::make_shared<ScriptedRenderer>();
  renderer->hold = true;
  auto pool = NewTranscodingPool(TranscodingPoolOptions{
      .Workers = 1, .Budget = [](int64_t waiting) -> int64_t { return 5000 + waiting; }, .TimeSource = &clock_});
  EXPECT_EQ(pool->Backlog().BudgetBytes, 5000);

  ASSERT_TRUE(pool->Submit(Job("running.mp4", renderer, 1000)));
  ASSERT_TRUE(WaitUntil([&] { return renderer->Renders() == 1; }));
  ASSERT_TRUE(pool->Submit(Job("kept.mp4", renderer, 700)));
  ASSERT_TRUE(pool->Submit(Job("removed.mp4", renderer, 300)));
  EXPECT_EQ(pool->Backlog().WaitingBytes, 1000);
  EXPECT_EQ(pool->Backlog().BudgetBytes, 6000);
  fs::remove(dir_.Join("segments/removed.mp4.mp4"));
  const RenderBacklog b = pool->Backlog();
  EXPECT_EQ(b.WaitingBytes, 700);
  EXPECT_EQ(b.BudgetBytes, 5700);
  EXPECT_EQ(b.Waiting, 3u);
  renderer->hold = false;
}

// Stopping cancels the render in progress and drops the waiting ones: each
// is told it was not rendered, and every record stays for the next start.
TEST_F(TranscodingPoolTest, StopCancelsAndDropsKeepingTheRecords) {
  auto renderer = std::make_shared<ScriptedRenderer>();
  renderer->hold = true;
  auto pool = NewTranscodingPool(TranscodingPoolOptions{.Workers = 1, .TimeSource = &clock_});
  ASSERT_TRUE(pool->Submit(Job("a.mp4", renderer)));
  ASSERT_TRUE(WaitUntil([&] { return renderer->Renders() == 1; }));
  ASSERT_TRUE(pool->Submit(Job("b.mp4", renderer)));
  pool->Stop();
  EXPECT_EQ(outcomes_.Count(), 2u);
  EXPECT_FALSE(*outcomes_.Of("a.mp4"));
  EXPECT_FALSE(*outcomes_.Of("b.mp4"));
  EXPECT_TRUE(HasRecord("a.mp4"));
  EXPECT_TRUE(HasRecord("b.mp4"));
  EXPECT_FALSE(Pinned("b.mp4"));
  EXPECT_EQ(renderer->Renders(), 1);
  EXPECT_FALSE(pool->Submit(Job("c.mp4", renderer)));
  EXPECT_FALSE(outcomes_.Of("c.mp4"));
  pool->Stop();  // a second stop only waits
}

TEST_F(TranscodingPoolTest, AThrowingRenderIsAFailureAndTheWorkerGoesOn) {
  auto throwing = std::make_shared<ScriptedRenderer>();
  throwing->throws = true;
  auto pool = NewTranscodingPool(TranscodingPoolOptions{.Workers = 1, .Attempts = 1, .TimeSource = &clock_});
  ASSERT_TRUE(pool->Submit(Job("a.mp4", throwing)));
  ASSERT_TRUE(pool->Submit(Job("b.mp4", std::make_shared<ScriptedRenderer>())));
  ASSERT_TRUE(WaitUntil([&] { return outcomes_.Count() == 2; }));
  EXPECT_FALSE(*outcomes_.Of("a.mp4"));
  EXPECT_TRUE(*outcomes_.Of("b.mp4"));
}

// Workers that could not start (the process's limit on tasks reached) are
// started again once threads can, without waiting for another clip: the
// one that came meanwhile is rendered.
TEST_F(TranscodingPoolTest, WorkersThatCouldNotStartAreStartedAgainByATimer) {
  // The timer thread runs, as in the daemon: the restarts hang off its ticker.
  (void)timers::At(std::chrono::steady_clock::now(), [] {});
  struct Restore {
    ~Restore() { FailThreadStartsForTesting(false); }
  } restore;
  FailThreadStartsForTesting(true);
  auto pool = NewTranscodingPool(TranscodingPoolOptions{.Workers = 2, .TimeSource = &clock_});
  EXPECT_EQ(pool->RunningWorkers(), 0u);
  ASSERT_TRUE(pool->Submit(Job("a.mp4", std::make_shared<ScriptedRenderer>())));
  FailThreadStartsForTesting(false);
  ASSERT_TRUE(WaitUntil([&] { return outcomes_.Of("a.mp4").has_value(); }, 20s));
  EXPECT_TRUE(*outcomes_.Of("a.mp4"));
  EXPECT_TRUE(WaitUntil([&] { return pool->RunningWorkers() == 2; }, 20s));
  pool->Drain(10s);
}

// Real ffmpeg renders: the first with a watchdog of 2 s, the next ones with
// the default minute, so that a slow but working ffmpeg on a loaded machine
// is not taken for a hung one on the attempt that must succeed.
class QuickWatchdogFirst : public events::Renderer {
 public:
  Status Render(const Ctx& ctx, const events::ClipPlan& plan, const std::string& output_path) override {
    if (!tried_.exchange(true)) return quick_.Render(ctx, plan, output_path);
    return patient_.Render(ctx, plan, output_path);
  }

 private:
  std::atomic<bool> tried_{false};
  events::FFmpegRenderer quick_{2s};
  events::FFmpegRenderer patient_;
};

// A render whose ffmpeg stops making progress is killed by the renderer's
// watchdog; the clip keeps its record and segment, and the next attempt,
// with a real ffmpeg that works, renders it.
TEST_F(TranscodingPoolTest, ARenderStoppedByItsWatchdogIsRenderedOnTheNextAttempt) {
  const std::string segment = dir_.Join("segments/seg.mp4");
  fs::create_directories(dir_.Join("segments"));
  ASSERT_EQ(brisol::testing::RunCommand("ffmpeg -v error -f lavfi -i testsrc=size=640x360:rate=25 -f lavfi -i "
                                        "sine=frequency=440:sample_rate=48000 -t 12 -c:v libx264 -preset ultrafast "
                                        "-g 25 -c:a aac -shortest -y '" +
                                        segment + "'"),
            0);
  const SysTime start = clock_.Now() - 1min;
  events::ClipJournal journal{.ID = "",
                              .StreamID = "cam/main",
                              .ClipPath = dir_.Join("events/event.mp4"),
                              .Plan = {.Segments = {{segment, start, start + 12s, 12s}},
                                       .ClipStart = start,
                                       .ClipEnd = start + 10s,
                                       .Duration = 10s}};
  fs::create_directories(dir_.Join("events"));
  ASSERT_TRUE(events::WriteClipJournal(journal));
  auto pool = NewTranscodingPool(TranscodingPoolOptions{.Workers = 1, .TimeSource = &clock_});
  ASSERT_TRUE(pool->Submit(events::RenderJob{
      .Journal = journal,
      .Pin = events::PinSegments(journal.Plan.Segments),
      .ClipRenderer = std::make_shared<QuickWatchdogFirst>(),
      .Done = [this](std::optional<events::CompletedClip> clip) { outcomes_.Note("event.mp4", clip.has_value()); }}));

  std::vector<int> pids;
  ASSERT_TRUE(WaitUntil([&] { return !(pids = brisol::testing::ChildPids("ffmpeg")).empty(); }, 60s));
  ASSERT_EQ(::kill(pids[0], SIGSTOP), 0);
  // Generous for a loaded machine: the watchdog needs 2 s of silence.
  ASSERT_TRUE(WaitUntil([&] { return clock_.PendingTimers() == 1; }, 60s));
  EXPECT_TRUE(HasRecord("event.mp4"));
  EXPECT_TRUE(events::IsSegmentPinned(segment));
  EXPECT_FALSE(fs::exists(journal.ClipPath));
  EXPECT_FALSE(outcomes_.Of("event.mp4"));

  clock_.Advance(1min);
  ASSERT_TRUE(WaitUntil([&] { return outcomes_.Of("event.mp4").has_value(); }, 120s));
  EXPECT_TRUE(*outcomes_.Of("event.mp4"));
  auto record = events::ReadClipJournal(events::ClipJournalPath(journal.ClipPath));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Stage, events::ClipStage::kRendered);
  std::string probe;
  ASSERT_EQ(brisol::testing::RunCommand(
                "ffprobe -v error -show_entries format=duration -of csv=p=0 '" + journal.ClipPath + "'", &probe),
            0);
  EXPECT_NEAR(std::stod(probe), 10.0, 0.3);
  EXPECT_FALSE(events::IsSegmentPinned(segment));
}

}  // namespace
}  // namespace brisol::eventmanager
