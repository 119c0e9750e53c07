// The command socket against the fake cloud over verified TLS, with the
// tokens in a real store file: the opening frame and upgrade headers, the
// three commands, motion alerts, the refresh after a refused upgrade, the
// reconnect waits, a slow "Sync" that must not cost the connection, Stop
// while a refresh hangs, and the way through a CONNECT proxy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/thread_start.h"
#include "clients/cloud_fixture.h"
#include "clients/core_clients.h"
#include "clients/sync_client.h"
#include "services/sockets/broadcaster.h"
#include "services/sockets/ws_client.h"
#include "support/connect_proxy.h"

namespace brisol::services {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// What the push hub would send to the web pages.
class RecordingBroadcaster : public Broadcaster {
 public:
  void Broadcast(std::string_view action) override { (void)actions.TrySend(std::string(action)); }
  void Broadcast(std::string_view action, const json&) override { Broadcast(action); }
  Chan<std::string> actions{64};
};

// One sync exchange that pushes nothing: a request in the cloud's journal.
class ExchangeSync : public SyncExecutor {
 public:
  explicit ExchangeSync(const core_api::ClientWithResponses& core) : client_(core) {}
  Status Sync(const Ctx& ctx, bool) override {
    auto answer = client_.Sync(ctx, {});
    if (!answer) return Unexpected(answer.error());
    return Ok();
  }

 private:
  clients::SyncClient client_;
};

// Sign-out removes the stored tokens; a refresh exchanges the stored pair.
class StoreAuth : public AuthExecutor {
 public:
  StoreAuth(std::function<void(const std::string&)> add_secret, repositories::AuthRepository* repo)
      : add_secret_(std::move(add_secret)), repo_(repo) {}
  Status Logout(const Ctx& ctx) override { return repo_->Delete(ctx); }
  Result<models::Auth> RefreshToken(const Ctx& ctx) override {
    refreshes++;
    auto [refresh, access] = clients::AuthTokenProvider(repo_)();
    auto fresh = auth_->RefreshToken(ctx, refresh, access);
    if (!fresh) return Unexpected(fresh.error());
    add_secret_(fresh->AccessToken.value_or(""));
    add_secret_(fresh->RefreshToken.value_or(""));
    if (auto st = clients::AuthTokenUpdater(repo_)(fresh->AccessToken.value_or(""), fresh->RefreshToken.value_or(""));
        !st) {
      return Unexpected(st.error());
    }
    return *fresh;
  }
  void Use(const clients::AuthClient* client) { auth_ = client; }
  std::atomic<int> refreshes{0};

 private:
  std::function<void(const std::string&)> add_secret_;
  repositories::AuthRepository* repo_;
  const clients::AuthClient* auth_ = nullptr;
};

// Real time divided by `scale`; remembers every reconnect wait asked for.
class ScaledClock : public Clock {
 public:
  explicit ScaledClock(double scale) : scale_(scale) {}
  WallTime Now() const override { return RealClock().Now(); }
  MonoTime Monotonic() const override { return RealClock().Monotonic(); }
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    return RealClock().AfterFunc(Scaled(d), std::move(fn));
  }
  bool Sleep(const Ctx& ctx, Duration d) override {
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    }
    return RealClock().Sleep(ctx, Scaled(d));
  }
  bool SleepUntil(const Ctx& ctx, MonoTime until) override { return RealClock().SleepUntil(ctx, until); }
  std::vector<int64_t> Sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  Duration Scaled(Duration d) const {
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::nano>(d.count() / scale_));
  }
  double scale_;
  mutable std::mutex mu_;
  std::vector<int64_t> sleeps_;
};

class WSClientIntegration : public clients::CloudIntegration {
 protected:
  void SetUp() override {
    clients::CloudIntegration::SetUp();
    if (HasFatalFailure()) return;
    auth_client_.emplace(clients_->Core());
    auth_.emplace([this](const std::string& secret) { AddSecret(secret); }, auth_repo_.get());
    auth_->Use(&*auth_client_);
    sync_.emplace(clients_->Core());
  }

