// The account camera list, camera groups and AI workflows from a prompt,
// over a real store file (read back with the sqlite3 shell) and, for the
// workflows, the fake cloud's platform and sync.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/change_listeners.h"
#include "capture_fixture.h"
#include "clients/cloud_fixture.h"
#include "clients/platform_clients.h"
#include "clients/sync_client.h"
#include "services/account/account_camera_service.h"
#include "services/account/ai_workflow_service.h"
#include "services/account/group_service.h"
#include "services/sync/sync_service.h"

namespace brisol::services {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

// Plays the presence side of the camera service from two maps the test fills. The tests key them
// by the phone's device id and by the other hub's id, so a row's status depends on both the key
// and the value found under it.
class FakePresence : public PresenceReader {
 public:
  // The pair is {online, known}. A hub entered as false gives {false, true}, a known peer that is
  // down, while a missing key gives {false, false}. The Porch row expects "offline", so the test
  // enters its hub explicitly as false.
  std::pair<bool, bool> Online(const std::string& peer) override {
    auto it = online.find(peer);
    return it == online.end() ? std::pair{false, false} : std::pair{it->second, true};
  }
  // Follows the same convention as Online: the second value tells a real status from the default
  // one returned for a missing peer, whose fields must not be read as measurements.
  std::pair<PhoneStatus, bool> Status(const std::string& peer) override {
    auto it = status.find(peer);
    return it == status.end() ? std::pair{PhoneStatus{}, false} : std::pair{it->second, true};
  }
  std::map<std::string, bool> online;
  std::map<std::string, PhoneStatus> status;
};

class FakeIngest : public IngestReader {
 public:
  // The set holds hub channel ids, not channel ids, and the second argument is ignored. An id must
  // match exactly, including its letter case.
  bool IsIngesting(const std::string& hub_channel_id, const std::string&) override {
    return up.contains(hub_channel_id);
  }
  std::set<std::string> up;
};

class AccountServicesTest : public ::testing::Test {
 protected:
  // A failed ASSERT inside Open returns from Open alone, so the fatal failure has to be checked
  // here before the store is used. data_ is optional because it is built from a store that has to
  // be open first.
  void SetUp() override {
    store_.Open(dir_.Path());
    if (HasFatalFailure()) return;
    data_.emplace(store_, nullptr);
    hub_id_ = SeedHub(store_);
  }

  // A device of `channels` channels; none of them on a hub.
  models::Device AddDevice(const std::string& name, int channels, const std::string& type = "onvif") {
    models::Device device = MakeCamera(name, channels);
    // The type is replaced before Create, so the stored row has it. The camera list test passes
    // "mobileCamera" here to get a row of that kind.
    device.DeviceType = type;
    // EXPECT is used since ASSERT returns without a value and so does not compile in a function
    // that returns one.
    EXPECT_TRUE(store_.repos.Devices->Create(ctx_, device));
    return device;
  }

  // Links a device's channel to the seeded hub with one hub profile per channel profile. Create
  // takes the record by reference, and the id returned is read from it afterwards; it names the
  // hub channel and differs in role from channel.ID, which groups use.
  std::string PutOnHub(const models::Channel& channel, const std::string& name) {
    models::HubChannel hc;
    hc.HubID = hub_id_;
    hc.ChannelID = channel.ID;
    hc.Name = name;
    // The camera list test reads this flag back as Recording on the first row.
    hc.IsDeviceRecordingEnabled = true;
    for (const auto& p : channel.Profiles) {
      models::HubProfile hp;
      hp.ProfileID = p.ID;
      hc.HubProfiles.push_back(hp);
    }
    EXPECT_TRUE(store_.repos.HubChannels->Create(ctx_, hc));
    return hc.ID;
  }

