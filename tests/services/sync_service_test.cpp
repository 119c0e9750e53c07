// The sync round against the fake cloud over HTTPS, with a real store file
// read back through the sqlite3 shell: the skip without a token, the
// debounce of user changes, the cache of other hubs' streams, the deletion
// pass with its guard of unsent changes and its handling of absent id
// lists, the retirement of orphaned hub channels, and one round at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/change_listeners.h"
#include "base/clock.h"
#include "clients/cloud_clients.h"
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

// The store's sync items, with a listener that can be held up: once armed,
// the next item it records waits until released.
class HeldSyncItems : public repositories::SyncItemRepository {
 public:
  explicit HeldSyncItems(repositories::SyncItemRepository& items) : items_(items) {}

  // The next record written is held until Release.
  void Arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
    holding_ = false;
  }
  bool Holding() const {
    std::lock_guard lock(mu_);
    return holding_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }

  Result<models::SyncItem> CreateOrUpdateByObjectId(const Ctx& ctx, const std::string& object_id,
                                                    const models::ObjectType& object_type) override {
    {
      std::unique_lock lock(mu_);
      if (armed_) {
        armed_ = false;
        holding_ = true;
        const uint64_t held_at = released_;
        cv_.wait(lock, [&] { return released_ != held_at; });
      }
    }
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

 private:
  repositories::SyncItemRepository& items_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  bool holding_ = false;
  uint64_t released_ = 0;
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
    StartService();
    auto hub = services_->hubs.CreateHub(ctx_, "Home");
    ASSERT_TRUE(hub) << hub.error().Message();
    WaitRecorded();
  }

  // A new service over the same store, as after a restart of the hub;
  // `items` in place of the store's sync items.
  void StartService(repositories::SyncItemRepository* items = nullptr) {
    if (sync_) {
      WaitRecorded();
      sync_->Stop();
      recorded_before_ = user_changes_->Count();
    }
    SyncServiceDeps deps = SyncServiceDepsFrom(store_.session.get(), store_.repos, exchange_.get());
    deps.Changes = app::SubscriptionOf(app::ListenerId::kSync, store_.notifier.get());
    deps.Analytics = &analytics_;
    deps.TimerClock = &clock_;
    if (items != nullptr) deps.SyncItems = items;
    sync_ = std::make_unique<SyncService>(deps);
    sync_->StartListeners(ctx_);
  }

  void TearDown() override {
    if (held_items_) held_items_->Release();
    if (sync_) sync_->Stop();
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
    held_items_->Arm();
    devices.push_back(add_device(static_cast<int>(devices.size())));
    ASSERT_TRUE(testing::WaitUntil([&] { return held_items_->Holding(); }));
    // The one it holds, a full queue behind it, and fifty more.
    for (size_t i = 1; i <= queue + 50; ++i) devices.push_back(add_device(static_cast<int>(devices.size())));
    held_items_->Release();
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

TEST_F(SyncIntegration, AnEditMadeWhileTheExchangeRunsOutlivesTheAnswerAndIsSentNext) {
  SignIn();
  // The answer of the held round carries the camera as the round sent it.
  models::Device porch = AddCamera("Porch");
  ASSERT_TRUE(cloud_->Script({.op = "PostApiV2Sync", .delay_ms = 1500}));
  const size_t before = SyncRequests().size();
  std::optional<Result<SyncReport>> report;
  std::thread round([&] { report = sync_->SyncWithReport(ctx_, false); });
  ASSERT_TRUE(testing::WaitUntil([&] { return SyncRequests().size() > before; }));
  models::Device edited = porch;
  edited.Name = "Porch moved";
  edited.Host = "192.0.2.7";
  edited.Password.reset();
  ASSERT_TRUE(services_->devices.UpdateDevice(ctx_, edited));
  round.join();
  ASSERT_TRUE(*report) << report->error().Message();
  ASSERT_EQ(Pushed(SyncRequests().back(), "devices", porch.ID)["name"], "Porch") << "the edit was not made mid-round";

  EXPECT_EQ(store_.Sql("SELECT name || ' ' || host FROM devices WHERE id = '" + porch.ID + "'"),
            "Porch moved 192.0.2.7");
  Round();
  json sent = Pushed(SyncRequests().back(), "devices", porch.ID);
  ASSERT_TRUE(sent.is_object()) << SyncRequests().back().body;
  EXPECT_EQ(sent["name"], "Porch moved");
  EXPECT_EQ(store_.Sql("SELECT name FROM devices WHERE id = '" + porch.ID + "'"), "Porch moved");

  // A record changed in the cloud and not here still takes the answer's.
  ASSERT_TRUE(cloud_->PutRecord("devices", json{{"id", porch.ID},
                                                {"name", "Porch (cloud)"},
                                                {"deviceType", "onvif"},
                                                {"modifiedAt", models::Timestamp::Now().UnixMilli()}}
                                               .dump()));
  Round();
  EXPECT_EQ(store_.Sql("SELECT name FROM devices WHERE id = '" + porch.ID + "'"), "Porch (cloud)");
}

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
  ASSERT_TRUE(cloud_->PutRecord("devices", json{{"id", cloud_camera}, {"name", "Cloud"}}.dump()));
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
