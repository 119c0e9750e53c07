/*
 * Runs the hub, hub channel, hub profile and remote hub profile repositories against a real
 * database file and checks what they store, what they read back and which changes they publish.
 * The fixture builds its repositories on one database, so a row written through one is visible to
 * the others, and the published changes land in one queue in order. Helpers create cameras and hub
 * channels under patterned ids, and the tests then name those rows by literal ids. Events()
 * empties the queue, so a test calls it after its setup to drop the setup's changes. Where a
 * repository read could hide a detail, the test looks at the table with Shell().
 */
#include <gtest/gtest.h>

#include <atomic>

#include "database/tables.h"
#include "repo_test_support.h"
#include "repositories/channels_repository.h"
#include "repositories/device_repository.h"
#include "repositories/hub_channels_repository.h"
#include "repositories/hub_profiles_repository.h"
#include "repositories/hub_repository.h"
#include "repositories/profiles_repository.h"
#include "repositories/remote_hub_profile_repository.h"

namespace brisol::repositories {
namespace {

using models::Channel;
using models::Device;
using models::Hub;
using models::HubChannel;
using models::HubProfile;
using models::Profile;

// gtest makes a new instance, and with it a new database, for each test, so ids like "h1" and
// "hc-1" can be reused from test to test.
class HubRepositories : public StoreTest {
 protected:
  void SetUp() override {
    // The base runs first because it opens db_ and creates session_ and notifier_, which the
    // factories below take.
    StoreTest::SetUp();
    hubs_ = NewHubRepository(db_, *session_, notifier_);
    hub_channels_ = NewHubChannelRepository(db_, *session_, notifier_);
    hub_profiles_ = NewHubProfileRepository(db_, *session_, notifier_);
    // Takes neither the session nor the notifier, so its writes have no origin and publish
    // nothing.
    remote_ = NewRemoteHubProfileRepository(db_);
    devices_ = NewDeviceRepository(db_, *session_, notifier_);
    profiles_ = NewProfilesRepository(db_, *session_, notifier_);
    channels_ = NewChannelsRepository(db_, *session_, notifier_);
  }

  // A camera "cam-N" with one channel "cam-N-ch" and one profile per size,
  // "cam-N-p0", "cam-N-p1"... ("-" for unsized).
  Device Camera(int n, const std::vector<std::string>& sizes) {
    Device d;
    d.ID = "cam-" + std::to_string(n);
    d.Password = "secret-" + std::to_string(n);
    Channel ch;
    ch.ID = d.ID + "-ch";
    for (size_t i = 0; i < sizes.size(); ++i) {
      Profile p;
      p.ID = d.ID + "-p" + std::to_string(i);
      p.URL = "rtsp://cam/" + p.ID;
      // "640x480" is split at the x into Width 640 and Height 480. For "-" both keep the model's
      // defaults. An empty list of sizes gives a channel without profiles.
      if (sizes[i] != "-") {
        auto x = sizes[i].find('x');
        p.Width = std::stoi(sizes[i].substr(0, x));
        p.Height = std::stoi(sizes[i].substr(x + 1));
      }
      ch.Profiles.push_back(p);
    }
    // Channel and profiles are nested in the device, so the one Create below writes all three
    // levels.
    d.Channels.push_back(ch);
    // EXPECT and not ASSERT in these helpers: a failing ASSERT returns without a value, which does
    // not compile in a function that returns one.
    EXPECT_TRUE(devices_->Create(Ctx::Background(), d));
    return d;
  }

  // A hub channel "hc-N" of camera N on `hub_id`, serving every profile.
  HubChannel Assign(const std::string& hub_id, const Device& camera, int n) {
    HubChannel hc;
    hc.ID = "hc-" + std::to_string(n);
    hc.HubID = hub_id;
    // The camera must have at least one channel, which Camera() ensures. The hub row need not
    // exist: BestResolutionWithoutWorkflow assigns to "h1" without making it.
    hc.ChannelID = camera.Channels[0].ID;
    for (const Profile& p : camera.Channels[0].Profiles) {
      HubProfile hp;
      // Derived from the camera profile's id: "cam-1-p0" gives "hp-cam-1-p0", the literal the
      // tests use.
      hp.ID = "hp-" + p.ID;
      hp.ProfileID = p.ID;
      hc.HubProfiles.push_back(hp);
    }
    EXPECT_TRUE(hub_channels_->Create(Ctx::Background(), hc));
    return hc;
  }

