// The repositories of the account's single rows and command-line tokens:
// stored tokens (AuthRepository), command-line tokens (CliTokenRepository),
// the user settings row (ConfigRepository) and this installation
// (InstallationRepository). None of them publishes changes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/ctx.h"
#include "base/error.h"
#include "database/database.h"
#include "models/account.h"

namespace brisol::repositories {

// Thread-safe: no state of its own; calls run in the context's transaction or on a pooled connection.
class AuthRepository {
 public:
  virtual ~AuthRepository() = default;
  // Removes every row; "auth record not found" when there was none.
  virtual Status Delete(const Ctx& ctx) = 0;
  // The row with the greatest id, or none.
  virtual Result<std::optional<models::Auth>> Get(const Ctx& ctx) = 0;
  // With an id: saves that row. Without: replaces every row with the record
  // (which gets a new id). Returns the row read back.
  virtual Result<models::Auth> Save(const Ctx& ctx, models::Auth& auth) = 0;
};

// Thread-safe: no state of its own; calls run in the context's transaction or on a pooled connection.
class CliTokenRepository {
 public:
  virtual ~CliTokenRepository() = default;
  // A second token with the same hash is refused by the unique index.
  virtual Status Create(const Ctx& ctx, models::CliToken& token) = 0;
  virtual Status DeleteAll(const Ctx& ctx) = 0;
  virtual Status DeleteByHash(const Ctx& ctx, const std::string& token_hash) = 0;
  virtual Result<std::optional<models::CliToken>> FindByHash(const Ctx& ctx, const std::string& token_hash) = 0;
};

// Thread-safe: no state of its own; calls run in the context's transaction or on a pooled connection.
class ConfigRepository {
 public:
  virtual ~ConfigRepository() = default;
  // The settings row, created with its defaults (automatic updates on at
  // "03:00" on "stable", "24h") on first use.
  virtual Result<models::Config> GetConfig(const Ctx& ctx) = 0;
  virtual Status SetAnalyticsOptOut(const Ctx& ctx, bool opt_out) = 0;
  // Writes every settings field (false and empty included) by id; "config
  // not found" when no row has it.
  virtual Status UpdateConfig(const Ctx& ctx, models::Config& config) = 0;
};

// Thread-safe: no state of its own; calls run in the context's transaction or on a pooled connection.
class InstallationRepository {
 public:
  virtual ~InstallationRepository() = default;
  // Removes every row; "installation record not found" when there was none.
  virtual Status Delete(const Ctx& ctx) = 0;
  // The row with the greatest id, or none.
  virtual Result<std::optional<models::Installation>> Get(const Ctx& ctx) = 0;
  // Saves the row with the record's id, or inserts the record with a new id
  // written back into it. Returns the row read back.
  virtual Result<models::Installation> Save(const Ctx& ctx, models::Installation& installation) = 0;
};

std::unique_ptr<AuthRepository> NewAuthRepository(std::shared_ptr<database::Database> db);
std::unique_ptr<CliTokenRepository> NewCliTokenRepository(std::shared_ptr<database::Database> db);
std::unique_ptr<ConfigRepository> NewConfigRepository(std::shared_ptr<database::Database> db);
std::unique_ptr<InstallationRepository> NewInstallationRepository(std::shared_ptr<database::Database> db);

}  // namespace brisol::repositories
