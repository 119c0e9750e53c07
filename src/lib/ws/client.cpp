/*
 * Turns Beast's asynchronous WebSocket operations into blocking calls, in two phases that share
 * one io_context. While dialing, the calling thread drives that context itself, one step at a
 * time: resolve, connect, proxy, TLS, upgrade. The context and the stream then move into a
 * connection object whose own thread runs the loop from there on. Each read, write or ping posts
 * its work to that loop and blocks on a promise until a handler there fulfils it. These calls must
 * therefore not be made from the loop's own thread, for instance from the pong handler: they would
 * wait for a handler that cannot run.
 */
#include "lib/ws/client.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/asio_cloexec.h"
#include "base/asio_resolve.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "base/thread_annotations.h"
#include "base/thread_start.h"
#include "base/url.h"

namespace brisol::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// The upper-case name wins. A variable set to the empty string counts as unset, so an empty
// HTTPS_PROXY falls through to https_proxy.
std::string Env(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(lower); v != nullptr && *v != '\0') return v;
  return {};
}

bool IsLoopback(const std::string& host) {
  if (ToLower(host) == "localhost") return true;
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

// Whether NO_PROXY exempts `host`: "*", an exact name, or a domain suffix
// (".example.com" or "example.com" both match "a.example.com").
bool NoProxy(const std::string& host) {
  std::string list = Env("NO_PROXY", "no_proxy");
  const std::string h = ToLower(host);
  size_t start = 0;
  // After the last item `start` becomes size + 1, which ends the loop. For "a,b" (size 3) it goes
  // 0, 2, 4.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string item = ToLower(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    start = comma == std::string::npos ? list.size() + 1 : comma + 1;
    // An item of spaces alone becomes empty here: npos as a count erases everything, and on the
    // empty string npos + 1 wraps to 0, so the second erase is harmless.
    item.erase(0, item.find_first_not_of(' '));
    item.erase(item.find_last_not_of(' ') + 1);
    if (item.empty()) continue;
    if (item == "*") return true;
    // The port is cut off, so "example.com:8080" exempts example.com on every port. Items with a
    // bracket are left whole.
    if (const size_t colon = item.find(':'); colon != std::string::npos && item.find(']') == std::string::npos) {
      item.resize(colon);
    }
    if (item.front() == '.') item.erase(0, 1);
    // The dot put before the item keeps the match on a label boundary: "example.com" covers
    // "a.example.com" but not "notexample.com".
    if (h == item || (h.size() > item.size() && h.ends_with("." + item))) return true;
  }
  return false;
}

