// What the repositories share: publishing change events after commit,
// loading relations with one statement per level, and the small row writes
// (soft delete, delete, column updates) with their not-found rule.
//
// Included by the repositories' .cpp files only.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "database/database.h"
#include "database/store.h"
#include "notifications/change_notifier.h"
#include "session/session.h"

namespace brisol::repositories::support {

using database::Conn;

// Publishes one family's change events with the origin of the writing
// context, after that context's transaction commits (at once outside one).
// Thread-safe: const after construction; events go out after the writer's commit.
class ChangePublisher {
 public:
  ChangePublisher(std::shared_ptr<notifications::ChangeNotifier> notifier, std::string_view object_type)
      : notifier_(std::move(notifier)), object_type_(object_type) {}

  void Publish(const Ctx& ctx, const std::string& id, std::string_view operation) const {
    PublishAs(ctx, id, operation, object_type_);
  }

  void PublishAs(const Ctx& ctx, const std::string& id, std::string_view operation,
                 std::string_view object_type) const {
    notifications::ChangeEvent event{id, std::string(object_type), std::string(operation), session::GetOrigin(ctx)};
    session::DeferPostCommit(ctx, [notifier = notifier_, event = std::move(event)] {
      if (notifier) notifier->Publish(event);
    });
  }

 private:
  std::shared_ptr<notifications::ChangeNotifier> notifier_;
  std::string object_type_;
};

// The not-found rule of updates and deletes by id: no row changed means the
// store's not-found error.
inline Status RequireChanged(const Result<int64_t>& changed) {
  if (!changed) return Unexpected(changed.error());
  if (*changed == 0) return Unexpected(kRecordNotFound);
  return Ok();
}

// Sets the deleted flag (and updated_at, and the revision of a local write)
// of the row with `id`.
template <typename T>
Status SoftDeleteRow(const Conn& conn, const database::Table<T>& table, const std::string& id) {
  return RequireChanged(database::MarkDeleted(conn, table, id));
}

// Removes the row with `id` for good; other rows that refer to it stay.
inline Status DeleteRow(const Conn& conn, std::string_view table, const std::string& id) {
  return RequireChanged(database::DeleteWhere(conn, table, "\"id\" = ?", {database::Text(id)}));
}

// Writes `columns` of `rec` by id, plus modified_at when `with_modified` and
// the record's modified time is set.
template <typename T>
Status UpdateByID(const Conn& conn, const database::Table<T>& table, T& rec, std::vector<std::string_view> columns,
                  bool modified_at_when_set = false) {
  if (modified_at_when_set && !rec.ModifiedAt.IsZero()) columns.push_back("modified_at");
  return RequireChanged(database::UpdateColumns(conn, table, rec, columns));
}

template <typename P, typename KeyOf>
std::vector<std::string> UniqueKeys(const std::vector<P*>& items, KeyOf key_of) {
  std::vector<std::string> keys;
  std::unordered_set<std::string> seen;
  for (P* item : items) {
    const std::string& key = key_of(*item);
    if (seen.insert(key).second) keys.push_back(key);
  }
  return keys;
}

// One-to-many: fills each parent's list with the rows whose `fk_column`
// holds the parent's id. One statement for all parents.
template <typename P, typename C, typename FkOf, typename ListOf>
Status PreloadMany(const Conn& conn, const std::vector<P*>& parents, const database::Table<C>& table,
                   std::string_view fk_column, FkOf fk_of, ListOf list_of, bool live_only) {
  auto keys = UniqueKeys(parents, [](const P& p) -> const std::string& { return p.ID; });
  auto rows = database::FindIn(conn, table, fk_column, keys, live_only);
  if (!rows) return Unexpected(rows.error());
  std::unordered_map<std::string, std::vector<P*>> by_id;
  for (P* p : parents) by_id[p->ID].push_back(p);
  for (C& child : *rows) {
    auto it = by_id.find(fk_of(child));
    if (it == by_id.end()) continue;
    // Copies for all but the last parent with this id (usually the only one).
    const std::vector<P*>& owners = it->second;
    for (size_t i = 0; i + 1 < owners.size(); ++i) list_of(*owners[i]).push_back(child);
    list_of(*owners.back()).push_back(std::move(child));
  }
  return Ok();
}

// Belongs-to: fills each parent's slot with the row whose id the parent's
// `key_of` names; the slot stays empty when no (live) row has it.
template <typename P, typename C, typename KeyOf, typename SlotOf>
Status PreloadOne(const Conn& conn, const std::vector<P*>& parents, const database::Table<C>& table, KeyOf key_of,
                  SlotOf slot_of, bool live_only) {
  auto keys = UniqueKeys(parents, key_of);
  auto rows = database::FindIn(conn, table, "id", keys, live_only);
  if (!rows) return Unexpected(rows.error());
  std::unordered_map<std::string, const C*> by_id;
  for (const C& row : *rows) by_id.emplace(row.ID, &row);
  for (P* p : parents) {
    auto it = by_id.find(key_of(*p));
    if (it != by_id.end()) slot_of(*p) = *it->second;
  }
  return Ok();
}

// Many-to-many through a join table: fills each parent's list with the rows
// linked to it. One statement for all parents.
template <typename P, typename C, typename ListOf>
Status PreloadThrough(const Conn& conn, const std::vector<P*>& parents, const database::Table<C>& table,
                      std::string_view join, std::string_view owner_column, std::string_view target_column,
                      ListOf list_of, bool live_only) {
  auto keys = UniqueKeys(parents, [](const P& p) -> const std::string& { return p.ID; });
  auto rows = database::FindThrough(conn, table, join, owner_column, target_column, keys, live_only);
  if (!rows) return Unexpected(rows.error());
  std::unordered_map<std::string, std::vector<P*>> by_id;
  for (P* p : parents) by_id[p->ID].push_back(p);
  for (auto& [owner, child] : *rows) {
    auto it = by_id.find(owner);
    if (it == by_id.end()) continue;
    for (P* p : it->second) list_of(*p).push_back(child);
  }
  return Ok();
}

// Pointers to every element of a vector of records.
template <typename T>
std::vector<T*> Pointers(std::vector<T>& items) {
  std::vector<T*> out;
  out.reserve(items.size());
  for (T& item : items) out.push_back(&item);
  return out;
}

// Pointers to the children of every parent.
template <typename P, typename ListOf>
auto Children(const std::vector<P*>& parents, ListOf list_of) {
  using C = typename std::remove_reference_t<decltype(list_of(*parents.front()))>::value_type;
  std::vector<C*> out;
  for (P* p : parents) {
    for (C& c : list_of(*p)) out.push_back(&c);
  }
  return out;
}

// Pointers to the filled slots of every parent.
template <typename P, typename SlotOf>
auto Slots(const std::vector<P*>& parents, SlotOf slot_of) {
  using C = typename std::remove_reference_t<decltype(slot_of(*parents.front()))>::value_type;
  std::vector<C*> out;
  for (P* p : parents) {
    auto& slot = slot_of(*p);
    if (slot) out.push_back(&*slot);
  }
  return out;
}

}  // namespace brisol::repositories::support

