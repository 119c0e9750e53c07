/*
 * Maps the kernel's machine name to the spelling used elsewhere in the program. Architecture asks
 * uname once and keeps the answer, "unknown" included, for the process's lifetime.
 */
#include "utils/platform.h"

#include <sys/utsname.h>

namespace brisol::utils {

std::string ArchitectureOf(std::string_view machine) {
  if (machine == "x86_64" || machine == "amd64") return "amd64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  if (machine.empty()) return "unknown";
  return std::string(machine);
}

std::string Architecture() {
  static const std::string arch = [] {
    utsname info{};
    if (::uname(&info) != 0) return std::string("unknown");
    return ArchitectureOf(info.machine);
  }();
  return arch;
}

}  // namespace brisol::utils
