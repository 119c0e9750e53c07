// CounterDumper: counts events from any task and reports the count at most
// once a second, so a degraded path (dropped units, bad packets) gives one
// log line a second instead of one per event.
//
//   counterdumper::CounterDumper errors([](uint64_t n) {
//     logger::Warning("stream", "{} processing errors", n);
//   });
//   errors.Start();
//   errors.Increase();   // any task, one atomic add
//   errors.Stop();       // waits for the reporting task
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/task_group.h"

namespace brisol::counterdumper {

class CounterDumper {
 public:
  // `on_report` runs on the reporting task with the count since the last
  // tick, never with 0. `clock` drives the 1 s ticker.
  explicit CounterDumper(std::function<void(uint64_t)> on_report, Clock& clock = RealClock());
  ~CounterDumper();
  CounterDumper(const CounterDumper&) = delete;
  CounterDumper& operator=(const CounterDumper&) = delete;

  // Resets the count and starts the reporting task; its first tick comes one
  // second later. A second Start without Stop does nothing.
  void Start();
  // Ends the reporting task and waits for it. Counts since the last tick are
  // not reported. Safe without Start and more than once.
  void Stop();
  // Adds one; callable from any task at any time.
  void Increase() { counter_.fetch_add(1, std::memory_order_relaxed); }

  const std::function<void(uint64_t)> OnReport;

 private:
  void Run(Ctx ctx, Clock::MonoTime first_tick);

  Clock& clock_;
  std::atomic<uint64_t> counter_{0};
  std::mutex mu_;           // Start and Stop
  CancelFunc terminate_;    // set while running
  TaskGroup task_;
};

}  // namespace brisol::counterdumper
