/*
 * Stores four small record types, taking the connection anew on each call from session::DB, so
 * that a call inside a unit of work joins it. Stored tokens, settings and the installation are
 * handled as single records: their reads and whole-table deletes use an empty condition, and only
 * the write paths go by id. Command-line tokens are many and are found by hash. The repositories
 * keep nothing between calls but the shared database handle.
 */
#include "repositories/account_repositories.h"

#include "database/tables.h"
#include "repositories/repository_support.h"

namespace brisol::repositories {
namespace {

using database::Text;

class authRepository : public AuthRepository {  // the store's own name
 public:
  explicit authRepository(std::shared_ptr<database::Database> db) : db_(std::move(db)) {}

  Status Delete(const Ctx& ctx) override {
    // The empty condition covers the whole table, so the result is the count of rows removed. A
    // count of zero becomes an error, so a second Delete in a row fails, unlike
    // CliTokenRepository's DeleteAll.
    auto removed = database::DeleteWhere(session::DB(ctx, *db_), "auths", "");
    if (!removed) return Unexpected(removed.error());
    if (*removed == 0) return Unexpected(Error("auth record not found"));
    return Ok();
  }

  Result<std::optional<models::Auth>> Get(const Ctx& ctx) override {
    // An empty table is a success holding no value, so callers check both the result and the
    // optional.
    return database::FirstOrNone(session::DB(ctx, *db_), database::AuthTable(), "", {}, /*last=*/true);
  }

  Result<models::Auth> Save(const Ctx& ctx, models::Auth& auth) override {
    auto conn = session::DB(ctx, *db_);
    // The delete and the insert share one transaction: if the insert fails, the earlier tokens are
    // still there. The record is captured by reference, so the id that Insert gives it is visible
    // to the read below.
    auto s = database::RunAtomically(conn, [&](const database::Conn& tx) -> Status {
      // A record with an id leaves the other rows alone. With rows "a" and "b", saving "a" returns
      // "a", while Get still answers "b", the greatest id.
      if (!auth.ID.empty()) return database::Save(tx, database::AuthTable(), auth);
      // Without an id the record replaces whatever tokens were stored.
      if (auto removed = database::DeleteWhere(tx, "auths", ""); !removed) return Unexpected(removed.error());
      return database::Insert(tx, database::AuthTable(), auth);
    });
    if (!s) return Unexpected(s.error());
    // Runs after the atomic block has ended, so an error here does not by itself undo the write.
    return database::First(conn, database::AuthTable(), "\"id\" = ?", {Text(auth.ID)});
  }

 private:
  std::shared_ptr<database::Database> db_;
};

class cliTokenRepository : public CliTokenRepository {  // the store's own name
 public:
  explicit cliTokenRepository(std::shared_ptr<database::Database> db) : db_(std::move(db)) {}

  Status Create(const Ctx& ctx, models::CliToken& token) override {
    return database::Insert(session::DB(ctx, *db_), database::CliTokenTable(), token);
  }

  // The count is not looked at: clearing an empty table succeeds.
  Status DeleteAll(const Ctx& ctx) override {
    auto removed = database::DeleteWhere(session::DB(ctx, *db_), "cli_tokens", "");
    if (!removed) return Unexpected(removed.error());
    return Ok();
  }

  // A hash that matches no row is also a success, so deleting the same token twice gives no error.
  Status DeleteByHash(const Ctx& ctx, const std::string& token_hash) override {
    auto removed =
        database::DeleteWhere(session::DB(ctx, *db_), "cli_tokens", "\"token_hash\" = ?", {Text(token_hash)});
    if (!removed) return Unexpected(removed.error());
    return Ok();
  }

  // The argument is compared with the column as it stands; callers pass the hash, not the token.
  // An unknown hash gives an empty optional rather than an error.
  Result<std::optional<models::CliToken>> FindByHash(const Ctx& ctx, const std::string& token_hash) override {
    return database::FirstOrNone(session::DB(ctx, *db_), database::CliTokenTable(), "\"token_hash\" = ?",
                                 {Text(token_hash)});
  }

 private:
  std::shared_ptr<database::Database> db_;
};

class configRepository : public ConfigRepository {  // the store's own name
 public:
  explicit configRepository(std::shared_ptr<database::Database> db) : db_(std::move(db)) {}

  // A read that may write: on an empty table it inserts the row from DefaultConfig. With the empty
  // condition any existing row will do, whatever its id.
  Result<models::Config> GetConfig(const Ctx& ctx) override {
    return support::FirstOrCreate(session::DB(ctx, *db_), database::ConfigTable(), "", {},
                                  [] { return DefaultConfig(); });
  }

