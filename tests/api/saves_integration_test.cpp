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
#include "support/log_capture.h"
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

  // The records a save can name: an ONVIF camera (at 127.0.0.1:8080), a
  // stream camera with its channel, profile, hub channel and hub profile,
  // and a group.
  struct Saved {
    std::string onvif, onvif_channel, stream, channel, profile, hub_channel, hub_profile, group;
  };
  Saved MakeRecords() {
    Saved s;
    auto hub = services_->hubs.GetCurrentHub(Ctx::Background());
    EXPECT_TRUE(hub && *hub);
    if (!hub || !*hub) return s;
    models::Device porch = services::MakeCamera("Porch", 1);
    porch.Host = "127.0.0.1";
    porch.Port = 8080;
    porch.URL = "http://127.0.0.1:8080/onvif/device_service";
    auto onvif = services_->devices.CreateDeviceAndAddToHub(Ctx::Background(), porch, **hub);
    EXPECT_TRUE(onvif) << onvif.error().Message();
    if (onvif) {
      s.onvif = onvif->ID;
      if (!onvif->Channels.empty()) s.onvif_channel = onvif->Channels[0].ID;
    }
    auto added =
        Call("POST", "/api/v1/devices",
             json{{"name", "Gate"}, {"url", "rtsp://127.0.0.1:8554/gate"}, {"deviceType", "stream"}}.dump(), token_);
    EXPECT_EQ(added.status, 201) << added.body;
    s.stream = json::parse(added.body);
    const json gate = Get("/api/v1/devices/" + s.stream);
    s.profile = gate["channels"][0]["profiles"][0]["id"];
    s.channel = gate["channels"][0]["id"];
    s.hub_channel = store_.Sql("SELECT id FROM hub_channels WHERE channel_id = '" + s.channel + "'");
    s.hub_profile = store_.Sql("SELECT id FROM hub_profiles WHERE hub_channel_id = '" + s.hub_channel + "'");
    auto group = Call("POST", "/api/v1/groups",
                      R"({"name":"Yard","icon":"home","color":"iconBlueLight","channelIds":[]})", token_);
    EXPECT_EQ(group.status, 201) << group.body;
    s.group = json::parse(group.body).value("id", "");
    return s;
  }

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
  const Saved saved = MakeRecords();
  const std::string& stream = saved.stream;
  const std::string& profile = saved.profile;
  const std::string& channel = saved.channel;
  const std::string& hub_channel = saved.hub_channel;
  const std::string& hub_profile = saved.hub_profile;
  const std::string& group_id = saved.group;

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
  const std::string onvif_path = "/api/v1/devices/" + saved.onvif;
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
      {"PUT", profiles, profiles, {}, set("/channelId", saved.onvif_channel), "channelId"},
      {"PUT",
       "/api/v1/channels/" + channel,
       "/api/v1/channels/" + channel,
       {},
       set("/deviceId", saved.onvif),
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

// A name, a host, a port or an icon given as null, empty, blank or with a
// control character: 400 naming the field, and nothing stored; a null port
// or host of an ONVIF camera's update keeps the stored one.
TEST_F(SavesIntegration, ANullBlankOrControlValueIsRefusedOrKeepsTheStoredOne) {
  StartWith(&onvif_);
  const Saved saved = MakeRecords();
  const std::string onvif = "/api/v1/devices/" + saved.onvif;
  const std::string stream = "/api/v1/devices/" + saved.stream;
  const std::string group = "/api/v1/groups/" + saved.group;
  const json new_group{{"name", "Shed"}, {"icon", "home"}, {"color", "iconBlueLight"}, {"channelIds", json::array()}};
  const json stream_camera{{"name", "Shed"}, {"url", "rtsp://127.0.0.1:8554/shed"}, {"deviceType", "stream"}};
  const json onvif_camera{{"name", "Shed"},        {"host", "10.0.0.7"},  {"port", 80},
                          {"deviceType", "onvif"}, {"username", "admin"}, {"password", "pw"}};
  const json onvif_query{
      {"name", "Shed"}, {"hostname", "10.0.0.7"}, {"port", "80"}, {"username", "admin"}, {"password", "pw"}};
  struct Route {
    std::string method, path;
    json base;  // the body; null: the record as read from `path`
    std::string field;
    bool null_keeps = false;   // a null leaves the stored value as it is
    bool null_clears = false;  // a null is a value of its own (no name)
  };
  const Route routes[] = {
      {"PUT", stream, nullptr, "name"},
      {"PUT", stream, nullptr, "url"},
      {"PUT", onvif, nullptr, "name"},
      {"PUT", onvif, nullptr, "host", true},
      {"PUT", onvif, nullptr, "port", true},
      {"PUT", "/api/v1/channels/" + saved.channel, nullptr, "name"},
      {"PUT", "/api/v1/profiles/" + saved.profile, nullptr, "name"},
      {"PUT", "/api/v1/hub-channels/" + saved.hub_channel, nullptr, "name"},
      {"PUT", "/api/v1/hub-profiles/" + saved.hub_profile, nullptr, "name"},
      {"PUT", "/api/v1/hubs/current", nullptr, "name"},
      {"POST", "/api/v1/hubs", json{{"name", "Home"}}, "name"},
      {"POST", "/api/v1/groups", new_group, "name"},
      {"POST", "/api/v1/groups", new_group, "icon"},
      {"PUT", group, new_group, "name"},
      {"PUT", group, new_group, "icon"},
      {"POST", "/api/v1/devices", stream_camera, "name"},
      {"POST", "/api/v1/devices", onvif_camera, "name"},
      {"POST", "/api/v1/devices/onvif/add", onvif_query, "name"},
      {"POST", "/api/v1/devices/onvif/add", onvif_query, "port"},
      // The account's name is optional: a save without one clears it.
      {"PUT", "/api/v1/users/profile", json{{"name", "Ana"}}, "name", false, true},
  };
  const json values[] = {nullptr, "", "   ", "Sh\u0001ed"};
  Get("/api/v1/config/hub-channels/" + saved.hub_channel);
  for (const Route& route : routes) {
    for (const json& value : values) {
      if (value.is_null() && route.null_clears) continue;
      json body = route.base.is_null() ? Get(route.path) : route.base;
      body[route.field] = value;
      SCOPED_TRACE(route.method + " " + route.path + " " + route.field + " = " + value.dump());
      const std::string before = Dump();
      const json stored = route.base.is_null() ? Get(route.path) : json();
      auto r = Call(route.method, route.path, body.dump(), token_);
      if (value.is_null() && route.null_keeps) {
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(Get(route.path)[route.field], stored[route.field]);
        continue;
      }
      ASSERT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(json::parse(r.body).value("field", ""), route.field) << r.body;
      EXPECT_EQ(Dump(), before);
    }
  }
}

// What a save stores of a name or a text is trimmed.
TEST_F(SavesIntegration, NamesAndTextsAreStoredTrimmed) {
  StartWith(&onvif_);
  const Saved saved = MakeRecords();
  models::User user;
  user.Email = "a@b.example";
  user.Password = "$2b$10$hash";
  ASSERT_TRUE(store_.repos.Users->Create(Ctx::Background(), user));
  struct Case {
    std::string method, path;
    json base;  // null: the record as read from `path`
    std::string field, sent, stored;
  };
  const json group{{"name", "Yard"}, {"icon", "home"}, {"color", "iconBlueLight"}, {"channelIds", json::array()}};
  const std::string group_path = "/api/v1/groups/" + saved.group;
  const Case cases[] = {
      {"PUT", "/api/v1/devices/" + saved.stream, nullptr, "name", "  Gate 2\t", "Gate 2"},
      {"PUT", "/api/v1/channels/" + saved.channel, nullptr, "name", " Channel 2 ", "Channel 2"},
      {"PUT", "/api/v1/profiles/" + saved.profile, nullptr, "name", "Main  ", "Main"},
      {"PUT", "/api/v1/hub-channels/" + saved.hub_channel, nullptr, "name", "  Front door  ", "Front door"},
      {"PUT", "/api/v1/hub-profiles/" + saved.hub_profile, nullptr, "name", " HD ", "HD"},
      {"PUT", "/api/v1/hubs/current", nullptr, "name", " Cabin ", "Cabin"},
      {"PUT", group_path, group, "icon", " home ", "home"},
      {"PUT", "/api/v1/users/profile", json{{"name", " Ana "}}, "name", " Ana ", "Ana"},
      {"PUT", "/api/v1/users/profile", json{{"name", "Ana"}}, "city", "   ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.field);
    json body = c.base.is_null() ? Get(c.path) : c.base;
    body[c.field] = c.sent;
    auto r = Call(c.method, c.path, body.dump(), token_);
    ASSERT_EQ(r.status, 200) << r.body;
    const json read = c.path == group_path ? Get("/api/v1/groups")[0] : Get(c.path);
    EXPECT_EQ(read.value(c.field, "-"), c.stored) << read.dump();
  }
  // A camera added is named as trimmed.
  auto added =
      Call("POST", "/api/v1/devices",
           json{{"name", "  Shed "}, {"url", "rtsp://127.0.0.1:8554/shed"}, {"deviceType", "stream"}}.dump(), token_);
  ASSERT_EQ(added.status, 201) << added.body;
  EXPECT_EQ(Get("/api/v1/devices/" + json::parse(added.body).get<std::string>())["name"], "Shed");
}

// A save that names the revision it read (If-Match) is refused once
// someone else has saved the record since: 409 with the record as it is
// now, nothing written. Made again over that record, the save goes through
// and both changes stay. A save that names no revision writes what it
// brings; an If-Match that names none is refused.
TEST_F(SavesIntegration, ASaveOfAnOlderRevisionIsRefusedWithTheRecordAsItIsNow) {
  StartWith(&onvif_);
  const Saved saved = MakeRecords();
  struct Case {
    std::string path;
    // Someone else's change and this save's own, each of one member.
    std::string other;
    json other_value;
    std::string mine;
    json mine_value;
  };
  const Case cases[] = {
      {"/api/v1/devices/" + saved.stream, "name", "Gate 2", "username", "viewer"},
      {"/api/v1/channels/" + saved.channel, "name", "Channel 2", "sourceToken", "video-2"},
      {"/api/v1/profiles/" + saved.profile, "name", "Main 2", "snapshotUrl", "http://127.0.0.1:8554/snap.jpg"},
      {"/api/v1/hub-channels/" + saved.hub_channel, "name", "Front door", "isMotionDetectionNotificationEnabled", true},
      {"/api/v1/hub-profiles/" + saved.hub_profile, "name", "HD", "rtspUrl", "rtsp://127.0.0.1:8554/relay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto put = [&](const json& body, const std::string& if_match) {
      ::apitest::Headers named;
      if (!if_match.empty()) named.emplace_back("If-Match", if_match);
      return Call("PUT", c.path, body.dump(), token_, named);
    };
    const json read = Get(c.path);
    ASSERT_TRUE(read["revision"].is_number_integer()) << read.dump();
    const std::string as_read = "\"" + read["revision"].dump() + "\"";
    json other = read;
    other[c.other] = c.other_value;
    ASSERT_EQ(put(other, as_read).status, 200);

    json stale = read;
    stale[c.mine] = c.mine_value;
    const std::string before = Dump();
    auto refused = put(stale, as_read);
    ASSERT_EQ(refused.status, 409) << refused.body;
    EXPECT_EQ(Dump(), before);
    const json answer = json::parse(refused.body);
    EXPECT_EQ(answer.value("code", ""), "record_changed");
    EXPECT_EQ(answer["current"][c.other], c.other_value) << refused.body;

    json again = answer["current"];
    again[c.mine] = c.mine_value;
    ASSERT_EQ(put(again, answer["current"]["revision"].dump()).status, 200);
    const json both = Get(c.path);
    EXPECT_EQ(both[c.other], c.other_value);
    EXPECT_EQ(both[c.mine], c.mine_value);

    EXPECT_EQ(put(read, "soon").status, 400);
    ASSERT_EQ(put(read, "").status, 200);
    EXPECT_EQ(Get(c.path)[c.other], read[c.other]);
  }
}

// The answer to a hub channel's save is the record as stored, its hub
// profiles with their times; an unknown device is not found.
TEST_F(SavesIntegration, ASavedHubChannelReadsAsStoredAndAnUnknownDeviceIsNotFound) {
  StartWith(&onvif_);
  const Saved saved = MakeRecords();
  const std::string path = "/api/v1/hub-channels/" + saved.hub_channel;
  json body = Get(path);
  body["name"] = "Front door";
  auto r = Call("PUT", path, body.dump(), token_);
  ASSERT_EQ(r.status, 200) << r.body;
  const json answered = json::parse(r.body);
  const json read = Get(path);
  ASSERT_FALSE(read["hubProfiles"].empty());
  EXPECT_EQ(answered["hubProfiles"], read["hubProfiles"]);
  EXPECT_EQ(answered["revision"], read["revision"]);

  // Asking for a camera that is not there is no fault of the hub's.
  testing::LogCapture log(logger::Level::kInfo);
  EXPECT_EQ(Call("GET", "/api/v1/devices/7d3c1b52-9a4e-4f0b-8c2d-1e5f6a7b8c9d", {}, token_).status, 404);
  EXPECT_EQ(log.Count("[ERROR]"), 0) << log.Text();
}

}  // namespace
}  // namespace brisol::apitest
