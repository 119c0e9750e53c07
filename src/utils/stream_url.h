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

// The password of an address as listings and forms show it.
inline constexpr std::string_view kMaskedPassword = "******";

// `address` (one rtsp, rtsps, http or https address) with the password of
// its user information shown as kMaskedPassword; an address without a
// password comes back as it is.
std::string MaskAddressPassword(std::string_view address);

// An address sent back by a form that showed `stored` masked: where its
// password reads kMaskedPassword, the password of `stored` takes its place
// and the rest is taken as given (a new host or user name with it). An
// address with a password of its own, or without one, is taken as given.
std::string UnmaskAddressPassword(std::string_view given, std::string_view stored);

// `text` with the password of every rtsp, rtsps, http and https address (any
// case) replaced by "REDACTED". The user information runs up to the last "@"
// of the address's authority, so a password holding "@" is hidden whole.
std::string RedactURLCredentials(std::string_view text);

}  // namespace brisol::utils
