// What the server serves outside /api/v1: snapshot files beneath their
// folder, the embedded web interface and its fallback, the push socket.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <boost/beast/websocket.hpp>

#include "api_harness.h"
#include "lockfile/lockfile.h"
#include "services/sockets/ws_hub.h"
#include "services/sockets/ws_upgrade.h"
#include "support/log_capture.h"

namespace brisol::apitest {
namespace {

namespace fs = std::filesystem;

// Exercises a running server over HTTP, with the ApiHarness fixture supplying the temporary
// folder, the login and the request helper. A test first lays out the files or dependencies it
// needs, then starts the server, and only then reads port_ or sends requests. The lock test builds
// its own server into server_ because it needs its own listen list, and the last test checks the
// candidate list with no server at all.
class WebIntegration : public ApiHarness {};

TEST_F(WebIntegration, SnapshotsStayBeneathTheirFolder) {
  const std::string snaps = dir_.Join("snapshots");
  fs::create_directories(snaps + "/dev/chan");
  // Four marker bytes plus 1000 fillers make 1004 bytes, the total that the range and HEAD checks
  // below expect.
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(1000, 'j');
  testing::WriteFile(snaps + "/dev/chan/latest.jpg", jpeg);
  testing::WriteFile(dir_.Join("outside.txt"), "secret outside");
  // The target exists, so a 404 for this link can't be put down to a missing file: it has to come
  // from the link leaving the folder.
  fs::create_symlink(dir_.Join("outside.txt"), snaps + "/dev/link.jpg");
  // A relative target resolves from the link's own folder, so this one leads to
  // dev/chan/latest.jpg and stays inside.
  fs::create_symlink("chan/latest.jpg", snaps + "/dev/inner.jpg");
  Start();
  const std::string token = Login();

  // Without a token even an existing snapshot is refused.
  EXPECT_EQ(Call("GET", "/snapshots/dev/chan/latest.jpg").status, 401);
  auto r = Call("GET", "/snapshots/dev/chan/latest.jpg", {}, token);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, jpeg);
  EXPECT_EQ(r.Header("content-type"), "image/jpeg");
  EXPECT_EQ(r.Header("cache-control"), "no-cache, no-store, must-revalidate");
  // The file doesn't change between the two requests, so sending its own timestamp back must give
  // 304.
  const std::string modified = r.Header("last-modified");
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(Call("GET", "/snapshots/dev/chan/latest.jpg", {}, token, {{"If-Modified-Since", modified}}).status, 304);
  // Both ends of a byte range are inclusive: 0-3 is four bytes, not three.
  auto part = Call("GET", "/snapshots/dev/chan/latest.jpg", {}, token, {{"Range", "bytes=0-3"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, jpeg.substr(0, 4));
  EXPECT_EQ(part.Header("content-range"), "bytes 0-3/1004");
  auto head = ::apitest::Conn(port_).Do("HEAD", "/snapshots/dev/chan/latest.jpg",
                                        {{"Authorization", "Bearer " + token}}, {}, true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-length"), "1004");
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(Call("GET", "/snapshots/dev/inner.jpg", {}, token).status, 200) << "a link that stays inside";

  // Both dot-dot forms, plain and percent-encoded, would reach the real outside.txt if followed.
  // The rest are a link leading out, a folder, a missing file and an empty name. All must give the
  // same reply, so a caller can't tell a forbidden target from an absent one.
  for (const char* path :
       {"/snapshots/dev/../../outside.txt", "/snapshots/%2e%2e/outside.txt", "/snapshots/dev/link.jpg",
        "/snapshots/dev/chan", "/snapshots/dev/none.jpg", "/snapshots/"}) {
    auto miss = Call("GET", path, {}, token);
    EXPECT_EQ(miss.status, 404) << path;
    EXPECT_EQ(miss.body, R"({"error":"NOT_FOUND","message":"Snapshot not found"})") << path;
  }
}

TEST_F(WebIntegration, TheWebInterfaceAndItsFallback) {
  Start();
  auto page = Call("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>BriSol Hub</title>"), std::string::npos);
  // Unknown paths get the page itself with 200 and no login, even one that looks like a script
  // file.
  for (const char* path : {"/cameras/abc", "/login", "/assets/missing.js"}) {
    auto r = Call("GET", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, page.body) << path;
  }
  // The style sheet the page names (hashed in a built interface).
  const size_t at = page.body.find("href=\"/assets/");
  ASSERT_NE(at, std::string::npos) << page.body;
  // Skips the six characters of href=" so that the path starts at its leading slash; the next line
  // cuts it at the closing quote.
  const size_t start = at + 6;
  const std::string sheet = page.body.substr(start, page.body.find('"', start) - start);
  ASSERT_TRUE(sheet.ends_with(".css")) << sheet;
  auto css = Call("GET", sheet);
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.Header("content-type"), "text/css; charset=utf-8");
  // The API keeps its own answers: never the page shell.
  auto api = Call("GET", "/api/v1/nope");
  EXPECT_EQ(api.status, 404);
  EXPECT_TRUE(api.Header("content-type").starts_with("application/json"));
  // A known route with the wrong method gives 405 and names the allowed one, unlike the unknown
  // path above.
  auto login_get = Call("GET", "/api/v1/auth/login");
  EXPECT_EQ(login_get.status, 405);
  EXPECT_EQ(login_get.Header("allow"), "POST");
}

TEST_F(WebIntegration, ThePushSocketTakesPagesOfThisHubOnly) {
  services::WSHub hub;
  ASSERT_TRUE(hub.Start());
  auto deps = Deps();
  // The hub is captured by reference, so it must outlive every upgrade the server hands over.
  deps.PushUpgrade = [&hub](services::UpgradeRequest&& up) { hub.HandleUpgrade(std::move(up)); };
  Start(std::move(deps));
  // Built after Start, when port_ is known. It serves as both Host and Origin below, which is what
  // makes that page count as this hub's own.
  const std::string host = "127.0.0.1:" + std::to_string(port_);

  // Any page on the LAN can send these: each is refused, and the log says
  // so once, not once per request.
  testing::LogCapture log(logger::Level::kInfo);
  // The upgrade headers are otherwise complete, leaving the origin as the reason for the 403.
  for (int i = 0; i < 20; ++i) {
    auto foreign = Call("GET", "/ws", {}, {},
                        {{"Origin", "http://evil.example"},
                         {"Connection", "Upgrade"},
                         {"Upgrade", "websocket"},
                         {"Sec-WebSocket-Version", "13"},
                         {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
    EXPECT_EQ(foreign.status, 403);
  }
  EXPECT_EQ(hub.ClientCount(), 0u);
  EXPECT_EQ(log.Count("WebSocket upgrade refused: foreign origin, from 127.0.0.1"), 1) << log.Text();

  namespace websocket = boost::beast::websocket;
  boost::asio::io_context ioc;
  websocket::stream<boost::beast::tcp_stream> ws(ioc);
  ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)});
  ws.next_layer().expires_after(std::chrono::seconds(10));
  // Beast sends no Origin by itself, so the decorator adds it to the handshake request.
  ws.set_option(websocket::stream_base::decorator(
      [&](websocket::request_type& req) { req.set(boost::beast::http::field::origin, "http://" + host); }));
  websocket::response_type res;
  ws.handshake(res, host, "/ws");
  EXPECT_EQ(res.result_int(), 101u);
  // The client can see the 101 before the hub has counted it. Broadcasting without this wait could
  // miss the new socket and leave the read below blocked.
  ASSERT_TRUE(testing::WaitUntil([&] { return hub.ClientCount() == 1; }, std::chrono::seconds(5)));
  hub.Broadcast(services::kBroadcastSync);
  boost::beast::flat_buffer buf;
  ws.read(buf);
  EXPECT_EQ(boost::beast::buffers_to_string(buf.data()), R"({"action":"sync"})");
  // Other requests go on meanwhile.
  EXPECT_EQ(Call("GET", "/api/v1/health").status, 200);
  (void)hub.Stop();
}

}  // namespace
}  // namespace brisol::apitest

