/*
 * Checks that work deferred during a database transaction runs once the commit has succeeded, and
 * is dropped when the unit fails, throws, is cancelled or is rolled back. Tests write hubs through
 * a context, which decides whether the insert and its deferred callback belong to an open
 * transaction. They then compare two records: the names the callbacks published and the rows a
 * separate background connection can count. The last test covers the origin and pending-function
 * values a context carries.
 */
#include "session/session.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "database/errors.h"
#include "database/init_db.h"
#include "database/store.h"
#include "database/tables.h"
#include "support/test_support.h"

namespace brisol::session {
namespace {

class SessionTest : public ::testing::Test {
 protected:
  // A fatal assertion here returns before the result is dereferenced, and GoogleTest then skips
  // the test body, so no test runs with a null session.
  void SetUp() override {
    auto db = database::InitDBAt(dir_.Join("default.db"), {.key_dir = dir_.Join("keys")});
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    session_ = NewDbSession(db_);
  }

  // Inserts a hub through the context's connection, as a repository does,
  // and records the publication it registers.
  Status WriteHub(const Ctx& ctx, const std::string& name) {
    models::Hub hub;
    hub.Name = name;
    auto conn = DB(ctx, *db_);
    if (auto s = database::Insert(conn, database::HubTable(), hub); !s) return s;
    // Reached after a successful insert, so a failed one registers nothing. The name is captured
    // by value because the callback can run after this method has returned.
    DeferPostCommit(ctx, [this, name] { published_.push_back(name); });
    return Ok();
  }

  // Counts on a background context, outside any transaction a test has open, so uncommitted rows
  // don't show: midway through the first test this gives 0 while the transaction's own count gives
  // 2.
  int64_t Hubs() {
    database::Conn conn(*db_, Ctx::Background());
    return *database::Count(conn, "hubs", "");
  }

  // Declared first and so destroyed last, after the session and database members that use its
  // files.
  testing::TempDir dir_;
  std::shared_ptr<database::Database> db_;
  std::unique_ptr<Session> session_;
  std::vector<std::string> published_;
};

TEST_F(SessionTest, DeferredWorkRunsAfterCommitBeforeTransactionReturns) {
  auto s = session_->Transaction(Ctx::Background(), [&](const Ctx& tx) -> Status {
    if (auto w = WriteHub(tx, "a"); !w) return w;
    if (auto w = WriteHub(tx, "b"); !w) return w;
    // Inside the unit the writes are visible to it but not yet published.
    EXPECT_EQ(*database::Count(DB(tx, *db_), "hubs", ""), 2);
    EXPECT_EQ(Hubs(), 0);
    EXPECT_TRUE(published_.empty());
    return Ok();
  });
  ASSERT_TRUE(s) << s.error().Message();
  // Callbacks run in the order they were registered.
  EXPECT_EQ(published_, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Hubs(), 2);
}

TEST_F(SessionTest, FailedWorkRollsBackAndPublishesNothing) {
  auto s = session_->Transaction(Ctx::Background(), [&](const Ctx& tx) -> Status {
    if (auto w = WriteHub(tx, "a"); !w) return w;
    return Unexpected(Error("step two failed"));
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "step two failed");
  EXPECT_TRUE(published_.empty());
  EXPECT_EQ(Hubs(), 0);

  EXPECT_THROW(session_->Transaction(Ctx::Background(),
                                     [&](const Ctx& tx) -> Status {
                                       (void)WriteHub(tx, "b");
                                       // The exception must reach the caller and still undo the
                                       // insert made just before it.
                                       throw std::runtime_error("boom");
                                     }),
               std::runtime_error);
  EXPECT_TRUE(published_.empty());
  EXPECT_EQ(Hubs(), 0);
}

TEST_F(SessionTest, AFailedCommitRunsNoDeferredWork) {
  // The context that began the unit ends before it commits: the commit
  // fails and the writes and their publications are dropped.
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  auto s = session_->Transaction(ctx, [&](const Ctx& tx) -> Status {
    if (auto w = WriteHub(tx, "a"); !w) return w;
    // Cancelling after the insert, then returning Ok, leaves the commit as the step that fails.
    cancel();
    return Ok();
  });
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), kCanceled)) << s.error().Message();
  EXPECT_TRUE(published_.empty());
  EXPECT_EQ(Hubs(), 0);
}

TEST_F(SessionTest, TransactionsDoNotNest) {
  bool ran = false;
  auto s = session_->Transaction(Ctx::Background(), [&](const Ctx& tx) -> Status {
    // Passing the outer context is what makes this nested. The refusal comes before the inner
    // callback is called, and the outer one returns that error unchanged.
    return session_->Transaction(tx, [&](const Ctx&) -> Status {
      ran = true;
      return Ok();
    });
  });
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), database::kInvalidTransaction));
  EXPECT_EQ(s.error().Message(), "invalid transaction");
  EXPECT_FALSE(ran);
}

TEST_F(SessionTest, BeginCommitAndRollback) {
  auto unit = session_->Begin(Ctx::Background());
  ASSERT_TRUE(unit);
  // With Begin, writes join the unit through its own context.
  ASSERT_TRUE(WriteHub((*unit)->Context(), "kept"));
  ASSERT_TRUE((*unit)->Commit());
  EXPECT_EQ(published_, std::vector<std::string>{"kept"});

  auto dropped = session_->Begin(Ctx::Background());
  ASSERT_TRUE(dropped);
  ASSERT_TRUE(WriteHub((*dropped)->Context(), "dropped"));
  ASSERT_TRUE((*dropped)->Rollback());
  EXPECT_EQ(published_, std::vector<std::string>{"kept"});
  EXPECT_EQ(Hubs(), 1);
  // The finished unit's context cannot start another.
  EXPECT_FALSE(session_->Begin((*dropped)->Context()));
}

TEST_F(SessionTest, OutsideATransactionDeferredWorkRunsAtOnce) {
  ASSERT_TRUE(WriteHub(Ctx::Background(), "now"));
  EXPECT_EQ(published_, std::vector<std::string>{"now"});
  EXPECT_EQ(Hubs(), 1);
}

TEST(Origin, DefaultsToBackground) {
  EXPECT_EQ(GetOrigin(Ctx::Background()), "background");
  Ctx sync = WithOrigin(Ctx::Background(), "sync");
  EXPECT_EQ(GetOrigin(sync), "sync");
  EXPECT_EQ(GetOrigin(WithOrigin(sync, "user")), "user");
  EXPECT_FALSE(HasPostCommitFunctions(sync));
  Ctx pending = WithPendingPostCommitFunctions(sync);
  // True although no function was registered: it tells that the context can collect them.
  EXPECT_TRUE(HasPostCommitFunctions(pending));
  EXPECT_EQ(GetOrigin(pending), "sync");
}

}  // namespace
}  // namespace brisol::session
