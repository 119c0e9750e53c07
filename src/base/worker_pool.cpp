#include "base/worker_pool.h"

#include <algorithm>
#include <thread>

#include "base/task_group.h"
#include "base/thread_start.h"

namespace brisol {

WorkerPool& WorkerPool::Shared() {
  static WorkerPool* pool = [] {
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return new WorkerPool("worker", std::max<size_t>(2, std::min<size_t>(4, cores / 4)), 256);
  }();
  return *pool;
}

WorkerPool::WorkerPool(std::string name, size_t base_threads, size_t max_threads, std::chrono::milliseconds stall)
    : name_(std::move(name)),
      base_threads_(std::max<size_t>(1, base_threads)),
      max_threads_(std::max(base_threads_, max_threads)),
      stall_(stall) {}

WorkerPool::~WorkerPool() {
  Ticker::Subscription check;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    check = std::move(check_);
  }
  check.Reset();  // outside mu_: it waits for a check that runs
  MutexLock lock(mu_);
  cv_.notify_all();
  while (running_ != 0) exited_.wait(lock.Native());
  JoinExitedLocked();
}

void WorkerPool::JoinExitedLocked() {
  for (auto& t : exited_threads_) t.join();
  exited_threads_.clear();
}

void WorkerPool::Post(std::function<void()> task) {
  MutexLock lock(mu_);
  tasks_.push_back(std::move(task));
  // Taken by no thread yet: the next post or check tries again.
  (void)WakeLocked();
}

bool WorkerPool::TryPost(std::function<void()> task) {
  std::function<void()> refused;  // let go after the lock
  MutexLock lock(mu_);
  tasks_.push_back(std::move(task));
  if (WakeLocked()) return true;
  refused = std::move(tasks_.back());
  tasks_.pop_back();
  return false;
}

bool WorkerPool::WakeLocked() {
  bool started = false;
  bool short_of_threads = false;
  while (running_ < base_threads_ && !stopping_) {
    if (!StartThreadLocked(false)) {
      short_of_threads = true;
      break;
    }
    started = true;
  }
  if (started) return true;
  if (idle_ > 0) {
    cv_.notify_one();
    return true;
  }
  WatchLocked();
  if (running_ == 0) return false;
  // Fewer threads than the pool keeps, every one busy: one of them takes
  // the work next.
  if (short_of_threads) return true;
  return MaybeGrowLocked();
}

void WorkerPool::WatchLocked() {
  if (check_ || stopping_) return;
  // A stalled pool gets no more posts when its writers wait for it, and a
  // task queued while no thread could start may get none: the ticker looks
  // until the queue is empty, and sleeps with the pool otherwise.
  check_ = Ticker::Process().Subscribe([this] {
    MutexLock lock(mu_);
    if (tasks_.empty() || stopping_) {
      check_.Reset();  // inside the tick: does not wait for it
      return;
    }
    (void)WakeLocked();
  });
}

size_t WorkerPool::Threads() const {
  MutexLock lock(mu_);
  return running_;
}

namespace {
thread_local const WorkerPool* t_pool = nullptr;
}

bool WorkerPool::OnPoolThread() const { return t_pool == this; }

bool WorkerPool::MaybeGrowLocked() {
  if (idle_ > 0 || running_ >= max_threads_ || stopping_) return true;
  const auto now = std::chrono::steady_clock::now();
  for (const auto& w : workers_) {
    if (!w->busy || now - w->busy_since < stall_) return true;
  }
  return StartThreadLocked(true);
}

bool WorkerPool::StartThreadLocked(bool extra) {
  JoinExitedLocked();
  // Listed first, so that nothing can fail once the thread runs; it waits
  // for mu_ before it looks at its entry.
  auto worker = std::make_unique<Worker>();
  Worker* w = worker.get();
  workers_.push_back(std::move(worker));
  auto thread = StartThread(name_ + "-" + std::to_string(next_index_), [this, w, extra] {
    t_pool = this;
    Run(w, extra);
  });
  if (!thread) {
    workers_.pop_back();
    return false;
  }
  w->thread = std::move(*thread);
  running_++;
  next_index_++;
  return true;
}

void WorkerPool::Run(Worker* self, bool extra) {
  MutexLock lock(mu_);
  for (;;) {
    if (tasks_.empty()) {
      // The stall is over: the base threads take it from here.
      if (stopping_ || (extra && idle_ > 0)) break;
      idle_++;
      // An added thread that already waits leaves once another one waits.
      if (idle_ > 1) cv_.notify_all();
      bool timed_out = false;
      if (extra) {
        timed_out = !cv_.wait_for(lock.Native(), kIdleExit,
                                  [&]() REQUIRES(mu_) { return !tasks_.empty() || stopping_ || idle_ > 1; });
      } else {
        cv_.wait(lock.Native(), [&]() REQUIRES(mu_) { return !tasks_.empty() || stopping_; });
      }
      idle_--;
      if (timed_out) break;
      continue;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    self->busy = true;
    self->busy_since = std::chrono::steady_clock::now();
    // More work than idle threads to take it: another one could start (or,
    // in a pool whose tasks stall at once, be added).
    if (!tasks_.empty()) {
      if (idle_ > 0) {
        cv_.notify_one();
      } else {
        WatchLocked();
        MaybeGrowLocked();
      }
    }
    lock.Unlock();
    RunGuarded(name_, task);
    task = nullptr;  // what the task holds goes before the next one runs
    lock.Lock();
    self->busy = false;
  }
  if (stopping_) {
    exited_threads_.push_back(std::move(self->thread));  // the destructor joins it
  } else {
    // Left while the pool runs: nothing would join it before the next thread
    // starts, and a process that ends meanwhile (the daemon ends by _exit,
    // its services stopped but kept) would leave it unjoined. Nothing of the
    // pool is touched after the lock is released below.
    self->thread.detach();
  }
  std::erase_if(workers_, [&](const std::unique_ptr<Worker>& w) { return w.get() == self; });
  running_--;
  exited_.notify_all();
}

}  // namespace brisol
