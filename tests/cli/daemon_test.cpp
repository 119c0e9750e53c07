// The `brisol` executable as a user runs it: version, usage errors and the
// daemon's start road and quit path, on a store of a temporary folder with
// no cloud account (nothing answers at the "local" environment's addresses).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/child_process.h"
#include "cli/fake_daemon.h"
#include "lockfile/lockfile.h"
#include "support/loopback_namespace.h"
#include "support/test_support.h"

namespace brisol {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WaitUntil;

// The daemon probes every interface (discovery) and calls the cloud: only
// loopback may be reached.
BRISOL_LOOPBACK_NAMESPACE();

using testing::kBrisol;
using testing::Ran;

struct Home {
  TempDir dir;
  std::vector<std::string> Env() const {
    return testing::WithEnv(testing::HomeEnv(dir), {"BRISOL_UPDATE_BASE_URL=https://127.0.0.1:9"});
  }
  std::string Logs() const { return dir.Join("state/BrisolHub/logs"); }
  std::string AppLog() const { return ReadFile(Logs() + "/app.log"); }
};

Ran RunBrisol(const Home& home, std::vector<std::string> args) {
  return testing::RunBrisol(std::move(args), home.Env());
}

// `brisol serve` on the "local" environment with `env`, its outputs
// dropped.
Result<std::unique_ptr<ChildProcess>> Serve(const std::vector<std::string>& env) {
  return ChildProcess::Start(Ctx::Background(), ChildOptions{.path = kBrisol,
                                                             .args = {"serve", "--env", "local"},
                                                             .stdout_mode = Stdio::kNull,
                                                             .stderr_mode = Stdio::kNull,
                                                             .env = env});
}

TEST(Brisol, VersionAndUsageErrors) {
  Home home;
  auto version = RunBrisol(home, {"version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_TRUE(version.out.starts_with("BriSol Hub\n  Version:")) << version.out;
  auto flag = RunBrisol(home, {"-v"});
  EXPECT_EQ(flag.out, version.out);
  EXPECT_FALSE(fs::exists(home.dir.Join("data/hubd.lock")));  // the version flag reads no lock

  auto extra = RunBrisol(home, {"serve", "now"});
  EXPECT_EQ(extra.code, 2);
  EXPECT_NE(extra.err.find("Run 'brisol serve --help' for usage."), std::string::npos) << extra.err;
  auto json = RunBrisol(home, {"serve", "now", "--json"});
  EXPECT_EQ(json.code, 2);
  EXPECT_NE(json.err.find("\"code\": 2"), std::string::npos) << json.err;
  EXPECT_EQ(json.err.find("Run '"), std::string::npos);
  auto format = RunBrisol(home, {"version", "-o", "xml"});
  EXPECT_EQ(format.code, 2);
  EXPECT_NE(format.err.find("unknown output format \"xml\"; use table or json"), std::string::npos);
}

// The environment shown is the one asked for, else the one the running
// daemon was started with, else the build's default.
TEST(Brisol, VersionShowsTheEnvironmentInUse) {
  auto environment = [](const Ran& r) {
    const size_t at = r.out.find("Environment:");
    return at == std::string::npos ? std::string() : r.out.substr(at, r.out.find('\n', at) - at);
  };
  testing::FakeDaemon d(nullptr);
  const std::string built_in = environment(d.Run({"version"}));
  EXPECT_FALSE(built_in.empty());
  ASSERT_TRUE(d.lock->SetArgs({"serve", "--env", "local"}));
  EXPECT_EQ(environment(d.Run({"version"})), "Environment:    local");
  EXPECT_EQ(environment(d.Run({"--env", "prod", "version"})), "Environment:    prod");
  ASSERT_TRUE(d.lock->SetArgs({"serve", "--env=prod"}));
  EXPECT_EQ(environment(d.Run({"version"})), "Environment:    prod");
  ASSERT_TRUE(d.lock->Release());
  EXPECT_EQ(environment(d.Run({"version"})), built_in);
}

TEST(BrisolIntegration, ServeQuitsCleanlyOnSigtermAndReportsCrashes) {
  REQUIRE_LOOPBACK_NAMESPACE();
  Home home;
  auto daemon = Serve(home.Env());
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(WaitUntil([&] { return home.AppLog().find("BriSol Hub initialization complete.") != std::string::npos; },
                        std::chrono::seconds(60)))
      << home.AppLog();
  EXPECT_FALSE(lockfile::IsStale(home.dir.Join("data")));

  // A second start from a terminal ends at once, naming the running one.
  auto second = RunBrisol(home, {"serve", "--env", "local"});
  EXPECT_EQ(second.code, 1);
  EXPECT_NE(second.err.find("another instance is running (pid " + std::to_string((*daemon)->Pid())), std::string::npos)
      << second.err;
  EXPECT_NE(second.err.find("did you mean 'brisol status'?"), std::string::npos);

  (*daemon)->Signal(SIGTERM);
  (*daemon)->Signal(SIGTERM);  // absorbed
  auto status = testing::WaitForExit(**daemon, std::chrono::seconds(90));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << status->Text();
  const std::string log = home.AppLog();
  size_t at = log.find("Received shutdown signal");
  ASSERT_NE(at, std::string::npos);
  for (const char* line : {"System tray exiting", "Media service closed", "All schedulers stopped", "WSHub stopped",
                           "App shutdown complete"}) {
    const size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line;
    at = found;
  }
  EXPECT_TRUE(lockfile::IsStale(home.dir.Join("data")));

  // A fatal signal: the crash block in crash.log and status 2.
  auto crashing = Serve(home.Env());
  ASSERT_TRUE(crashing);
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string text = home.AppLog();
        size_t first = text.find("BriSol Hub initialization complete.");
        return first != std::string::npos &&
               text.find("BriSol Hub initialization complete.", first + 1) != std::string::npos;
      },
      std::chrono::seconds(60)));
  (*crashing)->Signal(SIGSEGV);
  auto crashed = testing::WaitForExit(**crashing, std::chrono::seconds(60));
  ASSERT_TRUE(crashed);
  EXPECT_EQ(crashed->code, 2) << crashed->Text();
  const std::string crash = ReadFile(home.Logs() + "/crash.log");
  EXPECT_NE(crash.find("=== CRASH REPORT ==="), std::string::npos) << crash;
  EXPECT_NE(crash.find("Panic: signal SEGV"), std::string::npos) << crash;
  EXPECT_NE(crash.find("panic: signal SEGV"), std::string::npos) << crash;
}