  // Reads the whole hub, changes the order and writes it back, so the other fields keep the values
  // SeedHub stored. Call it after PutOnHub, whose returned ids make up the order.
  void SetHubOrder(const std::string& order) {
    auto hub = store_.repos.Hubs->GetByID(ctx_, hub_id_);
    ASSERT_TRUE(hub);
    hub->HubChannelOrder = order;
    ASSERT_TRUE(store_.repos.Hubs->CreateOrUpdate(ctx_, *hub));
  }

  // Members are destroyed in reverse order, so data_ goes before the store_ it was built on, and
  // store_ before the dir_ that holds its file. Keep this order when adding members.
  const Ctx ctx_ = Ctx::Background();
  testing::TempDir dir_;
  HubStore store_;
  std::optional<DataServices> data_;
  std::string hub_id_;
};

TEST_F(AccountServicesTest, CameraKindsStatusesAndTheHubsOrder) {
  // One camera with a channel on this hub and one known through another
  // hub's cached profile; a second camera with two channels on this hub; a
  // phone.
  models::Device front = AddDevice("front", 2);
  models::Device yard = AddDevice("yard", 2);
  models::Device phone = AddDevice("phone", 1, "mobileCamera");
  const std::string front_hc = PutOnHub(front.Channels[0], "Front door");
  const std::string yard1 = PutOnHub(yard.Channels[0], "Yard one");
  const std::string yard2 = PutOnHub(yard.Channels[1], "Yard two");
  // The ChannelID ties this cached profile to front's second channel, which has no hub channel
  // here. That is what turns the row into a "remoteHub" one, named "Porch" instead of after the
  // device, with the 720 height as its maximum.
  models::RemoteHubProfile remote;
  remote.ID = NewUUID();
  remote.HubID = NewUUID();
  remote.HubName = "cabin";
  remote.HubChannelID = NewUUID();
  remote.ChannelID = front.Channels[1].ID;
  remote.CameraName = "Porch";
  remote.Height = 720;
  ASSERT_TRUE(store_.repos.RemoteHubProfiles->Upsert(ctx_, remote));
  // The hub's order names yard two (in upper case) before yard one; the
  // front door is not in it.
  std::string upper = yard2;
  // The expected row still has yard2 in its stored case, so the lookup must ignore case and yet
  // return the stored id.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // The order reads " YARD2, ,yard1": a leading space and a blank entry are there to be trimmed
  // and skipped without upsetting the two real ids.
  SetHubOrder(" " + upper + ", ," + yard1);
  models::Layout group;
  group.Name = "outside";
  // Group orders hold device channel ids, while the hub's order above holds hub channel ids. One
  // member is on this hub and the other on the remote one, so membership is checked for both
  // kinds.
  group.ChannelOrder = yard.Channels[0].ID + "," + front.Channels[1].ID;
  ASSERT_TRUE(store_.repos.Layouts->Create(ctx_, group));

  FakePresence presence;
  presence.online[phone.ID] = true;
  presence.status[phone.ID] = {.BatteryPercentage = 80, .IsCharging = false, .ViewsCount = 2};
  presence.online[remote.HubID] = false;
  FakeIngest ingest;
  // Yard one is the sole hub channel being ingested, so it is "online" while yard two and the
  // front door are "offline".
  ingest.up.insert(yard1);
  AccountCameraService cameras({.Devices = store_.repos.Devices.get(),
                                .Hubs = &data_->hubs,
                                .RemoteHubProfiles = store_.repos.RemoteHubProfiles.get(),
                                .Layouts = store_.repos.Layouts.get(),
                                .Ingest = &ingest,
                                .Presence = &presence});
  auto rows = cameras.GetAccountCameras(ctx_);
  ASSERT_TRUE(rows) << rows.error().Message();
  // Two channels of front, two of yard and one of the phone make five rows. The assertion also
  // guards the fixed indexes used below.
  ASSERT_EQ(rows->size(), 5u);
  struct Want {
    std::string name, kind, status;
    std::optional<std::string> hub_channel;
    int max_height;
  };
  // Rows on this hub come first: the two in the hub's order, then the unlisted front door. The
  // remote camera and the phone follow. Yard two was created after yard one, so creation order
  // cannot produce this result.
  const Want want[] = {
      {"Yard two", "hub", "offline", yard2, 1080},
      {"Yard one", "hub", "online", yard1, 1080},
      {"Front door", "hub", "offline", front_hc, 1080},
      {"Porch", "remoteHub", "offline", remote.HubChannelID, 720},
      {"ch1", "mobileCamera", "online", std::nullopt, 1080},
  };
  for (size_t i = 0; i < 5; ++i) {
    const AccountCamera& row = (*rows)[i];
    EXPECT_EQ(row.Name, want[i].name) << i;
    EXPECT_EQ(row.Kind, want[i].kind) << i;
    EXPECT_EQ(row.Status, want[i].status) << i;
    EXPECT_EQ(row.HubChannelID, want[i].hub_channel) << i;
    EXPECT_EQ(row.MaxHeight, want[i].max_height) << i;
  }
  // Rows 1 and 3 are Yard one and Porch, the two channels named in the group's order.
  EXPECT_EQ((*rows)[1].GroupIDs, std::vector<std::string>{group.ID});
  EXPECT_EQ((*rows)[3].GroupIDs, std::vector<std::string>{group.ID});
  EXPECT_TRUE((*rows)[0].Recording);
  EXPECT_EQ((*rows)[0].HubName, "this hub");
  EXPECT_EQ((*rows)[3].HubName, "cabin");
  // Events are looked up by hub channel id for a camera on another hub, but by device id for the
  // phone, whose HubChannelID is empty.
  EXPECT_EQ((*rows)[3].EventsCameraID, remote.HubChannelID);
  EXPECT_EQ((*rows)[4].EventsCameraID, phone.ID);
  EXPECT_EQ((*rows)[4].BatteryPercentage, 80);
  EXPECT_EQ((*rows)[4].ViewerCount, 2);

  // Without readers every status is unknown.
  AccountCameraService blind({.Devices = store_.repos.Devices.get(),
                              .Hubs = &data_->hubs,
                              .RemoteHubProfiles = store_.repos.RemoteHubProfiles.get(),
                              .Layouts = store_.repos.Layouts.get()});
  auto unknown = blind.GetAccountCameras(ctx_);
  ASSERT_TRUE(unknown);
  for (const auto& row : *unknown) EXPECT_EQ(row.Status, "unknown") << row.Name;
  // The battery level is optional, so a missing reader shows as no value and not as 0 percent.
  EXPECT_FALSE((*unknown)[4].BatteryPercentage.has_value());
}

TEST_F(AccountServicesTest, GroupsRequireKnownCamerasAndKeepHiddenOnesLast) {
  models::Device cam = AddDevice("cam", 3);
  const std::string c1 = cam.Channels[0].ID, c2 = cam.Channels[1].ID, c3 = cam.Channels[2].ID;
  GroupService groups(store_.session.get(), store_.repos.Layouts.get(), store_.repos.Channels.get());
  // Requests name their cameras by id alone, so these channels leave their other fields at the
  // defaults.
  auto channels = [](std::vector<std::string> ids) {
    std::vector<models::Channel> out;
    for (auto& id : ids) {
      models::Channel c;
      c.ID = id;
      out.push_back(c);
    }
    return out;
  };

  // A well-formed id that no stored channel has. It is sent together with the known c1, so the
  // zero layouts counted below show that one unknown camera refuses the whole group and not just
  // itself.
  const std::string stranger = NewUUID();
  models::Layout bad;
  bad.Name = "bad";
  bad.Channels = channels({c1, stranger});
  auto refused = groups.CreateGroup(ctx_, bad);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrUnknownCamera));
  EXPECT_EQ(refused.error().Message(), "unknown_camera: " + stranger);
  EXPECT_EQ(store_.Sql("SELECT count(*) FROM layouts"), "0");

  models::Layout wanted;
  wanted.Name = "b-yard";
  wanted.Channels = channels({c1, c2});
  auto created = groups.CreateGroup(ctx_, wanted);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->ChannelIDs, (std::vector<std::string>{c1, c2}));
  // A channel deleted since, and one of a device this hub does not know,
  // stay in the stored order behind the requested ones.
  ASSERT_TRUE(store_.repos.Channels->SoftDelete(ctx_, c2));
  // Written straight into the table because CreateGroup refuses the stranger's id. The shell
  // prints nothing for an UPDATE, so the empty output means it succeeded.
  ASSERT_EQ(store_.Sql("UPDATE layouts SET channel_order = '" + c1 + "," + c2 + "," + stranger + "' WHERE id = '" +
                       created->Layout.ID + "'"),
            "");
  models::Layout update;
  update.ID = created->Layout.ID;
  update.Name = "a-yard";
  update.Channels = channels({c3, c1});
  // The stored order is c1,c2,stranger and the request is c3,c1. The requested ids come first, c1
  // is not repeated, and the hidden c2 and stranger keep their relative order behind them:
  // c3,c1,c2,stranger.
  auto updated = groups.UpdateGroup(ctx_, update);
  ASSERT_TRUE(updated) << updated.error().Message();
  // The caller sees the visible cameras alone, while the stored order below also keeps the hidden
  // ones. An update that dropped them would lose their places.
  EXPECT_EQ(updated->ChannelIDs, (std::vector<std::string>{c3, c1}));
  EXPECT_EQ(store_.Sql("SELECT channel_order FROM layouts WHERE id = '" + created->Layout.ID + "'"),
            c3 + "," + c1 + "," + c2 + "," + stranger);

  // Sorted by name; a group without an order lists its channels.
  models::Layout listed;
  listed.Name = "c-listed";
  listed.Channels = channels({c3});
  // Goes through the repository, not the service, so that the layout has channels but no
  // ChannelOrder.
  ASSERT_TRUE(store_.repos.Layouts->Create(ctx_, listed));
  auto all = groups.GetGroups(ctx_);
  ASSERT_TRUE(all);
  // The refused group left no row, and the update renamed "b-yard" to "a-yard", so two groups
  // remain and the renamed one sorts first.
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Layout.Name, "a-yard");
  EXPECT_EQ((*all)[1].Layout.Name, "c-listed");
  EXPECT_EQ((*all)[1].ChannelIDs, std::vector<std::string>{c3});

  ASSERT_TRUE(groups.DeleteGroup(ctx_, created->Layout.ID));
  // Deleting marks the row and leaves it in the table, so the query by id still finds it.
  EXPECT_EQ(store_.Sql("SELECT deleted FROM layouts WHERE id = '" + created->Layout.ID + "'"), "1");
}

