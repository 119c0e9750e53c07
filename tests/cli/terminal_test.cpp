// The command line on a terminal, driven through tmux against the stand-in
// daemon: hidden password entry, the [Y/n] confirmation, the discovery
// selection and the download bar, read back with capture-pane.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "cli/fake_daemon.h"
#include "cli/terminal.h"

namespace brisol {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::CannedReply;
using testing::FakeDaemon;
using testing::HaveTmux;
using testing::HttpTestServer;
using testing::JSONReply;
using testing::RecordedRequest;
using testing::ShellQuote;
using testing::Terminal;

// A terminal running `brisol ARGS` with the stand-in daemon's environment,
// in its working folder; "EXIT <status>" shows once the command has ended.
Terminal BrisolTerminal(const FakeDaemon& d, const std::vector<std::string>& args) {
  // The pane's shell parses this line, so each environment entry and argument is quoted as one
  // word. `env` sets the leading NAME=value words and runs the rest as the command.
  std::string line = "env";
  for (const auto& e : d.Env()) line += " " + ShellQuote(e);
  line += " " + ShellQuote(testing::kBrisol);
  for (const auto& a : args) line += " " + ShellQuote(a);
  // Joined with `;` and not `&&`, so the status also shows when the command fails; the tests wait
  // for "EXIT 1" as well as "EXIT 0".
  line += "; echo EXIT $?";
  // If the `cd` fails, `&&` skips the program and the echo prints the status of `cd`, so a missing
  // folder shows as a non-zero EXIT.
  if (!d.cwd.empty()) line = "cd " + ShellQuote(d.cwd) + " && " + line;
  // Returned as a temporary, the terminal is built directly in the caller's variable. A copy made
  // on the way would run kill-server in its destructor and end the session that the caller still
  // uses.
  return Terminal(d.dir.Path(), line);
}

TEST(CliTerminalIntegration, PasswordPromptShowsNothingTyped) {
  if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed (scripts/install-deps)";
  // The daemon's handler holds references to both variables, so they are declared before the
  // daemon and destroyed after it.
  std::string got_password;
  std::mutex mu;
  FakeDaemon d([&](const RecordedRequest& r) {
    if (r.path == "/api/v1/auth/cli-token") {
      std::lock_guard lock(mu);
      got_password = json::parse(r.body)["password"];
      return JSONReply(200, {{"token", "tok-1"}});
    }
    return JSONReply(200, {{"id", "h1"}, {"name", "Home"}});
  });
  Terminal t = BrisolTerminal(d, {"auth", "login", "--email", "a@b.c"});
  ASSERT_TRUE(t.Ok());
  // Typing waits for the prompt, because a terminal echoes by itself whatever arrives before the
  // program has turned echo off.
  ASSERT_TRUE(t.WaitFor("Password: ")) << t.Screen();
  t.Type("typed-Secret-9");
  ASSERT_TRUE(t.WaitFor("EXIT 0")) << t.Screen();
  // Taken after the EXIT line, so both checks below read the complete output of the run.
  const std::string screen = t.Screen();
  EXPECT_EQ(screen.find("typed-Secret-9"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Logged in as a@b.c."), std::string::npos) << screen;
  std::lock_guard lock(mu);
  // Shows that the hidden text was really read; a prompt that dropped its input would pass the
  // screen check too.
  EXPECT_EQ(got_password, "typed-Secret-9");
}

TEST(CliTerminalIntegration, ConfirmationDefaultsToYes) {
  if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed (scripts/install-deps)";
  std::atomic<int> deletes{0};
  FakeDaemon d([&](const RecordedRequest& r) {
    if (r.method == "DELETE") {
      ++deletes;
      return JSONReply(200, {{"message", "Recording deleted"}});
    }
    return JSONReply(200, json::object());
  });
  {
    // The scope ends the first terminal before the second run starts, while `deletes` carries on
    // across both.
    Terminal t = BrisolTerminal(d, {"recordings", "delete", "A1"});
    ASSERT_TRUE(t.WaitFor("Delete recording asset A1? This cannot be undone. [Y/n]: ")) << t.Screen();
    t.Type("n");
    ASSERT_TRUE(t.WaitFor("EXIT 1")) << t.Screen();
    EXPECT_NE(t.Screen().find("Error: aborted"), std::string::npos);
    EXPECT_EQ(deletes, 0);
  }
  Terminal t = BrisolTerminal(d, {"recordings", "delete", "A1"});
  ASSERT_TRUE(t.WaitFor("[Y/n]: ")) << t.Screen();
  // With an empty text, Type sends Enter alone, so the prompt's default decides.
  t.Type("");
  ASSERT_TRUE(t.WaitFor("EXIT 0")) << t.Screen();
  EXPECT_NE(t.Screen().find("Recording deleted"), std::string::npos);
  // Counted over both runs: 0 after the refusal, 1 after the accepted default.
  EXPECT_EQ(deletes, 1);
}

TEST(CliTerminalIntegration, DiscoverySelection) {
  if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed (scripts/install-deps)";
  std::vector<std::string> added;
  std::mutex mu;
  FakeDaemon d([&](const RecordedRequest& r) {
    if (r.path == "/api/v1/onvif/discover") {
      std::string body;
      for (int i = 1; i <= 3; ++i) {
        body += json{{"hostname", "10.0.0." + std::to_string(i)},
                     {"port", "80"},
                     {"path", "/onvif/device_service"},
                     {"urn", "urn:uuid:" + std::to_string(i)},
                     {"name", "Cam " + std::to_string(i)}}
                    .dump() +
                "\n";
      }
      return CannedReply{.status = 200, .headers = {{"Content-Type", "application/x-ndjson"}}, .body = body};
    }
    if (r.path == "/api/v1/devices/onvif/add") {
      auto body = json::parse(r.body);
      std::lock_guard lock(mu);
      added.push_back(body["hostname"].get<std::string>() + " " + body["username"].get<std::string>() + " " +
                      body["password"].get<std::string>());
      // The reply is a bare JSON string. The size is read after the push and under the same lock,
      // so the first camera added in a case gets "dev-1".
      return JSONReply(200, "dev-" + std::to_string(added.size()));
    }
    // The add path begins with this prefix too, so its own branch has to come first.
    if (r.path.starts_with("/api/v1/devices/")) return JSONReply(200, {{"id", "dev"}, {"name", "Cam"}});
    return JSONReply(200, json::array());
  });
  struct Case {
    std::string selection;
    std::vector<std::string> want;
  } cases[] = {
      {"1,3", {"10.0.0.1 admin pw-1", "10.0.0.3 admin pw-1"}},
      {"a", {"10.0.0.1 admin pw-1", "10.0.0.2 admin pw-1", "10.0.0.3 admin pw-1"}},
      {"4", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mu);
      // Cleared in a scope of its own: were the lock held while the command runs, the handler
      // would block on it and "EXIT 0" would not appear.
      added.clear();
    }
    Terminal t = BrisolTerminal(d, {"cameras", "discover"});
    ASSERT_TRUE(t.WaitFor("or 'a' for all (Enter to skip): ")) << t.Screen();
    EXPECT_NE(t.Screen().find("[3] 10.0.0.3:80  Cam 3"), std::string::npos);
    t.Type(c.selection);
    // Credentials are asked for once and used for every chosen camera: "1,3" gives two additions,
    // both with "admin pw-1". With "4" (out of range) or Enter alone there is no prompt to answer,
    // and waiting for one would time out.
    if (!c.want.empty()) {
      ASSERT_TRUE(t.WaitFor("ONVIF username: ")) << t.Screen();
      t.Type("admin");
      ASSERT_TRUE(t.WaitFor("ONVIF password: ")) << t.Screen();
      t.Type("pw-1");
    }
    ASSERT_TRUE(t.WaitFor("EXIT 0")) << c.selection << "\n" << t.Screen();
    if (c.selection == "4") {
      EXPECT_NE(t.Screen().find("Invalid selection."), std::string::npos);
    }
    EXPECT_EQ(t.Screen().find("pw-1"), std::string::npos);
    std::lock_guard lock(mu);
    // Compares the order as well, so the cameras must be added in the order in which they were
    // listed.
    EXPECT_EQ(added, c.want) << c.selection;
  }
}

TEST(CliTerminalIntegration, DownloadShowsTheBar) {
  if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed (scripts/install-deps)";
  // 2 << 20 is 2097152 bytes, which the bar and the closing message show as 2.0 MB.
  HttpTestServer storage([](const RecordedRequest&) { return CannedReply{.body = std::string(2 << 20, 'x')}; });
  // The daemon answers with the address of the clip as its body, and the command fetches the data
  // from the second server.
  FakeDaemon d([&](const RecordedRequest&) { return CannedReply{.body = storage.BaseUrl() + "clip"}; });
  // Set and created before the terminal starts, because BrisolTerminal reads `cwd` to put the `cd`
  // in front of the command.
  d.cwd = d.dir.Join("work");
  fs::create_directories(d.cwd);
  Terminal t = BrisolTerminal(d, {"recordings", "download", "A1", "--dest", "clip.mp4"});
  ASSERT_TRUE(t.WaitFor("EXIT 0")) << t.Screen();
  const std::string screen = t.Screen();
  EXPECT_NE(screen.find("Downloading A1 -> clip.mp4"), std::string::npos) << screen;
  EXPECT_NE(screen.find("  [\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588"
                        "\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588] "
                        "100.0% (2.0 MB / 2.0 MB)"),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("Saved clip.mp4 (2.0 MB)"), std::string::npos);
  // The relative --dest is resolved against the working folder of the command, not that of the
  // test.
  EXPECT_EQ(fs::file_size(d.cwd + "/clip.mp4"), 2u << 20);
}

}  // namespace
}  // namespace brisol
