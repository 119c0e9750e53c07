// The sync round against the fake cloud over HTTPS, with a real store file
// read back through the sqlite3 shell: the skip without a token, the
// debounce of user changes and its longest wait, saves made while an
// exchange runs, the cache of other hubs' streams, the deletion pass with its
// guard of unsent changes and its handling of absent id lists, the
// retirement of orphaned hub channels, and one round at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <set>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/change_listeners.h"
#include "base/clock.h"
#include "base/thread_annotations.h"
#include "clients/cloud_clients.h"
#include "models/timestamp.h"
#include "services/hub_fixture.h"
#include "services/sync/sync_service.h"
#include "support/fakecloud.h"
#include "support/log_capture.h"

namespace brisol::services {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kEmail[] = "owner@example.com";
constexpr char kPassword[] = "pw-Sync-Owner-4";
constexpr char kCameraPassword[] = "cam-Secret-9";

// Holds whoever passes next, once armed, until released.
class Gate {
 public:
  void Arm() {
    MutexLock lock(mu_);
    armed_ = true;
    holding_ = false;
  }
  bool Holding() {
    MutexLock lock(mu_);
    return holding_;
  }
  void Release() {
    MutexLock lock(mu_);
    ++released_;
    cv_.notify_all();
  }
  // Waits until released when armed; passes at once otherwise.
  void Pass() {
    MutexLock lock(mu_);
    if (!armed_) return;
    armed_ = false;
    holding_ = true;
    const uint64_t held_at = released_;
    while (released_ == held_at) cv_.wait(lock.Native());
    holding_ = false;
  }

 private:
  Mutex mu_;
  std::condition_variable cv_;
  bool armed_ GUARDED_BY(mu_) = false;
  bool holding_ GUARDED_BY(mu_) = false;
  uint64_t released_ GUARDED_BY(mu_) = 0;
};

// The store's sync items, with a listener that can be held up: once armed,
// the next item it records waits until released.
class HeldSyncItems : public repositories::SyncItemRepository {
 public:
  explicit HeldSyncItems(repositories::SyncItemRepository& items) : items_(items) {}

  Gate& Held() { return gate_; }

  Result<models::SyncItem> CreateOrUpdateByObjectId(const Ctx& ctx, const std::string& object_id,
                                                    const models::ObjectType& object_type) override {
    gate_.Pass();
    return items_.CreateOrUpdateByObjectId(ctx, object_id, object_type);
  }
  Result<std::vector<models::SyncItem>> GetAllModifiedAfter(const Ctx& ctx, models::Timestamp after) override {
    return items_.GetAllModifiedAfter(ctx, after);
  }
  Result<models::SyncItem> GetByObjectId(const Ctx& ctx, const std::string& object_id) override {
    return items_.GetByObjectId(ctx, object_id);
  }
  Result<models::SyncItem> DeferRetry(const Ctx& ctx, const std::string& object_id,
                                      const models::ObjectType& object_type,
                                      const std::function<models::Timestamp(int count)>& due) override {
    return items_.DeferRetry(ctx, object_id, object_type, due);
  }
  Status ReleaseDueRetries(const Ctx& ctx, models::Timestamp now) override {
    return items_.ReleaseDueRetries(ctx, now);
  }
  Result<std::vector<models::SyncItem>> GetRetrying(const Ctx& ctx) override { return items_.GetRetrying(ctx); }
  Status ClearRetry(const Ctx& ctx, const std::string& object_id) override { return items_.ClearRetry(ctx, object_id); }
  Result<int64_t> LatestRevision(const Ctx& ctx) override { return items_.LatestRevision(ctx); }

 private:
  repositories::SyncItemRepository& items_;
  Gate gate_;
};

// The store's unit of work, whose next transaction waits, once armed, before
// it begins (a writer queued for the store's write lock), or, when told,
// fails without beginning (one that never got it).
class HeldSession : public session::Session {
 public:
  explicit HeldSession(session::Session& session) : session_(session) {}

  Gate& Held() { return gate_; }
  void FailNext() {
    MutexLock lock(mu_);
    fail_next_ = true;
  }

  Result<std::unique_ptr<session::Session>> Begin(const Ctx& ctx) override { return session_.Begin(ctx); }
  Status Commit() override { return session_.Commit(); }
  const Ctx& Context() const override { return session_.Context(); }
  Status Rollback() override { return session_.Rollback(); }
  Status Transaction(const Ctx& ctx, const std::function<Status(const Ctx&)>& work) override {
    gate_.Pass();
    {
      MutexLock lock(mu_);
      if (std::exchange(fail_next_, false)) return Unexpected(Error("database is locked"));
    }
    return session_.Transaction(ctx, work);
  }
  Ctx WithOrigin(const Ctx& ctx, session::Origin origin) const override {
    return session_.WithOrigin(ctx, std::move(origin));
  }

 private:
  session::Session& session_;
  Gate gate_;
  Mutex mu_;
  bool fail_next_ GUARDED_BY(mu_) = false;
};

// The exchange with the cloud, whose next answer, once armed, is held after
// it arrived and before the round goes on with it.
class HeldExchange : public SyncExchange {
 public:
  explicit HeldExchange(SyncExchange& exchange) : exchange_(exchange) {}

  Gate& Held() { return gate_; }

  Result<clients::SyncResponse> Sync(const Ctx& ctx, const clients::SyncRequest& request) override {
    auto answer = exchange_.Sync(ctx, request);
    gate_.Pass();
    return answer;
  }

 private:
  SyncExchange& exchange_;
  Gate gate_;
};

// The system's wall clock, moved by a step the test sets: what every record
// stamp reads while it is installed (models::SetWallClock).
class SteppedWallClock : public Clock {
 public:
  void Step(Duration by) { offset_ += by.count(); }
  WallTime Now() const override { return RealClock().Now() + Duration(offset_.load()); }
  MonoTime Monotonic() const override { return RealClock().Monotonic(); }
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    return RealClock().AfterFunc(d, std::move(fn));
  }
  bool Sleep(const Ctx& ctx, Duration d) override { return RealClock().Sleep(ctx, d); }
  bool SleepUntil(const Ctx& ctx, MonoTime until) override { return RealClock().SleepUntil(ctx, until); }

 private:
  std::atomic<int64_t> offset_{0};
};

class SyncIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cloud = testing::FakeCloud::Start({.users = {{kEmail, kPassword}}});
    ASSERT_TRUE(cloud) << cloud.error().Message();
    cloud_ = std::move(*cloud);
    store_.Open(dir_.Path());
    user_changes_ = std::make_unique<ChangeCounter>(*store_.notifier, "user");
    hub_id_ = SaveInstallation(store_);
    services_ = std::make_unique<DataServices>(store_, &analytics_);

    auto clients = clients::NewCloudClients({
        .BackendURL = cloud_->Endpoints().core,
        .PlatformURL = cloud_->Endpoints().platform,
        .HTTP = {.CAFile = cloud_->Endpoints().ca_file},
        .Installations = store_.repos.Installations.get(),
        .Provider = clients::AuthTokenProvider(store_.repos.Auth.get()),
        .Updater = clients::AuthTokenUpdater(store_.repos.Auth.get()),
    });
    ASSERT_TRUE(clients) << clients.error().Message();
    clients_.emplace(std::move(*clients));
    sync_client_ = std::make_unique<clients::SyncClient>(clients_->Core());
    exchange_ = NewSyncExchange(*sync_client_);
    held_exchange_ = std::make_unique<HeldExchange>(*exchange_);
    StartService();
    auto hub = services_->hubs.CreateHub(ctx_, "Home");
    ASSERT_TRUE(hub) << hub.error().Message();
    WaitRecorded();
  }

  // A new service over the same store, as after a restart of the hub.
  // `items` and `session` in place of the store's when given.
  void StartService(repositories::SyncItemRepository* items = nullptr, session::Session* session = nullptr) {
    if (sync_) {
      WaitRecorded();
      sync_->Stop();
      recorded_before_ = user_changes_->Count();
    }
    SyncServiceDeps deps = SyncServiceDepsFrom(store_.session.get(), store_.repos, held_exchange_.get());
    deps.Changes = app::SubscriptionOf(app::ListenerId::kSync, store_.notifier.get());
    deps.Analytics = &analytics_;
    deps.TimerClock = &clock_;
    if (items != nullptr) deps.SyncItems = items;
    if (session != nullptr) deps.Session = session;
    sync_ = std::make_unique<SyncService>(deps);
    sync_->StartListeners(ctx_);
  }

  void TearDown() override {
    if (held_items_) held_items_->Held().Release();
    held_exchange_->Held().Release();
    if (sync_) sync_->Stop();
    models::SetWallClock(nullptr);
    const std::string log = log_.Text();
    for (const std::string& secret : secrets_) {
      EXPECT_EQ(log.find(secret), std::string::npos) << "a secret reached the log: " << secret;
    }
  }

  void SignIn() {
    auto tokens = cloud_->IssueTokens(kEmail);
    ASSERT_TRUE(tokens) << tokens.error().Message();
    secrets_.insert(secrets_.end(), {tokens->access, tokens->refresh});
    models::Auth auth;
    auth.AccessToken = tokens->access;
    auth.RefreshToken = tokens->refresh;
    ASSERT_TRUE(store_.repos.Auth->Save(ctx_, auth));
    clients_->Tokens()->Set(tokens->access);
  }

  // Waits until the listener has recorded every user change published.
  void WaitRecorded() {
    ASSERT_TRUE(testing::WaitUntil([&] {
      return recorded_before_ + sync_->RecordedChanges() >= user_changes_->Count();
    })) << recorded_before_ + sync_->RecordedChanges()
        << " of " << user_changes_->Count();
  }

  SyncReport Round() {
    WaitRecorded();
    auto report = sync_->SyncWithReport(ctx_, false);
    EXPECT_TRUE(report) << report.error().Message();
    return report ? *report : SyncReport{};
  }

  models::Device AddCamera(const std::string& name) {
    auto camera = services_->devices.CreateDeviceAndAddToHub(ctx_, MakeCamera(name, 1, kCameraPassword), CurrentHub());
    EXPECT_TRUE(camera) << camera.error().Message();
    return camera ? *camera : models::Device{};
  }

  models::Hub CurrentHub() {
    auto hub = services_->hubs.GetCurrentHub(ctx_);
    EXPECT_TRUE(hub && *hub);
    return hub && *hub ? **hub : models::Hub{};
  }

  std::vector<testing::JournalEntry> SyncRequests() {
    auto entries = cloud_->Journal({.op = "PostApiV2Sync"});
    EXPECT_TRUE(entries) << entries.error().Message();
    return entries ? *entries : std::vector<testing::JournalEntry>{};
  }

  // Waits until `n` exchanges were answered and no round is pending.
  void WaitForRounds(size_t n) {
    ASSERT_TRUE(testing::WaitUntil(
        [&] {
          auto entries = SyncRequests();
          size_t answered = 0;
          for (const auto& e : entries) answered += e.answered_ms != 0 ? 1 : 0;
          return answered >= n && sync_->Idle();
        },
        15s));
    EXPECT_EQ(SyncRequests().size(), n);
  }

  // The record of `kind` with `id` in a pushed request body, or null.
  static json Pushed(const testing::JournalEntry& entry, const std::string& kind, const std::string& id) {
    json body = json::parse(entry.body, nullptr, false);
    if (!body.is_object() || !body[kind].is_array()) return nullptr;
    for (const json& record : body[kind]) {
      if (record.value("id", "") == id) return record;
    }
    return nullptr;
  }

  testing::LogCapture log_;
  testing::TempDir dir_;
  std::unique_ptr<testing::FakeCloud> cloud_;
  HubStore store_;
  std::unique_ptr<ChangeCounter> user_changes_;
  RecordingAnalytics analytics_;
  std::unique_ptr<DataServices> services_;
  std::optional<clients::CloudClients> clients_;
  std::unique_ptr<clients::SyncClient> sync_client_;
  std::unique_ptr<SyncExchange> exchange_;
  // The exchange every service of the test uses.
  std::unique_ptr<HeldExchange> held_exchange_;
  FakeClock clock_;
  std::optional<HeldSyncItems> held_items_;
  std::unique_ptr<SyncService> sync_;
  std::string hub_id_;
  // User changes recorded by the services stopped before this one.
  uint64_t recorded_before_ = 0;
  std::vector<std::string> secrets_{kPassword, kCameraPassword};
  const Ctx ctx_ = Ctx::Background();
};

