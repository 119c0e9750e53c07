// What the HTTP layer hands the push hub for one upgrade request: the
// connection and the request it read from it. Only the push route
// includes this (it pulls in Boost.Beast).
#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace brisol::services {

struct UpgradeRequest {
  boost::asio::ip::tcp::socket socket;
  boost::beast::http::request<boost::beast::http::string_body> request;
  // Keeps the connection counted against the HTTP server's cap: held for
  // as long as the socket is open.
  std::shared_ptr<void> hold;
};

}  // namespace brisol::services
