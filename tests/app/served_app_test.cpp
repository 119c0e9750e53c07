// The hub as `brisol serve` runs it, seen through its local API: the
// account camera list, groups, workflows from a description and the
// thumbnails of a test camera, with the fake cloud as the "local"
// environment's cloud (its fixed ports, inside this test's own network
// namespace).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "base/unique_fd.h"
#include "support/child_processes.h"
#include "support/fakecloud.h"
#include "support/loopback_namespace.h"
#include "support/sanitizers.h"
#include "support/test_support.h"
#include "support/testcam.h"

namespace brisol {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HttpExchange;
using testing::ReadFile;
using testing::TempDir;
using testing::WaitUntil;

BRISOL_LOOPBACK_NAMESPACE();

const std::string kBrisol = std::string(BRISOL_BINARY_DIR) + "/src/cmd/brisol/brisol";
const std::string kHubdev = std::string(BRISOL_BINARY_DIR) + "/tools/hubdev/hubdev";
constexpr std::string_view kEmail = "owner@example.com";
constexpr std::string_view kPassword = "secret-pass";

class ServedAppIntegration : public ::testing::Test {
 protected:
  std::vector<std::string> Env() const {
    return {"BRISOL_DATA_DIR=" + Data(),
            "BRISOL_DAEMON_DIR=" + Data(),
            "XDG_STATE_HOME=" + home_.Join("state"),
            "XDG_CACHE_HOME=" + home_.Join("cache"),
            "XDG_CONFIG_HOME=" + home_.Join("config"),
            "HOME=" + home_.Join("home"),
            "BRISOL_LISTEN=127.0.0.1:0",
            "BRISOL_CLOUD_CA_FILE=" + cloud_->Endpoints().ca_file,
            "BRISOL_UPDATE_BASE_URL=" + cloud_->Endpoints().updates,
            "BRISOL_SERVICE_UNIT=",
            "INVOCATION_ID="};
  }
  std::string Data() const { return home_.Join("data"); }
  std::string AppLog() const { return ReadFile(home_.Join("state/BrisolHub/logs/app.log")); }

  // The fake cloud as the "local" environment's cloud, with the account.
  void StartCloud() {
    auto cloud = testing::FakeCloud::Start(
        {.users = {{std::string(kEmail), std::string(kPassword)}}, .ping_interval = 0, .local_ports = true});
    ASSERT_TRUE(cloud) << cloud.error().Message();
    cloud_ = std::move(*cloud);
  }

  // A test camera, and a store that has it (at its address with the
  // camera's credentials) as the hub's camera, with nothing sent to the
  // cloud yet.
  void SeedCamera(const testing::TestCamOptions& options = {.width = 640, .height = 360}) {
    auto cam = testing::TestCam::Start(options);
    ASSERT_TRUE(cam) << cam.error().Message();
    cam_ = std::move(*cam);
    ASSERT_NO_FATAL_FAILURE(SeedHub({"--camera", cam_->URLWithCredentials()}));
  }

  // A store with this installation's hub (and the cameras `args` name),
  // nothing sent to the cloud yet.
  void SeedHub(const std::vector<std::string>& args = {}) {
    std::string seed = "env";
    for (const auto& kv : Env()) seed += " '" + kv + "'";
    seed += " '" + kHubdev + "' seed --unsent '" + Data() + "'";
    for (const auto& arg : args) seed += " '" + arg + "'";
    ASSERT_EQ(testing::RunCommand(seed), 0);
  }

  // `brisol serve --env local`, up once its server has an address.
  void StartDaemon() {
    auto daemon = ChildProcess::Start(Ctx::Background(), ChildOptions{.path = kBrisol,
                                                                      .args = {"serve", "--env", "local"},
                                                                      .stdout_mode = Stdio::kNull,
                                                                      // A sanitizer's report reaches the test's output.
                                                                      .stderr_mode = Stdio::kInherit,
                                                                      .env = Env()});
    ASSERT_TRUE(daemon) << daemon.error().Message();
    daemon_ = std::move(*daemon);
    base_ = WaitForBase();
    ASSERT_FALSE(base_.empty()) << AppLog();
  }

