// What a save through the local API stores: nothing at all when a field is
// no value of its kind (the answer names the field and why), and, for an
// ONVIF camera's Basic tab, the place its body names however often the same
// body is sent.
#include "api/endpoints.h"
#include "api_harness.h"
#include "repositories/hub_channels_repository.h"
#include "services/account/user_service.h"
#include "services/hub/config_services.h"
#include "services/onvif/device_address_resolver.h"
#include "support/testcam.h"

namespace brisol::apitest {
namespace {

using nlohmann::json;

class SavesIntegration : public ApiHarness {
 protected:
  // The daemon's wiring of the routes that save a record: the inventory,
  // the per-camera settings and the user's profile, and the device service
  // following a camera the user moves.
  void StartWith(services::onvif::OnvifServiceInterface* onvif, services::onvif::OnvifService* follow = nullptr) {
    users_ = std::make_unique<services::UserService>(
        services::UserServiceDeps{.Session = store_.session.get(), .Users = store_.repos.Users.get()});
    capture_ = std::make_unique<services::FrameCaptureConfigService>(store_.repos.FrameCaptureConfigs.get());
    processing_ = std::make_unique<services::FrameProcessingConfigService>(store_.repos.FrameProcessingConfigs.get());
    events_ = std::make_unique<services::EventRecordingConfigService>(store_.repos.EventRecordingConfigs.get(),
                                                                      &utils::GetFileManager());
    if (follow != nullptr) {
      resolver_ = std::make_unique<services::onvif::DeviceAddressResolver>(
          services::onvif::DeviceAddressResolverDeps{.session = store_.session.get(),
                                                     .devices = store_.repos.Devices.get(),
                                                     .profiles = store_.repos.Profiles.get(),
                                                     .onvif = follow,
                                                     .identities = follow});
      services_->devices.SetAddressFollower(resolver_.get());
    }
    api::EndpointDeps ep;
    ep.FrameCaptureConfig = capture_.get();
    ep.FrameProcessingConfig = processing_.get();
    ep.EventRecordingConfig = events_.get();
    ep.HubChannelRepo = store_.repos.HubChannels.get();
    ep.HubChannelConfigRepo = store_.repos.HubChannelConfigs.get();
    ep.HubProfileRepo = store_.repos.HubProfiles.get();
    ep.HubChannelService = hub_channels_.get();
    ep.Run = [](std::function<void()> fn) { fn(); };
    ep.Users = users_.get();
    ep.Session = store_.session.get();
    auto deps = Deps();
    deps.OnvifService = onvif;
    deps.ExtraRoutes.push_back([core = Deps(), ep](api::Group& v1) { api::RegisterEndpointRoutes(v1, core, ep); });
    Start(std::move(deps));
    token_ = Login();
    MakeHub();
  }
  void TearDown() override {
    ApiHarness::TearDown();
    services_->devices.SetAddressFollower(nullptr);
  }

  json Get(const std::string& path) { return json::parse(Call("GET", path, {}, token_).body); }