  // Leaves a hub change in the queue, which a test that compares events must first drain or count.
  Hub MakeHub(const std::string& id) {
    Hub hub;
    hub.ID = id;
    hub.Name = "Hub " + id;
    EXPECT_TRUE(hubs_->CreateOrUpdate(Ctx::Background(), hub));
    return hub;
  }

  // Members of the derived class are destroyed before those of the base, so the repositories are
  // gone before the session and the database they were built on.
  std::unique_ptr<HubRepository> hubs_;
  std::unique_ptr<HubChannelsRepository> hub_channels_;
  std::unique_ptr<HubProfilesRepository> hub_profiles_;
  std::unique_ptr<RemoteHubProfileRepository> remote_;
  std::unique_ptr<DeviceRepository> devices_;
  std::unique_ptr<ProfilesRepository> profiles_;
  std::unique_ptr<ChannelsRepository> channels_;
};

// Soft deletes run first, then hard ones, children before parents. A soft delete publishes DELETE
// for hub profiles and hub channels but UPDATE for a hub; a hard delete publishes DELETE for all
// three.
TEST_F(HubRepositories, SoftDeletesEndHubChannelsAndHubProfiles) {
  Hub hub = MakeHub("h1");
  Device cam = Camera(1, {"640x480", "320x240"});
  Assign("h1", cam, 1);
  Events();
  Ctx user = As("user");
  ASSERT_TRUE(hub_profiles_->SoftDelete(user, "hp-cam-1-p0"));
  ASSERT_TRUE(hub_channels_->SoftDelete(user, "hc-1"));
  ASSERT_TRUE(hubs_->SoftDelete(user, "h1"));
  ASSERT_TRUE(hub_profiles_->Delete(user, "hp-cam-1-p1"));
  // The row is already soft-deleted, yet the hard delete still finds it and publishes a second
  // DELETE for the same id.
  ASSERT_TRUE(hub_channels_->Delete(user, "hc-1"));
  ASSERT_TRUE(hubs_->Delete(user, "h1"));
  EXPECT_EQ(Events(), (std::vector<std::string>{"hubProfile DELETE user hp-cam-1-p0", "hubChannel DELETE user hc-1",
                                                "hub UPDATE user h1", "hubProfile DELETE user hp-cam-1-p1",
                                                "hubChannel DELETE user hc-1", "hub DELETE user h1"}));
}

// Saving a hub stores its nested hub channels and hub profiles as well, but subscribers hear of
// the hub alone.
TEST_F(HubRepositories, NestedCreatesPublishOnlyTheirOwnRecord) {
  Hub hub;
  hub.ID = "h1";
  HubChannel hc;
  hc.ID = "hc-1";
  // Neither the hub profile nor its hub channel names a parent, and this profile has no id. The
  // save fills in the parent ids, which the two Shell() reads below confirm.
  hc.HubProfiles.emplace_back();
  hub.HubChannels.push_back(hc);
  ASSERT_TRUE(hubs_->CreateOrUpdate(As("sync"), hub));
  EXPECT_EQ(Events(), std::vector<std::string>{"hub CREATE sync h1"});
  EXPECT_EQ(Shell("SELECT hub_id FROM hub_channels"), "h1\n");
  EXPECT_EQ(Shell("SELECT hub_channel_id FROM hub_profiles"), "hc-1\n");

  hub.Name = "Renamed";
  // The same id is saved again, so the stored row turns the call into an update.
  ASSERT_TRUE(hubs_->CreateOrUpdate(As("sync"), hub));
  EXPECT_EQ(Events(), std::vector<std::string>{"hub UPDATE sync h1"});
  EXPECT_EQ(hubs_->GetByID(Ctx::Background(), "h1")->Name, "Renamed");
  // A hub without an id is refused, while hub profiles and hub channels without one are inserted
  // under a generated id.
  Hub no_id;
  EXPECT_EQ(hubs_->CreateOrUpdate(Ctx::Background(), no_id).error().Message(), "hub ID is required for updates");

  // Hub profiles refuse no empty id: an empty one is inserted with a new id.
  HubProfile hp;
  hp.HubChannelID = "hc-1";
  ASSERT_TRUE(hub_profiles_->CreateOrUpdate(As("user"), hp));
  // The generated id is written back into the caller's object, and the published change carries
  // the same one.
  EXPECT_EQ(hp.ID.size(), 36u);
  EXPECT_EQ(Events(), std::vector<std::string>{"hubProfile CREATE user " + hp.ID});
}

TEST_F(HubRepositories, HubChannelUpdateKeepsWhatItDoesNotOwn) {
  MakeHub("h1");
  HubChannel hc;
  hc.ID = "hc-1";
  hc.HubID = "h1";
  // Set to distinct values that the current time cannot equal, so the checks below can tell a kept
  // time from a rewritten one.
  hc.CreatedAt = models::Timestamp::FromUnixMilli(1000);
  hc.ModifiedAt = models::Timestamp::FromUnixMilli(2000);
  ASSERT_TRUE(hub_channels_->Create(Ctx::Background(), hc));
  // Snapshot settings have a write path of their own, which publishes nothing; the general update
  // leaves them alone.
  ASSERT_TRUE(hub_channels_->UpdateSnapshotSettings(Ctx::Background(), "hc-1", true, 15));
  // Counting also drains the queue, so the next comparison sees the update alone.
  EXPECT_TRUE(Events().size() == 2u);  // the hub's and the hub channel's creates; not the snapshot write

  // The fields that belong to the update get new values and must all arrive; the three marked
  // below must keep what the row holds.
  HubChannel update;
  update.ID = "hc-1";
  update.HubID = "h2";
  update.Name = "Porch";
  update.ChannelID = "c9";
  update.IsDeviceRecordingEnabled = true;
  update.IsMotionDetectionEnabled = true;
  update.AllowRemoteAccess = false;
  update.ExternalWorkflowId = "wf";
  update.IsEventAnalysisNotificationEnabled = true;
  update.IsMotionDetectionNotificationEnabled = true;
  update.SnapshotAnalysisEnabled = false;                          // not written
  update.SnapshotIntervalSeconds = 99;                             // not written
  update.Deleted = true;                                           // not written
  ASSERT_TRUE(hub_channels_->CreateOrUpdate(As("user"), update));  // zero modified time: kept
  EXPECT_EQ(Events(), std::vector<std::string>{"hubChannel UPDATE user hc-1"});

  // A read that includes deleted rows finds the record even if the flag had been written, so the
  // check on Deleted itself would report it.
  auto read = hub_channels_->GetByIDIncludeDeleted(Ctx::Background(), "hc-1");
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->HubID, "h2");
  EXPECT_EQ(read->Name, "Porch");
  EXPECT_EQ(read->ChannelID, "c9");
  EXPECT_TRUE(read->IsDeviceRecordingEnabled && read->IsMotionDetectionEnabled);
  EXPECT_FALSE(read->AllowRemoteAccess);
  EXPECT_EQ(read->ExternalWorkflowId, "wf");
  EXPECT_TRUE(read->IsEventAnalysisNotificationEnabled && read->IsMotionDetectionNotificationEnabled);
  // True and 15 come from UpdateSnapshotSettings, not the false and 99 carried by the update.
  EXPECT_TRUE(read->SnapshotAnalysisEnabled);
  EXPECT_EQ(read->SnapshotIntervalSeconds, 15);
  EXPECT_FALSE(read->Deleted);
  EXPECT_EQ(read->CreatedAt, models::Timestamp::FromUnixMilli(1000));
  EXPECT_EQ(read->ModifiedAt, models::Timestamp::FromUnixMilli(2000));

