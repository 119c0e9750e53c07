/*
 * Serves channel and profile reads straight from the repositories and runs each update as one
 * transaction under the user's origin. Inside it the stored record is loaded, the edited revision
 * and the parent ID are checked, the times are stamped and the record is written; the first error
 * ends the update and goes back to the caller. A profile update also restores masked passwords
 * and, when an address moves the login elsewhere, clears the password of the device behind its
 * channel.
 */
#include "services/hub/camera_services.h"

#include "models/field_checks.h"
#include "repositories/channels_repository.h"
#include "repositories/device_repository.h"
#include "repositories/profiles_repository.h"
#include "services/hub/edited_revision.h"
#include "session/session.h"
#include "utils/stream_url.h"

namespace brisol::services {

Result<std::vector<models::Channel>> ChannelService::GetChannels(const Ctx& ctx) { return channels_->GetAll(ctx); }

Result<models::Channel> ChannelService::GetChannel(const Ctx& ctx, const std::string& id) {
  return channels_->GetByID(ctx, id);
}

Result<models::Channel> ChannelService::UpdateChannel(const Ctx& ctx, models::Channel channel,
                                                      std::optional<int64_t> edited_revision) {
  // Reading the stored channel through `tx` keeps the checks and the write in one transaction.
  auto written = session_->Transaction(session_->WithUserOrigin(ctx), [&](const Ctx& tx) -> Status {
    auto stored = channels_->GetByID(tx, channel.ID);
    if (!stored) return Unexpected(stored.error());
    if (auto s = CheckEditedRevision("channel", *stored, edited_revision); !s) return s;
    // Its streams would be pulled with another camera's login.
    if (channel.DeviceID != stored->DeviceID) {
      return Unexpected(
          models::FieldError("deviceId", "names another camera: a channel stays with its camera", "other_camera"));
    }
    // The body's times are not the record's: it was made when it was made,
    // and changed now.
    channel.StampUpdateOf(*stored);
    return channels_->Update(tx, channel);
  });
  // The lambda works on `channel` by reference, so the value returned below carries the stamped
  // times.
  if (!written) return Unexpected(written.error());
  return channel;
}

Result<std::vector<models::Profile>> ProfileService::GetProfiles(const Ctx& ctx) { return profiles_->GetAll(ctx); }

Result<models::Profile> ProfileService::GetProfile(const Ctx& ctx, const std::string& id) {
  return profiles_->GetByID(ctx, id);
}

Result<models::Profile> ProfileService::UpdateProfile(const Ctx& ctx, models::Profile profile,
                                                      std::optional<int64_t> edited_revision) {
  auto written = session_->Transaction(session_->WithUserOrigin(ctx), [&](const Ctx& tx) -> Status {
    auto stored = profiles_->GetByID(tx, profile.ID);
    if (!stored) return Unexpected(stored.error());
    if (auto s = CheckEditedRevision("profile", *stored, edited_revision); !s) return s;
    // It would be pulled with another camera's login.
    if (profile.ChannelID != stored->ChannelID) {
      return Unexpected(models::FieldError("channelId", "names another camera channel: a stream stays with its channel",
                                           "other_channel"));
    }
    profile.StampUpdateOf(*stored);
    // Addresses read with their passwords masked and sent back keep the
    // stored passwords while they name the same place.
    profile.URL = utils::UnmaskAddressPassword(profile.URL, stored->URL);
    // Without a stored snapshot address there is no password to put back, so a first one is kept
    // as sent.
    if (profile.SnapshotURL && stored->SnapshotURL) {
      profile.SnapshotURL = utils::UnmaskAddressPassword(*profile.SnapshotURL, *stored->SnapshotURL);
    }
    // Compared after unmasking, on the addresses as they will be stored; one of the two moving is
    // enough.
    const bool moved = utils::MovesLogin(stored->URL, profile.URL) ||
                       utils::MovesLogin(stored->SnapshotURL.value_or(""), profile.SnapshotURL.value_or(""));
    if (auto s = profiles_->Update(tx, profile); !s) return s;
    return moved ? ForgetCameraPassword(tx, stored->ChannelID) : Ok();
  });
  if (!written) return Unexpected(written.error());
  return profile;
}

// The login sits on the device, not on the stream, so clearing it affects every channel and
// profile of that camera. It runs inside the profile's transaction, and a failure here fails that
// update too.
Status ProfileService::ForgetCameraPassword(const Ctx& ctx, const std::string& channel_id) {
  auto channel = channels_->GetByID(ctx, channel_id);
  if (!channel) return Unexpected(Wrapf(channel.error(), "reading the channel {} of the stream", channel_id));
  auto device = devices_->GetByID(ctx, channel->DeviceID);
  if (!device) return Unexpected(Wrapf(device.error(), "reading the camera {} of the stream", channel->DeviceID));
  // Unset and empty both count as no password; returning here spares the device a write and a new
  // modification time.
  if (device->Password.value_or("").empty()) return Ok();
  device->Password.reset();
  device->ModifiedAt = models::Timestamp::Now();
  return devices_->Update(ctx, *device);
}

}  // namespace brisol::services
