/*
 * Runs a blocking CONNECT proxy on plain threads, with no event loop. One thread accepts clients
 * and gives each a tunnel thread, which reads the request head, records the authority, dials the
 * fixed target and copies bytes both ways with the help of a second thread. The lists of sockets,
 * threads and requests are shared under one mutex. Shutting the sockets down is what wakes blocked
 * threads, so Stop has to run before the members are destroyed.
 */
#include "support/connect_proxy.h"

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

namespace brisol::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

class ConnectProxy::Impl {
 public:
  explicit Impl(std::string target)
      : target_(std::move(target)), acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  int Port() const { return acceptor_.local_endpoint().port(); }

  void Run() {
    accept_thread_ = std::thread([this] {
      for (;;) {
        auto client = std::make_shared<tcp::socket>(ioc_);
        error_code ec;
        acceptor_.accept(*client, ec);
        // Stop's shutdown makes accept fail; the flag also catches a client that was accepted just
        // as Stop began.
        if (ec || stopping_) return;
        std::lock_guard lock(mu_);
        sockets_.push_back(client);
        tunnels_.emplace_back([this, client] { Tunnel(client); });
      }
    });
  }

  void Stop() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    // Once the accept thread has ended no tunnel can be added, so the swap below takes every
    // thread.
    if (accept_thread_.joinable()) accept_thread_.join();
    error_code ec;
    acceptor_.close(ec);
    std::vector<std::thread> tunnels;
    {
      std::lock_guard lock(mu_);
      for (auto& s : sockets_) ::shutdown(s->native_handle(), SHUT_RDWR);
      // Swapped out so that the joins run without mu_: a tunnel may still need that lock, and
      // joining while holding it could deadlock.
      tunnels.swap(tunnels_);
    }
    for (auto& t : tunnels) t.join();
  }

  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Tunnel(const std::shared_ptr<tcp::socket>& client) {
    error_code ec;
    asio::streambuf head;
    asio::read_until(*client, head, "\r\n\r\n", ec);
    if (ec) return;
    const std::string text(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
    head.consume(head.size());
    // "CONNECT a.test:443 HTTP/1.1" puts sp1 at 7 and sp2 at 18, so substr(8, 10) below gives
    // "a.test:443". Without a second space sp2 is npos and the answer is 405.
    const size_t sp1 = text.find(' '), sp2 = text.find(' ', sp1 + 1);
    if (!text.starts_with("CONNECT ") || sp2 == std::string::npos) {
      asio::write(*client, asio::buffer(std::string("HTTP/1.1 405 Method Not Allowed\r\n\r\n")), ec);
      return;
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(text.substr(sp1 + 1, sp2 - sp1 - 1));
    }
    // Blocking calls need no running context, but the socket must not
    // outlive the one it was made with: the proxy's own.
    auto upstream = std::make_shared<tcp::socket>(ioc_);
    const size_t colon = target_.rfind(':');
    upstream->connect(tcp::endpoint(asio::ip::make_address(target_.substr(0, colon)),
                                    static_cast<unsigned short>(std::stoi(target_.substr(colon + 1)))),
                      ec);
    if (ec) {
      asio::write(*client, asio::buffer(std::string("HTTP/1.1 502 Bad Gateway\r\n\r\n")), ec);
      return;
    }
    {
      std::lock_guard lock(mu_);
      sockets_.push_back(upstream);
    }
    asio::write(*client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), ec);
    if (ec) return;
    // Both pumps borrow the sockets by reference, so this thread must be joined before the method
    // returns.
    std::thread back([&] { Pump(*upstream, *client); });
    Pump(*client, *upstream);
    back.join();
  }

  // Copies until either side ends, then ends both.
  static void Pump(tcp::socket& from, tcp::socket& to) {
    char buf[16384];
    error_code ec;
    for (;;) {
      const size_t n = from.read_some(asio::buffer(buf), ec);
      // End of stream arrives as an error too. The shutdowns below then end the pump of the other
      // direction.
      if (ec || asio::write(to, asio::buffer(buf, n), ec) == 0 || ec) break;
    }
    ::shutdown(to.native_handle(), SHUT_RDWR);
    ::shutdown(from.native_handle(), SHUT_RDWR);
  }

  const std::string target_;
  // Declared before the acceptor and the sockets so that it is destroyed after them.
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::vector<std::thread> tunnels_;
  std::vector<std::string> requests_;
};

ConnectProxy::ConnectProxy(std::string target) : impl_(std::make_shared<Impl>(std::move(target))) { impl_->Run(); }

ConnectProxy::~ConnectProxy() { impl_->Stop(); }

std::string ConnectProxy::URL() const { return "http://127.0.0.1:" + std::to_string(impl_->Port()); }

std::vector<std::string> ConnectProxy::Requests() const { return impl_->Requests(); }

}  // namespace brisol::testing
