// A camera's stored password goes only to the scheme, host, port and user
// name it was saved with. Saves through the local API that move a camera
// elsewhere, by any of its routes, keep none: neither the question the hub
// asks the camera after the save nor its pull of the camera carry the stored
// password to the new place. A save that leaves the address as it was keeps
// the camera pulling. And whatever a password holds, no answer and no log
// line shows a piece of it. A sync answer that moves a camera is held to
// the same rule.
#include <map>

#include "api_harness.h"
#include "app/change_listeners.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "clients/cloud_clients.h"
#include "clients/sync_client.h"
#include "services/hub/rtsp_login_checker.h"
#include "services/media/media_ingest.h"
#include "services/media/media_service.h"
#include "services/media/stream_supervisor.h"
#include "services/sync/sync_service.h"
#include "support/fakecloud.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/testcam.h"

namespace brisol::apitest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kStored = "Stored-Pa55";

// The hub's own supervisor, with the source addresses of every stream set
// the media service loads.
class WatchedSupervisor : public services::StreamSupervisor {
 public:
  explicit WatchedSupervisor(std::shared_ptr<services::StreamSupervisor> real) : real_(std::move(real)) {}

  Result<streaming::HeldStream> Acquire(const Ctx& ctx, const std::string& key, const std::string& source_url,
                                        bool allow_basic) override {
    return real_->Acquire(ctx, key, source_url, allow_basic);
  }
  void Close() override { real_->Close(); }
  std::optional<std::shared_ptr<services::StreamHandle>> GetHandle(const std::string& path) override {
    return real_->GetHandle(path);
  }
  std::optional<services::PullStatus> GetPullStatus(const std::string& path) override {
    return real_->GetPullStatus(path);
  }
  void Load(const std::map<std::string, services::StreamConfig>& configs) override {
    real_->Load(configs);
    std::vector<std::string> sources;
    for (const auto& [path, config] : configs) sources.push_back(config.SourceURL);
    std::lock_guard lock(mu_);
    loads_.push_back(std::move(sources));
  }
  void SetDirectStreamCloser(std::shared_ptr<services::DirectStreamCloser> closer) override {
    real_->SetDirectStreamCloser(std::move(closer));
  }
  void SubscribeEvents(services::EventChannel channel) override { real_->SubscribeEvents(std::move(channel)); }
  void UnsubscribeEvents(const services::EventChannel& channel) override { real_->UnsubscribeEvents(channel); }

  size_t Loads() {
    std::lock_guard lock(mu_);
    return loads_.size();
  }
  // The sources of the last load.
  std::vector<std::string> Sources() {
    std::lock_guard lock(mu_);
    return loads_.empty() ? std::vector<std::string>() : loads_.back();
  }

 private:
  std::shared_ptr<services::StreamSupervisor> real_;
  std::mutex mu_;
  std::vector<std::vector<std::string>> loads_;
};

// A camera on a loopback address that asks every request for a Basic login
// and never takes one: what each request brought is recorded.
struct RecordingCamera {
  explicit RecordingCamera(const std::string& host = "127.0.0.1")
      : server(
            [](const testing::RecordedRequest& r) {
              return testing::CannedReply{
                  .status = 401,
                  .reason = "Unauthorized",
                  .headers = {{"CSeq", r.Header("CSeq")}, {"WWW-Authenticate", "Basic realm=\"camera\""}}};
            },
            {.host = host, .protocol = "RTSP/1.0"}),
        host_port(host + ":" + std::to_string(server.Port())) {}

  // "user:password" of each Basic login sent from request `from` on, and
  // how many requests came.
  std::vector<std::string> Logins(size_t from = 0) const {
    std::vector<std::string> out;
    const auto requests = server.Requests();
    for (size_t i = from; i < requests.size(); ++i) {
      const std::string header = requests[i].Header("Authorization");
      if (!header.starts_with("Basic ")) continue;
      out.push_back(Base64Decode(header.substr(6)).value_or("?"));
    }
    return out;
  }

  testing::HttpTestServer server;
  std::string host_port;
};

