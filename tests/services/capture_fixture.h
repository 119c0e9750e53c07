// What the still-frame, thumbnail and snapshot analysis tests share: JPEG
// pictures made by ffmpeg, a lighttpd serving them behind Digest and Basic
// locations, cameras seeded into a real store as this hub's, the hub's
// streams as the stills see them, and a look at the threads their jobs run
// on.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/child_process.h"
#include "base/uuid.h"
#include "hub_fixture.h"
#include "services/stills/still_frame.h"
#include "streaming/url_pull.h"
#include "support/test_support.h"
#include "utils/file_manager.h"

namespace brisol::services {

inline constexpr char kCameraUser[] = "cam";
inline constexpr char kCameraPassword[] = "Cam-Secret-7x";

// The hub's streams as the stills see them: the relay's streams the test
// sets up, and pulls of camera addresses by the hub's own client, each
// recorded ("KEY URL basic|digest").
class TestIngest : public IngestRelay {
 public:
  std::shared_ptr<streaming::Stream> LocalStream(const std::string& hub_channel_id,
                                                 const std::string& profile_id) override {
    std::lock_guard lock(mu_);
    auto it = relay_.find(hub_channel_id + "/" + profile_id);
    return it == relay_.end() ? nullptr : it->second;
  }
  Result<streaming::HeldStream> PullCamera(const Ctx&, const std::string& key, const std::string& url,
                                           bool allow_basic) override {
    {
      std::lock_guard lock(mu_);
      pulls_.push_back(key + " " + url + (allow_basic ? " basic" : " digest"));
    }
    return streaming::PullURL(url, {.AllowBasic = allow_basic});
  }
  void SetRelay(const std::string& path, std::shared_ptr<streaming::Stream> stream) {
    std::lock_guard lock(mu_);
    if (stream) {
      relay_[path] = std::move(stream);
    } else {
      relay_.erase(path);
    }
  }
  std::vector<std::string> Pulls() {
    std::lock_guard lock(mu_);
    return pulls_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<streaming::Stream>> relay_;
  std::vector<std::string> pulls_;
};

// One picture of `source` (an ffmpeg lavfi source) as a JPEG file.
inline std::string MakeJPEG(const std::string& path, const std::string& source) {
  EXPECT_EQ(testing::RunCommand("ffmpeg -loglevel error -y -f lavfi -i '" + source + "' -frames:v 1 '" + path + "'"), 0)
      << source;
  return path;
}

// "WIDTHxHEIGHT" of a picture, as ffprobe reads it.
inline std::string ProbeSize(const std::string& path) {
  std::string out;
  testing::RunCommand(
      "ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=s=x:p=0 '" + path + "'", &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Threads of this process whose name starts with `prefix`.
inline int ThreadsNamed(const std::string& prefix) {
  int n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    if (testing::ReadFile(task.path().string() + "/comm").starts_with(prefix)) ++n;
  }
  return n;
}

inline bool Accepts(const std::string& ip, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// lighttpd on 127.0.0.1 and 127.0.0.2 (one port) serving `picture` as
// /digest/snap.jpg (Digest), /basic/snap.jpg (Basic) and /open/snap.jpg,
// for the user kCameraUser with kCameraPassword. The access log names each
// request's status and the scheme of its Authorization header.
class SnapshotServer {
 public:
  explicit SnapshotServer(const std::string& picture) {
    const std::string www = dir_.Join("www");
    for (const char* sub : {"digest", "basic", "open"}) {
      std::filesystem::create_directories(www + "/" + sub);
      std::filesystem::copy_file(picture, www + "/" + sub + "/snap.jpg");
    }
    testing::WriteFile(dir_.Join("users"), std::string(kCameraUser) + ":" + kCameraPassword + "\n");
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      // lighttpd takes no port 0: the kernel's pick is handed over, and a
      // lost race tried again.
      const int port = testing::FreeLoopbackPort();
      testing::WriteFile(dir_.Join("lighttpd.conf"), Config(port));
      auto child = ChildProcess::Start(
          Ctx::Background(),
          {.path = "lighttpd", .args = {"-D", "-f", dir_.Join("lighttpd.conf")}, .stderr_mode = Stdio::kNull});
      if (!child) continue;
      if (testing::WaitUntil([&] { return Accepts("127.0.0.1", port) && Accepts("127.0.0.2", port); },
                             std::chrono::seconds(5))) {
        child_ = std::move(*child);
        port_ = port;
      }
    }
    EXPECT_NE(port_, 0) << "lighttpd did not start";
  }
  ~SnapshotServer() {
    if (child_) {
      child_->Signal(SIGTERM);
      child_->Wait();
    }
  }

  int Port() const { return port_; }
  std::string URL(const std::string& host, const std::string& location) const {
    return "http://" + host + ":" + std::to_string(port_) + "/" + location + "/snap.jpg";
  }
  // Access log lines: "HOST PATH STATUS AUTH-SCHEME-OR-DASH".
  std::vector<std::string> Access() const {
    std::vector<std::string> lines;
    std::istringstream in(testing::ReadFile(dir_.Join("access.log")));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) lines.push_back(line);
    }
    return lines;
  }
  std::string AccessText() const { return testing::ReadFile(dir_.Join("access.log")); }

