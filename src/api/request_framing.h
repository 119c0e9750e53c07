// Where a request's head and body end, beyond what the HTTP parser checks.
//
// A Transfer-Encoding frames a body only when chunked is its last coding
// and named once: the parser reads any other list (gzip, identity,
// "chunked, gzip") as a request without a body, or by a Content-Length
// beside it, so the body's bytes would be read as the next request, and a
// proxy in front that ends the body elsewhere would pass a request of the
// client's making through unseen. HTTP/1.0 has no transfer codings at all.
// Such a request is answered 400 and its connection closed (RFC 9112,
// section 6.3). Chunked over a coding this server does not decode
// ("gzip, chunked") frames the body well, but the body would reach its
// handler still encoded: 501 and close (section 6.1).
//
// The parser also joins a field folded onto a further line (one that
// begins with a space or a tab) to the field above, where a proxy may read
// that line as a field of its own: FoldWatch sees the head's bytes before
// the parser does, and such a head is answered 400.
//
// And it buffers whatever a chunk-size line, its extensions or the trailer
// hold until their end arrives: ChunkFraming bounds them (a line with its
// extensions, all the extensions of a body together, the trailer), so
// that what a client sends before it signed in costs the server tens of
// kilobytes at most, however much it sends.
//
//   FoldWatch fold;  fold.Feed(bytes);                  // each read, before the parser
//   if (AmbiguousFraming(parser)) return Refuse(400, ...);   // once the head is read
//   if (UndecodedCoding(parser)) return Refuse(501, ...);
//   ChunkFraming chunks(header_limit);  // then, before and after each put() of a chunked body
//
// Kept free of Beast's headers: the parser is a template argument.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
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

// Whether a request whose framing is clear (AmbiguousFraming said no)
// names a coding besides chunked: one this server does not decode.
template <class Parser>
bool UndecodedCoding(const Parser& parser) {
  const auto& head = parser.get();
  const auto [first, last] = head.equal_range("Transfer-Encoding");
  bool other = false;
  for (auto it = first; it != last; ++it) {
    const auto value = it->value();
    framing_detail::ForEachCoding(std::string_view(value.data(), value.size()), [&](std::string_view coding) {
      if (!framing_detail::IsChunked(coding)) other = true;
    });
  }
  return other;
}

// Watches a request's head as its bytes arrive, from its first, for a
// line that begins with a space or a tab: a folded field, or blanks before
// the first one. Bytes past the head's end (its empty line) are not looked
// at. Reset for each request.
class FoldWatch {
 public:
  // Feeds the next bytes; false once a folded line was seen.
  bool Feed(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size() && !ended_ && !folded_; ++i) {
      const char c = bytes[i];
      if (c == '\n') {
        // An empty line ends the head, unless it comes before the request
        // line (which the parser refuses or skips on its own).
        if (line_bytes_ == 0 && lines_ > 0) ended_ = true;
        ++lines_;
        line_bytes_ = 0;
      } else if (c != '\r') {
        if (line_bytes_ == 0 && lines_ > 0 && framing_detail::IsOWS(c)) folded_ = true;
        ++line_bytes_;
      }
    }
    return !folded_;
  }
  bool Folded() const { return folded_; }

 private:
  size_t lines_ = 0;       // lines ended so far
  size_t line_bytes_ = 0;  // of the current line, its CR aside
  bool ended_ = false;
  bool folded_ = false;
};

// The most a chunked body's size lines may carry besides their sizes
// (extensions, leading zeros, blanks), all lines of one body together.
// It bounds each line as well: a line is its size's hex digits (16 at
// most) and this.
inline constexpr size_t kMaxChunkExtras = 4096;
inline constexpr size_t kMaxChunkLine = 16 + kMaxChunkExtras;

// Bounds the bytes that frame a chunked body around its data, which the
// parser holds until their end arrives: each size line, what all of them
// carry besides their sizes (kMaxChunkExtras), and the trailer (the
// header limit). Shown the bytes before the parser takes them (Ahead) and
// told what it took (Took); its verdict is the answer.
//
// The parser takes one element of the body a call: a size line (with the
// line end of the chunk data before it), chunk data, or the last size
// line with the trailer; a line or a trailer it takes only whole, so
// what it would hold is known before it is handed the bytes.
class ChunkFraming {
 public:
  enum class Verdict : uint8_t {
    kWithin,
    kLineTooLong,      // 400
    kTrailerTooLarge,  // 431
  };

  explicit ChunkFraming(size_t trailer_limit) : trailer_limit_(trailer_limit) {}

  // Before the parser is handed `pending` (what it has not taken): whether
  // the size line, or the last one with its trailer, at their front stays
  // within the bounds, as far as it arrived.
  Verdict Ahead(std::string_view pending) const {
    if (data_left_ > 0) return Verdict::kWithin;  // chunk data comes first
    const std::string_view rest = AfterDataEnd(pending);
    const size_t eol = rest.find("\r\n");
    if (eol == std::string_view::npos) {
      return Over(extras_ + Extras(rest.size(), kMaxSizeDigits)) ? Verdict::kLineTooLong : Verdict::kWithin;
    }
    if (Over(extras_ + Extras(eol, kMaxSizeDigits))) return Verdict::kLineTooLong;
    if (!LastChunk(rest.substr(0, eol))) return Verdict::kWithin;
    // The trailer: its fields and the empty line that ends them.
    const std::string_view trailer = rest.substr(eol + 2);
    size_t length = trailer.size();
    if (trailer.starts_with("\r\n")) {
      length = 2;
    } else if (const size_t end = trailer.find("\r\n\r\n"); end != std::string_view::npos) {
      length = end + 4;
    }
    return length > trailer_limit_ ? Verdict::kTrailerTooLarge : Verdict::kWithin;
  }

  // The parser took `taken`: a size line for a chunk of `size` bytes (the
  // last one with the trailer when `size` is 0) when `line`, else chunk
  // data.
  Verdict Took(std::string_view taken, bool line, uint64_t size) {
    if (!line) {
      data_left_ -= std::min<uint64_t>(data_left_, taken.size());
      return Verdict::kWithin;
    }
    const std::string_view rest = AfterDataEnd(taken);
    extras_ += Extras(std::min(rest.find("\r\n"), rest.size()), HexDigits(size));
    data_left_ = size;
    return Over(extras_) ? Verdict::kLineTooLong : Verdict::kWithin;
  }

 private:
  static constexpr size_t kMaxSizeDigits = 16;

  // The line end that closes the previous chunk's data comes with the
  // next line.
  static std::string_view AfterDataEnd(std::string_view bytes) {
    return bytes.starts_with("\r\n") ? bytes.substr(2) : bytes;
  }
  // Whether a size line names 0: its hex digits are all zeros.
  static bool LastChunk(std::string_view line) {
    size_t i = 0;
    while (i < line.size() && line[i] == '0') ++i;
    if (i == 0) return false;
    const char c = i < line.size() ? line[i] : ';';
    return !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
  }
  static size_t HexDigits(uint64_t size) {
    size_t n = 1;
    while (size >= 16) {
      size /= 16;
      ++n;
    }
    return n;
  }
  // What a line of `line` bytes (its end aside) carries besides `digits`.
  static size_t Extras(size_t line, size_t digits) { return line > digits ? line - digits : 0; }
  static bool Over(size_t extras) { return extras > kMaxChunkExtras; }

  size_t trailer_limit_;
  size_t extras_ = 0;       // what the lines taken so far carried besides their sizes
  uint64_t data_left_ = 0;  // of the chunk whose line was taken last
};

}  // namespace brisol::api