// Three recording cameras: 'a', where a camera is added, 'b' at another
// port and 'c' at another host.
struct ThreeCameras {
  ThreeCameras() {
    cams['a'] = std::make_unique<RecordingCamera>();
    cams['b'] = std::make_unique<RecordingCamera>();
    cams['c'] = std::make_unique<RecordingCamera>("127.0.0.2");
  }
  // `text` with "{a}", "{b}" and "{c}" standing for their hosts and ports.
  std::string Place(std::string text) const {
    for (const auto& [name, cam] : cams) {
      const std::string token = std::string("{") + name + "}";
      for (size_t at = text.find(token); at != std::string::npos; at = text.find(token)) {
        text.replace(at, token.size(), cam->host_port);
      }
    }
    return text;
  }
  // How many requests each has had so far.
  std::map<char, size_t> Counts() const {
    std::map<char, size_t> counts;
    for (const auto& [name, cam] : cams) counts[name] = cam->server.RequestCount();
    return counts;
  }
  // Waits until camera `name` was sent `login` ("user:password") since its
  // request `from`.
  bool WaitForLogin(char name, const std::string& login, size_t from = 0) const {
    return testing::WaitUntil(
        [&] {
          auto logins = cams.at(name)->Logins(from);
          return std::find(logins.begin(), logins.end(), login) != logins.end();
        },
        30s);
  }
  // Fails the test for each login holding `password` that a camera was sent
  // since `before`, but for `own` sent to 'a' (by the pull a change ended).
  void ExpectOnlyOwnLogin(const std::map<char, size_t>& before, const std::string& password,
                          const std::string& own) const {
    for (const auto& [name, cam] : cams) {
      for (const std::string& login : cam->Logins(before.at(name))) {
        if (login.find(password) == std::string::npos) continue;
        EXPECT_TRUE(name == 'a' && login == own) << name << " got " << login;
      }
    }
  }

  std::map<char, std::unique_ptr<RecordingCamera>> cams;
};

// The API over a store whose cameras the hub pulls as the daemon does: the
// camera asked after a save that changes its address or login, and the
// media service loading the streams again after each change.
class StoredPasswordIntegration : public ApiHarness {
 protected:
  void StartPulling() {
    services_ = std::make_unique<services::DataServices>(store_, nullptr, nullptr, &logins_);
    auto real = services::NewStreamSupervisor();
    ASSERT_TRUE(real) << real.error().Message();
    supervisor_ = std::make_shared<WatchedSupervisor>(*real);
    media_ = services::NewMediaService(
        {.Supervisor = supervisor_,
         .HubChannels = store_.repos.HubChannels.get(),
         .HubChannelConfigs = store_.repos.HubChannelConfigs.get(),
         .HubProfiles = store_.repos.HubProfiles.get(),
         .Changes = {.Notifier = store_.notifier.get(),
                     .Families = {std::string(models::kObjectTypeHubChannel),
                                  std::string(models::kObjectTypeHubProfile), std::string(models::kObjectTypeProfile),
                                  std::string(models::kObjectTypeDevice)},
                     .QuietPeriod = 100ms,
                     .LongestWait = 1s},
         .HubService = &services_->hubs});
    ingest_ = services::NewMediaIngest(*media_);
    api::Deps deps = Deps();
    deps.Ingest = ingest_.get();
    Start(deps);
    token_ = Login();
    MakeHub();
    ASSERT_TRUE(media_->LoadCurrentHubStreams());
  }
  void TearDown() override {
    ApiHarness::TearDown();
    if (media_) media_->Close();
  }