namespace brisol::apitest {
namespace {

TEST_F(WebIntegration, TheFallbackPortIsRecordedInTheLockAndUIURLFile) {
  auto lock = lockfile::Acquire(dir_.Path(), "test");
  ASSERT_TRUE(lock) << lock.error().Message();
  // The first candidate is taken.
  boost::asio::io_context ioc;
  // Port 0 lets the system pick a free port. The acceptor binds and listens at once, and holds
  // that port until the test ends.
  boost::asio::ip::tcp::acceptor taken(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const int taken_port = taken.local_endpoint().port();
  auto deps = Deps();
  deps.Lock = lock->get();
  api::Config config;
  // Binding the first entry fails, so the server must move on to the second, which takes any free
  // port.
  config.Listen = {"127.0.0.1:" + std::to_string(taken_port), "127.0.0.1:0"};
  config.Server.AccessLog = false;
  server_ = api::NewLocalServer(std::move(deps), std::move(config));
  ASSERT_TRUE(server_->Start());
  const int port = server_->Port();
  EXPECT_NE(port, taken_port);
  // The lock file and the address file must both carry the port really bound, not the one first
  // asked for.
  EXPECT_EQ(lockfile::Read(dir_.Path()).info.Port, port);
  EXPECT_EQ(testing::ReadFile(dir_.Join("ui-url.txt")), fmt::format("http://localhost:{}/\n", port));
  // Only IPv4 addresses that reach the machine from outside follow localhost.
  const auto urls = api::BuildCandidateURLs(port);
  ASSERT_FALSE(urls.empty());
  EXPECT_EQ(urls.front(), fmt::format("http://localhost:{}/", port));
  // Starts at 1 because localhost is already checked. The rest may hold no loopback, no link-local
  // and no bracketed IPv6 address.
  for (size_t i = 1; i < urls.size(); ++i) {
    EXPECT_FALSE(urls[i].starts_with("http://127.")) << urls[i];
    EXPECT_FALSE(urls[i].starts_with("http://169.254.")) << urls[i];
    EXPECT_EQ(urls[i].find('['), std::string::npos) << urls[i];
  }
}

// The variable belongs to the whole process: it is cleared first so an inherited value can't
// change the defaults, and again at the end so later tests don't see it.
TEST(ListenCandidates, TheEnvironmentReplacesTheFallbackChain) {
  ::unsetenv("BRISOL_LISTEN");
  // Order matters, as candidates are tried from the front; the closing port 0 accepts any free
  // port.
  EXPECT_EQ(api::ListenCandidates(false), (std::vector<std::string>{"0.0.0.0:80", "0.0.0.0:8642", "0.0.0.0:0"}));
  EXPECT_EQ(api::ListenCandidates(true).front(), "0.0.0.0:3001");
  ::setenv("BRISOL_LISTEN", "127.0.0.1:0", 1);
  // The variable's value becomes the only entry, with no default left to fall back on.
  EXPECT_EQ(api::ListenCandidates(false), std::vector<std::string>{"127.0.0.1:0"});
  ::unsetenv("BRISOL_LISTEN");
}

}  // namespace
}  // namespace brisol::apitest
