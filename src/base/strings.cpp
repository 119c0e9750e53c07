/*
 * Byte-wise ASCII case folding and trimming; the trim functions return views into their input and
 * allocate nothing.
 */
#include "base/strings.h"

namespace brisol {

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // The explicit range leaves digits, punctuation and UTF-8 bytes alone.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimLeft(std::string_view s, std::string_view chars) {
  const size_t first = s.find_first_not_of(chars);
  // When every byte is trimmed, substr(npos) would throw, hence the empty view.
  return first == std::string_view::npos ? std::string_view() : s.substr(first);
}

std::string_view TrimRight(std::string_view s, std::string_view chars) {
  const size_t last = s.find_last_not_of(chars);
  // Turns an index into a length: for "ab  " last is 1, so two bytes are kept.
  return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
}

std::string_view Trim(std::string_view s, std::string_view chars) { return TrimRight(TrimLeft(s, chars), chars); }

}  // namespace brisol