// Fails every hub channel update: the save after a generated workflow.
class FailingUpdates : public repositories::HubChannelsRepository {
 public:
  // The other calls are passed on, so the workflow service finds its channel in the real store and
  // fails at the save alone. The wrapped repository is borrowed and must outlive this object.
  explicit FailingUpdates(repositories::HubChannelsRepository& inner) : inner_(inner) {}
  Status Create(const Ctx& c, models::HubChannel& h) override { return inner_.Create(c, h); }
  // Passed through as well: the simulated failure reaches code that saves with Update, not code
  // that saves with this call.
  Status CreateOrUpdate(const Ctx& c, models::HubChannel& h) override { return inner_.CreateOrUpdate(c, h); }
  Status Delete(const Ctx& c, const std::string& id) override { return inner_.Delete(c, id); }
  Result<std::vector<models::HubChannel>> FindAllByExternalWorkflowId(const Ctx& c, const std::string& w) override {
    return inner_.FindAllByExternalWorkflowId(c, w);
  }
  Result<std::vector<models::HubChannel>> GetAll(const Ctx& c) override { return inner_.GetAll(c); }
  Result<std::vector<models::HubChannel>> GetAllByChannelId(const Ctx& c, const std::string& id) override {
    return inner_.GetAllByChannelId(c, id);
  }
  Result<std::vector<models::HubChannel>> GetAllByChannelIdWithProfiles(const Ctx& c, const std::string& id) override {
    return inner_.GetAllByChannelIdWithProfiles(c, id);
  }
  Result<std::vector<models::HubChannel>> GetAllIncludeDeleted(const Ctx& c) override {
    return inner_.GetAllIncludeDeleted(c);
  }
  Result<std::optional<models::HubChannel>> GetBestResolutionWithoutWorkflow(const Ctx& c) override {
    return inner_.GetBestResolutionWithoutWorkflow(c);
  }
  Result<models::HubChannel> GetByID(const Ctx& c, const std::string& id) override { return inner_.GetByID(c, id); }
  Result<models::HubChannel> GetByIDIncludeDeleted(const Ctx& c, const std::string& id) override {
    return inner_.GetByIDIncludeDeleted(c, id);
  }
  Status SoftDelete(const Ctx& c, const std::string& id) override { return inner_.SoftDelete(c, id); }
  // Fails before touching the store, so the row keeps its earlier values. The text reappears after
  // the service's own prefix as "updating hub channel: disk full".
  Status Update(const Ctx&, models::HubChannel&) override { return Unexpected(Error("disk full")); }
  Status UpdateSnapshotSettings(const Ctx& c, const std::string& id, bool e, int64_t s) override {
    return inner_.UpdateSnapshotSettings(c, id, e, s);
  }

