/*
 * Lends an unencrypted loopback client a TLS connection to a camera. BridgeIfTLS picks out the
 * rtsps addresses, and TLSBridge::Start builds an Impl whose Open sets up the certificate checks
 * and a listening socket, then starts one thread for the io_context. From there the work is a
 * chain of callbacks on that thread: accept and check the peer, resolve, connect, handshake, then
 * copy bytes both ways until either side ends. Once a peer is admitted, an error leads to
 * Shutdown, which closes the sockets; a failed dial or handshake also leaves its reason for
 * Failure().
 */
#include "framecapture/tls_bridge.h"

#include <openssl/err.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "base/asio_cloexec.h"
#include "base/thread_annotations.h"
#include "base/thread_start.h"
#include "base/url.h"
#include "logger/logger.h"

namespace brisol::framecapture {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTag = "frame_capturer";
constexpr std::string_view kDefaultRTSPSPort = "322";

// Codes of the SSL category are packed OpenSSL errors, so OpenSSL's own reason text is tried
// first; it is null for a code without a text, and the general message is used then.
std::string TLSErrorText(const boost::system::error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) return reason;
  }
  return ec.message();
}

// Whether the process at the other end of a loopback connection to
// `local_port` runs as our user: the kernel's table of TCP sockets names the
// owner of the peer's socket (the one whose own address is `peer`).
bool PeerIsOurUser(const tcp::endpoint& peer, uint16_t local_port) {
  if (!peer.address().is_v4()) return false;
  const uint32_t ip = peer.address().to_v4().to_uint();
  // The table writes an IPv4 address as the hex of its bytes in memory order.
  const std::string want_local = fmt::format("{:02X}{:02X}{:02X}{:02X}:{:04X}", ip & 0xff, (ip >> 8) & 0xff,
                                             (ip >> 16) & 0xff, ip >> 24, peer.port());
  // The row wanted is the peer's own, so its remote end is our port; our end of the same
  // connection is listed with the two ports swapped and does not match.
  const std::string want_remote = fmt::format(":{:04X}", local_port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned long uid = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (local == want_local && remote.ends_with(want_remote)) return uid == ::getuid();
  }
  // No matching row, which includes a table that could not be opened, counts as another user.
  return false;
}

}  // namespace

