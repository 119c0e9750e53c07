/*
 * Two time sources stand behind one interface: the system's clocks, with timers that hop from the
 * timer thread to the worker pool, and a manual clock whose time is an offset moved by Advance.
 * The manual clock keeps its timers in a map ordered by due time and runs them on the advancing
 * thread. Its sleepers wait on a condition variable that both Advance and an ending context
 * notify.
 */
#include "base/clock.h"

#include <atomic>
#include <condition_variable>
#include <vector>

#include "base/timer_thread.h"
#include "base/worker_pool.h"

namespace brisol {
namespace {

class RealTimer : public Timer {
 public:
  explicit RealTimer(std::function<void()> fn) : fn_(std::move(fn)) {}

  void Start(Clock::Duration d, const std::shared_ptr<RealTimer>& self) {
    // The timer thread only hands the function to the worker pool, so a
    // slow function never delays other timers.
    id_ = timers::At(std::chrono::steady_clock::now() + d, [self] {
      // This exchange and the one in Stop() compete for kPending, so either the function is posted
      // or Stop() returns true, not both.
      if (self->state_.exchange(kFired) != kPending) return;
      WorkerPool::Shared().Post([self] { self->fn_(); });
    });
  }

  bool Stop() override {
    int expected = kPending;
    bool stopped = state_.compare_exchange_strong(expected, kStopped);
    if (stopped) timers::Cancel(id_);
    return stopped;
  }

 private:
  static constexpr int kPending = 0, kFired = 1, kStopped = 2;
  std::function<void()> fn_;
  std::atomic<int> state_{kPending};
  uint64_t id_ = 0;
};

class SystemClock : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  MonoTime Monotonic() const override { return std::chrono::steady_clock::now(); }
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    auto timer = std::make_shared<RealTimer>(std::move(fn));
    // The timer is handed a pointer to itself: the callback's copy keeps it alive when the caller
    // drops the handle.
    timer->Start(d, timer);
    return timer;
  }
  bool Sleep(const Ctx& ctx, Duration d) override { return SleepFor(ctx, d); }
  bool SleepUntil(const Ctx& ctx, MonoTime until) override { return !ctx.WaitUntil(until); }
};

}  // namespace

Clock& RealClock() {
  // Never destroyed: writers and timers may still read the time while
  // static objects are torn down at exit.
  static SystemClock* clock = new SystemClock();
  return *clock;
}

class FakeClock::FakeTimer : public Timer {
 public:
  FakeTimer(FakeClock* clock, std::function<void()> fn) : clock_(clock), fn_(std::move(fn)) {}
  bool Stop() override {
    MutexLock lock(clock_->mu_);
    for (auto it = clock_->timers_.begin(); it != clock_->timers_.end(); ++it) {
      if (it->second.get() == this) {
        clock_->timers_.erase(it);
        return true;
      }
    }
    // Advance() takes a timer out of the map before running it, so a Stop() from inside its own
    // function also ends here with false.
    return false;
  }
  FakeClock* clock_;
  std::function<void()> fn_;
};

FakeClock::FakeClock(WallTime start) : start_(start) {}

Clock::WallTime FakeClock::Now() const {
  MutexLock lock(mu_);
  return start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
}

Clock::MonoTime FakeClock::Monotonic() const {
  MutexLock lock(mu_);
  // SleepUntil() adds the same 24 hours, so the two must change together.
  return MonoTime(std::chrono::duration_cast<std::chrono::steady_clock::duration>(elapsed_) + std::chrono::hours(24));
}

std::shared_ptr<Timer> FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  auto timer = std::make_shared<FakeTimer>(this, std::move(fn));
  MutexLock lock(mu_);
  timers_.emplace(elapsed_ + d, timer);
  return timer;
}

bool FakeClock::Sleep(const Ctx& ctx, Duration d) {
  // Registered before mu_ is taken, because a context that already ended runs the function at
  // once, and it locks mu_ itself. That lock also keeps the notification from slipping in between
  // a sleeper's check and its wait.
  auto wake = ctx.OnDone([this] {
    MutexLock lock(mu_);
    advanced_.notify_all();
  });
  MutexLock lock(mu_);
  Duration until = elapsed_ + d;
  while (elapsed_ < until && !ctx.Done()) advanced_.wait(lock.Native());
  return elapsed_ >= until;
}

bool FakeClock::SleepUntil(const Ctx& ctx, MonoTime until) {
  auto wake = ctx.OnDone([this] {
    MutexLock lock(mu_);
    advanced_.notify_all();
  });
  MutexLock lock(mu_);
  const MonoTime epoch = MonoTime(std::chrono::hours(24));
  while (epoch + elapsed_ < until && !ctx.Done()) advanced_.wait(lock.Native());
  return epoch + elapsed_ >= until;
}

void FakeClock::Advance(Duration d) {
  MutexLock lock(mu_);
  Duration target = elapsed_ + d;
  for (;;) {
    auto first = timers_.begin();
    if (first == timers_.end() || first->first > target) break;
    // The function sees its own due time, not the target. With Advance(10s), a timer that re-arms
    // itself every 3s runs at 3s, 6s and 9s, and the clock then ends at 10s.
    elapsed_ = std::max(elapsed_, first->first);
    auto timer = first->second;
    timers_.erase(first);
    // Unlocked so that the function can read the clock, arm timers or stop them.
    lock.Unlock();
    timer->fn_();
    lock.Lock();
  }
  elapsed_ = target;
  advanced_.notify_all();
}

size_t FakeClock::PendingTimers() const {
  MutexLock lock(mu_);
  return timers_.size();
}

}  // namespace brisol
