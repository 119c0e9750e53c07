// Byte-vector forms of the base encodings, for SDP parameter sets and Basic
// authentication.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"

namespace brisol::rtp {

inline std::string_view AsText(std::span<const uint8_t> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

inline std::optional<std::vector<uint8_t>> AsBytes(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::vector<uint8_t>(text->begin(), text->end());
}

inline std::string Base64Encode(std::span<const uint8_t> data) { return brisol::Base64Encode(AsText(data)); }
// None when the text is not valid base64 (padding may be left out).
inline std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  return AsBytes(brisol::Base64Decode(text));
}
inline std::string HexEncode(std::span<const uint8_t> data) { return brisol::HexEncode(AsText(data)); }
inline std::optional<std::vector<uint8_t>> HexDecode(std::string_view text) { return AsBytes(brisol::HexDecode(text)); }

}  // namespace brisol::rtp
