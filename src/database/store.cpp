#include "database/store.h"

namespace brisol::database {

void TraceNotFound(const Conn& conn, std::chrono::steady_clock::time_point begin, std::string sql) {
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

Result<int64_t> DeleteWhere(const Conn& conn, std::string_view table, std::string_view where, const Args& args) {
  std::string sql = "DELETE FROM " + Quote(table);
  if (!where.empty()) sql += " WHERE " + std::string(where);
  return conn.Exec(sql, args);
}

}  // namespace brisol::database
