// The hub, device and settings data services over a real store file:
// origins of their writes, the deletion cascade, the password rule, the
// atomic creation of a camera on a hub, the hub profile repair, the
// current hub and the usage events. Rows are read back with the sqlite3
// shell.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include <nlohmann/json.hpp>

#include "models/field_checks.h"
#include "services/hub/camera_services.h"
#include "services/hub/config_services.h"
#include "services/hub/hub_channel_services.h"
#include "services/hub_fixture.h"
#include "services/uploads/result_service.h"
#include "support/log_capture.h"

namespace brisol::services {
namespace {

// The hub profile repository with a Create that fails on demand.
class FailingHubProfiles : public repositories::HubProfilesRepository {
 public:
  // Only a reference is kept, so the wrapped repository must outlive this one; the fixture
  // declares its store before the wrapper for that reason.
  explicit FailingHubProfiles(repositories::HubProfilesRepository& inner) : inner_(inner) {}
  // Affects Create alone. CreateOrUpdate and the rest go on to the real repository, so a test can
  // break the making of hub profiles and still read and delete them.
  bool fail_create = false;

  Status Create(const Ctx& ctx, models::HubProfile& hp) override {
    if (fail_create) return Unexpected(Error("disk full"));
    return inner_.Create(ctx, hp);
  }
  Status CreateOrUpdate(const Ctx& ctx, models::HubProfile& hp) override { return inner_.CreateOrUpdate(ctx, hp); }
  Status Delete(const Ctx& ctx, const std::string& id) override { return inner_.Delete(ctx, id); }
  Result<std::vector<models::HubProfile>> GetAll(const Ctx& ctx) override { return inner_.GetAll(ctx); }
  Result<std::vector<models::HubProfile>> GetAllIncludeDeleted(const Ctx& ctx) override {
    return inner_.GetAllIncludeDeleted(ctx);
  }
  Result<std::vector<models::HubProfile>> GetByHubChannelID(const Ctx& ctx, const std::string& id) override {
    return inner_.GetByHubChannelID(ctx, id);
  }
  Result<models::HubProfile> GetByID(const Ctx& ctx, const std::string& id) override { return inner_.GetByID(ctx, id); }
  Result<models::HubProfile> GetByIDIncludeDeleted(const Ctx& ctx, const std::string& id) override {
    return inner_.GetByIDIncludeDeleted(ctx, id);
  }
  Status SoftDelete(const Ctx& ctx, const std::string& id) override { return inner_.SoftDelete(ctx, id); }
  Status Update(const Ctx& ctx, models::HubProfile& hp) override { return inner_.Update(ctx, hp); }

 private:
  repositories::HubProfilesRepository& inner_;
};

// Gives each test its own store file in a temporary folder and the data services over it, with the
// hub profile repository wrapped so that it can fail. Members are destroyed in reverse order: the
// services go first, then the wrapper and the analytics they point to, then the store and last its
// folder.
class HubDataServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store has to be open before the next two lines, which take its repositories.
    store_.Open(dir_.Path());
    failing_ = std::make_unique<FailingHubProfiles>(*store_.repos.HubProfiles);
    services_ = std::make_unique<DataServices>(store_, &analytics_, failing_.get());
  }

  // This installation with its hub "Home".
  models::Hub MakeHub() {
    // CreateHub is refused while there is no installation, so this comes first.
    SaveInstallation(store_);
    auto hub = services_->hubs.CreateHub(ctx_, "Home");
    EXPECT_TRUE(hub) << hub.error().Message();
    // EXPECT does not end the test, so a failure is recorded and an empty hub returned rather than
    // dereferencing an error.
    return hub ? *hub : models::Hub{};
  }

  // Reads the hub afresh from the store. The result has two layers: the outer one tells whether
  // the read worked, the inner one whether there is a hub.
  models::Hub CurrentHub() {
    auto hub = services_->hubs.GetCurrentHub(ctx_);
    EXPECT_TRUE(hub && *hub);
    return hub && *hub ? **hub : models::Hub{};
  }

  testing::LogCapture log_;
  testing::TempDir dir_;
  HubStore store_;
  RecordingAnalytics analytics_;
  std::unique_ptr<FailingHubProfiles> failing_;
  std::unique_ptr<DataServices> services_;
  const Ctx ctx_ = Ctx::Background();
};

TEST_F(HubDataServicesTest, CurrentHubNeedsAnInstallationAndItsHub) {
  auto none = services_->hubs.GetCurrentHub(ctx_);
  ASSERT_TRUE(none);
  // Having no hub is a successful answer with nothing in it, not an error; callers must check both
  // layers.
  EXPECT_FALSE(*none);
  auto refused = services_->hubs.CreateHub(ctx_, "Home");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "no installation found - cannot create hub");
  EXPECT_FALSE(services_->hubs.UpdateHub(ctx_, models::Hub{}));

  const std::string id = SaveInstallation(store_);
  auto still_none = services_->hubs.GetCurrentHub(ctx_);
  ASSERT_TRUE(still_none);
  EXPECT_FALSE(*still_none);

  // Counting starts after the installation was saved, so the total at the end covers just the
  // creation and the renaming of the hub.
  ChangeCounter user_changes(*store_.notifier, "user");
  auto hub = services_->hubs.CreateHub(ctx_, "Home");
  ASSERT_TRUE(hub) << hub.error().Message();
  // The hub takes over the installation's id, which is how the current hub is found again.
  EXPECT_EQ(hub->ID, id);
  EXPECT_EQ(store_.Sql("SELECT is_onboarding_completed FROM configs"), "1");
  EXPECT_EQ(CurrentHub().Name, "Home");
  ASSERT_EQ(analytics_.Events("hub_created").size(), 1u);
  const std::string date = PropText(analytics_.Events("hub_created")[0].props, "date");
  // Ten characters of date, the T, eight of time and six of zone offset make 25; a time ending in
  // Z would be shorter.
  EXPECT_EQ(date.size(), 25u) << date;  // 2025-03-04T05:06:07+01:00

  models::Hub renamed;
  // The id in the given record is not used: the update goes to the current hub, and the row keeps
  // the installation's id while its name changes.
  renamed.ID = "ignored";
  renamed.Name = "Cabin";
  ASSERT_TRUE(services_->hubs.UpdateHub(ctx_, renamed));
  EXPECT_EQ(store_.Sql("SELECT id, name FROM hubs"), id + "|Cabin");
  EXPECT_EQ(analytics_.Events("hub_updated").size(), 1u);
  for (const auto& e : user_changes.Events()) EXPECT_EQ(e.ObjectID, id);
  EXPECT_EQ(user_changes.Count(), 2u);
}