  // A SIGTERM ends the daemon cleanly.
  void StopDaemon() {
    daemon_->Signal(SIGTERM);
    auto status = testing::WaitForExit(*daemon_, std::chrono::seconds(90));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0) << status->Text();
  }

  // The daemon's address, once its server recorded the port.
  std::string WaitForBase() {
    std::string base;
    WaitUntil(
        [&] {
          std::error_code ec;
          if (!fs::exists(Data() + "/hubd.json", ec)) return false;
          auto lock = json::parse(ReadFile(Data() + "/hubd.json"), nullptr, false);
          if (!lock.is_object() || !lock.contains("port") || !lock["port"].is_number() || lock["port"] == 0) {
            return false;
          }
          base = fmt::format("http://127.0.0.1:{}", lock["port"].get<int>());
          return true;
        },
        std::chrono::seconds(60));
    return base;
  }

  testing::HttpReply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> headers;
    if (!token_.empty()) headers.push_back("Authorization: Bearer " + token_);
    if (!body.empty()) headers.emplace_back("Content-Type: application/json");
    return HttpExchange(method, base_ + "/api/v1" + path, "", body, headers);
  }

  TempDir home_;
  std::unique_ptr<testing::FakeCloud> cloud_;
  std::unique_ptr<testing::TestCam> cam_;
  std::unique_ptr<ChildProcess> daemon_;
  std::string base_;
  std::string token_;
};

TEST_F(ServedAppIntegration, CamerasGroupsWorkflowsAndThumbnailsReachTheLocalAPI) {
  REQUIRE_LOOPBACK_NAMESPACE();
  ASSERT_NO_FATAL_FAILURE(StartCloud());
  ASSERT_NO_FATAL_FAILURE(SeedCamera());
  ASSERT_NO_FATAL_FAILURE(StartDaemon());

  auto login = Call("POST", "/auth/login", json{{"email", kEmail}, {"password", kPassword}}.dump());
  ASSERT_EQ(login.status, 200) << login.body << login.error;
  token_ = json::parse(login.body).value("accessToken", "");
  ASSERT_FALSE(token_.empty());

  // The seeded camera is this hub's.
  auto cameras = Call("GET", "/cameras/account");
  ASSERT_EQ(cameras.status, 200) << cameras.body;
  auto rows = json::parse(cameras.body);
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  const json camera = rows[0];
  EXPECT_EQ(camera["kind"], "hub");
  const std::string channel = camera["channelId"];
  const std::string device = camera["deviceId"];
  const std::string hub_channel = camera.value("hubChannelId", "");
  ASSERT_FALSE(hub_channel.empty()) << camera.dump();

  // Groups: stored, listed, and an unknown camera refused with its code.
  auto created =
      Call("POST", "/groups",
           json{{"name", "Yard"}, {"icon", "tree"}, {"color", "iconRedDark"}, {"channelIds", {channel}}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  auto groups = json::parse(Call("GET", "/groups").body);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]["name"], "Yard");
  EXPECT_EQ(groups[0]["channelIds"], json::array({channel}));
  auto unknown = Call("POST", "/groups",
                      json{{"name", "X"},
                           {"icon", "i"},
                           {"color", "iconRedDark"},
                           {"channelIds", {"0b7e6a52-9d1c-4c1e-8f5a-2f0c9d3e4a11"}}}
                          .dump());
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(json::parse(unknown.body).value("code", ""), "unknown_camera");
  auto listed = json::parse(Call("GET", "/cameras/account").body);
  EXPECT_EQ(listed[0]["groupIds"], json::array({json::parse(created.body)["id"]}));

  // A workflow from a description, bound to the camera's hub channel; an
  // unknown hub channel is the route's 404.
  auto workflow =
      Call("POST", "/workflows", json{{"description", "people at the door"}, {"hubChannelId", hub_channel}}.dump());
  EXPECT_EQ(workflow.status, 201) << workflow.body;
  EXPECT_FALSE(json::parse(workflow.body).value("workflowId", "").empty());
  auto missing = Call("POST", "/workflows", json{{"description", "cars"}, {"hubChannelId", "nope"}}.dump());
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_EQ(json::parse(missing.body).value("message", ""), "specified hub channel not found");

  // The camera's thumbnail: stored under snapshots/, served by the camera
  // route, and uploaded to the cloud (the first upload, before the sign-in,
  // is retried within its cycle).
  const std::string latest = fmt::format("{}/snapshots/{}/{}/latest.jpg", Data(), device, channel);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(latest); }, std::chrono::seconds(90))) << AppLog();
  auto thumbnail = Call("GET", "/cameras/" + channel + "/thumbnail");
  EXPECT_EQ(thumbnail.status, 200);
  EXPECT_NE(thumbnail.headers.find("image/jpeg"), std::string::npos) << thumbnail.headers;
  EXPECT_EQ(thumbnail.body.substr(0, 2), "\xFF\xD8");
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto objects = cloud_->Objects();
        if (!objects) return false;
        for (const auto& o : *objects) {
          if (o.content_type == "image/jpeg" && o.key.starts_with("thumbnails/")) return true;
        }
        return false;
      },
      std::chrono::seconds(90)));

  StopDaemon();
  const std::string log = AppLog();
  size_t at = log.find("All schedulers stopped");
  ASSERT_NE(at, std::string::npos);
  for (const char* line : {"Thumbnail service stopped", "Snapshot analysis service stopped", "WSClient stopped"}) {
    const size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line;
    at = found;
  }
}

