// Starting a thread can fail while the process runs: the limit on tasks of
// the user or of the system is reached (RLIMIT_NPROC, threads-max), or
// there is no memory for a stack. std::thread then throws
// std::system_error, which no caller of ours expects. StartThread gives the
// failure back as an error value instead, reported once (then once a minute
// with a count, per name) through the task failure handler, so that its
// caller counts a thread only once it runs and decides what to do without
// it: answer 503, run with fewer threads, or try again later. RetriedThread
// does the last for a component that cannot do without its thread.
//
//   auto t = StartThread("timers", [this] { Run(); });
//   if (!t) return;   // reported; the caller tries again on its next call
//   thread_ = std::move(*t);
//
//   RetriedThread loop;
//   loop.Start("snapshot-watch", [this] { Loop(); });   // now, or once a second until it can
//   ...
//   loop.Join();
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"

namespace brisol {

inline constexpr ErrorKind ErrThreadStart{"could not start a thread"};

// Starts `fn` on a new thread named `name` (its name in failure reports
// too, without a trailing "-N"). A failure reads "could not start a thread:
// <reason>" (kind ErrThreadStart) and is reported.
Result<std::thread> StartThread(const std::string& name, std::function<void()> fn);
// The same without the report, for the code that reports: the logger.
Result<std::thread> StartThreadQuietly(const std::string& name, std::function<void()> fn);

// Tests: while set, every thread start above fails as the process's limit
// on tasks would make it (EAGAIN).
void FailThreadStartsForTesting(bool fail);

// A thread that starts now, or, when no thread can start, on the process's
// ticker once a second until one can.
// Thread: its owner's, one call at a time (the retries have a lock of their own).
class RetriedThread {
 public:
  RetriedThread() = default;
  ~RetriedThread() { Join(); }
  RetriedThread(const RetriedThread&) = delete;
  RetriedThread& operator=(const RetriedThread&) = delete;

  // Starts `fn` on a thread named `name`. Whether it started now; if not,
  // it is tried again once a second. Runs once: a second call is refused
  // (false, `fn` let go without running, reported).
  bool Start(std::string name, std::function<void()> fn);
  // Waits for the thread to end. A start still pending is tried once more,
  // then given up: `fn` is let go without running (reported). Whether `fn`
  // ran. Must not be called from the thread itself.
  bool Join();
  // Whether the thread has started (it may have ended since).
  bool Started() const;
  // The name given to Start; empty before.
  std::string Name() const;

 private:
  struct State;
  // The owner's: Start, Join and Started are called from one thread at a
  // time (the state itself has a lock of its own for the retries).
  std::shared_ptr<State> state_;
};

}  // namespace brisol
