// TaskGroup: tasks on threads of their own that an owner waits for.
//
//   TaskGroup tasks;
//   tasks.Go([this] { ReadLoop(); });
//   ...
//   tasks.Wait();   // in Stop(): joins every task started so far
//
// An exception escaping a task is caught, reported through the process-wide
// task failure handler (the logger installs one) and does not end the
// process. A task whose thread cannot start (the process's limit on tasks
// reached) starts once one can (RetriedThread), or is given up, reported,
// when the group is waited for before; Wait then tells its caller, whose
// work did not happen:
//
//   if (auto st = probes.Wait(); !st) return Unexpected(st.error());   // ErrThreadStart
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "base/thread_start.h"

namespace brisol {

// Called with the task's name and the exception text when a task body throws.
using TaskFailureHandler = void (*)(std::string_view task, std::string_view what);
void SetTaskFailureHandler(TaskFailureHandler handler);
// Runs `fn`, reporting whatever it throws; used by every task body.
void RunGuarded(std::string_view task, const std::function<void()>& fn);
// Reports a failure of `task` through the handler.
void ReportTaskFailure(std::string_view task, std::string_view what);

// Thread-safe: its tasks under `mu_`; Wait not from one of its own tasks.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Waits; a task given up then is reported, and nobody is left to ask.
  ~TaskGroup() { (void)Wait(); }

  // Starts `fn` on a thread of its own (named `name`, which also appears
  // in failure reports), now or as soon as one can start.
  void Go(std::function<void()> fn, std::string_view name = "task");
  // Joins every task started so far; one whose thread could not start yet
  // is given up (it never runs). Errors: ErrThreadStart naming the tasks
  // given up ("2 tasks never started: probe, probe"). Must not be called
  // from one of them.
  [[nodiscard]] Status Wait();
  // Tasks started (or waiting to) and not yet finished.
  size_t Running() const;

 private:
  struct Task {
    RetriedThread thread;
    bool finished = false;  // under the group's mu_
  };
  mutable Mutex mu_;
  std::list<Task> tasks_ GUARDED_BY(mu_);
};

// PooledTasks: like a TaskGroup, but the tasks take turns on the process's
// shared worker pool instead of starting a thread each. For work that comes
// now and then (a periodic job's run, an event's handlers) and may block for
// a while: the pool adds a thread while every one of its threads is stuck.
//
//   PooledTasks runs;
//   runs.Go([this] { RunOnce(); }, "sync");
//   ...
//   runs.Wait();   // every task posted so far has finished
// Thread-safe: the count of running tasks under the shared state's lock.
class PooledTasks {
 public:
  PooledTasks() = default;
  PooledTasks(const PooledTasks&) = delete;
  PooledTasks& operator=(const PooledTasks&) = delete;
  ~PooledTasks() { Wait(); }

  // Posts `fn`; `name` appears in failure reports.
  void Go(std::function<void()> fn, std::string_view name = "task");
  // Returns once every task posted so far has finished. Must not be called
  // from one of them.
  void Wait();
  // Tasks posted and not yet finished.
  size_t Running() const;

 private:
  struct State {
    mutable Mutex mu;
    std::condition_variable done;
    size_t running GUARDED_BY(mu) = 0;
  };
  // Shared with the posted tasks, which may finish after the owner's Wait
  // returned but before they let go of it.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace brisol
