// Saving a stream camera's login or address through the local API asks the
// camera (the RTSP test camera, with Digest credentials) for its stream,
// and the answer says when it refused the login.
#include "api_harness.h"
#include "services/hub/rtsp_login_checker.h"
#include "support/testcam.h"

namespace brisol::apitest {
namespace {

class StreamCameraSaves : public ApiHarness {};

TEST_F(StreamCameraSaves, ALoginTheCameraRefusesIsStoredAndSaidSo) {
  auto cam = testing::TestCam::Start({.user = "viewer", .password = "cam-Pa55"});
  ASSERT_TRUE(cam) << cam.error().Message();
  services::RTSPLoginChecker logins;
  services_ = std::make_unique<services::DataServices>(store_, nullptr, nullptr, &logins);
  Start();
  const std::string token = Login();
  MakeHub();
  auto added = Call("POST", "/api/v1/devices",
                    nlohmann::json{{"name", "Gate"}, {"url", (*cam)->URL()}, {"deviceType", "stream"}}.dump(), token);
  ASSERT_EQ(added.status, 201) << added.body;
  const std::string id = nlohmann::json::parse(added.body);

  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor probe(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string closed = "rtsp://127.0.0.1:" + std::to_string(probe.local_endpoint().port()) + "/main";
  probe.close();

  struct Step {
    const char* what;
    std::string url, username, password, code;
  };
  const Step steps[] = {
      {"a wrong password", (*cam)->URL(), "viewer", "wrong", "camera_login_refused"},
      {"the camera's own login", (*cam)->URL(), "viewer", "cam-Pa55", ""},
      {"another user", (*cam)->URL(), "admin", "", "camera_login_refused"},
      {"an address where nothing answers", closed, "admin", "", "camera_not_reached"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    auto device = nlohmann::json::parse(Call("GET", "/api/v1/devices/" + id, {}, token).body);
    device["url"] = step.url;
    device["username"] = step.username;
    if (!step.password.empty()) device["password"] = step.password;
    auto r = Call("PUT", "/api/v1/devices/" + id, device.dump(), token);
    ASSERT_EQ(r.status, 200) << r.body;
    auto answer = nlohmann::json::parse(r.body);
    EXPECT_EQ(answer.value("message", ""), "Device updated successfully");
    EXPECT_EQ(answer.value("code", ""), step.code);
    // Stored all the same: the login, and the address the stream is pulled
    // from.
    EXPECT_EQ(store_.Sql("SELECT username FROM devices WHERE id = '" + id + "'"), step.username);
    EXPECT_EQ(store_.Sql("SELECT url FROM profiles WHERE NOT deleted"), step.url);
  }
}

}  // namespace
}  // namespace brisol::apitest