TEST_F(SyncIntegration, SkipsWithoutTokenAndTurnsABurstOfEditsIntoOneRound) {
  const std::string state_before = store_.Sql("SELECT * FROM sync_states");
  auto skipped = sync_->SyncWithReport(ctx_, false);
  ASSERT_TRUE(skipped) << skipped.error().Message();
  EXPECT_TRUE(skipped->Skipped);
  EXPECT_TRUE(log_.Contains("[sync_service]: Skipping sync - no valid backend access token"));
  EXPECT_TRUE(SyncRequests().empty());
  EXPECT_EQ(store_.Sql("SELECT * FROM sync_states"), state_before);

  SignIn();
  // Three renames 1 s apart: one round, 2 s after the third. The changes
  // the hub's creation brought have had their line at info this minute:
  // these are counted, each in a debug line.
  const int info_lines = log_.Count("[INFO][sync_service]: Listener (");
  const int debug_lines = log_.Count("[DEBUG][sync_service]: Listener (");
  for (const char* name : {"A", "B", "C"}) {
    models::Hub named;
    named.Name = name;
    ASSERT_TRUE(services_->hubs.UpdateHub(ctx_, named));
    WaitRecorded();
    if (std::string(name) != "C") clock_.Advance(1s);
  }
  EXPECT_EQ(log_.Count("[INFO][sync_service]: Listener ("), info_lines);
  EXPECT_EQ(log_.Count("[DEBUG][sync_service]: Listener (") - debug_lines, 3);
  clock_.Advance(1900ms);
  EXPECT_EQ(clock_.PendingTimers(), 1u);
  EXPECT_TRUE(SyncRequests().empty());
  clock_.Advance(100ms);
  WaitForRounds(1);
  json hub = Pushed(SyncRequests()[0], "hubs", hub_id_);
  ASSERT_TRUE(hub.is_object()) << SyncRequests()[0].body;
  EXPECT_EQ(hub["name"], "C");
  EXPECT_EQ(store_.Sql("SELECT count(*) FROM sync_states WHERE last_update_time > 0"), "1");

  // A camera removed by the user goes out marked deleted.
  models::Device camera = AddCamera("Porch");
  WaitRecorded();
  clock_.Advance(2s);
  WaitForRounds(2);
  const std::string hub_channel =
      store_.Sql("SELECT id FROM hub_channels WHERE channel_id = '" + camera.Channels[0].ID + "'");
  ASSERT_TRUE(services_->devices.DeleteDevice(ctx_, camera.ID));
  WaitRecorded();
  clock_.Advance(2s);
  WaitForRounds(3);
  json pushed = Pushed(SyncRequests()[2], "devices", camera.ID);
  ASSERT_TRUE(pushed.is_object()) << SyncRequests()[2].body;
  EXPECT_EQ(pushed["deleted"], true);
  EXPECT_EQ(Pushed(SyncRequests()[2], "hubChannels", hub_channel)["deleted"], true);
}

// Changes that never pause for the debounce still reach the cloud: a round
// runs 10 s after the first change of a burst at the latest.
TEST_F(SyncIntegration, ChangesThatKeepComingStillRunARoundEveryTenSeconds) {
  SignIn();
  // A rename every second for 20 s.
  for (int second = 0; second < 20; ++second) {
    SCOPED_TRACE(second);
    models::Hub named;
    named.Name = fmt::format("Home {}", second);
    ASSERT_TRUE(services_->hubs.UpdateHub(ctx_, named));
    WaitRecorded();
    clock_.Advance(1s);
    if (second == 9) {
      // Ten seconds after the first rename, while they go on.
      ASSERT_NO_FATAL_FAILURE(WaitForRounds(1));
      EXPECT_EQ(Pushed(SyncRequests()[0], "hubs", hub_id_)["name"], "Home 9") << SyncRequests()[0].body;
    }
  }
  // The second burst began with the eleventh rename: its round came ten
  // seconds later, with the last one.
  ASSERT_NO_FATAL_FAILURE(WaitForRounds(2));
  EXPECT_EQ(Pushed(SyncRequests()[1], "hubs", hub_id_)["name"], "Home 19") << SyncRequests()[1].body;
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

// Edit storms larger than the listener's queue while the listener is held
// up: the drops cost one warning, as does the listener's reload (a storm
// that comes back within the minute adds no line), and the listener, told
// it missed changes, records every record as changed, so the next round
// sends all of them.
TEST_F(SyncIntegration, AListenerThatMissedChangesHasTheNextRoundSendEveryRecord) {
  held_items_.emplace(*store_.repos.SyncItems);
  StartService(&*held_items_);
  const uint64_t recorded = sync_->RecordedChanges();
  const Ctx user = session::WithOrigin(ctx_, std::string(session::kOriginUser));
  auto add_device = [&](int i) {
    models::Device device;
    device.ID = NewUUID();
    device.Name = fmt::format("storm {}", i);
    EXPECT_TRUE(store_.repos.Devices->CreateOrUpdate(user, device));
    return device.ID;
  };
  const size_t queue = app::ChangeListenerOf(app::ListenerId::kSync).Queue;
  std::vector<std::string> devices;
  for (size_t storm = 1; storm <= 2; ++storm) {
    SCOPED_TRACE(storm);
    held_items_->Held().Arm();
    devices.push_back(add_device(static_cast<int>(devices.size())));
    ASSERT_TRUE(testing::WaitUntil([&] { return held_items_->Held().Holding(); }));
    // The one it holds, a full queue behind it, and fifty more.
    for (size_t i = 1; i <= queue + 50; ++i) devices.push_back(add_device(static_cast<int>(devices.size())));
    held_items_->Held().Release();
    ASSERT_TRUE(testing::WaitUntil([&] { return sync_->RecordedChanges() - recorded == storm * (1 + queue); }, 60s))
        << sync_->RecordedChanges() - recorded;
  }

  EXPECT_EQ(log_.Count("Failed to send event to subscriber for device (Origin: user): channel full or closed"), 1);
  EXPECT_EQ(log_.Count("Change events were lost"), 1);
  SignIn();
  auto report = sync_->SyncWithReport(ctx_, false);
  ASSERT_TRUE(report) << report.error().Message();
  const auto requests = SyncRequests();
  ASSERT_EQ(requests.size(), 1u);
  const json body = json::parse(requests[0].body, nullptr, false);
  ASSERT_TRUE(body.is_object() && body.contains("devices")) << requests[0].body.substr(0, 200);
  std::set<std::string> pushed;
  for (const json& device : body["devices"]) pushed.insert(device.value("id", ""));
  std::vector<std::string> unsent;
  for (const std::string& id : devices) {
    if (!pushed.contains(id)) unsent.push_back(id);
  }
  EXPECT_TRUE(unsent.empty()) << unsent.size() << " of " << devices.size() << " devices not sent";
}

TEST_F(SyncIntegration, AStoreThatCannotBeReadOrAHubWithoutInstallationFailsBeforeTheExchange) {
  SignIn();
  ASSERT_TRUE(store_.repos.Installations->Delete(ctx_));
  auto without = sync_->SyncWithReport(ctx_, false);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().Message(), "no installation record: this hub has no id to synchronise with yet");
  // The stored login cannot be read: a failure, not a signed-out hub.
  store_.Sql("DROP TABLE auths");
  auto unreadable = sync_->SyncWithReport(ctx_, false);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Message().rfind("reading the stored login: ", 0), 0u) << unreadable.error().Message();
  EXPECT_FALSE(log_.Contains("Skipping sync"));
  EXPECT_TRUE(SyncRequests().empty());
  EXPECT_EQ(analytics_.Events("sync_failed").size(), 2u);
}

