// The process's one timer thread ("timers"): it runs short functions at
// given times for context deadlines, the real clock's timers and the
// ticker. A function must not block; work that may takes a WorkerPool.
//
//   uint64_t id = timers::At(steady_clock::now() + 5s, [] { ... });
//   timers::Cancel(id);   // false when it has run or is running
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/error.h"

namespace brisol::timers {

uint64_t At(std::chrono::steady_clock::time_point when, std::function<void()> fn);
bool Cancel(uint64_t id);

// Starts the timer thread now unless it runs (it starts with the first
// timer otherwise). When no thread can start, an error (ErrThreadStart),
// and the timers wait for a later At to try again; what retries a failed
// thread start once a second does so on this thread, so a daemon makes
// sure of it at start.
Status Start();

}  // namespace brisol::timers
