// The operating system and processor architecture of this build, in the
// names the cloud and the update server use ("linux", "amd64", "arm64").
#pragma once

#include <string>
#include <string_view>

namespace brisol::utils {

inline constexpr std::string_view kOperatingSystem = "linux";

// The machine name of uname(2) in the cloud's spelling: "x86_64" is "amd64",
// "aarch64" is "arm64"; any other machine name comes back as it is, and
// "unknown" when uname fails.
std::string Architecture();

// The same mapping for a given machine name.
std::string ArchitectureOf(std::string_view machine);

}  // namespace brisol::utils
