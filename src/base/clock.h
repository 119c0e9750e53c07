// Clock: the time source of components with timers, so that tests can move
// time forward instead of sleeping.
//
//   RealClock() for production; FakeClock in tests:
//     FakeClock clock;
//     auto timer = clock.AfterFunc(30s, [&] { fired = true; });
//     clock.Advance(30s);   // runs the timer on this thread
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "base/ctx.h"
#include "base/thread_annotations.h"

namespace brisol {

// A pending AfterFunc; Stop() prevents it from running (true when it had not
// run yet). Destroying the handle does not stop the timer.
// Thread-safe: Stop from any thread.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual bool Stop() = 0;
};

// Thread-safe: implementations are read and arm timers from any thread.
class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::nanoseconds;

  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;
  virtual MonoTime Monotonic() const = 0;
  // Runs `fn` once, on a thread of the clock's, after `d`.
  virtual std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;
  // Sleeps for `d` unless the context ends first; false when it ended.
  virtual bool Sleep(const Ctx& ctx, Duration d) = 0;
  // Sleeps until Monotonic() reaches `until` unless the context ends first;
  // false when it ended. Periodic work uses it so that its period does not
  // depend on when the sleeping thread got going.
  virtual bool SleepUntil(const Ctx& ctx, MonoTime until) = 0;
};

// The system clocks; one shared instance.
Clock& RealClock();

// A clock that moves only when told to. Timers due at or before the new time
// run on the thread that calls Advance, in time order; Sleep waits until
// another thread advanced past its end.
// Thread-safe: its time and timers under its lock; timers run on the thread calling Advance.
class FakeClock : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1'700'000'000)));
  WallTime Now() const override;
  MonoTime Monotonic() const override;
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;
  bool Sleep(const Ctx& ctx, Duration d) override;
  bool SleepUntil(const Ctx& ctx, MonoTime until) override;

  void Advance(Duration d);
  // Timers not yet run or stopped.
  size_t PendingTimers() const;

 private:
  class FakeTimer;
  mutable Mutex mu_;
  std::condition_variable advanced_;
  Duration elapsed_ GUARDED_BY(mu_){0};
  const WallTime start_;
  std::multimap<Duration, std::shared_ptr<FakeTimer>> timers_ GUARDED_BY(mu_);
};

}  // namespace brisol
