// Our server against hostile local clients on loopback: one that never
// reads its answers, requests that cannot be read, a request that trickles
// in, more connections than the cap; a credentialed reader keeps playing
// through all of them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "base/encoding.h"
#include "lib/rtp/h264.h"
#include "lib/rtsp/client.h"
#include "lib/rtsp/path_handler.h"
#include "lib/rtsp/server.h"
#include "support/test_support.h"

namespace brisol::rtsp {
namespace {

using namespace std::chrono_literals;

// A server with credentials and one video stream at /cam/main.
struct Relay {
  explicit Relay(ServerOptions options) {
    options.address = "127.0.0.1:0";
    options.handler = handler;
    options.credentials = {.user = "hub", .password = "pw"};
    server = std::make_unique<Server>(std::move(options));
    auto video = std::make_shared<Media>();
    video->type = "video";
    video->formats.push_back(std::make_shared<rtp::H264Format>(96, 1, rtp::Bytes{0x67, 0x42, 0xc0, 0x1e},
                                                               rtp::Bytes{0x68, 0xce, 0x3c, 0x80}));
    desc.medias = {video};
    handler->stream = std::make_shared<ServerStream>(*server, desc);
    started = handler->stream->Initialize().has_value() && server->Start().has_value();
  }
  ~Relay() { server->Close(); }

  void WriteFrame() {
    rtp::Packet v;
    v.header.payload_type = 96;
    v.header.sequence_number = seq++;
    v.header.timestamp = 3000u * seq;
    v.header.marker = true;
    v.payload = {0x41, 1, 2, 3};
    handler->stream->WritePacketRTP(*desc.medias[0], v);
  }

  std::shared_ptr<PathHandler> handler = std::make_shared<PathHandler>();
  std::unique_ptr<Server> server;
  Description desc;
  bool started = false;
  uint16_t seq = 0;
};

// A reader that proved the credentials and counts its packets.
struct Reader {
  explicit Reader(const std::string& address) {
    auto url = Url::Parse("rtsp://hub:pw@" + address + "/cam/main");
    ok = client.Start("rtsp", address).has_value();
    auto desc = ok ? client.Describe(*url) : Result<Description>(Unexpected(Error("not started")));
    ok = desc && client.Setup(*desc->base_url, desc->medias[0]).has_value();
    if (!ok) return;
    client.OnPacketRTP(desc->medias[0], desc->medias[0]->formats[0], [this](const rtp::PacketPtr&) { packets++; });
    ok = client.Play().has_value();
  }
  // Whether frames written now reach it.
  bool Plays(Relay& relay) {
    const int before = packets;
    return testing::WaitUntil([&] {
      relay.WriteFrame();
      return packets >= before + 5;
    });
  }
  std::atomic<int> packets{0};  // outlives the client, whose callback counts
  Client client;
  bool ok = false;
};

int Dial(const std::string& address) {
  const size_t colon = address.rfind(':');
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the peer sends until it closes the connection; none when it
// is still open after `timeout`.
std::optional<std::string> ReadUntilClosed(int fd, std::chrono::milliseconds timeout = 10s) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
  return std::nullopt;
}

bool Send(int fd, const std::string& data) {
  return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

TEST(RTSPServerLimits, AClientThatDoesNotReadItsAnswersIsNotReadEither) {
  Relay relay({});
  ASSERT_TRUE(relay.started);
  Reader reader(relay.server->Address());
  ASSERT_TRUE(reader.ok);
  int fd = Dial(relay.server->Address());
  ASSERT_GE(fd, 0);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // Requests in a loop, answers never read: once the answers fill the
  // socket, the server stops reading and the requests back up to here.
  std::string burst;
  for (int i = 0; i < 1000; i++) burst += "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  size_t sent = 0;
  constexpr size_t kFlood = 256u << 20;
  while (sent < kFlood) {
    ssize_t n = ::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 1000) == 0) break;  // no room for a second: the server holds back
  }
  EXPECT_LT(sent, 64u << 20) << "the server kept reading requests whose answers nobody took";
  EXPECT_TRUE(reader.Plays(relay));
  ::close(fd);
}

TEST(RTSPServerLimits, UnreadableRequestsAreAnsweredThenClosed) {
  Relay relay({});
  ASSERT_TRUE(relay.started);
  struct Case {
    const char* name;
    std::string request;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"not a request", "GARBAGE\r\n\r\n", "RTSP/1.0 400 Bad Request"},
      {"another protocol", "OPTIONS * HTTP/1.1\r\nCSeq: 1\r\n\r\n", "RTSP/1.0 400 Bad Request"},
      {"header section without end", "OPTIONS * RTSP/1.0\r\nX-Pad: " + std::string(70 * 1024, 'a'),
       "RTSP/1.0 431 Request Header Fields Too Large"},
      // Refused when the header arrives, before any of the body.
      {"big body before authentication",
       "SET_PARAMETER rtsp://127.0.0.1/cam RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 1048576\r\n\r\n",
       "RTSP/1.0 413 Request Entity Too Large"},
      {"a body over the small cap",
       "SET_PARAMETER rtsp://127.0.0.1/cam RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 5000\r\n\r\n",
       "RTSP/1.0 413 Request Entity Too Large"},
  };
  for (const auto& c : cases) {
    int fd = Dial(relay.server->Address());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(Send(fd, c.request)) << c.name;
    auto got = ReadUntilClosed(fd);
    ASSERT_TRUE(got) << c.name << ": still open";
    EXPECT_EQ(got->substr(0, c.status.size()), c.status) << c.name << ": " << *got;
    ::close(fd);
  }