TEST_F(HubDataServicesTest, AddingCamerasNamesHubChannelsAndChoosesIngestStreams) {
  models::Hub hub = MakeHub();
  auto one = services_->devices.CreateDeviceAndAddToHub(ctx_, MakeCamera("Porch", 1), hub);
  ASSERT_TRUE(one) << one.error().Message();
  auto two = services_->devices.CreateDeviceAndAddToHub(ctx_, MakeCamera("Yard", 2), hub);
  ASSERT_TRUE(two) << two.error().Message();
  models::Device no_stream = MakeCamera("Dummy", 1);
  // Without a URL on its profiles the channel offers no stream to ingest, yet the camera must
  // still be added.
  for (auto& p : no_stream.Channels[0].Profiles) p.URL.clear();
  auto blind = services_->devices.CreateDeviceAndAddToHub(ctx_, no_stream, hub);
  ASSERT_TRUE(blind) << blind.error().Message();

  // A camera with one channel gives the hub channel its own name, while one with two adds the
  // channel's name, as in "Yard - ch1". New hub channels start with motion detection and remote
  // access on, recording off and a snapshot interval of 60 seconds.
  EXPECT_EQ(store_.Sql("SELECT name, is_motion_detection_enabled, allow_remote_access, is_device_recording_enabled, "
                       "snapshot_interval_seconds FROM hub_channels ORDER BY name"),
            "Dummy|1|1|0|60\nPorch|1|1|0|60\nYard - ch1|1|1|0|60\nYard - ch2|1|1|0|60");
  // Main and sub-stream for each camera channel with streams; none for the blind one.
  EXPECT_EQ(store_.Sql("SELECT hc.name, hp.name FROM hub_profiles hp JOIN hub_channels hc ON hc.id = "
                       "hp.hub_channel_id ORDER BY hc.name, hp.name"),
            "Porch|main\nPorch|sub\nYard - ch1|main\nYard - ch1|sub\nYard - ch2|main\nYard - ch2|sub");
  EXPECT_TRUE(log_.Contains("No valid profile found for channel " + blind->Channels[0].ID));
  EXPECT_EQ(store_.Sql("SELECT count(*) FROM hub_devices"), "3");

  // Adding again leaves the channels alone.
  ASSERT_TRUE(services_->hubs.AddDeviceToHub(ctx_, CurrentHub(), *one));
  EXPECT_TRUE(log_.Contains("Channel " + one->Channels[0].ID + " is already on hub " + hub.ID));
  EXPECT_EQ(store_.Sql("SELECT count(*) FROM hub_channels"), "4");

  auto added = analytics_.Events("device_added");
  // The events come in pairs in the order the cameras were added, so index 3 is Yard's "discovery"
  // event, with its two channels. Adding Porch a second time sent none.
  ASSERT_EQ(added.size(), 6u);  // "existing" and "discovery" for each of the three
  EXPECT_EQ(PropText(added[0].props, "origin"), "existing");
  EXPECT_EQ(PropText(added[1].props, "origin"), "discovery");
  EXPECT_EQ(PropText(added[3].props, "channels_count"), "2");
  EXPECT_EQ(PropText(added[3].props, "device_manufacturer"), "Acme");
}

TEST(HubChannelNames, AfterTheCameraAndTheProfileItRecords) {
  // Builds a camera with as many channels as names and puts each name on its channel's first
  // profile, the one the hub channel name is taken from.
  auto camera = [](std::vector<std::string> main_names) {
    models::Device d = MakeCamera("Gate", static_cast<int>(main_names.size()));
    for (size_t i = 0; i < main_names.size(); ++i) d.Channels[i].Profiles[0].Name = main_names[i];
    return d;
  };
  struct Case {
    std::vector<std::string> main_names;
    std::vector<std::string> want;
  } cases[] = {
      {{"mainStream"}, {"Gate"}},
      {{"mainStream", "secondCamera"}, {"Gate - mainStream", "Gate - secondCamera"}},
      {{"main", "main"}, {"Gate - ch1", "Gate - ch2"}},  // the same name twice: the channels' names
      {{"", "other"}, {"Gate - ch1", "Gate - other"}},
  };
  // With a single channel the camera's name is enough and the profile's is dropped. With several,
  // the profile's name is added if it tells the channels apart; an empty one falls back to the
  // channel's name for that channel alone, giving "Gate - ch1" beside "Gate - other".
  for (const auto& c : cases) {
    models::Device d = camera(c.main_names);
    for (size_t i = 0; i < d.Channels.size(); ++i) {
      EXPECT_EQ(services::HubChannelName(d, d.Channels[i]), c.want[i]) << i;
    }
  }
}