TEST_F(SyncIntegration, OtherHubsStreamsGoToTheCacheAndFollowRenames) {
  SignIn();
  Round();
  auto other = cloud_->AddHub("Garage", 2);
  ASSERT_TRUE(other) << other.error().Message();
  const json ids = json::parse(*other);
  const std::string other_hub = ids["hubId"];
  SyncReport report = Round();
  EXPECT_GE(report.Received, 11);

  EXPECT_EQ(store_.Sql("SELECT count(*) FROM hubs WHERE id = '" + other_hub + "'"), "0");
  EXPECT_EQ(store_.Sql("SELECT count(*) FROM hub_channels"), "0");
  EXPECT_EQ(store_.Sql("SELECT count(*) FROM hub_profiles"), "0");
  EXPECT_EQ(store_.Sql("SELECT hub_id, hub_name, camera_name, width, height FROM remote_hub_profiles ORDER BY "
                       "camera_name"),
            other_hub + "|Garage|Garage camera 1|1920|1080\n" + other_hub + "|Garage|Garage camera 2|1920|1080");

  // Renamed cloud-side: the hub and one of its cameras.
  json account = json::parse(*cloud_->Account());
  for (json hub : account["hubs"]) {
    if (hub["id"] != other_hub) continue;
    hub["name"] = "Shed";
    ASSERT_TRUE(cloud_->PutRecord("hubs", hub.dump()));
  }
  json hub_channel = account["hubChannels"][0];
  hub_channel["name"] = "Side door";
  ASSERT_TRUE(cloud_->PutRecord("hubChannels", hub_channel.dump()));
  Round();
  EXPECT_EQ(store_.Sql("SELECT DISTINCT hub_name FROM remote_hub_profiles"), "Shed");
  EXPECT_EQ(store_.Sql("SELECT camera_name FROM remote_hub_profiles WHERE hub_channel_id = '" +
                       hub_channel["id"].get<std::string>() + "'"),
            "Side door");

  // The hub is gone cloud-side: so are its cached streams.
  ASSERT_TRUE(cloud_->DeleteRecord("hubs", other_hub));
  Round();
  EXPECT_EQ(store_.Sql("SELECT count(*) FROM remote_hub_profiles"), "0");
  EXPECT_EQ(store_.Sql("SELECT count(*) FROM hubs WHERE id = '" + hub_id_ + "'"), "1");
}

TEST_F(SyncIntegration, CloudDeletionsRemoveRecordsUnlessChangedWhileTheRoundRan) {
  SignIn();
  std::map<std::string, models::Device> cams;
  for (const char* name : {"A", "B", "C", "D", "E"}) cams[name] = AddCamera(name);
  auto channel_of = [&](const char* name) { return cams[name].Channels[0].ID; };
  const std::string a = channel_of("A"), b = channel_of("B"), c = channel_of("C");
  models::Layout layout;
  layout.Name = "Front";
  layout.ChannelOrder = a + "," + b + "," + a + "," + c;
  layout.Channels = std::vector<models::Channel>{cams["A"].Channels[0], cams["B"].Channels[0], cams["C"].Channels[0]};
  ASSERT_TRUE(store_.repos.Layouts->Create(session::WithOrigin(ctx_, "user"), layout));
  Round();

  // Cloud-side: D and E go, and the channels of B and C.
  ASSERT_TRUE(cloud_->DeleteRecord("devices", cams["D"].ID));
  ASSERT_TRUE(cloud_->DeleteRecord("devices", cams["E"].ID));
  ASSERT_TRUE(cloud_->DeleteRecord("channels", b));
  ASSERT_TRUE(cloud_->DeleteRecord("channels", c));
  // E is edited here while the exchange is under way.
  ASSERT_TRUE(cloud_->Script({.op = "PostApiV2Sync", .delay_ms = 1500}));
  const size_t before = SyncRequests().size();
  std::optional<Result<SyncReport>> report;
  std::thread round([&] { report = sync_->SyncWithReport(ctx_, false); });
  ASSERT_TRUE(testing::WaitUntil([&] { return SyncRequests().size() > before; }));
  models::Device edited = cams["E"];
  edited.Name = "E renamed";
  edited.Password.reset();
  ASSERT_TRUE(services_->devices.UpdateDevice(ctx_, edited));
  WaitRecorded();
  round.join();
  ASSERT_TRUE(*report) << report->error().Message();

  EXPECT_EQ(store_.Sql("SELECT name FROM devices ORDER BY name"), "A\nB\nC\nE renamed");
  EXPECT_TRUE(log_.Contains("Keeping " + cams["E"].ID + ": it has local changes the sync did not send"));
  EXPECT_FALSE(log_.Contains("Keeping " + cams["D"].ID));
  EXPECT_EQ(store_.Sql("SELECT count(*) FROM channels WHERE id IN ('" + b + "', '" + c + "')"), "0");
  EXPECT_EQ(store_.Sql("SELECT channel_order FROM layouts"), a);
  // Their hub channels on this hub are retired with their hub profiles, as
  // the user's changes.
  EXPECT_EQ(store_.Sql("SELECT group_concat(deleted) FROM hub_channels WHERE channel_id IN ('" + b + "', '" + c + "')"),
            "1,1");
  const std::string retired_profiles = store_.Sql(
      "SELECT group_concat(hp.deleted) FROM hub_profiles hp JOIN hub_channels hc ON hc.id = hp.hub_channel_id WHERE "
      "hc.channel_id IN ('" +
      b + "', '" + c + "')");
  EXPECT_EQ(retired_profiles, "1,1,1,1");
  EXPECT_EQ(report->value().Retired, 2);

  // The next round sends E and the retirements (and, as the cloud takes
  // them, the retired records go here too).
  const std::string retired_hc = store_.Sql("SELECT id FROM hub_channels WHERE channel_id = '" + b + "'");
  Round();
  const testing::JournalEntry last = SyncRequests().back();
  json e = Pushed(last, "devices", cams["E"].ID);
  ASSERT_TRUE(e.is_object()) << last.body;
  EXPECT_EQ(e["name"], "E renamed");
  EXPECT_EQ(e["password"], kCameraPassword);
  EXPECT_EQ(Pushed(last, "hubChannels", retired_hc)["deleted"], true) << last.body;
  EXPECT_EQ(store_.Sql("SELECT count(*) FROM hub_channels WHERE id = '" + retired_hc + "'"), "0");
  json body = json::parse(last.body);
  int deleted_hub_profiles = 0;
  for (const json& hp : body["hubProfiles"]) deleted_hub_profiles += hp["deleted"] == true ? 1 : 0;
  EXPECT_EQ(deleted_hub_profiles, 4);
}

