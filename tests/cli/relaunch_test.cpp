#include "cli/relaunch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/test_support.h"

namespace brisol::cli {
namespace {

namespace fs = std::filesystem;

// The program is found again as the shell found it: a name with a slash
// against the folder it was started in (not through links, so that an
// updated "current" link is followed), a bare name on PATH in order, an
// empty entry meaning that folder.
TEST(Relaunch, FindsTheProgramByTheNameItWasStartedBy) {
  testing::TempDir dir;
  for (const char* sub : {"a", "b", "work"}) fs::create_directories(dir.Join(sub));
  for (const char* file : {"b/brisol", "work/brisol"}) {
    std::ofstream(dir.Join(file)) << "#!/bin/sh\n";
    ::chmod(dir.Join(file).c_str(), 0755);
  }
  std::ofstream(dir.Join("a/brisol")) << "not executable";
  fs::create_directory_symlink(dir.Join("b"), dir.Join("current"));
  const std::string work = dir.Join("work");
  struct Case {
    const char* name;
    std::string program, path, want;
  } cases[] = {
      {"absolute, through a link", dir.Join("current/brisol"), "", dir.Join("current/brisol")},
      {"relative", "../current/./brisol", "", dir.Join("current/brisol")},
      {"on PATH, past one that cannot run", "brisol", dir.Join("a") + ":" + dir.Join("b"), dir.Join("b/brisol")},
      {"an empty PATH entry is the folder", "brisol", dir.Join("a") + "::" + dir.Join("b"), work + "/brisol"},
      {"nowhere on PATH", "brisol", dir.Join("a"), ""},
      {"no name", "", dir.Join("b"), ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(ProgramPath(tc.program, work, tc.path), tc.want);
  }
}

// A restart opens no browser; the other arguments go as they came.
TEST(Relaunch, KeepsTheArgumentsButTheBrowser) {
  const Relaunch r = Relaunch::Capture("brisol", {"serve", "--open-browser", "--env", "local", "--open-browser=true"});
  EXPECT_EQ(r.Argv(), (std::vector<std::string>{"brisol", "serve", "--env", "local"}));
}

}  // namespace
}  // namespace brisol::cli
