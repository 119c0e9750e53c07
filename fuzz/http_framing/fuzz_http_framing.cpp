// HTTP requests one after another on one connection, as the local API's
// server reads them: a head, then its body as the head frames it, then the
// next request, until a request is refused. A head with a Transfer-Encoding
// that is not refused must be read as chunked and carry no length: anything
// else would let a body's bytes pass for a request of their own.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "api/request_framing.h"

namespace http = boost::beast::http;

namespace {

// Feeds `parser` from `rest` until `done` (the head, or the whole
// message): the bytes used, or 0 when the input ran out or was refused.
template <class Parser, class Done>
size_t Feed(Parser& parser, std::string_view rest, Done done) {
  size_t used = 0;
  while (!done()) {
    boost::system::error_code ec;
    const size_t n = parser.put(boost::asio::buffer(rest.data() + used, rest.size() - used), ec);
    used += n;
    if ((ec && ec != http::error::need_more) || n == 0) return 0;
  }
  return used;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (int i = 0; i < 64 && !rest.empty(); i++) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(1 << 20);
    parser.eager(false);
    const size_t head = Feed(parser, rest, [&] { return parser.is_header_done(); });
    if (head == 0) break;
    if (brisol::api::AmbiguousFraming(parser)) break;  // 400, and the connection closes
    const auto& req = parser.get();
    if (req.count("Transfer-Encoding") > 0 &&
        (!parser.chunked() || parser.content_length() || req.count("Content-Length") > 0 || req.version() < 11)) {
      __builtin_trap();
    }
    rest = rest.substr(head);
    if (parser.is_done()) continue;
    parser.eager(true);
    const size_t body = Feed(parser, rest, [&] { return parser.is_done(); });
    if (body == 0 || body > rest.size()) break;
    rest = rest.substr(body);
  }
  return 0;
}
