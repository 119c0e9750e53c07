// A write while another process holds the database's exclusive lock waits
// for the busy timeout and then fails, writing nothing.

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/child_process.h"
#include "database/errors.h"
#include "database/store.h"
#include "database/tables.h"
#include "db_test_support.h"

namespace brisol::database {
namespace {

TEST(BusyIntegration, AWriteWaitsForTheLockAndFailsCleanly) {
  TempDatabase t;
  ASSERT_TRUE(t.db);
  auto shell = ChildProcess::Start(
      Ctx::Background(),
      {.path = "sqlite3", .args = {t.path}, .stdin_mode = Stdio::kPipe, .stdout_mode = Stdio::kPipe});
  ASSERT_TRUE(shell) << shell.error().Message();
  std::string lock = "BEGIN EXCLUSIVE;\nSELECT 'locked';\n";
  ASSERT_EQ(::write((*shell)->StdinFd(), lock.data(), lock.size()), static_cast<ssize_t>(lock.size()));
  char buf[16] = {};
  ASSERT_GT(::read((*shell)->StdoutFd(), buf, sizeof buf - 1), 0);
  ASSERT_STREQ(buf, "locked\n");

  Conn conn(*t.db, Ctx::Background());
  auto started = std::chrono::steady_clock::now();
  auto s = RunAtomically(conn, [](const Conn& tx) -> Status {
    models::Device d;
    return Insert(tx, DeviceTable(), d);
  });
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), kDatabaseBusy)) << s.error().Message();
  // It waited for the lock rather than failing at once.
  EXPECT_GE(waited, std::chrono::seconds(4));

  std::string end = "ROLLBACK;\n.quit\n";
  ASSERT_EQ(::write((*shell)->StdinFd(), end.data(), end.size()), static_cast<ssize_t>(end.size()));
  (*shell)->CloseStdin();
  EXPECT_TRUE((*shell)->Wait().Success());

  EXPECT_EQ(*Count(conn, "devices", ""), 0);
  models::Device d;
  EXPECT_TRUE(Insert(conn, DeviceTable(), d));  // and the store works on
}

}  // namespace
}  // namespace brisol::database
