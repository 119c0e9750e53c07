// The push hub of the local web interface with Beast WebSocket pages on
// loopback: the notices and their framing, the origin check, pages that
// close, talk too much, stop answering pings or read too slowly, and Stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "services/hub/hub_channel_services.h"
#include "services/hub_fixture.h"
#include "services/sockets/notice_coalescer.h"
#include "services/sockets/ws_hub.h"
#include "services/sockets/ws_upgrade.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace brisol::services {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ::brisol::testing::WaitUntil;

// The local API's push route: every connection's request goes to the hub.
class Route {
 public:
  explicit Route(WSHub& hub) : hub_(hub) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket sock(ioc_);
        boost::system::error_code ec;
        acceptor_.accept(sock, ec);
        if (ec || stop_) return;
        beast::flat_buffer buf;
        http::request<http::string_body> req;
        http::read(sock, buf, req, ec);
        if (ec) continue;
        hub_.HandleUpgrade(UpgradeRequest{std::move(sock), std::move(req)});
      }
    });
  }
  ~Route() {
    stop_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  unsigned short Port() const { return port_; }

 private:
  WSHub& hub_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One page: the handshake, then (when asked) a reader thread that keeps the
// frames and answers pings. Writes happen before reading starts.
class Page {
 public:
  Page(unsigned short port, std::string origin = "", std::string host = "") {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).connect({asio::ip::address_v4::loopback(), port}, ec);
    if (ec) return;
    if (!origin.empty()) {
      ws_.set_option(websocket::stream_base::decorator(
          [origin](websocket::request_type& req) { req.set(http::field::origin, origin); }));
    }
    ws_.handshake(response_, host.empty() ? fmt::format("127.0.0.1:{}", port) : host, "/ws", ec);
    ok_ = !ec;
  }
  ~Page() {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
    if (reader_.joinable()) reader_.join();
  }
  bool Ok() const { return ok_; }
  int Status() const { return response_.result_int(); }
  void Send(const std::string& text) { ws_.write(asio::buffer(text)); }
  void CloseWith(websocket::close_code code) { ws_.close(code); }
  void StartReading() {
    reader_ = std::thread([this] {
      for (;;) {
        beast::flat_buffer buf;
        boost::system::error_code ec;
        ws_.read(buf, ec);
        std::lock_guard lock(mu_);
        if (ec) {
          ended_ = true;
          close_frame_ = ec == websocket::error::closed;
          return;
        }
        frames_.push_back(beast::buffers_to_string(buf.data()));
      }
    });
  }
  std::vector<std::string> Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  // The notices of every frame, split on "\n".
  std::vector<std::string> Notices() {
    std::vector<std::string> out;
    for (const auto& f : Frames()) {
      size_t start = 0;
      for (size_t nl = f.find('\n');; nl = f.find('\n', start)) {
        out.push_back(f.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
    }
    return out;
  }
  bool Ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }
  bool EndedWithCloseFrame() {
    std::lock_guard lock(mu_);
    return close_frame_;
  }

 private:
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_{ioc_};
  websocket::response_type response_;
  bool ok_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::vector<std::string> frames_;
  bool ended_ = false;
  bool close_frame_ = false;
};

TEST(WSHub, NoticesReachEveryPage) {
  WSHub hub;
  ASSERT_TRUE(hub.Start());
  ASSERT_TRUE(hub.Start()) << "a running hub is left as it is";
  Route route(hub);
  Page a(route.Port()), b(route.Port(), fmt::format("http://127.0.0.1:{}", route.Port()));
  ASSERT_TRUE(a.Ok() && b.Ok()) << "without an Origin, and with the page's own";
  a.StartReading();
  b.StartReading();
  ASSERT_TRUE(WaitUntil([&] { return hub.ClientCount() == 2; }));
  hub.Broadcast(kBroadcastUpdateStatus, nlohmann::json{{"state", "downloading"}, {"progress", 40}});
  hub.Broadcast(kBroadcastSync);
  for (int i = 0; i < 8; i++) hub.Broadcast(kBroadcastLogout);
  for (Page* p : {&a, &b}) {
    ASSERT_TRUE(WaitUntil([&] { return p->Notices().size() == 10; })) << p->Notices().size();
    auto n = p->Notices();
    EXPECT_EQ(n[0], R"({"action":"updateStatus","data":{"progress":40,"state":"downloading"}})");
    EXPECT_EQ(n[1], R"({"action":"sync"})") << "a notice right after another is kept";
    for (int i = 2; i < 10; i++) EXPECT_EQ(n[i], R"({"action":"logout"})");
  }
  ASSERT_TRUE(hub.Stop());
  ASSERT_TRUE(hub.Stop());
  EXPECT_TRUE(WaitUntil([&] { return a.Ended() && b.Ended(); })) << "Stop closes the pages";
  EXPECT_FALSE(a.EndedWithCloseFrame()) << "without a close frame";
  EXPECT_EQ(hub.ClientCount(), 0u);
}

TEST(WSHub, RefusedUpgrades) {
  ::brisol::testing::LogCapture log;
  WSHub hub;
  ASSERT_TRUE(hub.Start());
  Route route(hub);
  Page other(route.Port(), "http://evil.example:8080");
  EXPECT_FALSE(other.Ok());
  EXPECT_EQ(other.Status(), 403);
  Page elsewhere(route.Port(), fmt::format("http://localhost:{}", route.Port()));
  EXPECT_FALSE(elsewhere.Ok()) << "localhost is not the Host the page used (127.0.0.1)";
  Page upper(route.Port(), fmt::format("http://localhost:{}", route.Port()), fmt::format("LOCALHOST:{}", route.Port()));
  EXPECT_TRUE(upper.Ok()) << "compared without regard to case";
  Page same(route.Port(), fmt::format("http://127.0.0.1:{}", route.Port()));
  EXPECT_TRUE(same.Ok());
  EXPECT_TRUE(log.Contains("Failed to upgrade WebSocket connection: request origin not allowed"));

  ASSERT_TRUE(hub.Stop());
  hub.Broadcast(kBroadcastSync);  // dropped, never waits
  Page late(route.Port());
  EXPECT_FALSE(late.Ok());
  EXPECT_EQ(late.Status(), 503) << "a stopped hub refuses upgrades";
  ASSERT_TRUE(hub.Start());
  Page again(route.Port());
  EXPECT_TRUE(again.Ok()) << "a hub starts again";
}

TEST(WSHub, PagesThatCloseOrTalk) {
  ::brisol::testing::LogCapture log;
  WSHub hub;
  ASSERT_TRUE(hub.Start());
  Route route(hub);
  struct Case {
    std::string name;
    std::function<void(Page&)> act;
    bool logged;
  };
  std::vector<Case> cases = {
      // A closed tab or a reload is no fault: only a close that names a
      // problem is logged (as a warning).
      {"closes normally", [](Page& p) { p.CloseWith(websocket::close_code::normal); }, false},
      {"closes without a code", [](Page& p) { p.CloseWith(websocket::close_code::none); }, false},
      {"goes away", [](Page& p) { p.CloseWith(websocket::close_code::going_away); }, false},
      {"names a protocol error", [](Page& p) { p.CloseWith(websocket::close_code::protocol_error); }, true},
      {"sends 600 bytes", [](Page& p) { p.Send(std::string(600, 'x')); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = log.Count("WebSocket error:");
    Page page(route.Port());
    ASSERT_TRUE(page.Ok());
    ASSERT_TRUE(WaitUntil([&] { return hub.ClientCount() == 1; }));
    page.Send("hello");  // read and thrown away
    c.act(page);
    page.StartReading();
    EXPECT_TRUE(WaitUntil([&] { return hub.ClientCount() == 0; })) << "the page leaves the set at once";
    EXPECT_TRUE(WaitUntil([&] { return page.Ended(); }));
    EXPECT_TRUE(WaitUntil([&] { return log.Count("Client disconnected. Total clients: 0") >= 1; }));
    EXPECT_EQ(log.Count("WebSocket error:") - before, c.logged ? 1 : 0);
  }
}

TEST(WSHub, PagesThatStopAnsweringPingsOrReadingAreDropped) {
  // A pong wait long enough that a loaded test machine's scheduling delay
  // does not drop the answering page.
  WSHub hub({.PongWait = 1s, .PingPeriod = 250ms, .WriteWait = 10s, .SendQueue = 2});
  ASSERT_TRUE(hub.Start());
  Route route(hub);
  Page answering(route.Port()), silent(route.Port());
  ASSERT_TRUE(answering.Ok() && silent.Ok());
  answering.StartReading();  // reading answers the pings
  ASSERT_TRUE(WaitUntil([&] { return hub.ClientCount() == 2; }));
  EXPECT_TRUE(WaitUntil([&] { return hub.ClientCount() == 1; }, 6s)) << "no pong within the wait";
  std::this_thread::sleep_for(3s);  // three pong waits: the answering page stays
  EXPECT_EQ(hub.ClientCount(), 1u);
  EXPECT_FALSE(answering.Ended());
  ASSERT_TRUE(hub.Stop());

  // A page that does not read: its queue of 2 fills behind large notices.
  WSHub slow_hub({.SendQueue = 2});
  ASSERT_TRUE(slow_hub.Start());
  Route slow_route(slow_hub);
  Page slow(slow_route.Port());
  ASSERT_TRUE(slow.Ok());
  ASSERT_TRUE(WaitUntil([&] { return slow_hub.ClientCount() == 1; }));
  const nlohmann::json big = std::string(1 << 20, 'x');
  EXPECT_TRUE(WaitUntil(
      [&] {
        slow_hub.Broadcast(kBroadcastUpdateStatus, big);
        return slow_hub.ClientCount() == 0;
      },
      20s))
      << "dropped once its queue is full";
  slow.StartReading();
  EXPECT_TRUE(WaitUntil([&] { return slow.Ended(); }, 20s));
  EXPECT_FALSE(slow.Frames().empty()) << "what was queued is still written";
  EXPECT_TRUE(slow.EndedWithCloseFrame()) << "then a close frame";
}

// Requests and sends on one timeline (ms): what each request is told.
TEST(NoticeCoalescer, AtMostOneNoticePerWindowAndNoneLost) {
  using Clock = NoticeCoalescer::Clock;
  const Clock::time_point t0{};
  auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  struct Step {
    const char* what;
    bool send;  // false: a request at `ms`; true: the due notice goes out at `ms`
    int ms;
    std::optional<int> due;  // a request's answer
  };
  const std::vector<Step> steps = {
      {"the first request goes at once", false, 0, 0},
      {"a request before that went out is folded into it", false, 0, std::nullopt},
      {"", true, 1, {}},
      {"within the window: at its end", false, 200, 1001},
      {"folded", false, 500, std::nullopt},
      {"folded, however many", false, 999, std::nullopt},
      {"", true, 1001, {}},
      {"the window starts again at that notice", false, 1500, 2001},
      {"", true, 2003, {}},
      {"after a quiet window: at once", false, 5000, 5000},
      {"", true, 5000, {}},
      {"exactly one window later: at once", false, 6000, 6000},
  };
  NoticeCoalescer c(std::chrono::seconds(1));
  for (const Step& step : steps) {
    SCOPED_TRACE(fmt::format("{} ms {}", step.ms, step.what));
    if (step.send) {
      c.Sent(at(step.ms));
      continue;
    }
    auto due = c.Request(at(step.ms));
    if (step.due) {
      ASSERT_TRUE(due.has_value());
      EXPECT_EQ(*due, at(*step.due));
    } else {
      EXPECT_FALSE(due.has_value());
    }
  }
  c.Cancel();
  EXPECT_EQ(c.Request(at(6001)), at(6001)) << "after Cancel nothing is due";
}

TEST(WSHub, ChangeNoticesAreCoalesced) {
  // A window long enough that the burst below fits in it on a loaded machine.
  WSHub hub({.SyncWindow = 2s});
  hub.NotifySync();  // a stopped hub drops it, never waits
  ASSERT_TRUE(hub.Start());
  Route route(hub);
  Page page(route.Port());
  ASSERT_TRUE(page.Ok());
  page.StartReading();
  ASSERT_TRUE(WaitUntil([&] { return hub.ClientCount() == 1; }));
  const auto syncs = [&] {
    auto n = page.Notices();
    return std::count(n.begin(), n.end(), R"({"action":"sync"})");
  };
  for (int i = 0; i < 50; i++) hub.NotifySync();
  ASSERT_TRUE(WaitUntil([&] { return syncs() >= 1; })) << "the first goes at once";
  hub.NotifySync();  // within the window: becomes the one notice at its end
  ASSERT_TRUE(WaitUntil([&] { return syncs() >= 2; }, 20s)) << "the last change of the burst is announced";
  hub.Broadcast(kBroadcastLogout);
  ASSERT_TRUE(WaitUntil([&] { return page.Notices().size() >= 3; }));
  EXPECT_EQ(page.Notices(),
            (std::vector<std::string>{R"({"action":"sync"})", R"({"action":"sync"})", R"({"action":"logout"})"}))
      << "51 requests in one window: two notices";

  ASSERT_TRUE(hub.Stop());

  // A notice due when the hub stops does not hold Stop up.
  WSHub slow({.SyncWindow = 60s});
  ASSERT_TRUE(slow.Start());
  Route slow_route(slow);
  Page slow_page(slow_route.Port());
  ASSERT_TRUE(slow_page.Ok());
  slow_page.StartReading();
  ASSERT_TRUE(WaitUntil([&] { return slow.ClientCount() == 1; }));
  slow.NotifySync();
  ASSERT_TRUE(WaitUntil([&] { return slow_page.Notices().size() == 1; }));
  slow.NotifySync();  // due in a minute
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(slow.Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s) << "Stop cancels the due notice";
}

// A camera renamed on the hub (as the command line does, through the hub
// channel service) is a "sync" notice to the open pages at once, not at the
// next sync; so is a change the cloud brings. Families the pages do not
// show give none.
TEST(WSHub, StoreChangesOfWhatThePagesShowAreNotices) {
  ::brisol::testing::TempDir dir;
  HubStore store;
  ASSERT_NO_FATAL_FAILURE(store.Open(dir.Path()));
  DataServices data(store, nullptr);
  SaveInstallation(store);
  auto hub = data.hubs.CreateHub(Ctx::Background(), "Home");
  ASSERT_TRUE(hub) << hub.error().Message();
  ASSERT_TRUE(data.devices.CreateDeviceAndAddToHub(Ctx::Background(), MakeCamera("Porch", 1), *hub));
  HubChannelService hub_channels(store.session.get(), store.repos.HubChannels.get(), nullptr);

  // A window short enough that every change below is a notice of its own.
  auto pages = std::make_shared<WSHub>(WSHubOptions{.SyncWindow = 1ms});
  ASSERT_TRUE(pages->Start());
  NoticeStoreChanges(*store.notifier, {models::kObjectTypeHubChannel, models::kObjectTypeDevice},
                     notifications::kAnyOrigin, pages);
  Route route(*pages);
  Page page(route.Port());
  ASSERT_TRUE(page.Ok());
  page.StartReading();
  ASSERT_TRUE(WaitUntil([&] { return pages->ClientCount() == 1; }));
  const auto syncs = [&] {
    auto n = page.Notices();
    return std::count(n.begin(), n.end(), R"({"action":"sync"})");
  };

  auto all = hub_channels.GetHubChannels(Ctx::Background());
  ASSERT_TRUE(all && all->size() == 1);
  models::HubChannel porch = all->front();
  porch.Name = "Front door";
  ASSERT_TRUE(hub_channels.UpdateHubChannel(Ctx::Background(), porch, std::nullopt));
  ASSERT_TRUE(WaitUntil([&] { return syncs() >= 1; })) << "the rename is announced";

  auto device = store.repos.Devices->GetAll(Ctx::Background());
  ASSERT_TRUE(device && device->size() == 1);
  device->front().Name = "Porch (from the cloud)";
  ASSERT_TRUE(store.repos.Devices->Update(session::WithOrigin(Ctx::Background(), "sync"), device->front()));
  ASSERT_TRUE(WaitUntil([&] { return syncs() >= 2; })) << "so is a change the sync applied";

  const auto before = syncs();
  models::User user;
  user.Email = "a@b.example";
  ASSERT_TRUE(store.repos.Users->Create(Ctx::Background(), user));
  pages->Broadcast(kBroadcastLogout);
  ASSERT_TRUE(WaitUntil([&] { return page.Notices().size() >= static_cast<size_t>(before) + 1; }));
  EXPECT_EQ(syncs(), before) << "a user record is not on the pages' lists";
  ASSERT_TRUE(pages->Stop());
}

}  // namespace
}  // namespace brisol::services
