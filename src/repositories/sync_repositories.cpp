/*
 * Keeps the synchronisation bookkeeping in two tables: an item per changed object and one row of
 * watermarks. Local changes go through CreateOrUpdateByObjectId, which gives the item an update
 * time later than any stored one; GetAllModifiedAfter then selects by that time alone. A refused
 * exchange goes through DeferRetry, which raises a count and sets a due time; ReleaseDueRetries
 * later gives the due items a fresh update time, and ClearRetry ends the cycle. Methods that write
 * what depends on stored rows read and write in one RunAtomically transaction.
 */
#include "repositories/sync_repositories.h"

#include "database/tables.h"
#include "repositories/repository_support.h"

namespace brisol::repositories {
namespace {

using database::Text;

// Where the count of refused exchanges stops growing.
constexpr int kMaxRetryCount = 1000;

// The newest update time of any item; zero when there is none.
Result<models::Timestamp> NewestStamp(const database::Conn& conn) {
  models::Timestamp newest;
  // SQL max() over an empty table still yields one row, holding NULL, so the callback runs then
  // too. The maximum compares the stored texts, so it relies on their order being time order.
  auto s = conn.Query("SELECT max(\"updated_at\") FROM \"sync_items\"", {},
                      [&](const database::Row& row) -> Status { return database::FromValue(newest, row.Get(0)); });
  if (!s) return Unexpected(s.error());
  return newest;
}

// `now`, or just after `newest` when `now` is not later.
models::Timestamp After(const models::Timestamp& newest, const models::Timestamp& now) {
  // With newest 12:00:05.000000000 and now 12:00:03 the result is 12:00:05.000000001. Equal times
  // also take the step below, because GetAllModifiedAfter compares with a strict "greater than"
  // and would pass over a tie. The nanosecond sum can reach 1000000000, which FromUnix has to
  // carry into the next second.
  if (newest < now) return now;
  return models::Timestamp::FromUnix(newest.Unix(), int64_t{newest.Nanosecond()} + 1);
}

class syncItemRepository : public SyncItemRepository {  // the store's own name
 public:
  explicit syncItemRepository(std::shared_ptr<database::Database> db) : db_(std::move(db)) {}

  Result<models::SyncItem> CreateOrUpdateByObjectId(const Ctx& ctx, const std::string& object_id,
                                                    const models::ObjectType& object_type) override {
    // The transaction body returns only a Status, so the item leaves it through this variable.
    // Both paths that return Ok set it first, which makes the dereference after the error check
    // valid; a new path must do the same.
    std::optional<models::SyncItem> result;
    // Looking and writing in one transaction keeps one item per object even
    // when two changes of it are recorded at once.
    auto s = database::RunAtomically(session::DB(ctx, *db_), [&](const database::Conn& conn) -> Status {
      auto item = database::FirstOrNone(conn, database::SyncItemTable(), "\"object_id\" = ?", {Text(object_id)});
      if (!item) return Unexpected(item.error());
      // Must come before the insert below, or the maximum would include the new item itself, and
      // must stay inside the transaction so that no other write slips in between reading it and
      // using it.
      auto newest = NewestStamp(conn);
      if (!newest) return Unexpected(newest.error());
      if (*item) {
        // Only the times: a retry that a round records meanwhile stays.
        const models::Timestamp stamp = After(*newest, models::Timestamp::Now());
        auto n = conn.Exec("UPDATE \"sync_items\" SET \"modified_at\" = ?, \"updated_at\" = ? WHERE \"id\" = ?",
                           {database::ToValue(stamp), database::ToValue(stamp), Text((*item)->ID)});
        if (!n) return Unexpected(n.error());
        (*item)->ModifiedAt = (*item)->UpdatedAt = stamp;
        result = std::move(**item);
        return Ok();
      }
      models::SyncItem created;
      created.ObjectId = object_id;
      created.ObjectType = object_type;
      if (auto r = Create(conn, created); !r) return r;
      // The insert has its own time in UpdatedAt, which may not be later than the newest item when
      // the wall clock stepped back. Only then is a second write needed, and it moves UpdatedAt
      // alone; ModifiedAt keeps the value from the insert. It relies on Insert having filled in
      // the ID.
      if (!(*newest < created.UpdatedAt)) {
        created.UpdatedAt = After(*newest, created.UpdatedAt);
        auto n = conn.Exec("UPDATE \"sync_items\" SET \"updated_at\" = ? WHERE \"id\" = ?",
                           {database::ToValue(created.UpdatedAt), Text(created.ID)});
        if (!n) return Unexpected(n.error());
      }
      result = std::move(created);
      return Ok();
    });
    if (!s) return Unexpected(s.error());
    return std::move(*result);
  }