// Signed out, the clip-render figures answer a process of the hub's own
// account on this computer, over IPv4 (a v4-mapped peer of the dual-stack
// listener) and IPv6 loopback alike; another account's process on the same
// computer is asked for a token.
TEST(BrisolIntegration, RenderFiguresWithoutATokenAnswerTheHubsOwnAccountAlone) {
  REQUIRE_LOOPBACK_NAMESPACE();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to ask as another account (nobody)";
  // A program run as the account nobody.
  auto as_nobody = [](std::vector<std::string> program) {
    program.insert(program.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups"});
    return testing::RunBrisol(std::move(program), {}, "", "", "setpriv");
  };
  if (as_nobody({"true"}).code != 0) GTEST_SKIP() << "cannot run a program as the account nobody (setpriv)";
  Home home;
  const std::vector<std::string> env = testing::WithEnv(home.Env(), {"BRISOL_LISTEN=[::]:0"});
  auto daemon = Serve(env);
  ASSERT_TRUE(daemon) << daemon.error().Message();
  // The status code of a GET without a token, from the test's account or
  // from nobody.
  auto status_of = [&](bool nobody, const std::string& url) {
    std::vector<std::string> curl = {"-q", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30", url};
    if (!nobody) return testing::RunBrisol(std::move(curl), {}, "", "", "curl").out;
    curl.insert(curl.begin(), "curl");
    return as_nobody(std::move(curl)).out;
  };
  int port = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        port = lockfile::Read(home.dir.Join("data")).info.Port;
        return port > 0 && status_of(false, fmt::format("http://127.0.0.1:{}/api/v1/health", port)) == "200";
      },
      std::chrono::seconds(60)))
      << home.AppLog();
  for (const char* host : {"127.0.0.1", "[::1]"}) {
    const std::string url = fmt::format("http://{}:{}/api/v1/system/renders", host, port);
    EXPECT_EQ(status_of(false, url), "200") << url;
    EXPECT_EQ(status_of(true, url), "401") << url;
  }
  (*daemon)->Signal(SIGTERM);
  auto ended = testing::WaitForExit(**daemon, std::chrono::seconds(90));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0) << ended->Text();
}

