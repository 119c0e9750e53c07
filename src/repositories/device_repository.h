// DeviceRepository: the cameras and other video sources of the store.
//
// Reads leave out soft-deleted devices unless their name says
// IncludeDeleted, and fill each device's Channels with their Profiles
// (live ones only for the live reads). Writes join the unit of work of the
// context and publish "device" changes (and "channel" and "profile" changes
// for the nested records a Create inserts) after it commits.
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
class DeviceRepository {
 public:
  virtual ~DeviceRepository() = default;
  // Inserts the device with its channels and their profiles, each getting
  // an id when it has none; the records handed in carry their ids after.
  virtual Status Create(const Ctx& ctx, models::Device& device) = 0;
  // Update, or Create when no row has the device's id.
  virtual Status CreateOrUpdate(const Ctx& ctx, models::Device& device) = 0;
  // Removes the row for good; its channels stay.
  virtual Status Delete(const Ctx& ctx, const std::string& id) = 0;
  virtual Result<std::vector<models::Device>> GetAll(const Ctx& ctx) = 0;
  virtual Result<std::vector<models::Device>> GetAllIncludeDeleted(const Ctx& ctx) = 0;
  virtual Result<models::Device> GetByID(const Ctx& ctx, const std::string& id) = 0;
  virtual Result<models::Device> GetByIDIncludeDeleted(const Ctx& ctx, const std::string& id) = 0;
  virtual Result<std::vector<models::Device>> GetByType(const Ctx& ctx, const models::DeviceType& type) = 0;
  virtual Status SoftDelete(const Ctx& ctx, const std::string& id) = 0;
  // Writes the device's own columns (not its channels, not UserAddress,
  // ClaimedAddress or UnreachedAddress) by id.
  virtual Status Update(const Ctx& ctx, models::Device& device) = 0;
  // Writes the device's UserAddress alone: local state, so nothing is
  // published and the update time and the revision stay.
  virtual Status SetUserAddress(const Ctx& ctx, const std::string& id, const std::optional<std::string>& address) = 0;
  // Writes the device's ClaimedAddress alone, as SetUserAddress does.
  virtual Status SetClaimedAddress(const Ctx& ctx, const std::string& id,
                                   const std::optional<std::string>& address) = 0;
  // Writes the device's UnreachedAddress alone, as SetUserAddress does.
  virtual Status SetUnreachedAddress(const Ctx& ctx, const std::string& id,
                                     const std::optional<std::string>& address) = 0;
};

std::unique_ptr<DeviceRepository> NewDeviceRepository(std::shared_ptr<database::Database> db, session::Session& session,
                                                      std::shared_ptr<notifications::ChangeNotifier> notifier);

}  // namespace brisol::repositories
