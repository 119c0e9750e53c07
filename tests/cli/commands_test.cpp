// The command line against a stand-in daemon: a loopback HTTP server whose
// port sits in a lock file this test holds, answering as the local API does.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "cli/cli.h"
#include "cli/client/client.h"
#include "cli/control.h"
#include "cli/fake_daemon.h"
#include "cli/output.h"
#include "cli/run_support.h"
#include "lockfile/lockfile.h"
#include "support/http_test_server.h"
#include "support/test_support.h"

namespace brisol {
namespace cli {
Result<std::vector<int>> ParseSelection(std::string_view text, int n);
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);
}  // namespace cli

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
namespace client = cli::client;
using testing::CannedReply;
using testing::Drain;
using testing::FakeDaemon;
using testing::HttpTestServer;
using testing::JSONReply;
using testing::kBrisol;
using testing::Ran;
using testing::RecordedRequest;
using testing::TempDir;

const json kDevices = json::array({
    {{"id", "dev-1"},
     {"name", "Cam A"},
     {"deviceType", "stream"},
     {"url", "rtsp://a"},
     {"isOnline", true},
     {"channels", json::array({{{"id", "c1"}}})}},
    {{"id", "dev-2"},
     {"name", "Cam B"},
     {"deviceType", "onvif"},
     {"url", "rtsp://b"},
     {"isOnline", false},
     {"channels", json::array({{{"id", "c2"}}, {{"id", "c3"}}})}},
});
const json kHubChannels = json::array({
    {{"id", "hc-1"},
     {"name", "Front Door"},
     {"deviceId", "dev-1"},
     {"isDeviceRecordingEnabled", true},
     {"snapshotIntervalSeconds", 60}},
    {{"id", "hc-2"}, {"name", "Back 1"}, {"deviceId", "dev-2"}},
    {{"id", "hc-3"}, {"name", "Back 2"}, {"deviceId", "dev-2"}},
});

CannedReply Inventory(const RecordedRequest& r) {
  if (r.path == "/api/v1/devices") return JSONReply(200, kDevices);
  if (r.path == "/api/v1/hub-channels") return JSONReply(200, kHubChannels);
  if (r.path == "/api/v1/devices/dev-1") return JSONReply(200, kDevices[0]);
  if (r.path == "/api/v1/devices/dev-2") return JSONReply(200, kDevices[1]);
  if (r.path == "/api/v1/hub-channels/hc-1") return JSONReply(200, kHubChannels[0]);
  return JSONReply(404, {{"error", "not found"}});
}

TEST(CliCommands, ExitCodesAndHintsFollowTheAnswer) {
  struct Case {
    int status;
    json body;
    int code;
    std::string text;
  } cases[] = {
      {401, {{"error", "unauthorized"}}, 4, "Hint: run 'brisol auth login'"},
      {404, {{"message", "No hub found for this installation"}}, 5, "API error 404: No hub found"},
      {400, {{"error", "bad"}}, 6, "API error 400: bad"},
      {409, json::object(), 6, "Error: API error 409\n"},
      {500, {{"error", "boom"}}, 1, "API error 500: boom"},
      {412, {{"error", "no hub"}, {"code", "hub_required"}}, 1, "Hint: run 'brisol hub create --name <name>'"},
  };
  for (const auto& c : cases) {
    FakeDaemon d([&](const RecordedRequest&) { return JSONReply(c.status, c.body); });
    auto r = d.Run({"hub", "get"});
    EXPECT_EQ(r.code, c.code) << c.status;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    auto j = d.Run({"hub", "get", "--json"});
    auto payload = json::parse(j.err, nullptr, false);
    ASSERT_TRUE(payload.is_object()) << j.err;
    EXPECT_EQ(payload["code"], c.code);
    EXPECT_TRUE(j.err.starts_with("{\n  \"error\": ")) << j.err;
  }
}

// Run by another command (scripts/run runs brisol against its own hub),
// the hints name that command.
TEST(CliCommands, HintsNameTheCommandThatRan) {
  const std::vector<std::string> env{"BRISOL_CLI_NAME=scripts/run"};
  struct Case {
    int status;
    json body;
    std::string hint;
  } cases[] = {
      {401, {{"error", "unauthorized"}}, "Hint: run 'scripts/run auth login'\n"},
      {412, {{"error", "no hub"}, {"code", "hub_required"}}, "Hint: run 'scripts/run hub create --name <name>'\n"},
  };
  for (const auto& c : cases) {
    FakeDaemon d([&](const RecordedRequest&) { return JSONReply(c.status, c.body); });
    auto r = d.Run({"cameras", "list"}, "", env);
    EXPECT_TRUE(r.err.ends_with(c.hint)) << r.err;
  }
  FakeDaemon stopped(nullptr);
  stopped.lock.reset();
  auto r = stopped.Run({"cameras", "list"}, "", env);
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err,
            "Error: daemon is not running \u2014 start it with 'scripts/run'\n"
            "Hint: 'scripts/run status' tells whether it is starting or stopping\n");
}

