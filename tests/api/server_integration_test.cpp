#include "api/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/read_until.hpp>

#include "api/middlewares/middlewares.h"
#include "api/router.h"
#include "base/thread_start.h"
#include "base/unique_fd.h"
#include "http_client.h"
#include "services/sockets/ws_upgrade.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace brisol::api {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using apitest::Fetch;
using std::chrono::milliseconds;
using std::chrono::seconds;

// An answer larger than the socket buffers of both ends together, so that
// a client that does not read keeps the server writing.
constexpr size_t kBigAnswer = 32 << 20;

// Runs a function when the last copy of a request's context goes: the
// moment the thread holding the connection lets go of it.
struct ReleaseHook {
  std::function<void()> run;
  ~ReleaseHook() {
    if (run) run();
  }
};
const CtxKey<std::shared_ptr<ReleaseHook>> kReleaseHook{"release hook"};

// This process's threads whose name starts with `prefix`.
size_t ThreadsNamed(std::string_view prefix) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.starts_with(prefix)) ++n;
  }
  return n;
}

// The server with a handful of routes that show its behaviour: a throwing
// handler, a handler that waits for its client to leave, a stream.
class ServerIntegration : public ::testing::Test {
 protected:
  void Start(ServerOptions options = {}) {
    auto router = std::make_shared<Router>();
    router->Use(middlewares::Recovery());
    router->Use(middlewares::NoCache());
    auto root = router->Root();
    root.GET("/ok", [](Context& c) { c.Data(200, "text/plain", "ok"); }, {});
    root.POST("/echo", [](Context& c) { c.Data(200, "text/plain", c.Body()); }, {});
    root.POST("/long-echo", [](Context& c) { c.Data(200, "text/plain", c.Body()); }, {}, {.Long = true});
    root.POST("/spool-echo",
              [](Context& c) {
                std::ifstream in(c.BodyFile(), std::ios::binary);
                std::ostringstream body;
                body << in.rdbuf();
                c.Data(200, "text/plain", body.str());
              },
              {}, {.Long = true, .SpoolBody = true});
    // Names what the handler sees of a few fields (and how many there are),
    // into memory or spooled.
    const auto fields = [](Context& c) {
      std::string seen;
      for (const char* name : {"Authorization", "Content-Type", "Host", "Cookie", "X-Trailer"}) {
        if (c.HasHeader(name)) seen += fmt::format("{}={}\n", name, c.Header(name));
      }
      c.Data(200, "text/plain", seen);
    };
    root.POST("/fields", fields, {});
    root.POST("/spool-fields", fields, {}, {.Long = true, .SpoolBody = true});
    // Routes that copy input into headers, as a careless handler would.
    root.GET("/items/:id", [](Context& c) { c.Data(200, "text/plain", c.Param("id")); }, {});
    root.DELETE("/items/:id", [](Context& c) { c.Status(204); }, {});
    root.GET("/echo-header",
             [](Context& c) {
               c.SetHeader("X-Echo", c.Query("v"));
               c.Data(200, "text/plain", "ok");
             },
             {});
    root.GET("/stream-echo",
             [](Context& c) {
               c.SetHeader("X-Echo", c.Query("v"));
               c.BeginStream(200, "text/plain");
               c.WriteChunk("ok");
             },
             {}, {.Long = true});
    root.GET("/throw", [](Context&) -> void { throw std::runtime_error("boom"); }, {});
    root.GET("/signed-in",
             [](Context& c) {
               c.MarkAuthenticated();
               c.Data(200, "text/plain", "ok");
             },
             {});
    root.GET("/wait",
             [this](Context& c) {
               ++waiters;
               waiting = true;
               c.RequestCtx().WaitFor(std::chrono::seconds(20));
               cancelled = c.RequestCtx().Done();
               c.Data(200, "text/plain", "late");
             },
             {}, {.Long = true});
    // An ordinary route that holds its handler thread until cancelled.
    root.GET("/hold",
             [this](Context& c) {
               ++holders;
               c.RequestCtx().WaitFor(std::chrono::seconds(20));
               if (c.RequestCtx().Done()) ++holds_cancelled;
               c.Data(200, "text/plain", "held");
             },
             {});
    // A Long route that takes ?ms= milliseconds unless cancelled.
    root.GET("/long-pause",
             [](Context& c) {
               const bool ended = c.RequestCtx().WaitFor(milliseconds(std::stoi(c.Query("ms"))));
               c.Data(200, "text/plain", ended ? "cancelled" : "paused");
             },
             {}, {.Long = true});
    root.GET("/big", [](Context& c) { c.Data(200, "text/plain", std::string(kBigAnswer, 'b')); }, {});
    root.GET("/long-big", [](Context& c) { c.Data(200, "text/plain", std::string(kBigAnswer, 'b')); }, {},
             {.Long = true});
    // Takes the connection over and keeps it until the test lets go.
    root.GET("/upgrade",
             [this](Context& c) {
               auto up = c.TakeUpgrade();
               std::lock_guard lock(upgraded_mu);
               upgraded.push_back(std::move(up));
             },
             {}, {.Long = true, .Upgrade = true});
    root.GET("/inline/:name", [](Context& c) { c.Data(200, "text/plain", c.Param("name") + "?" + c.RawQuery()); }, {},
             {.Inline = true});
    root.GET("/empty", [](Context& c) { c.Status(204); }, {}, {.Inline = true});
    root.GET("/sized",
             [](Context& c) {
               c.SetHeader("Content-Length", "999");  // wrong: the server counts the body itself
               c.Data(200, "text/plain", "abc");
             },
             {}, {.Inline = true});
    root.Handle("HEAD", "/ok", [](Context& c) { c.Data(200, "text/plain", "ok"); }, {});
    root.GET("/inline-throw", [](Context&) -> void { throw std::runtime_error("boom"); }, {}, {.Inline = true});
    // Streams until its client is gone (at most 20 s).
    root.GET("/stream-on",
             [this](Context& c) {
               c.BeginStream(200, "text/plain");
               const std::string piece(64 * 1024, 's');
               const auto until = std::chrono::steady_clock::now() + seconds(20);
               while (c.WriteChunk(piece) && std::chrono::steady_clock::now() < until) {
               }
               stream_ended = c.WriteChunk(piece) ? 1 : 2;
             },
             {}, {.Long = true});
    // Streams are for Long routes only: an ordinary one answers as usual.
    root.GET("/ordinary-stream",
             [](Context& c) {
               if (c.BeginStream(200, "text/plain")) {
                 c.WriteChunk("streamed");
               } else {
                 c.Data(200, "text/plain", "whole");
               }
             },
             {});
    root.GET("/stream",
             [](Context& c) {
               c.BeginStream(200, "application/json-seq");
               c.WriteChunk("\x1e{\"a\":1}\n");
               c.WriteChunk("\x1e{\"a\":2}\n");
             },
             {}, {.Long = true});
    // Upgrade routes: one takes the connection at once and lets go of it
    // only once the test destroyed the server; the other takes it only
    // when the server stops.
    // (The hook may outlive this fixture: it shares its flags.)
    root.GET("/take-then-release",
             [release = release](Context& c) {
               (void)c.TakeUpgrade();
               auto hook = std::make_shared<ReleaseHook>(ReleaseHook{[release] {
                 release->releasing = true;
                 (void)brisol::testing::WaitUntil([&] { return release->server_gone.load(); },
                                                  std::chrono::seconds(20));
               }});
               c.SetRequestCtx(c.RequestCtx().WithValue(kReleaseHook, std::move(hook)));
             },
             {}, {.Upgrade = true});
    root.GET("/take-at-stop",
             [this](Context& c) {
               waiting = true;
               c.RequestCtx().WaitFor(std::chrono::seconds(20));
               auto up = c.TakeUpgrade();
               taken = true;
             },
             {}, {.Upgrade = true});
    options.Listen = {"127.0.0.1:0"};
    options.AccessLog = false;
    server = std::make_unique<Server>(router, options);
    ASSERT_TRUE(server->Start());
    port = server->Port();
  }
  void TearDown() override {
    if (server) server->Stop();
  }
  // Ends the server of one case of a table (the sockets taken over first:
  // they belong to its loops).
  void EndCase() {
    {
      std::lock_guard lock(upgraded_mu);
      upgraded.clear();
    }
    server.reset();
    holders = 0;
    holds_cancelled = 0;
  }
  size_t Upgraded() {
    std::lock_guard lock(upgraded_mu);
    return upgraded.size();
  }
  std::unique_ptr<Server> server;
  int port = 0;
  std::atomic<bool> waiting{false};
  std::atomic<int> waiters{0};
  std::atomic<int> holders{0};
  std::atomic<int> holds_cancelled{0};
  // 1: the stream still went on after 20 s, 2: it failed once its client
  // was gone.
  std::atomic<int> stream_ended{0};
  std::atomic<bool> cancelled{false};
  std::mutex upgraded_mu;
  std::vector<services::UpgradeRequest> upgraded;
  struct Release {
    std::atomic<bool> releasing{false};
    std::atomic<bool> server_gone{false};
  };
  std::shared_ptr<Release> release = std::make_shared<Release>();
  std::atomic<bool> taken{false};
};