 private:
  repositories::HubChannelsRepository& inner_;
};

class AIWorkflowIntegration : public clients::CloudIntegration {
 protected:
  void SetUp() override {
    // The base set-up runs first, because the steps below use its dir_, issued_ and clients_.
    clients::CloudIntegration::SetUp();
    if (HasFatalFailure()) return;
    // The store gets its own directory inside the base fixture's, and it has to exist before Open.
    fs::create_directories(dir_.Join("store"));
    store_.Open(dir_.Join("store"));
    if (HasFatalFailure()) return;
    hub_id_ = SeedHub(store_);
    models::Auth auth;
    auth.AccessToken = issued_.access;
    auth.RefreshToken = issued_.refresh;
    ASSERT_TRUE(store_.repos.Auth->Save(ctx_, auth));
    client_.emplace(clients_->Platform());
  }

  // A camera on this hub, without a workflow.
  models::HubChannel AddDoor() {
    // One camera with one channel, so when a test names no channel the service has a single
    // candidate to pick.
    models::Device cam = MakeCamera("cam", 1);
    EXPECT_TRUE(store_.repos.Devices->Create(ctx_, cam));
    models::HubChannel hc;
    hc.HubID = hub_id_;
    hc.ChannelID = cam.Channels[0].ID;
    hc.Name = "door";
    EXPECT_TRUE(store_.repos.HubChannels->Create(ctx_, hc));
    return hc;
  }

