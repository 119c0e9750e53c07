// ChannelsRepository: the video channels of devices. Writes publish
// "channel" changes (and "profile" changes for the profiles a Create
// inserts with a channel).
#pragma once

#include <memory>
#include <optional>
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
class ChannelsRepository {
 public:
  virtual ~ChannelsRepository() = default;
  // Inserts the channel with its profiles.
  virtual Status Create(const Ctx& ctx, models::Channel& channel) = 0;
  virtual Status CreateOrUpdate(const Ctx& ctx, models::Channel& channel) = 0;
  virtual Status Delete(const Ctx& ctx, const std::string& id) = 0;
  virtual Result<std::vector<models::Channel>> GetAll(const Ctx& ctx) = 0;
  virtual Result<std::vector<models::Channel>> GetAllIncludeDeleted(const Ctx& ctx) = 0;
  virtual Result<std::vector<models::Channel>> GetByDeviceID(const Ctx& ctx, const std::string& device_id) = 0;
  virtual Result<std::vector<models::Channel>> GetByDeviceIDIncludeDeleted(const Ctx& ctx,
                                                                           const std::string& device_id) = 0;
  virtual Result<models::Channel> GetByID(const Ctx& ctx, const std::string& id) = 0;
  virtual Result<models::Channel> GetByIDIncludeDeleted(const Ctx& ctx, const std::string& id) = 0;
  // The live channel with its live device (empty when that device is
  // soft-deleted) and live profiles; none, without error, when there is no
  // such channel.
  virtual Result<std::optional<models::Channel>> GetByIDWithDeviceAndProfiles(const Ctx& ctx,
                                                                              const std::string& id) = 0;
  virtual Status SoftDelete(const Ctx& ctx, const std::string& id) = 0;
  virtual Status Update(const Ctx& ctx, models::Channel& channel) = 0;
};

std::unique_ptr<ChannelsRepository> NewChannelsRepository(std::shared_ptr<database::Database> db,
                                                          session::Session& session,
                                                          std::shared_ptr<notifications::ChangeNotifier> notifier);

}  // namespace brisol::repositories
