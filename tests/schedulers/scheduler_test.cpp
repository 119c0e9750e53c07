/*
 * Drives the basic scheduler, the manager and the sync and update jobs, and checks when tasks run,
 * what GetInfo() reports and which requests are refused. Most tests use a fake clock that they
 * move with Advance(), so due times can be compared exactly. Tasks run on another thread, so a
 * test advances the clock or asks for a run and then waits on CompletedRuns() before it goes on.
 * The job tests swap the services for fakes that count calls, request one run and compare the
 * counts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <future>
#include <thread>

#include "base/clock.h"
#include "logger/logger.h"
#include "repositories/account_repositories.h"
#include "repositories/sync_repositories.h"
#include "schedulers/jobs.h"
#include "schedulers/scheduler.h"
#include "services/support/app_config_service.h"
#include "services/sync/sync_service.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace brisol::schedulers {
namespace {

using namespace std::chrono_literals;
using testing::WaitUntil;

// The task keeps a pointer to its Counter, so the Counter must outlive every run of that task.
struct Counter {
  std::atomic<int> runs{0};
  TaskFunc Task() {
    return [this](const Ctx&) -> Status {
      ++runs;
      return Ok();
    };
  }
};

// The scheduler gets the clock by address, so the tests declare the clock first and it is
// destroyed last.
std::shared_ptr<BasicScheduler> Make(FakeClock& clock, TaskFunc task) {
  return std::make_shared<BasicScheduler>("job", "Job", std::move(task), &clock);
}

TEST(BasicScheduler, FirstRunOneIntervalAfterStartThenEveryInterval) {
  FakeClock clock;
  Counter c;
  auto s = Make(clock, c.Task());
  ASSERT_TRUE(s->Start(Ctx::Background(), 60s));
  EXPECT_EQ(s->GetInfo().NextRunTime, clock.Now() + 60s);
  clock.Advance(59s);
  EXPECT_EQ(c.runs.load(), 0);
  clock.Advance(1s);
  // Waiting matters before the next Advance(): a tick that falls while a run is busy is skipped,
  // and the second run would then be missing.
  ASSERT_TRUE(WaitUntil([&] { return s->CompletedRuns() == 1; }));
  clock.Advance(60s);
  ASSERT_TRUE(WaitUntil([&] { return s->CompletedRuns() == 2; }));
  // No run has failed, so the last success is the last run.
  EXPECT_EQ(s->GetInfo().LastSuccessful, s->GetInfo().LastRunTime);
}

TEST(BasicScheduler, DelayRunsOnceAfterTheDelayThenAtTheInterval) {
  FakeClock clock;
  Counter c;
  auto s = Make(clock, c.Task());
  ASSERT_TRUE(s->Start(Ctx::Background(), 60s));
  // Replaces the pending run at 60 s with one at 10 s.
  ASSERT_TRUE(s->Delay(10s));
  EXPECT_EQ(s->GetInfo().NextRunTime, clock.Now() + 10s);
  clock.Advance(10s);
  ASSERT_TRUE(WaitUntil([&] { return s->CompletedRuns() == 1; }));
  // Now at 69 s. The original 60 s mark has passed without a run, because the interval counts from
  // the delayed run and the next one is due at 70 s.
  clock.Advance(59s);
  EXPECT_EQ(s->CompletedRuns(), 1u);
  clock.Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return s->CompletedRuns() == 2; }));
}

TEST(BasicScheduler, RunNowKeepsTheScheduleAndPauseRefusesRequests) {
  FakeClock clock;
  Counter c;
  auto s = Make(clock, c.Task());
  ASSERT_TRUE(s->Start(Ctx::Background(), 60s));
  const auto next = s->GetInfo().NextRunTime;
  // An extra run beside the schedule: the next run time read before it must still hold afterwards.
  ASSERT_TRUE(s->RunNow(Ctx::Background()));
  ASSERT_TRUE(WaitUntil([&] { return s->CompletedRuns() == 1; }));
  EXPECT_EQ(s->GetInfo().NextRunTime, next);

  ASSERT_TRUE(s->Pause());
  EXPECT_EQ(s->GetInfo().Status, kStatusPaused);
  // Two full intervals pass while paused, and neither causes a run.
  clock.Advance(120s);
  EXPECT_EQ(s->CompletedRuns(), 1u);
  EXPECT_EQ(s->RunNow(Ctx::Background()).error().Message(), "scheduler job is not running");
  EXPECT_EQ(s->Delay(1s).error().Message(), "scheduler job is not running");
  EXPECT_EQ(s->Pause().error().Message(), "scheduler job is not running");
  ASSERT_TRUE(s->Resume());
  EXPECT_EQ(s->Resume().error().Message(), "scheduler job is not paused");
  // Resuming starts a whole interval from now and does not make up missed runs: resumed at 120 s,
  // the next run is due at 180 s.
  EXPECT_EQ(s->GetInfo().NextRunTime, clock.Now() + 60s);
  clock.Advance(60s);
  ASSERT_TRUE(WaitUntil([&] { return s->CompletedRuns() == 2; }));
}

TEST(BasicScheduler, RequestErrors) {
  FakeClock clock;
  Counter c;
  auto s = Make(clock, c.Task());
  EXPECT_EQ(s->Start(Ctx::Background(), 0s).error().Message(), "interval must be greater than 0");
  // The refused Start above left the scheduler stopped, so a valid one still works.
  ASSERT_TRUE(s->Start(Ctx::Background(), 1s));
  EXPECT_EQ(s->Start(Ctx::Background(), 1s).error().Message(), "scheduler job is already running");
  EXPECT_EQ(s->Delay(0s).error().Message(), "delay duration must be greater than 0");
  EXPECT_EQ(s->ScheduleBasedOnTimestamp(clock.Now(), 0s).error().Message(), "interval must be greater than 0");
  ASSERT_TRUE(s->Stop());
  // A second Stop is an error, whereas Stop on a scheduler that was never started succeeds, as a
  // later test shows.
  EXPECT_EQ(s->Stop().error().Message(), "scheduler job is already stopped");
  // A stopped scheduler starts again.
  ASSERT_TRUE(s->Start(Ctx::Background(), 1s));
  clock.Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return s->CompletedRuns() == 1; }));
}

TEST(BasicScheduler, ScheduleBasedOnTimestampPlacesTheNextRun) {
  FakeClock clock;
  Counter c;
  auto s = Make(clock, c.Task());
  ASSERT_TRUE(s->Start(Ctx::Background(), 3600s));
  // Last run 50 min ago, every hour: the next in 10 min, then hourly.
  ASSERT_TRUE(s->ScheduleBasedOnTimestamp(clock.Now() - 50min, 3600s));
  EXPECT_EQ(s->GetInfo().NextRunTime, clock.Now() + 10min);
  clock.Advance(10min);
  ASSERT_TRUE(WaitUntil([&] { return s->CompletedRuns() == 1; }));
  // The 10 minutes applied to one run only; the interval is still the full hour.
  EXPECT_EQ(s->GetInfo().Interval, 3600s);
  // A target in the past runs almost at once.
  ASSERT_TRUE(s->ScheduleBasedOnTimestamp(clock.Now() - 5h, 3600s));
  // The target is five hours ago plus one hour, so four hours in the past, and the smallest step
  // of the clock makes it due.
  clock.Advance(1ms);
  ASSERT_TRUE(WaitUntil([&] { return s->CompletedRuns() == 2; }));
}

// The first run is held on a promise while ticks and requests arrive. The counters then show that
// no second run overlapped it and how many followed.
TEST(BasicScheduler, SlowTaskNeverRunsTwiceAtOnce) {
  testing::LogCapture logs;
  FakeClock clock;
  std::atomic<int> active{0}, max_active{0}, runs{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  auto s = Make(clock, [&](const Ctx&) -> Status {
    const int now = ++active;
    max_active = std::max(max_active.load(), now);
    // Only the first run blocks; the one that follows must finish without help.
    if (++runs == 1) released.wait();
    --active;
    return Ok();
  });
  ASSERT_TRUE(s->Start(Ctx::Background(), 10s));
  clock.Advance(10s);
  // The first run has to be inside the task before the clock moves on, or the next ticks would not
  // find it busy.
  ASSERT_TRUE(WaitUntil([&] { return active.load() == 1; }));
  // Ticks while busy are skipped; run-now requests fold into one run after.
  clock.Advance(10s);
  clock.Advance(10s);
  ASSERT_TRUE(s->RunNow(Ctx::Background()));
  // Both requests are accepted, yet together they give one run, so the total is two: the held run
  // and this one.
  ASSERT_TRUE(s->RunNow(Ctx::Background()));
  EXPECT_EQ(runs.load(), 1);
  release.set_value();
  ASSERT_TRUE(WaitUntil([&] { return s->CompletedRuns() == 2; }));
  std::this_thread::sleep_for(50ms);  // nothing further may start
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(max_active.load(), 1);
  // One message for each skipped tick, those at 20 s and 30 s.
  EXPECT_EQ(logs.Count("previous run still busy, tick skipped"), 2);
}

TEST(BasicScheduler, StopAndEndedContextReturnAtOnceAndEndTheSchedule) {
  FakeClock clock;
  Counter c;
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  auto s = Make(clock, c.Task());
  ASSERT_TRUE(s->Start(ctx, 5s));
  // Cancelling the context given to Start ends the schedule without a call to Stop, so the status
  // is stopped at once and a later Stop finds nothing to do.
  cancel();
  EXPECT_EQ(s->GetInfo().Status, kStatusStopped);
  clock.Advance(10s);
  EXPECT_EQ(c.runs.load(), 0);
  EXPECT_EQ(s->Stop().error().Message(), "scheduler job is already stopped");
  // A never-started scheduler: Stop returns at once.
  auto idle = Make(clock, c.Task());
  EXPECT_TRUE(idle->Stop());
}

TEST(SchedulerManager, RegistrationRules) {
  auto m = NewSchedulerManager();
  Counter c;
  auto zero = std::make_shared<BasicScheduler>("zero", "Zero", c.Task());
  auto st = m->RegisterAndStart(zero, 0s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to start scheduler: interval must be greater than 0");
  // A failed start also undoes the registration, so the id is not left taken by a scheduler that
  // does not run.
  EXPECT_FALSE(m->GetScheduler("zero"));

  auto a = std::make_shared<BasicScheduler>("a", "A", c.Task());
  // No fake clock here; the interval of an hour keeps the task from coming due while the test
  // runs.
  ASSERT_TRUE(m->RegisterAndStart(a, 3600s));
  EXPECT_EQ(m->RegisterScheduler(a).error().Message(), "scheduler with ID a is already registered");
  EXPECT_EQ(m->UnregisterScheduler("").error().Message(), "scheduler ID cannot be empty");
  EXPECT_EQ(m->UnregisterScheduler("x").error().Message(), "scheduler with ID x is not registered");
  ASSERT_TRUE(m->PauseAll());
  EXPECT_EQ(a->GetInfo().Status, kStatusPaused);
  ASSERT_TRUE(m->ResumeAll());
  ASSERT_TRUE(m->StopAll());
  EXPECT_EQ(a->GetInfo().Status, kStatusStopped);
  // StopAll stops the schedulers but keeps them registered. Only "a" is listed, since "zero" never
  // got in.
  EXPECT_EQ(m->ListSchedulers().size(), 1u);
}

// ---------------------------------------------------------------------------
// jobs

class FakeSync : public services::SyncServiceInterface {
 public:
  Status Sync(const Ctx&, bool force) override {
    ++calls;
    forced = force;
    return Ok();
  }
  std::atomic<int> calls{0};
  // Starts as true so that finding false later proves that Sync was called without force.
  bool forced = true;
};

// Answers with the time a test sets in last_ms, or with an error when fail is set; the writes do
// nothing.
class FakeSyncStates : public repositories::SyncStateRepository {
 public:
  Result<models::SyncState> GetSyncState(const Ctx&) override {
    if (fail) return Unexpected(Errorf("database is locked"));
    models::SyncState s;
    s.LastUpdateTime = last_ms;
    return s;
  }
  Status ResetSyncState(const Ctx&) override { return Ok(); }
  Status UpdateLastSyncTime(const Ctx&, int64_t) override { return Ok(); }
  Status UpdateSyncState(const Ctx&, int64_t, int64_t) override { return Ok(); }
  int64_t last_ms = 0;
  bool fail = false;
};

// The 600 s limit is inclusive: an age of 599,000 ms skips the sync, 600,000 ms runs it. A last
// time of zero and a state that cannot be read both lead to a sync, so a failing read does not
// hold syncing back.
TEST(SyncScheduler, SyncsOnlyWhenTheLastSyncIsOldEnough) {
  FakeClock clock;
  // Taken from the fake clock, in milliseconds like the stored time, so the ages in the cases are
  // exact.
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count();
  struct Case {
    const char* name;
    int64_t last_ms;
    bool fail;
    int syncs;
  } cases[] = {
      {"599 s ago", now_ms - 599'000, false, 0},
      {"600 s ago", now_ms - 600'000, false, 1},
      {"never", 0, false, 1},
      {"unreadable state", 0, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSync sync;
    FakeSyncStates states;
    states.last_ms = c.last_ms;
    states.fail = c.fail;
    auto job = std::make_shared<SyncScheduler>("sync-1", "", &sync, &states, 600s, &clock);
    EXPECT_EQ(job->GetInfo().Name, "SyncScheduler");
    ASSERT_TRUE(job->Start(Ctx::Background(), 60s));
    ASSERT_TRUE(job->SyncNow(Ctx::Background()));
    // A run that decides not to sync still counts as completed, so the case with no sync can be
    // waited for in the same way.
    ASSERT_TRUE(WaitUntil([&] { return job->CompletedRuns() == 1; }));
    EXPECT_EQ(sync.calls.load(), c.syncs);
    if (c.syncs > 0) {
      EXPECT_FALSE(sync.forced);
    }
    (void)job->Stop();
  }
}

// Local wall time today at hh:mm:ss.
Clock::WallTime LocalAt(int h, int m, int s) {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  // Lets mktime work out whether daylight saving applies at the requested time. The flag for the
  // current moment could be an hour off on a day when the clocks change.
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

// Both edges belong to the window: for 03:00, 2:30 and 3:30 are inside, 2:29 and 3:31 outside. The
// distance wraps at midnight, so from 23:50 to 0:15 is 25 minutes and inside, to 0:21 is 31 and
// outside. "25:99" matching at 3:10 shows that a bad setting really falls back to 03:00.
TEST(UpdateWindow, ThirtyMinutesEitherSideOnAnyDay) {
  struct Case {
    const char* setting;
    int h, m, s;
    bool inside;
  } cases[] = {
      {"03:00", 2, 30, 0, true},
      {"03:00", 3, 30, 0, true},
      {"03:00", 2, 29, 0, false},
      {"03:00", 3, 31, 0, false},
      {"23:50", 0, 15, 0, true},
      {"23:50", 0, 21, 0, false},
      // An unreadable setting is the default 03:00, never any hour.
      {"", 12, 0, 0, false},
      {"3pm", 12, 0, 0, false},
      {"25:00", 12, 0, 0, false},
      {"25:99", 3, 10, 0, true},
      {"3:00", 3, 0, 0, true},
      {"3:00", 15, 0, 0, false},
  };
  testing::LogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.setting) + " at " + std::to_string(c.h) + ":" + std::to_string(c.m));
    EXPECT_EQ(IsWithinUpdateWindow(c.setting, LocalAt(c.h, c.m, c.s)), c.inside);
  }
  // The fallback is logged with the rejected text, so a user can see why the chosen hour has no
  // effect.
  EXPECT_TRUE(logs.Contains("Invalid AutoUpdateTime format \"3pm\", using 03:00 instead"));
}

class FakeUpdater : public services::AppUpdater {
 public:
  Result<updater::UpdateInfo> CheckForUpdate(const Ctx&, const std::string&) override {
    ++checks;
    return answer;
  }
  Status Download(const Ctx&) override {
    ++downloads;
    // Carries the download over to the next run: GetStatus() now reports a ready artifact.
    status.Status = std::string(updater::kStatusReady);
    return Ok();
  }
  Status Install(const Ctx&) override {
    ++installs;
    return Ok();
  }
  // Leaves the counters alone, so a job that took this path would fail the cases that expect one
  // download and one install.
  Status DownloadAndInstall(const Ctx&) override { return Ok(); }
  updater::UpdateInfo GetStatus() const override { return status; }
  // The first is what a check finds, set by the test; the second is what the updater reports about
  // itself and changes with Download().
  updater::UpdateInfo answer, status;
  std::atomic<int> checks{0}, downloads{0}, installs{0};
};

// Holds one config in memory. A test can change cfg between runs, and the next GetConfig() returns
// the change.
class FakeConfigRepo : public repositories::ConfigRepository {
 public:
  Result<models::Config> GetConfig(const Ctx&) override { return cfg; }
  Status SetAnalyticsOptOut(const Ctx&, bool) override { return Ok(); }
  Status UpdateConfig(const Ctx&, models::Config& c) override {
    cfg = c;
    return Ok();
  }
  models::Config cfg;
};

// Downloading is allowed at any hour, installing only inside the window. A disabled setting or an
// install managed by another tool stops both.
TEST(UpdateScheduler, DownloadsAndInstallsInsideTheWindowOnly) {
  struct Case {
    const char* name;
    bool enabled;
    std::string managed_by;
    bool inside;
    int downloads, installs;
  } cases[] = {
      {"disabled", false, "", true, 0, 0},
      {"inside the window", true, "", true, 1, 1},
      {"outside the window", true, "", false, 1, 0},
      {"managed install", true, "homebrew", true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock stands at 03:00 local; the window is 03:00 or 15:00.
    FakeClock clock(LocalAt(3, 0, 0));
    FakeUpdater updater;
    updater.answer.Status = std::string(updater::kStatusAvailable);
    updater.answer.NewVersion = "9.9.9";
    updater.answer.ManagedBy = c.managed_by;
    FakeConfigRepo configs;
    configs.cfg.AutoUpdateEnabled = c.enabled;
    // 15:00 is twelve hours from the clock's 03:00, well outside the thirty minutes on either
    // side.
    configs.cfg.AutoUpdateTime = c.inside ? "03:00" : "15:00";
    auto job = std::make_shared<UpdateScheduler>("update-1", "", &updater, &configs, &clock);
    ASSERT_TRUE(job->Start(Ctx::Background(), 3600s));
    ASSERT_TRUE(job->CheckNow(Ctx::Background()));
    ASSERT_TRUE(WaitUntil([&] { return job->CompletedRuns() == 1; }));
    EXPECT_EQ(updater.downloads.load(), c.downloads);
    EXPECT_EQ(updater.installs.load(), c.installs);
    // A downloaded artifact installs at a later run inside the window.
    if (c.name == std::string("outside the window")) {
      // Moves the window onto the clock instead of moving the clock; the job picks it up because
      // it reads the config again on the next run.
      configs.cfg.AutoUpdateTime = "03:00";
      ASSERT_TRUE(job->CheckNow(Ctx::Background()));
      ASSERT_TRUE(WaitUntil([&] { return job->CompletedRuns() == 2; }));
      // Still the check of the first run: the second finds the artifact ready and installs it
      // without asking for an update again.
      EXPECT_EQ(updater.checks.load(), 1);
      EXPECT_EQ(updater.installs.load(), 1);
    }
    (void)job->Stop();
  }
}

}  // namespace
}  // namespace brisol::schedulers
