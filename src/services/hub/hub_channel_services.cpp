#include "services/hub/hub_channel_services.h"

#include <optional>

#include "analytics/analytics.h"
#include "repositories/hub_channels_repository.h"
#include "repositories/hub_profiles_repository.h"
#include "session/session.h"

namespace brisol::services {

namespace {
Ctx UserOrigin(session::Session* session, const Ctx& ctx) {
  return session->WithOrigin(ctx, std::string(session::kOriginUser));
}
}  // namespace

Result<std::vector<models::HubChannel>> HubChannelService::GetHubChannels(const Ctx& ctx) {
  return hub_channels_->GetAll(ctx);
}

Result<models::HubChannel> HubChannelService::GetHubChannel(const Ctx& ctx, const std::string& id) {
  return hub_channels_->GetByID(ctx, id);
}

Result<models::HubChannel> HubChannelService::UpdateHubChannel(const Ctx& ctx, models::HubChannel hub_channel) {
  std::optional<models::HubChannel> previous;
  if (!hub_channel.ID.empty()) {
    if (auto stored = hub_channels_->GetByID(ctx, hub_channel.ID)) previous = std::move(*stored);
  }
  if (previous) {
    hub_channel.StampUpdateOf(*previous);
  } else {
    hub_channel.ModifiedAt = models::Timestamp::Now();
  }
  const Ctx user_ctx = UserOrigin(session_, ctx);
  // The general update leaves the local snapshot settings alone.
  if (auto s = hub_channels_->UpdateSnapshotSettings(user_ctx, hub_channel.ID, hub_channel.SnapshotAnalysisEnabled,
                                                     hub_channel.SnapshotIntervalSeconds);
      !s) {
    return Unexpected(s.error());
  }
  if (auto s = hub_channels_->Update(user_ctx, hub_channel); !s) return Unexpected(s.error());

  if (analytics_ != nullptr && previous) {
    analytics::Properties props{{"channel_id", hub_channel.ChannelID}};
    if (previous->IsDeviceRecordingEnabled != hub_channel.IsDeviceRecordingEnabled) {
      props["recording"] = hub_channel.IsDeviceRecordingEnabled;
    }
    if (previous->IsMotionDetectionEnabled != hub_channel.IsMotionDetectionEnabled) {
      props["motion_detection"] = hub_channel.IsMotionDetectionEnabled;
    }
    if (props.size() > 1) analytics_->Track(ctx, "device_channel_updated", props);
  }
  return hub_channel;
}

Result<std::vector<models::HubProfile>> HubProfileService::GetHubProfiles(const Ctx& ctx) {
  return hub_profiles_->GetAll(ctx);
}

Result<models::HubProfile> HubProfileService::GetHubProfile(const Ctx& ctx, const std::string& id) {
  return hub_profiles_->GetByID(ctx, id);
}

Result<models::HubProfile> HubProfileService::UpdateHubProfile(const Ctx& ctx, models::HubProfile hub_profile) {
  std::optional<models::HubProfile> previous;
  if (!hub_profile.ID.empty()) {
    if (auto stored = hub_profiles_->GetByID(ctx, hub_profile.ID)) previous = std::move(*stored);
  }
  if (previous) {
    hub_profile.StampUpdateOf(*previous);
  } else {
    hub_profile.ModifiedAt = models::Timestamp::Now();
  }
  if (auto s = hub_profiles_->Update(UserOrigin(session_, ctx), hub_profile); !s) return Unexpected(s.error());

  if (analytics_ != nullptr && previous && previous->ProfileID != hub_profile.ProfileID) {
    analytics::Properties props{{"new_profile_id", hub_profile.ProfileID}};
    if (!hub_profile.Name.empty()) {
      props["new_profile_name"] = hub_profile.Name;
    } else if (hub_profile.Profile && !hub_profile.Profile->Name.empty()) {
      props["new_profile_name"] = hub_profile.Profile->Name;
    }
    analytics_->Track(ctx, "device_profile_updated", props);
  }
  return hub_profile;
}

}  // namespace brisol::services