  json Get(const std::string& path) { return json::parse(Call("GET", path, {}, token_).body); }
  // A stream camera added at `url` with the login (empty: none besides the
  // address's own); its id and its stream's.
  std::pair<std::string, std::string> AddCamera(const std::string& url, const std::string& username,
                                                const std::string& password) {
    json body{{"name", "Gate"}, {"url", url}, {"deviceType", "stream"}};
    if (!username.empty()) body["username"] = username;
    if (!password.empty()) body["password"] = password;
    auto r = Call("POST", "/api/v1/devices", body.dump(), token_);
    EXPECT_EQ(r.status, 201) << r.body;
    const std::string id = json::parse(r.body);
    return {id, Get("/api/v1/devices/" + id)["channels"][0]["profiles"][0]["id"]};
  }
  // Waits for a load of the stream set that pulls from other sources than
  // `before`.
  bool LoadedAnew(size_t loads_before, const std::vector<std::string>& before) {
    return testing::WaitUntil([&] { return supervisor_->Loads() > loads_before && supervisor_->Sources() != before; },
                              30s);
  }
  // A stream camera pulled from camera 'a' with the stored password, saved
  // in its address or as its login; its id and its stream's.
  std::pair<std::string, std::string> AddPulledCamera(const ThreeCameras& cams, bool in_address) {
    return in_address ? AddCamera(cams.Place("rtsp://admin:" + kStored + "@{a}/main"), "", "")
                      : AddCamera(cams.Place("rtsp://{a}/main"), "admin", kStored);
  }
  // After a change that moves the pull: a load from other sources than
  // `sources` (counted `loads` before the change), `target` asked, and no
  // source holding the stored password.
  void ExpectPullFollowed(size_t loads, const std::vector<std::string>& sources, const RecordingCamera& target,
                          size_t asked) {
    ASSERT_TRUE(LoadedAnew(loads, sources));
    ASSERT_TRUE(testing::WaitUntil([&] { return target.server.RequestCount() > asked; }, 30s));
    for (const std::string& source : supervisor_->Sources()) EXPECT_EQ(source.find(kStored), std::string::npos);
  }

  services::RTSPLoginChecker logins_;
  std::shared_ptr<WatchedSupervisor> supervisor_;
  std::shared_ptr<services::MediaService> media_;
  std::unique_ptr<services::MediaIngest> ingest_;
  std::string token_;
};

TEST_F(StoredPasswordIntegration, NeverGoesWhereASaveMovesTheCamera) {
  StartPulling();
  struct Move {
    const char* what;
    bool in_address;  // the password saved in the camera's address, else in its login
    std::string record;
    std::string member;
    std::string to;  // "{a}": the camera's own host and port, "{b}": another port, "{c}": another host
    char target;     // the recording camera the new value names
  };
  const Move moves[] = {
      {"a camera's address, at another port", false, "devices", "url", "rtsp://{b}/main", 'b'},
      {"a camera's address with its masked password, at another port", true, "devices", "url",
       "rtsp://admin:******@{b}/main", 'b'},
      {"a camera's address, at another host", false, "devices", "url", "rtsp://{c}/main", 'c'},
      {"a camera's user name", false, "devices", "username", "viewer", 'a'},
      {"the user name in a camera's address", true, "devices", "url", "rtsp://viewer:******@{a}/main", 'a'},
      {"a stream's address, at another port", false, "profiles", "url", "rtsp://{b}/main", 'b'},
      {"a stream's address with its masked password, at another host", true, "profiles", "url",
       "rtsp://admin:******@{c}/main", 'c'},
  };
  for (const Move& move : moves) {
    SCOPED_TRACE(move.what);
    ThreeCameras cams;
    // Where it was saved, the stored password goes.
    const auto [id, profile_id] = AddPulledCamera(cams, move.in_address);
    ASSERT_TRUE(cams.WaitForLogin('a', "admin:" + kStored));

    const auto before = cams.Counts();
    const size_t loads = supervisor_->Loads();
    const std::vector<std::string> sources = supervisor_->Sources();
    const std::string path = "/api/v1/" + move.record + "/" + (move.record == "devices" ? id : profile_id);
    json record = Get(path);
    record[move.member] = cams.Place(move.to);
    auto saved = Call("PUT", path, record.dump(), token_);
    ASSERT_EQ(saved.status, 200) << saved.body;
    // The pull follows the save, and the camera it names is asked.
    const RecordingCamera& target = *cams.cams[move.target];
    ExpectPullFollowed(loads, sources, target, target.server.RequestCount());
    if (HasFatalFailure()) return;
    // Only the pull that the save ended may still have sent it, and only
    // where it was saved.
    cams.ExpectOnlyOwnLogin(before, kStored, "admin:" + kStored);
    auto stored = store_.repos.Devices->GetByID(Ctx::Background(), id);
    ASSERT_TRUE(stored) << stored.error().Message();
    EXPECT_EQ(stored->Password.value_or(""), "");
    EXPECT_EQ(store_.Sql("SELECT url FROM profiles WHERE id = '" + profile_id + "'").find(kStored), std::string::npos);
    ASSERT_EQ(Call("DELETE", "/api/v1/devices/" + id, {}, token_).status, 200);
  }
}

