// scripts/run as a newcomer meets it, inside the test's own loopback-only
// network namespace (daemon_test.cpp enters it), where the fake cloud can
// take the "local" environment's fixed ports: the command line reaches the
// hub the script runs, `restart` leaves the hub in the script's charge,
// its output in the script's log, a password changed in the hub is the one the next run prints, and
// Ctrl-C in the middle of a motion episode stops the hub first, so the
// clip of the episode reaches the cloud.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "cli/fake_daemon.h"
#include "cli/terminal.h"
#include "support/loopback_namespace.h"
#include "support/test_support.h"

namespace brisol {
namespace {

using json = nlohmann::json;
using testing::Ran;
using testing::TempDir;
using testing::WaitUntil;

const std::string kScript = std::string(BRISOL_SOURCE_DIR) + "/scripts/run";

// Whether something listens on 127.0.0.1:port (in this namespace).
bool Listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return up;
}

bool Alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// One `scripts/run --test-camera`, started as a terminal starts a job: a
// process group of its own, which a Ctrl-C signals whole.
class ScriptRun {
 public:
  // `scripts/run --test-camera`, or another command line that runs it.
  explicit ScriptRun(const std::vector<std::string>& env, const std::string& path = kScript,
                     std::vector<std::string> args = {"--test-camera"}) {
    auto child = ChildProcess::Start(Ctx::Background(), ChildOptions{.path = path,
                                                                     .args = std::move(args),
                                                                     .stdout_mode = Stdio::kPipe,
                                                                     .stderr_mode = Stdio::kToStdout,
                                                                     .env = env,
                                                                     .detached = true});
    EXPECT_TRUE(child) << child.error().Message();
    if (!child) return;
    child_ = std::move(*child);
    reader_ = std::thread([this, fd = child_->StdoutFd()] {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        std::lock_guard lock(mu_);
        out_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  // A run the test did not end is stopped as a user would (SIGTERM to the
  // script, which stops what it started); SIGKILL only when that hangs.
  ~ScriptRun() {
    if (child_ && !child_->TryWait()) {
      child_->Signal(SIGTERM);
      if (!Exit(std::chrono::seconds(150))) ::kill(-child_->Pid(), SIGKILL);
    }
    if (child_) (void)child_->Wait();
    if (reader_.joinable()) reader_.join();
  }

  std::string Out() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  bool WaitFor(const std::string& text, std::chrono::seconds timeout) {
    return WaitUntil([&] { return Out().find(text) != std::string::npos || child_->TryWait(); }, timeout) &&
           Out().find(text) != std::string::npos;
  }
  // The value of a line of the printed block ("  Password  xyz").
  std::string Field(const std::string& name) const {
    const std::string out = Out();
    const size_t at = out.find("\n  " + name + " ");
    if (at == std::string::npos) return "";
    std::string line = out.substr(at + 3 + name.size(), out.find('\n', at + 1) - at - 3 - name.size());
    line.erase(0, line.find_first_not_of(' '));
    return line;
  }
  // Ctrl-C as a terminal sends it: to the whole foreground group.
  void Interrupt() { ::kill(-child_->Pid(), SIGINT); }
  std::optional<ExitStatus> Exit(std::chrono::seconds timeout) {
    std::optional<ExitStatus> st;
    WaitUntil([&] { return (st = child_->TryWait()).has_value(); }, timeout);
    return st;
  }
  bool Running() { return child_ && !child_->TryWait(); }

 private:
  std::unique_ptr<ChildProcess> child_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::string out_;
};

class OfflineRunIntegration : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_LOOPBACK_NAMESPACE(); }

  std::vector<std::string> Env() const {
    return {"HOME=" + dir_.Join("home"),
            "XDG_DATA_HOME=" + dir_.Join("data"),
            "XDG_STATE_HOME=" + dir_.Join("state"),
            "XDG_CONFIG_HOME=" + dir_.Join("config"),
            "XDG_CACHE_HOME=" + dir_.Join("cache"),
            "BRISOL_EXE=" + testing::kBrisol,
            "BRISOL_DATA_DIR=",
            "BRISOL_HUB_DATA_DIR=",
            "BRISOL_DAEMON_DIR=",
            "BRISOL_TOKEN=",
            "BRISOL_HUB_TOKEN=",
            "BRISOL_SERVICE_UNIT=",
            "BRISOL_CLOUD_CA_FILE=",
            "BRISOL_UPDATE_BASE_URL=",
            "INVOCATION_ID="};
  }

  // `scripts/run ARGS...` from another terminal.
  Ran Command(std::vector<std::string> args, const std::string& input = "") {
    auto child = ChildProcess::Start(Ctx::Background(), ChildOptions{.path = kScript,
                                                                     .args = std::move(args),
                                                                     .stdin_mode = Stdio::kPipe,
                                                                     .stdout_mode = Stdio::kPipe,
                                                                     .stderr_mode = Stdio::kPipe,
                                                                     .env = Env()});
    EXPECT_TRUE(child) << child.error().Message();
    Ran r;
    if (!child) return r;
    if (!input.empty()) (void)!::write((*child)->StdinFd(), input.data(), input.size());
    (*child)->CloseStdin();
    std::thread err_reader([&] { r.err = testing::Drain((*child)->StderrFd()); });
    r.out = testing::Drain((*child)->StdoutFd());
    err_reader.join();
    r.code = (*child)->Wait().code;
    return r;
  }

  json Status() {
    auto j = json::parse(Command({"status", "--json"}).out, nullptr, false);
    return j.is_object() ? j : json::object();
  }

  std::string AppLog() const { return testing::ReadFile(dir_.Join("state/BrisolHub/logs/app.log")); }

  // The living processes started with this test's data folder (the
  // script, and what it starts).
  std::vector<int> Started() const {
    std::vector<int> out;
    const std::string mark = "XDG_DATA_HOME=" + dir_.Join("data");
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == ::getpid()) continue;
      const std::string vars = testing::ReadFile(e.path().string() + "/environ");
      for (size_t at = 0; at < vars.size();) {
        const size_t end = std::min(vars.find('\0', at), vars.size());
        if (vars.compare(at, end - at, mark) == 0) {
          out.push_back(std::stoi(name));
          break;
        }
        at = end + 1;
      }
    }
    return out;
  }