  std::unique_ptr<WSClient> NewClient(WSClientOptions options = {}, std::string url = {}) {
    options.CAFile = cloud_->Endpoints().ca_file;
    if (options.ReconnectDelay == 5s && options.TimerClock == nullptr) options.ReconnectDelay = 50ms;
    return std::make_unique<WSClient>(url.empty() ? cloud_->Endpoints().commands : url, auth_repo_.get(), &*sync_,
                                      &*auth_, &broadcaster_, clients_->Headers(), options);
  }

  int Count(const std::string& op) { return static_cast<int>(Journal(op).size()); }

  // The open command-socket connections as the cloud sees them.
  json Connections() {
    auto answer = cloud_->Call("GET", "/sockets");
    EXPECT_TRUE(answer) << answer.error().Message();
    json out = json::array();
    if (!answer) return out;
    const json all = json::parse(*answer);
    for (const auto& c : all["connections"]) {
      if (c.value("socket", "") == "commands") out.push_back(c);
    }
    return out;
  }

  int Events(const std::string& kind) {
    auto messages = cloud_->SocketMessages("commands");
    int n = 0;
    for (const auto& m : messages ? *messages : std::vector<testing::SocketMessage>{}) {
      n += m.direction == "event" && m.kind == kind ? 1 : 0;
    }
    return n;
  }

  std::optional<clients::AuthClient> auth_client_;
  std::optional<ExchangeSync> sync_;
  std::optional<StoreAuth> auth_;
  RecordingBroadcaster broadcaster_;
};

std::string Header(const json& headers, std::string_view name) {
  for (const auto& h : headers) {
    std::string k = h[0];
    for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (k == name) return h[1];
  }
  return {};
}

TEST(WSClientReconnectWait, DoublesFromFiveSecondsUpToAMinute) {
  const std::vector<std::pair<int, int64_t>> cases = {{0, 5},  {1, 5},  {2, 10}, {3, 20},
                                                      {4, 40}, {5, 60}, {6, 60}, {50, 60}};
  for (const auto& [attempts, seconds] : cases) {
    EXPECT_EQ(WSClient::ReconnectWait(5s, 60s, attempts), std::chrono::seconds(seconds)) << attempts;
  }
}