// Whichever variable names a folder that is not there yet, the daemon makes
// it, and everything in it, for its account alone: the data folder (also as
// the lock folder, as scripts/run pairs them), a lock folder of its own, the
// XDG ones; the store, the logs, the lock and the key files within.
TEST(BrisolIntegration, WhatTheDaemonMakesIsItsAccountsAloneWhicheverVariableNamesIt) {
  REQUIRE_LOOPBACK_NAMESPACE();
  struct Case {
    const char* name;
    std::vector<std::string> env;  // below "NEW/", a folder not yet there
    std::string data;              // the data folder, below it
  } cases[] = {
      {"data and lock in one folder", {"BRISOL_DATA_DIR=NEW/hub", "BRISOL_DAEMON_DIR=NEW/hub"}, "hub"},
      {"a lock folder of its own", {"BRISOL_DATA_DIR=NEW/data", "BRISOL_DAEMON_DIR=NEW/run/lock"}, "data"},
      {"the XDG data home", {"BRISOL_DATA_DIR=", "XDG_DATA_HOME=NEW/share"}, "share/BrisolHub"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir root;
    const std::string fresh = root.Join("new");
    std::vector<std::string> env = {"XDG_STATE_HOME=NEW/state", "XDG_CACHE_HOME=NEW/cache",
                                    "XDG_CONFIG_HOME=NEW/config", "HOME=NEW/home"};
    env.insert(env.end(), tc.env.begin(), tc.env.end());
    for (auto& kv : env) {
      if (const size_t at = kv.find("NEW"); at != std::string::npos) kv.replace(at, 3, fresh);
    }
    env =
        testing::WithEnv(testing::WithEnv(testing::HomeEnv(root), {"BRISOL_UPDATE_BASE_URL=https://127.0.0.1:9"}), env);
    auto daemon = Serve(env);
    ASSERT_TRUE(daemon) << daemon.error().Message();
    const std::string app_log = fresh + "/state/BrisolHub/logs/app.log";
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(app_log).find("initialization complete.") != std::string::npos; },
                          std::chrono::seconds(60)))
        << ReadFile(app_log);
    (*daemon)->Signal(SIGTERM);
    auto status = testing::WaitForExit(**daemon, std::chrono::seconds(90));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0) << status->Text();

    std::error_code ec;
    EXPECT_TRUE(fs::exists(fresh + "/" + tc.data + "/default.db", ec)) << "no store in " << tc.data;
    const auto wide = testing::NotOwnersAlone(fresh);
    EXPECT_TRUE(wide.empty()) << fmt::format("{}", fmt::join(wide, "\n"));
  }
}

