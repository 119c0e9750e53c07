// Values fixed when the executable is built (CMake writes them).
#pragma once

#include <string_view>

namespace brisol::buildinfo {

std::string_view Version();
std::string_view Commit();
std::string_view BuildDate();
// "debug" or "release".
std::string_view BuildMode();
std::string_view UpdateChannel();
// The environment used when the `env` flag is empty ("prod", "dev" or "local").
std::string_view DefaultEnvironment();
// Analytics project tokens of the production and development projects.
std::string_view MixpanelTokenProd();
std::string_view MixpanelTokenDev();

}  // namespace brisol::buildinfo
