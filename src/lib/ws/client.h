// A WebSocket client (RFC 6455) on Boost.Beast: ws:// and wss:// with the
// server's certificate verified (the system's authorities, plus one CA file
// when set), an HTTP CONNECT proxy taken from the environment, and
// blocking operations with time-outs that any thread may call. Each
// connection has one network thread of its own.
//
//   auto conn = ws::Dial(ctx, "wss://signal.example/hub", {.headers = {{"Authorization", "Bearer ..."}}});
//   (*conn)->WriteText("{...}", 10s);
//   auto msg = (*conn)->Read(60s);     // one whole message
//   (*conn)->SetPongHandler([c] { c->SetReadDeadline(now + 60s); });
//   (*conn)->Ping(10s);                // a ping control frame, beside a write
//   (*conn)->Close();                  // at once, from any thread
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"

namespace brisol::ws {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A connection that was closed, locally or by the peer.
inline constexpr ErrorKind kErrClosed{"websocket connection closed"};
// A read or write that did not finish in time (the connection is closed).
inline constexpr ErrorKind kErrTimeout{"i/o timeout"};

// Carried by a dial error when the server answered the upgrade request with
// an HTTP status other than 101; find it with As<HandshakeStatus>.
struct HandshakeStatus : ErrorDetail {
  explicit HandshakeStatus(int status) : Status(status) {}
  int Status = 0;
};

struct DialOptions {
  Headers headers;
  // A PEM file of further trusted authorities (a test CA); the system's
  // store is trusted as well. Verification is never turned off.
  std::string ca_file;
  // The whole dial: connection, TLS and the opening handshake.
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(45);
  // HTTPS_PROXY (wss) or HTTP_PROXY (ws), minus NO_PROXY; loopback and
  // "localhost" are never proxied.
  bool proxy_from_environment = true;
};

// Thread-safe: one reader at a time, one text write at a time; pings, deadlines and Close from any thread.
class Conn {
 public:
  virtual ~Conn() = default;
  // The next whole message (text or binary). kErrTimeout when none came
  // within `timeout` (it sets the read deadline), kErrClosed when the
  // connection ended.
  virtual Result<std::string> Read(std::chrono::nanoseconds timeout) = 0;
  // The next whole message before the read deadline (none: no limit). A
  // deadline that passed before the call fails it at once (kErrTimeout),
  // also when messages are waiting: a reader that fell behind that far
  // finds the connection dead. A timed-out connection is closed.
  virtual Result<std::string> ReadMessage() = 0;
  // Moves the read deadline, also for the read in progress; any thread.
  virtual void SetReadDeadline(std::chrono::steady_clock::time_point deadline) = 0;
  // Runs `handler` on the network thread for each pong received (while a
  // read is in progress); it must not block. Typically it moves the read
  // deadline.
  virtual void SetPongHandler(std::function<void()> handler) = 0;
  // Writes one text message; at most one write runs at a time.
  virtual Status WriteText(std::string_view text, std::chrono::nanoseconds timeout) = 0;
  // Writes a ping control frame with an empty payload; it may be written
  // while a WriteText is in progress. A ping not written within `timeout`
  // closes the connection (kErrTimeout).
  virtual Status Ping(std::chrono::nanoseconds timeout) = 0;
  // Closes the network connection without a closing handshake; pending
  // reads and writes fail. Idempotent.
  virtual void Close() = 0;
};

// Dials `url` ("ws://" or "wss://"). Errors name the failed step
// ("resolve", "connect", "proxy", "tls handshake", "websocket handshake")
// and never the request's headers; the context's end cuts the dial short.
// An upgrade refused with an HTTP status carries HandshakeStatus.
Result<std::unique_ptr<Conn>> Dial(const Ctx& ctx, const std::string& url, const DialOptions& options);

// The proxy address the environment names for `url`, empty for none.
std::string ProxyFor(const std::string& scheme, const std::string& host);

}  // namespace brisol::ws