// Every descriptor the running daemon holds is close-on-exec (the API's
// listener and connections, the relay's, the camera's and the cloud's
// sockets, its files), and its ffmpeg children hold none of them: a camera
// connection or an API connection closed by the daemon is closed for good.
TEST_F(ServedAppIntegration, DescriptorsAreCloseOnExecAndStayOutOfChildren) {
  REQUIRE_LOOPBACK_NAMESPACE();
  ASSERT_NO_FATAL_FAILURE(StartCloud());
  ASSERT_NO_FATAL_FAILURE(SeedCamera());
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  const int pid = daemon_->Pid();
  auto login = Call("POST", "/auth/login", json{{"email", kEmail}, {"password", kPassword}}.dump());
  ASSERT_EQ(login.status, 200) << login.body << login.error;
  // The cloud's sockets and connections are up once the command socket is.
  ASSERT_TRUE(cloud_->WaitForConnection("commands", std::chrono::seconds(60)));

  // An API connection the daemon keeps open (keep-alive) while it is looked at.
  const int port = std::stoi(base_.substr(base_.rfind(':') + 1));
  UniqueFd held(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{
      .sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port)), .sin_addr = {htonl(INADDR_LOOPBACK)}};
  ASSERT_EQ(::connect(held.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string request = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::write(held.Get(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
  char head[64];
  ASSERT_GT(::read(held.Get(), head, sizeof head), 0);

  // The children of the daemon that run ffmpeg (frame capture reads the
  // camera through the relay for as long as the camera plays).
  auto ffmpeg_children = [pid] {
    std::vector<int> found;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
      std::istringstream children(ReadFile(task.path().string() + "/children"));
      for (int child; children >> child;) {
        if (ReadFile(fmt::format("/proc/{}/comm", child)) == "ffmpeg\n") found.push_back(child);
      }
    }
    return found;
  };
  std::vector<int> children;
  ASSERT_TRUE(WaitUntil([&] { return !(children = ffmpeg_children()).empty(); }, std::chrono::seconds(90))) << AppLog();

  // What each descriptor of the daemon names (a socket, a pipe, a file) and
  // its number; those without close-on-exec. Libraries read system files
  // for a moment without it (a certificate bundle): they go again at once,
  // so only what stays is counted.
  std::map<std::string, std::string> ours;
  auto without_cloexec = [&] {
    ours.clear();
    for (const auto& d : testing::OpenDescriptors(pid)) ours[d.target] = std::to_string(d.fd);
    return testing::InheritableDescriptors(pid);
  };
  std::vector<std::string> inheritable;
  EXPECT_TRUE(WaitUntil([&] { return (inheritable = without_cloexec()).empty(); }, std::chrono::seconds(10)))
      << "descriptors without close-on-exec:\n"
      << fmt::format("{}", fmt::join(inheritable, "\n"));
  EXPECT_GT(ours.size(), 10u);

  std::vector<std::string> leaked;
  for (int child : children) {
    for (const auto& d : testing::OpenDescriptors(child)) {
      if (auto it = ours.find(d.target); it != ours.end()) {
        leaked.push_back(fmt::format("ffmpeg {} fd {}: the daemon's fd {} ({})", child, d.fd, it->second, it->first));
      }
    }
  }
  EXPECT_TRUE(leaked.empty()) << fmt::format("{}", fmt::join(leaked, "\n"));

  held.Reset();
  StopDaemon();
}

// The lines of `log` from `from` on that carry one of `tags` at WARN or
// ERROR level.
std::vector<std::string> WarningsOf(const std::string& log, size_t from, const std::vector<std::string>& tags) {
  std::vector<std::string> found;
  std::istringstream lines(log.substr(std::min(from, log.size())));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("][WARN][") == std::string::npos && line.find("][ERROR][") == std::string::npos) continue;
    for (const auto& tag : tags) {
      if (line.find("][" + tag + "]: ") != std::string::npos) found.push_back(line);
    }
  }
  return found;
}

