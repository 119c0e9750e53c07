/*
 * Scans the text once, tracking strings, escapes and bare tokens so that brackets inside strings
 * do not count. It stops at the first bracket or element past its bound.
 */
#include "base/json_limits.h"

namespace brisol {

Status CheckJsonLimits(std::string_view text, const JsonLimits& limits) {
  size_t depth = 0;
  size_t elements = 0;
  bool in_string = false;
  bool escaped = false;
  bool in_token = false;  // a number or literal
  for (const char c : text) {
    if (in_string) {
      // Skips the character after a backslash, so an escaped quote does not end the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    bool starts = false;
    switch (c) {
      case '"':
        in_string = true;
        starts = true;
        in_token = false;
        break;
      case '[':
      case '{':
        if (++depth > limits.MaxDepth) {
          return Unexpected(Errorf("JSON nested deeper than {} levels", limits.MaxDepth));
        }
        starts = true;
        in_token = false;
        break;
      case ']':
      case '}':
        // An unmatched closing bracket must not wrap the unsigned depth.
        if (depth > 0) --depth;
        in_token = false;
        break;
      case ',':
      case ':':
      case ' ':
      case '\t':
      case '\r':
      case '\n':
        in_token = false;
        break;
      default:
        // Counts a token at its first character: [12,true] has three elements, the array, 12 and
        // true.
        starts = !in_token;
        in_token = true;
        break;
    }
    if (starts && ++elements > limits.MaxElements) {
      return Unexpected(Errorf("JSON of more than {} values and names", limits.MaxElements));
    }
  }
  return Ok();
}

}  // namespace brisol