  size_t Count(const std::string& text) const {
    const std::string log = AppLog();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
    return n;
  }

  // The word after `prefix` on each log line from the one holding `after` on.
  std::vector<std::string> Logged(const std::string& prefix, const std::string& after = "") const {
    const std::string log = AppLog();
    std::vector<std::string> out;
    size_t at = after.empty() ? 0 : log.find(after);
    if (at == std::string::npos) return out;
    while ((at = log.find(prefix, at)) != std::string::npos) {
      at += prefix.size();
      out.push_back(log.substr(at, log.find_first_of(" \n", at) - at));
    }
    return out;
  }

  // A call of the hub's local API with curl.
  json Call(const std::string& base, const std::string& method, const std::string& path, const json& body,
            const std::string& token = "") {
    std::string out;
    std::string cmd = "curl -s -m 30 -X " + method + " -H 'Content-Type: application/json' ";
    if (!token.empty()) cmd += "-H 'Authorization: Bearer " + token + "' ";
    cmd += "--data-binary @- '" + base + "api/v1" + path + "' <<'EOF'\n" + body.dump() + "\nEOF";
    EXPECT_EQ(testing::RunCommand(cmd, &out), 0) << cmd;
    auto j = json::parse(out, nullptr, false);
    return j.is_discarded() ? json(out) : j;
  }

  TempDir dir_;
};

