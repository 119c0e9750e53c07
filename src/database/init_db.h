// Opening the hub's database: the file "default.db" in the data directory,
// in write-ahead-log mode with a 5 s busy timeout, migrated to this build's
// tables.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "database/database.h"
#include "utils/file_manager.h"

namespace brisol::database {

// The file name of the database in the data directory.
inline constexpr std::string_view kDatabaseFileName = "default.db";

// Opens and migrates the database at the file manager's database path
// (created with its folder when missing). Errors read "failed to get
// database path: <cause>", "failed to open database at <path>: <cause>" or
// "database migration failed: <cause>". Called once by the application.
Result<std::shared_ptr<Database>> InitDB(const utils::FileManager& files, const OpenOptions& options = {});

// Opens and migrates the database at `path`. Errors read "failed to open
// database at <path>: <cause>" or "database migration failed: <cause>".
Result<std::shared_ptr<Database>> InitDBAt(const std::string& path, const OpenOptions& options = {});

}  // namespace brisol::database
