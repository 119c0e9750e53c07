// Database: the hub's SQLite file, reached through a small pool of
// connections, and the transactions begun on it.
//
//   auto db = Database::Open(path, {});
//   (*db)->Exec(ctx, "UPDATE hubs SET name = ? WHERE id = ?", {Text(name), Text(id)});
//   auto tx = (*db)->Begin(ctx);            // BEGIN IMMEDIATE on its own connection
//   ...; (*tx)->Commit();
//
// Every connection runs in write-ahead-log mode with a busy timeout, so that
// readers go on while one writer writes and writers queue on the lock for up
// to the timeout before failing with kDatabaseBusy. A statement whose
// context ends while it runs is interrupted and fails with the context's
// error. Every statement is reported to the store's log adapter with its
// text, never its values.
//
// Statements only ever take outside values as bound parameters.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "database/credential_cipher.h"
#include "database/value.h"
#include "logger/store_log_adapter.h"

namespace brisol::database {

using RowFn = std::function<Status(const Row&)>;

class Database;

// Where statements run: the database itself (each statement on a pooled
// connection, committing by itself) or a transaction.
// Thread-safe: the database serves any thread; a transaction one statement at a time.
class Executor {
 public:
  virtual ~Executor() = default;
  // Runs one statement to its end; the number of rows it changed.
  virtual Result<int64_t> Exec(const Ctx& ctx, std::string_view sql, std::span<const Value> args) = 0;
  // Runs one query, calling `on_row` for each row; an error from `on_row`
  // stops the query and is returned.
  virtual Status Query(const Ctx& ctx, std::string_view sql, std::span<const Value> args, const RowFn& on_row) = 0;
  virtual bool InTransaction() const = 0;
  virtual Database& Db() = 0;
};

struct OpenOptions {
  // Folder of the credential key file; empty: the platform's default.
  std::string key_dir;
  int max_open_connections = 100;
  int max_idle_connections = 10;
  std::chrono::seconds max_connection_lifetime{3600};
  std::chrono::milliseconds busy_timeout{5000};
  // How statements are logged: by default failures only (a lookup that
  // finds no row included), with a slow threshold of 200 ms.
  logger::StoreLogAdapter log;
};

class Tx;

// Thread: any; each statement runs on a connection leased to it alone.
class Database : public Executor, public std::enable_shared_from_this<Database> {
 public:
  // Opens (creating it with mode 0600 when missing) the database file, turns
  // on write-ahead logging and loads the credential key. A key is created
  // only for a file that holds no sealed value yet; the file then keeps a
  // check value sealed with it, so that a lost or replaced key file is an
  // error naming the key file instead of a silently new key that cannot
  // read the stored credentials.
  static Result<std::shared_ptr<Database>> Open(const std::string& path, const OpenOptions& options);
  ~Database() override;

  Result<int64_t> Exec(const Ctx& ctx, std::string_view sql, std::span<const Value> args) override;
  Status Query(const Ctx& ctx, std::string_view sql, std::span<const Value> args, const RowFn& on_row) override;
  bool InTransaction() const override { return false; }
  Database& Db() override { return *this; }

  // Begins a transaction that holds the write lock from its start (waiting
  // up to the busy timeout for it) on a connection of its own.
  Result<std::shared_ptr<Tx>> Begin(const Ctx& ctx);

  const CredentialCipher& Cipher() const { return cipher_; }
  const logger::StoreLogAdapter& Log() const { return options_.log; }
  const std::string& Path() const { return path_; }

  // A number that changes after every write of this process becomes
  // visible (a statement that may write, a transaction's end). Something
  // derived from what the store holds may be kept while the number read
  // before reading it stays the same; writes of other processes to the
  // file are not seen.
  uint64_t Version() const { return version_.load(std::memory_order_acquire); }

  // Calls `observer` with the text of every statement a connection leased
  // after the call starts (through sqlite3_trace_v2); an empty function
  // stops it. For tests and diagnostics.
  void SetStatementObserverForTesting(std::function<void(std::string_view sql)> observer);

