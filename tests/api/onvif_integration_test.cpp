// Adding an ONVIF camera through the local API with the real ONVIF query
// against the test camera's fake ONVIF service.
#include <algorithm>
#include <thread>

#include "api_harness.h"
#include "services/onvif/device_address_resolver.h"
#include "support/silent_peer.h"
#include "support/testcam.h"

namespace brisol::apitest {
namespace {

using namespace std::chrono_literals;

class OnvifIntegration : public ApiHarness {
 protected:
  // The daemon's wiring of the camera query: the ONVIF routes, and the
  // device service following a camera the user moves or gives a login.
  void StartWith(services::onvif::OnvifService& onvif, size_t handler_threads = 0) {
    resolver_ = std::make_unique<services::onvif::DeviceAddressResolver>(
        services::onvif::DeviceAddressResolverDeps{.session = store_.session.get(),
                                                   .devices = store_.repos.Devices.get(),
                                                   .profiles = store_.repos.Profiles.get(),
                                                   .onvif = &onvif,
                                                   .identities = &onvif});
    services_->devices.SetAddressFollower(resolver_.get());
    auto deps = Deps();
    deps.OnvifService = &onvif;
    Start(std::move(deps), handler_threads);
  }
  void TearDown() override {
    ApiHarness::TearDown();
    services_->devices.SetAddressFollower(nullptr);
  }

