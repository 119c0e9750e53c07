// `hubdev` hub commands run as programs against the fake cloud, over
// BRISOL_DATA_DIR: create the hub, sign in, add a camera, sync, repair,
// delete, listen, sign out. Nothing secret is printed.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <regex>

#include "repositories/account_repositories.h"
#include "services/hub_fixture.h"
#include "support/fakecloud.h"
#include "support/test_support.h"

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

  // `hubdev ARGS` over the test's data directory, as a shell command line.
  std::string HubdevCommand(const std::string& args, const std::string& level) {
    const testing::FakeCloudEndpoints& e = cloud_->Endpoints();
    return "env BRISOL_DATA_DIR=" + dir_.Join("data") + " XDG_CONFIG_HOME=" + dir_.Join("config") +
           " XDG_STATE_HOME=" + dir_.Join("state") + " XDG_CACHE_HOME=" + dir_.Join("cache") +
           " JWT_SECRET=hubdev-test-secret-0123456789 " + std::string(BRISOL_BINARY_DIR) + "/tools/hubdev/hubdev " +
           args + " --env local --core " + e.core + " --platform " + e.platform + " --ca " + e.ca_file + " --key-dir " +
           dir_.Join("keys") + " --log-level " + level;
  }

  // Runs `hubdev ARGS`; its exit code.
  int Hubdev(const std::string& args, std::string* out, const std::string& input = "",
             const std::string& level = "warning") {
    std::string command = HubdevCommand(args, level);
    if (!input.empty()) command = "printf '" + input + "' | " + command;
    const int rc = testing::RunCommand(command + " 2>&1", out);
    output_ += *out;
    return rc;
  }

  // Starts `hubdev ARGS` until it is signalled; what it prints goes to
  // `file`.
  std::unique_ptr<ChildProcess> StartHubdev(const std::string& args, const std::string& file) {
    auto child = ChildProcess::Start(
        Ctx::Background(),
        {.path = "/bin/sh", .args = {"-c", "exec " + HubdevCommand(args, "info") + " > '" + file + "' 2>&1"}});
    EXPECT_TRUE(child) << child.error().Message();
    return child ? std::move(*child) : nullptr;
  }

  // Waits for `text` in `file`.
  bool Printed(const std::string& file, const std::string& text, std::chrono::seconds wait = std::chrono::seconds(30)) {
    return testing::WaitUntil([&] { return testing::ReadFile(file).find(text) != std::string::npos; }, wait);
  }

  // Ends a started hubdev with SIGINT; its output.
  std::string Finish(std::unique_ptr<ChildProcess> child, const std::string& file) {
    if (child == nullptr) return "";
    child->Signal(SIGINT);
    const ExitStatus status = child->Wait();
    EXPECT_TRUE(status.Success()) << status.Text();
    std::string out = testing::ReadFile(file);
    output_ += out;
    return out;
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
      "deviceType": "onvif", "username": "admin", "password": ")" +
                                                   std::string(kCameraPassword) + R"(",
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

// The hub's cloud jobs through `hubdev`: the installation record,
// one clip through the uploader, the command socket with its commands and
// an alert.
TEST_F(HubdevHubIntegration, InstallationClipAndSocket) {
  std::string out;
  ASSERT_EQ(Hubdev("installation", &out), 0) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(installation [0-9a-f-]{36}: udid [0-9a-f]{32}, platform linux)")))
      << out;
  ASSERT_EQ(Hubdev("login " + std::string(kEmail), &out, std::string(kPassword) + "\\n"), 0) << out;
  ASSERT_EQ(Hubdev("installation --register", &out), 0) << out;
  EXPECT_NE(out.find("registered with the cloud"), std::string::npos) << out;

  ASSERT_EQ(Hubdev("hub create Home", &out), 0) << out;

  testing::WriteFile(dir_.Join("camera.json"), R"({"name": "Gate", "url": "rtsp://127.0.0.1:9/main",
      "deviceType": "onvif", "username": "admin", "password": ")" +
                                                   std::string(kCameraPassword) + R"(",
      "channels": [{"name": "ch1", "profiles": [
        {"name": "main", "url": "rtsp://127.0.0.1:9/main", "width": 1280, "height": 720, "transport": "tcp"}]}]})");
  ASSERT_EQ(Hubdev("device add " + dir_.Join("camera.json"), &out), 0) << out;
  std::smatch added;
  const std::string added_text = out;
  ASSERT_TRUE(std::regex_search(added_text, added, std::regex(R"(device added: ([0-9a-f-]{36}))"))) << out;
  const std::string device_id = added[1];
  const std::string hub_channel = Sql("SELECT id FROM hub_channels WHERE deleted = 0");
  ASSERT_EQ(hub_channel.size(), 36u) << hub_channel;
  Sql("UPDATE hub_channels SET is_device_recording_enabled = 1");

  // A clip through the uploader: the store holds it with its metadata.
  const std::string clip = dir_.Join("clip.mp4");
  ASSERT_EQ(testing::RunCommand("ffmpeg -loglevel error -y -f lavfi -i testsrc -t 1 -pix_fmt yuv420p '" + clip + "'"),
            0);
  const auto clip_size = static_cast<int64_t>(std::filesystem::file_size(clip));
  ASSERT_EQ(Hubdev("upload-clip " + clip + " --hub-channel " + hub_channel + " --start 2025-03-01T12:05:09Z", &out), 0)
      << out;
  EXPECT_NE(out.find("upload completed: clip.mp4"), std::string::npos) << out;
  // "Delete after upload" is on by default.
  EXPECT_NE(out.find("clip removed"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(clip));
  auto objects = cloud_->Objects();
  ASSERT_TRUE(objects && objects->size() == 1u);
  EXPECT_EQ(objects->at(0).size, clip_size);
  ASSERT_EQ(objects->at(0).metadata.size(), 1u);
  EXPECT_EQ(objects->at(0).metadata[0].second,
            R"({"cameraId":")" + hub_channel + R"(", "recordingStartTime":"2025-03-01T12:05:09Z"})");
  EXPECT_NE(Hubdev("upload-clip " + dir_.Join("missing.mp4") + " --hub-channel " + hub_channel, &out), 0);
  EXPECT_NE(out.find("is not a file"), std::string::npos) << out;

  // The command socket: an alert once connected; the cloud's "Sync" runs a
  // round and tells the pages; its "Logout" signs out.
  const std::string socket_out = dir_.Join("socket.txt");
  auto socket = StartHubdev("socket --alert " + device_id, socket_out);
  ASSERT_TRUE(socket);
  ASSERT_TRUE(Printed(socket_out, "alert sent")) << testing::ReadFile(socket_out);
  ASSERT_TRUE(cloud_->Call("POST", "/sockets/invoke", R"({"socket":"commands","target":"Sync"})"));
  ASSERT_TRUE(Printed(socket_out, "broadcast sync")) << testing::ReadFile(socket_out);
  std::string text = testing::ReadFile(socket_out);
  ASSERT_NE(text.find("command Sync"), std::string::npos) << text;
  EXPECT_NE(text.find("sync: sent", text.find("command Sync")), std::string::npos) << text;
  ASSERT_TRUE(cloud_->Call("POST", "/sockets/invoke", R"({"socket":"commands","target":"Logout"})"));
  ASSERT_TRUE(Printed(socket_out, "broadcast logout")) << testing::ReadFile(socket_out);
  text = Finish(std::move(socket), socket_out);
  ASSERT_NE(text.find("command Logout"), std::string::npos) << text;
  EXPECT_NE(text.find("signed out", text.find("command Logout")), std::string::npos) << text;
  EXPECT_EQ(Sql("SELECT count(*) FROM auths"), "0");

  EXPECT_EQ(output_.find(kCameraPassword), std::string::npos);
  EXPECT_EQ(output_.find(kPassword), std::string::npos);
}

}  // namespace
}  // namespace brisol::services
