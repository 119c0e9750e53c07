// Bringing a database file up to the tables of this build: missing tables
// are created, missing columns added and missing indexes made. Nothing is
// ever dropped, so a file written by an older build keeps every row.
#pragma once

#include <vector>

#include "base/error.h"
#include "database/database.h"
#include "database/table.h"

namespace brisol::database {

// Migrates the 19 record tables, the two join tables and the revision
// counter, all in one transaction; "automigration failed: <cause>" on
// failure.
Status MigrateModels(Database& db);

// Migrates the given tables (exposed for tests of the mechanism).
Status MigrateSchemas(Database& db, const std::vector<TableSchema>& schemas);

// The CREATE TABLE statement of a table.
std::string CreateTableSQL(const TableSchema& schema);

}  // namespace brisol::database
