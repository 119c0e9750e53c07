#include "database/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "database/errors.h"
#include "database/tables.h"

namespace brisol::database {
namespace {

using SteadyClock = std::chrono::steady_clock;

Error MapError(sqlite3* db, int rc, const Ctx& ctx) {
  if ((rc & 0xff) == SQLITE_INTERRUPT && ctx.Done()) return ctx.Err();
  int extended = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Error(kDatabaseBusy, std::move(message));
    case SQLITE_CONSTRAINT:
      if (extended == SQLITE_CONSTRAINT_PRIMARYKEY || extended == SQLITE_CONSTRAINT_UNIQUE) {
        return Error(kDuplicatedKey, std::move(message));
      }
      return Error(kConstraintViolation, std::move(message));
    default:
      return Error(std::move(message));
  }
}

int BindAll(sqlite3_stmt* stmt, std::span<const Value> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    int index = static_cast<int>(i) + 1;
    const Value& v = args[i];
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(v)) {
      rc = sqlite3_bind_null(stmt, index);
    } else if (auto* n = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt, index, *n);
    } else if (auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt, index, *d);
    } else if (auto* s = std::get_if<std::string>(&v)) {
      rc = sqlite3_bind_text64(stmt, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (auto* b = std::get_if<Blob>(&v)) {
      rc = sqlite3_bind_blob64(stmt, index, b->bytes.data(), b->bytes.size(), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

// Lets a context's end interrupt the statement running on a connection,
// and only that statement: once the statement is over, a late call finds
// the guard inactive and does nothing.
struct InterruptGuard {
  explicit InterruptGuard(sqlite3* d) : db(d) {}
  Mutex mu;
  sqlite3* const db;
  bool active GUARDED_BY(mu) = true;
  void Interrupt() {
    MutexLock lock(mu);
    if (active) sqlite3_interrupt(db);
  }
  void Disarm() {
    MutexLock lock(mu);
    active = false;
  }
};

// A connection's recursive mutex, held for a scope (none outside SQLite's
// serialized mode: entering a null mutex does nothing).
class HeldMutex {
 public:
  explicit HeldMutex(sqlite3_mutex* mu) : mu_(mu) { sqlite3_mutex_enter(mu_); }
  ~HeldMutex() { sqlite3_mutex_leave(mu_); }
  HeldMutex(const HeldMutex&) = delete;
  HeldMutex& operator=(const HeldMutex&) = delete;

 private:
  sqlite3_mutex* mu_;
};

}  // namespace

std::string_view KindName(const Value& v) {
  switch (v.index()) {
    case 0:
      return "nil";
    case 1:
      return "int64";
    case 2:
      return "float64";
    case 3:
      return "string";
    default:
      return "[]byte";
  }
}

int Row::ColumnCount() const { return sqlite3_column_count(stmt_); }

Value Row::Get(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
      return Value{static_cast<int64_t>(sqlite3_column_int64(stmt_, column))};
    case SQLITE_FLOAT:
      return Value{sqlite3_column_double(stmt_, column)};
    case SQLITE_TEXT: {
      auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
      return Value{std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))};
    }
    case SQLITE_BLOB: {
      auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
      size_t n = static_cast<size_t>(sqlite3_column_bytes(stmt_, column));
      return Value{Blob{std::string(data != nullptr ? data : "", n)}};
    }
    default:
      return Value{};
  }
}

bool Row::IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

int64_t Row::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Row::Text(int column) const {
  auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  return text != nullptr ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, column))) : "";
}

