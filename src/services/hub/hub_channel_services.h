// HubChannelService and HubProfileService: this hub's view of its cameras
// (switches, names, the stream it serves), as the local API edits them.
// Writes carry the origin "user", so the sync round pushes them; changes of
// the recording and motion switches and of the served stream are reported
// to product analytics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "models/records.h"

namespace brisol::analytics {
class AnalyticsServiceInterface;
}
namespace brisol::repositories {
class HubChannelsRepository;
class HubProfilesRepository;
}  // namespace brisol::repositories
namespace brisol::session {
class Session;
}

namespace brisol::services {

// Thread-safe: implementations serve any request thread.
class HubChannelServiceInterface {
 public:
  virtual ~HubChannelServiceInterface() = default;
  virtual Result<std::vector<models::HubChannel>> GetHubChannels(const Ctx& ctx) = 0;
  virtual Result<models::HubChannel> GetHubChannel(const Ctx& ctx, const std::string& id) = 0;
  // `edited_revision`: the revision the save names (see edited_revision.h).
  virtual Result<models::HubChannel> UpdateHubChannel(const Ctx& ctx, models::HubChannel hub_channel,
                                                      std::optional<int64_t> edited_revision) = 0;
};

// Thread-safe: no state of its own beyond the store, which serves any thread.
class HubChannelService : public HubChannelServiceInterface {
 public:
  // `analytics` may be null.
  HubChannelService(session::Session* session, repositories::HubChannelsRepository* hub_channels,
                    analytics::AnalyticsServiceInterface* analytics)
      : session_(session), hub_channels_(hub_channels), analytics_(analytics) {}

  Result<std::vector<models::HubChannel>> GetHubChannels(const Ctx& ctx) override;
  Result<models::HubChannel> GetHubChannel(const Ctx& ctx, const std::string& id) override;
  // Writes the two local snapshot settings and the rest of the record in
  // one transaction; answers the record as stored.
  Result<models::HubChannel> UpdateHubChannel(const Ctx& ctx, models::HubChannel hub_channel,
                                              std::optional<int64_t> edited_revision) override;

 private:
  session::Session* session_;
  repositories::HubChannelsRepository* hub_channels_;
  analytics::AnalyticsServiceInterface* analytics_;
};

// Thread-safe: implementations serve any request thread.
class HubProfileServiceInterface {
 public:
  virtual ~HubProfileServiceInterface() = default;
  virtual Result<std::vector<models::HubProfile>> GetHubProfiles(const Ctx& ctx) = 0;
  virtual Result<models::HubProfile> GetHubProfile(const Ctx& ctx, const std::string& id) = 0;
  virtual Result<models::HubProfile> UpdateHubProfile(const Ctx& ctx, models::HubProfile hub_profile,
                                                      std::optional<int64_t> edited_revision) = 0;
};

// Thread-safe: no state of its own beyond the store, which serves any thread.
class HubProfileService : public HubProfileServiceInterface {
 public:
  HubProfileService(session::Session* session, repositories::HubProfilesRepository* hub_profiles,
                    analytics::AnalyticsServiceInterface* analytics)
      : session_(session), hub_profiles_(hub_profiles), analytics_(analytics) {}

  Result<std::vector<models::HubProfile>> GetHubProfiles(const Ctx& ctx) override;
  Result<models::HubProfile> GetHubProfile(const Ctx& ctx, const std::string& id) override;
  Result<models::HubProfile> UpdateHubProfile(const Ctx& ctx, models::HubProfile hub_profile,
                                              std::optional<int64_t> edited_revision) override;

 private:
  session::Session* session_;
  repositories::HubProfilesRepository* hub_profiles_;
  analytics::AnalyticsServiceInterface* analytics_;
};

}  // namespace brisol::services
