/*
 * Increments gather in one atomic counter, which a ticker subscription held between Start and Stop
 * drains through Report.
 */
#include "streaming/counterdumper/counter_dumper.h"

namespace brisol::counterdumper {

namespace {

std::unique_ptr<Ticker> TickerFor(Clock& clock) {
  if (&clock == &RealClock()) return nullptr;
  return std::make_unique<Ticker>(clock);
}

}  // namespace

// own_ticker_ must stay declared before ticker_, whose initializer reads it.
CounterDumper::CounterDumper(std::function<void(uint64_t)> on_report, Clock& clock)
    : OnReport(std::move(on_report)),
      own_ticker_(TickerFor(clock)),
      ticker_(own_ticker_ ? *own_ticker_ : Ticker::Process()) {}

CounterDumper::~CounterDumper() { Stop(); }

void CounterDumper::Start() {
  MutexLock lock(mu_);
  if (subscription_) return;
  counter_.store(0, std::memory_order_relaxed);
  subscription_ = ticker_.Subscribe([this] { Report(); });
}

void CounterDumper::Stop() {
  Ticker::Subscription leaving;
  {
    MutexLock lock(mu_);
    leaving = std::move(subscription_);
  }
  // Reset waits for a running report, so mu_ is released first; a callback needing mu_ would
  // otherwise deadlock.
  leaving.Reset();
}

void CounterDumper::Report() {
  // A quiet second costs one load.
  if (counter_.load(std::memory_order_relaxed) == 0) return;
  // Reading and zeroing in one step loses no concurrent Increase: it lands in this count or the
  // next.
  const uint64_t count = counter_.exchange(0, std::memory_order_relaxed);
  if (count != 0 && OnReport) OnReport(count);
}

}  // namespace brisol::counterdumper
