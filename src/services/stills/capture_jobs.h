// The machinery the thumbnails and the snapshot analysis share: a watcher
// that turns bursts of store changes into one comparison a settling delay
// after the first change, and keyed sets of jobs that a comparison brings in
// line with the wanted targets, run in steps on a small pool shared by all
// of a service's jobs with timers in between (ScheduledJobs): a job has no
// thread of its own, however many cameras there are.
//
//   StoreChangeWatcher watcher({.Changes = subscription, .Tag = "thumbnail", .Jobs = "thumbnail jobs", ...},
//                              [this](const Ctx& loop) { return Reconcile(loop); });
//   watcher.Start(ctx);   // subscribes, reconciles once, starts the loop
//   ...
//   watcher.Stop();       // the loop has ended and the feed is withdrawn
//
//   ScheduledJobs<Target, State> steps(clock, "capture-job", 3,
//                                      {.step = ..., .first_delay = ..., .stopped = ...});
//   steps.Apply(parent_ctx, wanted);
//   steps.StopAll();      // no job starts afterwards
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "base/thread_start.h"
#include "base/worker_pool.h"
#include "notifications/change_notifier.h"

namespace brisol::services {

// Thread-safe: its run under `mu_`; reconciles run on its loop's task after the first, Start's.
class StoreChangeWatcher {
 public:
  struct Options {
    // The changes it follows and the delay from the first of a burst to the
    // comparison; without a notifier the jobs follow the store only at
    // Start.
    notifications::ChangeSubscription Changes;
    Clock* TimerClock = nullptr;
    // Log tag, and the words of the log lines and errors ("thumbnail jobs",
    // "thumbnail service").
    std::string Tag, Jobs, Service;
    std::string ThreadName;
  };
  // `reconcile` runs with the loop's context, once in Start and then on the
  // loop's task.
  StoreChangeWatcher(Options options, std::function<Status(const Ctx&)> reconcile);
  ~StoreChangeWatcher() { Stop(); }
  StoreChangeWatcher(const StoreChangeWatcher&) = delete;
  StoreChangeWatcher& operator=(const StoreChangeWatcher&) = delete;

  // Opens its feed, reconciles once (a failure is logged "Failed to start
  // <jobs>: ...") and starts the loop under a context of its own derived
  // from `ctx`. Every comparison reads the whole hub, so a mark of lost
  // changes is one more change of the burst. A second Start is refused:
  // "<service> is already running".
  Status Start(const Ctx& ctx);
  // Ends the loop (a pending delay is dropped) and withdraws the feed;
  // returns when the loop has ended. Without Start it returns at once.
  void Stop();

 private:
  void Loop(const Ctx& ctx);

  Options options_;
  Clock& clock_;
  std::function<Status(const Ctx&)> reconcile_;
  // Opened by Start (under mu_) before the loop starts; the loop reads it
  // without the lock.
  notifications::ChangeQueue events_;
  std::shared_ptr<Chan<int>> fired_ = std::make_shared<Chan<int>>(1);
  Mutex mu_;
  bool started_ GUARDED_BY(mu_) = false;
  CancelFunc cancel_ GUARDED_BY(mu_);
  // Started now, or once a thread can start (the jobs follow the store
  // from then on).
  std::unique_ptr<RetriedThread> loop_ GUARDED_BY(mu_);
};

// Jobs keyed by text that run in steps on a small pool of threads shared by
// all of them, instead of a thread each: a step does one piece of work and
// says when the job's next step is due, and the waits between steps are
// timers of the clock. Steps of one job never overlap; each job keeps its
// State (default-made) from its start to its end, touched by its steps only.
// Thread-safe: the jobs under the shared lock; steps run on its pool's workers, one at a time per job.
template <typename Target, typename State>
class ScheduledJobs {
 public:
  struct Hooks {
    // One step of a job; the delay to its next step, none to end the job.
    std::function<std::optional<Clock::Duration>(const Ctx&, const Target&, State&)> step;
    // The delay before the first step of the `index`-th of the `count` jobs
    // one Apply starts (indexes dealt in a random order); none: at once.
    std::function<Clock::Duration(size_t index, size_t count)> first_delay;
    // Called under the jobs' lock as a job starts.
    std::function<void(const std::string& key, const Target&)> started;
    // Called after a job taken out has ended; `still_wanted` when its key
    // is wanted with another target (a new job follows).
    std::function<void(const std::string& key, const Target&, bool still_wanted)> stopped;
  };

  // At most `workers` steps run at once, on threads named "<name>-N" that
  // exist while there is work (one stays).
  ScheduledJobs(Clock& clock, std::string name, size_t workers, Hooks hooks)
      : pool_(std::make_unique<WorkerPool>(std::move(name), 1, std::max<size_t>(1, workers),
                                           std::chrono::milliseconds(0))) {
    shared_->clock = &clock;
    shared_->hooks = std::move(hooks);
    shared_->pool = pool_.get();
  }
  ~ScheduledJobs() {
    StopAll();
    {
      MutexLock lock(shared_->mu);
      shared_->pool = nullptr;  // a timer that fires late posts nothing
    }
    pool_.reset();  // runs what is queued (it finds every job ended), then joins
  }
  ScheduledJobs(const ScheduledJobs&) = delete;
  ScheduledJobs& operator=(const ScheduledJobs&) = delete;