TEST_F(HubDataServicesTest, FailedHubProfileLeavesNothingOfTheCamera) {
  models::Hub hub = MakeHub();
  // Switched on only once the hub exists, so the failure falls in the middle of adding the camera.
  failing_->fail_create = true;
  ChangeCounter user_changes(*store_.notifier, "user");
  auto created = services_->devices.CreateDeviceAndAddToHub(ctx_, MakeCamera("Porch", 2), hub);
  ASSERT_FALSE(created);
  EXPECT_NE(created.error().Message().find("disk full"), std::string::npos) << created.error().Message();
  // One digit per table, joined to a string: all six must be empty, so the camera's own rows are
  // undone together with those on the hub.
  EXPECT_EQ(store_.Sql("SELECT (SELECT count(*) FROM devices) || (SELECT count(*) FROM channels) || "
                       "(SELECT count(*) FROM profiles) || (SELECT count(*) FROM hub_channels) || "
                       "(SELECT count(*) FROM hub_profiles) || (SELECT count(*) FROM hub_devices)"),
            "000000");
  // Changes that were rolled back are not announced to listeners, and no usage event claims a
  // camera was added.
  EXPECT_EQ(user_changes.Count(), 0u);
  EXPECT_TRUE(analytics_.Events("device_added").empty());
}

TEST_F(HubDataServicesTest, DeletingACameraSoftDeletesEverythingBelowItAsTheUser) {
  models::Hub hub = MakeHub();
  auto camera = services_->devices.CreateDeviceAndAddToHub(ctx_, MakeCamera("Yard", 2), hub);
  ASSERT_TRUE(camera) << camera.error().Message();
  // Both counters start after the camera was added, so they see the deletion alone.
  ChangeCounter user_changes(*store_.notifier, "user");
  ChangeCounter all_changes(*store_.notifier, "*");

  ASSERT_TRUE(services_->devices.DeleteDevice(ctx_, camera->ID));
  // 2 channels x 1 hub channel x 2 hub profiles, 4 camera profiles, 2 channels, 1 device.
  EXPECT_EQ(store_.Sql("SELECT (SELECT group_concat(deleted) FROM hub_profiles) || ' ' || "
                       "(SELECT group_concat(deleted) FROM hub_channels) || ' ' || "
                       "(SELECT group_concat(deleted) FROM profiles) || ' ' || "
                       "(SELECT group_concat(deleted) FROM channels) || ' ' || (SELECT deleted FROM devices)"),
            "1,1,1,1 1,1 1,1,1,1 1,1 1");
  // 4 hub profiles + 2 hub channels + 4 profiles + 2 channels + 1 device = 13. The count over all
  // origins is the same, so no row of the cascade was changed under another origin than the
  // user's.
  EXPECT_EQ(user_changes.Count(), 13u);
  EXPECT_EQ(all_changes.Count(), 13u);
  auto removed = analytics_.Events("device_removed");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(PropText(removed[0].props, "device_id"), camera->ID);

  // The row still exists, marked as deleted, but counts as not found. The error has its own text
  // and can still be matched as kRecordNotFound.
  auto again = services_->devices.DeleteDevice(ctx_, camera->ID);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "device not found");
  EXPECT_TRUE(Is(again.error(), kRecordNotFound));
}

TEST_F(HubDataServicesTest, UpdateWithoutPasswordKeepsTheStoredOne) {
  models::Hub hub = MakeHub();
  auto camera = services_->devices.CreateDeviceAndAddToHub(ctx_, MakeCamera("Porch", 1, "first-Secret"), hub);
  ASSERT_TRUE(camera);
  // A password that is absent and one that is empty both mean "not changed", so an edit form can
  // leave it blank without wiping the login.
  for (std::optional<std::string> password : {std::optional<std::string>(), std::optional<std::string>("")}) {
    models::Device edit = *camera;
    edit.Name = "Porch 2";
    edit.Password = password;
    ASSERT_TRUE(services_->devices.UpdateDevice(ctx_, edit));
    EXPECT_EQ(store_.repos.Devices->GetByID(ctx_, camera->ID)->Password, "first-Secret");
  }
  models::Device edit = *camera;
  edit.Password = "second-Secret";
  ASSERT_TRUE(services_->devices.UpdateDevice(ctx_, edit));
  EXPECT_EQ(store_.repos.Devices->GetByID(ctx_, camera->ID)->Password, "second-Secret");
  // At rest the password is not readable.
  EXPECT_EQ(store_.Sql("SELECT count(*) FROM devices WHERE password LIKE '%Secret%'"), "0");

  models::Device stranger = *camera;
  stranger.ID = NewUUID();
  // Without a password the service has to load the stored one first, which fails for an unknown
  // id. The message then says which step failed and for which camera.
  stranger.Password.reset();
  auto refused = services_->devices.UpdateDevice(ctx_, stranger);
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().Message().rfind("device_service: loading device " + stranger.ID + " to preserve password: ", 0),
      0u)
      << refused.error().Message();

  // An address the hub found by itself is not the user's; one the user
  // gives is, and an edit that keeps the address keeps that as it was.
  ASSERT_TRUE(store_.repos.Devices->SetUserAddress(ctx_, camera->ID, "10.0.0.1:80"));
  auto user_address = [&] { return store_.Sql("SELECT user_address FROM devices WHERE id = '" + camera->ID + "'"); };
  // Read again so that the edit carries the camera as stored, and the name is the only difference.
  edit = *store_.repos.Devices->GetByID(ctx_, camera->ID);
  edit.Name = "Porch 3";
  ASSERT_TRUE(services_->devices.UpdateDevice(ctx_, edit));
  EXPECT_EQ(user_address(), "10.0.0.1:80");
  // A host's claim on the camera is over once the user moves it.
  ASSERT_TRUE(store_.repos.Devices->SetClaimedAddress(ctx_, camera->ID, "10.0.0.7:80"));
  // Moving the host resets both marks: the user address becomes an empty string and the claim
  // becomes NULL, shown as "-" by ifnull. With the address now the user's own, clear-text
  // credentials are allowed for it.
  edit.Host = "10.0.0.9";
  ASSERT_TRUE(services_->devices.UpdateDevice(ctx_, edit));
  EXPECT_EQ(user_address(), "");
  EXPECT_EQ(store_.Sql("SELECT ifnull(claimed_address, '-') FROM devices WHERE id = '" + camera->ID + "'"), "-");
  EXPECT_TRUE(models::ClearTextCredentialsAllowed(*store_.repos.Devices->GetByID(ctx_, camera->ID)));

  models::Device plain = MakeCamera("Solo", 1, "solo-Secret");
  ASSERT_TRUE(services_->devices.CreateDevice(ctx_, plain));
  // The log names the camera but shows "(new)" in place of an id. The next check covers the log of
  // the whole test, so none of the passwords used above may appear in it either.
  EXPECT_TRUE(log_.Contains("Creating device: id=(new) name=\"Solo\" type=onvif"));
  EXPECT_FALSE(log_.Contains("Secret"));
}