TEST_F(StoredPasswordIntegration, ASaveThatKeepsTheAddressKeepsTheCameraPulling) {
  auto cam = testing::TestCam::Start({.user = "admin", .password = kStored, .auth = "basic"});
  ASSERT_TRUE(cam) << cam.error().Message();
  StartPulling();
  const std::string in_address = (*cam)->URLWithCredentials();
  for (bool saved_in_address : {false, true}) {
    SCOPED_TRACE(saved_in_address ? "saved in the address" : "saved as the login");
    const auto [id, profile_id] =
        saved_in_address ? AddCamera(in_address, "", "") : AddCamera((*cam)->URL(), "admin", kStored);
    const std::string hub_channel =
        store_.Sql("SELECT id FROM hub_channels WHERE channel_id = (SELECT channel_id FROM profiles WHERE id = '" +
                   profile_id + "')");
    ASSERT_FALSE(hub_channel.empty());
    const std::string stream = hub_channel + "/" + profile_id;
    auto pulled = [&] { return supervisor_->GetPullStatus(stream) == services::PullStatus::kConnected; };
    ASSERT_TRUE(testing::WaitUntil(pulled, 60s));
    // Each saved as read, renamed.
    for (const std::string& path : {"/api/v1/devices/" + id, "/api/v1/profiles/" + profile_id}) {
      SCOPED_TRACE(path);
      const size_t loads = supervisor_->Loads();
      json record = Get(path);
      record["name"] = "Gate renamed";
      auto saved = Call("PUT", path, record.dump(), token_);
      ASSERT_EQ(saved.status, 200) << saved.body;
      // The streams built from the store as it is now (what the change
      // listener does) are the ones pulled: nothing restarts.
      ASSERT_TRUE(media_->LoadCurrentHubStreams());
      EXPECT_EQ(supervisor_->Loads(), loads);
      EXPECT_TRUE(pulled());
    }
    ASSERT_EQ(Call("DELETE", "/api/v1/devices/" + id, {}, token_).status, 200);
  }
}

// The hub's sync with the fake cloud, over the test's store: the user's
// changes recorded and sent by the rounds the test runs.
struct CloudSync {
  void Begin(services::HubStore& store) {
    auto started = testing::FakeCloud::Start({.users = {{"owner@example.com", "pw-Sync-Owner-4"}}});
    ASSERT_TRUE(started) << started.error().Message();
    cloud = std::move(*started);
    auto tokens = cloud->IssueTokens("owner@example.com");
    ASSERT_TRUE(tokens) << tokens.error().Message();
    models::Auth auth;
    if (auto got = store.repos.Auth->Get(Ctx::Background()); got && *got) auth = **got;
    auth.AccessToken = tokens->access;
    auth.RefreshToken = tokens->refresh;
    ASSERT_TRUE(store.repos.Auth->Save(Ctx::Background(), auth));
    auto made = clients::NewCloudClients({
        .BackendURL = cloud->Endpoints().core,
        .PlatformURL = cloud->Endpoints().platform,
        .HTTP = {.CAFile = cloud->Endpoints().ca_file},
        .Installations = store.repos.Installations.get(),
        .Provider = clients::AuthTokenProvider(store.repos.Auth.get()),
        .Updater = clients::AuthTokenUpdater(store.repos.Auth.get()),
    });
    ASSERT_TRUE(made) << made.error().Message();
    clients.emplace(std::move(*made));
    clients->Tokens()->Set(tokens->access);
    client = std::make_unique<clients::SyncClient>(clients->Core());
    exchange = services::NewSyncExchange(*client);
    user_changes = std::make_unique<services::ChangeCounter>(*store.notifier, "user");
    services::SyncServiceDeps deps = services::SyncServiceDepsFrom(store.session.get(), store.repos, exchange.get());
    deps.Changes = app::SubscriptionOf(app::ListenerId::kSync, store.notifier.get());
    // Rounds run when the test says, never by the debounce.
    deps.TimerClock = &clock;
    sync = std::make_unique<services::SyncService>(deps);
    sync->StartListeners(Ctx::Background());
  }
  ~CloudSync() {
    if (sync) sync->Stop();
  }
  // One round, once every user change so far is recorded.
  void Round() {
    ASSERT_TRUE(testing::WaitUntil([&] { return sync->RecordedChanges() >= user_changes->Count(); }));
    auto report = sync->SyncWithReport(Ctx::Background(), false);
    ASSERT_TRUE(report) << report.error().Message();
  }
  // The cloud's copy of the record `id` of `kind`.
  json Record(const std::string& kind, const std::string& id) {
    auto account = cloud->Account();
    EXPECT_TRUE(account) << account.error().Message();
    if (!account) return nullptr;
    const json records = json::parse(*account)[kind];
    for (const json& record : records) {
      if (record.value("id", "") == id) return record;
    }
    return nullptr;
  }