// One SQLite connection, used by one thread at a time (a lease or a
// transaction holds it), with the statements it ran kept prepared: the
// repositories run the same few texts again and again, and preparing one
// costs more than running it.
class Database::Connection {
 public:
  Connection(sqlite3* db, SteadyClock::time_point opened, const logger::StoreLogAdapter& log,
             std::atomic<uint64_t>& version)
      : db_(db), opened_(opened), log_(log), version_(version) {}
  ~Connection() {
    for (auto& [sql, cached] : statements_) sqlite3_finalize(cached.stmt);
    sqlite3_close_v2(db_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* Handle() const { return db_; }
  SteadyClock::time_point Opened() const { return opened_; }
  bool InAutocommit() const { return sqlite3_get_autocommit(db_) != 0; }

  using TraceFn = int (*)(unsigned, void*, void*, void*);
  // Calls `fn` with `context` for every statement this connection starts
  // while `on`; SQLite is asked only when that changes.
  void TraceStatements(bool on, TraceFn fn, void* context) {
    if (on == traced_) return;
    sqlite3_trace_v2(db_, on ? SQLITE_TRACE_STMT : 0, on ? fn : nullptr, on ? context : nullptr);
    traced_ = on;
  }

  // Prepares, binds and steps one statement. `on_row` may be null.
  Result<int64_t> Run(const Ctx& ctx, std::string_view sql, std::span<const Value> args, const RowFn* on_row) {
    auto begin = SteadyClock::now();
    std::optional<Error> err;
    int64_t rows = -1;
    if (ctx.Done()) {
      err = ctx.Err();
    } else {
      sqlite3_stmt* stmt = nullptr;
      Cached* cached = nullptr;
      const bool in_transaction = !InAutocommit();
      int rc = Prepare(sql, stmt, cached);
      if (rc == SQLITE_OK) rc = BindAll(stmt, args);
      if (rc != SQLITE_OK) {
        err = MapError(db_, rc, ctx);
      } else {
        auto guard = std::make_shared<InterruptGuard>(db_);
        CtxRegistration reg = ctx.OnDone([guard] { guard->Interrupt(); });
        // SQLite takes the connection's mutex again in every step and column
        // call; held here for the whole run, each of those finds it held by
        // this thread (a counter, not an atomic operation). An interrupt
        // from another thread does not take it.
        const HeldMutex held(sqlite3_db_mutex(db_));
        int64_t seen = 0;
        for (;;) {
          rc = sqlite3_step(stmt);
          if (rc == SQLITE_ROW) {
            ++seen;
            if (on_row != nullptr) {
              Status s = (*on_row)(Row(stmt));
              if (!s) {
                err = s.error();
                break;
              }
            }
            continue;
          }
          if (rc != SQLITE_DONE) err = MapError(db_, rc, ctx);
          break;
        }
        rows = on_row != nullptr ? seen : sqlite3_changes64(db_);
        guard->Disarm();
        reg.Reset();
      }
      // A statement that may write, or one that ended a transaction (COMMIT
      // and ROLLBACK count as read-only), changes the version once it is
      // done: its changes are visible by then, so a reader that took the
      // version before its own read never keeps what it read under a
      // version that outlives the change.
      const bool wrote = stmt != nullptr && sqlite3_stmt_readonly(stmt) == 0;
      Done(stmt, cached);
      if (wrote || (in_transaction && InAutocommit())) version_.fetch_add(1, std::memory_order_release);
    }
    log_.Trace(
        ctx, begin, [&] { return std::pair<std::string, int64_t>(std::string(sql), err ? -1 : rows); },
        err ? &*err : nullptr);
    if (err) return Unexpected(std::move(*err));
    return rows;
  }

 private:
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Texts built from outside data never reach the store (values are bound),
  // but a caller could still vary its text; past this many the connection
  // prepares new texts per run instead of keeping them.
  static constexpr size_t kMaxStatements = 128;

  // The kept statement for `sql`, or a new one (kept when there is room).
  // A kept statement already running on this connection (a query issued
  // from another's row callback) is not shared: the second run gets its own.
  int Prepare(std::string_view sql, sqlite3_stmt*& stmt, Cached*& cached) {
    if (auto it = statements_.find(sql); it != statements_.end() && !it->second.busy) {
      it->second.busy = true;
      stmt = it->second.stmt;
      cached = &it->second;
      return SQLITE_OK;
    }
    const bool keep = statements_.size() < kMaxStatements && !statements_.contains(sql);
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), keep ? SQLITE_PREPARE_PERSISTENT : 0,
                                &stmt, nullptr);
    if (rc != SQLITE_OK || stmt == nullptr || !keep) return rc;
    cached = &statements_.emplace(std::string(sql), Cached{stmt, true}).first->second;
    return rc;
  }

