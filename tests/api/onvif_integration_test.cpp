// Adding an ONVIF camera through the local API with the real ONVIF query
// against the test camera's fake ONVIF service.
#include "api_harness.h"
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

}  // namespace
}  // namespace brisol::apitest