template <typename WS>
class ConnImpl final : public Conn {
 public:
  // Takes a stream whose opening handshake is done. The work guard keeps run() from returning
  // while no operation is pending, as between two reads. Beast calls the control callback from
  // within a read, on the network thread, so pong_handler_ needs no lock.
  ConnImpl(std::unique_ptr<asio::io_context> ioc, std::shared_ptr<ssl::context> tls, std::unique_ptr<WS> ws)
      : ioc_(std::move(ioc)), tls_(std::move(tls)), ws_(std::move(ws)), work_(asio::make_work_guard(*ioc_)) {
    ws_->binary(false);
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong && pong_handler_) pong_handler_();
    });
  }

  // Starts the thread that runs the connection; without it the connection
  // is of no use (and is let go).
  Status StartIO() {
    // When the thread cannot start, thread_ stays unjoinable and the destructor skips the join.
    auto thread = StartThread("ws-io", [this] { ioc_->run(); });
    if (!thread) return Unexpected(thread.error());
    thread_ = std::move(*thread);
    return Ok();
  }

  // NOLINTNEXTLINE(bugprone-exception-escape): a join or post throws only on a broken invariant; terminating is right
  ~ConnImpl() override {
    // The order matters: stop() makes run() return even with operations pending, the join waits
    // for the handler that is running, and after that nothing can touch the stream, so it can go.
    // A thread cannot join itself, so the object must not be destroyed from the pong handler.
    Close();
    work_.reset();
    ioc_->stop();
    if (thread_.joinable()) thread_.join();
    ws_.reset();
  }

  // The deadline is posted ahead of the read, so the loop has it when the read starts. It stays
  // set afterwards: following Read(60s), a ReadMessage that begins 61 seconds after that call
  // fails with kErrTimeout unless the deadline was moved.
  Result<std::string> Read(std::chrono::nanoseconds timeout) override {
    SetReadDeadline(std::chrono::steady_clock::now() + timeout);
    return ReadMessage();
  }

  Result<std::string> ReadMessage() override {
    if (closed_) return Unexpected(kErrClosed);
    // The handlers refer to this local promise. That holds because the caller stays in get() until
    // one of them sets the value.
    std::promise<Result<std::string>> done;
    auto result = done.get_future();
    asio::post(*ioc_, [this, &done] {
      if (read_deadline_ && *read_deadline_ <= std::chrono::steady_clock::now()) {
        // The deadline passed while nobody was reading.
        CloseSocket();
        done.set_value(Unexpected(kErrTimeout));
        return;
      }
      // The timer and the flag are shared with the wait's handler, which may still be queued when
      // the read ends. Each read has its own flag, so a late handler cannot mark the next read as
      // timed out.
      auto timer = std::make_shared<asio::steady_timer>(*ioc_);
      auto timed_out = std::make_shared<bool>(false);
      read_timer_ = timer;
      read_timed_out_ = timed_out;
      ArmReadTimer();
      auto buffer = std::make_shared<beast::flat_buffer>();
      ws_->async_read(*buffer, [this, timer, timed_out, buffer, &done](error_code ec, size_t) {
        timer->cancel();
        read_timer_.reset();
        if (ec) {
          CloseSocket();
          // The flag is checked first because a time-out works by closing the socket, which ends
          // the read with an error such as operation_aborted. Judged by that error alone, it would
          // be reported as kErrClosed.
          if (*timed_out) {
            done.set_value(Unexpected(kErrTimeout));
          } else if (closed_ || ec == websocket::error::closed || ec == asio::error::eof ||
                     ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
            done.set_value(Unexpected(Error(kErrClosed, fmt::format("{}: {}", kErrClosed.Text(), ec.message()))));
          } else {
            done.set_value(Unexpected(Errorf("read: {}", ec.message())));
          }
          return;
        }
        done.set_value(beast::buffers_to_string(buffer->data()));
      });
    });
    return result.get();
  }

  // Returns without waiting for the loop, so the pong handler may call it. With no read in
  // progress the value is just stored for the next one.
  void SetReadDeadline(std::chrono::steady_clock::time_point deadline) override {
    asio::post(*ioc_, [this, deadline] {
      read_deadline_ = deadline;
      if (read_timer_) ArmReadTimer();
    });
  }

  // Replaced on the loop, never during a call of the old handler: post() does not run its function
  // inline, even when called from that handler.
  void SetPongHandler(std::function<void()> handler) override {
    asio::post(*ioc_, [this, handler = std::move(handler)]() mutable { pong_handler_ = std::move(handler); });
  }

  // The lock is held until the write ends, so a second writer queues here. That wait is not part
  // of `timeout`, which starts when the loop takes up the operation.
  Status WriteText(std::string_view text, std::chrono::nanoseconds timeout) override {
    MutexLock lock(write_mu_);
    if (closed_) return Unexpected(kErrClosed);
    auto payload = std::make_shared<std::string>(text);
    return RunOnLoop(timeout, "", [this, payload](const auto& finish) {
      ws_->text(true);
      ws_->async_write(asio::buffer(*payload), [payload, finish](error_code ec, size_t) { finish(ec); });
    });
  }

  // Success means that the frame was written, not that the peer answered; the pong arrives through
  // the pong handler.
  Status Ping(std::chrono::nanoseconds timeout) override {
    MutexLock lock(ping_mu_);
    if (closed_) return Unexpected(kErrClosed);
    // Beast holds a ping back while a message is being written and sends
    // it right after, so pings need no lock shared with WriteText.
    return RunOnLoop(timeout, "ping: ", [this](const auto& finish) { ws_->async_ping({}, finish); });
  }

  // The flag is set before the socket is closed, so a read that fails because of it finds closed_
  // true and answers kErrClosed. The call does not wait for the closing.
  void Close() override {
    if (closed_.exchange(true)) return;
    asio::post(*ioc_, [this] { CloseSocket(); });
  }

 private:
  // Starts an operation on the socket's loop (`start` gets the handler that
  // ends it) and waits for its end. Past `timeout` the socket is closed and
  // the answer is kErrTimeout; another failure reads "<prefix><reason>".
  template <typename Start>
  Status RunOnLoop(std::chrono::nanoseconds timeout, std::string_view prefix, Start start) {
    // As in ReadMessage, the promise lives on the caller's stack, and get() keeps it there until
    // the operation's handler has run. `prefix` is a view, so its text must last as long; both
    // callers pass literals.
    std::promise<Status> done;
    auto result = done.get_future();
    asio::post(*ioc_, [this, timeout, prefix, &done, start = std::move(start)] {
      auto timer = std::make_shared<asio::steady_timer>(*ioc_, timeout);
      auto timed_out = std::make_shared<bool>(false);
      timer->async_wait([this, timed_out](error_code ec) {
        if (ec) return;
        *timed_out = true;
        // Closing the socket makes the pending operation fail. Its handler then runs, sees the
        // flag and answers kErrTimeout, so the waiting caller is released by that handler and not
        // by this one.
        CloseSocket();
      });
      // The handler keeps the timer alive. Were it not held here, it would be destroyed when the
      // posted function returns, and its wait cancelled.
      start([timer, timed_out, prefix, &done](error_code ec) {
        timer->cancel();
        if (!ec) {
          done.set_value(Ok());
        } else if (*timed_out) {
          done.set_value(Unexpected(kErrTimeout));
        } else {
          done.set_value(Unexpected(Errorf("{}{}", prefix, ec.message())));
        }
      });
    });
    return result.get();
  }

  // Runs on the network thread: (re)starts the wait of the read in progress
  // for the current deadline.
  void ArmReadTimer() {
    auto timer = read_timer_;
    auto timed_out = read_timed_out_;
    // True until the first SetReadDeadline; such a read waits without limit.
    if (!read_deadline_) {
      timer->cancel();
      return;
    }
    // Setting a new expiry cancels the wait under way, whose handler then gets an error and
    // returns. With a deadline at 60s and a pong at 50s that moves it to 110s, the first wait ends
    // without effect. A time already past fires at once.
    timer->expires_at(*read_deadline_);
    timer->async_wait([this, timed_out](error_code ec) {
      if (ec) return;  // the read ended, or the deadline moved
      *timed_out = true;
      CloseSocket();
    });
  }

  // Runs on the network thread.
  void CloseSocket() {
    // May run several times for one connection (Close, a time-out, a failed read), so errors from
    // a socket already closed are ignored. Closing cancels the pending operations, and their
    // handlers then release the callers that wait.
    error_code ec;
    auto& sock = beast::get_lowest_layer(*ws_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  std::unique_ptr<asio::io_context> ioc_;
  std::shared_ptr<ssl::context> tls_;
  std::unique_ptr<WS> ws_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  // One write, and one ping, at a time on the stream (Beast allows one of
  // each in flight); they guard the stream's operations, no member.
  Mutex write_mu_;
  Mutex ping_mu_;
  // Set by Close alone. A time-out or the peer's end closes the socket but leaves this false, and
  // later calls get their error from the stream.
  std::atomic<bool> closed_{false};
  // Network thread only: the read in progress, the read deadline, the
  // pong handler.
  std::shared_ptr<asio::steady_timer> read_timer_;
  std::shared_ptr<bool> read_timed_out_;
  std::optional<std::chrono::steady_clock::time_point> read_deadline_;
  std::function<void()> pong_handler_;
};

// Runs the dial's asynchronous steps one after the other on the calling
// thread, cut short by the deadline or the context.
class Dialer {
 public:
  // The deadline is fixed once for all steps: of 45 seconds, a connect that takes 30 leaves 15 for
  // the rest.
  Dialer(const Ctx& ctx, std::chrono::nanoseconds timeout)
      : ioc_(std::make_unique<asio::io_context>()),
        deadline_(std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout)),
        cancel_reg_(ctx.OnDone([ioc = ioc_.get(), this] {
          // Set before stop(), so that a Step woken by the stop finds the reason.
          cancelled_ = true;
          ioc->stop();
        })),
        ctx_(ctx) {}

  // Starts one step with a completion handler taking (error_code, ...) and
  // waits for it; an error names the step.
  template <typename Start>
  Status Step(const char* step, Start&& start) {
    // The handler refers to these locals. After a Step that failed early it may still be pending,
    // so the loop must not be run again; the callers give up the dial at the first error.
    bool done = false;
    error_code result;
    start([&](error_code ec, auto&&...) {
      result = ec;
      done = true;
    });
    while (!done) {
      if (cancelled_ || ctx_.Done()) return Unexpected(Errorf("{}: {}", step, ctx_.Err().Message()));
      // A result of 0 means that the deadline came, the context was stopped or it ran out of work.
      // The checks below sort out the first two; in the last case the context counts as stopped,
      // and without restart() each further turn would return 0 at once.
      if (ioc_->run_one_until(deadline_) == 0 && !done) {
        if (cancelled_ || ctx_.Done()) return Unexpected(Errorf("{}: {}", step, ctx_.Err().Message()));
        if (std::chrono::steady_clock::now() >= deadline_) return Unexpected(Errorf("{}: i/o timeout", step));
        ioc_->restart();
      }
    }
    if (result) return Unexpected(Errorf("{}: {}", step, result.message()));
    return Ok();
  }

  asio::io_context& Ioc() { return *ioc_; }
  // Ends the dialing phase; no Step may follow, since the context is gone from here. The
  // registration is dropped first, so that the dial's context ending later does not stop a live
  // connection. restart() clears a stopped state left by the steps, which would make the network
  // thread's run() return immediately.
  std::unique_ptr<asio::io_context> TakeIoc() {
    cancel_reg_.Reset();
    ioc_->restart();
    return std::move(ioc_);
  }

 private:
  std::unique_ptr<asio::io_context> ioc_;
  std::chrono::steady_clock::time_point deadline_;
  std::atomic<bool> cancelled_{false};
  // Declared after the context and the flag that its callback uses, so both exist before it is
  // registered and are destroyed after it.
  CtxRegistration cancel_reg_;
  Ctx ctx_;
};

