#include "services/hub/camera_services.h"

#include "repositories/channels_repository.h"
#include "repositories/profiles_repository.h"
#include "session/session.h"
#include "utils/stream_url.h"

namespace brisol::services {

namespace {
Ctx UserOrigin(session::Session* session, const Ctx& ctx) {
  return session->WithOrigin(ctx, std::string(session::kOriginUser));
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
  channel.StampUpdateOf(*stored);
  if (auto s = channels_->Update(UserOrigin(session_, ctx), channel); !s) return Unexpected(s.error());
  return channel;
}

Result<std::vector<models::Profile>> ProfileService::GetProfiles(const Ctx& ctx) { return profiles_->GetAll(ctx); }

Result<models::Profile> ProfileService::GetProfile(const Ctx& ctx, const std::string& id) {
  return profiles_->GetByID(ctx, id);
}

Result<models::Profile> ProfileService::UpdateProfile(const Ctx& ctx, models::Profile profile) {
  auto stored = profiles_->GetByID(ctx, profile.ID);
  if (!stored) return Unexpected(stored.error());
  profile.StampUpdateOf(*stored);
  // Addresses read with their passwords masked and sent back keep the
  // stored passwords.
  profile.URL = utils::UnmaskAddressPassword(profile.URL, stored->URL);
  if (profile.SnapshotURL && stored->SnapshotURL) {
    profile.SnapshotURL = utils::UnmaskAddressPassword(*profile.SnapshotURL, *stored->SnapshotURL);
  }
  if (auto s = profiles_->Update(UserOrigin(session_, ctx), profile); !s) return Unexpected(s.error());
  return profile;
}

}  // namespace brisol::services
