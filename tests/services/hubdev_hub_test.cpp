// `hubdev` hub commands against the fake cloud, as a reviewer drives them
// over BRISOL_DATA_DIR: create the hub, sign in, add a camera, sync, repair,
// delete, listen, sign out. Nothing secret is printed.
#include <gtest/gtest.h>

#include <regex>

#include "repositories/account_repositories.h"
#include "services/hub_fixture.h"
#include "support/fakecloud.h"

namespace brisol::services {
namespace {

constexpr char kEmail[] = "owner@example.com";
constexpr char kPassword[] = "pw-Hubdev-Owner-3";
constexpr char kCameraPassword[] = "cam-Hubdev-Secret-8";

class HubdevHubIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cloud = testing::FakeCloud::Start({.users = {{kEmail, kPassword}}});
    ASSERT_TRUE(cloud) << cloud.error().Message();
    cloud_ = std::move(*cloud);
  }

  // Runs `hubdev ARGS` over the test's data directory; its exit code.
  int Hubdev(const std::string& args, std::string* out, const std::string& input = "") {
    const testing::FakeCloudEndpoints& e = cloud_->Endpoints();
    std::string command = "env BRISOL_DATA_DIR=" + dir_.Join("data") + " XDG_CONFIG_HOME=" + dir_.Join("config") +
                          " XDG_STATE_HOME=" + dir_.Join("state") + " JWT_SECRET=hubdev-test-secret-0123456789 " +
                          std::string(BRISOL_BINARY_DIR) + "/tools/hubdev/hubdev " + args + " --env local --core " +
                          e.core + " --ca " + e.ca_file + " --key-dir " + dir_.Join("keys") + " --log-level warning";
    if (!input.empty()) command = "printf '" + input + "' | " + command;
    const int rc = testing::RunCommand(command + " 2>&1", out);
    output_ += *out;
    return rc;
  }

  std::string Sql(const std::string& sql) {
    std::string out;
    EXPECT_EQ(testing::RunCommand("sqlite3 -batch '" + dir_.Join("data/default.db") + "' \"" + sql + "\"", &out), 0);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::FakeCloud> cloud_;
  std::string output_;
};

TEST_F(HubdevHubIntegration, CreateSignInAddSyncRepairDeleteListenSignOut) {
  std::string out;
  ASSERT_EQ(Hubdev("sync", &out), 0) << out;
  EXPECT_NE(out.find("sync skipped: no cloud access token stored"), std::string::npos) << out;
  ASSERT_EQ(Hubdev("hub create Home", &out), 0) << out;
  EXPECT_NE(out.find("hub created: "), std::string::npos) << out;
  ASSERT_EQ(Hubdev("login " + std::string(kEmail), &out, std::string(kPassword) + "\\n"), 0) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(signed in: subject [0-9a-f-]{36}, expires \d{4}-\d\d-\d\dT)")))
      << out;

  testing::WriteFile(dir_.Join("camera.json"), R"({"name": "Porch", "url": "rtsp://192.0.2.30:554/main",
      "deviceType": "onvif", "username": "admin", "password": ")" + std::string(kCameraPassword) + R"(",
      "channels": [{"name": "ch1", "profiles": [
        {"name": "main", "url": "rtsp://192.0.2.30:554/main", "width": 1920, "height": 1080, "transport": "udp"},
        {"name": "sub", "url": "rtsp://192.0.2.30:554/sub", "width": 640, "height": 360, "transport": "udp"}]}]})");
  ASSERT_EQ(Hubdev("device add " + dir_.Join("camera.json"), &out), 0) << out;
  std::smatch added;
  const std::string added_text = out;
  ASSERT_TRUE(std::regex_search(added_text, added, std::regex(R"(device added: ([0-9a-f-]{36}) \(1 channels\))")))
      << out;
  const std::string device_id = added[1];

  // hub, device, channel, two profiles, hub channel, two hub profiles
  ASSERT_EQ(Hubdev("sync", &out), 0) << out;
  EXPECT_NE(out.find("sync: sent 8, received 8, deleted 0, rejected 0, retired 0"), std::string::npos) << out;

  // One hub profile gone for good, one removed by the user.
  Sql("DELETE FROM hub_profiles WHERE name = 'sub'");
  ASSERT_EQ(Hubdev("hub repair", &out), 0) << out;
  EXPECT_NE(out.find("hub profiles created: 1"), std::string::npos) << out;
  Sql("UPDATE hub_profiles SET deleted = 1 WHERE name = 'sub'");
  ASSERT_EQ(Hubdev("hub repair", &out), 0) << out;
  EXPECT_NE(out.find("hub profiles created: 0"), std::string::npos) << out;
  EXPECT_EQ(Sql("SELECT name, deleted FROM hub_profiles ORDER BY name"), "main|0\nsub|1");

  // A round first (it sends the repaired hub profile), then the edits made
  // while listening: one more round, 2 s after the last of them.
  auto before = cloud_->Journal({.op = "PostApiV2Sync"});
  ASSERT_TRUE(before);
  ASSERT_EQ(Hubdev("sync --listen", &out, "hub rename A\\nhub rename B\\n"), 0) << out;
  EXPECT_NE(out.find("hub renamed: "), std::string::npos) << out;
  EXPECT_NE(out.find("sync: sent 1, received 1, deleted 0"), std::string::npos) << out;
  auto requests = cloud_->Journal({.op = "PostApiV2Sync"});
  ASSERT_TRUE(requests);
  ASSERT_EQ(requests->size(), before->size() + 2) << out;
  EXPECT_NE(requests->back().body.find("\"name\":\"B\""), std::string::npos) << requests->back().body;

  ASSERT_EQ(Hubdev("device delete " + device_id, &out), 0) << out;
  ASSERT_EQ(Hubdev("sync", &out), 0) << out;
  EXPECT_EQ(Sql("SELECT count(*) FROM devices WHERE deleted = 0"), "0");

  std::vector<std::string> secrets = {kPassword, kCameraPassword};
  {
    auto db = database::InitDBAt(dir_.Join("data/default.db"), {.key_dir = dir_.Join("keys")});
    ASSERT_TRUE(db) << db.error().Message();
    auto auth = repositories::NewAuthRepository(*db)->Get(Ctx::Background());
    ASSERT_TRUE(auth && *auth);
    for (const auto& token : {(*auth)->AccessToken, (*auth)->RefreshToken, (*auth)->LocalAccessToken}) {
      ASSERT_TRUE(token && !token->empty());
      secrets.push_back(*token);
    }
  }
  ASSERT_EQ(Hubdev("logout", &out), 0) << out;
  EXPECT_NE(out.find("signed out"), std::string::npos);
  ASSERT_EQ(Hubdev("sync", &out), 0) << out;
  EXPECT_NE(out.find("sync skipped"), std::string::npos) << out;
  EXPECT_NE(Hubdev("logout", &out), 0);
  EXPECT_NE(out.find("auth record not found"), std::string::npos) << out;

  for (const std::string& secret : secrets) EXPECT_EQ(output_.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace brisol::services