  // A nonzero modified time replaces the stored one, whereas the zero one above left 2000 in
  // place.
  update.ModifiedAt = models::Timestamp::FromUnixMilli(3000);
  ASSERT_TRUE(hub_channels_->Update(Ctx::Background(), update));
  EXPECT_EQ(hub_channels_->GetByID(Ctx::Background(), "hc-1")->ModifiedAt, models::Timestamp::FromUnixMilli(3000));

  // An update that matches no row is an error and not a silent success.
  auto missing = hub_channels_->UpdateSnapshotSettings(Ctx::Background(), "ghost", true, 5);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kRecordNotFound));
  HubChannel no_id;
  // Update refuses an empty id. CreateOrUpdate takes the same input as a request to insert, as the
  // next test shows.
  EXPECT_EQ(hub_channels_->Update(Ctx::Background(), no_id).error().Message(),
            "hub channel ID is required for updates");
}

TEST_F(HubRepositories, ASoftDeletedHubChannelIsUpdatedInPlace) {
  MakeHub("h1");
  HubChannel hc;
  hc.ID = "hc-1";
  hc.HubID = "h1";
  ASSERT_TRUE(hub_channels_->Create(Ctx::Background(), hc));
  ASSERT_TRUE(hub_channels_->SoftDelete(Ctx::Background(), "hc-1"));
  Events();

  // The row that holds the id is written; no second insert of the key.
  hc.Name = "Again";
  ASSERT_TRUE(hub_channels_->CreateOrUpdate(As("sync"), hc));
  // UPDATE and not CREATE shows that the lookup before the write also sees soft-deleted rows.
  EXPECT_EQ(Events(), std::vector<std::string>{"hubChannel UPDATE sync hc-1"});
  auto read = hub_channels_->GetByIDIncludeDeleted(Ctx::Background(), "hc-1");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Name, "Again");
  EXPECT_TRUE(read->Deleted);  // the flag stays as stored, as for every other record
  EXPECT_EQ(Shell("SELECT count(*) FROM hub_channels"), "1\n");

  // With no id there is no row to look for, so this is an insert, and the new id can be read from
  // the object.
  HubChannel fresh;
  ASSERT_TRUE(hub_channels_->CreateOrUpdate(As("sync"), fresh));
  EXPECT_EQ(Events(), std::vector<std::string>{"hubChannel CREATE sync " + fresh.ID});
}