// Pending callbacks hold a shared_ptr to the Impl, so its sockets and buffers outlive the
// operations that use them. It must therefore be owned by a shared_ptr before Open runs.
class TLSBridge::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(std::string host, std::string port)
      : host_(std::move(host)), port_(std::move(port)), ssl_(asio::ssl::context::tls_client), remote_(ioc_, ssl_) {}

  Status Open(const std::string& ca_file) {
    boost::system::error_code ec;
    ssl_.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1,
                     ec);
    if (ca_file.empty())
      ssl_.set_default_verify_paths(ec);
    else
      ssl_.load_verify_file(ca_file, ec);
    if (ec) return Unexpected(Errorf("tls: cannot load the trusted authorities: {}", ec.message()));
    remote_.set_verify_mode(asio::ssl::verify_peer, ec);
    // A valid chain alone would admit a trusted certificate issued for some other host; this
    // callback also requires the certificate to name host_.
    if (!ec) remote_.set_verify_callback(asio::ssl::host_name_verification(host_), ec);
    if (ec) return Unexpected(Errorf("tls: {}", ec.message()));
    // Parsing fails for a DNS name, and just then the name is sent in the handshake: server name
    // indication does not allow IP literals.
    boost::system::error_code not_ip;
    asio::ip::make_address(host_, not_ip);
    if (not_ip && SSL_set_tlsext_host_name(remote_.native_handle(), host_.c_str()) != 1) {
      return Unexpected(Error("tls: cannot set the server name"));
    }
    ec = OpenCloexec(acceptor_, tcp::v4());
    // Port 0 lets the system choose a free port, which is read back below. Each step is skipped
    // once ec is set, so the first failure is the one reported.
    if (!ec) acceptor_.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), ec);
    if (!ec) acceptor_.listen(1, ec);
    if (ec) return Unexpected(Errorf("listen on the loopback interface: {}", ec.message()));
    local_port_ = acceptor_.local_endpoint().port();
    // Queued before the thread starts, because run() returns at once on an io_context that has no
    // work.
    Accept();
    auto thread = StartThread("tls-bridge", [self = shared_from_this()] { self->ioc_.run(); });
    if (!thread) {
      // The accept in progress ends here, and lets go of the bridge.
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      // poll() runs the aborted accept callback on this thread. Left in the queue, its shared_ptr
      // would keep alive the Impl that owns the queue, and neither would be freed.
      ioc_.restart();
      ioc_.poll();
      return Unexpected(thread.error());
    }
    thread_ = std::move(*thread);
    return Ok();
  }

  // Hands Shutdown to the bridge's thread, which may be using the sockets, instead of closing them
  // from here. The closes abort what is pending, so run() can run out of work and the join can
  // return.
  void Close() {
    asio::post(ioc_, [self = shared_from_this()] { self->Shutdown(); });
    if (thread_.joinable()) thread_.join();
  }

  uint16_t LocalPort() const { return local_port_; }

  std::optional<std::string> Failure() const {
    MutexLock lock(mu_);
    return failure_;
  }

 private:
  void Accept() {
    auto accepted = [self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      self->local_ = std::move(socket);
      // Only our own user's processes (the child we start) may use the
      // camera connection.
      boost::system::error_code peer_ec;
      const tcp::endpoint peer = self->local_.remote_endpoint(peer_ec);
      if (peer_ec || !PeerIsOurUser(peer, self->local_port_)) {
        logger::Warning(kTag, "Refused a connection to the TLS bridge of {}:{} from another user", self->host_,
                        self->port_);
        boost::system::error_code ignored;
        self->local_.close(ignored);
        // Waits again, so that a refused connection does not use up the bridge's single one.
        self->Accept();
        return;
      }
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
      self->Connect();
    };
    AsyncAcceptCloexec(acceptor_, ioc_.get_executor(), std::move(accepted));
  }

  // Resolves, connects and shakes hands in turn. Nothing is read from the local client until the
  // handshake has succeeded, so its request and credentials never leave for a camera whose
  // certificate was refused.
  void Connect() {
    resolver_.async_resolve(
        host_, port_,
        [self = shared_from_this()](boost::system::error_code ec, const tcp::resolver::results_type& results) {
          if (ec) return self->Fail(fmt::format("dial tcp {}:{}: {}", self->host_, self->port_, ec.message()));
          AsyncConnectCloexec(
              self->remote_.next_layer(), results, [self](boost::system::error_code ec2, const tcp::endpoint&) {
                if (ec2) {
                  return self->Fail(fmt::format("dial tcp {}:{}: {}", self->host_, self->port_, ec2.message()));
                }
                self->remote_.async_handshake(asio::ssl::stream_base::client, [self](boost::system::error_code ec3) {
                  if (ec3) {
                    return self->Fail(fmt::format("tls handshake with {}: {}", self->host_, TLSErrorText(ec3)));
                  }
                  self->Pump(true);
                  self->Pump(false);
                });
              });
        });
  }

  // Carries what one side reads to the other until either ends.
  void Pump(bool upstream) {
    // Each direction has its own buffer and one operation in progress at a time: the next read
    // starts after the whole chunk was written. The buffer is thus never overwritten while being
    // sent, and a slow receiver slows its sender down.
    std::array<char, 64 * 1024>* buf = upstream ? &up_ : &down_;
    auto on_read = [self = shared_from_this(), upstream, buf](boost::system::error_code ec, size_t n) {
      if (ec) return self->Shutdown();
      auto on_written = [self, upstream](boost::system::error_code ec2, size_t) {
        if (ec2) return self->Shutdown();
        self->Pump(upstream);
      };
      if (upstream)
        asio::async_write(self->remote_, asio::buffer(buf->data(), n), on_written);
      else
        asio::async_write(self->local_, asio::buffer(buf->data(), n), on_written);
    };
    if (upstream)
      local_.async_read_some(asio::buffer(*buf), on_read);
    else
      remote_.async_read_some(asio::buffer(*buf), on_read);
  }

  void Fail(std::string reason) {
    logger::Warning(kTag, "Not reading {}:{}: {}", host_, port_, reason);
    {
      // The reason is stored before Shutdown drops the local connection, so a caller who sees the
      // client end because of it can already read why.
      MutexLock lock(mu_);
      failure_ = std::move(reason);
    }
    Shutdown();
  }

  // May run several times, as both directions and Close can call it; closing a closed socket does
  // nothing, and errors are ignored because there is nothing left to keep.
  void Shutdown() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    resolver_.cancel();
    local_.close(ignored);
    remote_.lowest_layer().close(ignored);
  }

  const std::string host_;
  const std::string port_;
  // Declared ahead of the acceptor, resolver and sockets built on it, so that it is destroyed
  // after them.
  asio::io_context ioc_;
  asio::ssl::context ssl_;
  tcp::acceptor acceptor_{ioc_};
  tcp::resolver resolver_{ioc_};
  tcp::socket local_{ioc_};
  asio::ssl::stream<tcp::socket> remote_;
  // The sockets and buffers are touched on the bridge's own thread only
  // (its io_context), once Open has handed them over.
  std::array<char, 64 * 1024> up_{};
  std::array<char, 64 * 1024> down_{};
  // Set by Open; read-only afterwards.
  uint16_t local_port_ = 0;
  std::thread thread_;
  mutable Mutex mu_;
  std::optional<std::string> failure_ GUARDED_BY(mu_);
};

