// Byte encodings: base64 (standard and URL-safe), hexadecimal and JSON strings.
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

// Appends `s` as a JSON string, quotes included: control characters
// escaped, valid UTF-8 kept, each invalid byte written as U+FFFD.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace brisol
