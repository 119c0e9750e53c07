// Periodic jobs: BasicScheduler calls one task once per interval and takes
// run-now, delay, pause, resume and stop requests; DefaultSchedulerManager
// keeps them by id.
//
//   auto job = std::make_shared<schedulers::BasicScheduler>("sync-1", "Backend Sync", task);
//   manager->RegisterAndStart(job, 60s);   // first run 60 s later
//   ...
//   manager->StopAll();
//
// The schedule hangs off timers of an injectable clock (no thread waits
// between runs); each run is a task on the shared worker pool. Runs of one scheduler
// never overlap: a tick that finds the previous run still busy is skipped
// (debug line), and a run-now request made meanwhile runs once after it.
// Log tag "scheduler".
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/task_group.h"
#include "base/thread_annotations.h"

namespace brisol::schedulers {

using SchedulerID = std::string;
using SchedulerStatus = std::string;  // "idle", "running", "paused", "stopped"
using TaskFunc = std::function<Status(const Ctx& ctx)>;

inline constexpr std::string_view kStatusIdle = "idle";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusPaused = "paused";
inline constexpr std::string_view kStatusStopped = "stopped";

struct SchedulerInfo {
  SchedulerID ID;
  std::string Name;
  SchedulerStatus Status;
  Clock::WallTime NextRunTime{};
  Clock::WallTime LastRunTime{};
  Clock::WallTime LastSuccessful{};
  std::chrono::nanoseconds Interval{0};
};
// Keys "id", "name", "status", "next_run_time", "last_run_time",
// "last_successful" (RFC 3339), "interval" (nanoseconds).
void to_json(nlohmann::json& j, const SchedulerInfo& info);

// Thread-safe: implementations are driven from any request thread; runs go to a worker.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual Status Delay(std::chrono::nanoseconds d) = 0;
  virtual SchedulerID GetID() const = 0;
  virtual SchedulerInfo GetInfo() const = 0;
  virtual Status Pause() = 0;
  virtual Status Resume() = 0;
  virtual Status RunNow(const Ctx& ctx) = 0;
  virtual Status ScheduleBasedOnTimestamp(Clock::WallTime t, std::chrono::nanoseconds interval) = 0;
  virtual void SetInterval(std::chrono::nanoseconds interval) = 0;
  virtual Status Start(const Ctx& ctx, std::chrono::nanoseconds interval) = 0;
  virtual Status Stop() = 0;
};

// Always held by a std::shared_ptr (its timers reach it through a weak one).
// Thread-safe: its state under `mu_`; Start and the destructor by the owner, one at a time.
class BasicScheduler : public Scheduler, public std::enable_shared_from_this<BasicScheduler> {
 public:
  // An empty id becomes "scheduler-<Unix nanoseconds>". `clock` null: the
  // real clock.
  BasicScheduler(SchedulerID id, std::string name, TaskFunc task, Clock* clock = nullptr);
  ~BasicScheduler() override;
  BasicScheduler(const BasicScheduler&) = delete;
  BasicScheduler& operator=(const BasicScheduler&) = delete;

  Status Delay(std::chrono::nanoseconds d) override;
  SchedulerID GetID() const override { return id_; }
  SchedulerInfo GetInfo() const override;
  Status Pause() override;
  Status Resume() override;
  // The run gets the context given to Start; `ctx` is not used.
  Status RunNow(const Ctx& ctx) override;
  Status ScheduleBasedOnTimestamp(Clock::WallTime t, std::chrono::nanoseconds interval) override;
  void SetInterval(std::chrono::nanoseconds interval) override;
  Status Start(const Ctx& ctx, std::chrono::nanoseconds interval) override;
  // Returns at once; a run in progress finishes on its worker.
  Status Stop() override;

  // Runs finished so far (tests, status).
  uint64_t CompletedRuns() const;

 protected:
  void SetTask(TaskFunc task);
  mutable SharedMutex mu_;

 private:
  void ArmLocked(std::chrono::nanoseconds after) REQUIRES(mu_);
  void DisarmLocked() REQUIRES(mu_);
  void OnTimer(uint64_t generation);
  void LaunchLocked() REQUIRES(mu_);
  void RunOnce(const Ctx& ctx);
  void EndLocked() REQUIRES(mu_);

  const SchedulerID id_;
  const std::string name_;
  Clock* const clock_;
  TaskFunc task_ GUARDED_BY(mu_);
  SchedulerStatus status_ GUARDED_BY(mu_){kStatusIdle};
  std::chrono::nanoseconds interval_ GUARDED_BY(mu_){0};
  Clock::WallTime next_run_ GUARDED_BY(mu_){};
  Clock::WallTime last_run_ GUARDED_BY(mu_){};
  Clock::WallTime last_successful_ GUARDED_BY(mu_){};
  std::shared_ptr<Timer> timer_ GUARDED_BY(mu_);
  uint64_t generation_ GUARDED_BY(mu_) = 0;  // of the timer armed last
  Ctx ctx_ GUARDED_BY(mu_);
  // Start's and the destructor's: the owner calls them one at a time.
  CtxRegistration ctx_end_;
  bool busy_ GUARDED_BY(mu_) = false;
  bool run_after_busy_ GUARDED_BY(mu_) = false;
  uint64_t completed_ GUARDED_BY(mu_) = 0;
  PooledTasks runs_;
};

// Thread-safe: implementations serve any request thread.
class SchedulerManager {
 public:
  virtual ~SchedulerManager() = default;
  virtual Result<std::shared_ptr<Scheduler>> GetScheduler(const SchedulerID& id) const = 0;
  virtual std::vector<SchedulerInfo> ListSchedulers() const = 0;
  virtual Status PauseAll() = 0;
  virtual Status RegisterAndStart(std::shared_ptr<Scheduler> scheduler, std::chrono::nanoseconds interval) = 0;
  virtual Status RegisterScheduler(std::shared_ptr<Scheduler> scheduler) = 0;
  virtual Status ResumeAll() = 0;
  virtual Status StopAll() = 0;
  virtual Status UnregisterScheduler(const SchedulerID& id) = 0;
};

// Thread-safe: its schedulers under its own lock.
class DefaultSchedulerManager : public SchedulerManager {
 public:
  DefaultSchedulerManager();
  ~DefaultSchedulerManager() override;

  Result<std::shared_ptr<Scheduler>> GetScheduler(const SchedulerID& id) const override;
  std::vector<SchedulerInfo> ListSchedulers() const override;
  Status PauseAll() override;
  Status RegisterAndStart(std::shared_ptr<Scheduler> scheduler, std::chrono::nanoseconds interval) override;
  Status RegisterScheduler(std::shared_ptr<Scheduler> scheduler) override;
  Status ResumeAll() override;
  Status StopAll() override;
  Status UnregisterScheduler(const SchedulerID& id) override;
  // Cancels the manager's context, then StopAll.
  Status Shutdown();

 private:
  // Held while a scheduler's own lock is taken.
  mutable SharedMutex mu_;
  std::map<SchedulerID, std::shared_ptr<Scheduler>> schedulers_ GUARDED_BY(mu_);
  // Set by the constructor; read-only afterwards.
  Ctx ctx_;
  CancelFunc cancel_;
};

std::unique_ptr<DefaultSchedulerManager> NewSchedulerManager();

}  // namespace brisol::schedulers