TEST_F(WSClientIntegration, HandshakeHeadersCommandsAlertsAndLogout) {
  // Long enough that an alert surely finds the connection down.
  auto client = NewClient({.ReconnectDelay = 1s});
  ASSERT_TRUE(client->Start());
  auto again = client->Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "ws client already running, call Stop() first");
  ASSERT_TRUE(cloud_->WaitForConnection("commands"));
  ASSERT_TRUE(testing::WaitUntil([&] { return client->ConnectionStatus().first; }));

  // The first frame is the handshake, byte for byte.
  auto messages = cloud_->SocketMessages("commands");
  ASSERT_TRUE(messages);
  std::string first;
  for (const auto& m : *messages) {
    if (m.direction == "in" && m.kind == "text") {
      first = m.text;
      break;
    }
  }
  EXPECT_EQ(first, std::string(R"({"protocol":"json","version":1})") + "\x1e");

  // The upgrade carried the bearer token and the standard headers.
  json conns = Connections();
  ASSERT_EQ(conns.size(), 1u);
  const json& headers = conns[0]["headers"];
  EXPECT_EQ(Header(headers, "authorization"), "Bearer " + issued_.access);
  EXPECT_EQ(Header(headers, "x-brisol-platform"), "linux");
  EXPECT_EQ(Header(headers, "x-brisol-access-token"), issued_.access);
  EXPECT_EQ(Header(headers, "x-brisol-request-id").size(), 36u);

  // Motion alerts count from 1, in the record's member order.
  ASSERT_TRUE(client->SendMotionDetected("cam-1"));
  ASSERT_TRUE(cloud_->Call("POST", "/sockets/completions", R"({"error":"no such device","times":1})"));
  ASSERT_TRUE(client->SendMotionDetected("cam-2"));
  ASSERT_TRUE(testing::WaitUntil([&] { return log_.Contains("Backend rejected motionDetected-2: no such device"); }));
  EXPECT_TRUE(log_.Contains("Backend accepted motionDetected-1"));
  messages = cloud_->SocketMessages("commands");
  std::vector<std::string> alerts;
  for (const auto& m : *messages) {
    if (m.direction == "in" && m.text.find("motionDetected") != std::string::npos) alerts.push_back(m.text);
  }
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0], std::string(R"({"arguments":["cam-1"],"invocationId":"motionDetected-1",)"
                                   R"("target":"motionDetected","type":1})") +
                           "\x1e");
  EXPECT_NE(alerts[1].find(R"("invocationId":"motionDetected-2")"), std::string::npos);

  // "Sync" runs a sync round and tells the web pages.
  const int syncs = Count("PostApiV2Sync");
  ASSERT_TRUE(cloud_->Invoke("commands", "Sync"));
  EXPECT_EQ(broadcaster_.actions.RecvFor(10s), "sync");
  EXPECT_EQ(Count("PostApiV2Sync"), syncs + 1);

  // Unknown targets and records that do not parse leave the connection up.
  ASSERT_TRUE(cloud_->Invoke("commands", "Nope"));
  ASSERT_TRUE(cloud_->SendRaw("commands", std::string("{not json") + "\x1e"));
  ASSERT_TRUE(testing::WaitUntil([&] { return log_.Contains("Failed to unmarshal message"); }));
  EXPECT_TRUE(log_.Contains(R"(No handler for target "Nope")"));
  EXPECT_EQ(Connections().size(), 1u);
  EXPECT_EQ(Events("closed"), 0);

  // Down: the alert fails at once and still uses up its number.
  ASSERT_TRUE(cloud_->Disconnect("commands", "reset"));
  ASSERT_TRUE(testing::WaitUntil([&] { return !client->ConnectionStatus().first; }));
  auto down = client->SendMotionDetected("cam-3");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Message(), "not connected");
  ASSERT_TRUE(testing::WaitUntil([&] { return client->ConnectionStatus().first; }));
  ASSERT_TRUE(client->SendMotionDetected("cam-4"));
  ASSERT_TRUE(testing::WaitUntil([&] { return log_.Contains("Backend accepted motionDetected-4"); }));

  // "Logout" signs out, tells the pages, and no reconnect follows the end
  // of the current connection.
  const int opened = Events("open");
  ASSERT_TRUE(cloud_->Invoke("commands", "Logout"));
  EXPECT_EQ(broadcaster_.actions.RecvFor(10s), "logout");
  auto stored = auth_repo_->Get(ctx_);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->has_value());
  EXPECT_EQ(Connections().size(), 1u) << "the hub closed the connection itself";
  ASSERT_TRUE(cloud_->Disconnect("commands", "close"));
  ASSERT_TRUE(testing::WaitUntil([&] { return !client->IsRunning(); }));
  EXPECT_EQ(Events("open"), opened);
  EXPECT_TRUE(client->Stop());
  EXPECT_TRUE(client->Stop());
}

TEST_F(WSClientIntegration, WithoutATokenTheRunEndsAndMayStartAgain) {
  ASSERT_TRUE(auth_repo_->Delete(ctx_));
  auto client = NewClient();
  ASSERT_TRUE(client->Start());
  ASSERT_TRUE(testing::WaitUntil([&] { return !client->IsRunning(); }));
  EXPECT_EQ(log_.Count("No valid access token available, stopping reconnection attempts"), 1);
  const auto last_error = client->ConnectionStatus().second;
  ASSERT_TRUE(last_error);
  EXPECT_TRUE(Is(*last_error, kErrNoAccessToken)) << last_error->Message();
  EXPECT_EQ(Count("CommandsSocket"), 0);
  ASSERT_TRUE(client->Start());
  ASSERT_TRUE(testing::WaitUntil([&] { return !client->IsRunning(); }));
}