// One address per camera. A camera added by its stream address is pulled
// from its profile's copy of that address: a new address given to the camera
// (`brisol cameras update --url`) is the stream's, one given to the stream
// (its profile, the Streams tab) is the camera's as read, and the two are
// written together or not at all. An ONVIF camera's address is where it is
// asked: its host and port.
TEST_F(HubDataServicesTest, OneAddressPerCamera) {
  models::Hub hub = MakeHub();
  models::Device stream = MakeCamera("Gate", 1);
  stream.DeviceType = std::string(models::kDeviceTypeStream);
  stream.URL = "rtsp://192.0.2.30:554/live";
  // Left with a single profile, the camera is pulled from one address, which is what allows its
  // own URL to stand for the stream's.
  stream.Channels[0].Profiles.resize(1);
  stream.Channels[0].Profiles[0].URL = stream.URL;
  auto camera = services_->devices.CreateDeviceAndAddToHub(ctx_, stream, hub);
  ASSERT_TRUE(camera) << camera.error().Message();
  // Gives the camera's URL and its profile's side by side. The second query has no filter by
  // camera, so it can be used only until Porch is added further down.
  auto addresses = [&] {
    return store_.Sql("SELECT url FROM devices WHERE id = '" + camera->ID + "'") + " " +
           store_.Sql("SELECT url FROM profiles WHERE NOT deleted");
  };
  auto read = [&] { return *store_.repos.Devices->GetByID(ctx_, camera->ID); };

  models::Device edit = read();
  edit.Name = "Gate 2";
  ASSERT_TRUE(services_->devices.UpdateDevice(ctx_, edit));
  EXPECT_EQ(addresses(), "rtsp://192.0.2.30:554/live rtsp://192.0.2.30:554/live");
  edit.URL = "rtsp://192.0.2.31:8554/other";
  ASSERT_TRUE(services_->devices.UpdateDevice(ctx_, edit));
  EXPECT_EQ(addresses(), "rtsp://192.0.2.31:8554/other rtsp://192.0.2.31:8554/other");

  // The stream given another address: that is the camera's address as read,
  // and the old one given back is pulled again.
  models::Profile profile = read().Channels[0].Profiles[0];
  // Written through the repository, past the device service, as a change to the stream alone.
  profile.URL = "rtsp://192.0.2.32:554/streams";
  ASSERT_TRUE(store_.repos.Profiles->Update(ctx_, profile));
  EXPECT_EQ(models::StreamCameraAddress(read()), "rtsp://192.0.2.32:554/streams");
  edit = read();
  // The profile holds the .32 address at this point, so giving the camera .31 again has to reach
  // the profile and not pass for an unchanged value.
  edit.URL = "rtsp://192.0.2.31:8554/other";
  ASSERT_TRUE(services_->devices.UpdateDevice(ctx_, edit));
  EXPECT_EQ(addresses(), "rtsp://192.0.2.31:8554/other rtsp://192.0.2.31:8554/other");

  // A profile that cannot be written leaves the camera's address too.
  store_.Sql(
      "CREATE TRIGGER no_profile_updates BEFORE UPDATE ON profiles BEGIN SELECT RAISE(ABORT, 'read only'); END;");
  edit.URL = "rtsp://192.0.2.33:554/third";
  EXPECT_FALSE(services_->devices.UpdateDevice(ctx_, edit));
  EXPECT_EQ(addresses(), "rtsp://192.0.2.31:8554/other rtsp://192.0.2.31:8554/other");
  // Has to go before the steps below, which update cameras again.
  store_.Sql("DROP TRIGGER no_profile_updates;");

  models::Device onvif = MakeCamera("Porch", 1);
  onvif.Host = "10.0.0.1";
  onvif.Port = 80;
  onvif.URL = "http://10.0.0.1/onvif/device_service";
  auto porch = services_->devices.CreateDeviceAndAddToHub(ctx_, onvif, hub);
  ASSERT_TRUE(porch);
  // Gives host, port and URL, then how many of the camera's profiles still have their first stream
  // address. That number stays 2 throughout: moving an ONVIF camera does not rewrite its streams.
  auto where = [&] {
    return store_.Sql("SELECT host, port, url FROM devices WHERE id = '" + porch->ID + "'") + " " +
           store_.Sql("SELECT count(*) FROM profiles p JOIN channels c ON c.id = p.channel_id WHERE c.device_id = '" +
                      porch->ID + "' AND p.url LIKE 'rtsp://192.0.2.20:554/%'");
  };
  // A new address alone moves the camera there, as its host and port would.
  edit = *store_.repos.Devices->GetByID(ctx_, porch->ID);
  edit.Host.reset();
  edit.Port.reset();
  edit.URL = "http://10.0.0.2:8080/onvif/device_service";
  ASSERT_TRUE(services_->devices.UpdateDevice(ctx_, edit));
  EXPECT_EQ(where(), "10.0.0.2|8080|http://10.0.0.2:8080/onvif/device_service 2");
  edit = *store_.repos.Devices->GetByID(ctx_, porch->ID);
  // The reverse direction: a new host is written into the URL as well, whose port and path stay.
  edit.Host = "10.0.0.3";
  ASSERT_TRUE(services_->devices.UpdateDevice(ctx_, edit));
  EXPECT_EQ(where(), "10.0.0.3|8080|http://10.0.0.3:8080/onvif/device_service 2");
  // A body without the host and port carries the camera's place in its
  // address alone: given as stored, the camera stays there.
  edit = *store_.repos.Devices->GetByID(ctx_, porch->ID);
  edit.Host.reset();
  edit.Port.reset();
  ASSERT_TRUE(services_->devices.UpdateDevice(ctx_, edit));
  EXPECT_EQ(where(), "10.0.0.3|8080|http://10.0.0.3:8080/onvif/device_service 2");
  // Its record never says two places: a body that carries a host is placed
  // by its host and port, and an address beside them that names another
  // place is not taken (it may be the one read before an earlier save moved
  // the camera), however often the body is sent.
  struct Beside {
    const char* url;
    int port;
    const char* where;
  };
  const Beside beside[] = {
      {"rtsp://192.0.2.99:554/elsewhere", 8080, "10.0.0.3|8080|http://10.0.0.3:8080/onvif/device_service 2"},
      {"http://10.0.0.4:80/onvif/device_service", 81, "10.0.0.3|81|http://10.0.0.3:81/onvif/device_service 2"},
      {"http://10.0.0.4:80/onvif/device_service", 81, "10.0.0.3|81|http://10.0.0.3:81/onvif/device_service 2"},
      // One that names the same place is taken as it is.
      {"http://10.0.0.3:81/onvif/other_service", 81, "10.0.0.3|81|http://10.0.0.3:81/onvif/other_service 2"},
  };
  for (const Beside& b : beside) {
    SCOPED_TRACE(b.url);
    edit = *store_.repos.Devices->GetByID(ctx_, porch->ID);
    edit.URL = b.url;
    edit.Port = b.port;
    auto update = services_->devices.UpdateDevice(ctx_, edit);
    ASSERT_TRUE(update) << update.error().Message();
    EXPECT_EQ(where(), b.where);
  }
  // A host, port or address that is none is refused, nothing written.
  const std::function<void(models::Device&)> nonsense[] = {
      [](models::Device& d) { d.Host = ""; },
      [](models::Device& d) { d.Host = "10.0 .0.3"; },
      [](models::Device& d) { d.Port = 0; },
      [](models::Device& d) {
        // The host has to go, as a body that carries one is placed by it and its URL would not be
        // what decides.
        d.Host.reset();
        d.URL = "http://10.0.0.3:abc";
      },
  };
  for (const auto& edit_to_nonsense : nonsense) {
    // Each round starts from the stored record, so exactly one kind of nonsense is in the body;
    // the unchanged row afterwards shows that nothing of it was written.
    edit = *store_.repos.Devices->GetByID(ctx_, porch->ID);
    edit_to_nonsense(edit);
    auto update = services_->devices.UpdateDevice(ctx_, edit);
    ASSERT_FALSE(update);
    EXPECT_TRUE(Is(update.error(), models::ErrInvalidField)) << update.error().Message();
    EXPECT_EQ(where(), "10.0.0.3|81|http://10.0.0.3:81/onvif/other_service 2");
  }
  // Nor is an address other than RTSP for a stream camera, or one for a
  // camera pulled from more than one.
  edit = read();
  edit.URL = "http://192.0.2.31/video";
  auto not_rtsp = services_->devices.UpdateDevice(ctx_, edit);
  ASSERT_FALSE(not_rtsp);
  // The error carries the name of the refused field, so a caller can point at it.
  EXPECT_EQ(models::RefusedField(not_rtsp.error()), "url");
  // The camera keeps both of its profiles with their different stream addresses. One URL for the
  // whole camera could mean either, so the update is refused, and the message counts them.
  models::Device two = MakeCamera("Yard", 1);
  two.DeviceType = std::string(models::kDeviceTypeStream);
  auto yard = services_->devices.CreateDeviceAndAddToHub(ctx_, two, hub);
  ASSERT_TRUE(yard);
  edit = *store_.repos.Devices->GetByID(ctx_, yard->ID);
  edit.URL = "rtsp://192.0.2.40/one";
  auto ambiguous = services_->devices.UpdateDevice(ctx_, edit);
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().Message(),
            "camera \"Yard\" is pulled from 2 addresses, one per stream: give each stream its address on its own");
}

