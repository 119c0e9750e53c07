// The command line against the real daemon (`brisol serve --env local`) and
// the fake cloud on the local environment's ports, inside the test's own
// loopback-only network namespace (daemon_test.cpp enters it): sign-in,
// hub, cameras from tools/testcam, a held sync, stop, restart and reset.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "base/uuid.h"
#include "cli/client/client.h"
#include "cli/fake_daemon.h"
#include "lockfile/lockfile.h"
#include "support/child_processes.h"
#include "support/fakecloud.h"
#include "support/loopback_namespace.h"
#include "support/test_support.h"
#include "support/testcam.h"

namespace brisol {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::Ran;
using testing::TempDir;
using testing::WaitUntil;

constexpr char kEmail[] = "owner@example.com";
constexpr char kPassword[] = "pw-Cli-Owner-7";

class CliDaemonIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_LOOPBACK_NAMESPACE();
    auto cloud = testing::FakeCloud::Start({.users = {{kEmail, kPassword}}, .local_ports = true});
    ASSERT_TRUE(cloud) << cloud.error().Message();
    cloud_ = std::move(*cloud);
  }
  void TearDown() override {
    // A daemon the command line started itself (restart) is stopped the
    // same way a user would.
    if (fs::exists(dir_.Join("data/hubd.lock"))) (void)Run({"stop", "--wait"});
    if (daemon_) {
      daemon_->Signal(SIGTERM);
      (void)daemon_->Wait();
    }
    if (access_reader_.joinable()) access_reader_.join();
  }

  std::vector<std::string> Env() const {
    return testing::WithEnv(testing::HomeEnv(dir_),
                            {"BRISOL_LISTEN=127.0.0.1:0", "BRISOL_CLOUD_CA_FILE=" + cloud_->Endpoints().ca_file,
                             "BRISOL_UPDATE_BASE_URL=" + update_base_, "JWT_SECRET=cli-end-to-end-secret-0123456789"});
  }

  Ran Run(std::vector<std::string> args, const std::string& input = "") {
    Ran r = testing::RunBrisol(std::move(args), Env(), input);
    seen_ += r.out + r.err;
    return r;
  }

  json Status() {
    auto r = Run({"status", "--json"});
    auto j = json::parse(r.out, nullptr, false);
    return j.is_object() ? j : json::object();
  }

  bool Healthy() { return Status().value("running", false); }

  int LockedPort() const { return testing::LockedPort(dir_.Join("data")); }

  void StartDaemon(std::vector<std::string> args = {"serve", "--env", "local"}) {
    auto d = ChildProcess::Start(Ctx::Background(), ChildOptions{.path = testing::kBrisol,
                                                                 .args = std::move(args),
                                                                 .stdout_mode = Stdio::kPipe,
                                                                 .stderr_mode = Stdio::kNull,
                                                                 .env = Env()});
    ASSERT_TRUE(d) << d.error().Message();
    daemon_ = std::move(*d);
    // Standard output carries the access log, one "[API]" line a request.
    access_reader_ = std::thread([this, fd = daemon_->StdoutFd()] {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        std::lock_guard lock(access_mu_);
        access_.append(buf, static_cast<size_t>(n));
      }
    });
    ASSERT_TRUE(WaitUntil([&] { return LockedPort() != 0 && Healthy(); }, std::chrono::seconds(60)));
  }

  TempDir dir_;
  std::unique_ptr<testing::FakeCloud> cloud_;
  // Nothing answers there unless a test names the fake cloud's.
  std::string update_base_ = "https://127.0.0.1:9";
  std::unique_ptr<ChildProcess> daemon_;
  std::string seen_;  // everything the runs printed
  std::mutex access_mu_;
  std::string access_;  // the daemon's access log
  std::thread access_reader_;

  std::string AccessLog() {
    std::lock_guard lock(access_mu_);
    return access_;
  }

  // Motion results the daemon's recording manager acted on so far.
  size_t MotionLines() const {
    const std::string log = testing::ReadFile(dir_.Join("state/BrisolHub/logs/app.log"));
    constexpr std::string_view kLine = "Motion detected on stream";
    size_t n = 0;
    for (size_t at = log.find(kLine); at != std::string::npos; at = log.find(kLine, at + kLine.size())) ++n;
    return n;
  }

  // The words that follow `prefix` up to `end` on the log's lines, in order,
  // from the line that holds `after` on (from the start when it is empty).
  std::vector<std::string> Logged(std::string_view prefix, std::string_view end, std::string_view after = {}) const {
    const std::string log = testing::ReadFile(dir_.Join("state/BrisolHub/logs/app.log"));
    std::vector<std::string> out;
    size_t at = after.empty() ? 0 : log.find(after);
    if (at == std::string::npos) return out;
    while ((at = log.find(prefix, at)) != std::string::npos) {
      at += prefix.size();
      out.push_back(log.substr(at, log.find_first_of(std::string(end) + "\n", at) - at));
    }
    return out;
  }
};

