/*
 * Creates a stream for a hub channel through the stream client and returns the addresses it gives,
 * then copies them into the channel's stored profiles where they differ. Failing to create the
 * stream fails the call. Trouble with the stored records is only logged, because the caller
 * already has working addresses to publish to.
 */
#include "services/media/publish_service.h"

#include <nlohmann/json.hpp>

#include "logger/logger.h"
#include "repositories/hub_channels_repository.h"
#include "repositories/hub_profiles_repository.h"
#include "session/origin.h"
#include "session/session.h"

namespace brisol::services {

namespace {

constexpr std::string_view kTag = "publish_service";

// Takes `cloud` when the stored value is absent or differs; an empty cloud
// value replaces only when `take_empty`.
bool Adopt(std::optional<std::string>& stored, const std::string& cloud, bool take_empty) {
  if (cloud.empty() && !take_empty) return false;
  if (stored && *stored == cloud) return false;
  stored = cloud;
  return true;
}

}  // namespace

Result<clients::AssetURLs> PublishService::GetPublishEndpoint(const Ctx& ctx, const std::string& hub_channel_id,
                                                              const nlohmann::json* metadata) {
  std::optional<std::string> metadata_text;
  if (metadata != nullptr) {
    try {
      // dump() throws when a string in the metadata is not valid UTF-8.
      metadata_text = metadata->dump();
    } catch (const nlohmann::json::exception& e) {
      return Unexpected(Errorf("failed to encode stream metadata: {}", e.what()));
    }
  }
  if (!stream_client_) return Unexpected(Error("no stream client"));
  auto info = stream_client_->CreateStream(ctx, hub_channel_id, metadata_text);
  if (!info) return Unexpected(info.error());
  const clients::AssetURLs& urls = info->URLs;

  // The repositories are optional; without either one nothing is stored.
  if (hub_channel_repo_ == nullptr || hub_profile_repo_ == nullptr) return urls;
  auto hub_channel = hub_channel_repo_->GetByID(ctx, hub_channel_id);
  if (!hub_channel) {
    logger::Error(kTag, "Failed to get hub channel: {}", hub_channel.error());
    return urls;
  }
  const Ctx user_ctx =
      session_ != nullptr ? session_->WithUserOrigin(ctx) : session::WithOrigin(ctx, std::string(session::kOriginUser));
  // Each profile is a copy, changed here and written back only if an address differs.
  for (models::HubProfile profile : hub_channel->HubProfiles) {
    bool changed = Adopt(profile.RtspUrl, urls.RTSP, false);
    // Adopt stands before the "||" so that it always runs; the other way round, a changed RTSP
    // address would skip the WebRTC and HLS updates.
    changed = Adopt(profile.WebRtcUrl, urls.WebRTC, true) || changed;
    changed = Adopt(profile.HlsUrl, urls.HLS, true) || changed;
    if (!changed) continue;
    // A failed update does not stop the remaining profiles.
    if (auto st = hub_profile_repo_->Update(user_ctx, profile); !st) {
      logger::Error(kTag, "Failed to update hub profile: {}", st.error());
    }
  }
  return urls;
}

}  // namespace brisol::services
