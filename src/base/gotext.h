// Text forms that the hub's messages, files and peers share: quoted text,
// duration text ("1m5s", "300ms", "1.5µs") and RFC 3339 times.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace brisol {

// Double-quoted with backslash escapes for quotes, backslashes, control
// characters and invalid UTF-8 ("a\"b\n" for a"b<LF>).
std::string GoQuote(std::string_view s);

// Duration text: "0s", "300ms", "1.5µs", "12.5s", "1m5s", "2h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Wraps a duration so that {fmt} prints it as FormatDuration does:
//   logger::Info(tag, "retrying in {}", GoDuration(backoff));
struct GoDuration {
  template <typename Rep, typename Period>
  explicit GoDuration(std::chrono::duration<Rep, Period> d)
      : value(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  std::chrono::nanoseconds value;
};

using SysTime = std::chrono::system_clock::time_point;

// "2025-03-04 05:06:07.089", local time.
std::string FormatLocalMillis(SysTime t);
// "2025-03-04 05:06:07", local time.
std::string FormatLocalSeconds(SysTime t);
// "2025-03-04T05-06-07.089", local or UTC (backup file names).
std::string FormatFileStamp(SysTime t, bool local);
// RFC 3339 with up to nine fractional digits, trailing zeros dropped, in UTC
// ("2025-03-04T05:06:07.0891Z").
std::string FormatRFC3339NanoUTC(SysTime t);
// RFC 3339 with milliseconds and the local offset
// ("2025-03-04T05:06:07.089+01:00").
std::string FormatRFC3339MillisLocal(SysTime t);
// RFC 3339 in UTC without fraction ("2025-03-04T05:06:07Z").
std::string FormatRFC3339UTC(SysTime t);
// Parses RFC 3339 with or without a fraction, "Z" or a numeric offset; also
// takes a space for the "T" and a leap second.
std::optional<SysTime> ParseRFC3339(std::string_view s);

// The fields of an RFC 3339 text: the instant in whole seconds (any year
// from 0 to 9999), its fraction and the zone offset written. `lenient` also
// takes a space for the "T" and a leap second 60.
struct RFC3339Fields {
  std::chrono::sys_seconds seconds{};
  int32_t nanos = 0;
  std::chrono::minutes offset{0};
};
std::optional<RFC3339Fields> ParseRFC3339Fields(std::string_view s, bool lenient);

}  // namespace brisol

template <>
struct fmt::formatter<brisol::GoDuration> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename FormatContext>
  auto format(const brisol::GoDuration& d, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "{}", brisol::FormatDuration(d.value));
  }
};
