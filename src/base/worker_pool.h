// WorkerPool: a few threads that run short tasks posted from any thread, so
// that work which only happens now and then (a stream reader woken for a
// frame, a timer that fired, a pull that must be closed) needs no thread of
// its own.
//
//   WorkerPool::Shared().Post([self] { self->Drain(); });
//
// The shared pool starts with a thread per four cores (at least two). A
// task may block for a while (a write to a slow disk, a connection being
// closed politely): when every thread has been busy with one task for
// longer than kStall and more work waits, the pool adds a thread, so that a
// stuck task delays only itself. A thread added that way leaves as soon as
// it runs out of work while another thread waits for some (or after
// kIdleExit without work). Tasks run in the order posted, each once; what a
// task throws is reported (RunGuarded) and does not end the thread.
//
// A thread counts once it has started. When none can start (the process's
// limit on tasks reached), Post leaves its task queued for the threads the
// pool tries to start again on its next post and once a second; TryPost
// refuses a task that no thread would take now.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"
#include "base/ticker.h"

namespace brisol {

// Thread-safe: Post from any thread; its queue and threads under its own lock.
class WorkerPool {
 public:
  static constexpr std::chrono::milliseconds kStall{100};
  static constexpr std::chrono::seconds kIdleExit{30};

  // The process's pool ("worker-N" threads); never destroyed.
  static WorkerPool& Shared();

  // `base_threads` always run (started on the first Post); up to
  // `max_threads` while tasks stall. A task counts as stalled once it has
  // run for `stall`: zero for a pool of tasks that wait by nature (long
  // requests), so that one never waits behind another.
  WorkerPool(std::string name, size_t base_threads, size_t max_threads, std::chrono::milliseconds stall = kStall);
  // Runs what is queued, then joins every thread.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::function<void()> task);
  // Posts `task` unless no thread would take it: none runs and none can
  // start, or every one is busy, the pool wants another for the task and
  // that cannot start (nor when the pool runs fewer threads than it keeps
  // for want of starting them: one of those takes it). False, and `task`
  // is let go, when refused.
  [[nodiscard]] bool TryPost(std::function<void()> task);
  // Threads running now.
  size_t Threads() const;
  // Whether the calling thread is one of this pool's.
  bool OnPoolThread() const;

 private:
  // Every field under the pool's mu_.
  struct Worker {
    std::chrono::steady_clock::time_point busy_since{};
    bool busy = false;
    std::thread thread;
  };
  void Run(Worker* self, bool extra);
  // With tasks queued: wakes an idle thread, starts the threads the pool
  // keeps, or adds one when every running thread is stalled. False when no
  // thread will take the work: none runs, or a thread it needed beyond those
  // it keeps could not start.
  bool WakeLocked() REQUIRES(mu_);
  // Starts a thread when every running thread is stalled; false when one was
  // wanted and could not start.
  bool MaybeGrowLocked() REQUIRES(mu_);
  // Has the ticker look at the queue once a second until it is empty.
  void WatchLocked() REQUIRES(mu_);
  // Whether a thread started (it counts from then on).
  bool StartThreadLocked(bool extra) REQUIRES(mu_);
  // Joins the threads that have left (they hold no lock any more).
  void JoinExitedLocked() REQUIRES(mu_);

  const std::string name_;
  const size_t base_threads_;
  const size_t max_threads_;
  const std::chrono::milliseconds stall_;
  mutable Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Worker>> workers_ GUARDED_BY(mu_);
  // Threads that have left Run as the pool stops, to be joined by the
  // destructor (one that leaves while the pool runs is detached).
  std::vector<std::thread> exited_threads_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
  size_t running_ GUARDED_BY(mu_) = 0;
  size_t next_index_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::condition_variable exited_;
  // Once a second while work waits that no thread took (the threads could
  // not start, or every one is stalled): it gets its threads. Unsubscribed
  // by its own tick once the queue is empty.
  Ticker::Subscription check_ GUARDED_BY(mu_);
};

}  // namespace brisol
