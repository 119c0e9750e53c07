// The unit of work over the local database.
//
// A transaction travels inside the context: every repository call made with
// a context that carries one joins it, and work registered with
// DeferPostCommit (the repositories' change events) runs only after it
// commits.
//
//   Status s = session.Transaction(WithOrigin(ctx, "user"), [&](const Ctx& tx) -> Status {
//     if (auto created = devices.Create(tx, device); !created) return created;
//     return hub_channels.Update(tx, hub_channel);
//   });
//
// Transactions do not nest: beginning one on a context that already
// carries one fails with "invalid transaction". A transaction holds the
// database's write lock from its start, so a unit of work never fails half
// way because another writer slipped in between its reads and its writes.
#pragma once

#include <functional>
#include <memory>

#include "base/ctx.h"
#include "base/error.h"
#include "database/database.h"
#include "session/origin.h"

namespace brisol::session {

// The connection for a context: its transaction when it carries one, else
// the base database; statements run under (and are cancelled with) `ctx`.
database::Conn DB(const Ctx& ctx, database::Database& base);

// The context's transaction, or null.
std::shared_ptr<database::Tx> TransactionOf(const Ctx& ctx);

// Inside a transaction: queued until it commits (dropped when it does not).
// Outside one: runs `fn` at once, on the calling task.
void DeferPostCommit(const Ctx& ctx, std::function<void()> fn);
// Appends to the context's pending list; nothing when it has none.
void AddPostCommitFunction(const Ctx& ctx, std::function<void()> fn);
// Runs the context's pending list in registration order, then empties it.
void ExecutePostCommit(const Ctx& ctx);
bool HasPostCommitFunctions(const Ctx& ctx);
// The context itself when it carries a pending list, else a derived one
// with a new empty list.
Ctx WithPendingPostCommitFunctions(const Ctx& ctx);

// Thread-safe: the root session serves any thread; one made by Begin belongs to its caller.
class Session {
 public:
  virtual ~Session() = default;
  // A new session over a new transaction.
  virtual Result<std::unique_ptr<Session>> Begin(const Ctx& ctx) = 0;
  // Commits and, on success, runs the pending work.
  virtual Status Commit() = 0;
  // The session's context; it carries the transaction of a session made by
  // Begin.
  virtual const Ctx& Context() const = 0;
  // Rolls back; the pending work is dropped.
  virtual Status Rollback() = 0;
  // Runs `work` in a new transaction: an error from it rolls back and is
  // returned; success commits and then runs the pending work. An exception
  // from `work` rolls back and passes on.
  virtual Status Transaction(const Ctx& ctx, const std::function<Status(const Ctx&)>& work) = 0;
  virtual Ctx WithOrigin(const Ctx& ctx, Origin origin) const = 0;
  // The context of a write the user asked for (origin "user").
  Ctx WithUserOrigin(const Ctx& ctx) const { return WithOrigin(ctx, std::string(kOriginUser)); }
};

// Thread-safe: the root session serves any thread; one made by Begin belongs to its caller.
class DbSession : public Session {
 public:
  DbSession(std::shared_ptr<database::Database> db, std::shared_ptr<database::Tx> tx, Ctx ctx);

  Result<std::unique_ptr<Session>> Begin(const Ctx& ctx) override;
  Status Commit() override;
  const Ctx& Context() const override { return ctx_; }
  Status Rollback() override;
  Status Transaction(const Ctx& ctx, const std::function<Status(const Ctx&)>& work) override;
  Ctx WithOrigin(const Ctx& ctx, Origin origin) const override { return session::WithOrigin(ctx, std::move(origin)); }

 private:
  std::shared_ptr<database::Database> db_;
  std::shared_ptr<database::Tx> tx_;
  Ctx ctx_;
};

// The shared session over the database, with a base context tagged
// "background".
std::unique_ptr<Session> NewDbSession(std::shared_ptr<database::Database> db);

}  // namespace brisol::session
