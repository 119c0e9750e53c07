/*
 * Serves the reads and saves of hub channels and hub profiles. Reads go straight to the
 * repositories. A save runs in one transaction under the user origin: StoredForSave fetches the
 * stored record, checks the named revision and stamps the new one, then the repository writes it.
 * The stored record is carried out of the transaction so that, once the save has succeeded, old
 * and new values can be compared for the analytics event.
 */
#include "services/hub/hub_channel_services.h"

#include <optional>

#include "analytics/analytics.h"
#include "repositories/hub_channels_repository.h"
#include "repositories/hub_profiles_repository.h"
#include "services/hub/edited_revision.h"
#include "session/session.h"

namespace brisol::services {

Result<std::vector<models::HubChannel>> HubChannelService::GetHubChannels(const Ctx& ctx) {
  return hub_channels_->GetAll(ctx);
}

Result<models::HubChannel> HubChannelService::GetHubChannel(const Ctx& ctx, const std::string& id) {
  return hub_channels_->GetByID(ctx, id);
}

Result<models::HubChannel> HubChannelService::UpdateHubChannel(const Ctx& ctx, models::HubChannel hub_channel,
                                                               std::optional<int64_t> edited_revision) {
  const Ctx user_ctx = session_->WithUserOrigin(ctx);
  std::optional<models::HubChannel> previous;
  // Checked and written in one transaction: no other save slips in between.
  auto written = session_->Transaction(user_ctx, [&](const Ctx& tx) -> Status {
    // Stamps hub_channel in place. When the record can't be read, a save that names a revision
    // fails here, while one without goes on to the writes with an empty previous.
    auto stored = StoredForSave(*hub_channels_, tx, "hub channel", hub_channel, edited_revision);
    if (!stored) return Unexpected(stored.error());
    previous = std::move(*stored);
    // The general update leaves the local snapshot settings alone.
    if (auto s = hub_channels_->UpdateSnapshotSettings(tx, hub_channel.ID, hub_channel.SnapshotAnalysisEnabled,
                                                       hub_channel.SnapshotIntervalSeconds);
        !s) {
      return s;
    }
    return hub_channels_->Update(tx, hub_channel);
  });
  if (!written) return Unexpected(written.error());

  if (analytics_ != nullptr && previous) {
    analytics::Properties props{{"channel_id", hub_channel.ChannelID}};
    if (previous->IsDeviceRecordingEnabled != hub_channel.IsDeviceRecordingEnabled) {
      props["recording"] = hub_channel.IsDeviceRecordingEnabled;
    }
    if (previous->IsMotionDetectionEnabled != hub_channel.IsMotionDetectionEnabled) {
      props["motion_detection"] = hub_channel.IsMotionDetectionEnabled;
    }
    // The channel id is one entry already, so a size above 1 means a switch changed: turning
    // motion detection off gives 2 and an event, a mere rename gives 1 and none.
    if (props.size() > 1) analytics_->Track(ctx, "device_channel_updated", props);
  }
  // What is stored now, with its hub profiles as they are stored.
  if (auto stored = hub_channels_->GetByID(ctx, hub_channel.ID)) return std::move(*stored);
  // The save has already succeeded, so a failed reread is not reported as an error; the caller
  // gets the record as it was sent and stamped.
  return hub_channel;
}

Result<std::vector<models::HubProfile>> HubProfileService::GetHubProfiles(const Ctx& ctx) {
  return hub_profiles_->GetAll(ctx);
}

Result<models::HubProfile> HubProfileService::GetHubProfile(const Ctx& ctx, const std::string& id) {
  return hub_profiles_->GetByID(ctx, id);
}

// Unlike the hub channel save, this one needs a single write and answers with the stamped input,
// without reading it back.
Result<models::HubProfile> HubProfileService::UpdateHubProfile(const Ctx& ctx, models::HubProfile hub_profile,
                                                               std::optional<int64_t> edited_revision) {
  const Ctx user_ctx = session_->WithUserOrigin(ctx);
  std::optional<models::HubProfile> previous;
  auto written = session_->Transaction(user_ctx, [&](const Ctx& tx) -> Status {
    auto stored = StoredForSave(*hub_profiles_, tx, "hub profile", hub_profile, edited_revision);
    if (!stored) return Unexpected(stored.error());
    previous = std::move(*stored);
    return hub_profiles_->Update(tx, hub_profile);
  });
  if (!written) return Unexpected(written.error());

  // Without a previous record there is nothing to compare, so no event is sent.
  if (analytics_ != nullptr && previous && previous->ProfileID != hub_profile.ProfileID) {
    analytics::Properties props{{"new_profile_id", hub_profile.ProfileID}};
    // The hub profile's own name wins over that of its embedded profile; when both are empty the
    // event carries the id alone.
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
