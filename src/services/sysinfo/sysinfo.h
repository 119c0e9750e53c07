// The system information of the installation record: OS version, machine
// model, the user's language and locale. It never fails: what cannot be
// read becomes "unknown", "en" or "en_US".
//
//   auto info = sysinfo::Collect();   // {"12", "ThinkPad X1", "de", "de_DE"}
#pragma once

#include <string>
#include <string_view>

namespace brisol::sysinfo {

struct SystemInfo {
  std::string OSVersion;    // VERSION_ID of /etc/os-release
  std::string DeviceModel;  // /sys/class/dmi/id/product_name
  std::string Language;     // from LC_ALL, else LANG
  std::string Locale;
};

// Where Collect looks (tests point it elsewhere).
struct Sources {
  std::string os_release = "/etc/os-release";
  std::string product_name = "/sys/class/dmi/id/product_name";
};

SystemInfo Collect(const Sources& sources = {});

// From the value of LC_ALL, else LANG (the first that is set and not
// empty): "en" for none, "C" or "POSIX"; otherwise the value cut before the
// first "." and then before the first "_" ("de_DE.UTF-8" gives "de").
std::string LanguageFromEnv(std::string_view value);
// "en_US" for none, "C" or "POSIX"; otherwise the value cut before the
// first "." ("de_DE.UTF-8" gives "de_DE"), "en_US" when nothing is left.
std::string LocaleFromEnv(std::string_view value);
// The environment's value that the two above read.
std::string LocaleVariable();

}  // namespace brisol::sysinfo