// The winner is the hub channel whose profile is largest, leaving out those with a workflow or a
// soft delete. Equal sizes go to the older one, and if no candidate has a size the oldest is
// taken.
TEST_F(HubRepositories, BestResolutionWithoutWorkflow) {
  struct ChannelCase {
    std::vector<std::string> sizes;
    std::string workflow;
    bool deleted = false;
  };
  struct Case {
    const char* name;
    std::vector<ChannelCase> channels;  // oldest first
    const char* expected;
  };
  // Entry i becomes camera "cam-i" and hub channel "hc-i", which is how the expected ids are
  // named. In the third case hc-0 drops out for its workflow and hc-1 for its soft delete, so
  // 640x480 on hc-2 beats hc-3, which has no profiles.
  const std::vector<Case> cases = {
      {"largest wins, ties keep the older", {{{"640x480"}}, {{"1920x1080"}}, {{"1920x1080"}}}, "hc-1"},
      {"no sizes: the oldest", {{{"-"}}, {{"-", "-"}}}, "hc-0"},
      {"workflow or deleted never chosen",
       {{{"3840x2160"}, "wf"}, {{"2560x1440"}, "", true}, {{"640x480"}}, {{}}},
       "hc-2"},
      {"a channel without profiles only as the fallback", {{{}}, {{"320x240"}}}, "hc-1"},
      {"no candidate", {{{"640x480"}, "wf"}}, "none"},
  };
  for (const Case& c : cases) {
    // The cases share one database and reuse "cam-0", "hc-0" and so on, so rows of the previous
    // case would collide with the inserts or join the choice.
    for (const char* table : {"hub_channels", "hub_profiles", "devices", "channels", "profiles"}) {
      ASSERT_TRUE(database::DeleteWhere(Raw(), table, ""));
    }
    for (size_t i = 0; i < c.channels.size(); ++i) {
      Device cam = Camera(static_cast<int>(i), c.channels[i].sizes);
      HubChannel hc = Assign("h1", cam, static_cast<int>(i));
      hc.ExternalWorkflowId = c.channels[i].workflow;
      // Assign() has already created the row without a workflow, so the id is added by a second
      // write.
      ASSERT_TRUE(hub_channels_->Update(Ctx::Background(), hc));
      if (c.channels[i].deleted) {
        ASSERT_TRUE(hub_channels_->SoftDelete(Ctx::Background(), hc.ID));
      }
      // Creation times a second apart, oldest first.
      ASSERT_TRUE(Raw().Exec("UPDATE hub_channels SET created_at = ? WHERE id = ?",
                             {database::ToValue(models::Timestamp::FromUnix(1735689600 + static_cast<int64_t>(i), 0)),
                              database::Text(hc.ID)}));
    }
    // Finding no candidate is a success with an empty value, not an error, so the result is
    // checked first and its content afterwards.
    auto best = hub_channels_->GetBestResolutionWithoutWorkflow(Ctx::Background());
    ASSERT_TRUE(best) << c.name << ": " << best.error().Message();
    EXPECT_EQ(*best ? (*best)->ID : "none", c.expected) << c.name;
  }
}