// A first start before any sign-in and a mistyped first sign-in, as a new
// user meets them: the settings table goes to the log, not to the crash
// log; the missing hub is no warning; each refused sign-in is one warning
// that names neither the e-mail nor the password.
TEST_F(ServedAppIntegration, AFirstStartAndAMistypedSignInLogWhatHappenedOnce) {
  REQUIRE_LOOPBACK_NAMESPACE();
  ASSERT_NO_FATAL_FAILURE(StartCloud());
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_TRUE(WaitUntil([&] { return AppLog().find("initialization complete") != std::string::npos; },
                        std::chrono::seconds(60)));

  const std::string crash = ReadFile(home_.Join("state/BrisolHub/logs/crash.log"));
  EXPECT_EQ(crash.find("msg="), std::string::npos) << crash;  // no log line of ours
  EXPECT_EQ(crash.find("Configuration"), std::string::npos) << crash;
  EXPECT_NE(AppLog().find("Configuration initialized with:"), std::string::npos);
  EXPECT_NE(AppLog().find("│ Environment"), std::string::npos);
  EXPECT_EQ(AppLog().find("Could not get current hub"), std::string::npos);

  const std::vector<std::string> sign_in_tags = {"auth_service", "auth_controller", "http_refresh", "http_request",
                                                 "app"};
  const std::string wrong = "Wr0ng-guess-pass";
  struct Attempt {
    const char* route;
    const char* line;
  } attempts[] = {
      {"/auth/login",
       "[WARN][auth_controller]: Login refused for 127.0.0.1: invalid credentials or backend "
       "unavailable"},
      {"/auth/cli-token",
       "[WARN][auth_controller]: Command-line token refused for 127.0.0.1: invalid credentials "
       "or backend unavailable"},
  };
  for (const auto& a : attempts) {
    const size_t mark = AppLog().size();
    auto refused = Call("POST", a.route, json{{"email", kEmail}, {"password", wrong}}.dump());
    EXPECT_EQ(refused.status, 401) << a.route << ": " << refused.body;
    ASSERT_TRUE(WaitUntil([&] { return AppLog().find(a.line, mark) != std::string::npos; })) << AppLog().substr(mark);
    const auto warnings = WarningsOf(AppLog(), mark, sign_in_tags);
    EXPECT_EQ(warnings.size(), 1u) << a.route << ":\n" << fmt::format("{}", fmt::join(warnings, "\n"));
  }
  EXPECT_EQ(AppLog().find(wrong), std::string::npos);

  StopDaemon();
}

