#include "buildinfo/buildinfo.h"

#include "buildinfo/build_info_values.h"

namespace brisol::buildinfo {

std::string_view Version() { return BRISOL_BUILD_VERSION; }
std::string_view Commit() { return BRISOL_BUILD_COMMIT; }
std::string_view BuildDate() { return BRISOL_BUILD_DATE; }
std::string_view BuildMode() { return BRISOL_BUILD_MODE_TEXT; }
std::string_view UpdateChannel() { return BRISOL_BUILD_UPDATE_CHANNEL; }
std::string_view DefaultEnvironment() { return BRISOL_BUILD_DEFAULT_ENV; }
std::string_view MixpanelTokenProd() { return BRISOL_BUILD_MIXPANEL_TOKEN_PROD; }
std::string_view MixpanelTokenDev() { return BRISOL_BUILD_MIXPANEL_TOKEN_DEV; }

}  // namespace brisol::buildinfo