// A hub profile keeps carrying its camera profile after that one is soft-deleted, while the
// channel's own list of profiles drops it.
TEST_F(HubRepositories, CameraProfilesAreCarriedEvenWhenSoftDeleted) {
  MakeHub("h1");
  Device cam = Camera(1, {"1920x1080", "640x360"});
  Assign("h1", cam, 1);
  // Only the camera profile is marked; the hub profile "hp-cam-1-p0" that points to it stays live.
  ASSERT_TRUE(profiles_->SoftDelete(Ctx::Background(), "cam-1-p0"));

  auto hp = hub_profiles_->GetByID(Ctx::Background(), "hp-cam-1-p0");
  ASSERT_TRUE(hp) << hp.error().Message();
  ASSERT_TRUE(hp->Profile.has_value());
  EXPECT_TRUE(hp->Profile->Deleted);
  EXPECT_EQ(hub_profiles_->GetByHubChannelID(Ctx::Background(), "hc-1")->size(), 2u);

  auto hc = hub_channels_->GetByID(Ctx::Background(), "hc-1");
  ASSERT_TRUE(hc) << hc.error().Message();
  ASSERT_EQ(hc->HubProfiles.size(), 2u);
  // Holds for either element: one carries the deleted camera profile, the other the live one.
  EXPECT_TRUE(hc->HubProfiles[0].Profile.has_value());
  ASSERT_TRUE(hc->Channel.has_value());
  EXPECT_EQ(hc->Channel->Profiles.size(), 1u);  // the channel's own profiles: live only
  ASSERT_TRUE(hc->Channel->Device.has_value());
  // The device reached through the channel has its password just as it was given to Create.
  EXPECT_EQ(hc->Channel->Device->Password, "secret-1");

  for (bool include_deleted : {false, true}) {
    auto all = include_deleted ? hub_channels_->GetAllIncludeDeleted(Ctx::Background())
                               : hub_channels_->GetAll(Ctx::Background());
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ((*all)[0].HubProfiles.size(), 2u);
    EXPECT_TRUE((*all)[0].HubProfiles[0].Profile.has_value());
  }
  auto by_channel = hub_channels_->GetAllByChannelIdWithProfiles(Ctx::Background(), "cam-1-ch");
  ASSERT_TRUE(by_channel);
  ASSERT_EQ(by_channel->size(), 1u);
  EXPECT_TRUE((*by_channel)[0].HubProfiles[0].Profile.has_value());
  // The plain variant returns the hub profiles but leaves their Profile unset, so a caller that
  // needs sizes or URLs has to use the variant with profiles.
  auto plain = hub_channels_->GetAllByChannelId(Ctx::Background(), "cam-1-ch");
  ASSERT_TRUE(plain);
  EXPECT_FALSE((*plain)[0].HubProfiles[0].Profile.has_value());
  // A workflow id that matches nothing gives an empty list, not an error.
  EXPECT_TRUE(hub_channels_->FindAllByExternalWorkflowId(Ctx::Background(), "wf")->empty());
}