  Status SetAnalyticsOptOut(const Ctx& ctx, bool opt_out) override {
    // Loading first gives the id for the UPDATE and makes sure there is a row to change on a new
    // database.
    auto config = GetConfig(ctx);
    if (!config) return Unexpected(Wrap(config.error(), "loading config to set analytics opt-out"));
    // Names just these two columns, so other settings saved in the meantime are not overwritten
    // with older values. Being plain SQL, it sets the update time itself.
    auto written = session::DB(ctx, *db_).Exec(
        "UPDATE \"configs\" SET \"analytics_opt_out\" = ?, \"updated_at\" = ? WHERE \"id\" = ?",
        {database::Bool(opt_out), database::ToValue(models::Timestamp::Now()), Text(config->ID)});
    if (!written) return Unexpected(Wrapf(written.error(), "setting analytics opt-out to {}", opt_out));
    return Ok();
  }

  Status UpdateConfig(const Ctx& ctx, models::Config& config) override {
    if (config.ID.empty()) return Unexpected(Error("config ID is required for updates"));
    // The list decides what is saved: a new settings field is not stored here until its column is
    // added. Listed fields are written even when blank, so callers should start from a full
    // record, such as the one GetConfig returns.
    auto s =
        support::UpdateByID(session::DB(ctx, *db_), database::ConfigTable(), config,
                            {"is_onboarding_completed", "auto_update_enabled", "auto_update_time", "update_channel",
                             "time_format", "analytics_opt_out", "analytics_device_id", "last_run_version"},
                            /*modified_at_when_set=*/true);
    // The general missing-row error is replaced by a message of its own, so callers cannot test
    // for kRecordNotFound here; other errors pass through unchanged.
    if (!s && Is(s.error(), kRecordNotFound)) return Unexpected(Error("config not found"));
    return s;
  }

 private:
  // The row made on first use.
  static models::Config DefaultConfig() {
    // Fields not set below keep the initial values of models::Config. Changing a default affects
    // only databases that have no settings row yet.
    models::Config config;
    config.AutoUpdateEnabled = true;
    config.AutoUpdateTime = std::string(models::kDefaultAutoUpdateTime);
    config.UpdateChannel = "stable";
    config.TimeFormat = std::string(models::kDefaultTimeFormat);
    return config;
  }

  std::shared_ptr<database::Database> db_;
};

class installationRepository : public InstallationRepository {  // the store's own name
 public:
  explicit installationRepository(std::shared_ptr<database::Database> db) : db_(std::move(db)) {}

  Status Delete(const Ctx& ctx) override {
    auto removed = database::DeleteWhere(session::DB(ctx, *db_), "installations", "");
    if (!removed) return Unexpected(removed.error());
    if (*removed == 0) return Unexpected(Error("installation record not found"));
    return Ok();
  }

  Result<std::optional<models::Installation>> Get(const Ctx& ctx) override {
    return database::FirstOrNone(session::DB(ctx, *db_), database::InstallationTable(), "", {}, /*last=*/true);
  }

  // Unlike the auth store, this does not clear the table first: a record without an id is added
  // beside the rows already there, and Get then picks the greatest id.
  Result<models::Installation> Save(const Ctx& ctx, models::Installation& installation) override {
    auto conn = session::DB(ctx, *db_);
    if (auto s = database::Save(conn, database::InstallationTable(), installation); !s) return Unexpected(s.error());
    return database::First(conn, database::InstallationTable(), "\"id\" = ?", {Text(installation.ID)});
  }

 private:
  std::shared_ptr<database::Database> db_;
};

}  // namespace

// The concrete classes are local to this file, so callers hold only the interface. Each repository
// shares ownership of the database and keeps it open to use for as long as it lives.
std::unique_ptr<AuthRepository> NewAuthRepository(std::shared_ptr<database::Database> db) {
  return std::make_unique<authRepository>(std::move(db));
}
std::unique_ptr<CliTokenRepository> NewCliTokenRepository(std::shared_ptr<database::Database> db) {
  return std::make_unique<cliTokenRepository>(std::move(db));
}
std::unique_ptr<ConfigRepository> NewConfigRepository(std::shared_ptr<database::Database> db) {
  return std::make_unique<configRepository>(std::move(db));
}
std::unique_ptr<InstallationRepository> NewInstallationRepository(std::shared_ptr<database::Database> db) {
  return std::make_unique<installationRepository>(std::move(db));
}

}  // namespace brisol::repositories
