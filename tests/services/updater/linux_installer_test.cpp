// The Linux installer on a temporary install root: good archives move
// `current` and keep the previous version; hostile ones fail and write
// nothing anywhere.
#include "services/updater/linux_installer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "services/updater/tarball.h"
#include "support/test_support.h"

namespace brisol::updater {
namespace {

namespace fs = std::filesystem;
using brisol::testing::ReadFile;
using brisol::testing::TempDir;
using brisol::testing::WriteFile;
using testing::MakeTarGz;
using testing::TarEntry;

// Every path below `dir` (links not followed), with its kind.
std::set<std::string> Tree(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
    auto status = it->symlink_status();
    out.insert(it->path().string() + (fs::is_symlink(status) ? " -> " + fs::read_symlink(it->path()).string() : ""));
  }
  return out;
}

class LinuxInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = base_.Join("brisol-hub");
    for (const char* v : {"0.9.0", "1.0.0"}) {
      fs::create_directories(root_ + "/versions/" + v + "/bin");
      WriteFile(root_ + "/versions/" + v + "/bin/brisol", "old");
      fs::permissions(root_ + "/versions/" + v + "/bin/brisol", fs::perms::owner_all);
    }
    fs::create_directory_symlink("versions/1.0.0", root_ + "/current");
    fs::create_directories(base_.Join("downloads"));
  }

  std::string Exe() const { return root_ + "/versions/1.0.0/bin/brisol"; }

  Status Install(const std::string& tarball, const std::string& version, LinuxInstallerOptions options = {}) {
    const std::string path = base_.Join("downloads/update.tar.gz");
    WriteFile(path, tarball);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (options.Executable.empty()) options.Executable = Exe();
    if (options.Systemctl.empty()) options.Systemctl = "/nonexistent/systemctl";
    LinuxInstaller installer(options);
    auto done = installer.Install(Ctx::Background(), {.fd = fd, .path = path, .version = version});
    ::close(fd);
    return done;
  }

  TempDir base_;
  std::string root_;
};

TEST_F(LinuxInstallerTest, GoodUpdateMovesCurrentAndKeepsThePrevious) {
  auto done = Install(testing::GoodUpdate("1.1.0"), "1.1.0");
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(fs::read_symlink(root_ + "/current"), "versions/1.1.0");
  EXPECT_EQ(ReadFile(root_ + "/current/bin/brisol"), "#!/bin/sh\necho brisol 1.1.0\n");
  struct stat st{};
  ASSERT_EQ(::stat((root_ + "/current/bin/brisol").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // executable, without the set-id bit it came with
  EXPECT_EQ(ReadFile(root_ + "/current/lib/libx.so"), "library");
  EXPECT_EQ(ReadFile(root_ + "/current/bin/lib/libx.so.1"), "library");
  EXPECT_EQ(ReadFile(root_ + "/current/share/doc/README.copy"), "read me");
  // The version that ran stays; older ones and the staging folder go.
  EXPECT_EQ(ReadFile(root_ + "/versions/1.0.0/bin/brisol"), "old");
  EXPECT_FALSE(fs::exists(root_ + "/versions/0.9.0"));
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(root_)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"current", "versions"}));
  // Installing the same version again is refused.
  auto again = Install(testing::GoodUpdate("1.1.0"), "1.1.0", {.Executable = root_ + "/versions/1.1.0/bin/brisol"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "version 1.1.0 is already installed");
}