// A start while no thread can start (the process's limit on tasks
// reached) fails with the reason and leaves the client stopped, so that the
// next start, once threads can, runs it and connects.
TEST_F(WSClientIntegration, AStartWithoutThreadsFailsAndTheNextOneConnects) {
  auto client = NewClient();
  FailThreadStartsForTesting(true);
  const auto refused = client->Start();
  FailThreadStartsForTesting(false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrThreadStart)) << refused.error().Message();
  EXPECT_FALSE(client->IsRunning());
  ASSERT_TRUE(client->Start());
  EXPECT_TRUE(testing::WaitUntil([&] { return Events("open") == 1; }));
  EXPECT_TRUE(client->Stop());
}

// A cloud that drops the command socket each time it opens: the lines a
// reconnect writes go through the limiter (the first, then one a minute
// with a count), not one per reconnect.
TEST_F(WSClientIntegration, AFlappingCloudWritesEachReconnectLineOnceAMinute) {
  auto client = NewClient();
  ASSERT_TRUE(client->Start());
  constexpr int kDrops = 6;
  for (int i = 1; i <= kDrops; i++) {
    // The cloud lists a socket once it opens but drops only one whose
    // protocol handshake has come: the drop is asked until it takes.
    ASSERT_TRUE(testing::WaitUntil([&] {
      return Events("open") == i && Connections().size() == 1 && client->ConnectionStatus().first;
    })) << i;
    ASSERT_TRUE(testing::WaitUntil([&] { return cloud_->Disconnect("commands", "reset").has_value(); })) << i;
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return Events("open") == kDrops + 1; }));
  EXPECT_TRUE(client->Stop());
  for (const char* line : {"Connecting to WebSocket", "Protocol handshake sent", "WebSocket connected successfully",
                           "Connection lost, attempting to reconnect"}) {
    EXPECT_EQ(log_.Count(line), 1) << line << "\n" << log_.Text();
  }
}

TEST_F(WSClientIntegration, RefusedUpgradeRefreshesOnceAndWaitsDouble) {
  ScaledClock clock(100);
  auto client = NewClient({.TimerClock = &clock});
  ASSERT_TRUE(cloud_->Script({.op = "CommandsSocket", .status = 401}));
  ASSERT_TRUE(client->Start());
  ASSERT_TRUE(cloud_->WaitForConnection("commands"));
  EXPECT_EQ(auth_->refreshes.load(), 1);
  EXPECT_EQ(Count("PostApiAuthRefreshToken"), 1);
  auto upgrades = Journal("CommandsSocket");
  ASSERT_EQ(upgrades.size(), 2u);
  EXPECT_EQ(upgrades[0].status, 401);
  // The second upgrade carried the refreshed token.
  auto stored = auth_repo_->Get(ctx_);
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ(upgrades[1].Header("Authorization"), "Bearer " + (*stored)->AccessToken.value_or(""));
  EXPECT_NE((*stored)->AccessToken.value_or(""), issued_.access);

  // A refusal that does not look like a token problem refreshes nothing;
  // the waits double up to a minute.
  ASSERT_TRUE(cloud_->Script({.op = "CommandsSocket", .times = 0, .status = 503}));
  ASSERT_TRUE(cloud_->Disconnect("commands", "reset"));
  ASSERT_TRUE(testing::WaitUntil([&] { return clock.Sleeps().size() >= 7; }, 20s));
  client->Stop();
  const std::vector<int64_t> expected = {5, 5, 10, 20, 40, 60, 60};
  auto sleeps = clock.Sleeps();
  sleeps.resize(7);
  EXPECT_EQ(sleeps, expected);
  EXPECT_EQ(auth_->refreshes.load(), 1);
}