// `host` serves for resolving, the TLS server name and the certificate check, while `host_header`
// goes into the upgrade request.
struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string path;
};

Result<Target> ParseTarget(const std::string& url) {
  auto u = Url::Parse(url);
  if (!u) return Unexpected(u.error());
  Target t;
  if (u->Scheme() == "wss") {
    t.tls = true;
  } else if (u->Scheme() != "ws") {
    return Unexpected(Errorf("unsupported scheme {:?}", u->Scheme()));
  }
  t.host = u->Hostname();
  if (t.host.empty()) return Unexpected(Errorf("no host in the address"));
  t.port = u->Port().empty() ? (t.tls ? "443" : "80") : u->Port();
  t.host_header = u->Host();
  t.path = u->EscapedPath().empty() ? "/" : u->EscapedPath();
  if (!u->RawQuery().empty()) t.path += "?" + u->RawQuery();
  return t;
}

// Connects the TCP stream to the target, through the proxy when there is one.
Status ConnectTCP(Dialer& d, beast::tcp_stream& stream, const Target& t, const std::string& proxy) {
  // The peer of the TCP connection: the target, or the proxy when one is set. Behind a proxy the
  // target's name is not resolved here but passed on in the CONNECT request.
  std::string host = t.host, port = t.port;
  std::optional<Url> proxy_url;
  if (!proxy.empty()) {
    // A bare "proxy.example:3128" gets a scheme so that it parses as a URL. The error leaves the
    // address out, since it may carry a user name and password.
    auto pu = Url::Parse(proxy.find("://") == std::string::npos ? "http://" + proxy : proxy);
    if (!pu) return Unexpected(Errorf("proxy: invalid proxy address"));
    proxy_url = *pu;
    host = pu->Hostname();
    port = pu->Port().empty() ? "80" : pu->Port();
  }
  tcp::resolver resolver(d.Ioc());
  tcp::resolver::results_type endpoints;
  auto st = d.Step("resolve", [&](auto handler) {
    AsyncResolve(resolver, host, port, [&, handler](error_code ec, tcp::resolver::results_type r) mutable {
      endpoints = std::move(r);
      handler(ec);
    });
  });
  if (!st) return st;
  st = d.Step("connect", [&](auto handler) {
    AsyncConnectCloexec(stream.socket(), endpoints,
                        [handler](error_code ec, const tcp::endpoint&) mutable { handler(ec); });
  });
  // Without a proxy the stream already leads to the target and the work ends here.
  if (!st || !proxy_url) return st;

  // The port is always written, and an IPv6 address gets its brackets back so that its colons are
  // not taken for the port's: "signal.example:443", "[2001:db8::1]:443".
  const std::string authority = (t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host) + ":" + t.port;
  http::request<http::empty_body> req{http::verb::connect, authority, 11};
  req.set(http::field::host, authority);
  if (proxy_url->HasUser()) {
    std::string cred = proxy_url->Username() + ":" + proxy_url->Password().value_or("");
    req.set(http::field::proxy_authorization, "Basic " + Base64Encode(cred));
  }
  st = d.Step("proxy", [&](auto handler) {
    http::async_write(stream, req, [handler](error_code ec, size_t) mutable { handler(ec); });
  });
  if (!st) return st;
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  // A successful CONNECT answer has no body, whatever its headers say. Without this the parser
  // could wait for one that never comes.
  parser.skip(true);
  st = d.Step("proxy", [&](auto handler) {
    http::async_read_header(stream, buffer, parser, [handler](error_code ec, size_t) mutable { handler(ec); });
  });
  if (!st) return st;
  // Any other status ends the dial, so a proxy that wants credentials shows up as "proxy: CONNECT
  // answered 407".
  if (parser.get().result_int() != 200) {
    return Unexpected(Errorf("proxy: CONNECT answered {}", parser.get().result_int()));
  }
  return Ok();
}

