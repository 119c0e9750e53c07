// NoticeCoalescer: spreads the requests for one notice so that at most one
// goes out per window, and none is lost. The first request after a quiet
// window goes out at once; every request within the window after a notice
// is folded into one more notice when that window ends, so the last change
// of a burst is always followed by a notice.
//
//   NoticeCoalescer c(1s);
//   if (auto at = c.Request(now)) arm a timer for *at (or send now when *at <= now);
//   when it fires: c.Sent(now) and send.
//
// Not thread-safe: its owner serialises the calls.
#pragma once

#include <chrono>
#include <optional>

namespace brisol::services {

// Thread: its owner's, who serialises the calls (the push hub under its lock).
class NoticeCoalescer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit NoticeCoalescer(Clock::duration window) : window_(window) {}

  // A request at `now`: when the notice should go out, or none when one is
  // already due (this request is folded into it).
  std::optional<Clock::time_point> Request(Clock::time_point now) {
    if (due_) return std::nullopt;
    Clock::time_point at = now;
    if (sent_ && now < last_ + window_) at = last_ + window_;
    due_ = at;
    return at;
  }

  // The due notice went out at `now`.
  void Sent(Clock::time_point now) {
    last_ = now;
    sent_ = true;
    due_.reset();
  }

  // Forgets what was due (the owner stopped).
  void Cancel() { due_.reset(); }

 private:
  Clock::duration window_;
  // When the last notice went out (once one has): a plain value, since
  // g++ 12 at -O1 takes an optional time here for an uninitialised one.
  Clock::time_point last_{};
  bool sent_ = false;
  std::optional<Clock::time_point> due_;
};

}  // namespace brisol::services
