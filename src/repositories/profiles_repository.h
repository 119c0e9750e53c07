// ProfilesRepository: the streams of camera channels. Writes publish
// "profile" changes.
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

// GetByID's error for a missing or soft-deleted profile (not the store's
// not-found error).
inline constexpr ErrorKind kProfileNotFound{"profile not found"};

// Thread-safe: no state of its own; calls run in the context's transaction or on a pooled connection.
class ProfilesRepository {
 public:
  virtual ~ProfilesRepository() = default;
  virtual Status Create(const Ctx& ctx, models::Profile& profile) = 0;
  virtual Status CreateOrUpdate(const Ctx& ctx, models::Profile& profile) = 0;
  virtual Status Delete(const Ctx& ctx, const std::string& id) = 0;
  virtual Result<std::vector<models::Profile>> GetAll(const Ctx& ctx) = 0;
  virtual Result<std::vector<models::Profile>> GetAllIncludeDeleted(const Ctx& ctx) = 0;
  // The channel's live profile with the smallest id.
  virtual Result<models::Profile> GetByChannelID(const Ctx& ctx, const std::string& channel_id) = 0;
  virtual Result<models::Profile> GetByChannelIDIncludeDeleted(const Ctx& ctx, const std::string& channel_id) = 0;
  // kProfileNotFound when there is no live profile with the id.
  virtual Result<models::Profile> GetByID(const Ctx& ctx, const std::string& id) = 0;
  virtual Result<models::Profile> GetByIDIncludeDeleted(const Ctx& ctx, const std::string& id) = 0;
  virtual Status SoftDelete(const Ctx& ctx, const std::string& id) = 0;
  virtual Status Update(const Ctx& ctx, models::Profile& profile) = 0;
};

std::unique_ptr<ProfilesRepository> NewProfilesRepository(std::shared_ptr<database::Database> db,
                                                          session::Session& session,
                                                          std::shared_ptr<notifications::ChangeNotifier> notifier);

}  // namespace brisol::repositories
