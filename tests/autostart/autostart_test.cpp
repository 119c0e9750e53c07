/*
 * Drives the code that writes a systemd user unit for the hub and decides whether a launch should
 * be handed to that unit. Tests that write a unit build a versioned install in a temporary
 * directory and call EnsureWith with a recorder in place of systemctl, so no real user manager is
 * touched. They then look at the unit file, the recorded commands and the returned flag. The
 * remaining tests check the pure helpers for quoting and for finding the install root.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "autostart/autostart.h"
#include "support/test_support.h"

namespace brisol::autostart {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;

// An installed build under `root`: ROOT/versions/1.2.3/bin/brisol and the
// `current` link.
std::string Install(const std::string& root) {
  const fs::path bin = fs::path(root) / "versions" / "1.2.3" / "bin";
  fs::create_directories(bin);
  testing::WriteFile((bin / "brisol").string(), "#!/bin/sh\n");
  // The execute bit matters to OddRootsPassSystemdVerification: systemd-analyze complains about a
  // command that is not executable.
  fs::permissions(bin / "brisol", fs::perms::owner_all);
  // The link target is relative, so it resolves from the directory that holds the link, whatever
  // root the test chose.
  fs::create_symlink(fs::path("versions") / "1.2.3", fs::path(root) / "current");
  // Returns the path through versions/1.2.3 and not through `current`, since InstallRoot
  // recognises the versioned layout only.
  return (bin / "brisol").string();
}

// Stands in for systemctl: records each command as one line and answers `show` from a table. The
// runner captures this object's address, so the Shim must outlive it and stay where it is.
struct Shim {
  std::map<std::string, std::string> show;  // answer of `show`
  std::vector<std::string> calls;
  autostart::Runner Run() {
    return [this](const std::vector<std::string>& args) -> Result<std::string> {
      std::string line;
      // Joins the arguments with single blanks: {"start", "brisol-hub.service"} is recorded as
      // "start brisol-hub.service".
      for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
      calls.push_back(line);
      if (args[0] == "show") {
        std::string out;
        // The map yields its keys sorted, so ActiveState comes before LoadState although the
        // command names them the other way round. The reader must go by key, not by position.
        for (const auto& [k, v] : show) out += k + "=" + v + "\n";
        return out;
      }
      return std::string();
    };
  }
};

TEST(Autostart, UnitTextGolden) {
  // ExecStart goes through `current`, so the text depends on the root alone and stays the same
  // from one version to the next.
  EXPECT_EQ(UnitText("/home/ann/.local/opt/brisol"),
            "[Unit]\n"
            "Description=BriSol Hub\n"
            "After=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/home/ann/.local/opt/brisol/current/bin/brisol\"\n"
            "Restart=on-failure\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
  // systemd expands percent specifiers, so 50% becomes 50%%. A quote or backslash in the path
  // moves it behind /usr/bin/env; there it is an argument, in which systemd would expand $HOME, so
  // the dollar is doubled too.
  EXPECT_EQ(ExecStartCommand("/a b/50%/$HOME/brisol"), "\"/a b/50%%/$HOME/brisol\"");
  EXPECT_EQ(ExecStartCommand("/a \"q\"/back\\slash/50%/$HOME"),
            "/usr/bin/env \"/a \\\"q\\\"/back\\\\slash/50%%/$$HOME\"");
}

TEST(Autostart, InstallRootOnlyForTheVersionedLayout) {
  EXPECT_EQ(InstallRoot("/opt/b/versions/1.0/bin/brisol").value_or(""), "/opt/b");
  // The refused paths are a build tree without versions/, a relative path and a binary with
  // another name in an otherwise valid layout.
  EXPECT_FALSE(InstallRoot("/work/build/release/src/cmd/brisol/brisol"));
  EXPECT_FALSE(InstallRoot("versions/1.0/bin/brisol"));
  EXPECT_FALSE(InstallRoot("/opt/b/versions/1.0/bin/hubdev"));
}

TEST(Autostart, OddRootsPassSystemdVerification) {
  if (testing::RunCommand("command -v systemd-analyze >/dev/null") != 0) GTEST_SKIP() << "no systemd-analyze";
  // The first name has a quote and a backslash and so takes the /usr/bin/env form; the second has
  // only a blank, a percent and a dollar and is run directly.
  for (const char* name : {"in st\"all\\50%$x", "in stall 50%$x"}) {
    SCOPED_TRACE(name);
    TempDir tmp;
    const std::string exe = Install(tmp.Join(name));
    Shim shim;
    ASSERT_TRUE(EnsureWith({.ExePath = exe, .ConfigHome = tmp.Join("config"), .Systemctl = shim.Run()}));
    const std::string unit = tmp.Join("config/systemd/user/brisol-hub.service");
    ASSERT_TRUE(fs::exists(unit));
    // systemd-analyze prints parse warnings on standard error while its
    // status stays 0: the check is its standard error.
    fs::create_directories(tmp.Join("run"));
    ::chmod(tmp.Join("run").c_str(), 0700);
    std::string err;
    // The order of the redirections counts: standard error first goes to the captured pipe, then
    // standard output is dropped. Swapped, both would be lost and the check would pass on nothing.
    testing::RunCommand(
        "XDG_RUNTIME_DIR='" + tmp.Join("run") + "' systemd-analyze verify --user '" + unit + "' 2>&1 >/dev/null", &err);
    // Lines about the environment (no user manager runs here) are not
    // about the unit.
    std::string about_unit;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("brisol-hub.service") != std::string::npos) about_unit += line + "\n";
    }
    EXPECT_EQ(about_unit, "");
  }
}

TEST(Autostart, RewrittenOnlyWhenTheTextChanges) {
  TempDir tmp;
  const std::string exe = Install(tmp.Join("root"));
  Shim shim;
  // The same inputs serve all three calls, so only the contents of the unit file can change the
  // outcome.
  const EnsureInputs in{.ExePath = exe, .ConfigHome = tmp.Join("config"), .Systemctl = shim.Run()};
  ASSERT_TRUE(EnsureWith(in));
  const std::string unit = tmp.Join("config/systemd/user/brisol-hub.service");
  EXPECT_EQ(shim.calls, std::vector<std::string>{"daemon-reload"});
  // Only surrounding white space differs: kept.
  testing::WriteFile(unit, "\n" + ReadFile(unit) + "\n\n");
  const auto padded = fs::last_write_time(unit);
  ASSERT_TRUE(EnsureWith(in));
  // An unchanged modification time shows that the file was not written again, and the call count
  // below that no reload was sent.
  EXPECT_EQ(fs::last_write_time(unit), padded);
  EXPECT_EQ(shim.calls.size(), 1u);
  // Another text: rewritten and reloaded.
  testing::WriteFile(unit, "[Service]\nExecStart=/elsewhere\n");
  ASSERT_TRUE(EnsureWith(in));
  EXPECT_EQ(ReadFile(unit), UnitText(tmp.Join("root")));
  EXPECT_EQ(shim.calls.size(), 2u);
}

TEST(Autostart, BuildOutsideTheRootWritesNothing) {
  TempDir tmp;
  Shim shim;
  // DesktopLaunch is set, so a refusal to hand over here comes from the path and not from the kind
  // of start.
  auto handed = EnsureWith({.ExePath = "/work/build/release/src/cmd/brisol/brisol",
                            .ConfigHome = tmp.Join("config"),
                            .DesktopLaunch = true,
                            .Systemctl = shim.Run()});
  ASSERT_TRUE(handed);
  // The outer result says that nothing failed, the inner bool whether the launch was handed to the
  // unit.
  EXPECT_FALSE(*handed);
  EXPECT_FALSE(fs::exists(tmp.Join("config")));
  EXPECT_TRUE(shim.calls.empty());
}

TEST(Autostart, HandOverTable) {
  // One start situation with the expected flag and the last systemctl command. In the first three
  // rows a single condition rules out the hand-over, and ending on daemon-reload shows that the
  // unit's state was not even queried.
  struct Case {
    const char* name;
    bool desktop, by_unit, running;
    std::map<std::string, std::string> show;
    bool handed;
    std::string last_call;
  } cases[] = {
      {"terminal start", false, false, false, {}, false, "daemon-reload"},
      {"started by the unit", true, true, false, {}, false, "daemon-reload"},
      {"another instance runs", true, false, true, {}, false, "daemon-reload"},
      {"unit unknown",
       true,
       false,
       false,
       {{"LoadState", "not-found"}, {"ActiveState", "inactive"}},
       true,
       "enable --now brisol-hub.service"},
      {"unit inactive",
       true,
       false,
       false,
       {{"LoadState", "loaded"}, {"ActiveState", "inactive"}},
       true,
       "start brisol-hub.service"},
      {"unit failed",
       true,
       false,
       false,
       {{"LoadState", "loaded"}, {"ActiveState", "failed"}},
       true,
       "start brisol-hub.service"},
      {"unit active",
       true,
       false,
       false,
       {{"LoadState", "loaded"}, {"ActiveState", "active"}},
       false,
       "show brisol-hub.service --property=LoadState,ActiveState"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string exe = Install(tmp.Join("root"));
    Shim shim;
    shim.show = c.show;
    auto handed = EnsureWith({.ExePath = exe,
                              .ConfigHome = tmp.Join("config"),
                              .StartedByUnit = c.by_unit,
                              .DesktopLaunch = c.desktop,
                              .Running = [&] { return c.running; },
                              .Systemctl = shim.Run()});
    ASSERT_TRUE(handed) << handed.error().Message();
    EXPECT_EQ(*handed, c.handed);
    // back() on an empty vector is undefined, so this has to stop the test first.
    ASSERT_FALSE(shim.calls.empty());
    EXPECT_EQ(shim.calls.back(), c.last_call);
  }
}

}  // namespace
}  // namespace brisol::autostart
