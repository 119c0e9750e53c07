/*
 * Keeps the origin, the transaction and the pending post-commit functions as values in the
 * context, and ties the last two together. Begin derives a context with a new transaction and a
 * pending list; code given that context reaches the transaction through DB and queues work through
 * DeferPostCommit. A successful Commit runs the queue, while a failed one or a Rollback empties
 * it.
 */
#include "session/session.h"

#include <vector>

#include "base/thread_annotations.h"
#include "database/errors.h"
#include "database/store.h"

namespace brisol::session {
namespace {

// Held by shared pointer, so contexts derived from one another add to the same list; the mutex
// covers their use from several threads.
struct PendingList {
  Mutex mu;
  std::vector<std::function<void()>> fns GUARDED_BY(mu);
};

const CtxKey<Origin> kOriginKey{"origin"};
const CtxKey<std::shared_ptr<PendingList>> kPendingKey{"pending_post_commit_functions"};
const CtxKey<std::shared_ptr<database::Tx>> kTransactionKey{"transaction"};

std::shared_ptr<PendingList> PendingOf(const Ctx& ctx) {
  const auto* list = ctx.Value(kPendingKey);
  return list != nullptr ? *list : nullptr;
}

}  // namespace

Origin GetOrigin(const Ctx& ctx) {
  const Origin* origin = ctx.Value(kOriginKey);
  return origin != nullptr ? *origin : Origin(kOriginBackground);
}

Ctx WithOrigin(const Ctx& ctx, Origin origin) {
  // Changes applied from the cloud store the cloud's version of records:
  // they are no local edits, so they leave the records' revisions alone.
  const bool from_cloud = origin == kOriginSync;
  // The origin is moved from here, which is why the comparison is made beforehand.
  return database::WithRevisionsKept(ctx.WithValue(kOriginKey, std::move(origin)), from_cloud);
}

std::shared_ptr<database::Tx> TransactionOf(const Ctx& ctx) {
  const auto* tx = ctx.Value(kTransactionKey);
  return tx != nullptr ? *tx : nullptr;
}

database::Conn DB(const Ctx& ctx, database::Database& base) {
  if (auto tx = TransactionOf(ctx)) return database::Conn(*tx, ctx);
  return database::Conn(base, ctx);
}

void DeferPostCommit(const Ctx& ctx, std::function<void()> fn) {
  // Both are needed: without a transaction no commit would come to run the list, and without a
  // list AddPostCommitFunction would drop the function silently.
  if (TransactionOf(ctx) != nullptr && HasPostCommitFunctions(ctx)) {
    AddPostCommitFunction(ctx, std::move(fn));
    return;
  }
  fn();
}

void AddPostCommitFunction(const Ctx& ctx, std::function<void()> fn) {
  auto list = PendingOf(ctx);
  if (list == nullptr) return;
  MutexLock lock(list->mu);
  list->fns.push_back(std::move(fn));
}

void ExecutePostCommit(const Ctx& ctx) {
  auto list = PendingOf(ctx);
  if (list == nullptr) return;
  std::vector<std::function<void()>> fns;
  {
    MutexLock lock(list->mu);
    // Taken out under the lock but run after it is released, so a function may itself register
    // another without locking the mutex twice. With [a, b] queued and a adding c, this call runs a
    // and b; c stays in the list.
    fns.swap(list->fns);
  }
  for (auto& fn : fns) fn();
}

bool HasPostCommitFunctions(const Ctx& ctx) { return PendingOf(ctx) != nullptr; }

Ctx WithPendingPostCommitFunctions(const Ctx& ctx) {
  // An existing list is reused, so functions added before Begin share the fate of its transaction.
  if (HasPostCommitFunctions(ctx)) return ctx;
  return ctx.WithValue(kPendingKey, std::make_shared<PendingList>());
}

DbSession::DbSession(std::shared_ptr<database::Database> db, std::shared_ptr<database::Tx> tx, Ctx ctx)
    : db_(std::move(db)), tx_(std::move(tx)), ctx_(std::move(ctx)) {}

Result<std::unique_ptr<Session>> DbSession::Begin(const Ctx& ctx) {
  if (TransactionOf(ctx) != nullptr) return Unexpected(database::kInvalidTransaction);
  auto tx = db_->Begin(ctx);
  if (!tx) return Unexpected(tx.error());
  Ctx with_tx = WithPendingPostCommitFunctions(ctx).WithValue(kTransactionKey, *tx);
  return std::unique_ptr<Session>(std::make_unique<DbSession>(db_, *tx, std::move(with_tx)));
}

Status DbSession::Commit() {
  // The root session from NewDbSession has no transaction: it can begin units of work but not
  // commit or roll back.
  if (tx_ == nullptr) return Unexpected(database::kInvalidTransaction);
  if (auto s = tx_->Commit(); !s) {
    // The writes are lost, so nothing may announce them.
    if (auto list = PendingOf(ctx_)) {
      MutexLock lock(list->mu);
      list->fns.clear();
    }
    return s;
  }
  ExecutePostCommit(ctx_);
  return Ok();
}

Status DbSession::Rollback() {
  if (tx_ == nullptr) return Unexpected(database::kInvalidTransaction);
  // Emptied before the database is asked, so the work is dropped even if the rollback itself
  // fails.
  auto list = PendingOf(ctx_);
  if (list != nullptr) {
    MutexLock lock(list->mu);
    list->fns.clear();
  }
  return tx_->Rollback();
}

Status DbSession::Transaction(const Ctx& ctx, const std::function<Status(const Ctx&)>& work) {
  auto begun = Begin(ctx);
  if (!begun) return Unexpected(begun.error());
  Session& unit = **begun;
  Status result = Ok();
  try {
    // The work must use the context it is handed; calls made with the outer one would not join
    // this transaction.
    result = work(unit.Context());
  } catch (...) {
    (void)unit.Rollback();
    throw;
  }
  if (!result) {
    (void)unit.Rollback();
    return result;
  }
  return unit.Commit();
}

std::unique_ptr<Session> NewDbSession(std::shared_ptr<database::Database> db) {
  return std::make_unique<DbSession>(std::move(db), nullptr, WithOrigin(Ctx::Background(), Origin(kOriginBackground)));
}

}  // namespace brisol::session