TEST_F(OfflineRunIntegration, CommandsRestartPasswordAndCtrlCInAMotionEpisode) {
  auto run = std::make_unique<ScriptRun>(Env());
  ASSERT_TRUE(run->WaitFor("\n  Stop ", std::chrono::seconds(120))) << run->Out();
  const std::string open = run->Field("Open"), email = run->Field("Sign in"), password = run->Field("Password");
  const std::string camera = run->Field("Camera").substr(0, run->Field("Camera").find(' '));
  ASSERT_FALSE(open.empty() || email.empty() || password.empty() || camera.empty()) << run->Out();
  EXPECT_NE(run->Out().find("scripts/run cameras list"), std::string::npos) << run->Out();

  // The command line of the printout reaches this hub.
  auto status = Command({"status"});
  EXPECT_EQ(status.code, 0) << status.out << status.err;
  EXPECT_TRUE(status.out.starts_with("Running (pid ")) << status.out;
  // Before signing in, the hint names the script's own sign-in.
  auto anonymous = Command({"cameras", "list"});
  EXPECT_EQ(anonymous.code, 4);
  EXPECT_NE(anonymous.err.find("Hint: run 'scripts/run auth login'"), std::string::npos) << anonymous.err;
  auto login = Command({"auth", "login", "--email", email, "--password-stdin", "--hub-name", "Home"}, password + "\n");
  ASSERT_EQ(login.code, 0) << login.out << login.err;
  auto cameras = Command({"cameras", "list"});
  EXPECT_EQ(cameras.code, 0) << cameras.err;
  EXPECT_TRUE(cameras.out.starts_with("ID")) << cameras.out;

  // A password changed in the hub is the account's from now on.
  const std::string changed = password + "-2";
  const json session = Call(open, "POST", "/auth/login", {{"email", email}, {"password", password}});
  ASSERT_TRUE(session.contains("accessToken")) << session.dump();
  const json change = Call(open, "POST", "/auth/password/change",
                           {{"currentPassword", password}, {"newPassword", changed}}, session["accessToken"]);
  EXPECT_EQ(change.value("status", ""), "success") << change.dump();

  // restart: the hub starts again as the script started it: the same
  // process, still in the script's charge, its output still in hub.log.
  const int first_pid = Status().value("pid", 0);
  ASSERT_GT(first_pid, 0);
  const auto api_starts = [&] {
    const std::string log = testing::ReadFile(dir_.Join("data/BrisolHub-local/hub.log"));
    size_t n = 0;
    for (size_t at = log.find("Starting API server"); at != std::string::npos;
         at = log.find("Starting API server", at + 1)) {
      ++n;
    }
    return n;
  };
  const size_t starts_before = api_starts();
  auto restarted = Command({"restart", "--wait"});
  ASSERT_EQ(restarted.code, 0) << restarted.out << restarted.err;
  EXPECT_EQ(Status().value("pid", 0), first_pid);
  EXPECT_TRUE(WaitUntil([&] { return api_starts() > starts_before; }))
      << testing::ReadFile(dir_.Join("data/BrisolHub-local/hub.log"));
  EXPECT_TRUE(run->Running()) << run->Out();

  // A camera that records its motion episodes.
  ASSERT_EQ(Command({"cameras", "add", "stream", "--name", "Porch", "--url", camera}).code, 0);
  auto events =
      Command({"processing", "events", "set", "--enabled", "--pre-buffer-seconds", "1", "--post-buffer-seconds", "1",
               "--debounce-seconds", "3", "--min-clip-seconds", "1", "--segment-seconds", "1"});
  ASSERT_EQ(events.code, 0) << events.err;
  auto on = Command({"hub", "channels", "update", "Porch", "--recording=true", "--motion=true"});
  ASSERT_EQ(on.code, 0) << on.err;

  // Ctrl-C while the camera moves (a debug build logs each detection): the
  // hub closes the episode's session and hands its clip to the cloud
  // before the cloud is stopped. Generous: the camera moves 6 s every 30 s,
  // and a loaded machine is slow to start the pipelines.
  constexpr std::string_view kMotion = "Motion detected on stream";
  ASSERT_TRUE(WaitUntil([&] { return Count(std::string(kMotion)) > 2; }, std::chrono::seconds(150)))
      << "no motion within 150 s (the default log level of a debug build shows each detection)\n"
      << run->Out();
  run->Interrupt();
  auto ended = run->Exit(std::chrono::seconds(180));
  ASSERT_TRUE(ended) << run->Out();
  EXPECT_EQ(ended->code, 130) << run->Out();
  EXPECT_FALSE(Alive(first_pid));
  for (int port : {9990, 9980, 9970, 9960, 9950, 9940}) EXPECT_FALSE(Listening(port)) << port;
  const auto at_stop = Logged("Event video created: ", "Closing the open motion session");
  ASSERT_FALSE(at_stop.empty()) << "no clip of the session open at the stop";
  const auto uploaded = Logged("File upload successful: ");
  EXPECT_NE(std::find(uploaded.begin(), uploaded.end(), at_stop[0]), uploaded.end()) << at_stop[0];
  EXPECT_EQ(AppLog().find("Failed to get upload URL"), std::string::npos);
  run.reset();

  // The next run prints the password in force and finds the clip in the
  // cloud; the log of the run before stays beside its own (its hub's,
  // before and after the restart).
  run = std::make_unique<ScriptRun>(Env());
  ASSERT_TRUE(run->WaitFor("\n  Stop ", std::chrono::seconds(120))) << run->Out();
  EXPECT_NE(testing::ReadFile(dir_.Join("data/BrisolHub-local/hub.log.1")).find("App shutdown complete"),
            std::string::npos);
  EXPECT_EQ(run->Field("Sign in"), email);
  EXPECT_EQ(run->Field("Password"), changed);
  const json again = Call(run->Field("Open"), "POST", "/auth/login", {{"email", email}, {"password", changed}});
  EXPECT_TRUE(again.contains("accessToken")) << again.dump();
  auto recordings = Command({"recordings", "list", "--json"});
  ASSERT_EQ(recordings.code, 0) << recordings.err;
  EXPECT_GE(json::parse(recordings.out).value("totalItems", 0), 1) << recordings.out;
  run->Interrupt();
  auto second = run->Exit(std::chrono::seconds(180));
  ASSERT_TRUE(second) << run->Out();
  EXPECT_EQ(second->code, 130) << run->Out();
}

