// HTTP requests one after another on one connection, as the local API's
// server reads them: a head (its bytes shown to the fold watch first), then
// its body as the head frames it, element by element with its chunk
// framing bounded, then the next request, until a request is refused. A
// head that is not refused must hold no folded line, and one with a
// Transfer-Encoding must be read as chunked alone and carry no length:
// anything else would let a body's bytes pass for a request of their own.
// A size line or a trailer that is not refused stays within its bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "api/request_framing.h"

namespace http = boost::beast::http;
using brisol::api::ChunkFraming;

namespace {

constexpr size_t kHeaderLimit = 64 * 1024;

// Whether the head `head` (its bytes up to its empty line) holds a line
// that begins with a space or a tab.
bool HasFoldedLine(std::string_view head) {
  const size_t end = head.find("\r\n\r\n");
  if (end != std::string_view::npos) head = head.substr(0, end);
  return head.find("\n ") != std::string_view::npos || head.find("\n\t") != std::string_view::npos;
}

// The length of the size line in `taken` (the line end of the data before
// it and its own end aside).
size_t LineLength(std::string_view taken) {
  if (taken.starts_with("\r\n")) taken.remove_prefix(2);
  const size_t eol = taken.find("\r\n");
  return eol == std::string_view::npos ? taken.size() : eol;
}

struct ChunkSeen {
  bool seen = false;
  std::uint64_t size = 0;
  void operator()(std::uint64_t chunk, boost::beast::string_view, boost::system::error_code&) {
    seen = true;
    size = chunk;
  }
};

// Reads the head of one request from `rest`: its length, or 0 when the
// input ran out or the request was refused.
size_t ReadHead(http::request_parser<http::string_body>& parser, std::string_view rest) {
  brisol::api::FoldWatch fold;
  if (!fold.Feed(rest)) return 0;  // 400
  size_t used = 0;
  while (!parser.is_header_done()) {
    boost::system::error_code ec;
    const size_t n = parser.put(boost::asio::buffer(rest.data() + used, rest.size() - used), ec);
    used += n;
    if (ec || n == 0) return 0;
  }
  if (HasFoldedLine(rest.substr(0, used))) __builtin_trap();
  return used;
}

// Reads the body of the request whose head `parser` read: its length in
// `rest`, or 0 when the input ran out or the request was refused.
size_t ReadBody(http::request_parser<http::string_body>& parser, ChunkSeen& seen, std::string_view rest) {
  ChunkFraming chunks(kHeaderLimit);
  size_t used = 0;
  while (!parser.is_done()) {
    const std::string_view pending = rest.substr(used);
    if (parser.chunked() && chunks.Ahead(pending) != ChunkFraming::Verdict::kWithin) return 0;
    seen = {};
    boost::system::error_code ec;
    const size_t n = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
    if (ec || n == 0) return 0;  // refused, or the input ran out
    if (parser.chunked()) {
      if (chunks.Took(pending.substr(0, n), seen.seen, seen.size) != ChunkFraming::Verdict::kWithin) return 0;
      if (seen.seen && LineLength(pending.substr(0, n)) > brisol::api::kMaxChunkLine) __builtin_trap();
      if (seen.seen && seen.size == 0 && n > brisol::api::kMaxChunkLine + kHeaderLimit + 8) __builtin_trap();
    }
    used += n;
  }
  return used;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (int i = 0; i < 64 && !rest.empty(); i++) {
    http::request_parser<http::string_body> parser;
    ChunkSeen seen;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(1 << 20);
    parser.eager(false);
    parser.on_chunk_header(seen);
    const size_t head = ReadHead(parser, rest);
    if (head == 0) break;
    if (brisol::api::AmbiguousFraming(parser)) break;  // 400, and the connection closes
    const auto& req = parser.get();
    if (req.count("Transfer-Encoding") > 0 &&
        (!parser.chunked() || parser.content_length() || req.count("Content-Length") > 0 || req.version() < 11)) {
      __builtin_trap();
    }
    if (brisol::api::UndecodedCoding(parser)) break;  // 501, and the connection closes
    rest = rest.substr(head);
    if (parser.is_done()) continue;
    const size_t body = ReadBody(parser, seen, rest);
    if (body == 0 || body > rest.size()) break;
    rest = rest.substr(body);
  }
  return 0;
}
