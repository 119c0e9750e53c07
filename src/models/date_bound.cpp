/*
 * Reads a date bound strictly from left to right: the date first, then, if more text follows, a
 * space and the time. Any misfit ends in nullopt, and the result is UTC midnight plus the time of
 * day, in milliseconds.
 */
#include "models/date_bound.h"

#include <cctype>
#include <ctime>

namespace brisol::models {

std::optional<int64_t> ParseDateBound(std::string_view text, bool twelve_hour, bool end_of_day) {
  auto digits = [](std::string_view s, size_t n) {
    if (s.size() != n) return false;
    for (char ch : s) {
      // The cast matters because isdigit is undefined for negative char values.
      if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
    }
    return true;
  };
  auto num = [](std::string_view s) {
    int v = 0;
    for (char ch : s) v = v * 10 + (ch - '0');
    return v;
  };
  // The length test comes first because the checks after it index up to the tenth character.
  if (text.size() < 10 || !digits(text.substr(0, 4), 4) || text[4] != '-' || !digits(text.substr(5, 2), 2) ||
      text[7] != '-' || !digits(text.substr(8, 2), 2)) {
    return std::nullopt;
  }
  const int year = num(text.substr(0, 4));
  const int month = num(text.substr(5, 2));
  const int day = num(text.substr(8, 2));
  // The month must be in range before it indexes kDays.
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2024 and 2000 are leap years, 1900 is not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  // timegm reads the fields as UTC, so the machine's time zone has no effect.
  const int64_t midnight = static_cast<int64_t>(::timegm(&tm)) * 1000;
  // A day has 86,400,000 ms, so its last one is 86,399,999 after midnight. With a time given,
  // end_of_day plays no part.
  if (text.size() == 10) return end_of_day ? midnight + 86'399'999 : midnight;
  if (text[10] != ' ') return std::nullopt;
  std::string_view rest = text.substr(11);
  std::string_view suffix;
  if (twelve_hour) {
    // Cuts the last three characters, a space and AM or PM, leaving only the time.
    if (rest.size() < 3 || rest[rest.size() - 3] != ' ') return std::nullopt;
    suffix = rest.substr(rest.size() - 2);
    if (suffix != "AM" && suffix != "PM") return std::nullopt;
    rest = rest.substr(0, rest.size() - 3);
  }
  auto c1 = rest.find(':');
  if (c1 == std::string_view::npos) return std::nullopt;
  auto hours = rest.substr(0, c1);
  auto ms = rest.substr(c1 + 1);
  if ((hours.size() != 1 && hours.size() != 2) || !digits(hours, hours.size()) || ms.size() != 5 || ms[2] != ':' ||
      !digits(ms.substr(0, 2), 2) || !digits(ms.substr(3, 2), 2)) {
    return std::nullopt;
  }
  int h = num(hours);
  const int m = num(ms.substr(0, 2));
  const int s = num(ms.substr(3, 2));
  if (m > 59 || s > 59) return std::nullopt;
  // 12 AM becomes 0, 12 PM stays 12 and 9 PM becomes 21.
  if (twelve_hour) {
    if (h < 1 || h > 12) return std::nullopt;
    if (suffix == "AM")
      h = h == 12 ? 0 : h;
    else
      h = h == 12 ? 12 : h + 12;
  } else if (h > 23) {
    return std::nullopt;
  }
  // For 9:05:00 PM this adds 21 * 3600 + 5 * 60 = 75,900 seconds, or 75,900,000 ms.
  return midnight + (int64_t{h} * 3600 + m * 60 + s) * 1000;
}

}  // namespace brisol::models