template <typename WS>
Status Handshake(Dialer& d, WS& ws, const Target& t, const DialOptions& options) {
  ws.set_option(websocket::stream_base::decorator([&options](websocket::request_type& req) {
    req.set(http::field::user_agent, "brisol-hub");
    // set() replaces a field of the same name, so a User-Agent among the caller's headers
    // overrides the default, and of two equal names the last one wins.
    for (const auto& [k, v] : options.headers) req.set(k, v);
  }));
  websocket::response_type res;
  auto st = d.Step("websocket handshake", [&](auto handler) {
    ws.async_handshake(res, t.host_header, t.path, [handler](error_code ec) mutable { handler(ec); });
  });
  if (!st && res.result_int() != 0 && res.result_int() != 101) {
    const int status = res.result_int();
    return Unexpected(Error::WithDetail(fmt::format("websocket handshake: the server answered {}", status),
                                        std::make_shared<HandshakeStatus>(status)));
  }
  return st;
}

}  // namespace

// The exemptions come before any proxy variable. The two schemes do not fall back on each other:
// with HTTP_PROXY alone set, a wss address is dialed directly.
std::string ProxyFor(const std::string& scheme, const std::string& host) {
  if (IsLoopback(host) || NoProxy(host)) return {};
  if (scheme == "wss" || scheme == "https") return Env("HTTPS_PROXY", "https_proxy");
  return Env("HTTP_PROXY", "http_proxy");
}

