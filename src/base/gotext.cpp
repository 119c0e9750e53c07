/*
 * Turns strings, durations and times into text and parses RFC 3339 back. The time formatters break
 * an instant down with ToTm and take any fraction from SubsecondNanos; both round towards the
 * past, so their results fit together before 1970 too. FormatDuration builds its text from the
 * last character to the first and reverses it at the end, so its helpers append digits backwards.
 * ParseRFC3339 narrows what ParseRFC3339Fields accepts to the years SysTime can count. The one
 * state kept between calls is the per-thread text in FormatLocalMillis.
 */
#include "base/gotext.h"

#include <climits>
#include <cstdint>
#include <ctime>

namespace brisol {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when invalid.
size_t DecodeRune(std::string_view s, size_t i, uint32_t& rune) {
  auto b = static_cast<unsigned char>(s[i]);
  // Checks the bounds as well as the continuation bits, so at(k) may be read only after cont(k)
  // has held; a sequence cut off by the end of the text is invalid.
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b < 0x80) {
    rune = b;
    return 1;
  }
  // Lead bytes C0 and C1 could only start overlong forms of ASCII, so the range begins at C2. The
  // bytes C2 B5 give (2 << 6) | 0x35 = 0xB5.
  if (b >= 0xC2 && b <= 0xDF && cont(1)) {
    rune = ((b & 0x1Fu) << 6) | at(1);
    return 2;
  }
  if (b >= 0xE0 && b <= 0xEF && cont(1) && cont(2)) {
    rune = ((b & 0x0Fu) << 12) | (at(1) << 6) | at(2);
    // Refuses overlong forms and the surrogates, which the lead byte alone does not rule out.
    if (rune < 0x800 || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    rune = ((b & 0x07u) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    if (rune < 0x10000 || rune > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

// Writes v/10^prec's fraction without trailing zeros; returns v/10^prec.
uint64_t AppendFrac(std::string& rev, uint64_t v, int prec) {
  // Digits come lowest first, so zeros are skipped until the first nonzero one. With v = 1500 and
  // prec = 3 this appends "5" and "." and returns 1, which reads "1.5" once reversed.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) rev += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) rev += '.';
  return v;
}

void AppendInt(std::string& rev, uint64_t v) {
  // The loop below writes nothing for zero.
  if (v == 0) {
    rev += '0';
    return;
  }
  while (v > 0) {
    rev += static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

std::tm ToTm(SysTime t, bool local) {
  // time_point_cast truncates towards zero, which before 1970 is a later second. Half a second
  // before the epoch casts to 0, is found later than t and becomes -1.
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t) > t
                                                              ? std::chrono::time_point_cast<std::chrono::seconds>(t) -
                                                                    std::chrono::seconds(1)
                                                              : std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  if (local) {
    localtime_r(&secs, &tm);
  } else {
    gmtime_r(&secs, &tm);
  }
  return tm;
}

// Nanoseconds within the second (always 0..999999999, also before 1970).
int64_t SubsecondNanos(SysTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // The remainder keeps the sign of ns: -500000000 becomes 500000000, which added to the second -1
  // from ToTm gives the same instant again.
  int64_t r = ns % 1'000'000'000;
  return r < 0 ? r + 1'000'000'000 : r;
}

std::string Offset(const std::tm& tm, bool z_for_utc) {
  // Seconds east of UTC. The sign is taken off before the divisions, so -19800 reads "-05:30".
  long off = tm.tm_gmtoff;
  if (off == 0 && z_for_utc) return "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

}  // namespace

std::string GoQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t rune = 0;
    size_t len = DecodeRune(s, i, rune);
    if (len == 0) {
      // Escapes one byte and decodes again from the next, so a broken sequence does not swallow
      // valid text after it.
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      ++i;
      continue;
    }
    if (len > 1) {
      // Invisible characters are escaped: line and paragraph separators, the byte order mark, C1
      // controls and the soft hyphen. All of them fit in four hex digits; other multi-byte
      // characters are copied unchanged.
      if (rune == 0x2028 || rune == 0x2029 || rune == 0xFEFF || (rune >= 0x80 && rune < 0xA0) || rune == 0xAD) {
        out += fmt::format("\\u{:04x}", rune);
      } else {
        out.append(s.substr(i, len));
      }
      i += len;
      continue;
    }
    char c = s[i++];
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[static_cast<unsigned char>(c) >> 4];
          out += kHex[c & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating the smallest int64 would overflow, so one is added before the negation and again
  // after it in unsigned arithmetic: -5 gives 4 + 1.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string rev;  // built backwards
  constexpr uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    int prec = 0;
    rev += 's';
    if (u == 0) return "0s";
    // prec stays 0 here, so nanoseconds get no fraction.
    if (u < 1'000) {
      rev += 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      rev += "\xb5\xc2";  // "µ" reversed
    } else {
      prec = 6;
      rev += 'm';
    }
    u = AppendFrac(rev, u, prec);
    AppendInt(rev, u);
  } else {
    rev += 's';
    // 65.5 seconds leave "5." in rev and 65 in u; 65 % 60 gives the seconds and 65 / 60 the
    // minute, for "1m5.5s".
    u = AppendFrac(rev, u, 9);
    AppendInt(rev, u % 60);
    u /= 60;
    // Tested on the whole minutes left, so a zero minute is still written below an hour: 7200
    // seconds read "2h0m0s". Hours are not folded into days.
    if (u > 0) {
      rev += 'm';
      AppendInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev += 'h';
        AppendInt(rev, u);
      }
    }
  }
  if (neg) rev += '-';
  return std::string(rev.rbegin(), rev.rend());
}

std::string FormatLocalMillis(SysTime t) {
  // Every log line needs this; the local date and time change once a second,
  // so each thread keeps the last second's text (localtime_r is slow).
  thread_local int64_t cached_second = INT64_MIN;
  thread_local std::string cached_text;
  // Floors as ToTm does, so the key and the cached text name the same second before 1970 too.
  int64_t second = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  if (second != cached_second) {
    cached_text = FormatLocalSeconds(t);
    cached_second = second;
  }
  // The division truncates, so the milliseconds stay at most 999 and need no carry into the cached
  // second.
  return fmt::format("{}.{:03}", cached_text, SubsecondNanos(t) / 1'000'000);
}

std::string FormatLocalSeconds(SysTime t) {
  std::tm tm = ToTm(t, true);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string FormatFileStamp(SysTime t, bool local) {
  std::tm tm = ToTm(t, local);
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, SubsecondNanos(t) / 1'000'000);
}

std::string FormatRFC3339NanoUTC(SysTime t) {
  std::tm tm = ToTm(t, false);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  int64_t ns = SubsecondNanos(t);
  if (ns != 0) {
    // Padded to nine digits first, since leading zeros count: 89100000 becomes "089100000" and
    // then "0891". A nonzero ns ensures that a digit stops the loop.
    std::string frac = fmt::format("{:09}", ns);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

std::string FormatRFC3339UTC(SysTime t) {
  std::tm tm = ToTm(t, false);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string FormatRFC3339MillisLocal(SysTime t) {
  std::tm tm = ToTm(t, true);
  // A local zone that stands at UTC ends in "Z", not "+00:00".
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, SubsecondNanos(t) / 1'000'000, Offset(tm, true));
}

std::optional<RFC3339Fields> ParseRFC3339Fields(std::string_view s, bool lenient) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int year, mon, day, hour, min, sec;
  // Twenty characters are the shortest form, 19 of date and time plus "Z". Testing the size first
  // keeps the fixed indexes that follow in bounds.
  if (s.size() < 20 || !num(0, 4, year) || s[4] != '-' || !num(5, 2, mon) || s[7] != '-' || !num(8, 2, day) ||
      (s[10] != 'T' && s[10] != 't' && !(lenient && s[10] == ' ')) || !num(11, 2, hour) || s[13] != ':' ||
      !num(14, 2, min) || s[16] != ':' || !num(17, 2, sec)) {
    return std::nullopt;
  }
  // A leap second is accepted as 60 and added like any other count, so 23:59:60 becomes 00:00:00
  // of the next day.
  if (mon < 1 || mon > 12 || hour > 23 || min > 59 || sec > (lenient ? 60 : 59)) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(mon)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return std::nullopt;  // February 30 is an error, not March 2
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but dropped, which truncates the fraction and keeps
      // nanos within 32 bits.
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".5" goes from 5 to 500000000.
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  int offset_minutes = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // num checks its own range, but the colon is read directly and needs the size test before it.
    if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Text after the zone makes the whole input invalid.
  if (pos != s.size()) return std::nullopt;
  RFC3339Fields out;
  out.offset = std::chrono::minutes(offset_minutes);
  // The written time is local to its offset, so subtracting that gives UTC: 05:06 at +01:00 is
  // 04:06.
  out.seconds = std::chrono::sys_seconds(std::chrono::sys_days(ymd)) + std::chrono::hours(hour) +
                std::chrono::minutes(min) + std::chrono::seconds(sec) - out.offset;
  out.nanos = nanos;
  return out;
}

std::optional<SysTime> ParseRFC3339(std::string_view s) {
  auto f = ParseRFC3339Fields(s, true);
  if (!f) return std::nullopt;
  // SysTime counts nanoseconds in 64 bits: years outside 1678..2261 do not fit.
  const int year =
      static_cast<int>(std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(f->seconds)).year());
  // The year is that of the UTC instant, after the offset. This test must precede the cast to
  // nanoseconds, which would overflow outside the range.
  if (year < 1678 || year > 2261) return std::nullopt;
  return std::chrono::time_point_cast<SysTime::duration>(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(f->seconds) + std::chrono::nanoseconds(f->nanos));
}

}  // namespace brisol
