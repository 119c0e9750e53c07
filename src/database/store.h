// Generic reads and writes of records over their Table descriptors. Every
// statement binds its values as parameters; only table and column names of
// the descriptors become part of the SQL text.
//
//   auto devices = Find(conn, DeviceTable(), "WHERE deleted = ?", {Bool(false)});
//   auto device = First(conn, DeviceTable(), "id = ?", {Text(id)});   // kRecordNotFound
//   Insert(conn, DeviceTable(), device);                             // ids, times, revision
//
// Revisions. A table with a revision column (the records kept in step with
// the cloud, models::SyncedBase) holds in each row the number of the row's
// last local write. Every record write here (Insert, Upsert, Save,
// UpdateColumns, MarkDeleted) draws that number from one counter of the
// whole store, inside the write's own transaction (one of its own when the
// connection has none): the numbers grow in commit order, whatever the wall
// clock does, so a row whose revision is above a number read earlier was
// written here since. Writes under a context that stores the cloud's
// version of records (WithRevisionsKept) leave every revision as it is (an
// insert writes 0): they never pass for local edits.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "database/database.h"
#include "database/table.h"

namespace brisol::database {

// The single-row table of the revision counter.
inline constexpr std::string_view kRevisionCounterTable = "revision_counter";

// A context whose record writes store the cloud's version of records
// (`kept`), or local changes (not `kept`, the default).
Ctx WithRevisionsKept(const Ctx& ctx, bool kept);
bool RevisionsKept(const Ctx& ctx);

// The number of the store's latest local record write (0 before the first).
Result<int64_t> LatestRevision(const Conn& conn);

// Moves the revision counter on and returns its new number; only inside a
// transaction, whose write it numbers.
Result<int64_t> NextRevision(const Conn& conn);

// Runs `write` for a local write of a table with revisions: inside a
// transaction, with the record's revision set to the next number (given
// back when `write` fails). Other writes run `write` as they are.
template <typename T, typename W>
Status WithNextRevision(const Conn& conn, const Table<T>& t, T& rec, const W& write) {
  if (!t.HasRevision() || RevisionsKept(conn.Context())) return write(conn, false);
  return RunAtomically(conn, [&](const Conn& tx) -> Status {
    auto n = NextRevision(tx);
    if (!n) return Unexpected(n.error());
    const int64_t before = t.RevisionOf(rec);
    t.SetRevision(rec, *n);
    Status s = write(tx, true);
    if (!s) t.SetRevision(rec, before);
    return s;
  });
}

// Reports a single-record read that found nothing, like any failed statement.
void TraceNotFound(const Conn& conn, std::chrono::steady_clock::time_point begin, std::string sql);

// SELECT <columns> FROM <table> <tail>, where `tail` holds the WHERE, ORDER
// BY and LIMIT clauses with placeholders for `args`.
template <typename T>
Result<std::vector<T>> Find(const Conn& conn, const Table<T>& t, std::string_view tail, const Args& args = {}) {
  std::string sql = "SELECT " + t.SelectList() + " FROM " + Quote(t.Name());
  if (!tail.empty()) sql += " " + std::string(tail);
  std::vector<T> out;
  const CredentialCipher& cipher = conn.Db().Cipher();
  auto s = conn.Query(sql, args, [&](const Row& row) -> Status {
    T rec;
    if (auto r = t.ReadRow(rec, row, 0, cipher); !r) return r;
    out.push_back(std::move(rec));
    return Ok();
  });
  if (!s) return Unexpected(s.error());
  return out;
}

// The first match by ascending id, or kRecordNotFound (logged). An empty
// `where` matches every row.
template <typename T>
Result<T> First(const Conn& conn, const Table<T>& t, std::string_view where, const Args& args = {}) {
  std::string tail = where.empty() ? "" : "WHERE " + std::string(where) + " ";
  tail += "ORDER BY " + Quote(t.Name()) + ".\"id\" LIMIT 1";
  auto begin = std::chrono::steady_clock::now();
  auto rows = Find(conn, t, tail, args);
  if (!rows) return Unexpected(rows.error());
  if (rows->empty()) {
    TraceNotFound(conn, begin, "SELECT " + t.SelectList() + " FROM " + Quote(t.Name()) + " " + tail);
    return Unexpected(kRecordNotFound);
  }
  return std::move(rows->front());
}

// The first match by ascending (or, with `last`, descending) id, or none.
template <typename T>
Result<std::optional<T>> FirstOrNone(const Conn& conn, const Table<T>& t, std::string_view where, const Args& args = {},
                                     bool last = false) {
  std::string tail = where.empty() ? "" : "WHERE " + std::string(where) + " ";
  tail += "ORDER BY " + Quote(t.Name()) + ".\"id\"" + (last ? " DESC" : "") + " LIMIT 1";
  auto rows = Find(conn, t, tail, args);
  if (!rows) return Unexpected(rows.error());
  if (rows->empty()) return std::optional<T>();
  return std::optional<T>(std::move(rows->front()));
}

// Rows whose `column` is one of `keys`, with "deleted = false" when
// `live_only`. No statement runs without keys.
template <typename T>
Result<std::vector<T>> FindIn(const Conn& conn, const Table<T>& t, std::string_view column,
                              const std::vector<std::string>& keys, bool live_only) {
  if (keys.empty()) return std::vector<T>();
  std::string tail = "WHERE " + Quote(column) + " IN (SELECT value FROM json_each(?))";
  Args args{Text(JsonStringArray(keys))};
  if (live_only) {
    tail += " AND \"deleted\" = ?";
    args.push_back(Bool(false));
  }
  return Find(conn, t, tail, args);
}

// Rows of `t` linked through the join table `join` to one of `keys`: the
// join table's `owner_column` holds the key, its `target_column` the row's
// id. Each row comes with its key; one statement for every key.
template <typename T>
Result<std::vector<std::pair<std::string, T>>> FindThrough(const Conn& conn, const Table<T>& t, std::string_view join,
                                                           std::string_view owner_column,
                                                           std::string_view target_column,
                                                           const std::vector<std::string>& keys, bool live_only) {
  std::vector<std::pair<std::string, T>> out;
  if (keys.empty()) return out;
  std::string sql = "SELECT j." + Quote(owner_column) + ", " + t.SelectList("t") + " FROM " + Quote(t.Name()) +
                    " AS t JOIN " + Quote(join) + " AS j ON j." + Quote(target_column) + " = t.\"id\" WHERE j." +
                    Quote(owner_column) + " IN (SELECT value FROM json_each(?))";
  Args args{Text(JsonStringArray(keys))};
  if (live_only) {
    sql += " AND t.\"deleted\" = ?";
    args.push_back(Bool(false));
  }
  const CredentialCipher& cipher = conn.Db().Cipher();
  auto s = conn.Query(sql, args, [&](const Row& row) -> Status {
    T rec;
    if (auto r = t.ReadRow(rec, row, 1, cipher); !r) return r;
    out.emplace_back(row.Text(0), std::move(rec));
    return Ok();
  });
  if (!s) return Unexpected(s.error());
  return out;
}

// Inserts the whole record. Before it: an empty ID gets a new UUID,
// UpdatedAt becomes now, a zero CreatedAt becomes now, an absent optional
// member with a declared default takes the default, and a revision is set
// (see Revisions). With `ignore_existing`, a row that already has the id is
// left as it is.
template <typename T>
Status Insert(const Conn& conn, const Table<T>& t, T& rec, bool ignore_existing = false) {
  rec.BeforeCreate();
  rec.BeforeSave();
  if (rec.CreatedAt.IsZero()) rec.CreatedAt = rec.UpdatedAt;
  for (size_t i = 0; i < t.ColumnCount(); ++i) {
    if (t.FieldAt(i).fill_default) t.FieldAt(i).fill_default(rec);
  }
  return WithNextRevision(conn, t, rec, [&](const Conn& c, bool numbered) -> Status {
    if (t.HasRevision() && !numbered) t.SetRevision(rec, 0);
    std::string columns, marks;
    Args args;
    args.reserve(t.ColumnCount());
    for (size_t i = 0; i < t.ColumnCount(); ++i) {
      if (i > 0) {
        columns += ", ";
        marks += ", ";
      }
      columns += Quote(t.ColumnAt(i).name);
      marks += "?";
      auto v = t.WriteValue(rec, i, c.Db().Cipher());
      if (!v) return Unexpected(v.error());
      args.push_back(std::move(*v));
    }
    std::string sql = "INSERT INTO " + Quote(t.Name()) + " (" + columns + ") VALUES (" + marks + ")";
    if (ignore_existing) sql += " ON CONFLICT (\"id\") DO NOTHING";
    auto n = c.Exec(sql, args);
    if (!n) return Unexpected(n.error());
    return Ok();
  });
}

// Inserts the record, or, when a row has its id, writes every column but
// the id over that row (and the creation time too unless
// `keep_created_at`; and the revision only for a local write). The
// record's hooks run as for an insert.
template <typename T>
Status Upsert(const Conn& conn, const Table<T>& t, T& rec, bool keep_created_at) {
  rec.BeforeCreate();
  rec.BeforeSave();
  if (rec.CreatedAt.IsZero()) rec.CreatedAt = rec.UpdatedAt;
  return WithNextRevision(conn, t, rec, [&](const Conn& c, bool numbered) -> Status {
    if (t.HasRevision() && !numbered) t.SetRevision(rec, 0);
    std::string columns, marks, updates;
    Args args;
    for (size_t i = 0; i < t.ColumnCount(); ++i) {
      const std::string& name = t.ColumnAt(i).name;
      if (i > 0) {
        columns += ", ";
        marks += ", ";
      }
      columns += Quote(name);
      marks += "?";
      const bool kept_revision = !numbered && static_cast<int>(i) == t.RevisionIndex();
      if (name != "id" && !(keep_created_at && name == "created_at") && !kept_revision) {
        if (!updates.empty()) updates += ", ";
        updates += Quote(name) + " = excluded." + Quote(name);
      }
      auto v = t.WriteValue(rec, i, c.Db().Cipher());
      if (!v) return Unexpected(v.error());
      args.push_back(std::move(*v));
    }
    auto n = c.Exec("INSERT INTO " + Quote(t.Name()) + " (" + columns + ") VALUES (" + marks +
                        ") ON CONFLICT (\"id\") DO UPDATE SET " + updates,
                    args);
    if (!n) return Unexpected(n.error());
    return Ok();
  });
}

// Saves the whole record: inserted when it has no id or no row has its id,
// else every column but the id written over the row. A zero CreatedAt
// leaves the stored creation time alone.
template <typename T>
Status Save(const Conn& conn, const Table<T>& t, T& rec) {
  if (rec.ID.empty()) return Insert(conn, t, rec);
  return Upsert(conn, t, rec, /*keep_created_at=*/rec.CreatedAt.IsZero());
}

// Writes the named columns of `rec`, updated_at (now) and, for a local
// write, the revision (a listed "revision" is left out: revisions are the
// store's) into the row with the record's id; the number of rows changed.
template <typename T>
Result<int64_t> UpdateColumns(const Conn& conn, const Table<T>& t, T& rec,
                              const std::vector<std::string_view>& columns) {
  rec.UpdatedAt = models::Timestamp::Now();
  int64_t changed = 0;
  auto s = WithNextRevision(conn, t, rec, [&](const Conn& c, bool numbered) -> Status {
    std::string sets;
    Args args;
    auto set = [&](size_t i) -> Status {
      if (!sets.empty()) sets += ", ";
      sets += Quote(t.ColumnAt(i).name) + " = ?";
      auto v = t.WriteValue(rec, i, c.Db().Cipher());
      if (!v) return Unexpected(v.error());
      args.push_back(std::move(*v));
      return Ok();
    };
    for (std::string_view name : columns) {
      int i = t.IndexOf(name);
      if (i < 0) return Unexpected(Errorf("table {} has no column {}", t.Name(), name));
      if (i == t.RevisionIndex()) continue;
      if (auto r = set(static_cast<size_t>(i)); !r) return r;
    }
    if (numbered) {
      if (auto r = set(static_cast<size_t>(t.RevisionIndex())); !r) return r;
    }
    if (!sets.empty()) sets += ", ";
    sets += "\"updated_at\" = ?";
    args.push_back(ToValue(rec.UpdatedAt));
    args.push_back(Text(rec.ID));
    auto n = c.Exec("UPDATE " + Quote(t.Name()) + " SET " + sets + " WHERE \"id\" = ?", args);
    if (!n) return Unexpected(n.error());
    changed = *n;
    return Ok();
  });
  if (!s) return Unexpected(s.error());
  return changed;
}

// Sets the deleted flag, updated_at (now) and, for a local write, the
// revision of the row with `id`; the number of rows changed.
template <typename T>
Result<int64_t> MarkDeleted(const Conn& conn, const Table<T>& t, const std::string& id) {
  T rec;
  rec.ID = id;
  rec.Deleted = true;
  return UpdateColumns(conn, t, rec, {"deleted"});
}

// SELECT count(*) FROM <table> [WHERE <where>].
Result<int64_t> Count(const Conn& conn, std::string_view table, std::string_view where, const Args& args = {});

// DELETE FROM <table> [WHERE <where>]; the number of rows removed.
Result<int64_t> DeleteWhere(const Conn& conn, std::string_view table, std::string_view where, const Args& args = {});

}  // namespace brisol::database
