// CounterDumper: counts events from any task and reports the count at most
// once a second, so a degraded path (dropped units, bad packets) gives one
// log line a second instead of one per event.
//
//   counterdumper::CounterDumper errors([](uint64_t n) {
//     logger::Warning("stream", "{} processing errors", n);
//   });
//   errors.Start();
//   errors.Increase();   // any task, one atomic add
//   errors.Stop();       // no report runs once it returns
//
// Every dumper of the process is driven by the one process-wide ticker: a
// dumper costs no thread and no timer of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/thread_annotations.h"
#include "base/ticker.h"

namespace brisol::counterdumper {

// Thread-safe: Increase from any task (atomic); Start and Stop under `mu_`; reports on the ticker's thread.
class CounterDumper {
 public:
  // `on_report` runs on the ticker's thread with the count since the last
  // tick, never with 0; it must return promptly. With a clock other than
  // RealClock() (a test's FakeClock) the dumper ticks on that clock.
  explicit CounterDumper(std::function<void(uint64_t)> on_report, Clock& clock = RealClock());
  ~CounterDumper();
  CounterDumper(const CounterDumper&) = delete;
  CounterDumper& operator=(const CounterDumper&) = delete;

  // Resets the count and joins the ticker; the first report comes at its
  // next tick, within a second. A second Start without Stop does nothing.
  void Start();
  // Leaves the ticker, waiting for a report in progress. Counts since the
  // last tick are not reported. Safe without Start and more than once.
  void Stop();
  // Adds one; callable from any task at any time.
  void Increase() { counter_.fetch_add(1, std::memory_order_relaxed); }

  const std::function<void(uint64_t)> OnReport;

 private:
  void Report();

  std::unique_ptr<Ticker> own_ticker_;  // for a clock other than the real one
  Ticker& ticker_;
  std::atomic<uint64_t> counter_{0};
  Mutex mu_;  // Start and Stop
  Ticker::Subscription subscription_ GUARDED_BY(mu_);
};

}  // namespace brisol::counterdumper
