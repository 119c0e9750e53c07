// Base64 (RFC 4648, standard alphabet) for SDP parameter sets and Basic
// authentication.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brisol::rtp {

std::string Base64Encode(std::span<const uint8_t> data);
// None when the text is not valid base64 (padding may be left out).
std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text);

std::string HexEncode(std::span<const uint8_t> data);
std::optional<std::vector<uint8_t>> HexDecode(std::string_view text);

}  // namespace brisol::rtp