// Deeply nested JSON from outside is refused before a tree is built of it,
// wherever it comes in: 16 bodies of a megabyte at once before any sign-in
// (each a 400 naming why), a message of the cloud's command socket and a
// synchronisation answer. The daemon's peak memory meanwhile stays within a
// few buffers' worth; built, each would take some tens of megabytes.
TEST_F(ServedAppIntegration, DeeplyNestedJsonIsRefusedBeforeItTakesTheDaemonsMemory) {
  REQUIRE_LOOPBACK_NAMESPACE();
  ASSERT_NO_FATAL_FAILURE(StartCloud());
  ASSERT_NO_FATAL_FAILURE(SeedHub());  // the command socket is the hub's
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_TRUE(WaitUntil([&] { return AppLog().find("initialization complete") != std::string::npos; },
                        std::chrono::seconds(60)));
  const int pid = daemon_->Pid();
  const std::string nested = std::string(520000, '[') + std::string(520000, ']');
  const std::string refusal = "JSON nested deeper than 64 levels";
  // The peak from a reset on, against what the daemon held then (ASan's
  // allocator keeps what is freed for a while: the bounds leave room for
  // the buffers of what arrives, not for a tree of it).
  size_t resident = 0;
  auto reset_peak = [&] {
    ASSERT_TRUE(static_cast<bool>(std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5"));
    resident = testing::StatusKB(pid, "VmRSS");
  };
  auto expect_peak_rise_within = [&](size_t mb) {
#if !defined(BRISOL_THREAD_SANITIZER)
    EXPECT_LE((testing::StatusKB(pid, "VmHWM") - resident) / 1024, mb);
#else
    (void)mb;  // ThreadSanitizer's shadow takes several times what a buffer does
#endif
  };

  ASSERT_NO_FATAL_FAILURE(reset_peak());
  std::vector<testing::HttpReply> replies(16);
  {
    std::vector<std::jthread> senders;
    for (auto& reply : replies) senders.emplace_back([&] { reply = Call("POST", "/auth/login", nested); });
  }
  for (const auto& reply : replies) {
    EXPECT_EQ(reply.status, 400) << reply.error;
    EXPECT_NE(reply.body.find(refusal), std::string::npos) << reply.body.substr(0, 300);
  }
  expect_peak_rise_within(64);

  auto login = Call("POST", "/auth/login", json{{"email", kEmail}, {"password", kPassword}}.dump());
  ASSERT_EQ(login.status, 200) << login.body << login.error;
  ASSERT_TRUE(cloud_->WaitForConnection("commands", std::chrono::seconds(60)));
  auto refused_after = [&](size_t mark) {
    return WaitUntil([&] { return AppLog().find(refusal, mark) != std::string::npos; }, std::chrono::seconds(30));
  };

  // A message of the command socket.
  ASSERT_NO_FATAL_FAILURE(reset_peak());
  size_t mark = AppLog().size();
  auto sent = cloud_->SendRaw("commands", nested + "\x1e");
  ASSERT_TRUE(sent) << sent.error().Message();
  EXPECT_TRUE(refused_after(mark)) << AppLog().substr(mark, 2000);
  expect_peak_rise_within(24);

  // A synchronisation answer, to the round the command socket asks for.
  ASSERT_NO_FATAL_FAILURE(reset_peak());
  mark = AppLog().size();
  ASSERT_TRUE(
      cloud_->Script({.op = "PostApiV2Sync", .status = 200, .body = nested, .content_type = "application/json"}));
  ASSERT_TRUE(cloud_->Invoke("commands", "Sync"));
  EXPECT_TRUE(refused_after(mark)) << AppLog().substr(mark, 2000);
  expect_peak_rise_within(24);

  StopDaemon();
}

// The picture size ffprobe reads in a segment file ("640x360"), empty when
// it cannot read one yet.
std::string PictureSize(const std::string& file) {
  std::string out;
  if (testing::RunCommand("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=s=x:p=0 '" +
                              file + "' 2>/dev/null",
                          &out) != 0) {
    return "";
  }
  return out.substr(0, out.find('\n'));
}

// The segment files of a folder, by name.
std::set<std::string> SegmentFiles(const std::string& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".mp4") names.insert(it->path().filename().string());
  }
  return names;
}

