/*
 * Converts points in time between Unix counts, the system clock, stored text and JSON. The
 * factories lead to FromUnix, which keeps the nanosecond part within [0, 1e9), also for times
 * before 1970; the other conversions rely on that. Parse walks the text with Reader, checks the
 * ranges and then subtracts the zone offset to get UTC. The replaceable wall clock is the only
 * shared state, held in an atomic pointer.
 */
#include "models/timestamp.h"

#include <fmt/format.h>

#include <atomic>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/gotext.h"

namespace brisol::models {
namespace {

using std::chrono::days;
using std::chrono::sys_days;

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Rounds down where plain division rounds towards zero: -1 / 1000 is 0 with remainder -1, so the
// result becomes -1. This keeps remainders non-negative for times before the epoch.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// A small cursor over the text being parsed.
struct Reader {
  std::string_view s;
  size_t pos = 0;

  bool AtEnd() const { return pos >= s.size(); }
  // The '\0' at the end lets callers compare without a bounds check first.
  char Peek() const { return AtEnd() ? '\0' : s[pos]; }
  bool Take(char c) {
    if (Peek() != c) return false;
    ++pos;
    return true;
  }
  // Exactly `n` digits.
  bool Digits(int n, int& out) {
    // On failure neither the position nor `out` changes. Signs and blanks are not digits, so they
    // fail as well.
    if (pos + static_cast<size_t>(n) > s.size()) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      char c = s[pos + static_cast<size_t>(i)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos += static_cast<size_t>(n);
    out = v;
    return true;
  }
};

Error ParseError(std::string_view text) { return Errorf("cannot parse {} as a date-time", GoQuote(text)); }

std::atomic<const Clock*> wall_clock{nullptr};

}  // namespace

// The release store pairs with the acquire load in Now, so a thread that sees the new pointer also
// sees the clock it points to fully set up.
void SetWallClock(const Clock* clock) { wall_clock.store(clock, std::memory_order_release); }

Timestamp Timestamp::Now() {
  const Clock* clock = wall_clock.load(std::memory_order_acquire);
  return FromTime(clock != nullptr ? clock->Now() : std::chrono::system_clock::now());
}

Timestamp Timestamp::FromUnix(int64_t seconds, int64_t nanoseconds) {
  Timestamp t;
  // For 5 seconds and -1 nanoseconds the carry is -1, giving 4 seconds and 999,999,999
  // nanoseconds.
  int64_t carry = FloorDiv(nanoseconds, kNanosPerSecond);
  t.seconds_ = seconds + carry;
  t.nanos_ = static_cast<int32_t>(nanoseconds - carry * kNanosPerSecond);
  return t;
}

Timestamp Timestamp::FromUnixMilli(int64_t milliseconds) {
  // Splitting off whole seconds first avoids scaling the full count to nanoseconds, which would
  // overflow int64 for the zero value's -62135596800000 ms.
  int64_t seconds = FloorDiv(milliseconds, 1000);
  return FromUnix(seconds, (milliseconds - seconds * 1000) * 1'000'000);
}

Timestamp Timestamp::FromUnixNano(int64_t nanoseconds) {
  int64_t seconds = FloorDiv(nanoseconds, kNanosPerSecond);
  return FromUnix(seconds, nanoseconds - seconds * kNanosPerSecond);
}

Timestamp Timestamp::FromTime(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return FromUnixNano(ns);
}

int64_t Timestamp::UnixNano() const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The test is done by division because the multiplication below could itself overflow. The zero
  // value lies far below the range and gives kMin.
  if (seconds_ > (kMax - nanos_) / kNanosPerSecond) return kMax;
  if (seconds_ < kMin / kNanosPerSecond + 1) return kMin;
  return seconds_ * kNanosPerSecond + nanos_;
}

std::string Timestamp::Value() const {
  // One second before the epoch gives day -1 and second 86399, hence 1969-12-31 23:59:59.
  int64_t day_count = FloorDiv(seconds_, 86400);
  int64_t second_of_day = seconds_ - day_count * 86400;
  std::chrono::year_month_day ymd{sys_days{days{day_count}}};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:09}+00:00", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), second_of_day / 3600,
                     (second_of_day / 60) % 60, second_of_day % 60, nanos_);
}