TEST_F(HubRepositories, DeepHubReadLeavesOutDeletedRecords) {
  Hub hub = MakeHub("h1");
  Device cam1 = Camera(1, {"1920x1080", "640x360"});
  Device cam2 = Camera(2, {"1280x720"});
  Assign("h1", cam1, 1);
  Assign("h1", cam2, 2);
  // The hub's Devices come from links that AddDevice stores; assigning a hub channel does not make
  // one.
  ASSERT_TRUE(hubs_->AddDevice(Ctx::Background(), hub, cam1));
  ASSERT_TRUE(hubs_->AddDevice(Ctx::Background(), hub, cam2));
  ASSERT_TRUE(hub_channels_->SoftDelete(Ctx::Background(), "hc-2"));
  // Marks the hub profile only. Camera profile "cam-1-p1" stays live, so the channel below still
  // lists two profiles while the hub channel lists one.
  ASSERT_TRUE(hub_profiles_->SoftDelete(Ctx::Background(), "hp-cam-1-p1"));
  ASSERT_TRUE(devices_->SoftDelete(Ctx::Background(), "cam-2"));

  auto read = hubs_->GetByID(Ctx::Background(), "h1");
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_EQ(read->HubChannels.size(), 1u);
  const HubChannel& hc = read->HubChannels[0];
  EXPECT_EQ(hc.ID, "hc-1");
  ASSERT_EQ(hc.HubProfiles.size(), 1u);
  ASSERT_TRUE(hc.HubProfiles[0].Profile.has_value());
  EXPECT_EQ(hc.HubProfiles[0].Profile->Width, 1920);
  ASSERT_TRUE(hc.Channel && hc.Channel->Device);
  EXPECT_EQ(hc.Channel->Device->Password, "secret-1");
  EXPECT_EQ(hc.Channel->Profiles.size(), 2u);
  ASSERT_NE(hc.MainHubProfile(), nullptr);
  // With "hp-cam-1-p1" left out, the hub profile of "cam-1-p0" is the only one remaining to be the
  // main one.
  EXPECT_EQ(hc.MainHubProfile()->ProfileID, "cam-1-p0");
  ASSERT_EQ(read->Devices.size(), 1u);  // cam-2 is soft-deleted
  ASSERT_EQ(read->Devices[0].Channels.size(), 1u);
  EXPECT_EQ(read->Devices[0].Channels[0].Profiles.size(), 2u);

  auto all = hubs_->GetByIDIncludeDeleted(Ctx::Background(), "h1");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->HubChannels.size(), 2u);
  size_t hub_profiles = 0;
  for (const HubChannel& c : all->HubChannels) hub_profiles += c.HubProfiles.size();
  // Two of camera 1, one of them soft-deleted, and one of camera 2 under the soft-deleted "hc-2".
  EXPECT_EQ(hub_profiles, 3u);
  // Empty although cam-1 is live and linked: this read does not fill in devices.
  EXPECT_TRUE(all->Devices.empty());

  auto listed = hubs_->GetAll(Ctx::Background());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  ASSERT_EQ((*listed)[0].HubChannels.size(), 1u);
  EXPECT_TRUE((*listed)[0].HubChannels[0].Channel.has_value());
  EXPECT_FALSE((*listed)[0].HubChannels[0].Channel->Device.has_value());  // GetAll reads no devices
  EXPECT_EQ(hubs_->GetAllIncludeDeleted(Ctx::Background())->at(0).HubChannels.size(), 2u);
}

// Guards against a statement for each channel or device: the deep read must cost the same for one
// camera as for thirty.
TEST_F(HubRepositories, DeepHubReadRunsTheSameStatementsForAnyNumberOfChannels) {
  auto count_statements = [&](const std::string& hub_id) {
    std::atomic<int> statements{0};
    db_->SetStatementObserverForTesting([&](std::string_view) { ++statements; });
    auto read = hubs_->GetByID(Ctx::Background(), hub_id);
    // The observer holds a reference to the local counter, so it has to be removed before the
    // lambda returns.
    db_->SetStatementObserverForTesting(nullptr);
    EXPECT_TRUE(read) << read.error().Message();
    return statements.load();
  };

  // Camera 0 belongs to this hub and cameras 1 to 30 to the large one. All have the same two
  // sizes, so the hubs differ only in the number of cameras.
  Hub small = MakeHub("h-small");
  Device cam = Camera(0, {"1920x1080", "640x360"});
  Assign("h-small", cam, 0);
  ASSERT_TRUE(hubs_->AddDevice(Ctx::Background(), small, cam));

  Hub large = MakeHub("h-large");
  for (int i = 1; i <= 30; ++i) {
    Device c = Camera(i, {"1920x1080", "640x360"});
    Assign("h-large", c, i);
    ASSERT_TRUE(hubs_->AddDevice(Ctx::Background(), large, c));
  }
  int one = count_statements("h-small");
  int thirty = count_statements("h-large");
  // One statement for each hub channel would make the large hub need 29 more than the small one.
  EXPECT_EQ(one, thirty);
  EXPECT_EQ(one, 10);  // the hub and nine relation levels
  auto read = hubs_->GetByID(Ctx::Background(), "h-large");
  ASSERT_TRUE(read);
  // Equal counts would also result from a read that lost rows, so the sizes are checked too.
  EXPECT_EQ(read->HubChannels.size(), 30u);
  EXPECT_EQ(read->Devices.size(), 30u);
}

