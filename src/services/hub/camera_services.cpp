#include "services/hub/camera_services.h"

#include "repositories/channels_repository.h"
#include "repositories/profiles_repository.h"
#include "services/hub/edited_revision.h"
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

Result<models::Channel> ChannelService::UpdateChannel(const Ctx& ctx, models::Channel channel,
                                                      std::optional<int64_t> edited_revision) {
  auto written = session_->Transaction(UserOrigin(session_, ctx), [&](const Ctx& tx) -> Status {
    auto stored = channels_->GetByID(tx, channel.ID);
    if (!stored) return Unexpected(stored.error());
    if (auto s = CheckEditedRevision("channel", *stored, edited_revision); !s) return s;
    // The body's times are not the record's: it was made when it was made,
    // and changed now.
    channel.StampUpdateOf(*stored);
    return channels_->Update(tx, channel);
  });
  if (!written) return Unexpected(written.error());
  return channel;
}

Status ChannelService::DeleteChannel(const Ctx& ctx, const std::string& id) {
  return channels_->SoftDelete(UserOrigin(session_, ctx), id);
}

Result<std::vector<models::Profile>> ProfileService::GetProfiles(const Ctx& ctx) { return profiles_->GetAll(ctx); }

Result<models::Profile> ProfileService::GetProfile(const Ctx& ctx, const std::string& id) {
  return profiles_->GetByID(ctx, id);
}

Result<models::Profile> ProfileService::UpdateProfile(const Ctx& ctx, models::Profile profile,
                                                      std::optional<int64_t> edited_revision) {
  auto written = session_->Transaction(UserOrigin(session_, ctx), [&](const Ctx& tx) -> Status {
    auto stored = profiles_->GetByID(tx, profile.ID);
    if (!stored) return Unexpected(stored.error());
    if (auto s = CheckEditedRevision("profile", *stored, edited_revision); !s) return s;
    profile.StampUpdateOf(*stored);
    // Addresses read with their passwords masked and sent back keep the
    // stored passwords.
    profile.URL = utils::UnmaskAddressPassword(profile.URL, stored->URL);
    if (profile.SnapshotURL && stored->SnapshotURL) {
      profile.SnapshotURL = utils::UnmaskAddressPassword(*profile.SnapshotURL, *stored->SnapshotURL);
    }
    return profiles_->Update(tx, profile);
  });
  if (!written) return Unexpected(written.error());
  return profile;
}

Status ProfileService::DeleteProfile(const Ctx& ctx, const std::string& id) { return profiles_->SoftDelete(ctx, id); }

}  // namespace brisol::services