Result<std::unique_ptr<Conn>> Dial(const Ctx& ctx, const std::string& url, const DialOptions& options) {
  auto target = ParseTarget(url);
  if (!target) return Unexpected(target.error());
  const std::string proxy =
      options.proxy_from_environment ? ProxyFor(target->tls ? "wss" : "ws", target->host) : std::string();
  // Declared before the streams below, so that on an early return they are destroyed while their
  // io_context still exists.
  Dialer d(ctx, options.handshake_timeout);

  if (!target->tls) {
    auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(d.Ioc());
    if (auto st = ConnectTCP(d, ws->next_layer(), *target, proxy); !st) return Unexpected(st.error());
    if (auto st = Handshake(d, *ws, *target, options); !st) return Unexpected(st.error());
    // Taken after the last Step. Moving the pointer leaves the io_context at the same address, so
    // the stream's reference to it stays valid.
    auto ioc = d.TakeIoc();
    auto conn =
        std::make_unique<ConnImpl<websocket::stream<beast::tcp_stream>>>(std::move(ioc), nullptr, std::move(ws));
    if (auto io = conn->StartIO(); !io) return Unexpected(io.error());
    return std::unique_ptr<Conn>(std::move(conn));
  }

  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  tls->set_default_verify_paths(ec);
  if (!options.ca_file.empty()) {
    tls->load_verify_file(options.ca_file, ec);
    if (ec) return Unexpected(Errorf("tls: reading the CA file: {}", ec.message()));
  }
  tls->set_verify_mode(ssl::verify_peer);
  using TLSWS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
  auto ws = std::make_unique<TLSWS>(d.Ioc(), *tls);
  // The proxy exchange runs on the bare TCP layer, before TLS starts; the TLS session then runs
  // through the tunnel to the target itself.
  if (auto st = ConnectTCP(d, beast::get_lowest_layer(*ws), *target, proxy); !st) return Unexpected(st.error());
  auto& stream = ws->next_layer();
  // Must come before the handshake, because the name travels in the client's first message, where
  // a server with several certificates uses it to choose one.
  if (SSL_set_tlsext_host_name(stream.native_handle(), target->host.c_str()) != 1) {
    return Unexpected(Errorf("tls handshake: cannot set the server name"));
  }
  // A valid chain alone would also admit a certificate issued for some other host; this ties it to
  // the target's name, also behind a proxy.
  stream.set_verify_callback(ssl::host_name_verification(target->host));
  auto st = d.Step("tls handshake", [&](auto handler) {
    stream.async_handshake(ssl::stream_base::client, [handler](error_code e) mutable { handler(e); });
  });
  if (!st) return Unexpected(st.error());
  if (auto hs = Handshake(d, *ws, *target, options); !hs) return Unexpected(hs.error());
  auto ioc = d.TakeIoc();
  auto conn = std::make_unique<ConnImpl<TLSWS>>(std::move(ioc), tls, std::move(ws));
  if (auto io = conn->StartIO(); !io) return Unexpected(io.error());
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace brisol::ws