TEST_F(CliDaemonIntegration, SignInCamerasSyncAndControl) {
  auto none = Run({"status"});
  EXPECT_EQ(none.code, 3);
  // At debug level, where the access log writes every request.
  StartDaemon({"serve", "--env", "local", "--log-level", "debug"});
  const std::string data = dir_.Join("data");

  auto anonymous = Run({"hub", "get"});
  EXPECT_EQ(anonymous.code, 4);
  EXPECT_NE(anonymous.err.find("Hint: run 'brisol auth login'"), std::string::npos) << anonymous.err;
  // What the hub can say without the cloud, it says signed out too.
  auto signed_out = Run({"status"});
  EXPECT_EQ(signed_out.code, 0) << signed_out.err;
  EXPECT_NE(signed_out.out.find("\nClip renders: none waiting\n"), std::string::npos) << signed_out.out;

  // An older, readable credentials file is replaced by a private one.
  const std::string creds = data + "/credentials.json";
  std::ofstream(creds) << "{}";
  ::chmod(creds.c_str(), 0644);
  auto login = Run({"--debug", "auth", "login", "--email", kEmail, "--password-stdin"}, std::string(kPassword) + "\n");
  ASSERT_EQ(login.code, 0) << login.err;
  struct stat st{};
  ASSERT_EQ(::stat(creds.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string token = json::parse(testing::ReadFile(creds))["token"];
  ASSERT_FALSE(token.empty());

  auto hubless = Run({"hub", "get"});
  EXPECT_EQ(hubless.code, 5) << hubless.err;

  // A camera with a login: its password is in the address it is added by,
  // and never in what any command shows.
  const std::string cam_password = "cam-Pa55word";
  auto cam = testing::TestCam::Start({.user = "admin", .password = cam_password});
  ASSERT_TRUE(cam) << cam.error().Message();
  std::string masked = (*cam)->URLWithCredentials();
  masked.replace(masked.find(cam_password), cam_password.size(), "******");
  auto no_hub = Run({"cameras", "add", "stream", "--name", "Porch", "--url", (*cam)->URLWithCredentials()});
  EXPECT_EQ(no_hub.code, 6) << no_hub.err;
  EXPECT_NE(no_hub.err.find("Hint: run 'brisol hub create --name <name>'"), std::string::npos) << no_hub.err;

  auto with_hub = Run({"--debug", "auth", "login", "--email", kEmail, "--password-stdin", "--hub-name", "Home"},
                      std::string(kPassword) + "\n");
  ASSERT_EQ(with_hub.code, 0) << with_hub.err;
  EXPECT_NE(with_hub.out.find("Created hub \"Home\"."), std::string::npos) << with_hub.out;
  EXPECT_EQ(json::parse(Run({"hub", "get", "--json"}).out)["name"], "Home");

  auto added = Run({"--debug", "cameras", "add", "stream", "--name", "Porch", "--url", (*cam)->URLWithCredentials()});
  ASSERT_EQ(added.code, 0) << added.err;
  auto table = Run({"cameras", "list"});
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_TRUE(table.out.starts_with("ID")) << table.out;
  EXPECT_NE(table.out.find("Porch"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find(masked), std::string::npos) << table.out;
  auto list = json::parse(Run({"cameras", "list", "--json"}).out);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["url"], masked);
  EXPECT_EQ(list[0]["displayName"], "Porch");
  EXPECT_EQ(Run({"cameras", "get", "no such camera"}).code, 5);
  // One address, shown where it is used: the stream given another address
  // is the camera's as listed, and the camera given its old one back pulls
  // from there again.
  auto pulled = [&] { return json::parse(Run({"cameras", "profiles", "list", "--json"}).out)[0].value("url", ""); };
  const std::string elsewhere = "rtsp://127.0.0.1:9/elsewhere";
  ASSERT_EQ(Run({"cameras", "profiles", "update", "Profile 1", "--url", elsewhere}).code, 0);
  EXPECT_EQ(json::parse(Run({"cameras", "list", "--json"}).out)[0]["url"], elsewhere);
  auto back = Run({"cameras", "update", "Porch", "--url", (*cam)->URLWithCredentials()});
  EXPECT_EQ(back.code, 0) << back.err;
  EXPECT_EQ(back.err, "");
  EXPECT_EQ(pulled(), masked);
  // A rename sends the camera back as read: its stored password stays (the
  // camera still takes the login).
  ASSERT_EQ(Run({"cameras", "profiles", "update", "Profile 1", "--name", "Main"}).code, 0);
  EXPECT_EQ(pulled(), masked);
  std::string stored;
  testing::RunCommand("sqlite3 -batch '" + data + "/default.db' 'SELECT url FROM profiles WHERE NOT deleted'", &stored);
  EXPECT_EQ(stored, (*cam)->URLWithCredentials() + "\n");
  auto not_rtsp = Run({"cameras", "update", "Porch", "--url", "http://127.0.0.1:9/video"});
  EXPECT_EQ(not_rtsp.code, 6) << not_rtsp.err;
  EXPECT_EQ(pulled(), masked);
  // What is no stream address is refused with the hub's reason and changes
  // nothing.
  auto http_add = Run({"cameras", "add", "stream", "--name", "Shed", "--url", "http://127.0.0.1:9/video"});
  EXPECT_EQ(http_add.code, 6) << http_add.err;
  EXPECT_NE(http_add.err.find("\"http://127.0.0.1:9/video\" uses http://: the hub pulls a camera's stream over RTSP; "
                              "give the rtsp:// or rtsps:// address"),
            std::string::npos)
      << http_add.err;
  auto nonsense = Run({"cameras", "profiles", "update", "Main", "--url", "hello world"});
  EXPECT_EQ(nonsense.code, 6) << nonsense.err;
  EXPECT_NE(nonsense.err.find("url \"hello world\" is not an address"), std::string::npos) << nonsense.err;
  EXPECT_EQ(pulled(), masked);
  // A password of any characters pasted into an address with a port typo:
  // refused for its port, and no piece of it in what the command prints or
  // in the hub's logs (checked below, with every other secret).
  const std::string awkward[] = {"Qx7k/Wm9p", "Qx7k@Wm9p",  "Qx7k:Wm9p", "Qx7k%Wm9p",
                                 "Qx7k Wm9p", "Qx7k\"Wm9p", "Qx7k'Wm9p", "Qx7k?Wm9p#Zt3"};
  for (const std::string& password : awkward) {
    for (const char* typo : {"127.0.0.1::19401", "127.0.0.1:19401:554"}) {
      auto refused = Run({"cameras", "update", "Porch", "--url", "rtsp://admin:" + password + "@" + typo + "/main"});
      EXPECT_EQ(refused.code, 6) << refused.err;
      EXPECT_NE(refused.err.find("its port"), std::string::npos) << refused.err;
    }
  }
  EXPECT_EQ(pulled(), masked);
  EXPECT_EQ(json::parse(Run({"cameras", "list", "--json"}).out).size(), 1u);
  // The cloud's own answers through the daemon: no results yet, an unknown asset.
  auto recordings = Run({"recordings", "list"});
  EXPECT_EQ(recordings.code, 0) << recordings.err;
  EXPECT_EQ(recordings.out, "No recordings.\n");
  auto unknown = Run({"recordings", "url", NewUUID()});
  EXPECT_EQ(unknown.code, 5) << unknown.out << unknown.err;

  // A camera of two channels, from the cloud: its name belongs to each
  // channel, so a rename is refused before anything is written.
  const std::string twin = NewUUID();
  ASSERT_TRUE(cloud_->PutRecord(
      "devices",
      json{{"id", twin}, {"name", "Twin"}, {"deviceType", "stream"}, {"url", "rtsp://127.0.0.1:9/x"}}.dump()));
  for (const char* name : {"Twin 1", "Twin 2"}) {
    ASSERT_TRUE(cloud_->PutRecord("channels", json{{"id", NewUUID()}, {"deviceId", twin}, {"name", name}}.dump()));
  }
  auto synced = Run({"sync", "now"});
  ASSERT_EQ(synced.code, 0) << synced.err;
  // The access log is written in batches: the lines before the rename are
  // in once the sync's is.
  ASSERT_TRUE(WaitUntil([&] { return AccessLog().find("\"/api/v1/sync\"") != std::string::npos; }));
  const size_t before_rename = AccessLog().size();
  auto rename = Run({"--debug", "cameras", "update", "Twin", "--name", "Other"});
  EXPECT_EQ(rename.code, 6) << rename.out << rename.err;
  EXPECT_NE(rename.err.find("camera \"Twin\" has 2 channels"), std::string::npos) << rename.err;
  EXPECT_EQ(rename.err.find("> PUT"), std::string::npos) << rename.err;
  ASSERT_TRUE(WaitUntil([&] {
    return AccessLog().find("\"/api/v1/devices/" + twin + "\"", before_rename) != std::string::npos;
  })) << AccessLog().substr(before_rename);
  EXPECT_EQ(AccessLog().find("| PUT ", before_rename), std::string::npos) << AccessLog().substr(before_rename);

  // A sync the cloud holds for a minute is waited for, never taken for a
  // stopped daemon.
  ASSERT_TRUE(cloud_->Script({.op = "PostApiV2Sync", .times = 0, .delay_ms = 60000}));
  auto held = Run({"sync", "now"});
  EXPECT_NE(held.code, 3) << held.out << held.err;
  EXPECT_EQ(held.err.find("daemon is not running"), std::string::npos) << held.err;
  ASSERT_TRUE(cloud_->ClearScripts());

  // restart: the hub starts again in its own process (the one this test
  // started), healthy, its output going on where it went. Nothing of the
  // command line's (a connection to the hub) or of the hub it replaced
  // stays open in it: what it holds above its standard streams, it opened
  // itself, close-on-exec.
  const std::string first_start = json::parse(testing::ReadFile(data + "/hubd.json")).value("startedAt", "");
  auto restarted = Run({"restart", "--wait"});
  ASSERT_EQ(restarted.code, 0) << restarted.err;
  EXPECT_NE(restarted.err.find("Restart requested."), std::string::npos) << restarted.err;
  auto after = Status();
  EXPECT_TRUE(after.value("running", false));
  const int new_pid = after.value("pid", 0);
  EXPECT_EQ(new_pid, daemon_->Pid());
  EXPECT_NE(json::parse(testing::ReadFile(data + "/hubd.json")).value("startedAt", ""), first_start);
  std::vector<std::string> inherited;
  EXPECT_TRUE(testing::WaitUntil([&] { return (inherited = testing::InheritableDescriptors(new_pid)).empty(); },
                                 std::chrono::seconds(10)))
      << fmt::format("{}", fmt::join(inherited, "\n"));
  const size_t before_health = AccessLog().size();
  EXPECT_TRUE(Healthy());
  EXPECT_TRUE(WaitUntil([&] { return AccessLog().find("\"/api/v1/health\"", before_health) != std::string::npos; }))
      << AccessLog().substr(before_health);

  auto logout = Run({"auth", "logout"});
  EXPECT_EQ(logout.code, 0) << logout.err;
  EXPECT_FALSE(fs::exists(creds));
  EXPECT_EQ(Run({"--debug", "auth", "whoami"}).code, 4);  // revoked with it
  ASSERT_EQ(Run({"auth", "login", "--email", kEmail, "--password-stdin"}, std::string(kPassword) + "\n").code, 0);

  // No secret was ever printed, traces included.
  EXPECT_EQ(seen_.find(token), std::string::npos);
  EXPECT_EQ(seen_.find(kPassword), std::string::npos);
  EXPECT_EQ(seen_.find(cam_password), std::string::npos);
  const std::string logged = testing::ReadFile(dir_.Join("state/BrisolHub/logs/app.log")) + AccessLog();
  for (std::string_view piece : {"Qx7k", "Wm9p", "Zt3"}) {
    EXPECT_EQ(seen_.find(piece), std::string::npos) << piece;
    EXPECT_EQ(logged.find(piece), std::string::npos) << piece;
  }

  auto stopped = Run({"stop", "--wait"});
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_EQ(Run({"status"}).code, 3);

  // reset: refused without --yes in JSON, then the database and its logs go.
  const std::string db = data + "/default.db";
  ASSERT_TRUE(fs::exists(db));
  for (const char* suffix : {"-wal", "-shm"}) {
    if (!fs::exists(db + suffix)) std::ofstream(db + suffix) << "x";
  }
  EXPECT_EQ(Run({"reset", "--json"}).code, 2);
  EXPECT_TRUE(fs::exists(db));
  auto reset = Run({"reset", "--yes"});
  EXPECT_EQ(reset.code, 0) << reset.err;
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(db + suffix)) << suffix;
}

// `restart` starts the hub as it was started: in its folder (whose .env
// names its port), with its environment, its CPU set and its log, whatever
// the folder (with a .env naming another port), the environment and the
// CPU set of the command that asks for it.
TEST_F(CliDaemonIntegration, RestartStartsTheHubAsItWasStarted) {
  const std::string folder = dir_.Join("hub-folder");
  const std::string elsewhere = dir_.Join("elsewhere");
  fs::create_directories(folder);
  fs::create_directories(elsewhere);
  std::ofstream(folder + "/.env") << "BRISOL_LISTEN=127.0.0.1:18642\n";
  std::ofstream(elsewhere + "/.env") << "BRISOL_LISTEN=127.0.0.1:18643\n";
  std::vector<std::string> env = Env();
  std::erase_if(env, [](const std::string& e) { return e.starts_with("BRISOL_LISTEN="); });
  // The hub on one CPU of ours, its output appended to a log file, as a
  // script starts it.
  cpu_set_t ours;
  ASSERT_EQ(::sched_getaffinity(0, sizeof ours, &ours), 0);
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &ours)) ++cpu;
  auto started = ChildProcess::Start(
      Ctx::Background(),
      ChildOptions{.path = "/bin/sh",
                   .args = {"-c", fmt::format("exec taskset -c {} \"$0\" serve --env local >>hub.log 2>&1", cpu),
                            testing::kBrisol},
                   .stdout_mode = Stdio::kNull,
                   .stderr_mode = Stdio::kNull,
                   .env = testing::WithEnv(env, {"BRISOL_TEST_STARTED_AS=hub"}),
                   .dir = folder});
  ASSERT_TRUE(started) << started.error().Message();
  daemon_ = std::move(*started);
  ASSERT_TRUE(
      WaitUntil([&] { return LockedPort() == 18642 && Status().value("port", 0) == 18642; }, std::chrono::seconds(60)))
      << testing::ReadFile(folder + "/hub.log");
  ASSERT_EQ(Run({"auth", "login", "--email", kEmail, "--password-stdin"}, std::string(kPassword) + "\n").code, 0);
  const auto proc = [](int pid, const std::string& entry) { return "/proc/" + std::to_string(pid) + "/" + entry; };
  const auto cpus = [&](int pid) {
    const std::string status = testing::ReadFile(proc(pid, "status"));
    const size_t at = status.find("Cpus_allowed_list:");
    return at == std::string::npos ? std::string() : status.substr(at, status.find('\n', at) - at);
  };
  const int first_pid = Status().value("pid", 0);
  const std::string first_cpus = cpus(first_pid);
  ASSERT_EQ(first_cpus, fmt::format("Cpus_allowed_list:\t{}", cpu));
  const std::string first_start = json::parse(testing::ReadFile(dir_.Join("data/hubd.json"))).value("startedAt", "");
  const auto starts = [&] {
    const std::string log = testing::ReadFile(folder + "/hub.log");
    size_t n = 0;
    for (size_t at = log.find("Starting API server"); at != std::string::npos;
         at = log.find("Starting API server", at + 1)) {
      ++n;
    }
    return n;
  };
  ASSERT_EQ(starts(), 1u) << testing::ReadFile(folder + "/hub.log");

  auto restarted =
      testing::RunBrisol({"restart", "--wait"}, testing::WithEnv(env, {"BRISOL_TEST_CALLER=1"}), "", elsewhere);
  ASSERT_EQ(restarted.code, 0) << restarted.out << restarted.err;
  const json after = Status();
  ASSERT_TRUE(after.value("running", false)) << after.dump();
  EXPECT_EQ(after.value("port", 0), 18642);
  const int pid = after.value("pid", 0);
  EXPECT_NE(json::parse(testing::ReadFile(dir_.Join("data/hubd.json"))).value("startedAt", ""), first_start);
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(proc(pid, "cwd"), ec).string(), folder);
  EXPECT_EQ(fs::read_symlink(proc(pid, "fd/1"), ec).string(), folder + "/hub.log");
  EXPECT_EQ(starts(), 2u) << testing::ReadFile(folder + "/hub.log");
  std::string environ = testing::ReadFile(proc(pid, "environ"));
  std::replace(environ.begin(), environ.end(), '\0', '\n');
  EXPECT_NE(environ.find("\nBRISOL_TEST_STARTED_AS=hub\n"), std::string::npos) << environ;
  EXPECT_EQ(environ.find("BRISOL_TEST_CALLER"), std::string::npos) << environ;
  EXPECT_EQ(environ.find("BRISOL_LISTEN"), std::string::npos) << environ;  // read from .env, not passed on
  EXPECT_EQ(cpus(pid), first_cpus);
  // Nothing of the hub it replaced stays open in it.
  EXPECT_EQ(testing::InheritableDescriptors(pid), std::vector<std::string>{});

  // A stop asked for while a restart is under way stops the hub for good.
  cli::client::Client c;
  c.BaseURL = "http://127.0.0.1:18642";
  c.Token = json::parse(testing::ReadFile(dir_.Join("data/credentials.json")))["token"];
  ASSERT_TRUE(c.Do("POST", "/api/v1/system/restart", nullptr, nullptr));
  daemon_->Signal(SIGTERM);
  auto ended = testing::WaitForExit(*daemon_, std::chrono::seconds(90));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);
  daemon_.reset();
  EXPECT_TRUE(lockfile::IsStale(dir_.Join("data")));
}

