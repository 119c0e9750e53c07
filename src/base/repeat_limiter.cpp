/*
 * Counts repeats per key under one lock: Note looks the key up, decides between writing and
 * holding back, and returns a Verdict that Suffix turns into the tail of the log line. The period
 * runs from the last written line, not from the last occurrence, so a steady stream still surfaces
 * once per period.
 */
#include "base/repeat_limiter.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/gotext.h"

namespace brisol {

// A limit of 0 becomes 1, because eviction at size 0 would erase the end iterator of an empty map.
RepeatLimiter::RepeatLimiter(std::chrono::steady_clock::duration period, size_t max_keys)
    : period_(period), max_keys_(max_keys == 0 ? 1 : max_keys) {}

RepeatLimiter::Verdict RepeatLimiter::Note(std::string_view key, TimePoint now) { return Note(key, {}, now); }

RepeatLimiter::Verdict RepeatLimiter::Note(std::string_view key, std::string_view who, TimePoint now) {
  MutexLock lock(mu_);
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) {
    if (entries_.size() >= max_keys_) {
      // Forget the line written longest ago; its held-back count is lost.
      auto oldest = entries_.begin();
      // A linear scan, run only when a new key meets a full map.
      for (auto e = entries_.begin(); e != entries_.end(); ++e) {
        if (e->second.written < oldest->second.written) oldest = e;
      }
      entries_.erase(oldest);
    }
    entries_.emplace(std::string(key), Entry{.written = now});
    return {.emit = true};
  }
  Entry& e = it->second;
  // With a one-minute period and a line written at 0 s, calls at 10 s and 50 s are held back; one
  // at exactly 60 s is emitted with held_back 2.
  if (now - e.written < period_) {
    ++e.held_back;
    if (!who.empty() && std::find(e.who.begin(), e.who.end(), who) == e.who.end()) {
      if (e.who.size() < kMaxWho) {
        e.who.emplace_back(who);
      } else {
        e.more_who = true;
      }
    }
    return {};
  }
  Verdict v{.emit = true, .held_back = e.held_back, .who = std::move(e.who), .more_who = e.more_who};
  e.written = now;
  e.held_back = 0;
  // A moved-from vector has unspecified contents, so it is emptied explicitly.
  e.who.clear();
  e.more_who = false;
  return v;
}

std::string RepeatLimiter::Suffix(uint64_t held_back, std::chrono::steady_clock::duration period) {
  if (held_back == 0) return "";
  return fmt::format(" ({} more in the last {})", held_back, GoDuration(period));
}

std::string RepeatLimiter::Suffix(const Verdict& v, std::chrono::steady_clock::duration period) {
  if (v.held_back == 0) return "";
  if (v.who.empty()) return Suffix(v.held_back, period);
  return fmt::format(" ({} more in the last {}, from {}{})", v.held_back, GoDuration(period), fmt::join(v.who, ", "),
                     v.more_who ? " and others" : "");
}

}  // namespace brisol
