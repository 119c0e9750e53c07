// The endpoint service of remote publishing: asks the cloud to create a
// stream for a hub channel and stores the returned WebRTC, RTSP and HLS
// addresses on that channel's hub profiles.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/ctx.h"
#include "base/error.h"
#include "clients/platform_clients.h"

namespace brisol::repositories {
class HubChannelsRepository;
class HubProfilesRepository;
}  // namespace brisol::repositories
namespace brisol::session {
class Session;
}

namespace brisol::services {

// Thread-safe: no state of its own beyond its dependencies, which serve any thread.
class PublishService {
 public:
  PublishService(std::shared_ptr<clients::StreamClientInterface> stream_client,
                 repositories::HubChannelsRepository* hub_channel_repo,
                 repositories::HubProfilesRepository* hub_profile_repo, session::Session* session)
      : stream_client_(std::move(stream_client)),
        hub_channel_repo_(hub_channel_repo),
        hub_profile_repo_(hub_profile_repo),
        session_(session) {}

  // Creates the cloud stream named after the hub channel (with `metadata`
  // as JSON text when given) and stores its addresses on the channel's hub
  // profiles as a user's change. The cloud's addresses are returned even
  // when storing them failed (that is logged).
  Result<clients::AssetURLs> GetPublishEndpoint(const Ctx& ctx, const std::string& hub_channel_id,
                                                const nlohmann::json* metadata);

 private:
  std::shared_ptr<clients::StreamClientInterface> stream_client_;
  repositories::HubChannelsRepository* hub_channel_repo_;
  repositories::HubProfilesRepository* hub_profile_repo_;
  session::Session* session_;
};

}  // namespace brisol::services