// An Impl whose Open failed never gets a TLSBridge around it, so the destructor's Close runs just
// for bridges whose thread was started.
Result<std::unique_ptr<TLSBridge>> TLSBridge::Start(const std::string& host, const std::string& port,
                                                    const std::string& ca_file) {
  auto impl = std::make_shared<Impl>(host, port);
  if (auto st = impl->Open(ca_file); !st) return Unexpected(st.error());
  return std::unique_ptr<TLSBridge>(new TLSBridge(std::move(impl)));
}

// NOLINTNEXTLINE(bugprone-exception-escape): a join or post throws only on a broken invariant; terminating is right
TLSBridge::~TLSBridge() { impl_->Close(); }

std::string TLSBridge::LocalAddress() const { return fmt::format("127.0.0.1:{}", impl_->LocalPort()); }

std::optional<std::string> TLSBridge::Failure() const { return impl_->Failure(); }

Result<BridgedURL> BridgeIfTLS(const std::string& url, const std::string& ca_file) {
  auto u = Url::Parse(url);
  if (!u) return Unexpected(u.error());
  // Other schemes get the caller's string back unchanged rather than rebuilt from its parsed
  // parts, though one that does not parse has already failed above.
  if (u->Scheme() != "rtsps") return BridgedURL{url, nullptr};
  std::string port = u->Port();
  auto bridge = TLSBridge::Start(u->Hostname(), port.empty() ? std::string(kDefaultRTSPSPort) : port, ca_file);
  if (!bridge) return Unexpected(Wrap(bridge.error(), "cannot reach the rtsps camera through a checked connection"));
  // From here the address leads to the bridge. The caller must keep the returned bridge for as
  // long as the address is in use, since destroying it closes the connection.
  u->SetScheme("rtsp");
  u->SetHost((*bridge)->LocalAddress());
  return BridgedURL{u->String(), std::move(*bridge)};
}

}  // namespace brisol::framecapture