  std::unique_ptr<services::UserService> users_;
  std::unique_ptr<services::FrameCaptureConfigService> capture_;
  std::unique_ptr<services::FrameProcessingConfigService> processing_;
  std::unique_ptr<services::EventRecordingConfigService> events_;
  std::unique_ptr<services::onvif::DeviceAddressResolver> resolver_;
  std::string token_;
};

// A port where nothing listens.
int ClosedPort() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor probe(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

// Every route that saves a record, given a value its field cannot hold:
// 400 naming the field and what is wrong with it, and the store as it was.
TEST_F(SavesIntegration, AFieldThatHoldsNoValueOfItsKindIsRefusedAndNothingStored) {
  StartWith(&onvif_);
  auto hub = services_->hubs.GetCurrentHub(Ctx::Background());
  ASSERT_TRUE(hub && *hub);
  models::Device porch = services::MakeCamera("Porch", 1);
  porch.Host = "127.0.0.1";
  porch.Port = 8080;
  porch.URL = "http://127.0.0.1:8080/onvif/device_service";
  auto onvif = services_->devices.CreateDeviceAndAddToHub(Ctx::Background(), porch, **hub);
  ASSERT_TRUE(onvif) << onvif.error().Message();
  auto added =
      Call("POST", "/api/v1/devices",
           json{{"name", "Gate"}, {"url", "rtsp://127.0.0.1:8554/gate"}, {"deviceType", "stream"}}.dump(), token_);
  ASSERT_EQ(added.status, 201) << added.body;
  const std::string stream = json::parse(added.body);
  const json gate = Get("/api/v1/devices/" + stream);
  const std::string profile = gate["channels"][0]["profiles"][0]["id"];
  const std::string channel = gate["channels"][0]["id"];
  const std::string hub_channel = store_.Sql("SELECT id FROM hub_channels WHERE channel_id = '" + channel + "'");
  const std::string hub_profile =
      store_.Sql("SELECT id FROM hub_profiles WHERE hub_channel_id = '" + hub_channel + "'");
  auto group = Call("POST", "/api/v1/groups",
                    R"({"name":"Yard","icon":"home","color":"iconBlueLight","channelIds":[]})", token_);
  ASSERT_EQ(group.status, 201) << group.body;
  const std::string group_id = json::parse(group.body)["id"];

  const std::string huge(5000, 'n');
  struct Case {
    std::string method, path;
    // The body: the record as read from `read` (or `base`), then edited.
    std::string read;
    json base;
    std::function<void(json&)> edit;
    std::string field;
  };
  auto set = [](std::string pointer, json value) {
    return [pointer, value](json& body) { body[json::json_pointer(pointer)] = value; };
  };
  const std::string profiles = "/api/v1/profiles/" + profile;
  const std::string onvif_path = "/api/v1/devices/" + onvif->ID;
  const std::string stream_path = "/api/v1/devices/" + stream;
  const std::string config = "/api/v1/config/hub-channels/" + hub_channel;
  const json stream_camera{{"name", "Shed"}, {"url", "rtsp://127.0.0.1:8554/shed"}, {"deviceType", "stream"}};
  const json onvif_camera{{"name", "Shed"},        {"host", "10.0.0.7"},  {"port", 80},
                          {"deviceType", "onvif"}, {"username", "admin"}, {"password", "pw"}};
  const json onvif_query{
      {"name", "Shed"}, {"hostname", "10.0.0.7"}, {"port", "80"}, {"username", "admin"}, {"password", "pw"}};
  const Case cases[] = {
      // The Streams tab and `cameras profiles update`.
      {"PUT", profiles, profiles, {}, set("/url", ""), "url"},
      {"PUT", profiles, profiles, {}, set("/url", "hello world"), "url"},
      {"PUT", profiles, profiles, {}, set("/url", "http://10.0.0.5/video.mjpg"), "url"},
      {"PUT", profiles, profiles, {}, set("/url", "rtsp:///cam"), "url"},
      {"PUT", profiles, profiles, {}, set("/url", "rtsp://10.0.0.5/" + std::string(10240, 'x')), "url"},
      {"PUT", profiles, profiles, {}, set("/url", "rtsp://10.0.0 .5/live"), "url"},
      {"PUT", profiles, profiles, {}, set("/name", huge), "name"},
      {"PUT", profiles, profiles, {}, set("/snapshotUrl", "file:///etc/passwd"), "snapshotUrl"},
      // A stream or channel moved under another camera would be pulled with
      // that camera's login.
      {"PUT", profiles, profiles, {}, set("/channelId", onvif->Channels[0].ID), "channelId"},
      {"PUT",
       "/api/v1/channels/" + channel,
       "/api/v1/channels/" + channel,
       {},
       set("/deviceId", onvif->ID),
       "deviceId"},
      // A stream camera's Basic tab and `cameras update`.
      {"PUT", stream_path, stream_path, {}, set("/url", "http://10.0.0.5/video.mjpg"), "url"},
      {"PUT", stream_path, stream_path, {}, set("/name", huge), "name"},
      // An ONVIF camera's Basic tab and `cameras update --url`.
      {"PUT", onvif_path, onvif_path, {}, set("/host", ""), "host"},
      {"PUT", onvif_path, onvif_path, {}, set("/host", "10.99 .3.3"), "host"},
      {"PUT", onvif_path, onvif_path, {}, set("/port", 0), "port"},
      {"PUT", onvif_path, onvif_path, {}, set("/port", 70000), "port"},
      {"PUT",
       onvif_path,
       onvif_path,
       {},
       [](json& body) {
         body.erase("host");
         body.erase("port");
         body["url"] = "http://10.99.3.3:abc";
       },
       "url"},
      {"PUT", onvif_path, onvif_path, {}, set("/name", huge), "name"},
      // The Add dialog, `cameras add stream` and `cameras add onvif`.
      {"POST", "/api/v1/devices", "", stream_camera, set("/url", "http://10.0.0.5/video.mjpg"), "url"},
      {"POST", "/api/v1/devices", "", stream_camera, set("/url", "10.0.0.5"), "url"},
      {"POST", "/api/v1/devices", "", stream_camera, set("/name", ""), "name"},
      {"POST", "/api/v1/devices", "", stream_camera, set("/name", std::string(65, 'n')), "name"},
      {"POST", "/api/v1/devices", "", onvif_camera, set("/host", "10.99 .3.3"), "host"},
      {"POST", "/api/v1/devices/onvif/add", "", onvif_query, set("/hostname", "10.99 .3.3"), "hostname"},
      {"POST", "/api/v1/devices/onvif/add", "", onvif_query, set("/port", "abc"), "port"},
      // Names elsewhere are bounded as group names are.
      {"PUT", "/api/v1/channels/" + channel, "/api/v1/channels/" + channel, {}, set("/name", huge), "name"},
      {"PUT",
       "/api/v1/hub-channels/" + hub_channel,
       "/api/v1/hub-channels/" + hub_channel,
       {},
       set("/name", huge),
       "name"},
      {"PUT",
       "/api/v1/hub-channels/" + hub_channel,
       "/api/v1/hub-channels/" + hub_channel,
       {},
       set("/name", " "),
       "name"},
      {"PUT",
       "/api/v1/hub-profiles/" + hub_profile,
       "/api/v1/hub-profiles/" + hub_profile,
       {},
       set("/name", huge),
       "name"},
      {"PUT", "/api/v1/hubs/current", "/api/v1/hubs/current", {}, set("/name", huge), "name"},
      {"POST", "/api/v1/hubs", "", json{{"name", "Home"}}, set("/name", huge), "name"},
      {"POST", "/api/v1/groups", "",
       json{{"name", "Shed"}, {"icon", "home"}, {"color", "iconBlueLight"}, {"channelIds", json::array()}},
       set("/name", std::string(65, 'n')), "name"},
      {"PUT", "/api/v1/groups/" + group_id, "",
       json{{"name", "Yard"}, {"icon", "home"}, {"color", "iconBlueLight"}, {"channelIds", json::array()}},
       set("/name", std::string(65, 'n')), "name"},
      // The Debug tab and `motion set`: 0 is no value these take.
      {"PUT",
       config,
       config,
       {},
       set("/motionDetection/maxProcessingTimeMs", 0),
       "motionDetection.maxProcessingTimeMs"},
      {"PUT", config, config, {}, set("/motionDetection/history", 0), "motionDetection.history"},
      {"PUT", config, config, {}, set("/frameCapture/frameRate", 0), "frameCapture.frameRate"},
      // The Account tab.
      {"PUT", "/api/v1/users/profile", "", json{{"name", "Ana"}}, set("/name", std::string(3000, 'a')), "name"},
      {"PUT", "/api/v1/users/profile", "", json{{"name", "Ana"}}, set("/city", std::string(3000, 'a')), "city"},
  };
  // Read once first: the first read of a hub channel's settings makes their row.
  Get(config);
  const std::string before = Dump();
  for (const Case& c : cases) {
    json body = c.read.empty() ? c.base : Get(c.read);
    c.edit(body);
    const std::string shown = body.dump().substr(0, 200);
    SCOPED_TRACE(c.method + " " + c.path + " " + shown);
    auto r = Call(c.method, c.path, body.dump(), token_);
    ASSERT_EQ(r.status, 400) << r.body;
    const json answer = json::parse(r.body);
    EXPECT_EQ(answer.value("field", ""), c.field) << r.body;
    // What is wrong, as a code a page words in its own language.
    EXPECT_NE(answer.value("code", ""), "") << r.body;
    const std::string last = c.field.substr(c.field.rfind('.') + 1);
    std::string message = answer.value("message", "");
    std::transform(message.begin(), message.end(), message.begin(), [](unsigned char ch) { return std::tolower(ch); });
    std::string named = last;
    std::transform(named.begin(), named.end(), named.begin(), [](unsigned char ch) { return std::tolower(ch); });
    EXPECT_NE(message.find(named), std::string::npos) << r.body;
    EXPECT_LT(r.body.size(), 1200u) << "the answer quotes a cut value";
    EXPECT_EQ(Dump(), before);
  }
}

// The Basic tab sends the camera as it read it, with the host and port
// edited: the same body sent again (a double click, two tabs, a retry)
// leaves the camera where the body puts it, and a save to a place where
// nothing answers says so every time. The stored password stays with the
// place it was saved for: the camera at the new one is asked without it.
TEST_F(SavesIntegration, TheSameBasicTabBodyLeavesAnOnvifCameraWhereItPutsIt) {
  testing::FakeOnvifCamera first({"--onvif-password", "cam-Pa55"});
  testing::FakeOnvifCamera second({"--onvif-password", "cam-Pa55"});
  ASSERT_TRUE(first.cam && second.cam);
  services::onvif::OnvifService real;
  StartWith(&real, &real);
  auto added = Call("POST", "/api/v1/devices/onvif/add",
                    json{{"name", "Porch"},
                         {"hostname", "127.0.0.1"},
                         {"port", first.Port()},
                         {"username", "admin"},
                         {"password", "cam-Pa55"}}
                        .dump(),
                    token_);
  ASSERT_EQ(added.status, 201) << added.body;
  const std::string id = json::parse(added.body);
  const std::string path = "/api/v1/devices/" + id;

  struct Move {
    std::string port;
    std::string code;
  };
  const Move moves[] = {{second.Port(), "camera_login_refused"}, {std::to_string(ClosedPort()), "camera_not_reached"}};
  for (const Move& move : moves) {
    SCOPED_TRACE(move.port);
    json body = Get(path);
    const std::string stale_url = body["url"];
    body["port"] = std::stoi(move.port);
    for (int send = 1; send <= 3; ++send) {
      SCOPED_TRACE(send);
      auto r = Call("PUT", path, body.dump(), token_);
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(json::parse(r.body).value("code", ""), move.code);
      const json stored = Get(path);
      EXPECT_EQ(stored["port"], std::stoi(move.port));
      EXPECT_EQ(stored["host"], "127.0.0.1");
      EXPECT_NE(stored["url"].get<std::string>().find("127.0.0.1:" + move.port), std::string::npos) << stored["url"];
      EXPECT_NE(stored["url"], stale_url);
    }
  }
}

}  // namespace
}  // namespace brisol::apitest
