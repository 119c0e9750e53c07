// Ticker: one tick a second for every periodic duty of the process (the
// counter dumpers, the worker pool's stall check), so that none of them
// needs a thread of its own.
//
//   auto sub = Ticker::Process().Subscribe([this] { Report(); });
//   ...
//   sub.Reset();   // or destroy it: no tick reaches the function afterwards
//
// Subscribers share the ticker's phase: a new one gets its first tick within
// a period. Functions run one after the other on the ticker's thread (the
// process's timer thread) and must return promptly. A tick that came late
// is not made up for.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "base/clock.h"
#include "base/thread_annotations.h"

namespace brisol {

// Thread-safe: subscriptions under `mu_`; functions run one after the other on the ticker's thread.
class Ticker {
 public:
  // Thread: its owner's; Reset waits for a tick that runs its function.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Ticker* ticker, uint64_t id) : ticker_(ticker), id_(id) {}
    Subscription(Subscription&& other) noexcept { *this = std::move(other); }
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { Reset(); }
    // Unsubscribes; waits for a tick that is running the function, unless
    // called from inside it.
    void Reset();
    explicit operator bool() const { return ticker_ != nullptr; }

   private:
    Ticker* ticker_ = nullptr;
    uint64_t id_ = 0;
  };

  // Real time, ticking on the process's timer thread; never destroyed.
  static Ticker& Process();
  // The same with another period (one ticker per period).
  static Ticker& Process(Clock::Duration period);

  // A ticker on `clock` (tests move a FakeClock), ticking through its timers.
  explicit Ticker(Clock& clock, Clock::Duration period = std::chrono::seconds(1));
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  [[nodiscard]] Subscription Subscribe(std::function<void()> fn);

 private:
  Ticker(std::nullptr_t, Clock::Duration period);
  void Unsubscribe(uint64_t id);
  void ArmLocked() REQUIRES(mu_);
  void DisarmLocked() REQUIRES(mu_);
  void Tick(uint64_t generation);

  Clock* const clock_;  // null: the timer thread
  const Clock::Duration period_;
  Mutex mu_;
  std::map<uint64_t, std::shared_ptr<std::function<void()>>> subscribers_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
  bool armed_ GUARDED_BY(mu_) = false;
  uint64_t generation_ GUARDED_BY(mu_) = 0;  // of the timer armed last
  Clock::MonoTime next_tick_ GUARDED_BY(mu_){};
  uint64_t timer_id_ GUARDED_BY(mu_) = 0;         // on the timer thread
  std::shared_ptr<Timer> timer_ GUARDED_BY(mu_);  // on the clock
  // Held while functions run, so that Reset can wait for them; guards no
  // state of its own.
  Mutex tick_mu_ ACQUIRED_BEFORE(mu_);
  std::atomic<std::thread::id> ticking_{};
};

}  // namespace brisol