  std::unique_ptr<testing::FakeCloud> cloud;
  std::optional<clients::CloudClients> clients;
  std::unique_ptr<clients::SyncClient> client;
  std::unique_ptr<services::SyncExchange> exchange;
  std::unique_ptr<services::ChangeCounter> user_changes;
  FakeClock clock;
  std::unique_ptr<services::SyncService> sync;
};

// A camera moved elsewhere in the cloud (by another hub of the account, or
// the account's app) comes with the password the hub sent there: stored at
// its new address, it would go to whoever answers there. Unless the record
// brings a new one, the hub keeps none, and its next round tells the cloud.
TEST_F(StoredPasswordIntegration, NeverGoesWhereASyncMovesTheCamera) {
  CloudSync cloud;
  cloud.Begin(store_);
  if (HasFatalFailure()) return;
  StartPulling();
  struct Move {
    const char* what;
    bool in_address;     // the password saved in the camera's address, else in its login
    std::string record;  // the cloud's kind of the record moved
    std::string member;
    std::string to;            // "{a}": the camera's own host and port, "{b}": another port, "{c}": another host
    char target;               // the recording camera the new value names
    std::string new_password;  // what the cloud's record of the camera brings besides, if anything
  };
  const Move moves[] = {
      {"a stream's address, at another port", false, "profiles", "url", "rtsp://{b}/main", 'b', ""},
      {"a stream's address with its password, at another host", true, "profiles", "url",
       "rtsp://admin:" + kStored + "@{c}/main", 'c', ""},
      {"a camera's user name", false, "devices", "username", "viewer", 'a', ""},
      {"a stream's address, at another port, with a new password", false, "profiles", "url", "rtsp://{b}/main", 'b',
       "New-Pa55"},
  };
  for (const Move& move : moves) {
    SCOPED_TRACE(move.what);
    ThreeCameras cams;
    const auto [id, profile_id] = AddPulledCamera(cams, move.in_address);
    ASSERT_TRUE(cams.WaitForLogin('a', "admin:" + kStored));
    cloud.Round();
    if (HasFatalFailure()) return;

    const auto before = cams.Counts();
    const size_t loads = supervisor_->Loads();
    const std::vector<std::string> sources = supervisor_->Sources();
    json moved = cloud.Record(move.record, move.record == "devices" ? id : profile_id);
    ASSERT_TRUE(moved.is_object());
    moved[move.member] = cams.Place(move.to);
    ASSERT_TRUE(cloud.cloud->PutRecord(move.record, moved.dump()));
    if (!move.new_password.empty()) {
      json device = cloud.Record("devices", id);
      device["password"] = move.new_password;
      ASSERT_TRUE(cloud.cloud->PutRecord("devices", device.dump()));
    }
    const RecordingCamera& target = *cams.cams[move.target];
    const size_t asked = target.server.RequestCount();
    cloud.Round();
    if (HasFatalFailure()) return;
    // The pull follows the answer, and the camera it names is asked.
    ExpectPullFollowed(loads, sources, target, asked);
    if (HasFatalFailure()) return;
    // Only the pull that the answer ended may still have sent it, and only
    // where it was saved; a new password goes where the record says.
    cams.ExpectOnlyOwnLogin(before, kStored, "admin:" + kStored);
    if (!move.new_password.empty()) {
      EXPECT_TRUE(cams.WaitForLogin(move.target, "admin:" + move.new_password, before.at(move.target)));
    }
    auto stored = store_.repos.Devices->GetByID(Ctx::Background(), id);
    ASSERT_TRUE(stored) << stored.error().Message();
    EXPECT_EQ(stored->Password.value_or(""), move.new_password);
    EXPECT_EQ(store_.Sql("SELECT url FROM profiles WHERE id = '" + profile_id + "'").find(kStored), std::string::npos);
    // The next round tells the cloud what the hub keeps.
    cloud.Round();
    if (HasFatalFailure()) return;
    auto text = [](const json& record, const char* member) {
      return record.contains(member) && record[member].is_string() ? record[member].get<std::string>() : "";
    };
    EXPECT_EQ(text(cloud.Record("devices", id), "password"), move.new_password);
    EXPECT_EQ(text(cloud.Record("profiles", profile_id), "url").find(kStored), std::string::npos);
    ASSERT_EQ(Call("DELETE", "/api/v1/devices/" + id, {}, token_).status, 200);
  }
}