// Whether the first bytes of an answer, or its end, arrived (waits 20 s at
// most).
bool Readable(apitest::Conn& conn) {
  pollfd p{.fd = conn.Stream().socket().native_handle(), .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 20000) == 1;
}

// Whether the server closed the connection (waits 20 s at most; bytes that
// come first mean it did not). Read past the socket object: its blocking
// read waits on for ever once the socket's own time-out passes.
bool ClosedByServer(apitest::Conn& conn) {
  if (!Readable(conn)) return false;
  char buf[64];
  const ssize_t n = ::recv(conn.Stream().socket().native_handle(), buf, sizeof buf, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

void Send(apitest::Conn& conn, const std::string& bytes) {
  boost::asio::write(conn.Stream().socket(), boost::asio::buffer(bytes));
}

// Reads one answer from the connection, giving up after 20 s.
beast::error_code ReadAnswer(apitest::Conn& conn, http::response_parser<http::string_body>& parser) {
  auto& ioc = static_cast<boost::asio::io_context&>(
      boost::asio::query(conn.Stream().get_executor(), boost::asio::execution::context));
  beast::flat_buffer buffer;
  beast::error_code result = boost::asio::error::timed_out;
  conn.Stream().expires_after(seconds(20));
  http::async_read(conn.Stream(), buffer, parser, [&](beast::error_code ec, size_t) { result = ec; });
  ioc.restart();
  ioc.run();
  return result;
}

TEST_F(ServerIntegration, AThrowingHandlerGets500AndServingGoesOn) {
  Start();
  auto r = Fetch(port, "GET", "/throw");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Header("cache-control"), "no-cache, no-store, must-revalidate");
  // Kept-alive connection: several requests on one.
  apitest::Conn conn(port);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(conn.Do("GET", "/ok").body, "ok");
  EXPECT_EQ(Fetch(port, "POST", "/echo", {}, "hello").body, "hello");
}

// The bytes of kept-alive answers, pipelined on one connection: each one
// framed by its Content-Length (none for 204, the body's length without the
// body for HEAD), and the last one, asked to, closes the connection.
TEST_F(ServerIntegration, AnswersAreFramedByteForByte) {
  Start();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string asked =
      "GET /ok HTTP/1.1\r\nHost: a\r\n\r\n"
      "HEAD /ok HTTP/1.1\r\nHost: a\r\n\r\n"
      "GET /empty HTTP/1.1\r\nHost: a\r\n\r\n"
      "GET /sized HTTP/1.1\r\nHost: a\r\n\r\n"
      "GET /ok HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, asked.data(), asked.size(), MSG_NOSIGNAL), static_cast<ssize_t>(asked.size()));
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  const std::string no_cache =
      "Cache-Control: no-cache, no-store, must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n";
  const std::string ok = "HTTP/1.1 200 OK\r\n" + no_cache + "Content-Type: text/plain\r\n";
  EXPECT_EQ(got, ok + "Content-Length: 2\r\n\r\nok" +                     //
                     ok + "Content-Length: 2\r\n\r\n" +                   //
                     "HTTP/1.1 204 No Content\r\n" + no_cache + "\r\n" +  //
                     ok + "Content-Length: 3\r\n\r\nabc" +                //
                     ok + "Connection: close\r\nContent-Length: 2\r\n\r\nok");
}

// Sends `request` on a connection of its own and reads until the server
// closes it (20 s at most): what came back, and whether the server closed.
struct RawExchange {
  std::string answer;
  bool closed = false;
};
RawExchange ExchangeRaw(int port, const std::string& request) {
  RawExchange out;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return out;
  }
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  out.closed = n == 0;
  return out;
}

// How many answers (status lines) `bytes` hold.
size_t Answers(std::string_view bytes) {
  size_t n = 0;
  for (size_t at = bytes.find("HTTP/1.1 "); at != std::string_view::npos; at = bytes.find("HTTP/1.1 ", at + 1)) ++n;
  return n;
}