  // Once the client has proven the credentials, a body of that size is
  // taken.
  int fd = Dial(relay.server->Address());
  ASSERT_GE(fd, 0);
  const std::string auth = "Authorization: Basic " + Base64Encode("hub:pw") + "\r\n";
  ASSERT_TRUE(Send(fd, "GET_PARAMETER rtsp://127.0.0.1/cam RTSP/1.0\r\nCSeq: 1\r\n" + auth + "\r\n"));
  ASSERT_TRUE(Send(fd, "SET_PARAMETER rtsp://127.0.0.1/cam RTSP/1.0\r\nCSeq: 2\r\n" + auth +
                           "Content-Length: 5000\r\n\r\n" + std::string(5000, 'x')));
  std::string answers;
  ASSERT_TRUE(testing::WaitUntil([&] {
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) answers.append(buf, static_cast<size_t>(n));
    return answers.find("CSeq: 2") != std::string::npos;
  })) << answers;
  EXPECT_EQ(answers.find("413"), std::string::npos) << answers;
  ::close(fd);
}

TEST(RTSPServerLimits, ARequestMustBeCompleteWithinTheReadTimeout) {
  Relay relay({.read_timeout = 500ms});
  ASSERT_TRUE(relay.started);
  int fd = Dial(relay.server->Address());
  ASSERT_GE(fd, 0);
  // A byte every 100 ms: every read comes well within the time-out, the
  // request never does.
  ASSERT_TRUE(Send(fd, "OPTIONS * RTSP/1.0\r\nX-Slow: "));
  bool closed = false;
  for (int i = 0; i < 100 && !closed; i++) {
    std::this_thread::sleep_for(100ms);  // the client's pace, not a wait for the server
    char c;
    closed = !Send(fd, "a") || ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
  }
  EXPECT_TRUE(closed);
  ::close(fd);
}

TEST(RTSPServerLimits, TheConnectionCapDropsTheOldestUnauthenticatedFirst) {
  Relay relay({.max_connections = 3});
  ASSERT_TRUE(relay.started);
  const std::string address = relay.server->Address();
  auto open = [&](int fd) {
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
  };
  int a = Dial(address);
  int b = Dial(address);
  ASSERT_TRUE(a >= 0 && b >= 0);
  Reader reader(address);  // the third: it proves the credentials
  ASSERT_TRUE(reader.ok);
  EXPECT_TRUE(open(a) && open(b));
  int c = Dial(address);  // makes room: the oldest unauthenticated goes
  ASSERT_GE(c, 0);
  EXPECT_TRUE(ReadUntilClosed(a).has_value());
  int d = Dial(address);
  ASSERT_GE(d, 0);
  EXPECT_TRUE(ReadUntilClosed(b).has_value());
  EXPECT_TRUE(open(c) && open(d));
  EXPECT_TRUE(reader.Plays(relay));
  for (int fd : {a, b, c, d}) ::close(fd);
}

}  // namespace
}  // namespace brisol::rtsp