Result<Timestamp> Timestamp::Parse(std::string_view text) {
  Reader r{text};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!r.Digits(4, year) || !r.Take('-') || !r.Digits(2, month) || !r.Take('-') || !r.Digits(2, day)) {
    return Unexpected(ParseError(text));
  }
  int64_t nanos = 0;
  int64_t offset_seconds = 0;
  if (!r.AtEnd()) {
    if (!r.Take(' ') && !r.Take('T') && !r.Take('t')) return Unexpected(ParseError(text));
    if (!r.Digits(2, hour) || !r.Take(':') || !r.Digits(2, minute)) return Unexpected(ParseError(text));
    if (r.Take(':')) {
      if (!r.Digits(2, second)) return Unexpected(ParseError(text));
      if (r.Take('.') || r.Take(',')) {
        int digits = 0;
        while (!r.AtEnd() && r.Peek() >= '0' && r.Peek() <= '9') {
          // Digits after the ninth are consumed but dropped, so the fraction is cut off, not
          // rounded.
          if (digits < 9) {
            nanos = nanos * 10 + (r.Peek() - '0');
            ++digits;
          }
          ++r.pos;
        }
        if (digits == 0) return Unexpected(ParseError(text));
        // Scales a short fraction to nanoseconds: ".5" is read as 5 and becomes 500,000,000.
        for (int i = digits; i < 9; ++i) nanos *= 10;
      }
    }
    if (r.Take('Z') || r.Take('z')) {
      // UTC
    } else if (r.Peek() == '+' || r.Peek() == '-') {
      int sign = r.Peek() == '-' ? -1 : 1;
      ++r.pos;
      int oh = 0, om = 0;
      if (!r.Digits(2, oh)) return Unexpected(ParseError(text));
      // The result is ignored on purpose, as the colon in the offset is optional.
      r.Take(':');
      if (!r.Digits(2, om) || oh > 23 || om > 59) return Unexpected(ParseError(text));
      offset_seconds = sign * (oh * 3600 + om * 60);
    }
    // Anything left over is an error, including a blank before the offset.
    if (!r.AtEnd()) return Unexpected(ParseError(text));
  }
  std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                  std::chrono::day{static_cast<unsigned>(day)}};
  // ok() rejects days such as 30 February before the day count is taken. Second 60 is let through
  // and rolls over: 23:59:60 becomes 00:00:00 of the next day.
  if (year < 1 || !ymd.ok() || hour > 23 || minute > 59 || second > 60) return Unexpected(ParseError(text));
  int64_t day_count = sys_days{ymd}.time_since_epoch().count();
  // The offset is subtracted because local time runs ahead of UTC by it: 05:06:07+02:00 is
  // 03:06:07 UTC.
  int64_t seconds = day_count * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
  return FromUnix(seconds, nanos);
}

// Anything finer than a millisecond is lost, so a value read back may be slightly earlier than the
// one written.
void to_json(nlohmann::json& j, const Timestamp& t) { j = t.UnixMilli(); }

void from_json(const nlohmann::json& j, Timestamp& t) {
  if (j.is_null()) {
    t = Timestamp::FromUnix(0, 0);
    return;
  }
  // Unsigned values also count as integers here, and one above the int64 maximum would wrap to a
  // negative time; it goes to the throw below instead, as do fractional numbers.
  if (j.is_number_integer() &&
      !(j.is_number_unsigned() && j.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
    t = Timestamp::FromUnixMilli(j.get<int64_t>());
    return;
  }
  throw nlohmann::json::type_error::create(302, "a time must be an integer of Unix milliseconds", &j);
}

}  // namespace brisol::models
