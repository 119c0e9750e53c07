#include "streaming/counterdumper/counter_dumper.h"

#include <chrono>

namespace brisol::counterdumper {

namespace {
constexpr std::chrono::seconds kPeriod{1};
}

CounterDumper::CounterDumper(std::function<void(uint64_t)> on_report, Clock& clock)
    : OnReport(std::move(on_report)), clock_(clock) {}

CounterDumper::~CounterDumper() { Stop(); }

void CounterDumper::Start() {
  std::lock_guard lock(mu_);
  if (terminate_) return;
  counter_.store(0, std::memory_order_relaxed);
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  terminate_ = std::move(cancel);
  // The first tick is fixed here, not on the task, so that it comes one
  // period after Start however late the task gets going.
  const Clock::MonoTime first_tick = clock_.Monotonic() + kPeriod;
  task_.Go([this, ctx = std::move(ctx), first_tick] { Run(ctx, first_tick); }, "counter_dumper");
}

void CounterDumper::Stop() {
  std::lock_guard lock(mu_);
  if (!terminate_) return;
  terminate_();
  terminate_ = nullptr;
  task_.Wait();
}

void CounterDumper::Run(Ctx ctx, Clock::MonoTime next_tick) {
  for (;;) {
    if (!clock_.SleepUntil(ctx, next_tick) || ctx.Done()) return;
    // Ticks that a slow task missed are dropped rather than bunched up.
    next_tick += kPeriod;
    if (const auto now = clock_.Monotonic(); next_tick <= now) next_tick = now + kPeriod;
    const uint64_t count = counter_.exchange(0, std::memory_order_relaxed);
    if (count != 0 && OnReport) OnReport(count);
  }
}

}  // namespace brisol::counterdumper
