// TaskGroup: tasks on threads of their own that an owner waits for.
//
//   TaskGroup tasks;
//   tasks.Go([this] { ReadLoop(); });
//   ...
//   tasks.Wait();   // in Stop(): joins every task started so far
//
// An exception escaping a task is caught, reported through the process-wide
// task failure handler (the logger installs one) and does not end the
// process.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string_view>
#include <thread>

namespace brisol {

// Called with the task's name and the exception text when a task body throws.
using TaskFailureHandler = void (*)(std::string_view task, std::string_view what);
void SetTaskFailureHandler(TaskFailureHandler handler);
// Runs `fn`, reporting whatever it throws; used by every task body.
void RunGuarded(std::string_view task, const std::function<void()>& fn);

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  // Starts `fn` on a thread of its own. `name` appears in failure reports.
  void Go(std::function<void()> fn, std::string_view name = "task");
  // Joins every task started so far. Must not be called from one of them.
  void Wait();
  // Tasks started and not yet finished.
  size_t Running() const;

 private:
  struct Task {
    std::thread thread;
    bool finished = false;
  };
  mutable std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace brisol
