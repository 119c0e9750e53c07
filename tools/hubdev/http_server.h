// A small HTTP/1.1 server for the harness's pages and endpoints: one thread
// per connection, keep-alive, and a route function that may take the
// connection over (a WebSocket upgrade). Loopback test use only.
//
//   HTTPServer server([](Request& req, Response& res, tcp::socket& sock) { ...; return true; });
//   server.Listen("127.0.0.1:0");  ... server.Port() ...  server.Stop();
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>

#include "base/error.h"

namespace hubdev {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

class HTTPServer {
 public:
  // Fills `res` for `req`; returns false when it took the socket over (the
  // server then leaves the connection alone).
  using Route = std::function<bool(Request& req, Response& res, boost::asio::ip::tcp::socket& sock)>;

  explicit HTTPServer(Route route) : route_(std::move(route)) {}
  ~HTTPServer() { Stop(); }

  // "HOST:PORT"; port 0 picks one.
  brisol::Status Listen(const std::string& address);
  int Port() const { return port_; }
  const std::string& Host() const { return host_; }
  void Stop();

 private:
  void Accept();
  void Serve(boost::asio::ip::tcp::socket sock);
  // Joins the connection threads that have ended (a thread never joined
  // keeps its stack mapped).
  void ReapLocked();

  struct Conn {
    std::thread thread;
    bool done = false;
  };

  Route route_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  std::thread accept_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::list<Conn> conns_;
  std::vector<int> fds_;
  int port_ = 0;
  std::string host_;
};

}  // namespace hubdev