  Result<std::vector<models::SyncItem>> GetAllModifiedAfter(const Ctx& ctx, models::Timestamp after) override {
    // Stored times are UTC texts of fixed width, so text order is time order.
    return database::Find(session::DB(ctx, *db_), database::SyncItemTable(), "WHERE \"updated_at\" > ?",
                          {database::ToValue(after)});
  }

  Result<models::SyncItem> GetByObjectId(const Ctx& ctx, const std::string& object_id) override {
    return database::First(session::DB(ctx, *db_), database::SyncItemTable(), "\"object_id\" = ?", {Text(object_id)});
  }

  // Works on the count and due time only. For an existing item the update time is left alone, so
  // GetAllModifiedAfter does not pick it up again until ReleaseDueRetries or a new local change
  // moves that time.
  Result<models::SyncItem> DeferRetry(const Ctx& ctx, const std::string& object_id,
                                      const models::ObjectType& object_type,
                                      const std::function<models::Timestamp(int count)>& due) override {
    std::optional<models::SyncItem> result;
    auto s = database::RunAtomically(session::DB(ctx, *db_), [&](const database::Conn& conn) -> Status {
      auto item = database::FirstOrNone(conn, database::SyncItemTable(), "\"object_id\" = ?", {Text(object_id)});
      if (!item) return Unexpected(item.error());
      if (!*item) {
        models::SyncItem created;
        created.ObjectId = object_id;
        created.ObjectType = object_type;
        created.RetryCount = 1;
        // The callback runs while the transaction is open, here and below, so it should be quick
        // and must not wait for other database work.
        created.RetryAt = due(created.RetryCount);
        if (auto r = Create(conn, created); !r) return r;
        result = std::move(created);
        return Ok();
      }
      models::SyncItem& found = **item;
      // Counts 0 to 999 go up by one, and 1000 stays 1000, so the count passed to `due` stays
      // between 1 and 1000 however long the refusals last.
      found.RetryCount = found.RetryCount < kMaxRetryCount ? found.RetryCount + 1 : kMaxRetryCount;
      found.RetryAt = due(found.RetryCount);
      // Names just the two retry columns instead of saving the whole record, so the item's times
      // and type stay as stored.
      auto n = conn.Exec("UPDATE \"sync_items\" SET \"retry_count\" = ?, \"retry_at\" = ? WHERE \"id\" = ?",
                         {database::ToValue(found.RetryCount), database::ToValue(found.RetryAt), Text(found.ID)});
      if (!n) return Unexpected(n.error());
      result = std::move(found);
      return Ok();
    });
    if (!s) return Unexpected(s.error());
    return std::move(*result);
  }

  // `now` decides which waits have ended, while the new update time comes from the wall clock
  // through After. All items released by one call share that one stamp.
  Status ReleaseDueRetries(const Ctx& ctx, models::Timestamp now) override {
    return database::RunAtomically(session::DB(ctx, *db_), [&](const database::Conn& conn) -> Status {
      auto newest = NewestStamp(conn);
      if (!newest) return Unexpected(newest.error());
      // Clearing retry_at keeps the next call from releasing the same items again. retry_count
      // stays, so GetRetrying still lists them and a further refusal continues the count rather
      // than starting at 1.
      auto n = conn.Exec(
          "UPDATE \"sync_items\" SET \"updated_at\" = ?, \"retry_at\" = NULL WHERE \"retry_at\" IS NOT NULL AND "
          "\"retry_at\" <= ?",
          {database::ToValue(After(*newest, models::Timestamp::Now())), database::ToValue(now)});
      if (!n) return Unexpected(n.error());
      return Ok();
    });
  }