  // Stops the jobs whose key is not wanted or whose target changed, waits
  // for a step of theirs that runs, then starts a job for every wanted key
  // without one, unless StopAll ran meanwhile.
  void Apply(const Ctx& parent, const std::map<std::string, Target>& wanted) {
    Shared& s = *shared_;
    std::vector<std::pair<std::string, std::shared_ptr<Job>>> ending;
    {
      MutexLock lock(s.mu);
      for (auto it = s.jobs.begin(); it != s.jobs.end();) {
        auto w = wanted.find(it->first);
        if (w != wanted.end() && w->second == it->second->target) {
          ++it;
          continue;
        }
        EndLocked(s, *it->second);
        ending.emplace_back(it->first, std::move(it->second));
        it = s.jobs.erase(it);
      }
    }
    WaitIdle(ending);
    for (auto& [key, job] : ending) {
      if (s.hooks.stopped) s.hooks.stopped(key, job->target, wanted.contains(key));
    }
    MutexLock lock(s.mu);
    if (s.stopped) return;
    std::vector<std::pair<std::string, const Target*>> starting;
    for (const auto& [key, target] : wanted) {
      if (!s.jobs.contains(key)) starting.emplace_back(key, &target);
    }
    std::shuffle(starting.begin(), starting.end(), s.random);
    for (size_t i = 0; i < starting.size(); ++i) {
      auto job = std::make_shared<Job>();
      job->target = *starting[i].second;
      auto [ctx, cancel] = WithCancel(parent);
      job->ctx = ctx;
      job->cancel = cancel;
      if (s.hooks.started) s.hooks.started(starting[i].first, job->target);
      const Clock::Duration delay = s.hooks.first_delay ? s.hooks.first_delay(i, starting.size()) : Clock::Duration(0);
      ScheduleLocked(s, shared_, job, delay);
      s.jobs.emplace(starting[i].first, std::move(job));
    }
  }

  // Ends every job and waits for the steps that run; no job starts
  // afterwards.
  void StopAll() {
    Shared& s = *shared_;
    std::vector<std::pair<std::string, std::shared_ptr<Job>>> ending;
    {
      MutexLock lock(s.mu);
      s.stopped = true;
      for (auto& [key, job] : s.jobs) {
        EndLocked(s, *job);
        ending.emplace_back(key, job);
      }
      s.jobs.clear();
    }
    WaitIdle(ending);
  }

  std::map<std::string, Target> Running() const {
    MutexLock lock(shared_->mu);
    std::map<std::string, Target> out;
    for (const auto& [key, job] : shared_->jobs) out.emplace(key, job->target);
    return out;
  }

 private:
  // The timer, running and ended under the jobs' lock; the rest set before
  // the job is shared (the state then touched by its steps only).
  struct Job {
    Target target;
    State state;
    Ctx ctx;
    CancelFunc cancel;
    std::shared_ptr<Timer> timer;
    bool running = false;
    bool ended = false;
  };
  // What the timers and the pool's tasks reach, for as long as one of them
  // may still run.
  // Thread-safe: under `mu`, but for the clock and hooks set before it is shared.
  struct Shared {
    Mutex mu;
    std::condition_variable idle;
    // Set by the constructor; read-only afterwards.
    Clock* clock = nullptr;
    Hooks hooks;
    WorkerPool* pool GUARDED_BY(mu) = nullptr;  // null once stopped
    bool stopped GUARDED_BY(mu) = false;
    std::map<std::string, std::shared_ptr<Job>> jobs GUARDED_BY(mu);
    std::mt19937 random GUARDED_BY(mu){std::random_device{}()};
  };

  // The jobs' lock guards the job's timer and flags; `job` is one of `s`'s.
  static void EndLocked([[maybe_unused]] Shared& s, Job& job) REQUIRES(s.mu) {
    job.ended = true;
    job.cancel();
    if (job.timer) job.timer->Stop();
    job.timer.reset();
  }

  void WaitIdle(const std::vector<std::pair<std::string, std::shared_ptr<Job>>>& jobs) {
    MutexLock lock(shared_->mu);
    for (const auto& [key, job] : jobs) shared_->idle.wait(lock.Native(), [&] { return !job->running; });
  }

  // `s` is what `self` points to.
  static void ScheduleLocked(Shared& s, const std::shared_ptr<Shared>& self, const std::shared_ptr<Job>& job,
                             Clock::Duration delay) REQUIRES(s.mu) {
    std::weak_ptr<Shared> weak = self;
    if (delay <= Clock::Duration::zero()) {
      if (s.pool != nullptr) s.pool->Post([weak, job] { RunStep(weak, job); });
      return;
    }
    job->timer = s.clock->AfterFunc(delay, [weak, job] {
      auto shared = weak.lock();
      if (!shared) return;
      MutexLock lock(shared->mu);
      job->timer.reset();
      if (job->ended || shared->pool == nullptr) return;
      shared->pool->Post([weak, job] { RunStep(weak, job); });
    });
  }

  static void RunStep(const std::weak_ptr<Shared>& weak, const std::shared_ptr<Job>& job) {
    auto s = weak.lock();
    if (!s) return;
    {
      MutexLock lock(s->mu);
      if (job->ended) return;
      job->running = true;
    }
    std::optional<Clock::Duration> next;
    // Marks the step over even when it throws (the pool reports what escapes).
    // Thread: the pool worker running the step.
    struct Over {
      Shared& s;
      Job& job;
      std::optional<Clock::Duration>& next;
      std::shared_ptr<Shared> self;
      std::shared_ptr<Job> job_ref;
      ~Over() {
        MutexLock lock(s.mu);
        job.running = false;
        s.idle.notify_all();
        if (next && !job.ended && !s.stopped) ScheduleLocked(s, self, job_ref, *next);
      }
    } over{*s, *job, next, s, job};
    next = s->hooks.step(job->ctx, job->target, job->state);
  }

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::unique_ptr<WorkerPool> pool_;
};

}  // namespace brisol::services