 private:
  std::string Config(int port) const {
    const std::string p = std::to_string(port);
    return "server.document-root = \"" + dir_.Join("www") + "\"\n" + "server.bind = \"127.0.0.1\"\nserver.port = " + p +
           "\n" + "$SERVER[\"socket\"] == \"127.0.0.2:" + p + "\" { }\n" + "server.errorlog = \"" +
           dir_.Join("error.log") + "\"\n" +
           "server.modules = (\"mod_auth\", \"mod_authn_file\", \"mod_accesslog\")\n" +
           "mimetype.assign = (\".jpg\" => \"image/jpeg\")\n" + "accesslog.filename = \"" + dir_.Join("access.log") +
           "\"\n" + "accesslog.format = \"%V %U %s %{Authorization}i\"\n" +
           "auth.backend = \"plain\"\nauth.backend.plain.userfile = \"" + dir_.Join("users") + "\"\n" +
           "auth.require = ( \"/digest/\" => (\"method\" => \"digest\", \"realm\" => \"cam\", \"require\" => "
           "\"valid-user\"),\n" +
           "  \"/basic/\" => (\"method\" => \"basic\", \"realm\" => \"cam\", \"require\" => \"valid-user\") )\n";
  }

  testing::TempDir dir_;
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
};

// The data directory's snapshot folders under `root`; nothing else.
class SnapshotFiles : public utils::FileManager {
 public:
  explicit SnapshotFiles(std::string root) : root_(std::move(root)) {}
  Status EnsureDirectoryExists(const std::string&) const override { return Ok(); }
  Result<std::string> GetBasePath(utils::PathType) const override { return root_; }
  Result<std::string> GetCachePath() const override { return Unexpected(Error("none")); }
  Result<std::string> GetCrashLogPath() const override { return Unexpected(Error("none")); }
  Result<std::string> GetDatabasePath() const override { return Unexpected(Error("none")); }
  Result<std::string> GetEventsPath(std::string_view) const override { return Unexpected(Error("none")); }
  Result<std::string> GetLogPath() const override { return Unexpected(Error("none")); }
  Result<std::string> GetRecordingsPath(std::string_view) const override { return Unexpected(Error("none")); }
  Result<std::string> GetSegmentsPath(std::string_view) const override { return Unexpected(Error("none")); }
  Result<std::string> GetSnapshotsPath(std::string_view sub) const override {
    std::string dir = root_ + "/snapshots/" + std::string(sub);
    std::filesystem::create_directories(dir);
    return dir;
  }

 private:
  std::string root_;
};

// Ids of a camera seeded as this hub's.
struct SeededCamera {
  std::string device_id, channel_id, profile_id, hub_channel_id, hub_profile_id;
};

struct CameraSetup {
  std::string name = "camera";
  std::string url;
  std::string snapshot_url;
  std::string user = kCameraUser;
  std::string password = kCameraPassword;
  int width = 640, height = 480;
  bool snapshot_analysis = false;
  std::string workflow;
  int64_t interval_seconds = 60;
};

// This installation's record and its hub; returns the hub id.
inline std::string SeedHub(HubStore& store) {
  const std::string id = SaveInstallation(store);
  models::Hub hub;
  hub.ID = id;
  hub.Name = "this hub";
  EXPECT_TRUE(store.repos.Hubs->CreateOrUpdate(Ctx::Background(), hub));
  return id;
}

inline SeededCamera SeedCamera(HubStore& store, const std::string& hub_id, const CameraSetup& setup) {
  const Ctx ctx = Ctx::Background();
  models::Device device;
  device.Name = setup.name;
  device.URL = setup.url;
  device.DeviceType = "onvif";
  if (!setup.user.empty()) device.Username = setup.user;
  if (!setup.password.empty()) device.Password = setup.password;
  models::Channel channel;
  channel.Name = setup.name;
  models::Profile profile;
  profile.Name = "main";
  profile.URL = setup.url;
  if (!setup.snapshot_url.empty()) profile.SnapshotURL = setup.snapshot_url;
  profile.Width = setup.width;
  profile.Height = setup.height;
  profile.Transport = "udp";
  channel.Profiles.push_back(profile);
  device.Channels.push_back(channel);
  EXPECT_TRUE(store.repos.Devices->Create(ctx, device));
  SeededCamera ids{.device_id = device.ID,
                   .channel_id = device.Channels.at(0).ID,
                   .profile_id = device.Channels.at(0).Profiles.at(0).ID};
  models::HubChannel hc;
  hc.HubID = hub_id;
  hc.ChannelID = ids.channel_id;
  hc.Name = setup.name;
  hc.ExternalWorkflowId = setup.workflow;
  models::HubProfile hp;
  hp.Name = "main";
  hp.ProfileID = ids.profile_id;
  hc.HubProfiles.push_back(hp);
  EXPECT_TRUE(store.repos.HubChannels->Create(ctx, hc));
  ids.hub_channel_id = hc.ID;
  ids.hub_profile_id = hc.HubProfiles.empty() ? "" : hc.HubProfiles.at(0).ID;
  if (setup.snapshot_analysis) {
    EXPECT_TRUE(store.repos.HubChannels->UpdateSnapshotSettings(ctx, hc.ID, true, setup.interval_seconds));
  }
  return ids;
}

}  // namespace brisol::services
