// The synchronisation bookkeeping: one item per locally changed record
// (SyncItemRepository) and the single row of watermarks
// (SyncStateRepository). Neither publishes changes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "database/database.h"
#include "models/account.h"

namespace brisol::repositories {

class SyncItemRepository {
 public:
  virtual ~SyncItemRepository() = default;
  // Creates the object's item, or moves its modified and update times to
  // now (keeping its object type).
  virtual Result<models::SyncItem> CreateOrUpdateByObjectId(const Ctx& ctx, const std::string& object_id,
                                                            const models::ObjectType& object_type) = 0;
  // Every item written after `after`.
  virtual Result<std::vector<models::SyncItem>> GetAllModifiedAfter(const Ctx& ctx, models::Timestamp after) = 0;
  virtual Result<models::SyncItem> GetByObjectId(const Ctx& ctx, const std::string& object_id) = 0;
};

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