  // Implementation detail shared with Tx.
  class Connection;
  class Lease;

 private:
  Database(std::string path, OpenOptions options, CredentialCipher cipher);
  Result<Lease> Acquire(const Ctx& ctx);
  // Hands `conn` out, its statements traced while an observer is set.
  Lease Leased(std::unique_ptr<Connection> conn);
  void Release(std::unique_ptr<Connection> conn);
  Result<std::unique_ptr<Connection>> OpenConnection();
  Status LoadCredentialKey(const std::string& key_dir);
  // The refusal of a key file that does not open what the file holds.
  Status WrongCredentialKey(const std::string& key_path) const;
  // Stores the key check: a value sealed with the loaded key, by which a
  // later open tells a wrong key file.
  Status StoreKeyCheck(const std::string& key_path);

  struct Pool;
  struct Observer;
  std::string path_;
  OpenOptions options_;
  CredentialCipher cipher_;
  std::unique_ptr<Pool> pool_;
  std::shared_ptr<Observer> observer_;
  std::atomic<uint64_t> version_{0};
};

// A checked-out connection that goes back to the pool when dropped.
class Database::Lease {
 public:
  Lease() = default;
  Lease(Database* db, std::unique_ptr<Connection> conn);
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  ~Lease();
  Connection* operator->() const { return conn_.get(); }
  Connection& operator*() const { return *conn_; }

 private:
  Database* db_ = nullptr;
  std::unique_ptr<Connection> conn_;
};

// A transaction on one connection. Rolled back when dropped while active.
// Thread: any, one statement at a time.
class Tx : public Executor {
 public:
  Tx(std::shared_ptr<Database> db, Database::Lease lease, Ctx ctx);
  ~Tx() override;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  Result<int64_t> Exec(const Ctx& ctx, std::string_view sql, std::span<const Value> args) override;
  Status Query(const Ctx& ctx, std::string_view sql, std::span<const Value> args, const RowFn& on_row) override;
  bool InTransaction() const override { return true; }
  Database& Db() override { return *db_; }

  // Commits; fails with kTransactionDone when the transaction already
  // ended, and with the context's error (after rolling back) when the
  // context that began it has ended.
  Status Commit();
  Status Rollback();
  bool Active() const;

 private:
  Status CheckUsable() REQUIRES(mu_);
  std::shared_ptr<Database> db_;  // set by the constructor, as ctx_
  Database::Lease lease_ GUARDED_BY(mu_);
  Ctx ctx_;
  mutable Mutex mu_;
  bool active_ GUARDED_BY(mu_) = true;
};

// The connection of one context: an executor and the context its
// statements run under. Repositories take theirs from session::DB.
// Thread: any, as the executor it holds.
class Conn {
 public:
  Conn(Executor& exec, Ctx ctx) : exec_(&exec), ctx_(std::move(ctx)) {}

  Result<int64_t> Exec(std::string_view sql, std::span<const Value> args = {}) const {
    return exec_->Exec(ctx_, sql, args);
  }
  Result<int64_t> Exec(std::string_view sql, std::initializer_list<Value> args) const {
    return exec_->Exec(ctx_, sql, std::span<const Value>(args.begin(), args.size()));
  }
  Status Query(std::string_view sql, std::span<const Value> args, const RowFn& on_row) const {
    return exec_->Query(ctx_, sql, args, on_row);
  }
  bool InTransaction() const { return exec_->InTransaction(); }
  Database& Db() const { return exec_->Db(); }
  const Ctx& Context() const { return ctx_; }

 private:
  Executor* exec_;
  Ctx ctx_;
};

// Runs `work` so that its statements commit or roll back together: inside
// the connection's transaction when it has one, else in a transaction of its
// own that commits when `work` succeeds.
Status RunAtomically(const Conn& conn, const std::function<Status(const Conn&)>& work);

}  // namespace brisol::database