// Passwords of every awkward character, pasted into addresses or typed for
// an ONVIF camera, through every route that takes one: none of their pieces
// shows in an answer or the log, and an address with a doubled colon or
// two ports is refused for its port.
TEST_F(StoredPasswordIntegration, NoPieceOfAPasswordInAnAnswerOrTheLog) {
  testing::LogCapture log;
  Start();
  token_ = Login();
  MakeHub();
  const std::string passwords[] = {"Qx7k/Wm9p", "Qx7k@Wm9p",  "Qx7k:Wm9p", "Qx7k%Wm9p",
                                   "Qx7k Wm9p", "Qx7k\"Wm9p", "Qx7k'Wm9p", "Qx7k?Wm9p#Zt3"};
  std::string answers;
  auto call = [&](const std::string& method, const std::string& path, const json& body) {
    auto r = Call(method, path, body.dump(), token_);
    answers += r.body + "\n";
    return r;
  };
  for (const std::string& password : passwords) {
    SCOPED_TRACE(password);
    const std::string login = "rtsp://admin:" + password + "@";
    for (const std::string& typo : {login + "127.0.0.1::19401/main", login + "127.0.0.1:19401:554/main"}) {
      auto r = call("POST", "/api/v1/devices", {{"name", "Gate"}, {"url", typo}, {"deviceType", "stream"}});
      ASSERT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(json::parse(r.body).value("field", ""), "url");
      EXPECT_NE(r.body.find("its port"), std::string::npos) << r.body;
    }
    auto added = call("POST", "/api/v1/devices",
                      {{"name", "Gate"}, {"url", login + "127.0.0.1:1/main"}, {"deviceType", "stream"}});
    // Taken as written, but for a "%" that starts no escape.
    ASSERT_EQ(added.status, password.find('%') == std::string::npos ? 201 : 400) << added.body;
    if (added.status == 201) {
      const std::string id = json::parse(added.body);
      json device = Get("/api/v1/devices/" + id);
      answers += device.dump() + "\n";
      const std::string profile_path =
          "/api/v1/profiles/" + device["channels"][0]["profiles"][0]["id"].get<std::string>();
      device["url"] = login + "127.0.0.1:1:2/main";
      EXPECT_EQ(call("PUT", "/api/v1/devices/" + id, device).status, 400);
      json profile = Get(profile_path);
      profile["url"] = login + "127.0.0.1::1/main";
      EXPECT_EQ(call("PUT", profile_path, profile).status, 400);
    }
    // The ONVIF camera's error quotes the address it was asked at, with the
    // password the query was sent with.
    EXPECT_EQ(call("POST", "/api/v1/devices/onvif/add",
                   {{"name", "Porch"},
                    {"hostname", "unreachable"},
                    {"port", "80"},
                    {"username", "admin"},
                    {"password", password}})
                  .status,
              400);
  }
  for (const char* path : {"/api/v1/devices", "/api/v1/profiles", "/api/v1/hub-channels"}) {
    answers += Call("GET", path, {}, token_).body + "\n";
  }
  const std::string logged = log.Text();
  EXPECT_NE(logged.find("Invalid"), std::string::npos) << "the refusals are logged";
  for (std::string_view piece : {"Qx7k", "Wm9p", "Zt3"}) {
    EXPECT_EQ(answers.find(piece), std::string::npos) << piece << " in\n" << answers;
    EXPECT_EQ(logged.find(piece), std::string::npos) << piece << " in\n" << logged;
  }
}

}  // namespace
}  // namespace brisol::apitest