// Every command line a run shows, in its errors, notes and help, is one the
// user can type: it starts with the command that ran brisol.
TEST(CliCommands, EveryShownCommandLineStartsWithTheCommandThatRan) {
  const std::vector<std::string> env{"BRISOL_CLI_NAME=scripts/run"};
  FakeDaemon d([](const RecordedRequest& r) {
    if (r.path == "/api/v1/hubs/current") return JSONReply(200, {{"id", "h-1"}, {"name", "Home"}});
    return JSONReply(200, json::array());
  });
  struct Case {
    std::vector<std::string> args;
    bool help;  // the text is on standard output
    std::string text;
  } cases[] = {
      {{"motion", "status"},
       false,
       "Error: unknown command \"status\" for \"scripts/run motion\"\nRun 'scripts/run motion --help' for usage.\n"},
      {{"cameras", "channels", "list", "NoSuchCam"}, false, "run 'scripts/run cameras list'"},
      {{"hub", "channels", "update", "Nope", "--name", "x"}, false, "run 'scripts/run hub channels list'"},
      {{"hub", "profiles", "update", "Nope", "--name", "x"}, false, "run 'scripts/run hub profiles list'"},
      {{"workflow", "get", "Nope"}, false, "run 'scripts/run workflow list'"},
      {{"motion", "get", "Nope"}, false, "run 'scripts/run hub channels list'"},
      {{"cameras", "add", "onvif", "--from-discovery", "1", "--username", "u", "--password", "p"},
       false,
       "run 'scripts/run cameras discover' first"},
      {{"hub", "create", "--name", "Other"}, false, "rename it with 'scripts/run hub update --name <name>'"},
      {{"update", "--json"}, false, "'scripts/run update' is interactive"},
      {{"update", "nosuchtrack"}, false, "Run 'scripts/run update --help' for usage.\n"},
      {{"cameras", "get", "--help"},
       true,
       "Usage:\n  scripts/run cameras get <id|name> [flags]\n\nAliases:\n  get, show\n\n"
       "Examples:\n  scripts/run cameras get \"Front Door\"\n"},
      {{"--help"}, true, "  scripts/run [flags]\n  scripts/run [command]\n"},
      {{"workflow", "deactivate", "--help"}, true, "run it again with 'scripts/run workflow update "},
      {{"completion", "--help"}, true, "Examples:\n  source <(scripts/run completion bash)\n"},
  };
  for (const auto& c : cases) {
    auto r = d.Run(c.args, "", env);
    const std::string& shown = c.help ? r.out : r.err;
    EXPECT_NE(shown.find(c.text), std::string::npos) << c.args[0] << " " << c.args[1] << "\n" << shown;
    EXPECT_EQ(shown.find("'brisol"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("\n  brisol"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("(brisol"), std::string::npos) << shown;
  }
}

// scripts/run CMD runs brisol in the folder it was called from, against the
// hub of its loopback run, and its hints and help name the script;
// `scripts/run --help` also tells what the script's own forms do.
TEST(CliCommands, ScriptRunWorksInTheCallersFolderAndNamesItself) {
  HttpTestServer storage([](const RecordedRequest&) { return CannedReply{.body = "clip"}; });
  FakeDaemon d([&](const RecordedRequest& r) {
    if (r.path == "/api/v1/assets/download-url") return CannedReply{.body = storage.BaseUrl() + "A1/clip.mp4"};
    return JSONReply(200, json::object());
  });
  // The loopback run's hub folder is the stand-in daemon's.
  fs::create_directories(d.dir.Join("xdg/BrisolHub-local"));
  fs::create_directory_symlink(d.dir.Join("data"), d.dir.Join("xdg/BrisolHub-local/hub"));
  d.cwd = d.dir.Join("work");
  fs::create_directories(d.cwd);
  const std::vector<std::string> env =
      testing::WithEnv(d.Env(), {"XDG_DATA_HOME=" + d.dir.Join("xdg"), "BRISOL_EXE=" + kBrisol, "BRISOL_CLI_NAME="});
  auto run = [&](std::vector<std::string> args) {
    return testing::RunBrisol(std::move(args), env, "", d.cwd, std::string(BRISOL_SOURCE_DIR) + "/scripts/run");
  };

  auto download = run({"recordings", "download", "A1"});
  ASSERT_EQ(download.code, 0) << download.err;
  EXPECT_EQ(testing::ReadFile(d.cwd + "/A1.mp4"), "clip");
  EXPECT_FALSE(fs::exists(std::string(BRISOL_SOURCE_DIR) + "/A1.mp4"));

  auto usage = run({"motion", "status"});
  EXPECT_EQ(usage.code, 2);
  EXPECT_TRUE(usage.err.ends_with("Run 'scripts/run motion --help' for usage.\n")) << usage.err;

  auto help = run({"--help"});
  EXPECT_EQ(help.code, 0) << help.err;
  for (const char* text :
       {"\n  scripts/run --test-camera ", "\n  scripts/run serve [FLAGS] ",
        "Usage:\n  scripts/run [flags]\n  scripts/run [command]\n", "\n  serve        Start the hub daemon\n"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text << "\n" << help.out;
  }
  // The script without a command runs the loopback hub, which serve does not.
  EXPECT_EQ(help.out.find("no subcommand"), std::string::npos) << help.out;

  // The daemon alone, as the script runs it: its help names the script.
  auto serve = run({"serve", "--help"});
  EXPECT_EQ(serve.code, 0) << serve.err;
  for (const char* text : {"Usage:\n  scripts/run serve [flags]\n", "\n  scripts/run serve --log-level debug"}) {
    EXPECT_NE(serve.out.find(text), std::string::npos) << text << "\n" << serve.out;
  }
  EXPECT_EQ(serve.out.find("brisol"), std::string::npos) << serve.out;
}

// `scripts/run serve` runs the daemon of the usual data folder (here the
// stand-in's, as the environment names it), not the loopback run's: each
// command its texts tell to run works as told, from the caller's terminal.
// No loopback run exists here, so a `scripts/run status` would not reach it,
// nor would a `brisol` the machine does not have.
TEST(CliCommands, ScriptRunServeTellsCommandsThatWorkThere) {
  FakeDaemon d([](const RecordedRequest&) { return JSONReply(200, json::object()); });
  d.cwd = d.dir.Join("work");
  fs::create_directories(d.cwd);
  const std::vector<std::string> env = testing::WithEnv(
      d.Env(),
      {"XDG_DATA_HOME=" + d.dir.Join("xdg"), "BRISOL_EXE=" + kBrisol, "BRISOL_CLI_NAME=", "PATH=/usr/bin:/bin"});
  const std::string script = std::string(BRISOL_SOURCE_DIR) + "/scripts/run";
  // Runs a command as told: its first word the program, as a shell would
  // find it from the caller's folder.
  auto run_told = [&](const std::string& told) {
    std::vector<std::string> words;
    for (size_t at = 0; at < told.size();) {
      const size_t end = std::min(told.find(' ', at), told.size());
      words.push_back(told.substr(at, end - at));
      at = end + 1;
    }
    std::string program = words.front();
    if (program.find('/') == std::string::npos) {
      program = "/usr/bin/" + program;  // what PATH holds here
    } else if (!program.starts_with("/")) {
      program = d.cwd + "/" + program;
    }
    return testing::RunBrisol({words.begin() + 1, words.end()}, env, "", d.cwd, program);
  };
  // The text between `before` and the next quote.
  auto quoted = [](const std::string& text, const std::string& before) {
    const size_t at = text.find(before);
    if (at == std::string::npos) return std::string();
    const size_t from = at + before.size();
    return text.substr(from, text.find('\'', from) - from);
  };

  auto usage = testing::RunBrisol({"serve", "--no-such-flag"}, env, "", d.cwd, script);
  EXPECT_EQ(usage.code, 2) << usage.err;
  const std::string help = quoted(usage.err, "Run '");
  ASSERT_TRUE(help.ends_with(" serve --help")) << usage.err;
  auto shown = run_told(help);
  EXPECT_EQ(shown.code, 0) << help << "\n" << shown.err;
  EXPECT_NE(shown.out.find("Runs the hub daemon in the foreground."), std::string::npos) << help << "\n" << shown.out;

  // The stand-in holds the data folder's lock: the daemon is not started again.
  auto again = testing::RunBrisol({"serve"}, env, "", d.cwd, script);
  EXPECT_EQ(again.code, 1) << again.out << again.err;
  const std::string status = quoted(again.out + again.err, "did you mean '");
  ASSERT_TRUE(status.ends_with(" status")) << again.out << again.err;
  auto asked = run_told(status);
  EXPECT_EQ(asked.code, 0) << status << "\n" << asked.out << asked.err;
}

TEST(CliCommands, NoDaemonAndUsageErrors) {
  TempDir dir;
  FakeDaemon d(nullptr);
  d.lock.reset();  // released: nothing runs
  auto status = d.Run({"status", "--json"});
  EXPECT_EQ(status.code, 3);
  EXPECT_EQ(json::parse(status.out)["running"], false);
  auto list = d.Run({"cameras", "list"});
  EXPECT_EQ(list.code, 3);
  EXPECT_TRUE(list.err.ends_with("Hint: 'brisol status' tells whether it is starting or stopping\n")) << list.err;

  auto bogus = d.Run({"cameras", "bogus"});
  EXPECT_EQ(bogus.code, 2);
  EXPECT_NE(bogus.err.find("unknown command \"bogus\" for \"brisol cameras\""), std::string::npos) << bogus.err;
  EXPECT_NE(bogus.err.find("Run 'brisol cameras --help' for usage."), std::string::npos);
  auto group = d.Run({"camera"});
  EXPECT_EQ(group.code, 0);
  EXPECT_NE(group.out.find("list"), std::string::npos);
  auto args = d.Run({"cameras", "get", "--json"});
  EXPECT_EQ(args.code, 2);
  EXPECT_EQ(args.err, "{\n  \"error\": \"accepts 1 arg(s), received 0\",\n  \"code\": 2\n}\n");
  // A command that takes no word refuses one before it does anything,
  // rather than acting as if it had read it.
  for (const std::vector<std::string>& extra : {std::vector<std::string>{"cameras", "profiles", "list", "NoSuchCam"},
                                                {"cameras", "list", "extra"},
                                                {"status", "extra"},
                                                {"version", "extra"},
                                                {"hub", "get", "extra"},
                                                {"auth", "whoami", "extra"},
                                                {"processing", "capture", "set", "extra"}}) {
    auto refused = d.Run(extra);
    const std::string path = fmt::format("brisol {}", fmt::join(extra.begin(), extra.end() - 1, " "));
    EXPECT_EQ(refused.code, 2) << path;
    EXPECT_NE(refused.err.find(fmt::format("Error: \"{}\" takes no arguments, received \"{}\"", path, extra.back())),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.out, "") << path;
  }
  EXPECT_EQ(d.Run({"status", "-o", "yaml"}).code, 2);
  auto reset = d.Run({"reset", "--json"});
  EXPECT_EQ(reset.code, 2);
  EXPECT_NE(reset.err.find("requires confirmation: re-run with --yes"), std::string::npos);
}

// A daemon shutting down no longer answers, yet it is the running
// instance until its process has gone: it reads as stopping, and a start
// beside it says so.
TEST(CliCommands, AStoppingDaemonReadsAsStopping) {
  FakeDaemon d(nullptr);  // nothing answers
  ASSERT_TRUE(d.lock->SetStopping());
  auto text = d.Run({"status"});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out, fmt::format("Stopping (pid {}): the daemon is shutting down\n", ::getpid()));
  auto status = json::parse(d.Run({"status", "--json"}).out);
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["stopping"], true);
  EXPECT_EQ(status["pid"], ::getpid());
  auto serve = d.Run({"serve"});
  EXPECT_EQ(serve.code, 1);
  EXPECT_NE(serve.err.find(fmt::format("another instance is stopping (pid {})", ::getpid())), std::string::npos)
      << serve.err;
}

TEST(CliCommands, CamerasListGetAndGuardedRename) {
  FakeDaemon d(Inventory);
  auto table = d.Run({"cameras", "ls"});
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_EQ(table.out,
            "ID     NAME        TYPE    URL       ONLINE\n"
            "dev-1  Front Door  stream  rtsp://a  yes\n"
            "dev-2  Cam B       onvif   rtsp://b  no\n");
  auto list = json::parse(d.Run({"cameras", "list", "--json"}).out);
  EXPECT_EQ(list[0]["displayName"], "Front Door");

  // Found under the hub channel's name and under the device's own.
  for (const char* name : {"front door", "cam a", "dev-1"}) {
    auto got = d.Run({"cameras", "get", name, "--json"});
    EXPECT_EQ(got.code, 0) << name << got.err;
    EXPECT_EQ(json::parse(got.out)["id"], "dev-1");
  }
  auto missing = d.Run({"cameras", "get", "nope"});
  EXPECT_EQ(missing.code, 5);
  EXPECT_NE(missing.err.find("no item matches \"nope\" \u2014 run 'brisol cameras list'"), std::string::npos);

  d.server.ClearRequests();
  auto rename = d.Run({"cameras", "update", "Cam B", "--name", "X", "--url", "rtsp://new"});
  EXPECT_EQ(rename.code, 6);
  EXPECT_NE(rename.err.find("camera \"Cam B\" has 2 channels"), std::string::npos) << rename.err;
  for (const auto& r : d.server.Requests()) EXPECT_NE(r.method, "PUT") << r.path;
}

// `cameras update --url` changes what the camera is pulled from or asked at,
// or says why it cannot and which command does it, before anything is sent.
TEST(CliCommands, CameraUpdateURLChangesWhatIsPulledOrSaysWhatDoes) {
  const json profile = {{"id", "p1"}, {"url", "rtsp://10.0.0.5/live"}};
  const json devices = json::array({
      {{"id", "gate"},
       {"name", "Gate"},
       {"deviceType", "stream"},
       {"url", "rtsp://10.0.0.5/live"},
       {"username", "admin"},
       {"channels", json::array({{{"id", "c1"}, {"profiles", json::array({profile})}}})}},
      {{"id", "yard"},
       {"name", "Yard"},
       {"deviceType", "stream"},
       {"url", "rtsp://10.0.0.6/main"},
       {"channels", json::array({{{"id", "c2"},
                                  {"profiles", json::array({{{"url", "rtsp://10.0.0.6/main"}},
                                                            {{"url", "rtsp://10.0.0.6/sub"}}})}}})}},
      {{"id", "porch"},
       {"name", "Porch"},
       {"deviceType", "onvif"},
       {"url", "http://10.0.0.1"},
       {"host", "10.0.0.1"},
       {"port", 80},
       {"channels", json::array()}},
  });
  FakeDaemon d([&](const RecordedRequest& r) {
    if (r.path == "/api/v1/devices") return JSONReply(200, devices);
    if (r.path == "/api/v1/hub-channels") return JSONReply(200, json::array());
    for (const auto& device : devices) {
      if (r.path != "/api/v1/devices/" + device["id"].get<std::string>()) continue;
      if (r.method == "PUT") {
        // The hub's refusal of an ONVIF camera's address that is none.
        const std::string url = json::parse(r.body).value("url", "");
        if (device["id"] == "porch" && !url.starts_with("http")) {
          return JSONReply(400, {{"message", "Invalid update request: url \"" + url + "\" uses rtsp://"},
                                 {"status", "error"},
                                 {"field", "url"}});
        }
        return JSONReply(200, {{"message", "Device updated successfully"},
                               {"status", "success"},
                               {"code", device["id"] == "porch" ? "camera_not_reached" : ""}});
      }
      return JSONReply(200, device);
    }
    return JSONReply(404, {{"error", "not found"}});
  });
  struct Case {
    std::string camera, url;
    int code;
    json sent;                   // the members of the body sent; null: nothing sent
    std::string said;            // on standard error
    bool password_left = false;  // told that the stored password stays behind
  };
  // An ONVIF camera's address goes alone: the hub reads the host and port
  // from it, and says what is wrong with one it cannot.
  const json alone = {{"host", nullptr}, {"port", nullptr}};
  auto with = [](json members, const json& more) {
    members.update(more);
    return members;
  };
  const std::string left = "the stored password is not sent to the new address: type the password for the new address";
  const Case cases[] = {
      {"Gate", "rtsp://10.0.0.7/live", 0, {{"url", "rtsp://10.0.0.7/live"}}, left, true},
      {"Gate", "rtsp://10.0.0.5:554/other", 0, {{"url", "rtsp://10.0.0.5:554/other"}}, ""},
      {"Gate", "rtsp://admin:Qx7k Wm9p@10.0.0.7/live", 0, {{"url", "rtsp://admin:Qx7k Wm9p@10.0.0.7/live"}}, ""},
      {"Porch", "http://admin:Qx7k Wm9p@10.0.0.9:8080/onvif/device_service", 0,
       with({{"url", "http://admin:Qx7k Wm9p@10.0.0.9:8080/onvif/device_service"}}, alone),
       "Warning: camera \"Porch\" did not answer at http://admin:REDACTED@10.0.0.9:8080/onvif/device_service;"},
      {"Porch", "http://10.0.0.9:8080/onvif/device_service", 0,
       with({{"url", "http://10.0.0.9:8080/onvif/device_service"}}, alone),
       "Warning: camera \"Porch\" did not answer at http://10.0.0.9:8080/onvif/device_service; the address is "
       "saved all the same\n"},
      {"Porch", "https://10.0.0.9", 0, with({{"url", "https://10.0.0.9"}}, alone), ""},
      {"Porch", "rtsp://10.0.0.1/live", 6, with({{"url", "rtsp://10.0.0.1/live"}}, alone),
       "Error: API error 400: --url \"rtsp://10.0.0.1/live\" uses rtsp://\nHint: change a "
       "stream with 'brisol cameras profiles update <profile> --url <url>'"},
      {"Yard", "rtsp://10.0.0.7/live", 6, nullptr, "camera \"Yard\" is pulled from 2 addresses, one per stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.camera + " " + c.url);
    d.server.ClearRequests();
    auto r = d.Run({"cameras", "update", c.camera, "--url", c.url});
    EXPECT_EQ(r.code, c.code) << r.err;
    if (!c.said.empty()) {
      EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.err.find(left) != std::string::npos, c.password_left) << r.err;
    EXPECT_EQ(r.err.find("Wm9p"), std::string::npos) << r.err;
    std::optional<json> sent;
    for (const auto& req : d.server.Requests()) {
      if (req.method == "PUT") sent = json::parse(req.body);
    }
    ASSERT_EQ(sent.has_value(), !c.sent.is_null());
    for (const auto& [key, value] : c.sent.items()) EXPECT_EQ(sent->value(key, json()), value) << key;
  }
}

TEST(CliCommands, LoginStoresPrivateCredentialsAndLogoutRemovesThem) {
  std::atomic<bool> has_hub{false};
  FakeDaemon d([&](const RecordedRequest& r) {
    if (r.path == "/api/v1/auth/cli-token" && r.method == "POST") {
      auto body = json::parse(r.body);
      if (body["password"] != "pw secret") return JSONReply(401, {{"error", "invalid credentials"}});
      return JSONReply(200, {{"token", "tok-123"}});
    }
    if (r.path == "/api/v1/hubs/current") {
      return has_hub ? JSONReply(200, {{"id", "h1"}, {"name", "Home"}}) : JSONReply(404, {{"error", "no hub"}});
    }
    if (r.path == "/api/v1/hubs" && r.method == "POST") {
      has_hub = true;
      return JSONReply(201, {{"id", "h1"}, {"name", "Home"}});
    }
    return JSONReply(200, json::object());
  });
  const std::string creds = d.dir.Join("data/credentials.json");
  {
    std::ofstream(creds) << "{}";
  }
  ::chmod(creds.c_str(), 0644);

  // A wrong password: signing in again with it is no remedy.
  auto bad = d.Run({"auth", "login", "--email", "a@b.c", "--password-stdin"}, "wrong\n");
  EXPECT_EQ(bad.code, 4);
  EXPECT_EQ(bad.err,
            "Error: API error 401: invalid credentials\n"
            "Hint: check the e-mail address and password (those of the hub's account)\n");
  auto bad_json = d.Run({"auth", "login", "--email", "a@b.c", "--password-stdin", "--json"}, "wrong\n");
  EXPECT_EQ(bad_json.code, 4);
  EXPECT_EQ(json::parse(bad_json.err).value("hint", ""),
            "check the e-mail address and password (those of the hub's account)");
  EXPECT_EQ(bad.err.find("auth login"), std::string::npos);
  auto ok = d.Run({"--debug", "auth", "login", "--email", "a@b.c", "--password-stdin", "--hub-name", "Home"},
                  "pw secret\r\n");
  ASSERT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out, "Logged in as a@b.c. Token stored.\nCreated hub \"Home\".\n");
  EXPECT_EQ(testing::ReadFile(creds), R"({"token":"tok-123","email":"a@b.c"})");
  struct stat st{};
  ASSERT_EQ(::stat(creds.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& text : {ok.out, ok.err, bad.out, bad.err}) {
    EXPECT_EQ(text.find("tok-123"), std::string::npos);
    EXPECT_EQ(text.find("pw secret"), std::string::npos);
  }
  // The usage event went out once, with the new token.
  int events = 0;
  for (const auto& r : d.server.Requests()) {
    if (r.path == "/api/v1/analytics/events") {
      ++events;
      EXPECT_EQ(r.Header("Authorization"), "Bearer tok-123");
      EXPECT_EQ(json::parse(r.body)["properties"]["command"], "auth login");
    }
  }
  EXPECT_EQ(events, 1);

  auto who = d.Run({"auth", "whoami"});
  EXPECT_EQ(d.server.LastRequest().Header("Authorization"), "Bearer tok-123");
  auto out = d.Run({"auth", "logout", "--json"});
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.out, "{\n  \"status\": \"logged out\"\n}\n");
  EXPECT_FALSE(fs::exists(creds));

  auto no_email = d.Run({"auth", "login", "--json", "--password", "x"});
  EXPECT_EQ(no_email.code, 2);
  EXPECT_NE(no_email.err.find("--email is required"), std::string::npos);
}

// `hub create` makes the hub of an installation that has none; it never
// renames the one there is.
TEST(CliCommands, HubCreateLeavesAnExistingHubAlone) {
  std::atomic<bool> has_hub{true};
  FakeDaemon d([&](const RecordedRequest& r) {
    if (r.path == "/api/v1/hubs/current") {
      return has_hub ? JSONReply(200, {{"id", "h1"}, {"name", "Home"}})
                     : JSONReply(404, {{"message", "No hub found for this installation"}});
    }
    if (r.path == "/api/v1/hubs" && r.method == "POST") return JSONReply(200, {{"id", "h1"}, {"name", "Cabin"}});
    return JSONReply(200, json::object());
  });
  auto taken = d.Run({"hub", "create", "--name", "Cabin"});
  EXPECT_EQ(taken.code, 6);
  EXPECT_EQ(taken.out, "");
  EXPECT_NE(taken.err.find("Error: this installation already has its hub \"Home\" (h1) \u2014 rename it with "
                           "'brisol hub update --name <name>'"),
            std::string::npos)
      << taken.err;
  for (const auto& r : d.server.Requests()) EXPECT_NE(r.method, "POST") << r.path;

  has_hub = false;
  auto made = d.Run({"hub", "create", "--name", "Cabin"});
  EXPECT_EQ(made.code, 0) << made.err;
  EXPECT_EQ(made.out, "Created hub Cabin (h1)\n");
  EXPECT_EQ(json::parse(d.server.LastRequest().body), (json{{"name", "Cabin"}}));
}

// `status` says how many event clips wait for their render and how late the
// oldest is, and how many were given up; a hub that does not tell (no
// session, an older daemon) is shown as before.
TEST(CliCommands, StatusSaysHowManyClipsWaitForTheirRender) {
  std::atomic<bool> told{true};
  std::atomic<int> waiting{3};
  FakeDaemon d([&](const RecordedRequest& r) {
    if (r.path == "/api/v1/health") return JSONReply(200, {{"version", "0.1.0"}, {"uptimeSeconds", 12}});
    if (r.path == "/api/v1/system/renders" && told) {
      return JSONReply(200, {{"waiting", waiting.load()},
                             {"rendering", 2},
                             {"oldestLateSeconds", 750},
                             {"waitingBytes", 325058560},
                             {"budgetBytes", 4294967296},
                             {"givenUp", 1}});
    }
    return JSONReply(401, {{"error", "Unauthorized"}});
  });
  const std::string running =
      fmt::format("Running (pid {}, port {}, version 0.1.0, up 12s)\n", ::getpid(), d.server.Port());
  auto text = d.Run({"status"});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(
      text.out,
      running +
          "Clip renders: 3 waiting (2 rendering now), the oldest ended 12m30s ago (segments 310.0 MB of a 4096.0 MB "
          "budget); 1 given up since the hub started, see the log\n");
  auto status = json::parse(d.Run({"status", "--json"}).out);
  EXPECT_EQ(status["clipRenders"]["waiting"], 3);
  EXPECT_EQ(status["clipRenders"]["oldestLateSeconds"], 750);
  EXPECT_EQ(status["clipRenders"]["givenUp"], 1);

  waiting = 0;
  EXPECT_EQ(d.Run({"status"}).out,
            running + "Clip renders: none waiting; 1 given up since the hub started, see the log\n");
  told = false;
  EXPECT_EQ(d.Run({"status"}).out, running);
  EXPECT_FALSE(json::parse(d.Run({"status", "--json"}).out).contains("clipRenders"));
}

// The text forms say what the JSON forms hold and what the hub does.
TEST(CliCommands, TextFormsMatchTheHub) {
  FakeDaemon d([](const RecordedRequest& r) {
    if (r.path == "/api/v1/health") return JSONReply(200, {{"version", "0.1.0"}, {"uptimeSeconds", 12}});
    if (r.path == "/api/v1/users/profile") return JSONReply(401, {{"error", "Unauthorized"}});
    if (r.path == "/api/v1/support/logs") return JSONReply(200, {{"reference", "logs/ref-1"}, {"sizeBytes", 24576}});
    if (r.path == "/api/v1/profiles") {
      return JSONReply(
          200, json::array(
                   {{{"id", "p1"}, {"name", "Main"}, {"channelId", "c1"}, {"transport", "udp"}, {"url", "rtsp://a"}}}));
    }
    if (r.path == "/api/v1/profiles/p1") {
      return JSONReply(
          200, {{"id", "p1"}, {"name", "Main"}, {"channelId", "c1"}, {"transport", "udp"}, {"url", "rtsp://a"}});
    }
    return JSONReply(404, {{"error", "not found"}});
  });
  // --verbose shows its diagnostics in the text form too.
  auto status = d.Run({"status", "--verbose"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(status.out, fmt::format("Running (pid {}, port {}, version 0.1.0, up 12s)\n"
                                    "Diagnostics:\n"
                                    "  auth      failed: API error 401: Unauthorized\n"
                                    "  lockFile  ok\n",
                                    ::getpid(), d.server.Port()));
  EXPECT_EQ(d.Run({"status"}).out.find("Diagnostics"), std::string::npos);

  // 24 KB is not "0.0 MB".
  auto logs = d.Run({"logs", "upload"});
  EXPECT_EQ(logs.code, 0) << logs.err;
  EXPECT_EQ(logs.out, "Logs uploaded (24.0 KB).\nReference: logs/ref-1\n");
  EXPECT_EQ(json::parse(d.Run({"logs", "upload", "--json"}).out)["sizeBytes"], 24576);

  // The hub pulls every camera stream over TCP, whatever the profile says.
  auto profiles = d.Run({"cameras", "profiles", "list"});
  EXPECT_EQ(profiles.code, 0) << profiles.err;
  EXPECT_EQ(profiles.out,
            "ID  NAME  CHANNEL  TRANSPORT  URL\n"
            "p1  Main  c1       tcp        rtsp://a\n");
  auto profile = d.Run({"cameras", "profiles", "get", "Main"});
  EXPECT_NE(profile.out.find("Transport: tcp\n"), std::string::npos) << profile.out;
  EXPECT_EQ(json::parse(d.Run({"cameras", "profiles", "list", "--json"}).out)[0]["transport"], "udp");
}

TEST(CliCommands, UpdatesSendOnlyGivenFlags) {
  json saved;
  FakeDaemon d([&](const RecordedRequest& r) {
    if (r.method == "PUT") {
      saved = json::parse(r.body);
      return JSONReply(200, saved);
    }
    if (r.path == "/api/v1/config/") {
      return JSONReply(200, {{"autoUpdateEnabled", true}, {"timeFormat", "24h"}, {"autoUpdateTime", "03:00"}});
    }
    return Inventory(r);
  });
  auto set = d.Run({"settings", "set", "--auto-update=false"});
  ASSERT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(saved["autoUpdateEnabled"], false);
  EXPECT_EQ(saved["timeFormat"], "24h");
  EXPECT_NE(set.out.find("autoUpdateEnabled:             no\n"), std::string::npos) << set.out;

  auto ch = d.Run({"hub", "channels", "update", "Front Door", "--recording=false", "--snapshot-interval", "0"});
  ASSERT_EQ(ch.code, 0) << ch.err;
  EXPECT_EQ(ch.out, "Updated hub channel Front Door (hc-1)\n");
  EXPECT_EQ(saved["isDeviceRecordingEnabled"], false);
  EXPECT_EQ(saved["snapshotIntervalSeconds"], 0);
  EXPECT_FALSE(saved.contains("isMotionDetectionEnabled"));
}

// An update without a flag changes nothing and says which flags there
// are, asking the hub nothing; a blank name is refused before anything is
// sent; the hub's refusal names the flag, not the member of its records.
TEST(CliCommands, UpdatesWithoutAChangeAreRefusedAndRefusalsNameTheFlag) {
  json refusal;
  FakeDaemon d([&](const RecordedRequest& r) {
    if (r.method == "PUT") return JSONReply(400, refusal);
    if (r.path == "/api/v1/config/hub-channels/hc-1") {
      return JSONReply(200, {{"hubChannelId", "hc-1"}, {"motionDetection", {{"varThreshold", 16}}}});
    }
    if (r.path == "/api/v1/hubs/current") return JSONReply(200, {{"id", "h1"}, {"name", "Home"}});
    return Inventory(r);
  });
  const std::vector<std::vector<std::string>> unchanged = {
      {"cameras", "update", "Cam A"},
      // A blank address is no address: it changes nothing.
      {"cameras", "update", "Cam A", "--url", ""},
      {"cameras", "update", "Cam A", "--url", "  "},
      {"motion", "set", "Front Door"},
      {"hub", "update"},
      {"hub", "channels", "update", "Front Door"},
      {"hub", "profiles", "update", "Main"},
      {"cameras", "profiles", "update", "Main"},
  };
  for (const auto& args : unchanged) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    d.server.ClearRequests();
    auto r = d.Run(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("nothing to update \u2014 pass --"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(d.server.RequestCount(), 0u);
  }
  // A blank beside a change is refused before anything is sent.
  const std::vector<std::pair<std::vector<std::string>, std::string>> blanks = {
      {{"cameras", "update", "Cam A", "--name", ""}, "--name is required"},
      {{"cameras", "update", "Cam A", "--name", "   "}, "--name is required"},
      {{"cameras", "update", "Cam A", "--name", "Gate", "--url", " "}, "--url is required"},
  };
  for (const auto& [args, said] : blanks) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    d.server.ClearRequests();
    auto r = d.Run(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
    EXPECT_EQ(d.server.RequestCount(), 0u);
  }
  struct Case {
    std::vector<std::string> args;
    json refusal;
    std::string said;
  };
  const Case cases[] = {
      {{"motion", "set", "Front Door", "--var-threshold", "500"},
       {{"error", "VALIDATION_ERROR"},
        {"message", "VarThreshold must be between 1 and 100"},
        {"field", "motionDetection.varThreshold"}},
       "Error: API error 400: --var-threshold must be between 1 and 100\n"},
      {{"hub", "channels", "update", "Front Door", "--snapshot-interval", "0"},
       {{"message", "snapshotIntervalSeconds must be between 1 and 3600"},
        {"status", "error"},
        {"field", "snapshotIntervalSeconds"}},
       "Error: API error 400: --snapshot-interval must be between 1 and 3600\n"},
      {{"cameras", "update", "Cam A", "--url", "http://10.0.0.5/video"},
       {{"message", "Invalid update request: url \"http://10.0.0.5/video\" uses http://"},
        {"status", "error"},
        {"field", "url"}},
       "Error: API error 400: --url \"http://10.0.0.5/video\" uses http://\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    refusal = c.refusal;
    auto r = d.Run(c.args);
    EXPECT_EQ(r.code, 6);
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
  }
}

// A record someone else saved between the command's read and its save is
// read and edited again: the save goes out over what is there now.
TEST(CliCommands, AnUpdateOfARecordSavedMeanwhileIsMadeAgainOnTopOfIt) {
  json stored = kHubChannels[0];
  stored["revision"] = 7;
  std::vector<json> puts;
  std::vector<std::string> named;
  FakeDaemon d([&](const RecordedRequest& r) {
    if (r.path == "/api/v1/hub-channels/hc-1" && r.method == "PUT") {
      puts.push_back(json::parse(r.body));
      named.push_back(r.Header("If-Match"));
      if (puts.size() == 1) {
        // Someone else turned recording off meanwhile.
        stored["isDeviceRecordingEnabled"] = false;
        stored["revision"] = 8;
        return JSONReply(
            409, {{"message", "changed"}, {"status", "error"}, {"code", "record_changed"}, {"current", stored}});
      }
      stored = puts.back();
      return JSONReply(200, stored);
    }
    if (r.path == "/api/v1/hub-channels/hc-1") return JSONReply(200, stored);
    return Inventory(r);
  });
  auto r = d.Run({"hub", "channels", "update", "Front Door", "--name", "Gate"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(named, (std::vector<std::string>{"\"7\"", "\"8\""}));
  EXPECT_EQ(puts[1]["name"], "Gate");
  EXPECT_EQ(puts[1]["isDeviceRecordingEnabled"], false);
}

// A transport the profile's record cannot hold is refused before anything
// is asked of the hub, naming the ones it can.
// A stream moved to another scheme, host or port without a password of its
// own leaves the camera's stored password behind: the command says so.
TEST(CliCommands, AStreamMovedElsewhereAsksForThePassword) {
  const json profile{{"id", "p1"}, {"name", "Main"}, {"channelId", "c1"}, {"url", "rtsp://admin:******@10.0.0.5/live"}};
  FakeDaemon d([&](const RecordedRequest& r) {
    if (r.path == "/api/v1/profiles") return JSONReply(200, json::array({profile}));
    if (r.method == "PUT") return JSONReply(200, json::parse(r.body));
    if (r.path == "/api/v1/profiles/p1") return JSONReply(200, profile);
    return JSONReply(404, {{"error", "not found"}});
  });
  const std::pair<std::string, bool> cases[] = {
      {"rtsp://admin:******@10.0.0.5:554/sub", false},
      {"rtsp://admin:******@10.0.0.6/live", true},
      {"rtsps://10.0.0.5/live", true},
      {"rtsp://admin:Qx7k@10.0.0.6/live", false},
  };
  for (const auto& [url, told] : cases) {
    auto r = d.Run({"cameras", "profiles", "update", "Main", "--url", url});
    EXPECT_EQ(r.code, 0) << url << r.err;
    EXPECT_EQ(r.err.find("type the password for the new address") != std::string::npos, told) << url << r.err;
    EXPECT_EQ(r.err.find("Qx7k"), std::string::npos) << r.err;
  }
}

TEST(CliCommands, ProfileTransportIsChecked) {
  const json profile{{"id", "p1"}, {"name", "Main"}, {"channelId", "c1"}, {"transport", "udp"}, {"url", "rtsp://a"}};
  json saved;
  FakeDaemon d([&](const RecordedRequest& r) {
    if (r.path == "/api/v1/profiles") return JSONReply(200, json::array({profile}));
    if (r.method == "PUT") {
      saved = json::parse(r.body);
      return JSONReply(200, saved);
    }
    if (r.path == "/api/v1/profiles/p1") return JSONReply(200, profile);
    return JSONReply(404, {{"error", "not found"}});
  });
  for (const char* bad : {"UDP", "foo", ""}) {
    d.server.ClearRequests();
    auto r = d.Run({"cameras", "profiles", "update", "Main", "--transport", bad});
    EXPECT_EQ(r.code, 6) << bad << r.err;
    EXPECT_EQ(r.out, "") << bad;
    EXPECT_NE(r.err.find(fmt::format("Error: --transport \"{}\" is not a transport: use udp or tcp", bad)),
              std::string::npos)
        << r.err;
    EXPECT_EQ(d.server.RequestCount(), 0u) << bad;
  }
  for (const char* good : {"tcp", "udp"}) {
    auto r = d.Run({"cameras", "profiles", "update", "Main", "--transport", good});
    EXPECT_EQ(r.code, 0) << good << r.err;
    EXPECT_EQ(saved["transport"], good);
  }
}

// With a camera, only that camera's channels are listed.
TEST(CliCommands, ChannelsOfOneCamera) {
  const json channels = json::array({{{"id", "c1"}, {"name", "Front"}, {"deviceId", "dev-1"}},
                                     {{"id", "c2"}, {"name", "Back left"}, {"deviceId", "dev-2"}},
                                     {{"id", "c3"}, {"name", "Back right"}, {"deviceId", "dev-2"}}});
  FakeDaemon d([&](const RecordedRequest& r) {
    if (r.path == "/api/v1/channels") return JSONReply(200, channels);
    return Inventory(r);
  });
  auto all = d.Run({"cameras", "channels", "list"});
  ASSERT_EQ(all.code, 0) << all.err;
  EXPECT_EQ(all.out,
            "ID  NAME        DEVICE\n"
            "c1  Front       dev-1\n"
            "c2  Back left   dev-2\n"
            "c3  Back right  dev-2\n");
  for (const char* camera : {"Cam B", "dev-2"}) {
    auto one = d.Run({"cameras", "channels", "list", camera});
    ASSERT_EQ(one.code, 0) << camera << one.err;
    EXPECT_EQ(one.out,
              "ID  NAME        DEVICE\n"
              "c2  Back left   dev-2\n"
              "c3  Back right  dev-2\n")
        << camera;
  }
  auto json_one = json::parse(d.Run({"cameras", "channels", "ls", "Front Door", "--json"}).out);
  EXPECT_EQ(json_one, json::array({channels[0]}));
  auto missing = d.Run({"cameras", "channels", "list", "Porch camera"});
  EXPECT_EQ(missing.code, 5);
  EXPECT_NE(missing.err.find("no item matches \"Porch camera\" \u2014 run 'brisol cameras list'"), std::string::npos)
      << missing.err;
  auto two = d.Run({"cameras", "channels", "list", "Cam A", "Cam B"});
  EXPECT_EQ(two.code, 2);
  EXPECT_NE(two.err.find("accepts at most 1 arg(s), received 2"), std::string::npos) << two.err;
}

TEST(CliCommands, SlowAnswerIsATimeOutNotAStoppedDaemon) {
  FakeDaemon d([](const RecordedRequest&) {
    return CannedReply{.status = 200, .body = "{}", .delay = std::chrono::seconds(40)};
  });
  // Built directly so the limit can be short.
  client::Client direct;
  direct.BaseURL = "http://127.0.0.1:" + std::to_string(d.server.Port());
  direct.Timeout = std::chrono::milliseconds(300);
  auto st = direct.Do("POST", "/api/v1/sync", nullptr, nullptr);
  ASSERT_FALSE(st);
  EXPECT_FALSE(Is(st.error(), client::ErrDaemonNotRunning));
  EXPECT_EQ(st.error().Message(), "timed out waiting for the hub (300ms)");
  EXPECT_EQ(cli::ExitCodeFor(&st.error()), 1);
}

TEST(CliClient, StreamsKeepOnlyObjectRecords) {
  FakeDaemon d([](const RecordedRequest& r) {
    if (r.path == "/bad") return CannedReply{.status = 400, .body = "{\"error\":\"nope\"}\n"};
    return CannedReply{.status = 200, .body = "\x1e{\"a\":1}\n\nplain words\r\n\x1e{\"a\":2}\x1e\r\n{\"a\":3}"};
  });
  client::Client c;
  c.BaseURL = "http://127.0.0.1:" + std::to_string(d.server.Port());
  std::vector<std::string> got;
  auto st = c.DoStream(Ctx::Background(), "/s", [&](std::string_view rec) -> Status {
    got.emplace_back(rec);
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(got, (std::vector<std::string>{"{\"a\":1}", "{\"a\":2}", "{\"a\":3}"}));
  auto bad = c.DoStream(Ctx::Background(), "/bad", [](std::string_view) { return Ok(); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "API error 400: nope");
}

TEST(CliClient, NameMatching) {
  const json items = json::array({{{"id", "a"}, {"name", "B"}},
                                  {{"id", "b"}, {"name", "x"}},
                                  {{"id", "c"}, {"name", "X"}},
                                  {{"id", "d"}, {"name", "Caf\u00e9"}}});
  auto names = [](const json& i) -> std::vector<std::string> { return {cli::Str(i, "name")}; };
  EXPECT_EQ(*client::MatchID(items, "b", "", names), "b");  // the id wins over a's name
  EXPECT_EQ(*client::MatchID(items, "CAF\u00c9", "", names), "d");
  auto amb = client::MatchID(items, "x", "", names);
  ASSERT_FALSE(amb);
  EXPECT_EQ(amb.error().Message(), "\"x\" is ambiguous \u2014 matches 2 items: b (x), c (X)");
  EXPECT_EQ(cli::ExitCodeFor(&amb.error()), 6);
  auto none = client::MatchID(items, "A", "", names);  // an id only ignoring case: no match
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no item matches \"A\"");
}

TEST(CliOutput, GoldenTexts) {
  const json v = json::parse(R"({"z":1,"a":"<b>&","m":[1.5,1700000000000,1e-7,2.0,1e21],"e":{},"l":[]})");
  EXPECT_EQ(cli::JSONText(v),
            "{\n  \"a\": \"\\u003cb\\u003e\\u0026\",\n  \"e\": {},\n  \"l\": [],\n  \"m\": [\n    1.5,\n"
            "    1700000000000,\n    1e-7,\n    2,\n    1e+21\n  ],\n  \"z\": 1\n}\n");
  EXPECT_EQ(cli::TableText({"ID", "NAME"}, {{"1", "caf\u00e9"}, {"22", ""}}), "ID  NAME\n1   caf\u00e9\n22  \n");
  EXPECT_EQ(cli::TableText({"A", "B"}, {}), "A  B\n");
  // Columns by the width a terminal gives each character: an emoji or a
  // CJK character takes two cells, a joiner or a variation selector none.
  EXPECT_EQ(cli::TableText({"NAME", "ID"}, {{"Porch \U0001F4F7", "1"}, {"\u9580", "2"}, {"\u2764\ufe0f", "3"}}),
            "NAME      ID\nPorch \U0001F4F7  1\n\u9580        2\n\u2764\ufe0f        3\n");
  const json o = json::parse(R"({"i":60,"f":60.0,"h":12.5,"big":1234567.5,"tiny":0.00001,"n":null,"s":"x"})");
  EXPECT_EQ(cli::NumStr(o, "i"), "60");
  EXPECT_EQ(cli::NumStr(o, "f"), "60");
  EXPECT_EQ(cli::NumStr(o, "h"), "12.5");
  EXPECT_EQ(cli::NumStr(o, "big"), "1.2345675e+06");
  EXPECT_EQ(cli::NumStr(o, "tiny"), "1e-05");
  EXPECT_EQ(cli::NumStr(o, "n"), "-");
  EXPECT_EQ(cli::NumStr(o, "missing"), "-");
  EXPECT_EQ(cli::HumanBytes(1023), "1023 B");
  EXPECT_EQ(cli::HumanBytes(1536), "1.5 KB");
  EXPECT_EQ(cli::HumanBytes(1048576), "1.0 MB");
  EXPECT_EQ(cli::HumanBytes(1073741824), "1.0 GB");
  std::string half = "[";
  for (int i = 0; i < 15; ++i) half += "\u2588";
  for (int i = 0; i < 15; ++i) half += "\u2591";
  EXPECT_EQ(cli::RenderBar(30, 50.0), half + "]");
  EXPECT_EQ(cli::RenderBar(30, 3.2).find("\u2588"), std::string::npos);
}

TEST(CliOutput, SelectionsAndDurations) {
  EXPECT_EQ(*cli::ParseSelection("3,1,3", 3), (std::vector<int>{3, 1}));
  EXPECT_EQ(*cli::ParseSelection(" A ", 2), (std::vector<int>{1, 2}));
  EXPECT_TRUE(cli::ParseSelection("", 2)->empty());
  for (const char* bad : {"0", "4", "b", "1,,2"}) EXPECT_FALSE(cli::ParseSelection(bad, 3)) << bad;
  EXPECT_EQ(*cli::ParseDuration("1m30s"), std::chrono::seconds(90));
  EXPECT_EQ(*cli::ParseDuration("250ms"), std::chrono::milliseconds(250));
  EXPECT_FALSE(cli::ParseDuration("5"));
}

}  // namespace
}  // namespace brisol

namespace brisol {
namespace {

TEST(CliCommands, MotionAndProcessingWriteOnlyWhatWasAsked) {
  std::vector<json> puts;
  FakeDaemon d([&](const testing::RecordedRequest& r) {
    if (r.method == "PUT") {
      puts.push_back(json::parse(r.body));
      return JSONReply(200, {{"message", "ok"}});
    }
    if (r.path == "/api/v1/config/hub-channels/hc-1") {
      return JSONReply(200, {{"hubChannelId", "hc-1"},
                             {"motionDetection", {{"enabled", true}, {"varThreshold", 16}, {"history", 500}}}});
    }
    if (r.path == "/api/v1/config/event-recording") return JSONReply(200, {{"enabled", true}, {"maxSegments", 12}});
    return Inventory(r);
  });
  auto bad = d.Run({"motion", "mask", "set", "Front Door", "--zones", "13,0,4,4"});
  EXPECT_EQ(bad.code, 6);
  EXPECT_NE(bad.err.find("zone \"13,0,4,4\" exceeds the 16x16 grid"), std::string::npos) << bad.err;
  EXPECT_EQ(d.server.RequestCount(), 0u);

  auto set = d.Run({"motion", "set", "Front Door", "--var-threshold", "12"});
  ASSERT_EQ(set.code, 0) << set.err;
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_FALSE(puts[0]["motionDetection"].contains("enabled"));
  EXPECT_EQ(puts[0]["motionDetection"]["varThreshold"], 12);
  EXPECT_TRUE(puts[0]["frameCapture"].is_object());
  EXPECT_NE(set.out.find("enabled:                       yes\n"), std::string::npos) << set.out;
  EXPECT_NE(set.out.find("varThreshold:                  12\n"), std::string::npos) << set.out;

  // Without a flag the settings go back as they were (the hub restarts the
  // services concerned).
  auto none = d.Run({"processing", "events", "set", "--json"});
  ASSERT_EQ(none.code, 0) << none.err;
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[1], json({{"enabled", true}, {"maxSegments", 12}}));
  EXPECT_EQ(json::parse(none.out), puts[1]);
  EXPECT_NE(none.err.find("Event recording configuration saved."), std::string::npos) << none.err;
  auto off = d.Run({"processing", "events", "set", "--enabled=false"});
  ASSERT_EQ(off.code, 0) << off.err;
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_EQ(puts[2]["enabled"], false);
  EXPECT_EQ(puts[2]["maxSegments"], 12);
}

// An argument is any word, even one that names a command elsewhere in the
// tree; only the leading words name the command.
TEST(CliCommands, ArgumentsThatAreCommandWords) {
  const json devices = json::array({{{"id", "dev-r"}, {"name", "reset"}, {"deviceType", "stream"}},
                                    {{"id", "dev-s"}, {"name", "status"}, {"deviceType", "stream"}}});
  const json channels = json::array({{{"id", "hc-s"}, {"name", "status"}, {"deviceId", "dev-s"}}});
  FakeDaemon d([&](const testing::RecordedRequest& r) {
    if (r.path == "/api/v1/devices") return JSONReply(200, devices);
    if (r.path == "/api/v1/hub-channels") return JSONReply(200, channels);
    if (r.path == "/api/v1/devices/dev-r" && r.method == "GET") return JSONReply(200, devices[0]);
    if (r.path == "/api/v1/devices/dev-r") return JSONReply(200, {{"message", "Device deleted successfully"}});
    if (r.path == "/api/v1/config/hub-channels/hc-s") return JSONReply(200, {{"hubChannelId", "hc-s"}});
    return JSONReply(404, {{"error", "not found"}});
  });
  struct Case {
    std::vector<std::string> args;
    std::string method, path;
  } cases[] = {
      {{"cameras", "get", "reset", "--json"}, "GET", "/api/v1/devices/dev-r"},
      {{"--json", "cameras", "get", "--", "reset"}, "GET", "/api/v1/devices/dev-r"},
      {{"cameras", "delete", "reset", "--yes"}, "DELETE", "/api/v1/devices/dev-r"},
      {{"motion", "get", "status", "-o", "json"}, "GET", "/api/v1/config/hub-channels/hc-s"},
  };
  for (const auto& c : cases) {
    d.server.ClearRequests();
    auto r = d.Run(c.args);
    EXPECT_EQ(r.code, 0) << c.args[2] << r.err;
    auto reqs = d.server.Requests();
    EXPECT_TRUE(
        std::any_of(reqs.begin(), reqs.end(), [&](const auto& q) { return q.method == c.method && q.path == c.path; }))
        << c.method << " " << c.path;
  }
  auto two = d.Run({"cameras", "get", "reset", "extra"});
  EXPECT_EQ(two.code, 2);
  EXPECT_NE(two.err.find("accepts 1 arg(s), received 2"), std::string::npos) << two.err;
  auto group = d.Run({"cameras", "reset"});
  EXPECT_EQ(group.code, 2);
  EXPECT_NE(group.err.find("unknown command \"reset\" for \"brisol cameras\""), std::string::npos) << group.err;
  auto root = d.Run({"frobnicate"});
  EXPECT_EQ(root.code, 2);
  EXPECT_NE(root.err.find("unknown command \"frobnicate\" for \"brisol\""), std::string::npos) << root.err;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--bogus"}, {"cameras", "--bogus"}, {"cameras", "list", "--bogus"}}) {
    auto flag = d.Run(args);
    EXPECT_EQ(flag.code, 2) << args.back();
    EXPECT_NE(flag.err.find("unknown flag: --bogus"), std::string::npos) << flag.err;
  }
}

TEST(CliHelp, UseLinesChildrenAndGlobalFlags) {
  testing::FakeDaemon d(nullptr);
  auto get = d.Run({"cameras", "get", "--help"});
  ASSERT_EQ(get.code, 0) << get.err;
  EXPECT_TRUE(get.out.starts_with("Show a camera by ID or name\n\nUsage:\n  brisol cameras get <id|name> [flags]\n"))
      << get.out;
  EXPECT_NE(get.out.find("Aliases:\n  get, show\n"), std::string::npos) << get.out;
  EXPECT_NE(get.out.find("Examples:\n  brisol cameras get \"Front Door\"\n"), std::string::npos) << get.out;
  const size_t global = get.out.find("Global Flags:\n");
  ASSERT_NE(global, std::string::npos) << get.out;
  for (const char* flag : {"--json", "-y, --yes", "-o, --output string", "--debug", "-q, --quiet"}) {
    EXPECT_NE(get.out.find(flag, global), std::string::npos) << flag;
  }
  EXPECT_EQ(d.Run({"help", "cameras", "get"}).out, get.out);
  EXPECT_EQ(d.Run({"camera", "show", "-h"}).out, get.out);

  struct Case {
    std::vector<std::string> args;
    std::string usage;
  } cases[] = {
      {{"recordings", "download", "--help"}, "  brisol recordings download <assetId> [--dest <path>] [flags]\n"},
      {{"update", "--help"}, "  brisol update [track] [flags]\n  brisol update [command]\n"},
      {{"motion", "mask", "set", "--help"}, "  brisol motion mask set <id|name> --zones \"x,y,w,h[;...]\" [flags]\n"},
      {{"hub", "channels", "--help"}, "Usage:\n  brisol hub channels [command]\n"},
  };
  for (const auto& c : cases) {
    auto r = d.Run(c.args);
    EXPECT_EQ(r.code, 0) << c.args[0];
    EXPECT_NE(r.out.find(c.usage), std::string::npos) << r.out;
  }

  // Children in name order, and how to learn more.
  auto group = d.Run({"help", "cameras"});
  ASSERT_EQ(group.code, 0) << group.err;
  std::vector<size_t> children;
  for (const char* name : {"add", "assign", "channels", "delete", "discover", "get", "list", "profiles", "update"}) {
    const size_t at = group.out.find("\n  " + std::string(name) + " ");
    EXPECT_NE(at, std::string::npos) << name;
    children.push_back(at);
  }
  EXPECT_TRUE(std::is_sorted(children.begin(), children.end())) << group.out;
  EXPECT_NE(group.out.find("Use \"brisol cameras [command] --help\" for more information about a command."),
            std::string::npos);
  EXPECT_EQ(d.Run({"cameras"}).out, group.out);

  auto root = d.Run({"--help"});
  EXPECT_TRUE(root.out.starts_with("BriSol Hub - Video Recording Hub\n\nBriSol Hub manages IP cameras")) << root.out;
  // A flag that does nothing on this system is on no page.
  const std::string serve = d.Run({"serve", "--help"}).out;
  for (const auto& page : {root.out, get.out, serve}) {
    EXPECT_EQ(page.find("--console"), std::string::npos) << page;
    EXPECT_EQ(page.find("Windows"), std::string::npos) << page;
  }
  // Each flag says what it does.
  const size_t proxyman = serve.find("--proxyman ");
  ASSERT_NE(proxyman, std::string::npos) << serve;
  const std::string proxyman_line = serve.substr(proxyman, serve.find('\n', proxyman) - proxyman);
  EXPECT_NE(proxyman_line.find(" Send the cloud API's requests through the HTTP debugging proxy at 127.0.0.1:9090"),
            std::string::npos)
      << serve;
  EXPECT_NE(root.out.find("  serve        Start the hub daemon (same as running `brisol` with no subcommand)\n"),
            std::string::npos)
      << root.out;
  EXPECT_NE(root.out.find("  brisol [flags]\n  brisol [command]\n"), std::string::npos) << root.out;
  EXPECT_EQ(d.Run({"help"}).out, root.out);
  auto unknown = d.Run({"help", "cameras", "nope"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_NE(unknown.err.find("unknown command \"nope\" for \"brisol cameras\""), std::string::npos) << unknown.err;
  EXPECT_EQ(d.server.RequestCount(), 0u);
}

TEST(CliCommands, BashCompletionFollowsTheTree) {
  const std::string bin_dir = std::string(BRISOL_BINARY_DIR) + "/src/cmd/brisol";
  const std::string script =
      "source <(brisol completion bash); COMP_WORDS=(brisol cam); COMP_CWORD=1; _brisol; echo \"${COMPREPLY[*]}\";"
      "COMP_WORDS=(brisol cameras ''); COMP_CWORD=2; _brisol; echo \"${COMPREPLY[*]}\"";
  auto child = ChildProcess::Start(Ctx::Background(), ChildOptions{.path = "/bin/bash",
                                                                   .args = {"-c", script},
                                                                   .stdout_mode = Stdio::kPipe,
                                                                   .env = {"PATH=" + bin_dir + ":/usr/bin:/bin"}});
  ASSERT_TRUE(child);
  std::string out = Drain((*child)->StdoutFd());
  EXPECT_EQ((*child)->Wait().code, 0);
  EXPECT_TRUE(out.starts_with("cameras\n")) << out;
  for (const char* sub : {"list", "get", "add", "discover", "profiles"}) {
    EXPECT_NE(out.find(sub), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace brisol

namespace brisol {
namespace {

TEST(CliCommands, ResetRemovesTheDatabaseWithItsLogs) {
  FakeDaemon d(nullptr);
  d.lock.reset();
  const std::string db = d.dir.Join("data/default.db");
  for (const char* suffix : {"", "-wal", "-shm"}) std::ofstream(db + suffix) << "x";
  auto refused = d.Run({"reset", "--json"});
  EXPECT_EQ(refused.code, 2);
  EXPECT_TRUE(fs::exists(db));
  auto unit = d.Run({"reset", "--yes"}, "", {"BRISOL_SERVICE_UNIT=brisol-hub"});
  EXPECT_EQ(unit.code, 2);
  EXPECT_NE(unit.err.find(db + "-wal"), std::string::npos) << unit.err;
  EXPECT_TRUE(fs::exists(db));
  auto done = d.Run({"reset", "--yes", "--json"});
  ASSERT_EQ(done.code, 0) << done.err;
  EXPECT_EQ(json::parse(done.out)["databaseDeleted"], true);
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(db + suffix)) << suffix;
  auto again = d.Run({"reset", "--yes"});
  EXPECT_NE(again.out.find("Database already removed."), std::string::npos);
}

TEST(CliControl, RestartPaths) {
  std::vector<std::vector<std::string>> calls;
  auto runner = [&](std::string show) {
    return [&calls, show](const std::vector<std::string>& a) {
      calls.push_back(a);
      return cli::RunOutput{.output = a[1] == "show" ? show : ""};
    };
  };
  // The user unit restarts only the daemon it runs.
  auto ours = cli::UserUnitRestartWith(42, "brisol-hub.service", runner("ActiveState=active\nMainPID=42\n"));
  EXPECT_TRUE(ours.handled);
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"--user", "restart", "brisol-hub.service"}));
  calls.clear();
  auto other = cli::UserUnitRestartWith(42, "brisol-hub.service", runner("ActiveState=active\nMainPID=7\n"));
  EXPECT_FALSE(other.handled);
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_FALSE(
      cli::UserUnitRestartWith(42, "brisol-hub.service", runner("ActiveState=inactive\nMainPID=42\n")).handled);

  auto not_root = cli::SystemdRestartWith("brisol-hub", 1000, runner(""));
  EXPECT_TRUE(not_root.handled);
  EXPECT_EQ(not_root.error->Message(), "brisol-hub runs as a systemd service; run: sudo brisol restart");
  EXPECT_TRUE(Is(*not_root.error, cli::kErrSystemUnitNeedsRoot));
  EXPECT_FALSE(cli::SystemdRestartWith("", 0, runner("")).handled);
}

}  // namespace
}  // namespace brisol