  // Ends a run: a kept statement is reset (so that it holds no read
  // snapshot while the connection idles) and its values cleared; any other
  // is finalized.
  static void Done(sqlite3_stmt* stmt, Cached* cached) {
    if (cached == nullptr) {
      sqlite3_finalize(stmt);
      return;
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    cached->busy = false;
  }

  sqlite3* db_;
  SteadyClock::time_point opened_;
  const logger::StoreLogAdapter& log_;
  std::atomic<uint64_t>& version_;
  std::unordered_map<std::string, Cached, TextHash, std::equal_to<>> statements_;
  bool traced_ = false;
};

struct Database::Pool {
  Mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Connection>> idle GUARDED_BY(mu);
  int open GUARDED_BY(mu) = 0;
};

// Statements are traced only while an observer is set: a connection takes
// the trace on (or off) when it is leased, so that no statement pays for a
// lock while nobody observes.
struct Database::Observer {
  Mutex mu;
  std::function<void(std::string_view)> fn GUARDED_BY(mu);
  std::atomic<bool> set{false};

  static int Trace(unsigned type, void* context, void* /*stmt*/, void* text) {
    if (type != SQLITE_TRACE_STMT || text == nullptr) return 0;
    auto* observer = static_cast<Observer*>(context);
    MutexLock lock(observer->mu);
    if (observer->fn) observer->fn(static_cast<const char*>(text));
    return 0;
  }
};

Database::Lease::Lease(Database* db, std::unique_ptr<Connection> conn) : db_(db), conn_(std::move(conn)) {}
Database::Lease::Lease(Lease&& other) noexcept { *this = std::move(other); }
Database::Lease& Database::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    if (conn_) db_->Release(std::move(conn_));
    db_ = other.db_;
    conn_ = std::move(other.conn_);
    other.db_ = nullptr;
  }
  return *this;
}
Database::Lease::~Lease() {
  if (conn_) db_->Release(std::move(conn_));
}

Database::Database(std::string path, OpenOptions options, CredentialCipher cipher)
    : path_(std::move(path)),
      options_(std::move(options)),
      cipher_(cipher),
      pool_(std::make_unique<Pool>()),
      observer_(std::make_shared<Observer>()) {}

Database::~Database() = default;

