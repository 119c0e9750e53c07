#include "services/hub/camera_services.h"

#include "models/field_checks.h"
#include "repositories/channels_repository.h"
#include "repositories/device_repository.h"
#include "repositories/profiles_repository.h"
#include "session/session.h"
#include "utils/stream_url.h"

namespace brisol::services {

namespace {
Ctx UserOrigin(session::Session* session, const Ctx& ctx) {
  return session->WithOrigin(ctx, std::string(session::kOriginUser));
}

// Whether a login that went to `from` would now go somewhere else: to
// another scheme, host or port, or to an address where there was none.
bool MovedElsewhere(const std::string& from, const std::string& to) {
  return !to.empty() && to != from && !utils::SameEndpoint(from, to);
}
}  // namespace

Result<std::vector<models::Channel>> ChannelService::GetChannels(const Ctx& ctx) { return channels_->GetAll(ctx); }

Result<models::Channel> ChannelService::GetChannel(const Ctx& ctx, const std::string& id) {
  return channels_->GetByID(ctx, id);
}

Result<models::Channel> ChannelService::UpdateChannel(const Ctx& ctx, models::Channel channel) {
  // The body's times are not the record's: it was made when it was made,
  // and changed now.
  auto stored = channels_->GetByID(ctx, channel.ID);
  if (!stored) return Unexpected(stored.error());
  // Its streams would be pulled with another camera's login.
  if (channel.DeviceID != stored->DeviceID) {
    return Unexpected(
        models::FieldError("deviceId", "names another camera: a channel stays with its camera", "other_camera"));
  }
  channel.StampUpdateOf(*stored);
  if (auto s = channels_->Update(UserOrigin(session_, ctx), channel); !s) return Unexpected(s.error());
  return channel;
}

Status ChannelService::DeleteChannel(const Ctx& ctx, const std::string& id) {
  return channels_->SoftDelete(UserOrigin(session_, ctx), id);
}

Result<std::vector<models::Profile>> ProfileService::GetProfiles(const Ctx& ctx) { return profiles_->GetAll(ctx); }

Result<models::Profile> ProfileService::GetProfile(const Ctx& ctx, const std::string& id) {
  return profiles_->GetByID(ctx, id);
}

Result<models::Profile> ProfileService::UpdateProfile(const Ctx& ctx, models::Profile profile) {
  auto stored = profiles_->GetByID(ctx, profile.ID);
  if (!stored) return Unexpected(stored.error());
  // It would be pulled with another camera's login.
  if (profile.ChannelID != stored->ChannelID) {
    return Unexpected(models::FieldError("channelId", "names another camera channel: a stream stays with its channel",
                                         "other_channel"));
  }
  profile.StampUpdateOf(*stored);
  // Addresses read with their passwords masked and sent back keep the
  // stored passwords while they name the same place.
  profile.URL = utils::UnmaskAddressPassword(profile.URL, stored->URL);
  if (profile.SnapshotURL && stored->SnapshotURL) {
    profile.SnapshotURL = utils::UnmaskAddressPassword(*profile.SnapshotURL, *stored->SnapshotURL);
  }
  const bool moved = MovedElsewhere(stored->URL, profile.URL) ||
                     MovedElsewhere(stored->SnapshotURL.value_or(""), profile.SnapshotURL.value_or(""));
  auto written = session_->Transaction(UserOrigin(session_, ctx), [&](const Ctx& tx) -> Status {
    if (auto s = profiles_->Update(tx, profile); !s) return s;
    return moved ? ForgetCameraPassword(tx, stored->ChannelID) : Ok();
  });
  if (!written) return Unexpected(written.error());
  return profile;
}

Status ProfileService::ForgetCameraPassword(const Ctx& ctx, const std::string& channel_id) {
  auto channel = channels_->GetByID(ctx, channel_id);
  if (!channel) return Unexpected(Wrapf(channel.error(), "reading the channel {} of the stream", channel_id));
  auto device = devices_->GetByID(ctx, channel->DeviceID);
  if (!device) return Unexpected(Wrapf(device.error(), "reading the camera {} of the stream", channel->DeviceID));
  if (device->Password.value_or("").empty()) return Ok();
  device->Password.reset();
  device->ModifiedAt = models::Timestamp::Now();
  return devices_->Update(ctx, *device);
}

Status ProfileService::DeleteProfile(const Ctx& ctx, const std::string& id) { return profiles_->SoftDelete(ctx, id); }

}  // namespace brisol::services
