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

// Whether a login kept for address `a` may go to address `b`: both name
// the same scheme, host and port (the scheme's own port where none is
// written). Addresses that cannot be read are never the same.
bool SameEndpoint(std::string_view a, std::string_view b);

// Whether a login that went to address `from` would now go somewhere else:
// to another scheme, host or port, or to an address where there was none.
bool MovesLogin(std::string_view from, std::string_view to);

// An address sent back by a form that showed `stored` masked: where its
// password reads kMaskedPassword it stands for the password of `stored`,
// which is put back while the address names the same scheme, host, port
// and user name as `stored`, and left out (no password at all) when it
// names another. An address with a password of its own, or without one, is
// taken as given.
std::string UnmaskAddressPassword(std::string_view given, std::string_view stored);

// An address that replaces `stored` in a record the hub did not write (a
// sync answer): the password it carries is left out when it is the very one
// `stored` holds and `given` names another scheme, host, port or user name,
// since the password was given for that place alone. A password of its own,
// or the same place, is taken as given.
std::string WithoutCarriedPassword(std::string_view given, std::string_view stored);

// `text` with the password of every rtsp, rtsps, http and https address (any
// case) replaced by "REDACTED". The user information runs up to the last "@"
// of the address's authority, so a password holding "@" is hidden whole.
std::string RedactURLCredentials(std::string_view text);

// `text` with the password of every address hidden (RedactURLCredentials)
// and every occurrence of `password`, as written and query-escaped,
// replaced by "REDACTED": for a text that may quote a login the hub sent
// (a camera's error), whatever characters the password holds.
std::string RedactCredentials(std::string_view text, std::string_view password);

}  // namespace brisol::utils
