/*
 * Accepts TCP connections on one thread and serves each on a thread of its own, which loops over
 * read, route and write until the peer or the route ends it. Listen starts the accept thread; Stop
 * ends it first, then shuts down the sockets listed in fds_ to wake their blocked reads, and joins
 * what is left. The mutex mu_ guards conns_, fds_ and the done flags, so a descriptor is listed
 * only while the server owns it.
 */
#include "http_server.h"

#include <sys/socket.h>

#include <boost/beast/core.hpp>

namespace hubdev {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace brisol;

Status HTTPServer::Listen(const std::string& address) {
  // The last colon splits the text, so "::1:8080" gives "::1" and 8080. The host must be a literal
  // address: "localhost:80" is refused.
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Unexpected(Errorf("{}: want HOST:PORT", address));
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(address.substr(0, colon), ec);
  if (ec) return Unexpected(Errorf("{}: bad address", address));
  tcp::endpoint ep(ip, static_cast<unsigned short>(std::stoi(address.substr(colon + 1))));
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Unexpected(Errorf("listen on {}: {}", address, ec.message()));
  // Read back from the socket because port 0 in the address lets the system choose one.
  port_ = acceptor_.local_endpoint().port();
  host_ = ip.to_string();
  accept_ = std::thread([this] { Accept(); });
  return Ok();
}

void HTTPServer::Stop() {
  // Only the first call does the work; the destructor's call after an explicit Stop returns here.
  if (stopping_.exchange(true)) return;
  // Wakes the blocked accept; closing alone would not.
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  // With the accept thread gone, nothing adds to conns_ or starts a new Serve below.
  if (accept_.joinable()) accept_.join();
  boost::system::error_code ec;
  acceptor_.close(ec);
  std::list<Conn> conns;
  {
    std::lock_guard lock(mu_);
    // Kept-alive connections wait in a read: end them.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    conns.swap(conns_);
  }
  // Joined without mu_, because each connection thread takes that lock to finish; holding it here
  // would deadlock.
  for (auto& c : conns) c.thread.join();
}

void HTTPServer::ReapLocked() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    // Marked done as its last step: the join is at most a moment's wait.
    it->thread.join();
    it = conns_.erase(it);
  }
}

void HTTPServer::Accept() {
  for (;;) {
    tcp::socket sock(ioc_);
    boost::system::error_code ec;
    acceptor_.accept(sock, ec);
    if (ec || stopping_) return;
    std::lock_guard lock(mu_);
    ReapLocked();
    fds_.push_back(sock.native_handle());
    // A list keeps &conn valid while other entries come and go. The lock is held until conn.thread
    // is assigned, so the new thread cannot report done before that.
    auto& conn = conns_.emplace_back();
    conn.thread = std::thread([this, &conn, s = std::move(sock)]() mutable {
      Serve(std::move(s));
      std::lock_guard done_lock(mu_);
      conn.done = true;
    });
  }
}

void HTTPServer::Serve(tcp::socket sock) {
  const int fd = sock.native_handle();
  // Lives across requests: bytes read past the end of one request belong to the next.
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  bool kept = true;
  for (;;) {
    Request req;
    http::read(sock, buffer, req, ec);
    if (ec) break;
    Response res{http::status::ok, req.version()};
    res.keep_alive(req.keep_alive());
    {
      // The fd leaves our list before a route may hand the socket on.
      std::lock_guard lock(mu_);
      std::erase(fds_, fd);
    }
    kept = route_(req, res, sock);
    if (!kept) break;
    {
      std::lock_guard lock(mu_);
      // Stop sets stopping_ before it walks fds_ under the same lock. So either this test sees the
      // flag, or the descriptor is listed in time to be shut down.
      if (stopping_) break;
      fds_.push_back(fd);
    }
    res.prepare_payload();
    http::write(sock, res, ec);
    if (ec || !res.keep_alive()) break;
  }
  std::lock_guard lock(mu_);
  std::erase(fds_, fd);
  // Closed under the lock that removes the descriptor, so Stop cannot shut down a number the
  // system has since reused.
  if (kept) sock.close(ec);
}

}  // namespace hubdev