  HubStore store_;
  std::string hub_id_;
  std::optional<clients::WorkflowClient> client_;
};

TEST_F(AIWorkflowIntegration, VideoWorkflowSwitchesRecordingAndMotionOnAndIsSynced) {
  const models::HubChannel hc = AddDoor();

  clients::SyncClient sync_client(clients_->Core());
  auto exchange = NewSyncExchange(sync_client);
  // The dependencies hold a plain pointer to the exchange, which therefore has to outlive the sync
  // service. Declaring it first ensures that.
  SyncServiceDeps deps = SyncServiceDepsFrom(store_.session.get(), store_.repos, exchange.get());
  deps.Changes = app::SubscriptionOf(app::ListenerId::kSync, store_.notifier.get());
  SyncService sync(deps);
  // The listeners start before the workflow is made; a change published earlier would not be
  // recorded for the next round.
  sync.StartListeners(ctx_);
  // The wait further down compares the recorded changes with this count. It also requires a count
  // above zero, since 0 >= 0 would hold before the first change arrived.
  ChangeCounter user_changes(*store_.notifier, "user");

  AIWorkflowService workflows(&*client_, store_.repos.HubChannels.get());
  // With no channel named, the service picks one without a workflow, which here can be only the
  // door.
  auto result = workflows.CreateWorkflowFromPrompt(ctx_, "a parcel at the door", std::nullopt);
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->HubChannelID, hc.ID);
  // One query covers the link and the three switches. The shell joins columns with "|", so the
  // expected text is the workflow id followed by "|1|1|1".
  EXPECT_EQ(store_.Sql("SELECT external_workflow_id, is_device_recording_enabled, is_motion_detection_enabled, "
                       "is_event_analysis_notification_enabled FROM hub_channels WHERE id = '" +
                       hc.ID + "'"),
            result->WorkflowID + "|1|1|1");

  // The channel has a workflow now: no other is free; an unknown id is
  // refused; the channel's own workflow is rewritten in place.
  auto none = workflows.CreateWorkflowFromPrompt(ctx_, "cats", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no hub channel available for workflow assignment");
  auto unknown = workflows.CreateWorkflowFromPrompt(ctx_, "cats", NewUUID());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "specified hub channel not found");
  auto rewritten = workflows.CreateWorkflowFromPrompt(ctx_, "cats", hc.ID);
  ASSERT_TRUE(rewritten) << rewritten.error().Message();
  EXPECT_EQ(rewritten->WorkflowID, result->WorkflowID);
  // Of the three later calls, the rewrite alone sent a PATCH; the two refusals ended without one.
  EXPECT_EQ(Journal("PatchV1ApiWorkflowsGenerate").size(), 1u);

  // The link is the user's change: the next round sends it.
  ASSERT_TRUE(
      testing::WaitUntil([&] { return sync.RecordedChanges() >= user_changes.Count() && user_changes.Count() > 0; }));
  auto round = sync.SyncWithReport(ctx_, false);
  ASSERT_TRUE(round) << round.error().Message();
  auto requests = Journal("PostApiV2Sync");
  ASSERT_FALSE(requests.empty());
  // The last sync request is the one to read, since earlier rounds may have been journalled too.
  const json body = json::parse(requests.back().body);
  // Stays false if the door is missing from the body, so both an absent channel and a wrong
  // workflow list fail the test.
  bool carried = false;
  for (const auto& h : body["hubChannels"]) {
    if (h["id"] == hc.ID) carried = h["externalWorkflowIds"] == json::array({result->WorkflowID});
  }
  EXPECT_TRUE(carried) << body["hubChannels"].dump();
  // Stopped explicitly while the exchange, the client and the counter it works alongside still
  // exist.
  sync.Stop();
}

