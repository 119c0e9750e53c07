// Adding an ONVIF camera through the local API with the real ONVIF query
// against the test camera's fake ONVIF service.
#include "api_harness.h"
#include "services/onvif/device_address_resolver.h"
#include "support/testcam.h"

namespace brisol::apitest {
namespace {

class OnvifIntegration : public ApiHarness {};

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

// A camera moved in its settings (the device as read, with another port) is
// asked there with its login and its streams are taken from there; when it
// cannot be, the move is stored and the answer's code says why, and the
// login saved next is tried there again.
TEST_F(OnvifIntegration, AMovedCameraIsAskedWhereTheUserPutsIt) {
  testing::FakeOnvifCamera fake({"--onvif-password", "cam-Pa55"});
  ASSERT_TRUE(fake.cam);
  services::onvif::OnvifService real;
  services::onvif::DeviceAddressResolver resolver({.session = store_.session.get(),
                                                   .devices = store_.repos.Devices.get(),
                                                   .profiles = store_.repos.Profiles.get(),
                                                   .onvif = &real,
                                                   .identities = &real});
  services_->devices.SetAddressFollower(&resolver);
  auto deps = Deps();
  deps.OnvifService = &real;
  Start(std::move(deps));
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

  // A wrong login for a camera that stays where it is asks nothing.
  EXPECT_EQ(save(fake.Port(), "wrong"), "");
  struct Step {
    std::string port, password, code;
  };
  const Step steps[] = {
      {closed, "", "camera_not_reached"},
      {fake.Port(), "", "camera_login_refused"},
      // The camera's own login, saved where it was put: its streams follow.
      {fake.Port(), "cam-Pa55", ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.port + " " + step.password);
    EXPECT_EQ(save(step.port, step.password), step.code);
    EXPECT_EQ(store_.Sql("SELECT port FROM devices WHERE id = '" + id + "'"), step.port);
    EXPECT_EQ(store_.Sql(streams_sql), step.code.empty() ? streams : elsewhere);
  }
  services_->devices.SetAddressFollower(nullptr);
}

}  // namespace
}  // namespace brisol::apitest