// Under a small limit on its account's tasks (a full process table) some
// thread of the daemon cannot start. Whichever it is, the daemon either
// serves (and stops cleanly) or ends at start with a message naming the
// cause and a non-zero status; never by a signal. The limit holds for an
// account of the test's own: root's tasks are never limited.
//
// GStreamer's plugin registry is made beforehand, as any earlier start of
// the hub leaves it: without one, GStreamer loads every plugin into the
// daemon to make it (its scanner process cannot start either), and some
// plugin's thread that cannot start ends the process inside GLib.
TEST(BrisolIntegration, TooFewThreadsEndTheStartWithAMessageOrItServes) {
  REQUIRE_LOOPBACK_NAMESPACE();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the daemon as an account of its own (nobody)";
  constexpr uid_t kNobody = 65534;
  // A checkout below a folder only its owner may enter (a home folder) keeps
  // the program out of another account's reach.
  if (testing::RunBrisol({"--reuid=65534", "--regid=65534", "--clear-groups", "test", "-x", kBrisol}, {}, "", "",
                         "setpriv")
          .code != 0) {
    GTEST_SKIP() << "the account nobody cannot run " << kBrisol;
  }
  TempDir gstreamer;
  const std::string registry = "GST_REGISTRY=" + gstreamer.Join("registry.bin");
  ASSERT_TRUE(testing::RunBrisol({"webrtcbin"}, {registry}, "", "", "/usr/bin/gst-inspect-1.0").code == 0);
  for (const std::string& path : {gstreamer.Path(), gstreamer.Join("registry.bin")}) {
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0) << path;
  }
  // Limits at which the hub's own threads are the first that cannot start,
  // and one at which it serves. In between, GStreamer's can be the first:
  // GLib ends the process when it cannot start a thread of its own (an
  // element's, such as webrtcbin's ICE agent), which no caller can catch.
  for (const int limit : {1, 3, 6, 10, 40}) {
    SCOPED_TRACE(fmt::format("at most {} tasks", limit));
    Home home;
    ASSERT_EQ(::chown(home.dir.Path().c_str(), kNobody, kNobody), 0);
    const std::vector<std::string> env = testing::WithEnv(home.Env(), {"BRISOL_LISTEN=127.0.0.1:0", registry});
    auto daemon = ChildProcess::Start(
        Ctx::Background(),
        ChildOptions{.path = "setpriv",
                     .args = {"--reuid=65534", "--regid=65534", "--clear-groups", "prlimit",
                              fmt::format("--nproc={0}:{0}", limit), kBrisol, "serve", "--env", "local"},
                     .stdout_mode = Stdio::kPipe,
                     .stderr_mode = Stdio::kToStdout,
                     .env = env});
    ASSERT_TRUE(daemon) << daemon.error().Message();
    std::string output;
    std::thread reader([&, fd = (*daemon)->StdoutFd()] { output = testing::Drain(fd); });
    std::optional<ExitStatus> ended;
    bool serving = false;
    const bool settled = WaitUntil(
        [&] {
          ended = (*daemon)->TryWait();
          if (ended) return true;
          if (testing::LockedPort(home.dir.Join("data")) == 0) return false;
          const auto status = testing::json::parse(testing::RunBrisol({"status", "--json"}, env).out, nullptr, false);
          serving = status.is_object() && status.value("running", false) && !status.value("stopping", false);
          return serving;
        },
        std::chrono::seconds(90));
    if (!ended) {
      (*daemon)->Signal(SIGTERM);
      ended = testing::WaitForExit(**daemon, std::chrono::seconds(90));  // killed when it does not end
    }
    reader.join();
    ASSERT_TRUE(settled) << "neither serving nor ended after 90 s\n" << output;
    ASSERT_TRUE(ended) << output;
    EXPECT_EQ(ended->signal, 0) << ended->Text() << "\n" << output;
    if (serving) {
      EXPECT_EQ(ended->code, 0) << ended->Text() << "\n" << output;
    } else {
      EXPECT_GT(ended->code, 0) << output;
      EXPECT_NE(output.find("could not start a thread"), std::string::npos) << output;
    }
    const std::string crash = ReadFile(home.Logs() + "/crash.log");
    EXPECT_EQ(crash.find("CRASH REPORT"), std::string::npos) << crash;
  }
}

}  // namespace
}  // namespace brisol