Result<std::shared_ptr<Database>> Database::Open(const std::string& path, const OpenOptions& options) {
  // SQLite's memory statistics take a global lock on every allocation it
  // makes; the hub never reads them. Only possible before SQLite's first
  // use in the process (later it is refused, and nothing changes).
  static std::once_flag no_memory_statistics;
  std::call_once(no_memory_statistics, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  // SQLite gives a new file mode 0644; the database holds the user's data,
  // so it is created readable by its owner only. The write-ahead log and the
  // shared-memory file take the database file's mode.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Unexpected(Errorf("open {}: {}", path, std::strerror(errno)));
  ::close(fd);

  std::string key_dir = options.key_dir;
  if (key_dir.empty()) {
    auto dir = CredentialCipher::DefaultKeyDir();
    if (!dir) return Unexpected(Wrap(dir.error(), "credential key"));
    key_dir = *dir;
  }
  // The key is loaded once the file can tell whether it already holds
  // values sealed with one.
  std::shared_ptr<Database> db(new Database(path, options, CredentialCipher(CredentialCipher::Key{})));
  {
    auto lease = db->Acquire(Ctx::Background());
    if (!lease) return Unexpected(lease.error());
    // The mode persists in the file; every later connection finds it.
    auto wal = (*lease)->Run(Ctx::Background(), "PRAGMA journal_mode = WAL;", {}, nullptr);
    if (!wal) return Unexpected(wal.error());
  }
  if (auto st = db->LoadCredentialKey(key_dir); !st) return Unexpected(st.error());
  return db;
}

namespace {

constexpr std::string_view kKeyCheckColumn = "credential_key_check.value";
constexpr std::string_view kKeyCheckText = "credential key check";

// A value that only the right key opens, with the column it was sealed for.
struct Sealed {
  std::string value;
  std::string column;
};

Result<bool> TableExists(Executor& db, const Ctx& ctx, std::string_view table) {
  bool found = false;
  auto st = db.Query(ctx, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?",
                     Args{Text(std::string(table))}, [&](const Row&) -> Status {
                       found = true;
                       return Ok();
                     });
  if (!st) return Unexpected(st.error());
  return found;
}

// The key check value or, in a file written before there was one, any
// sealed credential; none in a file that holds nothing sealed.
Result<std::optional<Sealed>> FindSealedValue(Executor& db, const Ctx& ctx) {
  std::optional<Sealed> sealed;
  auto first_value = [&](const std::string& sql, std::string column) -> Status {
    return db.Query(ctx, sql, {}, [&](const Row& row) -> Status {
      if (!sealed) sealed = Sealed{row.Text(0), std::move(column)};
      return Ok();
    });
  };
  auto has_check = TableExists(db, ctx, "credential_key_check");
  if (!has_check) return Unexpected(has_check.error());
  if (*has_check) {
    if (auto st = first_value("SELECT value FROM credential_key_check WHERE id = 1", std::string(kKeyCheckColumn));
        !st) {
      return Unexpected(st.error());
    }
  }
  for (const TableSchema& schema : AllSchemas()) {
    for (const ColumnSchema& column : schema.columns) {
      if (sealed || !column.encrypted) continue;
      auto exists = TableExists(db, ctx, schema.name);
      if (!exists) return Unexpected(exists.error());
      if (!*exists) continue;
      const std::string sql = "SELECT " + Quote(column.name) + " FROM " + Quote(schema.name) + " WHERE " +
                              Quote(column.name) + " LIKE 'enc:v1:%' LIMIT 1";
      if (auto st = first_value(sql, schema.name + "." + column.name); !st) return Unexpected(st.error());
    }
  }
  return sealed;
}

}  // namespace

Status Database::LoadCredentialKey(const std::string& key_dir) {
  const std::string key_path = key_dir + "/" + std::string(CredentialCipher::kKeyFileName);
  auto sealed = FindSealedValue(*this, Ctx::Background());
  if (!sealed) return Unexpected(sealed.error());
  auto cipher = CredentialCipher::Load(key_dir, /*create_when_missing=*/!*sealed);
  if (!cipher) {
    if (!Is(cipher.error(), kErrCredentialKeyMissing)) return Unexpected(cipher.error());
    return Unexpected(
        Errorf("credential key file {} is missing, but the database {} holds credentials sealed with "
               "it: restore that file (a new key could not read them)",
               key_path, path_));
  }
  if (*sealed && !cipher->Open((*sealed)->value, (*sealed)->column)) return WrongCredentialKey(key_path);
  cipher_ = *cipher;
  // A value sealed for the check's column: the check is stored already.
  if (*sealed && (*sealed)->column == kKeyCheckColumn) return Ok();
  return StoreKeyCheck(key_path);
}

Status Database::WrongCredentialKey(const std::string& key_path) const {
  return Unexpected(
      Errorf("credential key file {} does not open the credentials stored in the database {}: "
             "restore the key file this database was used with",
             key_path, path_));
}

Status Database::StoreKeyCheck(const std::string& key_path) {
  const Ctx& ctx = Ctx::Background();
  auto check = cipher_.Seal(kKeyCheckText, kKeyCheckColumn);
  if (!check) return Unexpected(check.error());
  if (auto n = Exec(ctx,
                    "CREATE TABLE IF NOT EXISTS credential_key_check (id INTEGER PRIMARY KEY CHECK (id = 1), "
                    "value TEXT NOT NULL)",
                    {});
      !n) {
    return Unexpected(Wrap(n.error(), "storing the credential key check"));
  }
  // A process opening the file at the same moment may have stored its own:
  // the one stored first counts.
  if (auto n = Exec(ctx, "INSERT OR IGNORE INTO credential_key_check (id, value) VALUES (1, ?)", Args{Text(*check)});
      !n) {
    return Unexpected(Wrap(n.error(), "storing the credential key check"));
  }
  std::optional<std::string> stored;
  if (auto st = Query(ctx, "SELECT value FROM credential_key_check WHERE id = 1", {},
                      [&](const Row& row) -> Status {
                        stored = row.Text(0);
                        return Ok();
                      });
      !st) {
    return st;
  }
  if (!stored || !cipher_.Open(*stored, kKeyCheckColumn)) return WrongCredentialKey(key_path);
  return Ok();
}

Result<std::unique_ptr<Database::Connection>> Database::OpenConnection() {
  sqlite3* handle = nullptr;
  // Serialized mode: only the holder of a lease or a transaction uses a
  // connection, but a cancelled context interrupts it from another thread;
  // SQLite's own lock costs little when nobody else holds it, and keeps a
  // mistake in that discipline from corrupting the connection.
  int rc = sqlite3_open_v2(path_.c_str(), &handle,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  if (rc != SQLITE_OK) {
    Error err(handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
    sqlite3_close_v2(handle);
    return Unexpected(std::move(err));
  }
  sqlite3_extended_result_codes(handle, 1);
  sqlite3_busy_timeout(handle, static_cast<int>(options_.busy_timeout.count()));
  return std::make_unique<Connection>(handle, SteadyClock::now(), options_.log, version_);
}

Result<Database::Lease> Database::Acquire(const Ctx& ctx) {
  auto wake = ctx.OnDone([this] {
    MutexLock lock(pool_->mu);
    pool_->cv.notify_all();
  });
  MutexLock lock(pool_->mu);
  for (;;) {
    while (!pool_->idle.empty()) {
      std::unique_ptr<Connection> conn = std::move(pool_->idle.back());
      pool_->idle.pop_back();
      if (SteadyClock::now() - conn->Opened() < options_.max_connection_lifetime) {
        return Leased(std::move(conn));
      }
      --pool_->open;
      lock.Unlock();
      conn.reset();
      lock.Lock();
    }
    if (pool_->open < options_.max_open_connections) {
      ++pool_->open;
      lock.Unlock();
      auto conn = OpenConnection();
      if (!conn) {
        lock.Lock();
        --pool_->open;
        pool_->cv.notify_one();
        return Unexpected(conn.error());
      }
      return Leased(std::move(*conn));
    }
    if (ctx.Done()) return Unexpected(ctx.Err());
    pool_->cv.wait(lock.Native());
  }
}

Database::Lease Database::Leased(std::unique_ptr<Connection> conn) {
  conn->TraceStatements(observer_->set.load(std::memory_order_acquire), &Observer::Trace, observer_.get());
  return Lease(this, std::move(conn));
}

void Database::Release(std::unique_ptr<Connection> conn) {
  // A connection must never go back while a transaction is open on it.
  if (!conn->InAutocommit()) {
    sqlite3_exec(conn->Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  bool keep = conn->InAutocommit() && SteadyClock::now() - conn->Opened() < options_.max_connection_lifetime;
  {
    MutexLock lock(pool_->mu);
    if (keep && static_cast<int>(pool_->idle.size()) < options_.max_idle_connections) {
      pool_->idle.push_back(std::move(conn));
    } else {
      --pool_->open;
    }
  }
  pool_->cv.notify_one();
  conn.reset();
}

Result<int64_t> Database::Exec(const Ctx& ctx, std::string_view sql, std::span<const Value> args) {
  auto lease = Acquire(ctx);
  if (!lease) return Unexpected(lease.error());
  return (*lease)->Run(ctx, sql, args, nullptr);
}

Status Database::Query(const Ctx& ctx, std::string_view sql, std::span<const Value> args, const RowFn& on_row) {
  auto lease = Acquire(ctx);
  if (!lease) return Unexpected(lease.error());
  auto rows = (*lease)->Run(ctx, sql, args, &on_row);
  if (!rows) return Unexpected(rows.error());
  return Ok();
}

Result<std::shared_ptr<Tx>> Database::Begin(const Ctx& ctx) {
  auto lease = Acquire(ctx);
  if (!lease) return Unexpected(lease.error());
  auto begun = (*lease)->Run(ctx, "BEGIN IMMEDIATE", {}, nullptr);
  if (!begun) return Unexpected(begun.error());
  return std::make_shared<Tx>(shared_from_this(), std::move(*lease), ctx);
}

void Database::SetStatementObserverForTesting(std::function<void(std::string_view sql)> observer) {
  MutexLock lock(observer_->mu);
  observer_->fn = std::move(observer);
  observer_->set.store(static_cast<bool>(observer_->fn), std::memory_order_release);
}

Tx::Tx(std::shared_ptr<Database> db, Database::Lease lease, Ctx ctx)
    : db_(std::move(db)), lease_(std::move(lease)), ctx_(std::move(ctx)) {}

Tx::~Tx() {
  MutexLock lock(mu_);
  if (active_) {
    lease_->Run(Ctx::Background(), "ROLLBACK", {}, nullptr);
    active_ = false;
  }
}

Status Tx::CheckUsable() {
  if (!active_) return Unexpected(kTransactionDone);
  // An interrupted write makes SQLite roll the whole transaction back; from
  // then on statements would commit one by one, so none may run.
  if (lease_->InAutocommit()) {
    active_ = false;
    lease_ = {};
    return Unexpected(kTransactionDone);
  }
  return Ok();
}

Result<int64_t> Tx::Exec(const Ctx& ctx, std::string_view sql, std::span<const Value> args) {
  MutexLock lock(mu_);
  if (auto ok = CheckUsable(); !ok) return Unexpected(ok.error());
  return lease_->Run(ctx, sql, args, nullptr);
}

Status Tx::Query(const Ctx& ctx, std::string_view sql, std::span<const Value> args, const RowFn& on_row) {
  MutexLock lock(mu_);
  if (auto ok = CheckUsable(); !ok) return Unexpected(ok.error());
  auto rows = lease_->Run(ctx, sql, args, &on_row);
  if (!rows) return Unexpected(rows.error());
  return Ok();
}

Status Tx::Commit() {
  MutexLock lock(mu_);
  if (auto ok = CheckUsable(); !ok) return ok;
  Status result = Ok();
  if (ctx_.Done()) {
    lease_->Run(Ctx::Background(), "ROLLBACK", {}, nullptr);
    result = Unexpected(ctx_.Err());
  } else if (auto committed = lease_->Run(Ctx::Background(), "COMMIT", {}, nullptr); !committed) {
    lease_->Run(Ctx::Background(), "ROLLBACK", {}, nullptr);
    result = Unexpected(committed.error());
  }
  active_ = false;
  lease_ = {};
  return result;
}

Status Tx::Rollback() {
  MutexLock lock(mu_);
  if (!active_) return Unexpected(kTransactionDone);
  Status result = Ok();
  if (!lease_->InAutocommit()) {
    auto rolled = lease_->Run(Ctx::Background(), "ROLLBACK", {}, nullptr);
    if (!rolled) result = Unexpected(rolled.error());
  }
  active_ = false;
  lease_ = {};
  return result;
}

bool Tx::Active() const {
  MutexLock lock(mu_);
  return active_;
}

Status RunAtomically(const Conn& conn, const std::function<Status(const Conn&)>& work) {
  if (conn.InTransaction()) return work(conn);
  auto tx = conn.Db().Begin(conn.Context());
  if (!tx) return Unexpected(tx.error());
  Conn inner(**tx, conn.Context());
  Status result = work(inner);
  if (!result) {
    (*tx)->Rollback();
    return result;
  }
  return (*tx)->Commit();
}

}  // namespace brisol::database
