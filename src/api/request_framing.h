// Where a request's body ends, beyond what the HTTP parser checks. A
// Transfer-Encoding frames a body only when chunked is its last coding and
// named once: the parser reads any other list (gzip, identity, "chunked,
// gzip") as a request without a body, or by a Content-Length beside it, so
// the body's bytes would be read as the next request, and a proxy in front
// that ends the body elsewhere would pass a request of the client's making
// through unseen. HTTP/1.0 has no transfer codings at all. Such a request is
// answered 400 and its connection closed (RFC 9112, section 6.3).
//
//   if (AmbiguousFraming(parser)) return Refuse(400, ...);   // once the head is read
//
// Kept free of Beast's headers: the parser is a template argument.
#pragma once

#include <cstddef>
#include <string_view>

namespace brisol::api {

namespace framing_detail {

inline bool IsOWS(char c) { return c == ' ' || c == '\t'; }

// Whether `coding` is "chunked" in any case.
inline bool IsChunked(std::string_view coding) {
  constexpr std::string_view kChunked = "chunked";
  if (coding.size() != kChunked.size()) return false;
  for (size_t i = 0; i < coding.size(); ++i) {
    const char c = coding[i] >= 'A' && coding[i] <= 'Z' ? static_cast<char>(coding[i] - 'A' + 'a') : coding[i];
    if (c != kChunked[i]) return false;
  }
  return true;
}

// The codings of one field's comma-separated list, spaces around them
// dropped, empty elements skipped; `fn` is called with each.
template <class Fn>
void ForEachCoding(std::string_view list, Fn&& fn) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!item.empty() && IsOWS(item.front())) item.remove_prefix(1);
    while (!item.empty() && IsOWS(item.back())) item.remove_suffix(1);
    if (!item.empty()) fn(item);
  }
}

}  // namespace framing_detail

// Whether a request whose head `parser` (a Beast request parser) has read
// leaves the end of its body in doubt: it has a Transfer-Encoding (every
// such field, in order, counts as one list) and is HTTP/1.0, has a
// Content-Length too, or its codings do not end in chunked named once (or
// the parser does not read the body as chunked).
template <class Parser>
bool AmbiguousFraming(const Parser& parser) {
  const auto& head = parser.get();
  const auto [first, last] = head.equal_range("Transfer-Encoding");
  if (first == last) return false;
  if (head.version() < 11 || head.count("Content-Length") > 0 || !parser.chunked()) return true;
  size_t chunked = 0;
  bool chunked_last = false;
  for (auto it = first; it != last; ++it) {
    const auto value = it->value();
    framing_detail::ForEachCoding(std::string_view(value.data(), value.size()), [&](std::string_view coding) {
      chunked_last = framing_detail::IsChunked(coding);
      if (chunked_last) ++chunked;
    });
  }
  return chunked != 1 || !chunked_last;
}

}  // namespace brisol::api