// With nothing to download, right after a check that found nothing too,
// download and install say so, with the status of a refusal; a release
// the check finds is downloaded.
TEST_F(CliDaemonIntegration, UpdateStepsWithNothingToDownload) {
  update_base_ = cloud_->Endpoints().updates;
  StartDaemon();
  auto login = Run({"auth", "login", "--email", kEmail, "--password-stdin", "--hub-name", "Home"},
                   std::string(kPassword) + "\n");
  ASSERT_EQ(login.code, 0) << login.err;
  auto checked = Run({"update", "check", "--json"});
  ASSERT_EQ(checked.code, 0) << checked.err;
  EXPECT_EQ(json::parse(checked.out)["status"], "up_to_date") << checked.out;
  for (const std::string step : {"download", "install"}) {
    auto r = Run({"update", step});
    EXPECT_EQ(r.code, 6) << step << r.err;
    EXPECT_EQ(r.out, "") << step;
    EXPECT_NE(r.err.find("Error: API error 409: No update to " + step + ": the hub is up to date"), std::string::npos)
        << r.err;
    auto j = Run({"update", step, "--json"});
    EXPECT_EQ(json::parse(j.err, nullptr, false).value("code", 0), 6) << j.err;
  }

  const json channels = json::parse(Run({"update", "channels", "--json"}).out);
  ASSERT_EQ(channels.size(), 1u) << channels;
  ASSERT_TRUE(cloud_->Release(json{{"channel", channels[0]}, {"version", "999.0.0"}, {"size", 4096}}.dump()));
  checked = Run({"update", "check", "--json"});
  ASSERT_EQ(checked.code, 0) << checked.err;
  EXPECT_EQ(json::parse(checked.out)["status"], "available") << checked.out;
  auto downloaded = Run({"update", "download"});
  EXPECT_EQ(downloaded.code, 0) << downloaded.err;
  EXPECT_EQ(downloaded.out, "Update downloaded and ready to install\n");
}