  // Selects by count, not by retry_at, so it also finds items that were released but not yet
  // accepted.
  Result<std::vector<models::SyncItem>> GetRetrying(const Ctx& ctx) override {
    return database::Find(session::DB(ctx, *db_), database::SyncItemTable(), "WHERE \"retry_count\" > ?",
                          {database::ToValue(0)});
  }

  Result<int64_t> LatestRevision(const Ctx& ctx) override { return database::LatestRevision(session::DB(ctx, *db_)); }

  // An object without an item matches no row, and that is still Ok. The update time is not
  // touched, so clearing does not make the item look newly changed.
  Status ClearRetry(const Ctx& ctx, const std::string& object_id) override {
    auto n = session::DB(ctx, *db_).Exec(
        "UPDATE \"sync_items\" SET \"retry_count\" = ?, \"retry_at\" = NULL WHERE \"object_id\" = ?",
        {database::ToValue(0), Text(object_id)});
    if (!n) return Unexpected(n.error());
    return Ok();
  }

 private:
  static Status Create(const database::Conn& conn, models::SyncItem& item) {
    return database::Insert(conn, database::SyncItemTable(), item);
  }

  std::shared_ptr<database::Database> db_;
};

// All writes of the watermark row go through Change. The methods differ only in which of the two
// times they set.
class syncStateRepository : public SyncStateRepository {  // the store's own name
 public:
  explicit syncStateRepository(std::shared_ptr<database::Database> db) : db_(std::move(db)) {}

  Result<models::SyncState> GetSyncState(const Ctx& ctx) override { return GetOn(session::DB(ctx, *db_)); }

  // Sets both times to zero in the existing row instead of deleting it.
  Status ResetSyncState(const Ctx& ctx) override { return Write(ctx, 0, 0); }

  // Leaves LastLocalSyncedTime as stored; use UpdateSyncState when both watermarks have to move
  // together.
  Status UpdateLastSyncTime(const Ctx& ctx, int64_t last_update_time) override {
    return Change(ctx, [&](models::SyncState& s) { s.LastUpdateTime = last_update_time; });
  }

  Status UpdateSyncState(const Ctx& ctx, int64_t last_update_time, int64_t last_local_synced_time) override {
    return Write(ctx, last_update_time, last_local_synced_time);
  }

 private:
  // Takes the connection as a parameter so that Change can read, or create, the row inside its own
  // transaction.
  static Result<models::SyncState> GetOn(const database::Conn& conn) {
    return support::FirstOrCreate(conn, database::SyncStateTable(), "", {}, [] { return models::SyncState{}; });
  }

  Status Write(const Ctx& ctx, int64_t last_update_time, int64_t last_local_synced_time) {
    return Change(ctx, [&](models::SyncState& s) {
      s.LastUpdateTime = last_update_time;
      s.LastLocalSyncedTime = last_local_synced_time;
    });
  }

  // Reads (or makes) the row, changes it and saves it whole.
  template <typename F>
  Status Change(const Ctx& ctx, F change) {
    // The row is saved whole, so reading and saving must share a transaction: otherwise
    // UpdateLastSyncTime could write back an old LastLocalSyncedTime over one saved in between.
    return database::RunAtomically(session::DB(ctx, *db_), [&](const database::Conn& conn) -> Status {
      auto state = GetOn(conn);
      if (!state) return Unexpected(state.error());
      change(*state);
      return database::Save(conn, database::SyncStateTable(), *state);
    });
  }

  std::shared_ptr<database::Database> db_;
};

}  // namespace

std::unique_ptr<SyncItemRepository> NewSyncItemRepository(std::shared_ptr<database::Database> db) {
  return std::make_unique<syncItemRepository>(std::move(db));
}
std::unique_ptr<SyncStateRepository> NewSyncStateRepository(std::shared_ptr<database::Database> db) {
  return std::make_unique<syncStateRepository>(std::move(db));
}

}  // namespace brisol::repositories