TEST_F(HubRepositories, AddDeviceLinksOnceAndInsertsUnknownDevices) {
  Hub hub = MakeHub("h1");
  Device known = Camera(1, {"640x480"});
  // Camera() stores no name, so this one exists only in memory and would show up in the table if
  // AddDevice rewrote the device.
  known.Name = "changed in memory only";
  Events();
  ASSERT_TRUE(hubs_->AddDevice(As("user"), hub, known));
  // Linking again adds no row and no second entry in hub.Devices, but it still succeeds and
  // publishes another hub UPDATE.
  ASSERT_TRUE(hubs_->AddDevice(As("user"), hub, known));
  EXPECT_EQ(Events(), (std::vector<std::string>{"hub UPDATE user h1", "hub UPDATE user h1"}));
  EXPECT_EQ(Shell("SELECT count(*) FROM hub_devices"), "1\n");
  EXPECT_EQ(hub.Devices.size(), 1u);

  Device unknown;
  unknown.Name = "New";
  ASSERT_TRUE(hubs_->AddDevice(Ctx::Background(), hub, unknown));
  // The device had no id, so it was inserted first, and its new id is written back to the caller.
  EXPECT_EQ(unknown.ID.size(), 36u);
  EXPECT_EQ(Shell("SELECT name FROM devices WHERE id = '" + unknown.ID + "'"), "New\n");
  EXPECT_EQ(Shell("SELECT count(*) FROM hub_devices"), "2\n");
  // An existing device is linked, not rewritten.
  EXPECT_EQ(Shell("SELECT name FROM devices WHERE id = 'cam-1'"), "\n");
}

// Upsert goes by id: the second call overwrites the camera name and size in the same row but keeps
// the first creation time.
TEST_F(HubRepositories, RemoteHubProfilesAreUpserted) {
  models::RemoteHubProfile p;
  p.ID = "r1";
  p.HubID = "other";
  p.HubChannelID = "ohc";
  p.ChannelID = "c1";
  p.CameraName = "Porch";
  p.Width = 640;
  p.Height = 480;
  p.CreatedAt = models::Timestamp::FromUnixMilli(1000);
  ASSERT_TRUE(remote_->Upsert(Ctx::Background(), p));
  p.CameraName = "Back porch";
  p.Width = 1920;
  p.Height = 1080;
  // Must be ignored; the read below still expects 1000.
  p.CreatedAt = models::Timestamp::FromUnixMilli(9000);
  ASSERT_TRUE(remote_->Upsert(Ctx::Background(), p));
  auto read = remote_->GetByID(Ctx::Background(), "r1");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->CameraName, "Back porch");
  EXPECT_EQ(read->Width, 1920);
  EXPECT_EQ(read->CreatedAt, models::Timestamp::FromUnixMilli(1000));
  EXPECT_EQ(remote_->ListByChannelID(Ctx::Background(), "c1")->size(), 1u);
  EXPECT_EQ(remote_->ListByHubID(Ctx::Background(), "other")->size(), 1u);
  EXPECT_EQ(remote_->ListByHubChannelID(Ctx::Background(), "x")->size(), 0u);
  // Deleting where nothing matches succeeds, unlike UpdateSnapshotSettings on an unknown id.
  EXPECT_TRUE(remote_->DeleteByHubID(Ctx::Background(), "nobody"));
  ASSERT_TRUE(remote_->DeleteByHubChannelID(Ctx::Background(), "ohc"));
  EXPECT_TRUE(remote_->ListAll(Ctx::Background())->empty());
  EXPECT_TRUE(Is(remote_->GetByID(Ctx::Background(), "r1").error(), kRecordNotFound));
  EXPECT_TRUE(Events().empty());
}

}  // namespace
}  // namespace brisol::repositories
