// RemoteHubProfileRepository: the cached streams of the account's other
// hubs, rewritten by the synchronisation. Flat rows; no operation looks at
// the deleted flag and none publishes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "database/database.h"
#include "models/records.h"

namespace brisol::repositories {

// Thread-safe: no state of its own; calls run in the context's transaction or on a pooled connection.
class RemoteHubProfileRepository {
 public:
  virtual ~RemoteHubProfileRepository() = default;
  // Removing nothing is no error.
  virtual Status DeleteByHubChannelID(const Ctx& ctx, const std::string& hub_channel_id) = 0;
  virtual Status DeleteByHubID(const Ctx& ctx, const std::string& hub_id) = 0;
  virtual Status DeleteByID(const Ctx& ctx, const std::string& id) = 0;
  virtual Result<models::RemoteHubProfile> GetByID(const Ctx& ctx, const std::string& id) = 0;
  virtual Result<std::vector<models::RemoteHubProfile>> ListAll(const Ctx& ctx) = 0;
  virtual Result<std::vector<models::RemoteHubProfile>> ListByChannelID(const Ctx& ctx,
                                                                        const std::string& channel_id) = 0;
  virtual Result<std::vector<models::RemoteHubProfile>> ListByHubChannelID(const Ctx& ctx,
                                                                           const std::string& hub_channel_id) = 0;
  virtual Result<std::vector<models::RemoteHubProfile>> ListByHubID(const Ctx& ctx, const std::string& hub_id) = 0;
  // Inserts the row, or overwrites every column of the row with its id but
  // the id and the creation time.
  virtual Status Upsert(const Ctx& ctx, models::RemoteHubProfile& profile) = 0;
};

std::unique_ptr<RemoteHubProfileRepository> NewRemoteHubProfileRepository(std::shared_ptr<database::Database> db);

}  // namespace brisol::repositories