// A camera's address and login edited as the web interface saves them (the
// Streams tab's profile body, the login form's device body) are the ones the
// hub's pull uses within seconds, without a restart: the next segment has
// the new camera's picture size; a wrong password takes the camera offline
// and the right one brings it back.
TEST_F(ServedAppIntegration, AnEditedStreamAddressAndLoginAreUsedAtOnce) {
  REQUIRE_LOOPBACK_NAMESPACE();
  ASSERT_NO_FATAL_FAILURE(StartCloud());
  const std::string user = "admin", password = "right-Pass1";
  // Two digest cameras with one login: A, the seeded camera, and B.
  ASSERT_NO_FATAL_FAILURE(SeedCamera({.width = 640, .height = 360, .user = user, .password = password}));
  auto b = testing::TestCam::Start({.width = 320, .height = 240, .user = user, .password = password});
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  auto login = Call("POST", "/auth/login", json{{"email", kEmail}, {"password", kPassword}}.dump());
  ASSERT_EQ(login.status, 200) << login.body << login.error;
  token_ = json::parse(login.body).value("accessToken", "");

  auto devices = json::parse(Call("GET", "/devices").body);
  ASSERT_EQ(devices.size(), 1u) << devices.dump();
  const std::string device_id = devices[0]["id"];
  const json profile = devices[0]["channels"][0]["profiles"][0];
  auto hub_channels = json::parse(Call("GET", "/hub-channels").body);
  ASSERT_EQ(hub_channels.size(), 1u);
  const std::string segments = fmt::format("{}/segments/{}/{}", Data(), hub_channels[0]["id"].get<std::string>(),
                                           profile["id"].get<std::string>());
  // A segment of camera A, then one of camera B after the edit: a generous
  // bound, as a loaded machine can take long to start a pull.
  auto new_segment_of_size = [&](const std::set<std::string>& before, const std::string& size) {
    return WaitUntil(
        [&] {
          for (const auto& name : SegmentFiles(segments)) {
            if (!before.contains(name) && PictureSize(segments + "/" + name) == size) return true;
          }
          return false;
        },
        std::chrono::seconds(90));
  };
  ASSERT_TRUE(new_segment_of_size({}, "640x360")) << AppLog();

  // The Streams tab's body: the profile's members without its times.
  json body = json::object();
  for (const char* key : {"id", "name", "url", "token", "snapshotUrl", "width", "height", "channelId", "transport"}) {
    if (profile.contains(key) && !profile[key].is_null()) body[key] = profile[key];
  }
  // Another address takes its password typed again: the stored one stays
  // with the address it was saved for.
  body["url"] = (*b)->URLWithCredentials();
  auto before = SegmentFiles(segments);
  auto saved = Call("PUT", "/profiles/" + profile["id"].get<std::string>(), body.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_TRUE(new_segment_of_size(before, "320x240")) << AppLog();

  // The login form's body: the device as read, with the new login.
  auto online = [&] { return json::parse(Call("GET", "/devices/" + device_id).body).value("isOnline", false); };
  ASSERT_TRUE(WaitUntil(online, std::chrono::seconds(60)));
  auto set_password = [&](const std::string& next) {
    json device = json::parse(Call("GET", "/devices/" + device_id).body);
    device["username"] = user;
    device["password"] = next;
    auto r = Call("PUT", "/devices/" + device_id, device.dump());
    EXPECT_EQ(r.status, 200) << r.body;
  };
  set_password("wrong-Pass2");
  EXPECT_TRUE(WaitUntil([&] { return !online(); }, std::chrono::seconds(60)))
      << "the pull keeps the connection made with the old password";
  before = SegmentFiles(segments);
  set_password(password);
  EXPECT_TRUE(WaitUntil(online, std::chrono::seconds(60))) << AppLog();
  EXPECT_TRUE(new_segment_of_size(before, "320x240")) << AppLog();

  StopDaemon();
}
// A port of 127.0.0.1 where nothing listens.
int ClosedPort() {
  UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  socklen_t size = sizeof at;
  if (::bind(probe.Get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::getsockname(probe.Get(), reinterpret_cast<sockaddr*>(&at), &size) != 0) {
    return 0;
  }
  return ntohs(at.sin_port);
}

// An ONVIF camera moved to another address in its Basic tab is asked there
// for its streams: within seconds the hub pulls the camera at the new
// address (the next segment has its picture size). An address where nothing
// answers is saved all the same, said once in the log and in the answer's
// code, and the streams stay as they were; the camera's record says that
// nothing answers where it is stored (after a restart too) until its
// streams follow it.
TEST_F(ServedAppIntegration, AnOnvifCameraMovedInItsBasicTabIsPulledAtItsNewAddress) {
  REQUIRE_LOOPBACK_NAMESPACE();
  ASSERT_NO_FATAL_FAILURE(StartCloud());
  // Two ONVIF cameras with one login, each at a port of its own: A and B.
  const std::string password = "cam-Pa55";
  auto onvif_camera = [&](int width, int height) {
    return testing::TestCam::Start({.width = width,
                                    .height = height,
                                    .onvif = "127.0.0.1:0",
                                    .onvif_args = {"--discovery-port", "0", "--onvif-password", password}});
  };
  auto a = onvif_camera(640, 360);
  ASSERT_TRUE(a) << a.error().Message();
  auto b = onvif_camera(320, 240);
  ASSERT_TRUE(b) << b.error().Message();
  auto port_of = [](const testing::TestCam& cam) {
    return std::stoi(cam.OnvifHostPort().substr(cam.OnvifHostPort().rfind(':') + 1));
  };
  ASSERT_NO_FATAL_FAILURE(SeedHub());
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  auto login = Call("POST", "/auth/login", json{{"email", kEmail}, {"password", kPassword}}.dump());
  ASSERT_EQ(login.status, 200) << login.body << login.error;
  token_ = json::parse(login.body).value("accessToken", "");

  // Added at A as the add wizard adds it, its first channel recorded.
  auto added = Call("POST", "/devices/onvif/add",
                    json{{"name", "Porch"},
                         {"hostname", "127.0.0.1"},
                         {"port", std::to_string(port_of(**a))},
                         {"username", "admin"},
                         {"password", password}}
                        .dump());
  ASSERT_EQ(added.status, 201) << added.body;
  const std::string device_id = json::parse(added.body);
  auto device = [&] { return json::parse(Call("GET", "/devices/" + device_id).body); };
  auto stream_addresses = [&] {
    std::set<std::string> urls;
    // Held by name: a range-for over a member of a temporary reads freed memory.
    const json read = device();
    for (const auto& channel : read["channels"]) {
      for (const auto& profile : channel["profiles"]) urls.insert(profile.value("url", ""));
    }
    return urls;
  };
  auto hub_channels = json::parse(Call("GET", "/hub-channels").body);
  ASSERT_FALSE(hub_channels.empty());
  json recorded = hub_channels[0];
  recorded["isDeviceRecordingEnabled"] = true;
  auto switched = Call("PUT", "/hub-channels/" + recorded["id"].get<std::string>(), recorded.dump());
  ASSERT_EQ(switched.status, 200) << switched.body;

  // The segments of the recorded channel, as "profile/name".
  const std::string segments = Data() + "/segments/" + recorded["id"].get<std::string>();
  auto segment_files = [&] {
    std::set<std::string> names;
    std::error_code ec;
    for (auto it = fs::directory_iterator(segments, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      for (const auto& name : SegmentFiles(it->path().string()))
        names.insert(it->path().filename().string() + "/" + name);
    }
    return names;
  };
  // A generous bound, as a loaded machine can take long to start a pull.
  auto new_segment_of_size = [&](const std::set<std::string>& before, const std::string& size) {
    return WaitUntil(
        [&] {
          for (const auto& name : segment_files()) {
            if (!before.contains(name) && PictureSize(segments + "/" + name) == size) return true;
          }
          return false;
        },
        std::chrono::seconds(90));
  };
  ASSERT_TRUE(new_segment_of_size({}, "640x360")) << AppLog();
  const std::set<std::string> at_a = stream_addresses();

  // The Basic tab's body: the device as read, with the new host and port
  // (and the password typed again where the camera answers: a move does not
  // carry the stored one over).
  auto move_to = [&](int port, const std::string& typed_password = "") {
    json body = device();
    body["host"] = "127.0.0.1";
    body["port"] = port;
    if (!typed_password.empty()) body["password"] = typed_password;
    return Call("PUT", "/devices/" + device_id, body.dump());
  };

  // Nothing answers there.
  const int closed = ClosedPort();
  ASSERT_NE(closed, 0);
  const size_t mark = AppLog().size();
  auto unreached = move_to(closed);
  ASSERT_EQ(unreached.status, 200) << unreached.body;
  EXPECT_EQ(json::parse(unreached.body).value("code", ""), "camera_not_reached") << unreached.body;
  EXPECT_EQ(device()["port"], closed);
  EXPECT_EQ(stream_addresses(), at_a);
  const std::string warning =
      fmt::format(R"(Camera "Porch" could not be asked for its streams at 127.0.0.1:{})", closed);
  EXPECT_TRUE(WaitUntil([&] { return AppLog().find(warning, mark) != std::string::npos; })) << AppLog().substr(mark);
  const auto warnings = WarningsOf(AppLog(), mark, {"device_address_resolver", "devices_controller"});
  EXPECT_EQ(warnings.size(), 1u) << fmt::format("{}", fmt::join(warnings, "\n"));
  // Its pictures still come from A: live, but not where it is stored.
  const std::string unreached_at = fmt::format("127.0.0.1:{}", closed);
  auto listed = [&] {
    for (const json& d : json::parse(Call("GET", "/devices").body)) {
      if (d.value("id", "") == device_id) return d;
    }
    return json();
  };
  EXPECT_EQ(device().value("unreachedAddress", ""), unreached_at);
  EXPECT_EQ(listed().value("unreachedAddress", ""), unreached_at) << listed();
  // A loaded machine can find its pull between a stall and its reconnection:
  // the pictures must come back from A, never from the stored address.
  EXPECT_TRUE(WaitUntil([&] { return listed().value("streamStatus", "") == "live"; }, std::chrono::seconds(60)))
      << listed();
  StopDaemon();
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  EXPECT_EQ(listed().value("unreachedAddress", ""), unreached_at) << listed();

  // B: its streams, within seconds.
  const auto before = segment_files();
  auto moved = move_to(port_of(**b), password);
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(json::parse(moved.body).value("code", ""), "") << moved.body;
  EXPECT_FALSE(device().contains("unreachedAddress")) << device();
  for (const auto& url : stream_addresses()) {
    EXPECT_NE(url.find(fmt::format("127.0.0.1:{}/", (*b)->Port())), std::string::npos) << url;
  }
  EXPECT_TRUE(new_segment_of_size(before, "320x240")) << AppLog();

  StopDaemon();
}
}  // namespace
}  // namespace brisol