// A motion clip of a moving camera reaches the cloud's object store with
// its metadata (over the cloud CA of the local environment), and a stop
// while the clip of a session still open is rendered and uploaded loses
// nothing and sends nothing twice. A loaded machine may split one motion
// episode into several sessions, so clips are told by name, not counted.
TEST_F(CliDaemonIntegration, MotionClipsReachTheCloudAcrossAStop) {
  const std::vector<std::string> serve = {"serve", "--env", "local", "--log-level", "debug"};
  StartDaemon(serve);
  ASSERT_EQ(
      Run({"auth", "login", "--email", kEmail, "--password-stdin", "--hub-name", "Home"}, std::string(kPassword) + "\n")
          .code,
      0);
  auto cam = testing::TestCam::Start();  // a ball moving across the picture
  ASSERT_TRUE(cam) << cam.error().Message();
  auto added = Run({"cameras", "add", "stream", "--name", "Porch", "--url", (*cam)->URL()});
  ASSERT_EQ(added.code, 0) << added.err;
  auto events = Run({"processing", "events", "set", "--enabled", "--pre-buffer-seconds", "1", "--post-buffer-seconds",
                     "1", "--debounce-seconds", "3", "--min-clip-seconds", "1", "--segment-seconds", "1"});
  ASSERT_EQ(events.code, 0) << events.err;
  auto on = Run({"hub", "channels", "update", "Porch", "--recording=true", "--motion=true"});
  ASSERT_EQ(on.code, 0) << on.err;
  const json channels = json::parse(Run({"hub", "channels", "list", "--json"}).out, nullptr, false);
  ASSERT_TRUE(channels.is_array() && channels.size() == 1u) << channels.dump();
  const std::string hub_channel = channels[0].value("id", "");

  // The clips in the object store (thumbnails go there too).
  auto stored = [&] {
    std::vector<testing::StoredObject> clips;
    if (auto objects = cloud_->Objects()) {
      for (auto& o : *objects) {
        if (o.content_type == "video/mp4") clips.push_back(std::move(o));
      }
    }
    return clips;
  };
  // Motion, then the switch off: the session ends and its clip goes up.
  ASSERT_TRUE(WaitUntil([&] { return MotionLines() > 2; }, std::chrono::seconds(90)));
  ASSERT_EQ(Run({"hub", "channels", "update", "Porch", "--motion=false"}).code, 0);
  ASSERT_TRUE(WaitUntil([&] { return !stored().empty(); }, std::chrono::seconds(90)));
  const testing::StoredObject clip = stored()[0];
  ASSERT_EQ(clip.metadata.size(), 1u);
  EXPECT_NE(clip.metadata[0].second.find("\"cameraId\":\"" + hub_channel + "\""), std::string::npos)
      << clip.metadata[0].second;

  // Motion again; the stop closes the session, whose clip is rendered and
  // uploaded (slowly) on the way out.
  const size_t motion_lines = MotionLines();
  ASSERT_EQ(Run({"hub", "channels", "update", "Porch", "--motion=true"}).code, 0);
  ASSERT_TRUE(WaitUntil([&] { return MotionLines() > motion_lines + 2; }, std::chrono::seconds(60)));
  ASSERT_TRUE(cloud_->Script({.op = "PutObject", .delay_ms = 2000}));
  auto stop = Run({"stop", "--wait", "--timeout", "120s"});
  ASSERT_EQ(stop.code, 0) << stop.err;
  auto stopped = testing::WaitForExit(*daemon_, std::chrono::seconds(90));
  ASSERT_TRUE(stopped);
  ASSERT_EQ(stopped->code, 0);
  daemon_.reset();
  if (access_reader_.joinable()) access_reader_.join();
  EXPECT_EQ(Run({"status"}).code, 3);
  // What the hub and its command line made (clips, segments, thumbnails,
  // logs, the store) and the folders that hold it are their account's alone.
  const auto wide = testing::NotOwnersAlone(dir_.Path());
  EXPECT_TRUE(wide.empty()) << fmt::format("{}", fmt::join(wide, "\n"));

  // Every clip rendered was sent once, the one of the session the stop
  // closed among them.
  const auto created = Logged("Event video created: ", " ");
  auto uploaded = Logged("File upload successful: ", " ");
  const auto at_stop = Logged("Event video created: ", " ", "Closing the open motion session");
  ASSERT_FALSE(at_stop.empty()) << "no clip of the session open at the stop";
  EXPECT_NE(std::find(uploaded.begin(), uploaded.end(), at_stop[0]), uploaded.end()) << at_stop[0];
  std::vector<std::string> sorted_created = created;
  std::sort(sorted_created.begin(), sorted_created.end());
  std::sort(uploaded.begin(), uploaded.end());
  EXPECT_EQ(uploaded, sorted_created);
  const auto clips = stored();
  EXPECT_EQ(clips.size(), created.size());
  std::set<std::string> contents;
  for (const auto& c : clips) EXPECT_TRUE(contents.insert(c.sha256).second) << "a clip sent twice: " << c.key;

  // Nothing is left to send: the next start sends nothing again.
  for (const auto& entry : fs::recursive_directory_iterator(dir_.Join("data/events"))) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".event_")) << entry.path();
  }
  StartDaemon(serve);
  EXPECT_EQ(stored().size(), clips.size());
}

