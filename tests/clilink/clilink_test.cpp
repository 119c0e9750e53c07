/*
 * Runs EnsureWith against real files in a temporary folder to check when the command link is
 * created, replaced or left alone. A Layout builds a small installation with a versioned binary
 * and a "current" link, and hands out the Options that name its paths. EnsureWith gets its file
 * operations as an Ops value, so a test can swap in a failing Symlink or record the hints while
 * the rest stays real. The marker file carries state between calls: after a failed attempt it
 * keeps later calls quiet unless they are forced.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "clilink/clilink.h"
#include "support/test_support.h"

namespace brisol::clilink {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

struct Layout {
  // Must stay the first member: the paths below are built from it in declaration order.
  TempDir tmp;
  std::string root = tmp.Join("root");
  std::string exe = root + "/versions/2.0.0/bin/brisol";
  std::string current = root + "/current/bin/brisol";
  std::string link = tmp.Join("home/.local/bin/brisol");
  std::string marker = tmp.Join("data/cli-link-prompted");
  Layout() {
    fs::create_directories(fs::path(exe).parent_path());
    testing::WriteFile(exe, "x");
    // The target is relative, so it resolves from the folder that holds the link, to
    // root/versions/2.0.0.
    fs::create_symlink("versions/2.0.0", root + "/current");
  }
  Options Opts(bool force = false) const {
    return Options{.ExePath = exe, .LinkPath = link, .MarkerPath = marker, .Force = force};
  }
};

TEST(CliLink, LinkTable) {
  struct Case {
    const char* name;
    std::function<void(Layout&)> prepare;
    Outcome want;
    bool points_at_current;
  } cases[] = {
      {"missing", [](Layout&) {}, Outcome::kLinked, true},
      {"already ours",
       [](Layout& l) {
         fs::create_directories(fs::path(l.link).parent_path());
         fs::create_symlink(l.current, l.link);
       },
       Outcome::kAlreadyLinked, true},
      {"another copy of the hub",
       [](Layout& l) {
         // Only the link's folder is made here; nothing creates the /opt/old target.
         fs::create_directories(fs::path(l.link).parent_path());
         fs::create_symlink("/opt/old/versions/1.0/bin/brisol", l.link);
       },
       Outcome::kLinked, true},
      {"a working link of another program",
       [](Layout& l) {
         fs::create_directories(fs::path(l.link).parent_path());
         testing::WriteFile(l.tmp.Join("other"), "x");
         // The target exists and belongs to something else, which is what separates this case from
         // the dangling one, where the link is replaced.
         fs::create_symlink(l.tmp.Join("other"), l.link);
       },
       Outcome::kLeftAlone, false},
      {"a plain file",
       [](Layout& l) {
         fs::create_directories(fs::path(l.link).parent_path());
         testing::WriteFile(l.link, "mine");
       },
       Outcome::kLeftAlone, false},
      {"dangling",
       [](Layout& l) {
         fs::create_directories(fs::path(l.link).parent_path());
         fs::create_symlink(l.tmp.Join("gone"), l.link);
       },
       Outcome::kLinked, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Layout per case, so no link or marker carries over.
    Layout l;
    c.prepare(l);
    auto got = EnsureWith(l.Opts(), RealOps());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    std::error_code ec;
    // For a plain file read_symlink sets ec and returns an empty path instead of throwing, so the
    // comparison is false. The link must hold the "current" path and not the versioned one, so it
    // still fits when "current" moves to another version.
    EXPECT_EQ(fs::read_symlink(l.link, ec).string() == l.current, c.points_at_current);
  }
}

TEST(CliLink, NotInstalledDoesNothing) {
  TempDir tmp;
  auto got = EnsureWith({.ExePath = "/work/build/debug/src/cmd/brisol/brisol",
                         .LinkPath = tmp.Join("bin/brisol"),
                         .MarkerPath = tmp.Join("marker")},
                        RealOps());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Outcome::kNotInstalled);
  // Not even the link's parent folder may be created for a binary outside an installation.
  EXPECT_FALSE(fs::exists(tmp.Join("bin")));
}

TEST(CliLink, UnwritableFolderHintsOnceThenStaysSilent) {
  Layout l;
  Ops ops = RealOps();
  ops.Symlink = [](const std::string&, const std::string& link) -> Status {
    return Unexpected(Errorf("symlink {}: Permission denied", link));
  };
  std::vector<std::string> hints;
  ops.Hint = [&](const std::string& command) { hints.push_back(command); };
  auto first = EnsureWith(l.Opts(), ops);
  ASSERT_FALSE(first);
  ASSERT_EQ(hints.size(), 1u);
  EXPECT_EQ(hints[0], LinkCommand(l.current, l.link));
  EXPECT_TRUE(fs::exists(l.marker));
  // The marker written by the first call turns this one into a success with kMarked, and no second
  // hint is given.
  auto second = EnsureWith(l.Opts(), ops);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, Outcome::kMarked);
  EXPECT_EQ(hints.size(), 1u);
  // Asked for from the menu: tried (and hinted) again.
  EXPECT_FALSE(EnsureWith(l.Opts(/*force=*/true), ops));
  EXPECT_EQ(hints.size(), 2u);
}

TEST(CliLink, CommandQuotesForTheShell) {
  // A single quote cannot be escaped within single quotes, so it closes the quoted part, adds \'
  // and opens a new one: it's becomes it'\''s.
  EXPECT_EQ(LinkCommand("/a b/it's", "/home/x/.local/bin/brisol"),
            "ln -sfn '/a b/it'\\''s' '/home/x/.local/bin/brisol'");
}

}  // namespace
}  // namespace brisol::clilink
