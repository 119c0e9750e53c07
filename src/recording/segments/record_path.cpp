/*
 * Turns a start time and stream path into a file path by a template, and reads such a path back.
 * Encoding replaces the placeholders one kind at a time in a copy of the template. Decoding
 * rewrites the template into a regular expression with a capture group for each placeholder and
 * pairs groups with placeholders by position. Calendar fields are local time in both directions,
 * while %s does not depend on the time zone.
 */
#include "recording/segments/record_path.h"

#include <ctime>
#include <regex>
#include <vector>

namespace brisol::segments {
namespace {

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

std::tm LocalTm(SysTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

constexpr std::string_view kPlaceholders[] = {"%path", "%Y", "%m", "%d", "%H", "%M", "%S", "%f", "%s"};

}  // namespace

std::string LeadingZeros(long long value, int width) {
  std::string s = std::to_string(value);
  if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<size_t>(width) - s.size(), '0');
  return s;
}

std::string PathAddExtension(std::string_view path_format, RecordFormat format) {
  return std::string(path_format) + (format == RecordFormat::kMPEGTS ? ".ts" : ".mp4");
}

// Whole components are collected up to the first with a "%", then the last separator is cut off:
// "/rec/%path/%Y" collects "/" and "rec/", stops at "%path/" and gives "/rec".
std::string CommonPath(std::string_view path_format) {
  std::string common;
  size_t start = 0;
  for (;;) {
    size_t sep = path_format.find_first_of("/\\", start);
    if (sep == std::string_view::npos) break;
    std::string_view component = path_format.substr(start, sep + 1 - start);
    if (component.find('%') != std::string_view::npos) break;
    common.append(component);
    start = sep + 1;
  }
  if (!common.empty()) common.pop_back();
  return common;
}

std::string Path::Encode(std::string_view path_format) const {
  std::string out(path_format);
  ReplaceAll(out, "%path", PathName);
  std::tm tm = LocalTm(Start);
  // Flooring keeps the remainder within 0 to 999999, also before 1970, so it fits the six digits
  // of %f: 345 becomes "000345".
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(Start - std::chrono::floor<std::chrono::seconds>(Start))
          .count();
  ReplaceAll(out, "%Y", std::to_string(tm.tm_year + 1900));
  ReplaceAll(out, "%m", LeadingZeros(tm.tm_mon + 1, 2));
  ReplaceAll(out, "%d", LeadingZeros(tm.tm_mday, 2));
  ReplaceAll(out, "%H", LeadingZeros(tm.tm_hour, 2));
  ReplaceAll(out, "%M", LeadingZeros(tm.tm_min, 2));
  ReplaceAll(out, "%S", LeadingZeros(tm.tm_sec, 2));
  ReplaceAll(out, "%f", LeadingZeros(micros, 6));
  ReplaceAll(out, "%s", std::to_string(std::chrono::floor<std::chrono::seconds>(Start).time_since_epoch().count()));
  return out;
}

bool Path::Decode(std::string_view path_format, std::string_view path) {
  std::string re;
  for (char c : path_format) {
    // Escaping must come before the groups are put in, or their own brackets would become literal.
    // "%" is left alone so the replacements below still find the placeholders.
    if (std::string_view("\\.+*?^$()[]{}|").find(c) != std::string_view::npos) re += '\\';
    re += c;
  }
  ReplaceAll(re, "%path", "(.*?)");
  ReplaceAll(re, "%Y", "([0-9]{4})");
  for (std::string_view two : {"%m", "%d", "%H", "%M", "%S"}) ReplaceAll(re, two, "([0-9]{2})");
  ReplaceAll(re, "%f", "([0-9]{6})");
  ReplaceAll(re, "%s", "([0-9]{10})");

  // Groups are numbered from left to right, so this scan gives their meaning: for "%path/%Y", m[1]
  // is the path and m[2] the year (m[0] is the whole match).
  std::vector<std::string_view> order;
  for (size_t i = 0; i < path_format.size(); ++i) {
    if (path_format[i] != '%') continue;
    for (std::string_view p : kPlaceholders) {
      if (path_format.substr(i, p.size()) == p) {
        order.push_back(p);
        break;
      }
    }
  }

  std::smatch m;
  std::string subject(path);
  if (!std::regex_search(subject, m, std::regex(re))) return false;

  // Fields the template lacks stay at January 1, midnight; tm_isdst of -1 has mktime work out
  // daylight saving time itself.
  std::tm tm{};
  tm.tm_year = 0 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  long long micros = 0;
  std::optional<long long> unix_seconds;
  std::string path_name = PathName;
  for (size_t i = 0; i < order.size() && i + 1 < m.size(); ++i) {
    std::string v = m[i + 1].str();
    std::string_view p = order[i];
    // The path is free text and must not reach stoll, which throws on text without a number; the
    // other groups match digits only.
    if (p == "%path") {
      path_name = v;
      continue;
    }
    long long n = std::stoll(v);
    if (p == "%Y")
      tm.tm_year = static_cast<int>(n) - 1900;
    else if (p == "%m")
      tm.tm_mon = static_cast<int>(n) - 1;
    else if (p == "%d")
      tm.tm_mday = static_cast<int>(n);
    else if (p == "%H")
      tm.tm_hour = static_cast<int>(n);
    else if (p == "%M")
      tm.tm_min = static_cast<int>(n);
    else if (p == "%S")
      tm.tm_sec = static_cast<int>(n);
    else if (p == "%f")
      micros = n;
    else if (p == "%s")
      unix_seconds = n;
  }
  // Unix seconds win over the calendar fields, which can be ambiguous when daylight saving time
  // ends.
  if (unix_seconds && *unix_seconds > 0) {
    Start = SysTime(std::chrono::seconds(*unix_seconds)) + std::chrono::microseconds(micros);
  } else {
    std::time_t t = std::mktime(&tm);
    Start = std::chrono::system_clock::from_time_t(t) + std::chrono::microseconds(micros);
  }
  PathName = path_name;
  return true;
}

}  // namespace brisol::segments