// A request whose framing cannot be read gets 400 and the connection
// closes, whichever part of it is malformed; the server serves on.
TEST_F(ServerIntegration, UnframableRequestsGet400AndTheConnectionCloses) {
  Start();
  const std::pair<const char*, std::string> cases[] = {
      {"length below zero", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n"},
      {"two lengths", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc"},
      {"chunk size past any integer",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1FFFFFFFFFFFFFFFF\r\nab\r\n0\r\n\r\n"},
      {"no version, the client waiting", "GET /ok\r\n"},
      {"no version, then a blank line", "GET /ok\r\n\r\n"},
  };
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    const RawExchange got = ExchangeRaw(port, request);
    EXPECT_TRUE(got.closed) << "the server did not close the connection";
    EXPECT_TRUE(got.answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got.answer;
    EXPECT_NE(got.answer.find("Connection: close\r\n"), std::string::npos) << got.answer;
    EXPECT_NE(got.answer.find("Content-Type: application/json"), std::string::npos) << got.answer;
  }
  EXPECT_EQ(Fetch(port, "GET", "/ok").status, 200);
}

// A Transfer-Encoding frames a request only when chunked is its last
// coding (several fields are one list). Any other list leaves the body's
// end to a guess, so what follows it could be read as a request of its
// own: the request gets 400, the connection closes, and a request sent
// behind it is never answered. The same for a Transfer-Encoding in an
// HTTP/1.0 request, or beside a Content-Length, or a head whose field is
// folded onto a further line (a proxy in front may read that line as a
// field of its own). Chunked over a coding the server does not decode
// (gzip, then chunked) gets 501: its body would reach the handler still
// encoded.
TEST_F(ServerIntegration, ATransferEncodingNotEndingInChunkedIsRefusedAndTheConnectionCloses) {
  Start();
  const std::string smuggled = "GET /ok HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string chunked_body = "5\r\nhello\r\n0\r\n\r\n";
  const std::pair<const char*, std::string> refused[] = {
      {"gzip", "Transfer-Encoding: gzip\r\n\r\n"},
      {"identity", "Transfer-Encoding: identity\r\n\r\n"},
      {"a longer name", "Transfer-Encoding: xchunked\r\n\r\n"},
      {"chunked, then another coding", "Transfer-Encoding: chunked, gzip\r\n\r\n" + chunked_body},
      {"any case", "Transfer-Encoding: CHUNKED, GZIP\r\n\r\n" + chunked_body},
      {"empty", "Transfer-Encoding: \r\n\r\n"},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n\r\n" + chunked_body},
      {"framed by a length instead", "Transfer-Encoding: chunked, identity\r\nContent-Length: 5\r\n\r\nhello"},
      {"beside a length", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body},
      {"two fields, chunked first", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n" + chunked_body},
      {"two fields, neither chunked", "Transfer-Encoding: gzip\r\nTransfer-Encoding: identity\r\n\r\n"},
  };
  for (const auto& [name, rest] : refused) {
    SCOPED_TRACE(name);
    const RawExchange got = ExchangeRaw(port, "POST /echo HTTP/1.1\r\nHost: a\r\n" + rest + smuggled);
    EXPECT_TRUE(got.closed) << "the server did not close the connection";
    EXPECT_TRUE(got.answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got.answer;
    EXPECT_NE(got.answer.find("Connection: close\r\n"), std::string::npos) << got.answer;
    EXPECT_EQ(Answers(got.answer), 1u) << got.answer;
  }
  const std::pair<const char*, std::string> folded[] = {
      {"the coding on a line of its own", "Transfer-Encoding:\r\n chunked\r\n\r\n" + chunked_body},
      {"a tab, on another field", "X-Note: a\r\n\tb\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body},
      {"the last field", "Content-Length:\r\n 0\r\n\r\n"},
  };
  // A trailer is a head's last part: folded there too.
  const std::pair<const char*, std::string> folded_trailer[] = {
      {"a field of the trailer", "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: a\r\n b\r\n\r\n"},
      {"a tab, the trailer's last field",
       "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: a\r\nX-U: b\r\n\tc\r\n\r\n"},
      {"blanks before the trailer's first field",
       "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n X-T: a\r\n\r\n"},
  };
  for (const auto& [name, rest] : folded) {
    SCOPED_TRACE(name);
    const RawExchange got = ExchangeRaw(port, "POST /echo HTTP/1.1\r\nHost: a\r\n" + rest + smuggled);
    EXPECT_TRUE(got.closed) << "the server did not close the connection";
    EXPECT_TRUE(got.answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got.answer;
    EXPECT_EQ(Answers(got.answer), 1u) << got.answer;
  }
  for (const auto& [name, rest] : folded_trailer) {
    SCOPED_TRACE(name);
    for (const std::string path : {"/echo", "/spool-echo"}) {
      SCOPED_TRACE(path);
      const RawExchange got = ExchangeRaw(port, "POST " + path + " HTTP/1.1\r\nHost: a\r\n" + rest + smuggled);
      EXPECT_TRUE(got.closed) << "the server did not close the connection";
      EXPECT_TRUE(got.answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got.answer;
      EXPECT_EQ(got.answer.find("hello"), std::string::npos) << got.answer;
      EXPECT_EQ(Answers(got.answer), 1u) << got.answer;
    }
  }
  const std::pair<const char*, std::string> undecoded[] = {
      {"gzip, then chunked", "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked_body},
      {"an unknown coding, then chunked", "Transfer-Encoding: foo, chunked\r\n\r\n" + chunked_body},
      {"identity, then chunked", "Transfer-Encoding: identity, chunked\r\n\r\n" + chunked_body},
      {"two fields, gzip then chunked", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body},
  };
  for (const auto& [name, rest] : undecoded) {
    SCOPED_TRACE(name);
    const RawExchange got = ExchangeRaw(port, "POST /echo HTTP/1.1\r\nHost: a\r\n" + rest + smuggled);
    EXPECT_TRUE(got.closed) << "the server did not close the connection";
    EXPECT_TRUE(got.answer.starts_with("HTTP/1.1 501 Not Implemented\r\n")) << got.answer;
    EXPECT_NE(got.answer.find("Connection: close\r\n"), std::string::npos) << got.answer;
    EXPECT_EQ(got.answer.find("hello"), std::string::npos) << got.answer;
    EXPECT_EQ(Answers(got.answer), 1u) << got.answer;
  }
  {
    SCOPED_TRACE("HTTP/1.0");
    const RawExchange got = ExchangeRaw(
        port, "POST /echo HTTP/1.0\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body + smuggled);
    EXPECT_TRUE(got.closed);
    EXPECT_TRUE(got.answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got.answer;
    EXPECT_EQ(Answers(got.answer), 1u) << got.answer;
  }
  // Chunked alone, in any case and spacing: the body is read chunk by
  // chunk and the request behind it answered too.
  const std::pair<const char*, std::string> framed[] = {
      {"chunked", "Transfer-Encoding: chunked\r\n"},
      {"any case and spacing", "Transfer-Encoding:  Chunked \r\n"},
      {"beside a field with inner blanks", "X-Note: a \t b\r\nTransfer-Encoding: chunked\r\n"},
  };
  for (const auto& [name, field] : framed) {
    SCOPED_TRACE(name);
    const RawExchange got = ExchangeRaw(port, "POST /echo HTTP/1.1\r\nHost: a\r\n" + field + "\r\n" + chunked_body +
                                                  "GET /ok HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(got.answer.starts_with("HTTP/1.1 200 OK\r\n")) << got.answer;
    EXPECT_NE(got.answer.find("\r\n\r\nhello"), std::string::npos) << got.answer;
    EXPECT_EQ(Answers(got.answer), 2u) << got.answer;
  }
}

// A chunked body's trailer is no part of the request's head: a field it
// carries never reaches the handler, neither beside the head's field of
// that name nor in its place (a trailer's Authorization would pass by
// whatever looked at the head), and a Connection there does not close the
// connection. The body and the request behind are read as usual.
TEST_F(ServerIntegration, FieldsOfATrailerNeverReachTheHandler) {
  Start();
  const std::string next = "GET /ok HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::string head_fields;
    std::string trailer;
    std::string seen;
  };
  const Case cases[] = {
      {"an Authorization", "", "Authorization: Bearer t\r\n", "Host=a\n"},
      {"beside the head's", "Authorization: Bearer h\r\nContent-Type: text/plain\r\n",
       "Authorization: Bearer t\r\nContent-Type: application/json\r\nHost: b\r\n",
       "Authorization=Bearer h\nContent-Type=text/plain\nHost=a\n"},
      {"a field of no meaning here", "", "X-Trailer: t\r\nCookie: c=1\r\n", "Host=a\n"},
      {"a Connection", "", "Connection: close\r\n", "Host=a\n"},
      {"announced in the head", "Trailer: Authorization\r\n", "Authorization: Bearer t\r\n", "Host=a\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (const std::string path : {"/fields", "/spool-fields"}) {
      SCOPED_TRACE(path);
      const RawExchange got =
          ExchangeRaw(port, "POST " + path + " HTTP/1.1\r\nHost: a\r\n" + tc.head_fields +
                                "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n" + tc.trailer + "\r\n" + next);
      EXPECT_TRUE(got.answer.starts_with("HTTP/1.1 200 OK\r\n")) << got.answer;
      EXPECT_NE(got.answer.find("\r\n\r\n" + tc.seen + "HTTP/1.1 200 OK\r\n"), std::string::npos) << got.answer;
      EXPECT_EQ(Answers(got.answer), 2u) << got.answer;
    }
  }
}

// Sends `head`, then `blocks` times `block`, then `tail` on a connection
// of its own while reading what comes back, until the server closes the
// connection (20 s at most): the client is not held up by a server that
// stops reading, and never holds the whole request at once.
RawExchange ExchangeStreamed(int port, const std::string& head, const std::string& block, size_t blocks,
                             const std::string& tail) {
  RawExchange out;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return out;
  }
  auto sender = std::thread([&] {
    const auto send_all = [&](std::string_view bytes) {
      while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
      }
      return true;
    };
    if (!send_all(head)) return;
    for (size_t i = 0; i < blocks; ++i) {
      if (!send_all(block)) return;
    }
    (void)send_all(tail);
  });
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.answer.append(buf, static_cast<size_t>(n));
  out.closed = n == 0 || (n < 0 && errno == ECONNRESET);
  ::shutdown(fd, SHUT_RDWR);  // a sender still at work stops
  sender.join();
  ::close(fd);
  return out;
}

// Every byte the server reads to find where a chunked body ends counts
// against a bound: each chunk-size line with its extensions, what all the
// lines of a body carry besides their sizes, the trailer (the header
// limit). Past one, the client gets one answer (400; 431 for the trailer)
// and the connection closes, whatever it sends behind; the server's memory
// stays flat meanwhile. Within the bounds, extensions and a trailer are
// read past and the request behind is answered.
TEST_F(ServerIntegration, TheBytesThatFrameABodyAreBounded) {
  Start();
  const std::string head = "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string next = "GET /ok HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  std::string short_extensions;
  for (int i = 0; i < 10000; ++i) short_extensions += "1;e=v\r\nx\r\n";
  struct Case {
    const char* name;
    std::string first;
    std::string block;  // sent `blocks` times after `first`
    size_t blocks;
    std::string last;
    int status;
  };
  const Case cases[] = {
      {"a 64 MB extension", "1;e=", std::string(64 << 10, 'e'), 1024, "\r\nx\r\n0\r\n\r\n" + next, 400},
      {"10,000 short extensions", short_extensions, "", 0, "0\r\n\r\n" + next, 400},
      {"a 1 MB trailer", "1\r\nx\r\n0\r\nX-Trailer: ", std::string(64 << 10, 't'), 16, "\r\n\r\n" + next, 431},
      {"1 MB of trailer fields", "1\r\nx\r\n0\r\n", "X-T: " + std::string(1019, 't') + "\r\n", 1024, "\r\n" + next,
       431},
      {"a 1 MB chunk-size line", "", std::string(64 << 10, '0'), 16, "1\r\nx\r\n0\r\n\r\n" + next, 400},
  };
  // The peak from here on (ASan's allocator included: it keeps what is freed
  // for a while, so the bound is generous, but a body's framing buffered
  // whole would take 64 MB at once).
  const bool peak_reset = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
  const size_t resident = brisol::testing::StatusKB(0, "VmRSS");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const RawExchange got = ExchangeStreamed(port, head + tc.first, tc.block, tc.blocks, tc.last);
    EXPECT_TRUE(got.closed) << "the server did not close the connection";
    EXPECT_TRUE(got.answer.starts_with(fmt::format("HTTP/1.1 {} ", tc.status))) << got.answer.substr(0, 200);
    EXPECT_NE(got.answer.find("Connection: close\r\n"), std::string::npos) << got.answer.substr(0, 200);
    EXPECT_EQ(Answers(got.answer), 1u) << got.answer.substr(0, 400);
  }
  if (peak_reset) {
    EXPECT_LT(brisol::testing::StatusKB(0, "VmHWM"), resident + 24 * 1024) << "resident before: " << resident << " kB";
  }
  // Within the bounds, into memory or spooled: a few extensions and a
  // trailer, and a body of many chunks (their size lines carry nothing else).
  std::string many_chunks;
  std::string many_chunks_data;
  for (int i = 0; i < 900; ++i) {
    const std::string piece(1000, static_cast<char>('a' + i % 26));
    many_chunks += "3e8\r\n" + piece + "\r\n";
    many_chunks_data += piece;
  }
  for (const std::string path : {"/echo", "/spool-echo"}) {
    SCOPED_TRACE(path);
    const std::string chunked_head = "POST " + path + " HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
    RawExchange got =
        ExchangeRaw(port, chunked_head + "5;a=1;b=\"x y\"\r\nhello\r\n2;c\r\n!!\r\n0;d=2\r\nX-T: t\r\n\r\n" + next);
    EXPECT_TRUE(got.answer.starts_with("HTTP/1.1 200 OK\r\n")) << got.answer;
    EXPECT_NE(got.answer.find("\r\n\r\nhello!!"), std::string::npos) << got.answer;
    EXPECT_EQ(Answers(got.answer), 2u) << got.answer;
    got = ExchangeRaw(port, chunked_head + many_chunks + "0\r\n\r\n" + next);
    EXPECT_TRUE(got.answer.starts_with("HTTP/1.1 200 OK\r\n")) << got.answer.substr(0, 200);
    EXPECT_NE(got.answer.find("\r\n\r\n" + many_chunks_data), std::string::npos);
    EXPECT_EQ(Answers(got.answer), 2u);
  }
  EXPECT_EQ(Fetch(port, "GET", "/ok").status, 200);
}

TEST_F(ServerIntegration, BodiesOverTheCapAreRefusedBeforeReading) {
  Start();
  const std::string big(2 << 20, 'x');
  auto r = Fetch(port, "POST", "/echo", {{"Content-Type", "application/json"}}, big);
  EXPECT_EQ(r.status, 413);
  EXPECT_TRUE(r.Header("content-type").starts_with("application/json"));
  EXPECT_EQ(Fetch(port, "GET", "/ok").status, 200);
}

// Nothing a request carries becomes a header of its answer: a path whose
// decoded form holds a control character is refused before routing, a
// redirect names the path encoded again, and a header a handler filled
// with line ends is left out.
TEST_F(ServerIntegration, NothingFromARequestBecomesAHeaderOfItsAnswer) {
  Start();
  const std::string inject = "%0D%0ASet-Cookie:%20injected=1%0D%0AX-Injected:%20yes";
  struct Case {
    std::string method, target;
    int status;
    std::string location;
  } cases[] = {
      // The trailing-slash redirect would have named the decoded path.
      {"GET", "/items/x" + inject + "/", 400, ""},
      {"DELETE", "/items/x" + inject + "/", 400, ""},
      {"GET", "/items/x" + inject, 400, ""},
      {"GET", "/nowhere" + inject, 400, ""},
      {"GET", "/items/x%00/", 400, ""},
      {"GET", "/items/x%1B/", 400, ""},
      {"GET", "/items/x%7F/", 400, ""},
      {"DELETE", "/items/x%0By/", 400, ""},
      // Redirects keep their escapes, the query's included.
      {"GET", "/items/x%20y%3F/?v=" + inject, 301, "/items/x%20y%3F?v=" + inject},
      {"DELETE", "/items/x%C3%A9/", 307, "/items/x%C3%A9"},
      // A handler's header with line ends is dropped, the answer goes out.
      {"GET", "/echo-header?v=a" + inject, 200, ""},
      {"GET", "/stream-echo?v=a" + inject, 200, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    auto r = Fetch(port, tc.method, tc.target);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.Header("location"), tc.location);
    EXPECT_EQ(r.Header("set-cookie"), "");
    EXPECT_EQ(r.Header("x-injected"), "");
    EXPECT_EQ(r.Header("x-echo"), "");
    if (tc.status == 400) {
      EXPECT_TRUE(r.Header("content-type").starts_with("application/json"));
    }
  }
  // A harmless value still gets through.
  EXPECT_EQ(Fetch(port, "GET", "/echo-header?v=plain%20text").Header("x-echo"), "plain text");
}

// A request body has BodyTimeout to begin, and each byte that arrives buys
// 1/MinBodyRate s more, on every route, Long ones included: a body that
// stalls is closed, one that keeps coming is read however long it takes.
TEST_F(ServerIntegration, EveryBodyHasADeadlineThatArrivingBytesExtend) {
  Start({.BodyTimeout = std::chrono::seconds(2), .MinBodyRate = 1000});
  const auto head = [](const std::string& path) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: 5000\r\n\r\n";
  };
  const auto stalls = [&](const std::string& path) {
    SCOPED_TRACE(path);
    apitest::Conn stalled(port);
    boost::asio::write(stalled.Stream().socket(), boost::asio::buffer(head(path) + "only a little"));
    EXPECT_TRUE(ClosedByServer(stalled));
  };
  // 5000 bytes in ten pieces a quarter of a second apart: longer than the
  // time-out in all, while each piece buys half a second more. The client
  // is paced on purpose; the margin at every piece is over two seconds,
  // for a loaded machine.
  const auto keeps_coming = [&](const std::string& path) {
    SCOPED_TRACE(path);
    apitest::Conn steady(port);
    std::string sent;
    beast::error_code ec;
    for (int i = 0; i < 10 && !ec; ++i) {
      const std::string piece(500, static_cast<char>('a' + i));
      boost::asio::write(steady.Stream().socket(), boost::asio::buffer(i == 0 ? head(path) + piece : piece), ec);
      sent += piece;
      if (i < 9) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ASSERT_FALSE(ec) << "closed while the body came: " << ec.message();
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(steady.Stream(), buffer, res, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.body(), sent);
  };
  // Every client at once, each on a connection of its own: what they wait
  // for is the server's clock, not one another.
  std::vector<std::thread> clients;
  for (const std::string path : {"/echo", "/long-echo", "/spool-echo"}) {
    clients.emplace_back(stalls, path);
    clients.emplace_back(keeps_coming, path);
  }
  for (auto& c : clients) c.join();
}

// A connection whose request body has not arrived passed no bearer check:
// over the cap it makes room like an idle one, on a Long route too.
TEST_F(ServerIntegration, OverTheCapAStalledBodyMakesRoom) {
  Start({.MaxConnections = 2});
  std::vector<std::unique_ptr<apitest::Conn>> stalled;
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(std::make_unique<apitest::Conn>(port));
    const std::string head =
        "POST /long-echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n\r\n";
    boost::asio::write(stalled.back()->Stream().socket(), boost::asio::buffer(head));
    // "100 Continue" says the head was read: the server waits for the body.
    std::string got;
    beast::error_code ec;
    boost::asio::read_until(stalled.back()->Stream(), boost::asio::dynamic_buffer(got), "\r\n\r\n", ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(got.starts_with("HTTP/1.1 100 Continue")) << got;
  }
  EXPECT_EQ(Fetch(port, "GET", "/ok").status, 200);
  EXPECT_TRUE(ClosedByServer(*stalled[0]));
}

// A disk that cannot take uploads fails each one with 500, before any
// bearer check: said once, not once per request.
TEST_F(ServerIntegration, UploadsTheDiskCannotTakeAreLoggedOnce) {
  brisol::testing::LogCapture log;
  const char* old = std::getenv("TMPDIR");
  const std::string kept = old ? old : "";
  ::setenv("TMPDIR", "/nonexistent/brisol-test", 1);
  Start();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Fetch(port, "POST", "/spool-echo", {}, "body").status, 500);
  if (old) {
    ::setenv("TMPDIR", kept.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_EQ(log.Count("Could not spool a request body"), 1) << log.Text();
}

TEST_F(ServerIntegration, AFirstRequestMustArriveWithinTheHeaderTimeoutOfTheAccept) {
  // The idle time-out of kept-alive connections is far longer: a connection
  // that never sends a byte is not kept by it.
  Start({.HeaderTimeout = std::chrono::milliseconds(300), .IdleTimeout = std::chrono::seconds(120)});
  for (const std::string sent : {"", "GET /ok HTTP/1.1\r\nHost: x\r\n"}) {
    apitest::Conn conn(port);
    if (!sent.empty()) boost::asio::write(conn.Stream().socket(), boost::asio::buffer(sent));
    EXPECT_TRUE(ClosedByServer(conn)) << "sent: " << sent;
  }
  EXPECT_EQ(Fetch(port, "GET", "/ok").status, 200);
}

TEST_F(ServerIntegration, OverTheCapTheOldestIdleStrangerMakesRoom) {
  brisol::testing::LogCapture log;
  Start({.MaxConnections = 3});
  // The oldest connection has passed the bearer check and stays; the two
  // after it never sent a request.
  apitest::Conn trusted(port);
  ASSERT_EQ(trusted.Do("GET", "/signed-in").status, 200);
  std::vector<std::unique_ptr<apitest::Conn>> idle;
  for (int i = 0; i < 2; ++i) idle.push_back(std::make_unique<apitest::Conn>(port));
  ASSERT_TRUE(brisol::testing::WaitUntil([&] { return server->Connections() == 3; }, std::chrono::seconds(5)));
  EXPECT_EQ(Fetch(port, "GET", "/ok").status, 200);
  EXPECT_TRUE(ClosedByServer(*idle[0]));
  EXPECT_EQ(trusted.Do("GET", "/ok").status, 200);

  // Connections whose requests are being handled are never closed for
  // room: with all of them busy a new one gets 503.
  idle.clear();
  ASSERT_TRUE(brisol::testing::WaitUntil([&] { return server->Connections() <= 1; }, std::chrono::seconds(5)));
  std::vector<std::unique_ptr<apitest::Conn>> busy;
  for (int i = 0; i < 2; ++i) {
    busy.push_back(std::make_unique<apitest::Conn>(port));
    boost::asio::write(busy.back()->Stream().socket(),
                       boost::asio::buffer(std::string("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n")));
  }
  ASSERT_TRUE(brisol::testing::WaitUntil([&] { return waiters.load() == 2; }, std::chrono::seconds(5)));
  auto refused = Fetch(port, "GET", "/ok");
  EXPECT_EQ(refused.status, 503);
  // Refusals are counted: the first is said, the rest wait for the next
  // line a minute later.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Fetch(port, "GET", "/ok").status, 503);
  EXPECT_EQ(log.Count("connection limit (3) reached: refusing"), 1) << log.Text();
}

TEST_F(ServerIntegration, AClientThatLeavesCancelsItsRequest) {
  Start();
  {
    apitest::Conn conn(port);
    const std::string req = "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n";
    boost::asio::write(conn.Stream().socket(), boost::asio::buffer(req));
    ASSERT_TRUE(brisol::testing::WaitUntil([&] { return waiting.load(); }, std::chrono::seconds(5)));
  }
  EXPECT_TRUE(brisol::testing::WaitUntil([&] { return cancelled.load(); }, std::chrono::seconds(5)));
}

TEST_F(ServerIntegration, StreamsArriveChunked) {
  Start();
  auto r = Fetch(port, "GET", "/stream");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("transfer-encoding"), "chunked");
  EXPECT_EQ(r.body, "\x1e{\"a\":1}\n\x1e{\"a\":2}\n");
}

// A stream ends when its client is gone: the piece being written fails,
// so does every later one, and the connection closes. Only Long routes
// stream; an ordinary route's handler, which has no stream to write to,
// answers as usual.
TEST_F(ServerIntegration, StreamsAreForLongRoutesAndEndWithTheirClient) {
  Start();
  {
    apitest::Conn conn(port);
    Send(conn, "GET /stream-on HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(Readable(conn));
  }
  EXPECT_TRUE(brisol::testing::WaitUntil([&] { return stream_ended.load() != 0; }, seconds(30)));
  EXPECT_EQ(stream_ended.load(), 2);
  EXPECT_TRUE(brisol::testing::WaitUntil([&] { return server->Connections() == 0; }, seconds(10)));

  auto r = Fetch(port, "GET", "/ordinary-stream");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "whole");
  EXPECT_EQ(r.Header("transfer-encoding"), "");
}

TEST_F(ServerIntegration, IdleConnectionsAndASlowHandlerHoldUpNothing) {
  Start();
  // A handler that waits (a sync held by the cloud) ...
  apitest::Conn slow(port);
  const std::string req = "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n";
  boost::asio::write(slow.Stream().socket(), boost::asio::buffer(req));
  ASSERT_TRUE(brisol::testing::WaitUntil([&] { return waiting.load(); }, std::chrono::seconds(5)));
  // ... and a thousand connections that send nothing.
  std::vector<std::unique_ptr<apitest::Conn>> idle;
  for (int i = 0; i < 1000; ++i) idle.push_back(std::make_unique<apitest::Conn>(port));
  ASSERT_TRUE(brisol::testing::WaitUntil([&] { return server->Connections() >= 1001; }, std::chrono::seconds(10)));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Fetch(port, "GET", "/ok").body, "ok");
  EXPECT_FALSE(cancelled.load());
}

TEST_F(ServerIntegration, InlineRoutesAnswerWhileEveryHandlerThreadIsBusy) {
  Start({.HandlerThreads = 1});
  apitest::Conn held(port);
  boost::asio::write(held.Stream().socket(), boost::asio::buffer(std::string("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n")));
  ASSERT_TRUE(brisol::testing::WaitUntil([&] { return holders.load() == 1; }, std::chrono::seconds(5)));

  // Answered on the network thread, through the router-wide middleware,
  // with path parameters and query; a throwing one still gets its 500.
  auto r = Fetch(port, "GET", "/inline/cam%201?x=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "cam 1?x=1");
  EXPECT_EQ(r.Header("cache-control"), "no-cache, no-store, must-revalidate");
  EXPECT_EQ(Fetch(port, "GET", "/inline-throw").status, 500);
  // Kept alive across inline answers.
  apitest::Conn conn(port);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(conn.Do("GET", "/inline/" + std::to_string(i)).body, std::to_string(i) + "?");
  EXPECT_EQ(holders.load(), 1);
}

// Each phase of a connection ends at its own deadline: in every case the
// deadline of the phase under test is short and every other one a minute
// away, so only the phase's own can end it. The handler and the answer of
// a Long route, and a socket taken over by an upgrade route, have none.
TEST_F(ServerIntegration, EveryPhaseEndsAtItsDeadline) {
  constexpr milliseconds kShort{300};
  // How long the exempt cases outlast the deadline that does not apply to
  // them: passing time is the point there, so these are sleeps.
  constexpr milliseconds kOutlast = 4 * kShort;
  const std::string stalled_body = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nonly a little";
  struct Case {
    std::string phase;
    std::function<void(ServerOptions&)> shorten;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"head of a first request", [&](ServerOptions& o) { o.HeaderTimeout = kShort; },
       [&] {
         apitest::Conn conn(port);
         EXPECT_TRUE(ClosedByServer(conn));
       }},
      {"head of a kept-alive request", [&](ServerOptions& o) { o.HeaderTimeout = kShort; },
       [&] {
         apitest::Conn conn(port);
         ASSERT_EQ(conn.Do("GET", "/ok").status, 200);
         Send(conn, "GET /ok HTTP/1.1\r\nHost: x\r\n");
         EXPECT_TRUE(ClosedByServer(conn));
       }},
      {"idle between requests", [&](ServerOptions& o) { o.IdleTimeout = kShort; },
       [&] {
         apitest::Conn conn(port);
         ASSERT_EQ(conn.Do("GET", "/ok").status, 200);
         EXPECT_TRUE(ClosedByServer(conn));
       }},
      // The minimum rate that arriving bytes keep a body alive with is
      // EveryBodyHasADeadlineThatArrivingBytesExtend.
      {"body", [&](ServerOptions& o) { o.BodyTimeout = kShort; },
       [&] {
         apitest::Conn conn(port);
         Send(conn, stalled_body);
         EXPECT_TRUE(ClosedByServer(conn));
       }},
      // A handler past its deadline: its client gets 503 and the connection
      // closes, its request's context ends, and the server goes on.
      {"handler of an ordinary route", [&](ServerOptions& o) { o.HandlerTimeout = kShort; },
       [&] {
         apitest::Conn conn(port);
         Send(conn, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
         http::response_parser<http::string_body> answer;
         ASSERT_FALSE(ReadAnswer(conn, answer));
         const auto& r = answer.get();
         EXPECT_EQ(r.result_int(), 503u);
         EXPECT_EQ(r[http::field::connection], "close");
         EXPECT_EQ(r[http::field::cache_control], "no-cache, no-store, must-revalidate");
         EXPECT_EQ(r.body(), R"({"error":"Service Unavailable","message":"the request took too long"})");
         EXPECT_TRUE(ClosedByServer(conn));
         EXPECT_TRUE(brisol::testing::WaitUntil([&] { return holds_cancelled.load() == 1; }, seconds(10)));
         EXPECT_EQ(Fetch(port, "GET", "/ok").status, 200);
       }},
      {"handler of a Long route: exempt", [&](ServerOptions& o) { o.HandlerTimeout = kShort; },
       [&] {
         auto r = Fetch(port, "GET", "/long-pause?ms=" + std::to_string(kOutlast.count()));
         EXPECT_EQ(r.status, 200);
         EXPECT_EQ(r.body, "paused");
       }},
      {"answer of an ordinary route", [&](ServerOptions& o) { o.WriteTimeout = kShort; },
       [&] {
         apitest::Conn conn(port);
         Send(conn, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
         // Never read: the server gives up writing and closes.
         EXPECT_TRUE(brisol::testing::WaitUntil([&] { return server->Connections() == 0; }, seconds(20)));
       }},
      {"answer of a Long route: exempt", [&](ServerOptions& o) { o.WriteTimeout = kShort; },
       [&] {
         apitest::Conn conn(port);
         Send(conn, "GET /long-big HTTP/1.1\r\nHost: x\r\n\r\n");
         ASSERT_TRUE(Readable(conn));
         std::this_thread::sleep_for(kOutlast);
         http::response_parser<http::string_body> parser;
         parser.body_limit(kBigAnswer + 1);
         const auto ec = ReadAnswer(conn, parser);
         ASSERT_FALSE(ec) << ec.message();
         EXPECT_EQ(parser.get().body().size(), kBigAnswer);
       }},
      {"upgraded socket: exempt",
       [&](ServerOptions& o) {
         o.HeaderTimeout = o.IdleTimeout = o.BodyTimeout = o.HandlerTimeout = o.WriteTimeout = kShort;
       },
       [&] {
         apitest::Conn conn(port);
         Send(conn, "GET /upgrade HTTP/1.1\r\nHost: x\r\n\r\n");
         ASSERT_TRUE(brisol::testing::WaitUntil([&] { return Upgraded() == 1; }, seconds(10)));
         std::this_thread::sleep_for(kOutlast);
         {
           std::lock_guard lock(upgraded_mu);
           boost::asio::write(upgraded[0].socket, boost::asio::buffer(std::string("x")));
         }
         ASSERT_TRUE(Readable(conn));
         char got = 0;
         EXPECT_EQ(::recv(conn.Stream().socket().native_handle(), &got, 1, MSG_DONTWAIT), 1);
         EXPECT_EQ(got, 'x');
         EXPECT_EQ(server->Connections(), 1u);
       }},
      // After a refusal the server reads and drops what the client may
      // still send, for a moment only: a client that neither sends nor
      // closes is let go.
      {"closing after a refusal", [](ServerOptions&) {},
       [&] {
         apitest::Conn conn(port);
         Send(conn, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n");
         http::response_parser<http::string_body> answer;
         const auto ec = ReadAnswer(conn, answer);
         ASSERT_FALSE(ec) << ec.message();
         EXPECT_EQ(answer.get().result_int(), 413u);
         EXPECT_TRUE(brisol::testing::WaitUntil([&] { return server->Connections() == 0; }, seconds(20)));
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.phase);
    ServerOptions options;
    options.HeaderTimeout = options.IdleTimeout = options.BodyTimeout = options.HandlerTimeout = options.WriteTimeout =
        seconds(60);
    tc.shorten(options);
    Start(options);
    tc.run();
    EndCase();
  }
}

// Over the cap a new connection closes the oldest one that waits for a
// request or for its body and never passed the bearer check. A connection
// in any other phase is never closed for room, nor one that passed the
// check: with no connection to close the new one gets 503.
TEST_F(ServerIntegration, OnlyAStrangerWaitingForARequestMakesRoom) {
  struct Case {
    std::string phase;
    std::function<void(apitest::Conn&)> enter;
    bool evictable;
  };
  const Case cases[] = {
      {"head", [](apitest::Conn& c) { Send(c, "GET /ok HTTP/1.1\r\n"); }, true},
      {"idle", [](apitest::Conn& c) { ASSERT_EQ(c.Do("GET", "/ok").status, 200); }, true},
      {"idle after the bearer check", [](apitest::Conn& c) { ASSERT_EQ(c.Do("GET", "/signed-in").status, 200); },
       false},
      {"body",
       [](apitest::Conn& c) {
         Send(c, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n\r\n");
         std::string got;
         beast::error_code ec;
         boost::asio::read_until(c.Stream(), boost::asio::dynamic_buffer(got), "\r\n\r\n", ec);
         ASSERT_TRUE(got.starts_with("HTTP/1.1 100 Continue")) << got << ec.message();
       },
       true},
      {"handling",
       [&](apitest::Conn& c) {
         Send(c, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
         ASSERT_TRUE(brisol::testing::WaitUntil([&] { return holders.load() == 1; }, seconds(10)));
       },
       false},
      {"writing",
       [](apitest::Conn& c) {
         Send(c, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
         ASSERT_TRUE(Readable(c));
       },
       false},
      {"upgraded",
       [&](apitest::Conn& c) {
         Send(c, "GET /upgrade HTTP/1.1\r\nHost: x\r\n\r\n");
         ASSERT_TRUE(brisol::testing::WaitUntil([&] { return Upgraded() == 1; }, seconds(10)));
       },
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.phase);
    Start({.MaxConnections = 2});
    // The oldest connection passed the bearer check: never the one closed.
    apitest::Conn trusted(port);
    ASSERT_EQ(trusted.Do("GET", "/signed-in").status, 200);
    apitest::Conn conn(port);
    tc.enter(conn);
    ASSERT_TRUE(brisol::testing::WaitUntil([&] { return server->Connections() == 2; }, seconds(10)));
    if (tc.evictable) {
      // An idle connection is so a moment after the client has its answer:
      // until then a new one may still get 503.
      EXPECT_TRUE(brisol::testing::WaitUntil([&] { return Fetch(port, "GET", "/ok").status == 200; }, seconds(10)));
      EXPECT_TRUE(ClosedByServer(conn));
    } else {
      EXPECT_EQ(Fetch(port, "GET", "/ok").status, 503);
    }
    EXPECT_EQ(trusted.Do("GET", "/ok").status, 200);
    EndCase();
  }
}

// Sends a request for an upgrade route on `conn`.
// While no thread can start (the process's limit on tasks reached), a
// request that finds no handler thread free and cannot get one gets 503 at
// once and its connection closes, on an ordinary route as on a Long one
// whose only thread is busy; an inline route answers throughout, and a
// server that cannot start its network threads fails to start. Once
// threads start again, the pools grow and every route answers.
TEST_F(ServerIntegration, WithoutAThreadForItARequestGets503UntilThreadsStartAgain) {
  Start();
  struct Restore {
    ~Restore() { FailThreadStartsForTesting(false); }
  } restore;
  apitest::Conn busy(port);
  boost::asio::write(busy.Stream().socket(), boost::asio::buffer(std::string("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n")));
  ASSERT_TRUE(brisol::testing::WaitUntil([&] { return waiting.load(); }, seconds(10)));
  FailThreadStartsForTesting(true);
  for (const char* path : {"/ok", "/long-pause?ms=0"}) {
    SCOPED_TRACE(path);
    const auto r = Fetch(port, "GET", path);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.Header("connection"), "close");
  }
  EXPECT_EQ(Fetch(port, "GET", "/inline/x").status, 200);
  {
    // Nor does a server start without a network thread: it says why.
    Server other(std::make_shared<Router>(), {.Listen = {"127.0.0.1:0"}, .AccessLog = false});
    const auto started = other.Start();
    ASSERT_FALSE(started);
    EXPECT_TRUE(Is(started.error(), ErrThreadStart)) << started.error().Message();
  }
  FailThreadStartsForTesting(false);
  EXPECT_EQ(Fetch(port, "GET", "/ok").body, "ok");
  EXPECT_EQ(Fetch(port, "GET", "/long-pause?ms=0").body, "paused");
  EXPECT_FALSE(cancelled.load());
}

void AskUpgrade(apitest::Conn& conn, std::string_view path) {
  const std::string req =
      fmt::format("GET {} HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: test\r\n\r\n", path);
  boost::asio::write(conn.Stream().socket(), boost::asio::buffer(req));
}

// A handler thread that lets go of a taken-over connection after the server
// was destroyed holds the server's last reference: the server still ends
// every thread of its own (none waits for itself).
TEST_F(ServerIntegration, AServerLetGoOfLastByItsHandlerThreadEndsItsThreads) {
  Start();
  apitest::Conn conn(port);
  AskUpgrade(conn, "/take-then-release");
  ASSERT_TRUE(brisol::testing::WaitUntil([&] { return release->releasing.load(); }, std::chrono::seconds(10)));
  server.reset();
  release->server_gone = true;
  EXPECT_TRUE(brisol::testing::WaitUntil([] { return ThreadsNamed("api-") == 0; }, std::chrono::seconds(20)))
      << ThreadsNamed("api-") << " threads of the server left";
}

// A handler takes its connection over while the server stops and closes
// every connection: the two never touch the socket at once (the thread
// checker watches).
TEST_F(ServerIntegration, AConnectionTakenOverWhileTheServerStops) {
  Start();
  apitest::Conn conn(port);
  AskUpgrade(conn, "/take-at-stop");
  ASSERT_TRUE(brisol::testing::WaitUntil([&] { return waiting.load(); }, std::chrono::seconds(10)));
  server->Stop();
  EXPECT_TRUE(taken.load());
}

TEST(ServerListen, FallsBackToTheNextCandidate) {
  auto router = std::make_shared<Router>();
  Server first(router, {.Listen = {"127.0.0.1:0"}, .AccessLog = false});
  ASSERT_TRUE(first.Start());
  const std::string taken = "127.0.0.1:" + std::to_string(first.Port());
  Server second(router, {.Listen = {taken, "127.0.0.1:0"}, .AccessLog = false});
  ASSERT_TRUE(second.Start());
  EXPECT_NE(second.Port(), first.Port());
  EXPECT_EQ(second.BoundAddress(), "127.0.0.1:0");
  Server third(router, {.Listen = {taken}, .AccessLog = false});
  EXPECT_FALSE(third.Start());
}

// A connection from `source` (an address of 127.0.0.0/8) that asks for
// /upgrade.
UniqueFd AskUpgradeFrom(const char* source, int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in from{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {}};
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{
      .sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port)), .sin_addr = {htonl(INADDR_LOOPBACK)}};
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ADD_FAILURE() << "no connection from " << source << ": " << std::strerror(errno);
    return fd;
  }
  const std::string req = "GET /upgrade HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: test\r\n\r\n";
  EXPECT_EQ(::write(fd.Get(), req.data(), req.size()), static_cast<ssize_t>(req.size()));
  return fd;
}

// The first bytes the server answers on `fd` (20 s at most).
std::string FirstAnswer(const UniqueFd& fd) {
  pollfd p{.fd = fd.Get(), .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, 20000) != 1) return "";
  char buf[256];
  const ssize_t n = ::recv(fd.Get(), buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Sockets taken over by an upgrade route (the web page's push socket) are
// bounded per peer address too: a host that holds its share gets 503 for
// more while another host still gets in, and a share given back is free
// again.
TEST_F(ServerIntegration, NoPeerAddressTakesEveryUpgradedSocket) {
  Start({.MaxConnections = 64});  // 32 upgraded sockets, 2 of them per peer address
  std::vector<UniqueFd> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(AskUpgradeFrom("127.0.0.2", port));
    ASSERT_TRUE(brisol::testing::WaitUntil([&] { return Upgraded() == held.size(); }));
  }
  const UniqueFd refused = AskUpgradeFrom("127.0.0.2", port);
  EXPECT_TRUE(FirstAnswer(refused).starts_with("HTTP/1.1 503 ")) << "the third upgrade from one address";
  held.push_back(AskUpgradeFrom("127.0.0.3", port));
  EXPECT_TRUE(brisol::testing::WaitUntil([&] { return Upgraded() == 3; })) << "another address is let in";

  {
    std::lock_guard lock(upgraded_mu);
    upgraded.erase(upgraded.begin());  // the first of 127.0.0.2's, let go
  }
  held.push_back(AskUpgradeFrom("127.0.0.2", port));
  EXPECT_TRUE(brisol::testing::WaitUntil([&] { return Upgraded() == 3; })) << "a place given back is taken again";
}

// The access log (standard output) writes an answered request at debug
// level only; a failed one at any level: a hub saving a hundred times a
// second at the usual level fills no log.
TEST(ServerAccessLog, RequestsAtDebugFailuresAtAnyLevel) {
  auto router = std::make_shared<Router>();
  auto root = router->Root();
  root.GET("/fine", [](Context& c) { c.Data(200, "text/plain", "ok"); }, {});
  root.GET("/broken", [](Context& c) { c.Data(500, "text/plain", "no"); }, {});
  Server server(router, {.Listen = {"127.0.0.1:0"}});
  ASSERT_TRUE(server.Start());
  brisol::testing::TempDir dir;
  const std::string out = dir.Join("stdout");
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, STDOUT_FILENO);
  ::close(file);
  const logger::Level level = logger::CurrentLevel();
  const struct {
    logger::Level level;
    bool fine_logged;
  } cases[] = {{logger::Level::kInfo, false}, {logger::Level::kDebug, true}};
  std::string seen;
  for (const auto& c : cases) {
    logger::SetLevel(c.level);
    EXPECT_EQ(Fetch(server.Port(), "GET", "/fine").status, 200);
    EXPECT_EQ(Fetch(server.Port(), "GET", "/broken").status, 500);
    // The lines go out in order within a moment: the failed request's
    // line comes after the other's.
    EXPECT_TRUE(brisol::testing::WaitUntil([&] {
      seen = brisol::testing::ReadFile(out);
      return seen.find("\"/broken\"") != std::string::npos;
    }));
    EXPECT_EQ(seen.find("\"/fine\"") != std::string::npos, c.fine_logged) << seen;
    ::ftruncate(STDOUT_FILENO, 0);
    ::lseek(STDOUT_FILENO, 0, SEEK_SET);
  }
  logger::SetLevel(level);
  server.Stop();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
}

}  // namespace
}  // namespace brisol::api