TEST_F(AIWorkflowIntegration, FailedSaveDeletesTheGeneratedWorkflow) {
  const models::HubChannel hc = AddDoor();
  FailingUpdates failing(*store_.repos.HubChannels);
  AIWorkflowService workflows(&*client_, &failing);
  auto result = workflows.CreateWorkflowFromPrompt(ctx_, "a parcel", hc.ID);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "updating hub channel: disk full");
  EXPECT_EQ(Journal("PostV1ApiWorkflowsGenerate").size(), 1u);
  // The workflow was generated in the cloud before the save failed, so the service has to delete
  // it again or it would remain there with no channel pointing to it.
  auto deleted = Journal("DeleteV1ApiWorkflowsWorkflowId");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].method, "DELETE");
  ASSERT_EQ(deleted[0].path.rfind("/v1/api/workflows/", 0), 0u);
  // The prefix "/v1/api/workflows/" is 18 characters long, so what follows it must be the
  // workflow's id and nothing else.
  EXPECT_TRUE(IsUUID(deleted[0].path.substr(18))) << deleted[0].path;
  EXPECT_EQ(store_.Sql("SELECT external_workflow_id FROM hub_channels WHERE id = '" + hc.ID + "'"), "");
}

}  // namespace
}  // namespace brisol::services
