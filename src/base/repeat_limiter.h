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
// Thread-safe; the number of keys is bounded (the oldest go first).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace brisol {

class RepeatLimiter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit RepeatLimiter(std::chrono::steady_clock::duration period = std::chrono::minutes(1), size_t max_keys = 1024);

  struct Verdict {
    bool emit = false;
    // Occurrences held back since the last one written (when emit).
    uint64_t held_back = 0;
  };
  // One occurrence of the line `key` at `now`.
  Verdict Note(std::string_view key, TimePoint now = std::chrono::steady_clock::now());

  std::chrono::steady_clock::duration Period() const { return period_; }

  // " (12 more in the last 1m0s)", or "" for none held back.
  static std::string Suffix(uint64_t held_back, std::chrono::steady_clock::duration period);

 private:
  struct Entry {
    TimePoint written;
    uint64_t held_back = 0;
  };
  std::chrono::steady_clock::duration period_;
  size_t max_keys_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace brisol