// `scripts/run --test-camera |& tee run.log`, then Ctrl-C: the signal ends
// the tee as well, and the script's own lines meet a closed pipe while it
// stops. It stops the hub, the camera and the cloud all the same.
TEST_F(OfflineRunIntegration, CtrlCStopsEverythingWhenItAlsoClosesTheOutput) {
  auto run = std::make_unique<ScriptRun>(
      Env(), "/bin/sh",
      std::vector<std::string>{"-c", "\"$0\" --test-camera 2>&1 | tee \"$1\"", kScript, dir_.Join("run.log")});
  ASSERT_TRUE(run->WaitFor("\n  Stop ", std::chrono::seconds(120))) << run->Out();
  const std::string camera = run->Field("Camera");
  const int camera_port = std::stoi(camera.substr(camera.rfind(':') + 1));
  const int hub = Status().value("pid", 0);
  ASSERT_GT(hub, 0);
  ASSERT_TRUE(Listening(camera_port));

  run->Interrupt();
  // Generous: the hub stops its pipelines first, on a loaded machine.
  EXPECT_TRUE(WaitUntil([&] { return Started().empty(); }, std::chrono::seconds(180)));
  EXPECT_FALSE(Alive(hub));
  for (int port : {9990, 9980, 9970, 9960, 9950, 9940, camera_port}) EXPECT_FALSE(Listening(port)) << port;
  // Whatever a failure left behind goes with the test.
  for (int pid : Started()) ::kill(pid, SIGKILL);
}

// `scripts/run |& tee run.log` on a terminal, then Ctrl-C: the Ctrl-C ends
// the tee as well, yet the terminal shows the stop as it goes: the script's
// line, what the hub writes while it closes, then that it has stopped.
TEST_F(OfflineRunIntegration, CtrlCThroughATeeShowsTheStopOnTheTerminal) {
  if (!testing::HaveTmux()) GTEST_SKIP() << "tmux is not installed (scripts/install-deps)";
  std::string line = "env";
  for (const auto& e : Env()) line += " " + testing::ShellQuote(e);
  line += " " + testing::ShellQuote(kScript) + " 2>&1 | tee " + testing::ShellQuote(dir_.Join("run.log"));
  testing::Terminal terminal(dir_.Path(), line);
  ASSERT_TRUE(terminal.Ok());
  ASSERT_TRUE(terminal.WaitFor("\n  Stop ", std::chrono::seconds(120))) << terminal.Screen();
  const int hub = Status().value("pid", 0);
  ASSERT_GT(hub, 0);

  terminal.Press("C-c");
  // Generous: the hub stops its pipelines first, on a loaded machine.
  EXPECT_TRUE(WaitUntil([&] { return Started().empty(); }, std::chrono::seconds(180)));
  EXPECT_FALSE(Alive(hub));
  const std::string screen = terminal.Screen(1000);
  const size_t stopping = screen.find("scripts/run: stopping the hub, then the camera and the cloud");
  const size_t closing = screen.find("App shutdown complete", stopping);
  ASSERT_NE(stopping, std::string::npos) << screen;
  ASSERT_NE(closing, std::string::npos) << screen;
  EXPECT_NE(screen.find("scripts/run: the hub has stopped", closing), std::string::npos) << screen;
  for (int pid : Started()) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace brisol