// The fake ONVIF camera in a network namespace of its own, joined to the
// test's by a veth pair: `cameras discover` finds it through the daemon's
// WS-Discovery probe and `cameras add onvif --from-discovery 1` adds it.
TEST_F(CliDaemonIntegration, DiscoverAndAddFromDiscovery) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  const std::string cam_ns = "brisol-clicam-" + std::to_string(::getpid());
  struct Cleanup {
    std::string ns;
    ~Cleanup() { testing::RunCommand("ip netns del " + ns + " 2>/dev/null"); }
  } cleanup{cam_ns};
  if (testing::RunCommand("ip netns add " + cam_ns + " && ip link add clicam0 type veth peer name clicam1 netns " +
                          cam_ns + " && ip addr add 10.232.0.1/24 dev clicam0 && ip link set clicam0 up && ip -n " +
                          cam_ns + " addr add 10.232.0.2/24 dev clicam1 && ip -n " + cam_ns +
                          " link set clicam1 up && ip -n " + cam_ns + " link set lo up 2>&1") != 0) {
    GTEST_SKIP() << "cannot make a network namespace and a veth pair here";
  }
  auto cam = ChildProcess::Start(
      Ctx::Background(),
      {.path = "/usr/sbin/ip",
       .args = {"netns", "exec", cam_ns, "/usr/bin/python3",
                std::string(BRISOL_SOURCE_DIR) + "/tools/testcam/testcam.py", "--onvif", "10.232.0.2:80"},
       .stdout_mode = Stdio::kPipe});
  ASSERT_TRUE(cam) << cam.error().Message();
  std::vector<std::string> preceding;
  ASSERT_TRUE(testing::ReadReadyLine(**cam, std::chrono::seconds(20), "testcam", &preceding));

  StartDaemon();
  ASSERT_EQ(
      Run({"auth", "login", "--email", kEmail, "--password-stdin", "--hub-name", "Home"}, std::string(kPassword) + "\n")
          .code,
      0);
  auto found = Run({"cameras", "discover"});
  ASSERT_EQ(found.code, 0) << found.err;
  EXPECT_NE(found.out.find("[1] 10.232.0.2:80  Test Camera\n"), std::string::npos) << found.out;
  auto added =
      Run({"cameras", "add", "onvif", "--from-discovery", "1", "--username", "admin", "--password-stdin"}, "secret\n");
  ASSERT_EQ(added.code, 0) << added.out << added.err;
  auto list = json::parse(Run({"cameras", "list", "--json"}).out);
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["deviceType"], "onvif");
  EXPECT_NE(list[0]["url"].get<std::string>().find("10.232.0.2"), std::string::npos) << list.dump();
  EXPECT_EQ(seen_.find("secret"), std::string::npos);
  (*cam)->Kill();
  (void)(*cam)->Wait();
}

}  // namespace
}  // namespace brisol