namespace brisol::repositories::support {

// The first row matching `where` (by ascending id), inserting `make()` when
// there is none. The second look and the insert run in one transaction that
// holds the write lock, so two tasks asking at once leave one row.
template <typename T, typename Make>
Result<T> FirstOrCreate(const Conn& conn, const database::Table<T>& table, std::string_view where,
                        const database::Args& args, Make make) {
  auto found = database::FirstOrNone(conn, table, where, args);
  if (!found) return Unexpected(found.error());
  if (*found) return std::move(**found);
  std::optional<T> result;
  auto s = database::RunAtomically(conn, [&](const Conn& tx) -> Status {
    auto again = database::FirstOrNone(tx, table, where, args);
    if (!again) return Unexpected(again.error());
    if (*again) {
      result = std::move(**again);
      return Ok();
    }
    T rec = make();
    if (auto r = database::Insert(tx, table, rec); !r) return r;
    result = std::move(rec);
    return Ok();
  });
  if (!s) return Unexpected(s.error());
  return std::move(*result);
}

// What the repositories over one table do alike: reads of the table through
// the context's unit of work, and the row writes that publish their change
// after commit. A repository inherits it privately and adds its own reads.
// Thread-safe: no state but its table; calls run in the context's transaction or on a pooled connection.
template <typename T>
class TableRepository {
 protected:
  TableRepository(std::shared_ptr<database::Database> db, const database::Table<T>& table,
                  std::shared_ptr<notifications::ChangeNotifier> notifier, std::string_view object_type)
      : db_(std::move(db)), table_(table), publisher_(std::move(notifier), object_type) {}

  // The context's transaction, or the store itself outside one.
  Conn DB(const Ctx& ctx) const { return session::DB(ctx, *db_); }

  Result<std::vector<T>> FindRecords(const Ctx& ctx, std::string_view tail, const database::Args& args = {}) const {
    return database::Find(DB(ctx), table_, tail, args);
  }
  Result<T> FirstRecord(const Ctx& ctx, std::string_view where, const database::Args& args = {}) const {
    return database::First(DB(ctx), table_, where, args);
  }

  // A row of its own (no related rows): inserted, "create" published.
  Status InsertRecord(const Ctx& ctx, T& rec) {
    if (auto s = database::Insert(DB(ctx), table_, rec); !s) return s;
    publisher_.Publish(ctx, rec.ID, notifications::kOperationCreate);
    return Ok();
  }

  // `columns` written by id (modified_at too when `modified_at_when_set` and
  // it is set), "update" published; `missing_id` is the error for a record
  // without an id (none when empty).
  Status UpdateRecord(const Ctx& ctx, T& rec, std::string_view missing_id, std::vector<std::string_view> columns,
                      bool modified_at_when_set = false) {
    if (!missing_id.empty() && rec.ID.empty()) return Unexpected(Error(std::string(missing_id)));
    if (auto s = UpdateByID(DB(ctx), table_, rec, std::move(columns), modified_at_when_set); !s) return s;
    publisher_.Publish(ctx, rec.ID, notifications::kOperationUpdate);
    return Ok();
  }

  // Update, or Create when no row has the id.
  template <typename Self>
  static Status UpdateOrCreate(Self& self, const Ctx& ctx, T& rec) {
    auto s = self.Update(ctx, rec);
    if (!s && Is(s.error(), kRecordNotFound)) return self.Create(ctx, rec);
    return s;
  }

  // The row removed for good, "delete" published.
  Status DeleteRecord(const Ctx& ctx, const std::string& id) {
    if (auto s = DeleteRow(DB(ctx), table_.Name(), id); !s) return s;
    publisher_.Publish(ctx, id, notifications::kOperationDelete);
    return Ok();
  }

  // The row's deleted flag set, `operation` published.
  Status SoftDeleteRecord(const Ctx& ctx, const std::string& id,
                          std::string_view operation = notifications::kOperationUpdate) {
    if (auto s = SoftDeleteRow(DB(ctx), table_, id); !s) return s;
    publisher_.Publish(ctx, id, operation);
    return Ok();
  }

  std::shared_ptr<database::Database> db_;
  const database::Table<T>& table_;
  ChangePublisher publisher_;
};

}  // namespace brisol::repositories::support
