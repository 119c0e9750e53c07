// Timestamp: the time of every store record.
//
// A point in time with nanosecond resolution over the whole range of years
// 1 to 9999. Its zero value is 0001-01-01T00:00:00Z, the "never set" time.
//
//   JSON:    an integer of Unix milliseconds, taken downwards (the zero value
//            writes -62135596800000); null reads as the Unix epoch.
//   stored:  "2025-03-04 05:06:07.123456789+00:00", always in UTC with nine
//            fractional digits, so that comparing stored texts compares times.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace brisol {
class Clock;
}

namespace brisol::models {

class Timestamp {
 public:
  // Seconds from 0001-01-01T00:00:00Z to the Unix epoch.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  constexpr Timestamp() = default;

  // The wall clock's time: the system clock's, or the one SetWallClock
  // gave.
  static Timestamp Now();
  // Normalises any nanosecond count into [0, 1e9).
  static Timestamp FromUnix(int64_t seconds, int64_t nanoseconds);
  static Timestamp FromUnixMilli(int64_t milliseconds);
  static Timestamp FromUnixNano(int64_t nanoseconds);
  static Timestamp FromTime(std::chrono::system_clock::time_point t);

  // Reads the stored text and the other date-time texts a database may
  // hold: "YYYY-MM-DD", "YYYY-MM-DD HH:MM[:SS[.fraction]]" with a blank or
  // "T" between date and time, optionally followed by "Z" or a numeric
  // offset (+HH:MM or +HHMM). A text without a zone is taken as UTC.
  static Result<Timestamp> Parse(std::string_view text);

  bool IsZero() const { return seconds_ == kZeroUnixSeconds && nanos_ == 0; }
  int64_t Unix() const { return seconds_; }
  int32_t Nanosecond() const { return nanos_; }
  // Milliseconds since the Unix epoch, rounded towards the past.
  int64_t UnixMilli() const { return seconds_ * 1000 + nanos_ / 1'000'000; }
  // Nanoseconds since the Unix epoch, clamped to the range of int64
  // (1677-09-21 to 2262-04-11).
  int64_t UnixNano() const;

  // The stored form.
  std::string Value() const;

  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;

 private:
  int64_t seconds_ = kZeroUnixSeconds;
  int32_t nanos_ = 0;
};

// Makes Now() read `clock` (which must outlive its use) in place of the
// system clock, so that a test can step the wall time every record stamp
// takes; null gives the system clock back.
void SetWallClock(const Clock* clock);

// JSON form: integer milliseconds; reading accepts an integer or null and
// throws nlohmann::json's type error for anything else.
void to_json(nlohmann::json& j, const Timestamp& t);
void from_json(const nlohmann::json& j, Timestamp& t);

}  // namespace brisol::models
