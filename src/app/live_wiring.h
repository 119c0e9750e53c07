// Live view's wiring over the store: the WebRTC service's settings (peer id,
// access token, standard headers, ICE servers from the cloud configuration,
// remote access per hub channel, "live_view_ended" analytics) and the live
// sources (local streams, other hubs and phones, direct pulls). Used by the
// App and by the developer harness's live view over a seeded store.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "services/media/stream_supervisor.h"
#include "webrtc/service.h"

namespace brisol::analytics {
class AnalyticsServiceInterface;
}
namespace brisol::clients {
class ConfigClient;
}
namespace brisol::middleware {
class StandardHeaders;
}
namespace brisol::repositories {
class AuthRepository;
class ChannelsRepository;
class HubChannelsRepository;
class HubProfilesRepository;
class InstallationRepository;
class RemoteHubProfileRepository;
}  // namespace brisol::repositories
namespace brisol::live {
class Service;
}

namespace brisol::app {

// Tells the live view service about streams that ended.
class StreamCloser final : public services::P2PStreamCloser, public services::DirectStreamCloser {
 public:
  explicit StreamCloser(std::weak_ptr<webrtc::Service> svc) : svc_(std::move(svc)) {}
  void CloseStream(const std::shared_ptr<streaming::Stream>& stream) override {
    if (auto s = svc_.lock()) s->CloseStream(stream);
  }

 private:
  std::weak_ptr<webrtc::Service> svc_;
};

struct LiveViewWiring {
  std::string SignalingURL;
  repositories::InstallationRepository* Installations = nullptr;
  repositories::AuthRepository* Auth = nullptr;
  repositories::HubProfilesRepository* HubProfiles = nullptr;
  repositories::HubChannelsRepository* HubChannels = nullptr;
  repositories::ChannelsRepository* Channels = nullptr;
  repositories::RemoteHubProfileRepository* RemoteHubProfiles = nullptr;
  std::shared_ptr<middleware::StandardHeaders> Headers;             // may be null: no standard headers
  std::shared_ptr<clients::ConfigClient> ConfigClient;              // may be null: no ICE servers of the cloud
  std::shared_ptr<analytics::AnalyticsServiceInterface> Analytics;  // may be null
  webrtc::StreamResolver Streams;
  // Called with every ended session besides the analytics event; may be empty.
  std::function<void(const webrtc::LiveViewSession&)> OnSessionEnd;
};

// The WebRTC service's settings.
webrtc::Config LiveViewConfig(const LiveViewWiring& w);

// The live sources over the WebRTC service and the supervisor's direct pulls.
std::unique_ptr<live::Service> NewLiveSources(const LiveViewWiring& w, const std::weak_ptr<webrtc::Service>& p2p,
                                              const std::weak_ptr<services::StreamSupervisor>& supervisor);

}  // namespace brisol::app
