#include "base/timer_thread.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/task_group.h"
#include "base/thread_annotations.h"
#include "base/thread_start.h"

namespace brisol::timers {
namespace {

using TimePoint = std::chrono::steady_clock::time_point;

class TimerThread {
 public:
  static TimerThread& Get() {
    static TimerThread* t = new TimerThread();  // lives for the process
    return *t;
  }

  uint64_t Add(TimePoint at, std::function<void()> fn) {
    uint64_t id;
    bool first;
    {
      MutexLock lock(mu_);
      id = next_id_++;
      first = pending_.empty() || at < pending_.begin()->first.first;
      pending_.emplace(std::pair{at, id}, std::move(fn));
      when_.emplace(id, at);
    }
    if (!started_.load(std::memory_order_acquire)) StartThread();
    if (first) cv_.notify_one();
    return id;
  }

  bool Remove(uint64_t id) {
    MutexLock lock(mu_);
    auto it = when_.find(id);
    if (it == when_.end()) return false;
    pending_.erase({it->second, id});
    when_.erase(it);
    return true;
  }

  // Starts the thread unless it runs; the error when it cannot (reported).
  Status Start() {
    MutexLock lock(start_mu_);
    return StartLocked();
  }

 private:
  // Started with the first timer. When no thread can start, the timers
  // wait for one: each later Add tries again (the ticker, which would try
  // once a second, runs on this thread itself).
  void StartThread() {
    // Another caller starts it already (or this one, from the report).
    if (!start_mu_.try_lock()) return;
    MutexLock lock(start_mu_, std::adopt_lock);
    (void)StartLocked();
  }

  Status StartLocked() REQUIRES(start_mu_) {
    if (started_.load(std::memory_order_relaxed)) return Ok();
    auto thread = brisol::StartThread("timers", [this] { Run(); });
    if (!thread) return Unexpected(thread.error());  // reported
    thread_ = std::move(*thread);
    started_.store(true, std::memory_order_release);
    return Ok();
  }

  void Run() {
    MutexLock lock(mu_);
    for (;;) {
      if (pending_.empty()) {
        cv_.wait(lock.Native());
        continue;
      }
      auto first = pending_.begin();
      // A copy: the entry may be cancelled while we wait.
      const TimePoint due = first->first.first;
      if (std::chrono::steady_clock::now() < due) {
        cv_.wait_until(lock.Native(), due);
        continue;
      }
      auto fn = std::move(first->second);
      when_.erase(first->first.second);
      pending_.erase(first);
      lock.Unlock();
      RunGuarded("timers", fn);
      fn = nullptr;
      lock.Lock();
    }
  }

  Mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<TimePoint, uint64_t>, std::function<void()>> pending_ GUARDED_BY(mu_);
  std::unordered_map<uint64_t, TimePoint> when_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
  // Held while the thread starts (not mu_: a failure is reported, and
  // whatever reports may set a timer).
  Mutex start_mu_;
  std::atomic<bool> started_{false};
  // Never joined: the timer thread, like this object, lives for the process.
  std::thread thread_ GUARDED_BY(start_mu_);
};

}  // namespace

uint64_t At(std::chrono::steady_clock::time_point when, std::function<void()> fn) {
  return TimerThread::Get().Add(when, std::move(fn));
}

bool Cancel(uint64_t id) { return TimerThread::Get().Remove(id); }

Status Start() { return TimerThread::Get().Start(); }

}  // namespace brisol::timers
