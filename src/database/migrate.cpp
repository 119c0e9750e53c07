/*
 * Compares each table description with what the SQLite file holds and issues the DDL that closes
 * the gap. MigrateModels passes the full schema list to MigrateSchemas, which runs MigrateTable
 * for each entry inside one transaction. SQLite's DDL is transactional, so a failure at a late
 * table also undoes the tables, columns and indexes made before it.
 */
#include "database/migrate.h"

#include <set>

#include "database/tables.h"
#include "logger/logger.h"

namespace brisol::database {
namespace {

constexpr std::string_view kTag = "database";

// The type and default are spliced in unquoted, so default_sql must already be a valid SQL
// expression, with its own quotes around a text literal.
std::string ColumnSQL(const ColumnSchema& c) {
  std::string sql = Quote(c.name) + " " + c.type;
  if (!c.default_sql.empty()) sql += " DEFAULT " + c.default_sql;
  return sql;
}

// Table orders with column user_id gives fk_orders_user_id.
std::string ForeignKeyName(const TableSchema& schema, const ColumnSchema& c) {
  return "fk_" + schema.name + "_" + c.name;
}

Result<std::set<std::string>> ExistingColumns(const Conn& conn, const std::string& table) {
  std::set<std::string> names;
  auto s = conn.Query("SELECT name FROM pragma_table_info(?)", std::vector<Value>{Text(table)},
                      [&](const Row& row) -> Status {
                        names.insert(row.Text(0));
                        return Ok();
                      });
  if (!s) return Unexpected(s.error());
  return names;
}

Status MigrateTable(const Conn& conn, const TableSchema& schema) {
  auto existing = ExistingColumns(conn, schema.name);
  if (!existing) return Unexpected(existing.error());
  if (existing->empty()) {
    if (auto n = conn.Exec(CreateTableSQL(schema)); !n) return Unexpected(n.error());
  } else {
    for (const ColumnSchema& c : schema.columns) {
      // Only names are compared: a column that exists with another type or default stays as it is.
      if (existing->contains(c.name)) continue;
      std::string sql = "ALTER TABLE " + Quote(schema.name) + " ADD COLUMN " + ColumnSQL(c);
      if (!c.references.empty()) sql += " REFERENCES " + Quote(c.references) + "(\"id\")";
      if (auto n = conn.Exec(sql); !n) return Unexpected(n.error());
    }
  }
  // Indexes come after the columns because one may cover a column added just above. IF NOT EXISTS
  // goes by index name, so a changed definition needs a new name to take effect.
  for (const IndexSchema& index : schema.indexes) {
    std::string sql = std::string("CREATE ") + (index.unique ? "UNIQUE " : "") + "INDEX IF NOT EXISTS " +
                      Quote(index.name) + " ON " + Quote(schema.name) + "(" + Quote(index.column) + ")";
    if (auto n = conn.Exec(sql); !n) return Unexpected(n.error());
  }
  return Ok();
}

}  // namespace

std::string CreateTableSQL(const TableSchema& schema) {
  std::string sql = "CREATE TABLE " + Quote(schema.name) + " (";
  bool first = true;
  for (const ColumnSchema& c : schema.columns) {
    if (!first) sql += ", ";
    first = false;
    sql += ColumnSQL(c);
  }
  // A table-level clause, unlike PRIMARY KEY on a column, can span several columns. SQLite wants
  // such constraints after the last column definition, hence the second pass over the columns for
  // the foreign keys.
  if (!schema.primary_key.empty()) {
    sql += ", PRIMARY KEY (";
    for (size_t i = 0; i < schema.primary_key.size(); ++i) {
      if (i > 0) sql += ", ";
      sql += Quote(schema.primary_key[i]);
    }
    sql += ")";
  }
  for (const ColumnSchema& c : schema.columns) {
    if (c.references.empty()) continue;
    sql += ", CONSTRAINT " + Quote(ForeignKeyName(schema, c)) + " FOREIGN KEY (" + Quote(c.name) + ") REFERENCES " +
           Quote(c.references) + "(\"id\")";
  }
  sql += ")";
  return sql;
}

Status MigrateSchemas(Database& db, const std::vector<TableSchema>& schemas) {
  Ctx ctx = Ctx::Background();
  Conn conn(db, ctx);
  return RunAtomically(conn, [&](const Conn& tx) -> Status {
    for (const TableSchema& schema : schemas) {
      if (auto s = MigrateTable(tx, schema); !s) return s;
    }
    return Ok();
  });
}

Status MigrateModels(Database& db) {
  logger::Info(kTag, "Running database migrations...");
  if (auto s = MigrateSchemas(db, AllSchemas()); !s) {
    logger::Error(kTag, "Error during migration: {}", s.error().Message());
    return Unexpected(Wrap(s.error(), "automigration failed"));
  }
  logger::Info(kTag, "Database migrations completed successfully.");
  return Ok();
}

}  // namespace brisol::database