// What happens to a synced camera while a round's exchange runs (the
// answer has arrived and waits to be stored).
enum class MidExchange {
  // The user's rename, stamped before the round read its batch, whose writer
  // waited for the write lock until the exchange ran.
  kRenameQueuedBeforeTheBatch,
  // The user's rename, stamped and committed while the exchange ran.
  kRename,
  // The same after the wall clock stepped back 30 s.
  kRenameAfterTheClockSteppedBack,
  // A background task notes an address that claims to be the camera.
  kClaimedAddress,
  // The user deletes the camera.
  kDelete,
};

struct MidExchangeCase {
  const char* name;
  MidExchange what;
  // The camera's name the round sends: renamed here before the round, or,
  // when empty, renamed only in the cloud (to kLastName).
  const char* sent;
  // What hub and cloud hold after the answer and the next round: the last
  // save; none for a deleted camera.
  std::optional<std::string> last_name;
  // The answer's transaction fails, so that it is stored record by record.
  bool record_by_record = false;
};

void PrintTo(const MidExchangeCase& c, std::ostream* os) { *os << c.name; }

constexpr char kLastName[] = "Porch B";

class SyncMidExchange : public SyncIntegration, public ::testing::WithParamInterface<MidExchangeCase> {
 protected:
  // Installed by the test; given back by the fixture's TearDown, before it
  // goes.
  SteppedWallClock wall_;
  std::optional<HeldSession> round_session_;
};

