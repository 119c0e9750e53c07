// HubRepository: the hubs of the account. GetByID is the deep read of one
// hub that the media side builds its pipelines from: its live devices with
// their live channels and profiles, and its live hub channels with their
// live hub profiles (each with its live camera profile) and their live
// camera channel (with its live device and profiles). It runs a fixed
// number of statements whatever the number of channels. Writes publish
// "hub" changes.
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
class HubRepository {
 public:
  virtual ~HubRepository() = default;
  // Links the device to the hub (one link however often it is added),
  // inserting the device first when no row has its id. Publishes "hub"
  // UPDATE.
  virtual Status AddDevice(const Ctx& ctx, models::Hub& hub, models::Device& device) = 0;
  // Update, or Create (with the nested hub channels and their hub
  // profiles) when no row has the hub's id.
  virtual Status CreateOrUpdate(const Ctx& ctx, models::Hub& hub) = 0;
  virtual Status Delete(const Ctx& ctx, const std::string& id) = 0;
  virtual Result<std::vector<models::Hub>> GetAll(const Ctx& ctx) = 0;
  virtual Result<std::vector<models::Hub>> GetAllIncludeDeleted(const Ctx& ctx) = 0;
  virtual Result<models::Hub> GetByID(const Ctx& ctx, const std::string& id) = 0;
  virtual Result<models::Hub> GetByIDIncludeDeleted(const Ctx& ctx, const std::string& id) = 0;
  virtual Status SoftDelete(const Ctx& ctx, const std::string& id) = 0;
};

std::unique_ptr<HubRepository> NewHubRepository(std::shared_ptr<database::Database> db, session::Session& session,
                                                std::shared_ptr<notifications::ChangeNotifier> notifier);

}  // namespace brisol::repositories
