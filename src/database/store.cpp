/*
 * Holds the parts of the store that need no record type: the context flag for kept revisions, the
 * single-row revision counter, and counting and deleting by condition. The flag travels in the
 * context, so it reaches a write through its Conn without an extra parameter.
 */
#include "database/store.h"

namespace brisol::database {

namespace {

const CtxKey<bool> kRevisionsKeptKey{"revisions kept"};

}  // namespace

Ctx WithRevisionsKept(const Ctx& ctx, bool kept) { return ctx.WithValue(kRevisionsKeptKey, kept); }

bool RevisionsKept(const Ctx& ctx) {
  const bool* kept = ctx.Value(kRevisionsKeptKey);
  // An unset flag reads the same as false: the write counts as local.
  return kept != nullptr && *kept;
}

Result<int64_t> LatestRevision(const Conn& conn) {
  // Stays 0 when the counter row does not exist yet, as the callback then never runs.
  int64_t latest = 0;
  auto s = conn.Query("SELECT \"value\" FROM " + Quote(kRevisionCounterTable) + " WHERE \"id\" = 1", {},
                      [&](const Row& row) -> Status {
                        latest = row.Int(0);
                        return Ok();
                      });
  if (!s) return Unexpected(s.error());
  return latest;
}

Result<int64_t> NextRevision(const Conn& conn) {
  // Outside a transaction the number would commit apart from the write it
  // numbers, and a reader could see the one without the other.
  if (!conn.InTransaction()) return Unexpected(Error("the revision counter moves only inside a transaction"));
  int64_t next = 0;
  // One statement both creates and advances the counter: the first call inserts 1, the next
  // conflicts on id 1 and returns 2. It goes through Query because RETURNING delivers the number
  // as a row.
  auto s = conn.Query("INSERT INTO " + Quote(kRevisionCounterTable) +
                          " (\"id\", \"value\") VALUES (1, 1) ON CONFLICT (\"id\") DO UPDATE SET \"value\" = "
                          "\"value\" + 1 RETURNING \"value\"",
                      {}, [&](const Row& row) -> Status {
                        next = row.Int(0);
                        return Ok();
                      });
  if (!s) return Unexpected(s.error());
  if (next <= 0) return Unexpected(Error("the revision counter gave no number"));
  return next;
}

void TraceNotFound(const Conn& conn, std::chrono::steady_clock::time_point begin, std::string sql) {
  // The query itself succeeded with no rows, so the error is made here, with a row count of 0.
  Error err(kRecordNotFound);
  conn.Db().Log().Trace(conn.Context(), begin, [&] { return std::pair<std::string, int64_t>(sql, 0); }, &err);
}

Result<int64_t> Count(const Conn& conn, std::string_view table, std::string_view where, const Args& args) {
  std::string sql = "SELECT count(*) FROM " + Quote(table);
  if (!where.empty()) sql += " WHERE " + std::string(where);
  int64_t count = 0;
  auto s = conn.Query(sql, args, [&](const Row& row) -> Status {
    count = row.Int(0);
    return Ok();
  });
  if (!s) return Unexpected(s.error());
  return count;
}

// An empty `where` deletes every row of the table. The condition becomes part of the SQL text, so
// outside values belong in `args`.
Result<int64_t> DeleteWhere(const Conn& conn, std::string_view table, std::string_view where, const Args& args) {
  std::string sql = "DELETE FROM " + Quote(table);
  if (!where.empty()) sql += " WHERE " + std::string(where);
  return conn.Exec(sql, args);
}

}  // namespace brisol::database
