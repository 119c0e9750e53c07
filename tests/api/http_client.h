// A blocking HTTP/1.1 client on loopback for the API tests: one request per
// connection unless a Conn is kept.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace apitest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Sends HTTP requests over loopback and hands back each answer as plain strings, so tests compare
// statuses, headers and bodies without touching Beast types. Conn connects in its constructor, and
// each Do writes one request and blocks until the whole answer is read into a Reply. Socket and
// read buffer belong to the Conn, so further Do calls use the same connection in turn, while Fetch
// makes a Conn for a single exchange.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  // Ask in lower case, as Do stores the names; an absent header and an empty one both give "".
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

class Conn {
 public:
  explicit Conn(int port) : stream_(ioc_) {
    stream_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    stream_.expires_after(std::chrono::seconds(20));
  }
  Reply Do(const std::string& method, const std::string& target, const Headers& headers = {},
           const std::string& body = {}, bool head = false) {
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, "127.0.0.1");
    for (const auto& [k, v] : headers) req.set(k, v);
    if (!body.empty() || method == "POST" || method == "PUT") {
      req.body() = body;
      req.prepare_payload();
    }
    http::write(stream_, req);
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    // A HEAD answer may announce a length but carries no body; without the skip the read would
    // wait for bytes that never come.
    parser.skip(head);
    http::read(stream_, buffer_, parser);
    Reply r;
    auto& res = parser.get();
    r.status = static_cast<int>(res.result_int());
    for (const auto& f : res) {
      std::string name(f.name_string());
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      r.headers[name] = std::string(f.value());
    }
    r.body = res.body();
    return r;
  }
  beast::tcp_stream& Stream() { return stream_; }

 private:
  asio::io_context ioc_;
  beast::tcp_stream stream_;
  // Holds bytes read past the end of one answer for the next Do.
  beast::flat_buffer buffer_;
};

inline Reply Fetch(int port, const std::string& method, const std::string& target, const Headers& headers = {},
                   const std::string& body = {}) {
  Conn c(port);
  return c.Do(method, target, headers, body, method == "HEAD");
}

}  // namespace apitest
