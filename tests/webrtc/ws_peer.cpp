/*
 * Runs a loopback WebSocket server on plain blocking threads: one accepts, and each connection
 * gets its own. A connection thread reads the HTTP request itself, records it, completes the
 * handshake, then loops passing messages to the received channel. The newest upgraded stream is
 * kept under a mutex so that a test thread can write to it while its own thread is blocked
 * reading. Teardown relies on socket shutdown to wake blocked calls before the threads are joined.
 */
#include "webrtc/ws_peer.h"

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace brisol::webrtc::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Accepts on 127.0.0.1 until closed; one thread per connection.
class Acceptor {
 public:
  Acceptor() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  int Port() const { return acceptor_.local_endpoint().port(); }

  template <typename Fn>
  void Run(Fn serve) {
    thread_ = std::thread([this, serve] {
      for (;;) {
        auto sock = std::make_shared<tcp::socket>(ioc_);
        boost::system::error_code ec;
        acceptor_.accept(*sock, ec);
        if (ec || stopping_) return;
        std::lock_guard lock(mu_);
        sockets_.push_back(sock);
        conns_.emplace_back([serve, sock] { serve(sock); });
      }
    });
  }

  // Shuts down rather than closes: blocked reads return, while the descriptors stay owned by their
  // socket objects. Sockets stay listed after their connection ends, so the result is ignored.
  void CloseSockets() {
    std::lock_guard lock(mu_);
    for (auto& s : sockets_) ::shutdown(s->native_handle(), SHUT_RDWR);
  }

  void Stop() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    boost::system::error_code ec;
    // The accept thread must end before CloseSockets runs; otherwise a connection added afterwards
    // would miss the shutdown and its join could block.
    if (thread_.joinable()) thread_.join();
    acceptor_.close(ec);
    CloseSockets();
    std::vector<std::thread> conns;
    {
      std::lock_guard lock(mu_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
  }

 private:
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::vector<std::thread> conns_;
};

}  // namespace

class WSPeer::Impl {
 public:
  Acceptor acceptor;
  mutable std::mutex mu;
  std::vector<std::vector<std::pair<std::string, std::string>>> upgrades;
  // The stream only refers to its socket, which the acceptor's list keeps alive.
  std::shared_ptr<websocket::stream<tcp::socket&>> latest;
  std::mutex write_mu;
};

WSPeer::WSPeer(Options options) : impl_(std::make_shared<Impl>()) {
  port_ = impl_->acceptor.Port();
  // A raw pointer, because Impl owns the thread that runs this lambda; a shared_ptr here would
  // make Impl keep itself alive.
  auto* impl = impl_.get();
  impl_->acceptor.Run([this, impl, options](std::shared_ptr<tcp::socket> sock) {
    accepted_++;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(*sock, buffer, req, ec);
    if (ec) return;
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& f : req) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      headers.emplace_back(name, std::string(f.value()));
    }
    // The request path joins the headers under a name no real header can have: "GET /a?b=1" gives
    // {":target", "/a?b=1"}.
    headers.emplace_back(":target", std::string(req.target()));
    {
      std::lock_guard lock(impl->mu);
      impl->upgrades.push_back(headers);
    }
    if (options.hang_upgrade) {
      char c;
      (void)sock->read_some(asio::buffer(&c, 1), ec);  // until the client or the test closes it
      return;
    }
    auto ws = std::make_shared<websocket::stream<tcp::socket&>>(*sock);
    ws->accept(req, ec);
    if (ec) return;
    {
      std::lock_guard lock(impl->mu);
      impl->latest = ws;
    }
    for (;;) {
      beast::flat_buffer msg;
      ws->read(msg, ec);
      if (ec) break;
      (void)received_.TrySend(beast::buffers_to_string(msg.data()));
    }
    std::lock_guard lock(impl->mu);
    // If B connected after A, A's ending must leave B as the latest.
    if (impl->latest == ws) impl->latest.reset();
  });
}

// Joins the threads while the members they use through this still exist.
WSPeer::~WSPeer() { impl_->acceptor.Stop(); }

std::string WSPeer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<std::vector<std::pair<std::string, std::string>>> WSPeer::Upgrades() const {
  std::lock_guard lock(impl_->mu);
  return impl_->upgrades;
}

bool WSPeer::Send(const std::string& text) {
  std::shared_ptr<websocket::stream<tcp::socket&>> ws;
  {
    std::lock_guard lock(impl_->mu);
    ws = impl_->latest;
  }
  if (!ws) return false;
  // Serializes writers without holding mu, so a slow write does not block Upgrades or new
  // connections.
  std::lock_guard lock(impl_->write_mu);
  boost::system::error_code ec;
  ws->text(true);
  ws->write(asio::buffer(text), ec);
  return !ec;
}

// The listener stays open, so clients can reconnect.
void WSPeer::DropAll() { impl_->acceptor.CloseSockets(); }

}  // namespace brisol::webrtc::testing
