// The local API's HTTP/1.1 server: a few network threads read requests and
// write answers; handlers run on a pool of their own, so a handler that
// waits on the store, the cloud or a camera holds up no other request.
// Routes marked Inline (the health probe) are answered on the network
// thread itself.
//
//   api::Server server(router, {.Listen = {"127.0.0.1:0"}});
//   server.Start();   // binds the first candidate that works
//   ... server.Port() ...
//   server.Stop();
//
// A connection is in one phase at a time; each phase has one deadline and
// says whether the connection may be closed to make room (the table is
// kPhaseRules in server.cpp):
//
//   head      HeaderTimeout, for a first request from the accept (its first
//             byte buys nothing), for a later one from its first byte
//   idle      IdleTimeout, a kept-alive connection between requests
//   body      BodyTimeout from the head, plus the time its bytes earn at
//             MinBodyRate, on every route
//   handling  HandlerTimeout on an ordinary route, then 503 and close;
//             none on routes marked Long or Upgrade, nor Inline ones (they
//             never wait)
//   writing   WriteTimeout; none on routes marked Long or Upgrade (streams,
//             uploads, /ws): their answer takes what it needs
//   upgraded  none: the socket is its new owner's
//   closing   a second for a refusal to go out and for what the client
//             still sends to be read and dropped
//
// Head, idle and body are evictable while no request on the connection
// passed the bearer check. Each request's context is cancelled when its
// client goes away.
//
// Nothing of a request reaches an answer's head as it came: a path whose
// decoded form holds a control character is refused with 400 before
// routing, and a header name or value that would break the head (a line
// end, NUL) is left out with a warning, whoever set it.
//
// What frames a request is checked before anything of it is used
// (request_framing.h): a body whose end is in doubt or a folded header gets
// 400, chunked over a coding the server does not decode 501; a head over
// MaxHeaderBytes gets 431, chunk-size lines that carry more than a few
// kilobytes besides their sizes 400, a trailer over MaxHeaderBytes 431, a
// folded trailer field 400; each closes the connection. A connection never
// holds more than that of what it read and did not parse. A handler sees
// the fields of the request's head alone: a chunked body's trailer is read
// past, its fields dropped.
//
// Connections are capped (by default from the process's file limit, so a
// flood cannot take the descriptors recordings need). Beyond the cap a new
// connection closes the oldest one that waits for a request (its head or
// its body) and never passed the bearer check; when there is none it gets
// 503 and is closed, counted in a warning once a minute. Sockets
// handed to an upgrade route count until their new owner drops them, and
// take at most half the cap; those of one peer address at most a sixteenth
// of that (beyond it an upgrade gets 503). When the process runs out of descriptors the
// server stops accepting for a short back-off (doubling up to a second),
// closes the oldest such idle connection and warns once a minute.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"

namespace brisol::api {

class Router;

struct ServerOptions {
  // Listening candidates "host:port", tried in order; port 0 lets the
  // system choose.
  std::vector<std::string> Listen;
  // 0: ConnectionBudget of the process's file limit, at most 4096.
  size_t MaxConnections = 0;
  std::chrono::milliseconds HeaderTimeout = std::chrono::seconds(30);
  std::chrono::milliseconds IdleTimeout = std::chrono::seconds(120);
  std::chrono::milliseconds BodyTimeout = std::chrono::seconds(30);
  // Bytes per second a body keeps buying time with once BodyTimeout is
  // spent: each byte that arrives moves the body's deadline on by
  // 1/MinBodyRate s.
  size_t MinBodyRate = 64 * 1024;
  // An ordinary route's handler has this long from its request's dispatch
  // (a wait for a free handler thread included). Then its request's
  // context ends, the client gets 503 and the connection closes; what the
  // handler answers later goes nowhere. Long and upgrade routes are exempt.
  std::chrono::milliseconds HandlerTimeout = std::chrono::seconds(60);
  std::chrono::milliseconds WriteTimeout = std::chrono::seconds(60);
  size_t MaxHeaderBytes = 64 * 1024;
  size_t NetworkThreads = 2;
  // Handlers of ordinary routes run on a fixed pool (0: one thread per CPU
  // this process may use, at least two); those of Long routes on a pool of
  // their own that grows while they wait, up to MaxLongHandlerThreads, so a
  // burst of ordinary requests never multiplies threads.
  size_t HandlerThreads = 0;
  size_t MaxLongHandlerThreads = 256;
  // One line per request on standard output: an answered one (below 400)
  // only while the log level is debug, a failed one at any level; refused
  // ones (4xx or 503 to a request that passed no bearer check) the first
  // time, then once a minute per status with the count and the peers held
  // back.
  bool AccessLog = true;
  // Log tag of the server's own lines.
  std::string Tag = "api_server";
};

class Server {
 public:
  Server(std::shared_ptr<const Router> router, ServerOptions options);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the first candidate that works (a warning "Failed to bind %s: %v"
  // for each that does not) and starts serving. The last bind failure when
  // none works; "server already started" on a second call.
  Status Start();
  // Stops accepting, cancels the requests in flight, closes every
  // connection and joins the threads.
  void Stop();

  // The bound port and the candidate that worked.
  int Port() const;
  std::string BoundAddress() const;
  // Open connections, upgraded sockets included (tests, figures).
  size_t Connections() const;
  // The connection cap in effect.
  size_t MaxConnections() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// "host:port" -> host and port; false when malformed.
bool SplitHostPort(const std::string& address, std::string& host, int& port);

}  // namespace brisol::api