// What the device service asks cameras, answered as set.
class FakeCameraQuestions : public CameraAddressFollower, public StreamLoginChecker {
 public:
  Status FollowUserAddress(const Ctx&, const std::string& device_id) override {
    std::lock_guard lock(mu_);
    // Noted as "onvif" with the camera's id, while a login check is noted as "stream" with all it
    // was given; the prefix tells which of the two questions was asked.
    asked_.push_back("onvif " + device_id);
    return answer_;
  }
  Status CheckStreamLogin(const Ctx&, const std::string& url, const std::string& username, const std::string& password,
                          bool allow_basic) override {
    std::lock_guard lock(mu_);
    asked_.push_back(fmt::format("stream {} {}:{} basic={}", url, username, password, allow_basic));
    return answer_;
  }
  void Answer(Status answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }
  // What was asked since the last call.
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    // Hands the list over and leaves an empty one, in one step under the lock, so each check sees
    // only the questions since the one before.
    return std::exchange(asked_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> asked_;
  // Stays in force for every question until Answer sets another; a camera agrees by default.
  Status answer_ = Ok();
};

// A camera is asked once its address or login changed; a save that changes
// neither asks again only while the camera's last answer to them failed.
TEST_F(HubDataServicesTest, ACameraIsAskedWhenItsAddressOrLoginChangedOrWasRefused) {
  FakeCameraQuestions cameras;
  // A second set of services over the fixture's store, this one with the fake to ask. It is
  // declared after the fake, which it points to, and so is destroyed before it.
  DataServices with_questions(store_, nullptr, nullptr, &cameras);
  DeviceService& devices = with_questions.devices;
  // The login checker went in through the constructor; the follower that asks ONVIF cameras is set
  // separately, and both are the same object here.
  devices.SetAddressFollower(&cameras);
  models::Hub hub = MakeHub();
  models::Device porch = MakeCamera("Porch", 1, "pw-1");
  porch.Host = "10.0.0.1";
  porch.Port = 80;
  porch.URL = "http://10.0.0.1";
  models::Device gate = MakeCamera("Gate", 1, "pw-1");
  gate.DeviceType = std::string(models::kDeviceTypeStream);
  gate.URL = "rtsp://10.0.0.5/live";
  gate.Channels[0].Profiles.resize(1);
  gate.Channels[0].Profiles[0].URL = gate.URL;
  const std::string onvif_id = devices.CreateDeviceAndAddToHub(ctx_, porch, hub)->ID;
  const std::string stream_id = devices.CreateDeviceAndAddToHub(ctx_, gate, hub)->ID;

  struct Case {
    const char* what;
    const std::string* id;
    std::function<void(models::Device&)> edit;
    std::vector<std::string> asked;
  };
  const std::string onvif = "onvif " + onvif_id;
  // The rows build on each other: the stream address row expects pw-2 because the row before it
  // stored that password. Leaving the password out or repeating it is no change. The first row
  // also shows that adding the two cameras asked nothing, since the list has not been emptied
  // before it.
  const Case cases[] = {
      {"a name", &onvif_id, [](models::Device& d) { d.Name = "Porch 2"; }, {}},
      {"no password", &onvif_id, [](models::Device& d) { d.Password.reset(); }, {}},
      {"the same password", &onvif_id, [](models::Device& d) { d.Password = "pw-1"; }, {}},
      {"another host", &onvif_id, [](models::Device& d) { d.Host = "10.0.0.2"; }, {onvif}},
      {"another port", &onvif_id, [](models::Device& d) { d.Port = 8080; }, {onvif}},
      {"another address",
       &onvif_id,
       [](models::Device& d) {
         d.Host.reset();
         d.Port.reset();
         d.URL = "http://10.0.0.3:81";
       },
       {onvif}},
      {"another user", &onvif_id, [](models::Device& d) { d.Username = "viewer"; }, {onvif}},
      {"another password", &onvif_id, [](models::Device& d) { d.Password = "pw-2"; }, {onvif}},
      {"a stream camera's name", &stream_id, [](models::Device& d) { d.Name = "Gate 2"; }, {}},
      {"a stream camera's password",
       &stream_id,
       [](models::Device& d) { d.Password = "pw-2"; },
       {"stream rtsp://10.0.0.5/live admin:pw-2 basic=true"}},
      {"a stream camera's address",
       &stream_id,
       [](models::Device& d) { d.URL = "rtsp://10.0.0.6/live"; },
       {"stream rtsp://10.0.0.6/live admin:pw-2 basic=true"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Read from the store each time, so that only the row's own edit differs from what is saved.
    models::Device edit = *store_.repos.Devices->GetByID(ctx_, *c.id);
    c.edit(edit);
    auto update = devices.UpdateDevice(ctx_, edit);
    ASSERT_TRUE(update) << update.error().Message();
    EXPECT_FALSE(update->Unconfirmed);
    EXPECT_EQ(cameras.Asked(), c.asked);
  }

  // A camera that does not take the change: the change is stored and the
  // answer says why.
  cameras.Answer(Unexpected(Error(ErrCameraLoginRefused, "invalid username or password")));
  models::Device edit = *store_.repos.Devices->GetByID(ctx_, stream_id);
  edit.Username = "nobody";
  auto refused = devices.UpdateDevice(ctx_, edit);
  ASSERT_TRUE(refused);
  // Two results in one: the update itself succeeded and is stored, and Unconfirmed holds the
  // camera's reason for not taking it. A caller that looks at success alone would miss the
  // refusal.
  ASSERT_TRUE(refused->Unconfirmed);
  EXPECT_TRUE(Is(*refused->Unconfirmed, ErrCameraLoginRefused));
  EXPECT_EQ(store_.Sql("SELECT username FROM devices WHERE id = '" + stream_id + "'"), "nobody");
  // Drops the question asked for "nobody", which would otherwise be counted in the first round
  // below.
  cameras.Asked();

  // A save that changes neither address nor login, after the camera
  // refused them, asks again and says so again; once the camera took them,
  // such a save asks nothing.
  const std::string asked = "stream rtsp://10.0.0.6/live nobody:pw-2 basic=true";
  struct Again {
    const char* name;
    Status answer;
    std::vector<std::string> asked;
    bool unconfirmed;
  };
  // Only the name changes in each row. Gate 3 asks because the login was refused before, and is
  // refused again; Gate 4 asks because of that and is accepted; Gate 5 then has nothing left to
  // ask.
  const Again again[] = {
      {"Gate 3", Unexpected(Error(ErrCameraLoginRefused, "invalid username or password")), {asked}, true},
      {"Gate 4", Ok(), {asked}, false},
      {"Gate 5", Ok(), {}, false},
  };
  for (const Again& a : again) {
    SCOPED_TRACE(a.name);
    cameras.Answer(a.answer);
    edit = *store_.repos.Devices->GetByID(ctx_, stream_id);
    edit.Name = a.name;
    auto update = devices.UpdateDevice(ctx_, edit);
    ASSERT_TRUE(update) << update.error().Message();
    EXPECT_EQ(update->Unconfirmed.has_value(), a.unconfirmed);
    EXPECT_EQ(cameras.Asked(), a.asked);
  }
}

TEST_F(HubDataServicesTest, RepairAddsOnlyMissingHubProfilesAndNeverRevivesRemovedOnes) {
  models::Hub hub = MakeHub();
  auto camera = services_->devices.CreateDeviceAndAddToHub(ctx_, MakeCamera("Yard", 2), hub);
  ASSERT_TRUE(camera);
  models::Hub current = CurrentHub();
  // Two channels with a main and a sub-stream each already have their four hub profiles, so the
  // repair finds nothing to add and returns 0.
  auto none = services_->hubs.AddMissingHubProfiles(ctx_, &current);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);

  // ch1 loses its sub-stream hub profile for good; the user removed ch2's.
  const std::string ch1 = store_.Sql("SELECT id FROM hub_channels WHERE name = 'Yard - ch1'");
  const std::string gone = store_.Sql(
      "SELECT hp.id FROM hub_profiles hp JOIN hub_channels hc ON hc.id = "
      "hp.hub_channel_id WHERE hc.name = 'Yard - ch1' AND hp.name = 'sub'");
  const std::string removed = store_.Sql(
      "SELECT hp.id FROM hub_profiles hp JOIN hub_channels hc ON hc.id = "
      "hp.hub_channel_id WHERE hc.name = 'Yard - ch2' AND hp.name = 'sub'");
  // Delete removes the row, while SoftDelete keeps it with its mark. That remaining row is what
  // tells a stream the user removed from one that was never set up.
  ASSERT_TRUE(store_.repos.HubProfiles->Delete(ctx_, gone));
  ASSERT_TRUE(store_.repos.HubProfiles->SoftDelete(ctx_, removed));
  // The repair works from the record it is given, so it is read anew after each change to the hub
  // profiles.
  current = CurrentHub();
  auto repaired = services_->hubs.AddMissingHubProfiles(ctx_, &current);
  ASSERT_TRUE(repaired) << repaired.error().Message();
  // Counts only the sub-stream of ch1; the one removed from ch2 is neither added again nor has its
  // mark cleared, as the queries below show.
  EXPECT_EQ(*repaired, 1);
  EXPECT_EQ(store_.Sql("SELECT name, deleted FROM hub_profiles WHERE hub_channel_id = '" + ch1 + "' ORDER BY name"),
            "main|0\nsub|0");
  EXPECT_EQ(store_.Sql("SELECT deleted FROM hub_profiles WHERE id = '" + removed + "'"), "1");
  current = CurrentHub();
  auto second = services_->hubs.AddMissingHubProfiles(ctx_, &current);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 0);
  // No hub to repair is no error: nothing is added.
  EXPECT_EQ(*services_->hubs.AddMissingHubProfiles(ctx_, nullptr), 0);

  // A failure inside rolls the whole repair back.
  ASSERT_TRUE(store_.repos.HubProfiles->Delete(
      ctx_, store_.Sql("SELECT id FROM hub_profiles WHERE hub_channel_id = '" + ch1 + "' AND name = 'sub'")));
  failing_->fail_create = true;
  current = CurrentHub();
  EXPECT_FALSE(services_->hubs.AddMissingHubProfiles(ctx_, &current));
  EXPECT_EQ(store_.Sql("SELECT count(*) FROM hub_profiles WHERE hub_channel_id = '" + ch1 + "'"), "1");
}

TEST_F(HubDataServicesTest, HubChannelAndProfileUpdatesReportOnlyWhatChanged) {
  models::Hub hub = MakeHub();
  ASSERT_TRUE(services_->devices.CreateDeviceAndAddToHub(ctx_, MakeCamera("Porch", 1), hub));
  HubChannelService hub_channels(store_.session.get(), store_.repos.HubChannels.get(), &analytics_);
  auto stored = hub_channels.GetHubChannels(ctx_);
  ASSERT_TRUE(stored && stored->size() == 1u);
  models::HubChannel hc = (*stored)[0];

  hc.Name = "Front porch";
  hc.SnapshotAnalysisEnabled = true;
  hc.SnapshotIntervalSeconds = 30;
  // The new name and snapshot settings are stored, but they are not among the changes that send a
  // usage event.
  ASSERT_TRUE(hub_channels.UpdateHubChannel(ctx_, hc));
  EXPECT_TRUE(analytics_.Events("device_channel_updated").empty());
  EXPECT_EQ(store_.Sql("SELECT name, snapshot_analysis_enabled, snapshot_interval_seconds FROM hub_channels"),
            "Front porch|1|30");

  // The record still carries the edits saved above, which now equal the stored row, so recording
  // is the one difference.
  hc.IsDeviceRecordingEnabled = true;
  ASSERT_TRUE(hub_channels.UpdateHubChannel(ctx_, hc));
  auto updated = analytics_.Events("device_channel_updated");
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(PropText(updated[0].props, "channel_id"), hc.ChannelID);
  EXPECT_EQ(PropText(updated[0].props, "recording"), "true");
  // Motion detection did not change, so its property is missing from the event and not sent with
  // its present value.
  EXPECT_EQ(updated[0].props.count("motion_detection"), 0u);

  HubProfileService hub_profiles(store_.session.get(), store_.repos.HubProfiles.get(), &analytics_);
  // The order of the two hub profiles is not relied on, so they are told apart by name. main is a
  // copy to edit, while sub refers into hc, which must stay in place until the checks are done.
  models::HubProfile main = hc.HubProfiles[0].Name == "main" ? hc.HubProfiles[0] : hc.HubProfiles[1];
  const models::HubProfile& sub = hc.HubProfiles[0].Name == "main" ? hc.HubProfiles[1] : hc.HubProfiles[0];
  main.ProfileID = sub.ProfileID;
  // With the hub profile's own name cleared, the "sub" expected in the event has to come from the
  // profile it was switched to.
  main.Name.clear();
  main.Profile = sub.Profile;
  ASSERT_TRUE(hub_profiles.UpdateHubProfile(ctx_, main));
  auto switched = analytics_.Events("device_profile_updated");
  ASSERT_EQ(switched.size(), 1u);
  EXPECT_EQ(PropText(switched[0].props, "new_profile_id"), sub.ProfileID);
  EXPECT_EQ(PropText(switched[0].props, "new_profile_name"), "sub");
}

TEST_F(HubDataServicesTest, SettingsInUseAndUserWritesOfCameraRecords) {
  FrameCaptureConfigService capture(store_.repos.FrameCaptureConfigs.get());
  FrameProcessingConfigService processing(store_.repos.FrameProcessingConfigs.get());
  // A row comes back although this test has saved none, so the settings can be read and edited on
  // a new store.
  auto row = capture.GetModelConfig(ctx_);
  ASSERT_TRUE(row);
  row->DefaultFrameRate = 5;
  ASSERT_TRUE(capture.UpdateConfig(ctx_, *row));
  auto in_use = capture.GetConfig(ctx_);
  ASSERT_TRUE(in_use);
  // The settings in use reflect the frame rate of 5 saved just before, next to values that were
  // left alone. Comparing the whole dump also fixes the key names, so renaming a field breaks this
  // check.
  EXPECT_EQ(nlohmann::json(*in_use).dump(),
            R"({"ChannelBufferSize":50,"CircularBufferSize":10,"DefaultFrameRate":5,"DefaultTargetWidth":320,)"
            R"("MaxConcurrentStreams":10})");
  auto processing_in_use = processing.GetConfig(ctx_);
  ASSERT_TRUE(processing_in_use);
  EXPECT_EQ(nlohmann::json(*processing_in_use).dump(),
            R"({"ChannelBufferSize":10,"EnablePerformanceMonitoring":true,"MaxProcessorsPerStream":3,"UseGPU":true})");
  EventRecordingConfigService events(store_.repos.EventRecordingConfigs.get(), nullptr);
  auto recording = events.GetConfig(ctx_);
  ASSERT_TRUE(recording);
  EXPECT_EQ(recording->PreBufferDuration, std::chrono::seconds(5));

  models::Hub hub = MakeHub();
  auto camera = services_->devices.CreateDeviceAndAddToHub(ctx_, MakeCamera("Porch", 1), hub);
  ASSERT_TRUE(camera);
  // Starts after the camera was added, so the 2 below are the channel's renaming and the
  // profile's, both made as the user.
  ChangeCounter user_changes(*store_.notifier, "user");
  ChannelService channels(store_.session.get(), store_.repos.Channels.get());
  ProfileService profiles(store_.session.get(), store_.repos.Profiles.get(), store_.repos.Channels.get(),
                          store_.repos.Devices.get());
  models::Channel channel = camera->Channels[0];
  channel.Name = "renamed";
  ASSERT_TRUE(channels.UpdateChannel(ctx_, channel));
  models::Profile profile = camera->Channels[0].Profiles[0];
  profile.Name = "renamed";
  ASSERT_TRUE(profiles.UpdateProfile(ctx_, profile));
  EXPECT_EQ(user_changes.Count(), 2u);

  // The service gets no repository, so asking for a workflow and a camera filter together must be
  // refused before anything is looked up.
  ResultService results(nullptr);
  auto refused = results.GetResultsPaged(ctx_, 1, 20, std::nullopt, std::nullopt, {NewUUID()}, NewUUID(), "", {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kWorkflowWithCameraFilter));
}

}  // namespace
}  // namespace brisol::services
