/*
 * Reads the OS version and machine model from two text files, and the language and locale from one
 * environment value. Each source is read on every call and nothing is cached. Failed reads come
 * back as empty strings, and the fallbacks are put in at the end.
 */
#include "services/sysinfo/sysinfo.h"

#include <cstdlib>
#include <fstream>

#include "base/strings.h"

namespace brisol::sysinfo {
namespace {

// VERSION_ID of an os-release file, its quotes removed.
std::string OSReleaseVersion(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("VERSION_ID=")) continue;
    // 11 is the length of "VERSION_ID=", so VERSION_ID="12" leaves "12" with its quotes.
    std::string value(Trim(std::string_view(line).substr(11), kLineSpace));
    // A lone quote is its own front and back; without the size check, size() - 2 would wrap
    // around.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(Trim(value, kLineSpace));
  }
  return {};
}

std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  // A file that does not open leaves the line empty, which Collect turns into "unknown".
  std::getline(in, line);
  return std::string(Trim(line, kLineSpace));
}

bool Unset(std::string_view v) { return v.empty() || v == "C" || v == "POSIX"; }

std::string OrUnknown(const std::string& value) { return value.empty() ? std::string("unknown") : value; }

}  // namespace

std::string LocaleVariable() {
  if (const char* v = std::getenv("LC_ALL"); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv("LANG"); v != nullptr && *v != '\0') return v;
  return {};
}

std::string LanguageFromEnv(std::string_view value) {
  if (Unset(value)) return "en";
  // Without a "." find gives npos, which as a length keeps the whole value.
  value = value.substr(0, value.find('.'));
  value = value.substr(0, value.find('_'));
  return value.empty() ? std::string("en") : std::string(value);
}

std::string LocaleFromEnv(std::string_view value) {
  if (Unset(value)) return "en_US";
  value = value.substr(0, value.find('.'));
  return value.empty() ? std::string("en_US") : std::string(value);
}

SystemInfo Collect(const Sources& sources) {
  // Read once, so that language and locale come from the same variable.
  const std::string env = LocaleVariable();
  return SystemInfo{
      .OSVersion = OrUnknown(OSReleaseVersion(sources.os_release)),
      .DeviceModel = OrUnknown(FirstLine(sources.product_name)),
      .Language = LanguageFromEnv(env),
      .Locale = LocaleFromEnv(env),
  };
}

}  // namespace brisol::sysinfo
