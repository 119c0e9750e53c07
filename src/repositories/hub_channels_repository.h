// HubChannelsRepository: camera channels assigned to hubs, with their
// recording, motion, remote-access, analysis and snapshot switches. Writes
// publish "hubChannel" changes; a soft delete publishes DELETE, since to its
// listeners it is the end of the hub channel.
#pragma once

#include <cstdint>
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
class HubChannelsRepository {
 public:
  virtual ~HubChannelsRepository() = default;
  // Inserts the hub channel with its hub profiles; publishes only the hub
  // channel's CREATE.
  virtual Status Create(const Ctx& ctx, models::HubChannel& hub_channel) = 0;
  // Update when a row has the id (soft-deleted or not), else Create.
  virtual Status CreateOrUpdate(const Ctx& ctx, models::HubChannel& hub_channel) = 0;
  virtual Status Delete(const Ctx& ctx, const std::string& id) = 0;
  virtual Result<std::vector<models::HubChannel>> FindAllByExternalWorkflowId(const Ctx& ctx,
                                                                              const std::string& workflow_id) = 0;
  virtual Result<std::vector<models::HubChannel>> GetAll(const Ctx& ctx) = 0;
  virtual Result<std::vector<models::HubChannel>> GetAllByChannelId(const Ctx& ctx, const std::string& channel_id) = 0;
  virtual Result<std::vector<models::HubChannel>> GetAllByChannelIdWithProfiles(const Ctx& ctx,
                                                                                const std::string& channel_id) = 0;
  virtual Result<std::vector<models::HubChannel>> GetAllIncludeDeleted(const Ctx& ctx) = 0;
  // Among the live hub channels without a workflow, oldest first, the one
  // with the largest camera profile (the oldest when none has sizes); none
  // when there is no candidate.
  virtual Result<std::optional<models::HubChannel>> GetBestResolutionWithoutWorkflow(const Ctx& ctx) = 0;
  virtual Result<models::HubChannel> GetByID(const Ctx& ctx, const std::string& id) = 0;
  virtual Result<models::HubChannel> GetByIDIncludeDeleted(const Ctx& ctx, const std::string& id) = 0;
  virtual Status SoftDelete(const Ctx& ctx, const std::string& id) = 0;
  // Writes the switches, names and references by id (modified_at only when
  // set); never the creation time, the deleted flag or the snapshot
  // settings.
  virtual Status Update(const Ctx& ctx, models::HubChannel& hub_channel) = 0;
  // Writes the two snapshot columns only (local settings, never
  // synchronised): publishes nothing and leaves the revision.
  virtual Status UpdateSnapshotSettings(const Ctx& ctx, const std::string& id, bool enabled,
                                        int64_t interval_seconds) = 0;
};

std::unique_ptr<HubChannelsRepository> NewHubChannelRepository(std::shared_ptr<database::Database> db,
                                                               session::Session& session,
                                                               std::shared_ptr<notifications::ChangeNotifier> notifier);

}  // namespace brisol::repositories