TEST_F(LinuxInstallerTest, HostileArchivesWriteNothing) {
  const std::string t = "brisol-hub-1.1.0/";
  const TarEntry dir{.name = t, .type = 'd'};
  const TarEntry exe{.name = t + "bin/brisol", .content = "x", .mode = 0755};
  struct Case {
    std::string what;
    std::vector<TarEntry> entries;
    std::string error;
  } cases[] = {
      {"dot-dot", {dir, exe, {.name = t + "../evil", .content = "x"}}, "climbs out of its folder"},
      {"leading dot-dot", {{.name = "../evil", .content = "x"}}, "climbs out of its folder"},
      {"absolute", {dir, exe, {.name = "/tmp/brisol-abs-evil", .content = "x"}}, "has an absolute path"},
      {"link to /etc", {dir, exe, {.name = t + "etc", .type = 'l', .link = "/etc"}}, "points outside the update"},
      {"link up", {dir, exe, {.name = t + "bin/up", .type = 'l', .link = "../../../x"}}, "points outside the update"},
      {"write through a link", {dir, {.name = t + "bin", .type = 'l', .link = "."}, exe}, "passes through a link"},
      {"link chain",
       {dir, exe, {.name = t + "d", .type = 'l', .link = "bin/.."}, {.name = t + "e", .type = 'l', .link = "d/../x"}},
       "runs through another link"},
      {"hard link out", {dir, exe, {.name = t + "pw", .type = 'h', .link = "../../etc/passwd"}}, "climbs out"},
      {"device", {dir, exe, {.name = t + "null", .type = 'c'}}, "is a device or special file"},
      {"fifo", {dir, exe, {.name = t + "pipe", .type = 'p'}}, "is a device or special file"},
      {"second top folder", {dir, exe, {.name = "other/bin/brisol", .content = "x"}}, "is outside the top folder"},
      {"file at the top", {{.name = "brisol", .content = "x"}}, "is outside the top folder"},
      {"no executable", {dir, {.name = t + "bin/brisol", .content = "x", .mode = 0644}}, "no executable bin/brisol"},
      {"empty", {}, "update archive is empty"},
  };
  WriteFile(base_.Join("downloads/update.tar.gz"), "");
  const auto before = Tree(base_.Path());
  for (const auto& c : cases) {
    auto done = Install(MakeTarGz(c.entries), "1.1.0");
    ASSERT_FALSE(done) << c.what;
    EXPECT_NE(done.error().Message().find(c.error), std::string::npos) << c.what << ": " << done.error().Message();
    EXPECT_EQ(Tree(base_.Path()), before) << c.what;
  }
  EXPECT_FALSE(fs::exists("/tmp/brisol-abs-evil"));
  EXPECT_FALSE(fs::exists(base_.Join("evil")));

  // Not a tarball at all, and an archive over the size limit.
  EXPECT_FALSE(Install("plain text, not an archive", "1.1.0"));
  auto big = Install(MakeTarGz({dir, exe, {.name = t + "blob", .content = std::string(4096, 'b')}}), "1.1.0",
                     {.MaxExtractedBytes = 1024});
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().Message().find("larger than 1024 bytes"), std::string::npos) << big.error().Message();
  EXPECT_EQ(Tree(base_.Path()), before);
  // A version that cannot name a folder.
  EXPECT_FALSE(Install(testing::GoodUpdate("1.1.0"), "../1.1.0"));
  EXPECT_EQ(Tree(base_.Path()), before);
}

TEST_F(LinuxInstallerTest, OnlyAnInstalledExecutableUpdates) {
  for (const std::string& exe : {base_.Join("build/tools/brisol"), root_ + "/versions/1.0.0/brisol",
                                 root_ + "/versions/1.0.0/bin/hubdev", std::string("/usr/bin/brisol")}) {
    LinuxInstaller installer({.Executable = exe});
    auto root = installer.InstallRoot();
    ASSERT_FALSE(root) << exe;
    EXPECT_NE(root.error().Message().find("is not an installed brisol"), std::string::npos);
  }
  EXPECT_EQ(*LinuxInstaller({.Executable = Exe()}).InstallRoot(), root_);
  EXPECT_EQ(*LinuxInstaller({.Executable = root_ + "/current/bin/brisol"}).InstallRoot(), root_);
}

TEST_F(LinuxInstallerTest, RestartsTheUserUnit) {
  const std::string shim_dir = base_.Join("shim");
  const std::string record = base_.Join("systemctl-args");
  fs::create_directories(shim_dir);
  WriteFile(shim_dir + "/systemctl", "#!/bin/sh\necho \"$@\" >> '" + record + "'\n");
  fs::permissions(shim_dir + "/systemctl", fs::perms::owner_all);
  const std::string saved_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", (shim_dir + ":" + saved_path).c_str(), 1);

  // Started by hand: nothing restarts.
  ::unsetenv("INVOCATION_ID");
  auto installer = std::make_unique<LinuxInstaller>(LinuxInstallerOptions{.Executable = Exe()});
  const std::string path = base_.Join("downloads/update.tar.gz");
  WriteFile(path, testing::GoodUpdate("1.1.0"));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(installer->Install(Ctx::Background(), {.fd = fd, .path = path, .version = "1.1.0"}));
  ::close(fd);
  EXPECT_FALSE(fs::exists(record));

  // Under the user unit: one restart request, without waiting for it.
  ::setenv("INVOCATION_ID", "0123456789abcdef0123456789abcdef", 1);
  installer =
      std::make_unique<LinuxInstaller>(LinuxInstallerOptions{.Executable = root_ + "/versions/1.1.0/bin/brisol"});
  WriteFile(path, testing::GoodUpdate("1.2.0"));
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  auto done = installer->Install(Ctx::Background(), {.fd = fd, .path = path, .version = "1.2.0"});
  ::close(fd);
  ::unsetenv("INVOCATION_ID");
  ::setenv("PATH", saved_path.c_str(), 1);
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(ReadFile(record), "--user restart --no-block brisol-hub.service\n");
  EXPECT_EQ(fs::read_symlink(root_ + "/current"), "versions/1.2.0");
  EXPECT_TRUE(fs::exists(root_ + "/versions/1.1.0"));
  EXPECT_FALSE(fs::exists(root_ + "/versions/1.0.0"));
}

}  // namespace
}  // namespace brisol::updater
