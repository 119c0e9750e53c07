// RepeatLimiter: a log line that can repeat per packet, per request or per
// failed accept is written the first time, then only counted; once a period
// has passed, its next occurrence is written again with the count of the
// repeats held back since the last one written.
//
//   static RepeatLimiter limiter;   // one minute
//   if (auto v = limiter.Note("accept", now); v.emit) {
//     logger::Warning(tag, "accept failed: {}{}", reason, RepeatLimiter::Suffix(v.held_back, limiter.Period()));
//   }
//
// Lines are told apart by a key of the caller's (a call site, a reason).
// An occurrence may name who caused it (a peer address): the line written
// after a period then names the first few of those held back.
// Thread-safe; the number of keys is bounded (the oldest go first).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/thread_annotations.h"

namespace brisol {

// Thread-safe: its counts under its own lock.
class RepeatLimiter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit RepeatLimiter(std::chrono::steady_clock::duration period = std::chrono::minutes(1), size_t max_keys = 1024);

  // The most distinct causes a line names for the occurrences it held back.
  static constexpr size_t kMaxWho = 8;

  struct Verdict {
    bool emit = false;
    // Occurrences held back since the last one written (when emit).
    uint64_t held_back = 0;
    // Who caused them, in the order first seen, at most kMaxWho; more_who
    // when there were others besides.
    std::vector<std::string> who;
    bool more_who = false;
  };
  // One occurrence of the line `key` at `now`.
  Verdict Note(std::string_view key, TimePoint now = std::chrono::steady_clock::now());
  // One occurrence caused by `who`.
  Verdict Note(std::string_view key, std::string_view who, TimePoint now = std::chrono::steady_clock::now());

  std::chrono::steady_clock::duration Period() const { return period_; }

  // " (12 more in the last 1m0s)", or "" for none held back.
  static std::string Suffix(uint64_t held_back, std::chrono::steady_clock::duration period);
  // The same with who caused them: " (12 more in the last 1m0s, from
  // 10.0.0.5, 10.0.0.6 and others)".
  static std::string Suffix(const Verdict& v, std::chrono::steady_clock::duration period);

 private:
  struct Entry {
    TimePoint written;
    uint64_t held_back = 0;
    std::vector<std::string> who;
    bool more_who = false;
  };
  const std::chrono::steady_clock::duration period_;
  const size_t max_keys_;
  Mutex mu_;
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mu_);
};

}  // namespace brisol
