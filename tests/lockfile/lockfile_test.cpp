/*
 * Checks the lock on a directory by what it leaves on disk and by how a second process is treated.
 * A forked child takes the lock and records a port, then the test process tries the same directory
 * and reads the child's record from the refusal. The tests in one process follow the record in
 * hubd.json through its rewrites, its release and a failed write. The lock and the record are
 * judged apart: a killed holder frees the lock though its record stays, and a ruined record
 * doesn't free a held lock.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "lockfile/lockfile.h"
#include "support/test_support.h"

namespace brisol::lockfile {
namespace {

using brisol::testing::ReadFile;
using brisol::testing::TempDir;
using brisol::testing::WriteFile;

bool NoTempFilesLeft(const std::string& dir) {
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().ends_with(".tmp")) return false;
  }
  return true;
}

// Runs `fn` in a forked child that holds the lock until told to go.
struct LockHolder {
  pid_t pid = -1;
  int release_fd = -1;
  explicit LockHolder(const std::string& dir) {
    // The child reports on ready and waits on release, so each pipe carries bytes one way only.
    int ready[2], release[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
    pid = ::fork();
    if (pid == 0) {
      // Acquire runs after the fork, so the lock belongs to the child and the test process really
      // is a second instance.
      auto lock = Acquire(dir, "1.2.3");
      // The port is set before the ready byte goes out, so 8642 is on record once the constructor
      // returns.
      if (lock) (void)(*lock)->SetPort(8642);
      char ok = lock ? 1 : 0;
      [[maybe_unused]] auto n = ::write(ready[1], &ok, 1);
      char c;
      n = ::read(release[0], &c, 1);
      ::_exit(0);
    }
    char ok = 0;
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 1);
    release_fd = release[1];
  }
  // SIGKILL can't be caught, so the child runs no release code. Waiting for it makes sure it has
  // ended before the test looks at the lock again.
  void Crash() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

TEST(Lockfile, SecondInstanceIsRefusedWithTheHoldersRecord) {
  TempDir dir;
  LockHolder holder(dir.Path());
  EXPECT_FALSE(IsStale(dir.Path()));
  auto second = Acquire(dir.Path(), "9.9.9");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), fmt::format("another instance is running (pid {}, port 8642)", holder.pid));
  auto* detail = As<AlreadyRunningError>(second.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->info.Version, "1.2.3");

  holder.Crash();
  EXPECT_TRUE(IsStale(dir.Path()));
  auto third = Acquire(dir.Path(), "2.0.0");
  ASSERT_TRUE(third);
  auto read = Read(dir.Path());
  EXPECT_FALSE(read.error);
  EXPECT_EQ(read.info.PID, ::getpid());
  // The new owner starts a fresh record: the dead holder's 8642 is not carried over.
  EXPECT_EQ(read.info.Port, 0);
  EXPECT_FALSE(IsStale(dir.Path()));  // held by this very process
}

TEST(Lockfile, RecordFormReleaseAndArgs) {
  TempDir dir;
  auto lock = Acquire(dir.Path(), "1.0.0");
  ASSERT_TRUE(lock);
  std::string first = ReadFile(dir.Join("hubd.json"));
  EXPECT_TRUE(first.starts_with(fmt::format(R"({{"pid":{},"port":0,"version":"1.0.0","startedAt":")", ::getpid())));
  EXPECT_TRUE(first.ends_with("Z\"}\n")) << first;  // no "args" member
  ASSERT_TRUE((*lock)->SetArgs({"serve", "--env", "dev"}));
  // This rewrite of the record must keep the args stored by the call before it.
  ASSERT_TRUE((*lock)->SetPort(8080));
  std::string with_args = ReadFile(dir.Join("hubd.json"));
  EXPECT_NE(with_args.find(R"("port":8080)"), std::string::npos);
  EXPECT_TRUE(with_args.ends_with(R"(,"args":["serve","--env","dev"]})"
                                  "\n"));
  ASSERT_TRUE((*lock)->Release());
  std::string released = ReadFile(dir.Join("hubd.json"));
  // Release keeps the file and the version but sets pid and port to 0.
  EXPECT_TRUE(released.starts_with(R"({"pid":0,"port":0,"version":"1.0.0")"));
  // A second release writes nothing.
  std::filesystem::remove(dir.Join("hubd.json"));
  ASSERT_TRUE((*lock)->Release());
  EXPECT_FALSE(std::filesystem::exists(dir.Join("hubd.json")));
  EXPECT_TRUE(NoTempFilesLeft(dir.Path()));
  EXPECT_EQ(std::filesystem::status(dir.Join("hubd.lock")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0600));
}

TEST(Lockfile, ReadFallbacksAndCorruption) {
  TempDir dir;
  EXPECT_TRUE(IsStale(dir.Path()));
  EXPECT_TRUE(Read(dir.Path()).error.has_value());

  // With no hubd.json yet, Read falls back to a record kept in the lock file itself.
  WriteFile(dir.Join("hubd.lock"), R"({"pid":77,"port":9,"version":"0.1","startedAt":"2025-03-04T05:06:07.5Z"})");
  auto legacy = Read(dir.Path());
  EXPECT_FALSE(legacy.error);
  EXPECT_EQ(legacy.info.PID, 77);
  EXPECT_EQ(FormatRFC3339NanoUTC(legacy.info.StartedAt), "2025-03-04T05:06:07.5Z");

  // Once hubd.json exists it decides alone: the readable record in hubd.lock doesn't hide the
  // error.
  WriteFile(dir.Join("hubd.json"), "not json");
  auto corrupt = Read(dir.Path());
  ASSERT_TRUE(corrupt.error);
  EXPECT_TRUE(corrupt.error->Message().starts_with("corrupt lock info " + dir.Join("hubd.json") + ": "));

  LockHolder holder(dir.Path());
  // Written after the holder's own record, so the refusal below still comes, but with zeros for
  // pid and port.
  WriteFile(dir.Join("hubd.json"), "garbage");
  auto second = Acquire(dir.Path(), "x");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "another instance is running (pid 0, port 0)");
  holder.Crash();
}

// A missing lock directory (the data directory by default) is made for its
// owner alone; an existing one keeps its mode.
TEST(Lockfile, LockDirectoryModes) {
  TempDir dir;
  const std::string fresh = dir.Join("a/b");
  auto lock = Acquire(fresh, "1");
  ASSERT_TRUE(lock) << lock.error().Message();
  EXPECT_EQ(std::filesystem::status(fresh).permissions() & std::filesystem::perms::all, std::filesystem::perms(0700));
  ASSERT_TRUE((*lock)->Release());
  ::chmod(dir.Path().c_str(), 0750);
  auto again = Acquire(dir.Path(), "1");
  ASSERT_TRUE(again);
  EXPECT_EQ(std::filesystem::status(dir.Path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0750));
  ASSERT_TRUE((*again)->Release());
}

TEST(Lockfile, FailedWriteLeavesNoTempFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  TempDir dir;
  auto lock = Acquire(dir.Path(), "1");
  ASSERT_TRUE(lock);
  ::chmod(dir.Path().c_str(), 0555);
  // Mode 0555 forbids new files in the directory, so the write fails and the port in memory must
  // stay 0.
  EXPECT_FALSE((*lock)->SetPort(1));
  ::chmod(dir.Path().c_str(), 0755);
  EXPECT_EQ((*lock)->Current().Port, 0);
  EXPECT_TRUE(NoTempFilesLeft(dir.Path()));
}

}  // namespace
}  // namespace brisol::lockfile
