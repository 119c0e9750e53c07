/*
 * Resolves the database path, opens the file there and migrates its tables, in that order. The
 * handle goes back to the caller only after the migration has succeeded, so nobody receives a
 * database whose tables are still behind.
 */
#include "database/init_db.h"

#include "database/migrate.h"
#include "logger/logger.h"

namespace brisol::database {
namespace {
constexpr std::string_view kTag = "database";
}

Result<std::shared_ptr<Database>> InitDB(const utils::FileManager& files, const OpenOptions& options) {
  logger::Info(kTag, "Detected OS: {}", "linux");
  auto path = files.GetDatabasePath();
  if (!path) return Unexpected(Wrap(path.error(), "failed to get database path"));
  logger::Info(kTag, "Database path: {}", *path);
  return InitDBAt(*path, options);
}

Result<std::shared_ptr<Database>> InitDBAt(const std::string& path, const OpenOptions& options) {
  auto db = Database::Open(path, options);
  if (!db) return Unexpected(Wrapf(db.error(), "failed to open database at {}", path));
  logger::Info(kTag, "Database opened successfully at {}", path);
  // On failure the local handle is dropped with the return; the caller gets only the error.
  if (auto s = MigrateModels(**db); !s) return Unexpected(Wrap(s.error(), "database migration failed"));
  return db;
}

}  // namespace brisol::database