  std::unique_ptr<services::onvif::DeviceAddressResolver> resolver_;
};

TEST_F(OnvifIntegration, AddingTheFakeCamera) {
  testing::FakeOnvifCamera fake({"--onvif-password", "cam-Pa55"});
  ASSERT_TRUE(fake.cam);
  services::onvif::OnvifService real;
  auto deps = Deps();
  deps.OnvifService = &real;
  Start(std::move(deps));
  const std::string token = Login();
  MakeHub();
  auto body = [&](const std::string& port, const std::string& password) {
    return fmt::format(R"({{"name":"Porch","hostname":"127.0.0.1","port":"{}","username":"admin","password":"{}",)"
                       R"("path":"/onvif/device_service"}})",
                       port, password);
  };
  const std::string before = Dump();
  auto wrong = Call("POST", "/api/v1/devices/onvif/add", body(fake.Port(), "nope"), token);
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(nlohmann::json::parse(wrong.body)["code"], "device_auth_required");
  // A port where nothing answers: the cause reaches the client, the password does not.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor probe(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string closed = std::to_string(probe.local_endpoint().port());
  probe.close();
  auto unreachable = Call("POST", "/api/v1/devices/onvif/add", body(closed, "cam-Pa55"), token);
  EXPECT_EQ(unreachable.status, 400);
  const std::string text = nlohmann::json::parse(unreachable.body)["message"];
  EXPECT_TRUE(text.starts_with("Could not connect to device: ")) << text;
  EXPECT_EQ(text.find("cam-Pa55"), std::string::npos) << text;
  EXPECT_EQ(Dump(), before);

  auto added = Call("POST", "/api/v1/devices/onvif/add", body(fake.Port(), "cam-Pa55"), token);
  ASSERT_EQ(added.status, 201) << added.body;
  const std::string id = nlohmann::json::parse(added.body);
  auto device = nlohmann::json::parse(Call("GET", "/api/v1/devices/" + id, {}, token).body);
  EXPECT_EQ(device["deviceType"], "onvif");
  EXPECT_FALSE(device.contains("password"));
  ASSERT_FALSE(device["channels"].empty());
  EXPECT_FALSE(device["channels"][0]["profiles"].empty());
  EXPECT_EQ(nlohmann::json::parse(Call("GET", "/api/v1/hubs/current/devices", {}, token).body).size(), 1u);
}

// A camera moved in its settings (the device as read, with another port) or
// given another login is asked there with its login and its streams are
// taken from there; when it cannot be, the change is stored and the answer's
// code says why, and the record names an address where nothing answered.
TEST_F(OnvifIntegration, AMovedCameraIsAskedWhereTheUserPutsIt) {
  testing::FakeOnvifCamera fake({"--onvif-password", "cam-Pa55"});
  ASSERT_TRUE(fake.cam);
  services::onvif::OnvifService real;
  StartWith(real);
  const std::string token = Login();
  MakeHub();
  auto added = Call("POST", "/api/v1/devices/onvif/add",
                    fmt::format(R"({{"name":"Porch","hostname":"127.0.0.1","port":"{}","username":"admin",)"
                                R"("password":"cam-Pa55"}})",
                                fake.Port()),
                    token);
  ASSERT_EQ(added.status, 201) << added.body;
  const std::string id = nlohmann::json::parse(added.body);
  const std::string streams_sql = "SELECT group_concat(url, ' ') FROM (SELECT url FROM profiles ORDER BY url)";
  const std::string streams = store_.Sql(streams_sql);
  // Stream addresses the camera gave elsewhere, before it moved here.
  store_.Sql("UPDATE profiles SET url = replace(url, '127.0.0.1', '192.0.2.9')");
  const std::string elsewhere = store_.Sql(streams_sql);

  auto save = [&](const std::string& port, const std::string& password) {
    auto device = nlohmann::json::parse(Call("GET", "/api/v1/devices/" + id, {}, token).body);
    device["port"] = std::stoi(port);
    if (!password.empty()) device["password"] = password;
    auto r = Call("PUT", "/api/v1/devices/" + id, device.dump(), token);
    EXPECT_EQ(r.status, 200) << r.body;
    auto answer = nlohmann::json::parse(r.body);
    EXPECT_EQ(answer.value("message", ""), "Device updated successfully");
    EXPECT_EQ(answer.value("status", ""), "success");
    return answer.value("code", "");
  };
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor probe(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string closed = std::to_string(probe.local_endpoint().port());
  probe.close();

  struct Step {
    std::string port, password, code;
    bool followed;            // its streams are taken from where it is
    std::string unreached{};  // the record's "unreachedAddress"
  };
  const Step steps[] = {
      // A login saved is tried where the camera is, as a move is.
      {fake.Port(), "wrong", "camera_login_refused", false},
      // A save that changes neither answers as the last question of that
      // address and login did: the camera still refuses it.
      {fake.Port(), "", "camera_login_refused", false},
      {closed, "", "camera_not_reached", false, "127.0.0.1:" + closed},
      // A refused login answered there.
      {fake.Port(), "", "camera_login_refused", false},
      // The camera's own login, saved where it was put: its streams follow.
      {fake.Port(), "cam-Pa55", "", true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.port + " " + step.password);
    EXPECT_EQ(save(step.port, step.password), step.code);
    EXPECT_EQ(store_.Sql("SELECT port FROM devices WHERE id = '" + id + "'"), step.port);
    EXPECT_EQ(store_.Sql(streams_sql), step.followed ? streams : elsewhere);
    auto device = nlohmann::json::parse(Call("GET", "/api/v1/devices/" + id, {}, token).body);
    EXPECT_EQ(device.value("unreachedAddress", ""), step.unreached);
    EXPECT_EQ(store_.Sql("SELECT ifnull(unreached_address, '') FROM devices WHERE id = '" + id + "'"), step.unreached);
  }
}

// Saves that move a camera between two hosts that accept and never answer,
// from many clients at once, while another client reads the devices: the
// reads never wait on the camera, whatever the number of ordinary handler
// threads (0: one per CPU; 2: a two-core machine), and the camera is asked
// by one query at a time however many saves come.
class SavesOfASilentCamera : public OnvifIntegration, public ::testing::WithParamInterface<size_t> {};

TEST_P(SavesOfASilentCamera, NeitherHoldTheReadsNorMultiplyTheQueries) {
  testing::SilentPeer silent[2];
  auto port_of = [](const testing::SilentPeer& peer) {
    return std::stoi(peer.address_.substr(peer.address_.rfind(':') + 1));
  };
  // Each request of a query waits a second there (15 s in the daemon), so
  // that the saves take seconds, not minutes.
  services::onvif::OnvifService real([](const std::string& host_port, const std::string& username,
                                        const std::string& password, onvif::ClientOptions options) {
    options.Timeout = 1s;
    return onvif::DeviceClient::Create(host_port, username, password, options);
  });
  StartWith(real, GetParam());
  const std::string token = Login();
  MakeHub();
  auto hub = services_->hubs.GetCurrentHub(Ctx::Background());
  ASSERT_TRUE(hub && *hub);
  models::Device camera = services::MakeCamera("Porch", 1);
  camera.Host = "127.0.0.1";
  camera.Port = port_of(silent[0]);
  camera.URL = "http://" + silent[0].address_;
  auto created = services_->devices.CreateDeviceAndAddToHub(Ctx::Background(), camera, **hub);
  ASSERT_TRUE(created) << created.error().Message();
  const auto read = nlohmann::json::parse(Call("GET", "/api/v1/devices/" + created->ID, {}, token).body);

  // Reads while the saves wait on the silent hosts, and how many queries are
  // open there at once, looked at between the reads.
  std::atomic<bool> saving{true};
  std::vector<std::chrono::steady_clock::duration> reads;
  size_t most_open = 0;
  std::thread reader([&] {
    while (saving) {
      const auto start = std::chrono::steady_clock::now();
      auto r = Call("GET", "/api/v1/devices", {}, token);
      reads.push_back(std::chrono::steady_clock::now() - start);
      EXPECT_EQ(r.status, 200);
      most_open = std::max(most_open, silent[0].Open() + silent[1].Open());
    }
  });
  // Eight clients save the same move at once, three times over, each time
  // to the other silent host.
  constexpr int kClients = 8;
  std::vector<std::string> answers(3 * kClients);
  for (int round = 0; round < 3; ++round) {
    const testing::SilentPeer& to = silent[(round + 1) % 2];
    auto body = read;
    body["port"] = port_of(to);
    body["url"] = "http://" + to.address_;
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        auto r = Call("PUT", "/api/v1/devices/" + created->ID, body.dump(), token);
        answers[round * kClients + i] =
            std::to_string(r.status) + " " + nlohmann::json::parse(r.body).value("code", "");
      });
    }
    for (auto& t : clients) t.join();
  }
  saving = false;
  reader.join();

  // The bound is generous for a loaded machine: a read that waits for a
  // save's query waits a second or more.
  ASSERT_FALSE(reads.empty());
  std::sort(reads.begin(), reads.end());
  EXPECT_LT(reads[reads.size() * 99 / 100], 1s) << reads.size() << " reads";
  EXPECT_LE(most_open, 1u);
  // Every save is stored and answered as the first one was: whether it
  // moved the camera, joined the question or found the camera moved
  // already, it says the camera could not be reached there.
  for (const std::string& answer : answers) EXPECT_EQ(answer, "200 camera_not_reached");
  EXPECT_EQ(store_.Sql("SELECT port FROM devices WHERE id = '" + created->ID + "'"),
            std::to_string(port_of(silent[1])));
}

INSTANTIATE_TEST_SUITE_P(HandlerThreads, SavesOfASilentCamera, ::testing::Values(size_t{0}, size_t{2}));

}  // namespace
}  // namespace brisol::apitest
