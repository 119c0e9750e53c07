// The machinery the thumbnails and the snapshot analysis share: a watcher
// that turns bursts of store changes into one comparison a settling delay
// after the first change, and a keyed set of jobs, one task each, that a
// comparison brings in line with the wanted targets.
//
//   StoreChangeWatcher watcher({.Notifier = n, .Tag = "thumbnail", .Jobs = "thumbnail jobs", ...},
//                              [this](const Ctx& loop) { return Reconcile(loop); });
//   watcher.Start(ctx);   // subscribes, reconciles once, starts the loop
//   ...
//   watcher.Stop();       // the loop has ended and the queue is unsubscribed
//
//   KeyedJobs<Target> jobs;
//   jobs.Apply(parent_ctx, wanted, {.run = ..., .started = ..., .stopped = ...});
//   jobs.StopAll();       // no job starts afterwards
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/task_group.h"
#include "base/thread_name.h"
#include "notifications/change_notifier.h"

namespace brisol::services {

class StoreChangeWatcher {
 public:
  struct Options {
    // May be null: the jobs then follow the store only at Start.
    notifications::ChangeNotifier* Notifier = nullptr;
    Clock* TimerClock = nullptr;
    Clock::Duration Delay = std::chrono::seconds(2);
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

  // Subscribes the queue (256) to the hub, hub channel, hub profile,
  // channel, profile and device changes of every origin, reconciles once
  // (a failure is logged "Failed to start <jobs>: ...") and starts the loop
  // under a context of its own derived from `ctx`. A second Start is
  // refused: "<service> is already running".
  Status Start(const Ctx& ctx);
  // Ends the loop (a pending delay is dropped) and unsubscribes; returns
  // when the loop has ended. Without Start it returns at once.
  void Stop();

 private:
  void Loop(const Ctx& ctx);

  Options options_;
  Clock& clock_;
  std::function<Status(const Ctx&)> reconcile_;
  notifications::ChangeQueue events_ = std::make_shared<Chan<notifications::ChangeEvent>>(256);
  std::shared_ptr<Chan<int>> fired_ = std::make_shared<Chan<int>>(1);
  std::mutex mu_;
  bool started_ = false;
  bool subscribed_ = false;
  CancelFunc cancel_;
  std::thread loop_;
};

// Jobs keyed by text, each running `run` on a task of its own under a
// context derived from the parent given to Apply.
template <typename Target>
class KeyedJobs {
 public:
  struct Hooks {
    std::function<void(const Ctx&, const Target&)> run;
    // Called under the jobs' lock as a job starts.
    std::function<void(const std::string& key, const Target&)> started;
    // Called after a job taken out has ended; `still_wanted` when its key
    // is wanted with another target (a new job follows).
    std::function<void(const std::string& key, const Target&, bool still_wanted)> stopped;
    std::string thread_name = "capture-job";
  };

  ~KeyedJobs() { StopAll(); }

  // Stops the jobs whose key is not wanted or whose target changed, waits
  // for them outside the lock, then starts a job for every wanted key
  // without one, unless StopAll ran meanwhile.
  void Apply(const Ctx& parent, const std::map<std::string, Target>& wanted, const Hooks& hooks) {
    std::vector<std::pair<std::string, std::unique_ptr<Job>>> ending;
    {
      std::lock_guard lock(mu_);
      for (auto it = jobs_.begin(); it != jobs_.end();) {
        auto w = wanted.find(it->first);
        if (w != wanted.end() && w->second == it->second->target) {
          ++it;
          continue;
        }
        it->second->cancel();
        ending.emplace_back(it->first, std::move(it->second));
        it = jobs_.erase(it);
      }
    }
    for (auto& [key, job] : ending) {
      if (job->thread.joinable()) job->thread.join();
      if (hooks.stopped) hooks.stopped(key, job->target, wanted.contains(key));
    }
    std::lock_guard lock(mu_);
    if (stopped_) return;
    for (const auto& [key, target] : wanted) {
      if (jobs_.contains(key)) continue;
      auto job = std::make_unique<Job>();
      job->target = target;
      auto [ctx, cancel] = WithCancel(parent);
      job->cancel = cancel;
      if (hooks.started) hooks.started(key, target);
      job->thread = std::thread([ctx, target, run = hooks.run, name = hooks.thread_name] {
        SetThreadName(name);
        RunGuarded(name, [&] { run(ctx, target); });
      });
      jobs_.emplace(key, std::move(job));
    }
  }

  // Cancels every job and waits for all; no job starts afterwards.
  void StopAll() {
    std::map<std::string, std::unique_ptr<Job>> ending;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      for (auto& [key, job] : jobs_) job->cancel();
      ending.swap(jobs_);
    }
    for (auto& [key, job] : ending) {
      if (job->thread.joinable()) job->thread.join();
    }
  }

  std::map<std::string, Target> Running() const {
    std::lock_guard lock(mu_);
    std::map<std::string, Target> out;
    for (const auto& [key, job] : jobs_) out.emplace(key, job->target);
    return out;
  }

 private:
  struct Job {
    Target target;
    CancelFunc cancel;
    std::thread thread;
  };
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Job>> jobs_;
  bool stopped_ = false;
};

}  // namespace brisol::services
