// Camera passwords pasted into an address, encoded or not, never reach the
// log or the terminal: a pull of the raw and of the encoded address, a managed pull of the
// supervisor (app.log) and a frame capture, each with a password that holds
// a character of address syntax.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "base/url.h"
#include "support/test_support.h"
#include "support/testcam.h"

namespace brisol {
namespace {

using namespace std::chrono_literals;

const std::string kHubdev = std::string(BRISOL_BINARY_DIR) + "/tools/hubdev/hubdev";
constexpr char kPath[] = "6f1c2a4e-8d3b-4f7a-9c21-3b5e7d9a1f00/0b7e3c5a-2f4d-4e6b-8a1c-9d2f4b6e8a31";

// hubdev with its output in files of `dir` (named after `name`).
struct Run {
  std::unique_ptr<ChildProcess> child;
  std::string out, err;
  std::string Output() const { return testing::ReadFile(out) + testing::ReadFile(err); }
};

Run StartHubdev(const testing::TempDir& dir, const std::string& name, std::vector<std::string> args) {
  Run r;
  r.out = dir.Join(name + ".out");
  r.err = dir.Join(name + ".err");
  std::vector<std::string> sh_args = {"-c", "exec \"$0\" \"$@\" >\"$OUT\" 2>\"$ERR\"", kHubdev};
  sh_args.insert(sh_args.end(), args.begin(), args.end());
  auto child = ChildProcess::Start(
      Ctx::Background(),
      {.path = "/bin/sh", .args = sh_args, .env = {"OUT=" + r.out, "ERR=" + r.err}, .dir = dir.Path()});
  EXPECT_TRUE(child) << child.error().Message();
  if (child) r.child = std::move(*child);
  return r;
}

// Runs to its end (bounded by the command's own --duration/--seconds).
std::string RunHubdev(const testing::TempDir& dir, const std::string& name, std::vector<std::string> args) {
  Run r = StartHubdev(dir, name, std::move(args));
  if (!r.child) return {};
  // A run that does not end has its stacks printed and is killed. The bound
  // leaves room for a sanitizer build on a loaded machine, five runs at once.
  EXPECT_TRUE(testing::WaitForExit(*r.child, 90s)) << name << ":\n" << r.Output();
  return r.Output();
}

// Runs `supervise` over one stream until one of `lines` shows in its output
// or its app.log, then stops it.
std::string Supervise(const testing::TempDir& dir, const std::string& name, const std::string& source,
                      const std::vector<std::string>& lines) {
  const std::string file = dir.Join(name + ".json");
  const std::string logs = dir.Join(name + "-logs");
  testing::WriteFile(file, nlohmann::json{{kPath, {{"sourceURL", source}}}}.dump());
  Run r = StartHubdev(dir, name, {"supervise", file, "--log-dir", logs});
  if (!r.child) return {};
  auto all = [&] { return r.Output() + testing::ReadFile(logs + "/app.log"); };
  auto shows = [&] {
    const std::string text = all();
    return std::ranges::any_of(lines, [&](const std::string& line) { return text.find(line) != std::string::npos; });
  };
  EXPECT_TRUE(testing::WaitUntil(shows, 20s)) << name << ": none of \"" << lines.front() << "\"... in:\n" << all();
  r.child->Signal(SIGTERM);
  EXPECT_TRUE(testing::WaitUntil([&] { return r.child->TryWait().has_value(); }, 20s)) << name;
  return all();
}

// One password's runs: a pull of the raw and of the encoded address, capture and managed
// pull, with their output and app.log searched for it.
void CheckPassword(const std::string& password) {
  {
    SCOPED_TRACE(password);
    auto cam = testing::TestCam::Start({.user = "camuser", .password = password});
    ASSERT_TRUE(cam) << cam.error().Message();
    const std::string encoded = (*cam)->URLWithCredentials();
    ASSERT_NE(encoded.find("camuser:"), std::string::npos);
    const std::string raw = "rtsp://camuser:" + password + "@127.0.0.1:" + std::to_string((*cam)->Port()) + "/main";
    // The encoded password is as secret as the raw one.
    const std::string encoded_password =
        encoded.substr(encoded.find("camuser:") + 8, encoded.find('@') - encoded.find("camuser:") - 8);
    testing::TempDir dir;

    std::string raw_runs = RunHubdev(dir, "pull-raw", {"pull", "--duration", "2", raw});
    raw_runs += RunHubdev(dir, "capture-raw", {"capture", raw, "--seconds", "2"});
    // A raw password is read whole, so most of these pull too; one that
    // cannot be read is refused. Either way it never shows.
    raw_runs += Supervise(dir, "supervise-raw", raw, {"ready " + std::string(kPath), "Failed to connect stream"});
    std::string working = RunHubdev(dir, "pull", {"pull", "--duration", "3", encoded});
    EXPECT_NE(working.find("connected to rtsp://camuser:REDACTED@"), std::string::npos) << working;
    const std::string captured = RunHubdev(dir, "capture", {"capture", encoded, "--seconds", "2"});
    EXPECT_NE(captured.find("capturing rtsp://camuser:REDACTED@"), std::string::npos) << captured;
    working += captured;
    working += Supervise(dir, "supervise", encoded, {"ready " + std::string(kPath)});

    // Nor a longer piece of it, which an error may quote ("invalid port \":Xpa\"").
    std::vector<std::string> secrets = {password, encoded_password};
    for (size_t start = 0, end; start < password.size(); start = end + 1) {
      end = password.find_first_of("/?# @", start);
      if (end == std::string::npos) end = password.size();
      if (end - start >= 3) secrets.push_back(password.substr(start, end - start));
    }
    for (const auto& [what, text] : {std::pair{"raw", raw_runs}, std::pair{"working", working}}) {
      for (const auto& secret : secrets)
        EXPECT_EQ(text.find(secret), std::string::npos) << what << ": " << secret << "\n" << text;
    }
  }
}

TEST(RedactionIntegration, PasswordsWithAddressSyntaxNeverShow) {
  // The passwords are independent (a camera and a folder each): checked side
  // by side, as most of each check is waiting on a camera or a duration.
  std::vector<std::jthread> checks;
  for (const std::string password : {"Xpa/ssX", "p?w", "p#w", "p w", "p@ss:w/rd%"}) {
    checks.emplace_back([password] { CheckPassword(password); });
  }
}

}  // namespace
}  // namespace brisol