TEST_P(SyncMidExchange, TheLastSaveOutlivesTheAnswerAndReachesTheCloud) {
  const MidExchangeCase& c = GetParam();
  SignIn();
  models::Device porch = AddCamera("Porch");
  Round();
  if (c.sent != nullptr) {
    models::Device renamed = porch;
    renamed.Name = c.sent;
    renamed.Password.reset();
    ASSERT_TRUE(services_->devices.UpdateDevice(ctx_, renamed));
  } else {
    json cloud_side = json::parse(*cloud_->Account());
    for (json device : cloud_side["devices"]) {
      if (device["id"] != porch.ID) continue;
      device["name"] = kLastName;
      ASSERT_TRUE(cloud_->PutRecord("devices", device.dump()));
    }
  }
  WaitRecorded();
  models::Device edit = porch;
  edit.Name = kLastName;
  edit.Password.reset();

  // The queued writer stamps its change now and waits at its transaction.
  HeldSession queued_session(*store_.session);
  DeviceService queued({.Session = &queued_session,
                        .Devices = store_.repos.Devices.get(),
                        .Channels = store_.repos.Channels.get(),
                        .Profiles = store_.repos.Profiles.get(),
                        .HubChannels = store_.repos.HubChannels.get(),
                        .HubProfiles = store_.repos.HubProfiles.get(),
                        .Hubs = &services_->hubs});
  std::optional<Result<SyncReport>> report;
  std::jthread writer, round;
  // Whatever ends the test, nothing stays held for the threads to join.
  struct Unhold {
    Gate& a;
    Gate& b;
    ~Unhold() {
      a.Release();
      b.Release();
    }
  } unhold{queued_session.Held(), held_exchange_->Held()};
  if (c.what == MidExchange::kRenameQueuedBeforeTheBatch) {
    queued_session.Held().Arm();
    writer = std::jthread([&] { EXPECT_TRUE(queued.UpdateDevice(ctx_, edit)); });
    ASSERT_TRUE(testing::WaitUntil([&] { return queued_session.Held().Holding(); }));
  }
  models::SetWallClock(&wall_);
  if (c.record_by_record) {
    round_session_.emplace(*store_.session);
    StartService(nullptr, &*round_session_);
    round_session_->FailNext();
  }

  held_exchange_->Held().Arm();
  const size_t before = SyncRequests().size();
  round = std::jthread([&] { report = sync_->SyncWithReport(ctx_, false); });
  ASSERT_TRUE(testing::WaitUntil([&] { return held_exchange_->Held().Holding(); }));
  switch (c.what) {
    case MidExchange::kRenameQueuedBeforeTheBatch:
      queued_session.Held().Release();
      writer.join();
      break;
    case MidExchange::kRenameAfterTheClockSteppedBack:
      wall_.Step(-30s);
      [[fallthrough]];
    case MidExchange::kRename:
      EXPECT_TRUE(services_->devices.UpdateDevice(ctx_, edit));
      break;
    case MidExchange::kClaimedAddress:
      ASSERT_TRUE(store_.repos.Devices->SetClaimedAddress(ctx_, porch.ID, "192.0.2.99:8000"));
      break;
    case MidExchange::kDelete:
      ASSERT_TRUE(services_->devices.DeleteDevice(ctx_, porch.ID));
      break;
  }
  WaitRecorded();
  held_exchange_->Held().Release();
  round.join();
  ASSERT_TRUE(*report) << report->error().Message();
  const auto requests = SyncRequests();
  ASSERT_EQ(requests.size(), before + 1);
  const json sent = Pushed(requests.back(), "devices", porch.ID);
  if (c.sent != nullptr) {
    ASSERT_TRUE(sent.is_object()) << requests.back().body;
    EXPECT_EQ(sent["name"], c.sent);
  } else {
    EXPECT_TRUE(sent.is_null()) << requests.back().body;
  }

  auto here = [&] { return store_.Sql("SELECT name || '|' || deleted FROM devices WHERE id = '" + porch.ID + "'"); };
  EXPECT_EQ(here(), c.last_name ? *c.last_name + "|0" : std::string(c.sent) + "|1") << "after the answer";
  EXPECT_EQ(log_.Contains("storing it record by record"), c.record_by_record);
  const bool kept = log_.Contains("Keeping " + porch.ID + ": it was edited here while the sync ran");
  if (c.what == MidExchange::kClaimedAddress) {
    // Local state, never synchronised: the cloud's rename is stored beside it.
    EXPECT_EQ(store_.Sql("SELECT claimed_address FROM devices WHERE id = '" + porch.ID + "'"), "192.0.2.99:8000");
    EXPECT_FALSE(kept);
  } else {
    EXPECT_TRUE(kept);
  }

  Round();
  const json next = Pushed(SyncRequests().back(), "devices", porch.ID);
  if (c.what == MidExchange::kClaimedAddress) {
    EXPECT_TRUE(next.is_null()) << SyncRequests().back().body;
  } else {
    ASSERT_TRUE(next.is_object()) << "the change was not sent: " << SyncRequests().back().body;
    if (c.last_name) {
      EXPECT_EQ(next["name"], *c.last_name);
    } else {
      EXPECT_EQ(next["deleted"], true);
    }
  }
  EXPECT_EQ(here(), c.last_name ? *c.last_name + "|0" : "") << "after the next round";
  json cloud_record;
  const json account = json::parse(*cloud_->Account());
  for (const json& device : account["devices"]) {
    if (device["id"] == porch.ID) cloud_record = device;
  }
  ASSERT_TRUE(cloud_record.is_object());
  if (c.last_name) {
    EXPECT_EQ(cloud_record["name"], *c.last_name);
    EXPECT_NE(cloud_record.value("deleted", false), true);
  } else {
    EXPECT_EQ(cloud_record.value("deleted", false), true);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Edits, SyncMidExchange,
    ::testing::Values(
        MidExchangeCase{"RenameQueuedBeforeTheBatch", MidExchange::kRenameQueuedBeforeTheBatch, "Porch A", kLastName},
        MidExchangeCase{"Rename", MidExchange::kRename, "Porch A", kLastName},
        MidExchangeCase{"RenameAfterTheClockSteppedBack", MidExchange::kRenameAfterTheClockSteppedBack, "Porch A",
                        kLastName},
        MidExchangeCase{"ClaimedAddressOfACameraRenamedInTheCloud", MidExchange::kClaimedAddress, nullptr, kLastName},
        MidExchangeCase{"Delete", MidExchange::kDelete, "Porch A", std::nullopt},
        MidExchangeCase{"RenameQueuedBeforeTheBatchAnswerStoredRecordByRecord",
                        MidExchange::kRenameQueuedBeforeTheBatch, "Porch A", kLastName, true},
        MidExchangeCase{"ClaimedAddressAnswerStoredRecordByRecord", MidExchange::kClaimedAddress, nullptr, kLastName,
                        true}),
    [](const ::testing::TestParamInfo<MidExchangeCase>& row) { return std::string(row.param.name); });

TEST_F(SyncIntegration, AbsentDeviceListDeletesNothingAndAnEmptyOneDeletesAll) {
  SignIn();
  models::Device a = AddCamera("A"), b = AddCamera("B");
  Round();
  ASSERT_TRUE(cloud_->DeleteRecord("devices", a.ID));
  ASSERT_TRUE(cloud_->ScriptSync(R"({"omitIdLists": ["deviceIds", "hubIds"]})"));
  Round();
  EXPECT_EQ(store_.Sql("SELECT count(*) FROM devices"), "2");
  EXPECT_TRUE(log_.Contains("Sync answer left out \"deviceIds\"; skipping device deletions"));
  EXPECT_TRUE(log_.Contains("Sync answer left out \"hubIds\"; skipping hub deletions"));

  ASSERT_TRUE(cloud_->DeleteRecord("devices", b.ID));
  SyncReport report = Round();
  EXPECT_EQ(store_.Sql("SELECT count(*) FROM devices"), "0");
  EXPECT_EQ(report.Deleted, 2);
  EXPECT_EQ(store_.Sql("SELECT count(*) FROM hubs"), "1");
}

TEST_F(SyncIntegration, RejectedRecordsAreReportedAndLayoutsPushTheirOrder) {
  auto unsynced = sync_->CurrentHubSynced(ctx_);
  ASSERT_TRUE(unsynced);
  EXPECT_FALSE(*unsynced);
  SignIn();
  models::Device a = AddCamera("A"), b = AddCamera("B");
  ASSERT_TRUE(services_->devices.DeleteDevice(ctx_, b.ID));
  const std::string unknown = NewUUID();
  models::Layout layout;
  layout.Name = "Front";
  layout.ChannelOrder = a.Channels[0].ID + "," + b.Channels[0].ID + "," + unknown;
  ASSERT_TRUE(store_.repos.Layouts->Create(session::WithOrigin(ctx_, "user"), layout));
  ASSERT_TRUE(cloud_->ScriptSync(json{{"rejectIds", {a.ID, a.Channels[0].ID}}}.dump()));
  SyncReport report = Round();
  EXPECT_EQ(report.Rejected, 2);
  EXPECT_EQ(log_.Count("[sync_service]: Backend rejected a record: "), 2);
  EXPECT_TRUE(log_.Contains("Sync completed with 2 rejected record(s); the rest of the batch was applied"));
  auto failed = analytics_.Events("sync_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(PropText(failed[0].props, "error_message").rfind("2 record(s) rejected: [", 0), 0u);
  EXPECT_EQ(store_.Sql("SELECT count(*) FROM sync_states WHERE last_update_time > 0"), "1");
  auto synced = sync_->CurrentHubSynced(ctx_);
  ASSERT_TRUE(synced);
  EXPECT_TRUE(*synced);

  // The order's ids, less the channel deleted here; an id unknown here stays.
  json pushed = Pushed(SyncRequests().back(), "layouts", layout.ID);
  ASSERT_TRUE(pushed.is_object());
  EXPECT_EQ(pushed["channelIds"], json({a.Channels[0].ID, unknown}));

  // What the cloud did not take is kept (its hub channel is not retired)
  // and goes out again with the next round, which the cloud takes.
  const std::string channel = a.Channels[0].ID;
  auto live = [&](const std::string& table, const std::string& column, const std::string& id) {
    return store_.Sql("SELECT count(*) FROM " + table + " WHERE " + column + " = '" + id + "' AND deleted = 0");
  };
  EXPECT_EQ(live("devices", "id", a.ID), "1");
  EXPECT_EQ(live("channels", "id", channel), "1");
  EXPECT_EQ(live("hub_channels", "channel_id", channel), "1");
  EXPECT_TRUE(log_.Contains("Keeping " + a.ID + ": the cloud did not take it in this round"));
  // The deletion it took goes here in the same round.
  EXPECT_FALSE(log_.Contains("Keeping " + b.ID));
  EXPECT_EQ(store_.Sql("SELECT count(*) FROM devices WHERE id = '" + b.ID + "'"), "0");
  Round();
  const testing::JournalEntry again = SyncRequests().back();
  EXPECT_TRUE(Pushed(again, "devices", a.ID).is_object()) << again.body;
  EXPECT_TRUE(Pushed(again, "channels", channel).is_object()) << again.body;
  EXPECT_EQ(json::parse(again.body)["hubChannels"].dump().find("\"deleted\":true"), std::string::npos) << again.body;
  Round();
  EXPECT_EQ(live("devices", "id", a.ID), "1");
  EXPECT_EQ(live("hub_channels", "channel_id", channel), "1");
  auto account = cloud_->Account();
  ASSERT_TRUE(account);
  EXPECT_NE(account->find(a.ID), std::string::npos);
}

TEST_F(SyncIntegration, WhatTheCloudDidNotTakeIsSentAgainAfterAGrowingPause) {
  SignIn();
  models::Device gone = AddCamera("Gone");
  WaitRecorded();
  clock_.Advance(2s);
  WaitForRounds(1);
  // A deletion and a new camera, both refused by the next two exchanges.
  ASSERT_TRUE(services_->devices.DeleteDevice(ctx_, gone.ID));
  models::Device fresh = AddCamera("Fresh");
  WaitRecorded();
  ASSERT_TRUE(cloud_->ScriptSync(json{{"rejectIds", {gone.ID, fresh.ID}}, {"times", 2}}.dump()));
  clock_.Advance(2s);
  WaitForRounds(2);
  auto sent = [&](const std::string& id) { return Pushed(SyncRequests().back(), "devices", id); };
  ASSERT_TRUE(sent(gone.ID).is_object()) << SyncRequests().back().body;
  EXPECT_EQ(sent(gone.ID)["deleted"], true);
  EXPECT_TRUE(sent(fresh.ID).is_object());
  EXPECT_EQ(analytics_.Events("sync_failed").size(), 1u);

  // The first retry goes with the next round; refused again, the next one
  // waits a minute.
  Round();
  EXPECT_EQ(sent(gone.ID)["deleted"], true) << SyncRequests().back().body;
  EXPECT_TRUE(sent(fresh.ID).is_object());
  EXPECT_EQ(analytics_.Events("sync_failed").size(), 2u);
  EXPECT_TRUE(
      log_.Contains("The cloud did not take device " + gone.ID + " (2 times in a row); it is sent again in 1m0s"));
  Round();
  EXPECT_TRUE(sent(gone.ID).is_null()) << SyncRequests().back().body;
  EXPECT_TRUE(sent(fresh.ID).is_null());
  EXPECT_EQ(analytics_.Events("sync_failed").size(), 2u);
  // Meanwhile both stay as they are here: the new camera although the cloud
  // does not list it, the deleted one soft-deleted.
  auto rows = [&](const std::string& id) { return store_.Sql("SELECT deleted FROM devices WHERE id = '" + id + "'"); };
  EXPECT_EQ(rows(fresh.ID), "0");
  EXPECT_EQ(rows(gone.ID), "1");

  // The pause outlives a restart of the hub.
  StartService();
  clock_.Advance(59s);
  Round();
  EXPECT_TRUE(sent(gone.ID).is_null()) << SyncRequests().back().body;
  clock_.Advance(1s);
  const int kept = log_.Count("Keeping " + gone.ID);
  Round();
  EXPECT_EQ(sent(gone.ID)["deleted"], true) << SyncRequests().back().body;
  EXPECT_TRUE(sent(fresh.ID).is_object());
  EXPECT_EQ(analytics_.Events("sync_failed").size(), 2u);

  // Taken this time: the deletion reached the cloud, and the round that took
  // it removes the camera here too, without saying it kept it.
  json account = json::parse(*cloud_->Account());
  std::map<std::string, bool> deleted;
  for (const json& d : account["devices"]) deleted[d["id"]] = d.value("deleted", false);
  EXPECT_EQ(deleted, (std::map<std::string, bool>{{gone.ID, true}, {fresh.ID, false}}));
  EXPECT_EQ(rows(gone.ID), "");
  EXPECT_EQ(log_.Count("Keeping " + gone.ID), kept);
  // Nothing is sent again.
  Round();
  EXPECT_TRUE(sent(gone.ID).is_null());
  EXPECT_TRUE(sent(fresh.ID).is_null());
  EXPECT_EQ(rows(fresh.ID), "0");
}

TEST_F(SyncIntegration, CallsDuringARoundShareOneFollowUpRound) {
  SignIn();
  AddCamera("Porch");
  Round();
  const size_t before = SyncRequests().size();
  ASSERT_TRUE(cloud_->Script({.op = "PostApiV2Sync", .times = 2, .delay_ms = 3000}));

  std::atomic<bool> stop{false};
  std::vector<int64_t> seen;
  std::thread watcher([&] {
    while (!stop) {
      if (auto state = store_.repos.SyncStates->GetSyncState(ctx_)) seen.push_back(state->LastUpdateTime);
      std::this_thread::sleep_for(20ms);
    }
  });
  std::vector<std::optional<Result<SyncReport>>> results(3);
  std::thread first([&] { results[0] = sync_->SyncWithReport(ctx_, false); });
  ASSERT_TRUE(testing::WaitUntil([&] { return SyncRequests().size() > before; }));
  // A cloud-side change while the first exchange is held.
  const std::string cloud_camera = NewUUID();
  ASSERT_TRUE(
      cloud_->PutRecord("devices", json{{"id", cloud_camera}, {"name", "Cloud"}, {"deviceType", "camera"}}.dump()));
  std::thread second([&] { results[1] = sync_->SyncWithReport(ctx_, false); });
  std::thread third([&] { results[2] = sync_->SyncWithReport(ctx_, false); });
  first.join();
  second.join();
  third.join();
  stop = true;
  watcher.join();

  for (const auto& r : results) ASSERT_TRUE(r && *r) << (r ? r->error().Message() : "no result");
  auto requests = SyncRequests();
  ASSERT_EQ(requests.size(), before + 2);
  const auto& one = requests[before];
  const auto& two = requests[before + 1];
  EXPECT_GE(two.time_ms, one.answered_ms) << "the exchanges overlapped";
  EXPECT_EQ(results[1]->value().Received, results[2]->value().Received);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(store_.Sql("SELECT name FROM devices WHERE id = '" + cloud_camera + "'"), "Cloud");
}

}  // namespace
}  // namespace brisol::services

namespace brisol::services {
namespace {

// A record of the cloud's answer that the hub's field checks refuse (a
// stream address that is no address) is not stored: the hub keeps its own
// copy, says which record it left out and why, and stores the rest of the
// answer.
TEST_F(SyncIntegration, NonsenseFromTheCloudIsNotStoredAndTheRestOfTheAnswerIs) {
  SignIn();
  const models::Device porch = AddCamera("Porch");
  Round();
  const std::string main_id = porch.Channels[0].Profiles[0].ID;
  const std::string sub_id = porch.Channels[0].Profiles[1].ID;
  const std::string main_url = porch.Channels[0].Profiles[0].URL;

  json account = json::parse(*cloud_->Account());
  for (json profile : account["profiles"]) {
    if (profile["id"] == main_id) profile["url"] = "hello world";
    if (profile["id"] == sub_id) profile["url"] = "rtsp://192.0.2.21:554/sub1";
    if (profile["id"] == main_id || profile["id"] == sub_id) {
      ASSERT_TRUE(cloud_->PutRecord("profiles", profile.dump()));
    }
  }
  for (json device : account["devices"]) {
    if (device["id"] != porch.ID) continue;
    device["name"] = "Porch 2";
    ASSERT_TRUE(cloud_->PutRecord("devices", device.dump()));
  }
  Round();

  EXPECT_EQ(store_.Sql("SELECT url FROM profiles WHERE id = '" + main_id + "'"), main_url);
  EXPECT_EQ(store_.Sql("SELECT url FROM profiles WHERE id = '" + sub_id + "'"), "rtsp://192.0.2.21:554/sub1");
  EXPECT_EQ(store_.Sql("SELECT name FROM devices WHERE id = '" + porch.ID + "'"), "Porch 2");
  EXPECT_NE(log_.Text().find("Not storing the cloud's profile " + main_id +
                             " (the hub keeps its own): url \"hello world\" is not an address"),
            std::string::npos)
      << log_.Text();
}

// Each record of an answer stands alone: one the hub cannot read (an id
// that is no UUID), a device without a name or a kind and a second record
// with an id already taken are left out with one line each, and the rest is
// stored. A record whose write fails is logged too, and the round's mark
// stays where it was: the next round asks for it again and stores it.
TEST_F(SyncIntegration, EachRecordOfAnAnswerStandsAlone) {
  SignIn();
  Round();
  const std::string good = "1b4e28ba-2fa1-4d3b-9c5a-00000000a001";
  const std::string failing = "1b4e28ba-2fa1-4d3b-9c5a-00000000a002";
  const std::string no_name = "1b4e28ba-2fa1-4d3b-9c5a-00000000a003";
  const std::string no_type = "1b4e28ba-2fa1-4d3b-9c5a-00000000a004";
  auto device = [](const std::string& id, const json& name, const json& type) {
    return json{{"id", id},          {"name", name},       {"deviceType", type}, {"url", "rtsp://192.0.2.9:554/live"},
                {"createdAt", 1000}, {"modifiedAt", 1000}, {"deleted", false}};
  };
  ASSERT_TRUE(cloud_->PutRecord("devices", device(good, "Shed", "camera").dump()));
  ASSERT_TRUE(cloud_->PutRecord("devices", device(failing, "Barn", "camera").dump()));
  const json nonsense = json::array({device("not-a-uuid", "Loft", "camera"), device(no_name, nullptr, "camera"),
                                     device(no_type, "Attic", nullptr), device(good, "Shed again", "camera")});
  ASSERT_TRUE(cloud_->ScriptSync(json{{"extraRecords", {{"devices", nonsense}}}}.dump()));
  // The store refuses to write one record of the answer.
  store_.Sql("CREATE TRIGGER refuse_barn BEFORE INSERT ON devices WHEN NEW.id = '" + failing +
             "' BEGIN SELECT RAISE(ABORT, 'the disk said no'); END;");
  Round();

  EXPECT_EQ(store_.Sql("SELECT name FROM devices WHERE id = '" + good + "'"), "Shed");
  EXPECT_EQ(store_.Sql("SELECT count(*) FROM devices WHERE id IN ('" + failing + "', '" + no_name + "', '" + no_type +
                       "') OR name = 'Loft'"),
            "0");
  const struct {
    std::string line;
  } lines[] = {
      {"Not storing the cloud's device \"not-a-uuid\" (the hub keeps its own): "},
      {"Not storing the cloud's device " + no_name + " (the hub keeps its own): name is required"},
      {"Not storing the cloud's device " + no_type + " (the hub keeps its own): deviceType is required"},
      {"Not storing the cloud's device " + good + " (the hub keeps its own): id is given to more than one record"},
      {"failed to save device " + failing + ": "},
  };
  for (const auto& l : lines) EXPECT_EQ(log_.Count(l.line), 1) << l.line << "\n" << log_.Text();

  store_.Sql("DROP TRIGGER refuse_barn");
  Round();
  EXPECT_EQ(store_.Sql("SELECT name FROM devices WHERE id = '" + failing + "'"), "Barn");
  const auto requests = SyncRequests();
  ASSERT_GE(requests.size(), 3u);
  auto mark = [&](size_t from_end) {
    return json::parse(requests[requests.size() - from_end].body).value("timestamp", int64_t{-1});
  };
  EXPECT_EQ(mark(1), mark(2)) << "the round after the failed write asks from the same mark";
  Round();
  EXPECT_GT(json::parse(SyncRequests().back().body).value("timestamp", int64_t{-1}), mark(1));
}

}  // namespace
}  // namespace brisol::services
