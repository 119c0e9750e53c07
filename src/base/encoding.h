// Byte encodings: base64 (standard and URL-safe) and hexadecimal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brisol {

// Standard alphabet with "=" padding.
std::string Base64Encode(std::string_view data);
// URL-safe alphabet without padding (JWT segments).
std::string Base64URLEncode(std::string_view data);
// Decodes either alphabet, with or without padding; none on bad input.
std::optional<std::string> Base64Decode(std::string_view text);

// Lower-case hexadecimal.
std::string HexEncode(std::string_view data);
std::optional<std::string> HexDecode(std::string_view text);

}  // namespace brisol
