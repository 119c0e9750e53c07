/*
 * Runs task bodies through RunGuarded, so what they throw ends in the failure handler instead of
 * ending the process. TaskGroup gives each task a thread and joins it, either in a later Go or in
 * Wait; PooledTasks posts to the shared pool and only counts, with Wait sleeping until the count
 * is zero.
 */
#include "base/task_group.h"

#include "base/worker_pool.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <fmt/ranges.h>

namespace brisol {
namespace {

// Null until a handler is set; ReportTaskFailure then falls back to stderr.
std::atomic<TaskFailureHandler> g_handler{nullptr};

void DefaultHandler(std::string_view task, std::string_view what) {
  std::fprintf(stderr, "task %.*s failed: %.*s\n", static_cast<int>(task.size()), task.data(),
               static_cast<int>(what.size()), what.data());
}

}  // namespace

void SetTaskFailureHandler(TaskFailureHandler handler) { g_handler.store(handler); }

void RunGuarded(std::string_view task, const std::function<void()>& fn) {
  std::string what;
  try {
    fn();
    return;
  } catch (const std::exception& e) {
    // Copied, because the exception may be gone once the catch block ends, and the report comes
    // after it.
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  ReportTaskFailure(task, what);
}

void ReportTaskFailure(std::string_view task, std::string_view what) {
  TaskFailureHandler handler = g_handler.load();
  (handler != nullptr ? handler : DefaultHandler)(task, what);
}

void TaskGroup::Go(std::function<void()> fn, std::string_view name) {
  MutexLock lock(mu_);
  // Join what already finished so a long-lived group does not pile up threads.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // Set under mu_ after the body has run, so joining here does not wait for a task's work.
    if (it->finished) {
      it->thread.Join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  // A list keeps its nodes in place, so the reference captured below survives other tasks being
  // added or erased.
  Task& task = tasks_.emplace_back();
  task.thread.Start(std::string(name), [this, &task, fn = std::move(fn), name = std::string(name)] {
    RunGuarded(name, fn);
    MutexLock done_lock(mu_);
    task.finished = true;
  });
}

Status TaskGroup::Wait() {
  std::vector<std::string> given_up;
  // Repeats until the list is empty, since a task being joined may itself have called Go.
  for (;;) {
    std::list<Task> batch;
    {
      MutexLock lock(mu_);
      if (tasks_.empty()) break;
      // Taken out under the lock but joined without it: a finishing task needs mu_, and holding it
      // across Join would deadlock.
      batch.splice(batch.end(), tasks_);
    }
    // A finishing task locks mu_ to mark itself; the nodes it points to move
    // with the splice, so the pointer stays valid.
    for (Task& t : batch) {
      // A false Join marks a thread that never started, whose name goes into the returned error.
      if (!t.thread.Join()) given_up.push_back(t.thread.Name());
    }
  }
  if (given_up.empty()) return Ok();
  return Unexpected(Error(ErrThreadStart, fmt::format("{} never started: {}",
                                                      given_up.size() == 1 ? std::string("1 task")
                                                                           : fmt::format("{} tasks", given_up.size()),
                                                      fmt::join(given_up, ", "))));
}

size_t TaskGroup::Running() const {
  MutexLock lock(mu_);
  size_t n = 0;
  // Finished tasks stay listed until joined, so the list's size alone would overcount.
  for (const Task& t : tasks_) n += t.finished ? 0 : 1;
  return n;
}

void PooledTasks::Go(std::function<void()> fn, std::string_view name) {
  {
    MutexLock lock(state_->mu);
    // Counted before posting, so a Wait right after Go cannot miss the task and the decrement
    // cannot come first.
    ++state_->running;
  }
  WorkerPool::Shared().Post([state = state_, fn = std::move(fn), name = std::string(name)]() mutable {
    RunGuarded(name, fn);
    // What the task holds goes before its owner may: Wait returns next.
    fn = nullptr;
    MutexLock lock(state->mu);
    // Only the task that brings the count to zero wakes the waiters.
    if (--state->running == 0) state->done.notify_all();
  });
}

void PooledTasks::Wait() {
  MutexLock lock(state_->mu);
  while (state_->running != 0) state_->done.wait(lock.Native());
}

size_t PooledTasks::Running() const {
  MutexLock lock(state_->mu);
  return state_->running;
}

}  // namespace brisol
