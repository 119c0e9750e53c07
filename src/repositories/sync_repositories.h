// The synchronisation bookkeeping: one item per locally changed record
// (SyncItemRepository) and the single row of watermarks
// (SyncStateRepository). Neither publishes changes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "database/database.h"
#include "models/account.h"

namespace brisol::repositories {

// Thread-safe: no state of its own; calls run in the context's transaction or on a pooled connection.
class SyncItemRepository {
 public:
  virtual ~SyncItemRepository() = default;
  // Creates the object's item, or moves its modified and update times to
  // now (keeping its object type). Should the wall clock read no later than
  // the newest item's update time (it stepped back), the item's time is
  // just after that one instead: an item written later always has the
  // later time, so a round that covered the items up to some time never
  // passes over one written after it read them.
  virtual Result<models::SyncItem> CreateOrUpdateByObjectId(const Ctx& ctx, const std::string& object_id,
                                                            const models::ObjectType& object_type) = 0;
  // Every item written after `after`.
  virtual Result<std::vector<models::SyncItem>> GetAllModifiedAfter(const Ctx& ctx, models::Timestamp after) = 0;
  virtual Result<models::SyncItem> GetByObjectId(const Ctx& ctx, const std::string& object_id) = 0;

  // The cloud did not take the object's latest version: the item (created
  // when missing) counts one more such exchange and waits until the time
  // `due` gives for the new count. Its update time stays, so the rounds
  // before then leave it out.
  virtual Result<models::SyncItem> DeferRetry(const Ctx& ctx, const std::string& object_id,
                                              const models::ObjectType& object_type,
                                              const std::function<models::Timestamp(int count)>& due) = 0;
  // The items whose wait ended at `now`: their update time moves to now (a
  // change to send, like a new one, and as late as there) and they wait
  // for nothing any more, their count kept.
  virtual Status ReleaseDueRetries(const Ctx& ctx, models::Timestamp now) = 0;
  // Every item whose latest version the cloud has not taken yet (count
  // above 0).
  virtual Result<std::vector<models::SyncItem>> GetRetrying(const Ctx& ctx) = 0;
  // The cloud took the object: its count and wait are cleared.
  virtual Status ClearRetry(const Ctx& ctx, const std::string& object_id) = 0;

  // The number of the store's latest local write of a synchronised record
  // (models::SyncedBase::Revision; 0 before the first): a record whose
  // revision is above it was written here after it was read.
  virtual Result<int64_t> LatestRevision(const Ctx& ctx) = 0;
};

// Thread-safe: no state of its own; calls run in the context's transaction or on a pooled connection.
class SyncStateRepository {
 public:
  virtual ~SyncStateRepository() = default;
  // The single row, created with both times 0 on first use.
  virtual Result<models::SyncState> GetSyncState(const Ctx& ctx) = 0;
  virtual Status ResetSyncState(const Ctx& ctx) = 0;
  // Unix milliseconds of the cloud's last answer.
  virtual Status UpdateLastSyncTime(const Ctx& ctx, int64_t last_update_time) = 0;
  // `last_local_synced_time` is in Unix nanoseconds.
  virtual Status UpdateSyncState(const Ctx& ctx, int64_t last_update_time, int64_t last_local_synced_time) = 0;
};

std::unique_ptr<SyncItemRepository> NewSyncItemRepository(std::shared_ptr<database::Database> db);
std::unique_ptr<SyncStateRepository> NewSyncStateRepository(std::shared_ptr<database::Database> db);

}  // namespace brisol::repositories
