/*
 * Calls the subscribers' functions from a single timer, which each tick arms again for the next
 * one. Subscribe arms it when it is idle, and Unsubscribe disarms it once no subscriber is left.
 * The timer comes from the timer thread when `clock_` is null and from the clock otherwise.
 * Subscriptions change under `mu_`, while functions run under `tick_mu_` alone and so may
 * subscribe or unsubscribe themselves.
 */
#include "base/ticker.h"

#include <vector>

#include "base/timer_thread.h"

namespace brisol {

Ticker::Subscription& Ticker::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Reset();
    ticker_ = other.ticker_;
    id_ = other.id_;
    other.ticker_ = nullptr;
  }
  return *this;
}

void Ticker::Subscription::Reset() {
  if (ticker_ == nullptr) return;
  ticker_->Unsubscribe(id_);
  ticker_ = nullptr;
}

Ticker& Ticker::Process() { return Process(std::chrono::seconds(1)); }

Ticker& Ticker::Process(Clock::Duration period) {
  static Mutex mu;
  static auto* tickers GUARDED_BY(mu) = new std::map<Clock::Duration, Ticker*>();  // live for the process
  MutexLock lock(mu);
  auto& t = (*tickers)[period];
  if (t == nullptr) t = new Ticker(nullptr, period);
  return *t;
}

Ticker::Ticker(Clock& clock, Clock::Duration period) : clock_(&clock), period_(period) {}
Ticker::Ticker(std::nullptr_t, Clock::Duration period) : clock_(nullptr), period_(period) {}

Ticker::~Ticker() {
  {
    MutexLock lock(mu_);
    subscribers_.clear();
    DisarmLocked();
  }
  MutexLock wait(tick_mu_);
}

Ticker::Subscription Ticker::Subscribe(std::function<void()> fn) {
  MutexLock lock(mu_);
  const uint64_t id = next_id_++;
  subscribers_.emplace(id, std::make_shared<std::function<void()>>(std::move(fn)));
  if (!armed_) {
    next_tick_ = (clock_ != nullptr ? clock_->Monotonic() : std::chrono::steady_clock::now()) + period_;
    ArmLocked();
  }
  return Subscription(this, id);
}

void Ticker::Unsubscribe(uint64_t id) {
  {
    MutexLock lock(mu_);
    subscribers_.erase(id);
    if (subscribers_.empty()) DisarmLocked();
  }
  // Waits only after `mu_` is let go, since Tick takes `tick_mu_` first. A function that
  // unsubscribes inside a tick skips the wait: its own thread holds `tick_mu_`.
  if (std::this_thread::get_id() != ticking_.load()) MutexLock wait(tick_mu_);
}

void Ticker::ArmLocked() {
  armed_ = true;
  // A timer that fires although it was cancelled carries an older number, which Tick turns away.
  const uint64_t generation = ++generation_;
  if (clock_ == nullptr) {
    timer_id_ = timers::At(next_tick_, [this, generation] { Tick(generation); });
  } else {
    timer_ = clock_->AfterFunc(next_tick_ - clock_->Monotonic(), [this, generation] { Tick(generation); });
  }
}

void Ticker::DisarmLocked() {
  if (!armed_) return;
  armed_ = false;
  if (clock_ == nullptr) {
    timers::Cancel(timer_id_);
  } else if (timer_) {
    timer_->Stop();
    timer_.reset();
  }
}

void Ticker::Tick(uint64_t generation) {
  MutexLock ticking(tick_mu_);
  std::vector<std::shared_ptr<std::function<void()>>> fns;
  {
    MutexLock lock(mu_);
    // Disarmed (and maybe armed again) while this tick was on its way.
    if (!armed_ || generation != generation_) return;
    const auto now = clock_ != nullptr ? clock_->Monotonic() : std::chrono::steady_clock::now();
    next_tick_ += period_;
    // With a period of 1 s, a tick due at 10.0 that runs at 10.3 is followed by 11.0; one that
    // runs at 12.5 is followed by 13.5.
    if (next_tick_ <= now) next_tick_ = now + period_;
    ArmLocked();
    fns.reserve(subscribers_.size());
    // The shared pointer keeps a function alive while it runs, even if it unsubscribes itself.
    for (const auto& [id, fn] : subscribers_) fns.push_back(fn);
  }
  ticking_.store(std::this_thread::get_id());
  for (const auto& fn : fns) (*fn)();
  ticking_.store({});
}

}  // namespace brisol
