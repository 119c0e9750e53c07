// HubProfilesRepository: camera profiles served by hub channels. Every read
// carries the camera Profile, whatever its deleted flag. Writes publish
// "hubProfile" changes; a soft delete publishes DELETE.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "database/database.h"
#include "models/records.h"
#include "notifications/change_notifier.h"
#include "session/session.h"

namespace brisol::repositories {

// Thread-safe: no state of its own; calls run in the context's transaction or on a pooled connection.
class HubProfilesRepository {
 public:
  virtual ~HubProfilesRepository() = default;
  virtual Status Create(const Ctx& ctx, models::HubProfile& hub_profile) = 0;
  // Update, or Create when no row has the id (an empty id included).
  virtual Status CreateOrUpdate(const Ctx& ctx, models::HubProfile& hub_profile) = 0;
  virtual Status Delete(const Ctx& ctx, const std::string& id) = 0;
  virtual Result<std::vector<models::HubProfile>> GetAll(const Ctx& ctx) = 0;
  virtual Result<std::vector<models::HubProfile>> GetAllIncludeDeleted(const Ctx& ctx) = 0;
  virtual Result<std::vector<models::HubProfile>> GetByHubChannelID(const Ctx& ctx,
                                                                    const std::string& hub_channel_id) = 0;
  virtual Result<models::HubProfile> GetByID(const Ctx& ctx, const std::string& id) = 0;
  virtual Result<models::HubProfile> GetByIDIncludeDeleted(const Ctx& ctx, const std::string& id) = 0;
  virtual Status SoftDelete(const Ctx& ctx, const std::string& id) = 0;
  virtual Status Update(const Ctx& ctx, models::HubProfile& hub_profile) = 0;
};

std::unique_ptr<HubProfilesRepository> NewHubProfileRepository(std::shared_ptr<database::Database> db,
                                                               session::Session& session,
                                                               std::shared_ptr<notifications::ChangeNotifier> notifier);

}  // namespace brisol::repositories
