// The inventory routes over real HTTP, the real hub data services and a
// real store file.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "api_harness.h"
#include "notifications/change_notifier.h"
#include "services/account/account_camera_service.h"
#include "services/media/media_ingest.h"
#include "services/media/media_service.h"
#include "support/freezing_camera.h"
#include "support/test_support.h"
#include "support/testcam.h"

namespace brisol::apitest {
namespace {

// Drives the routes for devices, channels, profiles, hubs and groups and checks both the answers
// and what the store holds afterwards. A test starts the server, logs in for a token, and makes a
// hub before it adds cameras, because adding a device without a hub is refused. Comparing Dump
// before and after a batch of refused requests shows that none of them wrote anything, while
// services_ and store_ reach the same data without going through HTTP. J turns an answer's body
// into JSON; text that does not parse gives a discarded value instead of an exception.
nlohmann::json J(const ::apitest::Reply& r) { return nlohmann::json::parse(r.body, nullptr, false); }

class InventoryIntegration : public ApiHarness {};

TEST_F(InventoryIntegration, AddingDevices) {
  Start();
  const std::string token = Login();
  const std::string stream = R"({"deviceType":"stream","name":"Gate","url":"rtsp://10.0.0.5:554/live"})";
  // No hub yet: the hub comes first, whatever the body says.
  auto r = Call("POST", "/api/v1/devices", R"({"deviceType":"foo"})", token);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(J(r)["code"], "hub_required");
  EXPECT_EQ(J(r)["message"], "No hub configured");
  MakeHub();

  // Taken after MakeHub, so the comparison at the end of the refusals covers them alone and not
  // the creation of the hub.
  const std::string before = Dump();
  const std::string kGive =
      "give the rtsp:// or rtsps:// address the camera's stream is pulled from, such as "
      "rtsp://192.168.1.20:554/stream1";
  // An empty code stands for an answer that has no "code" member, because the loop reads a missing
  // one as "".
  struct Bad {
    std::string body, message, code;
  } bad[] = {
      {R"({"deviceType":"foo"})", "unsupported deviceType: deviceType must be one of onvif, stream", ""},
      {R"({"deviceType":"stream","url":"rtsp://10.0.0.5/x"})", "name is required", "required"},
      // What is wrong with an address, and what the camera is pulled from.
      {R"({"deviceType":"stream","name":"G"})", "url is required: " + kGive, "address_required"},
      {R"({"deviceType":"stream","name":"G","url":"10.0.0.5:554/x"})",
       "url \"10.0.0.5:554/x\" is not an address: " + kGive, "address_not_address"},
      {R"({"deviceType":"stream","name":"G","url":"file:///etc/passwd"})",
       "url \"file:///etc/passwd\" uses file://: the hub pulls a camera's stream over RTSP; " + kGive,
       "address_scheme"},
      {R"({"deviceType":"stream","name":"G","url":"http://10.0.0.5/x"})",
       "url \"http://10.0.0.5/x\" uses http://: the hub pulls a camera's stream over RTSP; " + kGive, "address_scheme"},
      {R"({"deviceType":"onvif","name":"C"})", "hostname is required for onvif devices", ""},
      {R"({"deviceType":"onvif","name":"C","host":"10.0.0.7","password":"wrong"})", "Device authentication failed",
       "device_auth_required"},
      {R"({"deviceType":"stream","name":"G","port":5.0})", "Invalid add request: port must be an integer",
       "not_integer"},
      {R"({"deviceType":)", "Invalid add request: the body is not valid JSON", ""},
  };
  for (const auto& b : bad) {
    auto a = Call("POST", "/api/v1/devices", b.body, token);
    EXPECT_EQ(a.status, 400) << b.body;
    EXPECT_EQ(J(a)["message"], b.message) << b.body;
    EXPECT_EQ(J(a).value("code", ""), b.code) << b.body;
  }
  auto unreachable =
      Call("POST", "/api/v1/devices/onvif/add",
           R"({"hostname":"unreachable","port":"80","username":"admin","password":"Pa55-secret"})", token);
  EXPECT_EQ(unreachable.status, 400);
  // The reason after the prefix is left open, but wherever it comes from, it must not repeat the
  // password that was sent in the request.
  const std::string text = J(unreachable)["message"];
  EXPECT_TRUE(text.starts_with("Could not connect to device: ")) << text;
  EXPECT_EQ(text.find("Pa55-secret"), std::string::npos) << text;
  // 2 << 20 is 2,097,152 bytes of spaces. They are not valid JSON either, which would give 400, so
  // the 413 shows that the size is judged first.
  auto big = Call("POST", "/api/v1/devices", std::string(2 << 20, ' '), token);
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(Dump(), before) << "refused requests change nothing";

  auto added = Call("POST", "/api/v1/devices", stream, token);
  ASSERT_EQ(added.status, 201) << added.body;
  // The answer is the new device's id as a bare JSON string, not an object, which is why J(added)
  // converts straight to a std::string below.
  ASSERT_TRUE(J(added).is_string()) << added.body;
  const std::string id = J(added);
  auto device = J(Call("GET", "/api/v1/devices/" + id, {}, token));
  ASSERT_EQ(device["channels"].size(), 1u);
  // The request named no channel, profile or transport; adding a stream device fills in one
  // channel with one profile and these defaults.
  EXPECT_EQ(device["channels"][0]["name"], "Channel 1");
  EXPECT_EQ(device["channels"][0]["profiles"][0]["name"], "Profile 1");
  EXPECT_EQ(device["channels"][0]["profiles"][0]["transport"], "udp");
  EXPECT_EQ(device["channels"][0]["profiles"][0]["url"], "rtsp://10.0.0.5:554/live");
  EXPECT_EQ(device["isOnline"], false);

  auto onvif = Call(
      "POST", "/api/v1/devices",
      R"({"deviceType":"onvif","name":"Porch","url":"http://10.0.0.7/onvif/device_service","username":"admin","password":"cam-pw"})",
      token);
  ASSERT_EQ(onvif.status, 201) << onvif.body;
  const std::string onvif_id = J(onvif);
  // Reads leave the password out altogether. That it is still stored shows further down, where the
  // device is fetched through the service.
  EXPECT_FALSE(J(Call("GET", "/api/v1/devices/" + onvif_id, {}, token)).contains("password"));

  // An update without a password keeps the stored one (at the same address,
  // for the same user); the body's id wins over the path's.
  auto renamed = Call("PUT", "/api/v1/devices/" + id,
                      fmt::format(R"({{"id":"{}","name":"Porch 2","url":"http://10.0.0.7/onvif/device_service",)"
                                  R"("username":"admin","deviceType":"onvif"}})",
                                  onvif_id),
                      token);
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(J(renamed)["message"], "Device updated successfully");
  // Read through the service, not the API, because the API's answer would not show whether the
  // password survived the update.
  auto stored = services_->devices.GetDevice(Ctx::Background(), onvif_id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Name, "Porch 2");
  EXPECT_EQ(stored->Password.value_or(""), "cam-pw");
  // The update was sent to this device's path but carried the other one's id, so this one must
  // still have its old name.
  EXPECT_EQ(J(Call("GET", "/api/v1/devices/" + id, {}, token))["name"], "Gate");
}

// The streams the hub pulls, as the media service tells them.
class PulledStreams : public services::IngestReader {
 public:
  // The second argument is ignored: a hub channel counts as pulled as a whole, whichever value is
  // asked about.
  bool IsIngesting(const std::string& hub_channel_id, const std::string&) override {
    std::lock_guard lock(mu_);
    return pulled_.contains(hub_channel_id);
  }
  void Pull(const std::string& hub_channel_id) {
    std::lock_guard lock(mu_);
    pulled_.insert(hub_channel_id);
  }

 private:
  // Guards pulled_, which the server reads from its own thread while the test thread may be adding
  // to it through Pull.
  std::mutex mu_;
  std::set<std::string> pulled_;
};

// A stream camera reads online on every read of devices while the hub pulls
// it (the rule of the account camera list), and carries the times it was
// made, which a later update keeps.
TEST_F(InventoryIntegration, OnlineWhilePulledAndRealTimes) {
  PulledStreams pulled;
  auto deps = Deps();
  // Has to be set before Start, which takes the deps that the server answers with.
  deps.Ingest = &pulled;
  Start(deps);
  const std::string token = Login();
  MakeHub();
  auto added =
      Call("POST", "/api/v1/devices", R"({"deviceType":"stream","name":"Gate","url":"rtsp://10.0.0.5/live"})", token);
  ASSERT_EQ(added.status, 201) << added.body;
  const std::string id = J(added);
  // Milliseconds since the epoch, the unit the API's times are compared in.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  auto device = J(Call("GET", "/api/v1/devices/" + id, {}, token));
  const auto& channel = device["channels"][0];
  for (const auto& t : {device["createdAt"], device["updatedAt"], channel["createdAt"], channel["modifiedAt"],
                        channel["profiles"][0]["createdAt"], channel["profiles"][0]["modifiedAt"]}) {
    // Within one minute of now. A time left at 0, or one given in seconds (about a thousandth of
    // the millisecond value), would miss by far more than 60,000.
    EXPECT_LT(std::abs(now - t.get<int64_t>()), 60'000) << device.dump();
  }
  auto hub_channels = J(Call("GET", "/api/v1/hub-channels", {}, token));
  ASSERT_EQ(hub_channels.size(), 1u);
  EXPECT_LT(std::abs(now - hub_channels[0]["modifiedAt"].get<int64_t>()), 60'000);

  // Takes either shape of answer: a single device is an object, a list is an array searched by id.
  // A list without the device is recorded as a failure, since the false returned for it would
  // otherwise pass the EXPECT_FALSE checks.
  auto online = [&](const std::string& path) {
    auto body = J(Call("GET", path, {}, token));
    if (body.is_object()) return body["isOnline"].get<bool>();
    for (const auto& d : body) {
      if (d["id"] == id) return d["isOnline"].get<bool>();
    }
    ADD_FAILURE() << path << " lacks the device";
    return false;
  };
  const std::string paths[] = {"/api/v1/devices", "/api/v1/devices/" + id, "/api/v1/hubs/current/devices"};
  for (const auto& path : paths) EXPECT_FALSE(online(path)) << path;
  // The pull is known by the hub channel's id, not the device's. Nothing is written to the store
  // between the two loops, so the switch from offline to online comes from the reader alone.
  pulled.Pull(hub_channels[0]["id"]);
  for (const auto& path : paths) EXPECT_TRUE(online(path)) << path;

  const int64_t created = device["createdAt"];
  // The record is sent back as it was read, with one member changed, because an update that lacks
  // needed members is refused.
  device["name"] = "Gate 2";
  ASSERT_EQ(Call("PUT", "/api/v1/devices/" + id, device.dump(), token).status, 200);
  auto renamed = J(Call("GET", "/api/v1/devices/" + id, {}, token));
  EXPECT_EQ(renamed["name"], "Gate 2");
  EXPECT_EQ(renamed["createdAt"], created);
  // Equal is allowed: the update may fall within the same millisecond as the creation.
  EXPECT_GE(renamed["updatedAt"].get<int64_t>(), device["updatedAt"].get<int64_t>());
}

// The device record says why the hub's pull of a camera is not live, from
// the real supervisor pulling real cameras: a password refused over Digest
// and over Basic, no password at all, a path the camera does not serve, an
// address where nothing listens, a camera that plays but sends no pictures
// (packets with empty payloads alone); "live" (and online) once it is.
TEST_F(InventoryIntegration, TheDeviceRecordSaysWhyACameraIsNotLive) {
  // The two cameras take the same login and differ in the scheme they ask for: this one keeps the
  // default, the next is set to Basic.
  auto digest = testing::TestCam::Start({.user = "admin", .password = "cam-secret-4"});
  ASSERT_TRUE(digest) << digest.error().Message();
  auto basic = testing::TestCam::Start({.user = "admin", .password = "cam-secret-4", .auth = "basic"});
  ASSERT_TRUE(basic) << basic.error().Message();
  testing::FreezingCamera frozen("", testing::InterleavedRTP(0, 96, ""));
  auto supervisor = services::NewStreamSupervisor();
  ASSERT_TRUE(supervisor) << supervisor.error().Message();
  auto media = services::NewMediaService({.Supervisor = *supervisor,
                                          .HubChannels = store_.repos.HubChannels.get(),
                                          .HubProfiles = store_.repos.HubProfiles.get(),
                                          .HubService = &services_->hubs});
  // The real counterpart of PulledStreams: through it the API reads the state of the pulls that
  // the media service runs on the supervisor.
  auto ingest = services::NewMediaIngest(*media);
  auto deps = Deps();
  deps.Ingest = ingest.get();
  Start(deps);
  const std::string token = Login();
  MakeHub();
  struct Case {
    // want is the streamStatus to wait for; the expected isOnline follows from it, being true for
    // "live" and false for the rest.
    std::string name, url, user, password, want;
  };
  // Each failing case gets one thing wrong. The wrong path, for example, is asked for with the
  // right login, so that a refused password cannot be what stops it, and the wrong passwords go to
  // addresses that work.
  const std::vector<Case> cases = {
      {"right login", (*digest)->URL(), "admin", "cam-secret-4", "live"},
      {"wrong password, Digest", (*digest)->URL(), "admin", "wrong", "login_refused"},
      {"wrong password, Basic", (*basic)->URL(), "admin", "wrong", "login_refused"},
      {"no login", (*digest)->URL(), "", "", "login_refused"},
      {"wrong path", (*digest)->URLFor("/nothing"), "admin", "cam-secret-4", "no_stream"},
      {"nothing listens", "rtsp://127.0.0.1:1/x", "admin", "cam-secret-4", "not_reached"},
      // Once its first session ended, after the read time-out (10 s).
      {"plays without pictures", frozen.URL(), "admin", "cam-secret-4", "no_stream"},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    const nlohmann::json body = {
        {"deviceType", "stream"}, {"name", c.name}, {"url", c.url}, {"username", c.user}, {"password", c.password}};
    auto added = Call("POST", "/api/v1/devices", body.dump(), token);
    ASSERT_EQ(added.status, 201) << added.body;
    ids.push_back(J(added));
  }
  // Called after the last add, so that it finds all seven cameras in the store.
  ASSERT_TRUE(media->LoadCurrentHubStreams());
  // What each read of devices says of a device.
  auto read = [&](const std::string& path, const std::string& id) {
    auto body = J(Call("GET", path, {}, token));
    if (body.is_object()) return body;
    for (const auto& d : body) {
      if (d["id"] == id) return d;
    }
    return nlohmann::json();
  };
  for (size_t i = 0; i < cases.size(); i++) {
    // Generous: a camera's refusal comes within the first attempt, but a
    // loaded machine may take seconds to start the pulls.
    EXPECT_TRUE(testing::WaitUntil(
        [&] { return read("/api/v1/devices/" + ids[i], ids[i]).value("streamStatus", "") == cases[i].want; },
        std::chrono::seconds(30)))
        << cases[i].name << ": " << read("/api/v1/devices/" + ids[i], ids[i]).dump();
    // The wait above polls one route. These reads are made once each, without waiting, so the
    // lists must agree with the single device as soon as its status is reached.
    for (const std::string& path :
         std::vector<std::string>{"/api/v1/devices", "/api/v1/devices/" + ids[i], "/api/v1/hubs/current/devices"}) {
      const auto device = read(path, ids[i]);
      EXPECT_EQ(device.value("streamStatus", ""), cases[i].want) << cases[i].name << " " << path;
      EXPECT_EQ(device.value("isOnline", false), cases[i].want == "live") << cases[i].name << " " << path;
    }
  }
  // Closed while the supervisor and the cameras still exist; they are locals of this test and go
  // when it returns.
  media->Close();
}

// The device list is kept between requests while the store does not change.
// Beside it runs a server that reads the store for every request: after
// each write (through each route that changes what the list shows, through
// a service as the sync does, in a transaction) and each change of what the
// hub pulls, both answer the same bytes, and the answer changed.
TEST_F(InventoryIntegration, TheKeptDeviceListFollowsEveryWrite) {
  PulledStreams pulled;
  auto deps = Deps();
  deps.Ingest = &pulled;
  Start(deps);
  // Shares the store, the services and the pull state with the first server. The cleared
  // StoreVersion is the one difference: with no version to compare, this server has no ground for
  // keeping a list.
  auto unkept = deps;
  unkept.StoreVersion = {};
  api::Config config;
  // Port 0 lets the system choose a free port, which Port() tells once the server has started.
  config.Listen = {"127.0.0.1:0"};
  config.Server.AccessLog = false;
  auto reference = api::NewLocalServer(std::move(unkept), std::move(config));
  ASSERT_TRUE(reference->Start());
  const std::string token = Login();
  MakeHub();

  // Empty at first, so the first step counts as a change even though there are no devices yet.
  std::string last;
  // Makes three checks a step. A stale list differs from the reference server's; a step with no
  // visible effect leaves the body equal to last, so no step passes without having tested
  // something; and a second request must repeat the first one's bytes. Pass false for a step that
  // is meant to leave the list as it was.
  auto expect_follows = [&](const std::string& step, bool changes = true) {
    const auto kept = Call("GET", "/api/v1/devices", {}, token);
    const auto read =
        ::apitest::Fetch(reference->Port(), "GET", "/api/v1/devices", {{"Authorization", "Bearer " + token}}, {});
    ASSERT_EQ(kept.status, 200) << step;
    EXPECT_EQ(kept.body, read.body) << step;
    EXPECT_EQ(kept.body != last, changes) << step;
    last = kept.body;
    EXPECT_EQ(Call("GET", "/api/v1/devices", {}, token).body, kept.body) << step << ": the kept answer";
  };
  expect_follows("no devices");
  auto add = [&](const std::string& name) {
    auto r =
        Call("POST", "/api/v1/devices",
             fmt::format(R"({{"deviceType":"stream","name":"{}","url":"rtsp://10.0.0.5/{}"}})", name, name), token);
    EXPECT_EQ(r.status, 201) << r.body;
    return J(r).get<std::string>();
  };
  const std::string gate = add("gate");
  expect_follows("POST /devices");
  const std::string yard = add("yard");
  expect_follows("a second POST /devices");

  auto device = J(Call("GET", "/api/v1/devices/" + gate, {}, token));
  device["name"] = "Gate 2";
  ASSERT_EQ(Call("PUT", "/api/v1/devices/" + gate, device.dump(), token).status, 200);
  expect_follows("PUT /devices/:id");

  // Taken from the copy read before the rename, which is fine because renaming a device does not
  // change the ids of its channels and profiles.
  const std::string channel_id = device["channels"][0]["id"];
  auto channel = J(Call("GET", "/api/v1/channels/" + channel_id, {}, token));
  channel["name"] = "Gate channel";
  ASSERT_EQ(Call("PUT", "/api/v1/channels/" + channel_id, channel.dump(), token).status, 200);
  expect_follows("PUT /channels/:id");

  const std::string profile_id = device["channels"][0]["profiles"][0]["id"];
  auto profile = J(Call("GET", "/api/v1/profiles/" + profile_id, {}, token));
  profile["name"] = "Gate main";
  ASSERT_EQ(Call("PUT", "/api/v1/profiles/" + profile_id, profile.dump(), token).status, 200);
  expect_follows("PUT /profiles/:id");

  // Live state that the store does not hold: read for every request.
  auto hub_channels = J(Call("GET", "/api/v1/hub-channels", {}, token));
  ASSERT_FALSE(hub_channels.empty());
  // No record changes here, so a list kept on the store's version alone would still say offline;
  // isOnline has to be worked out afresh for each answer.
  pulled.Pull(hub_channels[0]["id"]);
  expect_follows("the hub pulls a camera");

  // Writes that do not come through the API.
  auto stored = services_->devices.GetDevice(Ctx::Background(), yard);
  ASSERT_TRUE(stored);
  stored->Name = "Yard (synced)";
  // Goes straight to the service, so a list dropped by the API's own write routes, and not by the
  // store's version, would be caught out here.
  ASSERT_TRUE(services_->devices.UpdateDevice(Ctx::Background(), *stored));
  expect_follows("a service's update");
  const database::Conn conn(*store_.db, Ctx::Background());
  // Plain SQL inside a transaction, below both the API and the services. A failed Exec is returned
  // as the error, which makes RunAtomically report failure and the ASSERT stop the test.
  ASSERT_TRUE(database::RunAtomically(conn, [&](const database::Conn& tx) -> Status {
    auto n = tx.Exec("UPDATE devices SET name = ? WHERE id = ?", {database::Text("Yard (tx)"), database::Text(yard)});
    if (!n) return Unexpected(n.error());
    return Ok();
  }));
  expect_follows("a committed transaction");
  // The update itself runs, then the returned error makes RunAtomically undo it, so a false result
  // is the wanted one. The list must afterwards still show "Yard (tx)", byte for byte.
  EXPECT_FALSE(database::RunAtomically(conn, [&](const database::Conn& tx) -> Status {
    (void)tx.Exec("UPDATE devices SET name = ? WHERE id = ?", {database::Text("Yard (undone)"), database::Text(yard)});
    return Unexpected(Error("undo"));
  }));
  expect_follows("a rolled back transaction", /*changes=*/false);

  // Leaves "yard" as the only device, which the check of element [0] at the end relies on.
  ASSERT_EQ(Call("DELETE", "/api/v1/devices/" + gate, {}, token).status, 200);
  expect_follows("DELETE /devices/:id");

  // Reads on several connections while the device is renamed again and
  // again: the last answer is the last name.
  std::atomic<bool> writing{true};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    // The lambda holds references to locals of the test, so the threads have to be joined before
    // those go out of scope.
    readers.emplace_back([&] {
      while (writing) EXPECT_EQ(Call("GET", "/api/v1/devices", {}, token).status, 200);
    });
  }
  // One thread makes all the renames, each waiting for its answer, so their order is fixed: i runs
  // from 0 to 19 and "Yard 19" is the last name written.
  for (int i = 0; i < 20; ++i) {
    auto yard_device = J(Call("GET", "/api/v1/devices/" + yard, {}, token));
    yard_device["name"] = fmt::format("Yard {}", i);
    EXPECT_EQ(Call("PUT", "/api/v1/devices/" + yard, yard_device.dump(), token).status, 200);
  }
  // Cleared after the last rename was answered. Each reader finishes the request it is in and
  // leaves its loop, and once all are joined no other request runs beside the final comparison.
  writing = false;
  for (auto& t : readers) t.join();
  expect_follows("renames beside concurrent reads");
  EXPECT_EQ(J(Call("GET", "/api/v1/devices", {}, token))[0]["name"], "Yard 19");
  reference->Stop();
}

TEST_F(InventoryIntegration, RoutingAndReads) {
  Start();
  const std::string token = Login();
  // Before the hub exists.
  for (const char* path : {"/api/v1/hubs/current", "/api/v1/hubs/current/devices"}) {
    // Having no hub is a 404 with a message of its own, unlike the unknown ids further down, which
    // give 500.
    auto r = Call("GET", path, {}, token);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(J(r)["message"], "No hub found for this installation");
  }
  const std::string hub_id = MakeHub();
  auto created = services_->devices.CreateDeviceAndAddToHub(Ctx::Background(), services::MakeCamera("abc", 1),
                                                            *services_->hubs.GetHub(Ctx::Background(), hub_id));
  ASSERT_TRUE(created);
  auto current = J(Call("GET", "/api/v1/hubs/current", {}, token));
  EXPECT_EQ(current["id"], hub_id);
  EXPECT_EQ(J(Call("GET", "/api/v1/hubs/" + hub_id, {}, token))["name"], "Home");
  EXPECT_EQ(J(Call("GET", "/api/v1/hubs/current/devices", {}, token)).size(), 1u);
  // Percent-decoded matching: %61 is "a".
  const std::string encoded = "%" + fmt::format("{:02x}", created->ID[0]) + created->ID.substr(1);
  EXPECT_EQ(J(Call("GET", "/api/v1/devices/" + encoded, {}, token))["id"], created->ID);
  // Unknown ids are read failures.
  for (const char* path : {"/api/v1/devices/x", "/api/v1/channels/x", "/api/v1/profiles/x", "/api/v1/hubs/x",
                           "/api/v1/hub-channels/x", "/api/v1/hub-profiles/x"}) {
    EXPECT_EQ(Call("GET", path, {}, token).status, 500) << path;
  }
  auto nope = Call("GET", "/api/v1/nope", {}, token);
  EXPECT_EQ(nope.status, 404);
  EXPECT_EQ(J(nope)["error"], "NOT_FOUND");
  // The path exists but takes no DELETE, so the answer is 405 and names the allowed method, where
  // a path nobody serves gives 404.
  auto method = Call("DELETE", "/api/v1/channels", {}, token);
  EXPECT_EQ(method.status, 405);
  EXPECT_EQ(method.Header("allow"), "GET");
  // The trailing "/" is not taken for an empty id: the server redirects to the path without it.
  EXPECT_EQ(Call("GET", "/api/v1/devices/", {}, token).status, 301);

  // Hubs: creation rules.
  EXPECT_EQ(J(Call("POST", "/api/v1/hubs", R"({"name":""})", token))["message"], "Hub name is required");
  EXPECT_EQ(J(Call("POST", "/api/v1/hubs", "not json", token))["message"],
            "Invalid request: the body is not valid JSON");
  // "current" stands in for the hub's id, so the client can rename the hub without knowing it.
  auto renamed = Call("PUT", "/api/v1/hubs/current", R"({"name":"Cabin"})", token);
  EXPECT_EQ(renamed.status, 200);
  EXPECT_EQ(J(renamed)["name"], "Cabin");
}

// What a link on any web page can make a browser on the LAN ask, without a
// token: a path whose decoded form holds line ends, where the trailing "/"
// would have been redirected. It is refused before routing and nothing of
// it reaches a header; an ordinary redirect keeps its escapes.
TEST_F(InventoryIntegration, ALinkCannotAddHeadersToAnAnswer) {
  Start();
  // %0D%0A decodes to a line end, so the decoded path would read as lines of its own, "Set-Cookie:
  // injected=1" and "X-Injected: yes", if it were copied into a Location header.
  const std::string path = "/api/v1/devices/x%0D%0ASet-Cookie:%20injected=1%0D%0AX-Injected:%20yes/";
  for (const std::string method : {"GET", "DELETE", "PUT"}) {
    SCOPED_TRACE(method);
    // Sent without a token and still answered 400, not 401: the path is refused before any login
    // is asked for.
    auto r = Call(method, path);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Header("set-cookie"), "");
    EXPECT_EQ(r.Header("x-injected"), "");
    EXPECT_EQ(r.Header("location"), "");
  }
  auto redirected = Call("GET", "/api/v1/devices/x%20y/");
  EXPECT_EQ(redirected.status, 301);
  // Only the trailing slash is gone; the space stays written as %20 and is not decoded into the
  // header.
  EXPECT_EQ(redirected.Header("location"), "/api/v1/devices/x%20y");
}

TEST_F(InventoryIntegration, HubChannelIntervalAndUserOrigin) {
  Start();
  const std::string token = Login();
  const std::string hub_id = MakeHub();
  ASSERT_TRUE(services_->devices.CreateDeviceAndAddToHub(Ctx::Background(), services::MakeCamera("abc", 1),
                                                         *services_->hubs.GetHub(Ctx::Background(), hub_id)));
  auto list = J(Call("GET", "/api/v1/hub-channels", {}, token));
  ASSERT_EQ(list.size(), 1u);
  nlohmann::json hc = list[0];
  // Counts changes whose origin is "user". It is made after the hub and the camera, so setting
  // those up does not count.
  services::ChangeCounter user_changes(*store_.notifier, "user");
  const std::string before = Dump();
  // One below the range, one above it and a negative number; 1 and 3600 themselves are accepted
  // further down.
  for (int v : {0, 3601, -1}) {
    hc["snapshotIntervalSeconds"] = v;
    // The path's id is "x", which names no channel, yet the same path succeeds below with a good
    // interval: the id in the body picks the record.
    auto r = Call("PUT", "/api/v1/hub-channels/x", hc.dump(), token);
    EXPECT_EQ(r.status, 400) << v;
    EXPECT_EQ(J(r)["message"], "snapshotIntervalSeconds must be between 1 and 3600");
  }
  // A missing interval is refused as well, neither filled in with a default nor taken to mean
  // "keep the stored one".
  hc.erase("snapshotIntervalSeconds");
  EXPECT_EQ(Call("PUT", "/api/v1/hub-channels/x", hc.dump(), token).status, 400);
  EXPECT_EQ(Dump(), before);
  // Refused updates announce nothing either, so they give a sync round no work.
  EXPECT_EQ(user_changes.Count(), 0u);
  for (int v : {1, 3600}) {
    hc["snapshotIntervalSeconds"] = v;
    hc["name"] = "Front " + std::to_string(v);
    auto r = Call("PUT", "/api/v1/hub-channels/x", hc.dump(), token);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(J(r)["snapshotIntervalSeconds"], v);
  }
  // Every change the routes make is a "user" change: the sync round pushes it.
  EXPECT_GE(user_changes.Count(), 2u);
}

TEST_F(InventoryIntegration, Groups) {
  Start();
  const std::string token = Login();
  const std::string hub_id = MakeHub();
  auto cam = services_->devices.CreateDeviceAndAddToHub(Ctx::Background(), services::MakeCamera("abc", 1),
                                                        *services_->hubs.GetHub(Ctx::Background(), hub_id));
  ASSERT_TRUE(cam);
  const std::string channel = cam->Channels.at(0).ID;
  // The name has spaces around it and the channel is listed twice. The group comes back as
  // "Garden" with the channel once, so names are trimmed and repeated ids dropped. The doubled
  // braces are fmt's way of writing single ones.
  const std::string body = fmt::format(
      R"({{"name":" Garden ","icon":"tree","color":"iconGreenLight","channelIds":["{}","{}"]}})", channel, channel);
  auto created = Call("POST", "/api/v1/groups", body, token);
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(J(created)["name"], "Garden");
  EXPECT_EQ(J(created)["channelIds"], nlohmann::json::array({channel}));
  const std::string id = J(created)["id"];
  EXPECT_EQ(Call("PUT", "/api/v1/groups/" + id, body, token).status, 200);
  // A well-formed id that no group has gives 404, though the body is the one just accepted.
  EXPECT_EQ(Call("PUT", "/api/v1/groups/" + NewUUID(), body, token).status, 404);
  // A channel that does not exist is a fault of the body, so it gives 400 with a code the client
  // can act on, and not the 404 of an unknown group.
  auto unknown =
      Call("POST", "/api/v1/groups",
           fmt::format(R"({{"name":"X","icon":"i","color":"iconRedDark","channelIds":["{}"]}})", NewUUID()), token);
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(J(unknown)["code"], "unknown_camera");
  // Three spaces are trimmed to nothing, so the name counts as missing.
  EXPECT_EQ(J(Call("POST", "/api/v1/groups", R"({"name":"   ","icon":"i","color":"iconRedDark","channelIds":[]})",
                   token))["message"],
            "Invalid request body: name is required");
  auto del = Call("DELETE", "/api/v1/groups/" + id, {}, token);
  EXPECT_EQ(del.status, 204);
  EXPECT_TRUE(del.body.empty());
  // Deleting is not repeatable: the second request finds no group and says so.
  EXPECT_EQ(Call("DELETE", "/api/v1/groups/" + id, {}, token).status, 404);
}

TEST_F(InventoryIntegration, WriteRoutesRefuseBodiesThatMeanNothing) {
  Start();
  const std::string token = Login();
  const std::string hub_id = MakeHub();
  auto cam = services_->devices.CreateDeviceAndAddToHub(Ctx::Background(), services::MakeCamera("abc", 1),
                                                        *services_->hubs.GetHub(Ctx::Background(), hub_id));
  ASSERT_TRUE(cam);
  // at(0) throws on an empty list, which fails the test here instead of letting it go on with a
  // null record.
  auto hc = J(Call("GET", "/api/v1/hub-channels", {}, token)).at(0);
  auto hp = J(Call("GET", "/api/v1/hub-profiles", {}, token)).at(0);
  const std::string device = cam->ID;
  const std::string channel = cam->Channels.at(0).ID;
  const std::string profile = cam->Channels.at(0).Profiles.at(0).ID;
  const std::string hub_channel = hc["id"];
  const std::string hub_profile = hp["id"];
  // Taken once the hub and camera exist, so every refused write below has real records it could
  // have damaged.
  const std::string before = Dump();

  // The cases run in order against one store and are all refused, so none of them depends on what
  // an earlier one left behind.
  struct Case {
    std::string method, path, body, message;  // message: the answer's "message" starts with it
  } cases[] = {
      // A body of null is no record, on every route that takes one.
      {"PUT", "/api/v1/hubs/current", "null", "Invalid update request"},
      {"POST", "/api/v1/hubs", "null", "Invalid request"},
      {"POST", "/api/v1/devices", "null", "Invalid add request"},
      {"PUT", "/api/v1/devices/" + device, "null", "Invalid update request"},
      {"POST", "/api/v1/devices/onvif/add", "null", "Invalid add new ONVIF device request"},
      {"PUT", "/api/v1/channels/" + channel, "null", "Invalid update request"},
      {"PUT", "/api/v1/profiles/" + profile, "null", "Invalid update request"},
      {"PUT", "/api/v1/hub-channels/" + hub_channel, "null", "Invalid update request"},
      {"PUT", "/api/v1/hub-profiles/" + hub_profile, "null", "Invalid update request"},
      {"POST", "/api/v1/groups", "null", "Invalid request body"},
      {"POST", "/api/v1/auth/login", "null", "Invalid request body"},
      {"POST", "/api/v1/auth/password/change", "null", "Invalid request body"},
      // The members each write needs: without them it would blank the
      // record or cut it loose.
      {"PUT", "/api/v1/hubs/current", "{}", "Hub name is required"},
      {"PUT", "/api/v1/hubs/current", R"({"name":""})", "Hub name is required"},
      {"PUT", "/api/v1/hubs/current", R"({"name":"   "})", "Hub name is required"},
      {"POST", "/api/v1/hubs", R"({"name":" "})", "Hub name is required"},
      {"PUT", "/api/v1/devices/" + device, "{}", "Invalid update request"},
      {"PUT", "/api/v1/devices/" + device, fmt::format(R"({{"id":"{}","deviceType":"onvif"}})", device),
       "Invalid update request"},
      {"POST", "/api/v1/devices/onvif/add", "{}", "Invalid add new ONVIF device request"},
      {"PUT", "/api/v1/channels/" + channel, fmt::format(R"({{"id":"{}","name":"C"}})", channel),
       "Invalid update request"},
      {"PUT", "/api/v1/profiles/" + profile, fmt::format(R"({{"id":"{}","name":"P"}})", profile),
       "Invalid update request"},
      {"PUT", "/api/v1/hub-channels/" + hub_channel,
       fmt::format(R"({{"id":"{}","snapshotIntervalSeconds":60}})", hub_channel), "Invalid update request"},
      {"PUT", "/api/v1/hub-profiles/" + hub_profile, fmt::format(R"({{"id":"{}","name":"P"}})", hub_profile),
       "Invalid update request"},
      {"POST", "/api/v1/groups", "{}", "Invalid request body"},
      {"POST", "/api/v1/auth/login", "{}", "Invalid request body"},
      {"POST", "/api/v1/auth/password/change", R"({"currentPassword":"x"})", "Invalid request body"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.path, c.body, token);
    EXPECT_EQ(r.status, 400) << c.method << " " << c.path << " " << c.body << " -> " << r.body;
    // A missing message is read as "", which starts with none of the expected texts, so an answer
    // without one fails the check.
    const std::string message = J(r).value("message", "");
    EXPECT_TRUE(message.starts_with(c.message)) << c.method << " " << c.path << " " << c.body << " -> " << message;
  }
  // These two are called without a token, so the 400 is about the body and not about a missing
  // login.
  for (const char* body : {"null", "{}"}) {
    EXPECT_EQ(Call("POST", "/api/v1/auth/cli-token", body).status, 400) << body;
    EXPECT_EQ(Call("POST", "/api/v1/auth/forgot-password", body).status, 400) << body;
  }
  EXPECT_EQ(Dump(), before) << "refused writes change nothing";
  // Several cases above tried to blank the hub's name or leave it out; it must still be the one
  // MakeHub gave it.
  EXPECT_EQ(J(Call("GET", "/api/v1/hubs/current", {}, token))["name"], "Home");
}

}  // namespace
}  // namespace brisol::apitest