TEST_F(WSClientIntegration, SlowSyncKeepsTheConnection) {
  // No protocol pings from the cloud: only the pongs to the hub's pings
  // keep the read deadline moving while the sync answer trickles in.
  cloud_.reset();
  auto cloud = testing::FakeCloud::Start({.users = {{clients::kEmail, clients::kPassword}}, .ping_interval = 0});
  ASSERT_TRUE(cloud) << cloud.error().Message();
  cloud_ = std::move(*cloud);
  auto tokens = cloud_->IssueTokens(clients::kEmail);
  ASSERT_TRUE(tokens);
  AddSecret(tokens->access);
  AddSecret(tokens->refresh);
  models::Auth auth;
  auth.AccessToken = tokens->access;
  auth.RefreshToken = tokens->refresh;
  ASSERT_TRUE(auth_repo_->Save(ctx_, auth));
  Connect();
  sync_.emplace(clients_->Core());

  // The deadlines of the hub scaled down tenfold: read 6 s, ping 3 s, and
  // a sync answer that takes 9 s.
  auto client = NewClient({.ReadTimeout = 6s, .PingInterval = 3s});
  ASSERT_TRUE(client->Start());
  ASSERT_TRUE(cloud_->WaitForConnection("commands"));
  const json before = Connections();
  ASSERT_EQ(before.size(), 1u);
  ASSERT_TRUE(cloud_->Script({.op = "PostApiV2Sync", .trickle_ms = 9000}));
  ASSERT_TRUE(cloud_->Invoke("commands", "Sync"));
  ASSERT_TRUE(cloud_->WaitForRequest({.op = "PostApiV2Sync"}));
  // Alerts go out while the command runs.
  ASSERT_TRUE(client->SendMotionDetected("cam-1"));
  ASSERT_TRUE(cloud_->WaitForInvocation("commands", "motionDetected"));
  EXPECT_EQ(broadcaster_.actions.RecvFor(20s), "sync");
  const json after = Connections();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["id"], before[0]["id"]);
  EXPECT_EQ(Events("closed"), 0);
  EXPECT_FALSE(log_.Contains("Connection lost"));
  auto messages = cloud_->SocketMessages("commands");
  int pings = 0;
  for (const auto& m : *messages) pings += m.direction == "in" && m.kind == "ping" ? 1 : 0;
  EXPECT_GE(pings, 2);
  client->Stop();
}

TEST_F(WSClientIntegration, StopReturnsWhileARefreshHangs) {
  ASSERT_TRUE(cloud_->Script({.op = "CommandsSocket", .times = 0, .status = 401}));
  ASSERT_TRUE(cloud_->Script({.op = "PostApiAuthRefreshToken", .hang = true}));
  auto client = NewClient();
  ASSERT_TRUE(client->Start());
  ASSERT_TRUE(cloud_->WaitForRequest({.op = "PostApiAuthRefreshToken"}));
  // The refresh holds no lock that an alert needs.
  auto alert = client->SendMotionDetected("cam-1");
  ASSERT_FALSE(alert);
  EXPECT_EQ(alert.error().Message(), "not connected");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(client->Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_FALSE(client->IsRunning());
}

TEST_F(WSClientIntegration, ConnectsThroughTheProxyOfTheEnvironment) {
  const std::string core = cloud_->Endpoints().core;
  const std::string port = core.substr(core.rfind(':') + 1);
  testing::ConnectProxy proxy("127.0.0.1:" + port);
  ::setenv("https_proxy", proxy.URL().c_str(), 1);
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  // A name the certificate carries and only the proxy resolves.
  auto client = NewClient({}, "wss://fake-cloud.test:" + port + "/api/hub/commands");
  ASSERT_TRUE(client->Start());
  const bool connected = testing::WaitUntil([&] { return client->ConnectionStatus().first; });
  client->Stop();
  ::unsetenv("https_proxy");
  ASSERT_TRUE(connected);
  EXPECT_EQ(proxy.Requests(), std::vector<std::string>{"fake-cloud.test:" + port});
}

}  // namespace
}  // namespace brisol::services
