// Camera stream addresses: credentials added, addresses moved to the host a
// camera is reached through, and passwords hidden before anything is logged.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace brisol::utils {

// Sets `username` and `password` as the user information of an rtsp(s)
// address when both are given; other schemes come back unchanged.
Result<std::string> BuildStreamURL(std::string_view stream_url, std::string_view username, std::string_view password);

// The address a camera reported (`local`), moved to the host and port of the
// address it is reached through (`remote`) when the hosts differ and the
// remote address has a port.
Result<std::string> TransformURL(std::string_view local, std::string_view remote);

// `text` with the password of every rtsp, rtsps, http and https address (any
// case) replaced by "REDACTED". The user information runs up to the last "@"
// of the address's authority, so a password holding "@" is hidden whole.
std::string RedactURLCredentials(std::string_view text);

}  // namespace brisol::utils
