#include "api/app_starter.h"

#include "api/api_server.h"
#include "app/app.h"
#include "config/config.h"
#include "repositories/repositories.h"
#include "services/auth_service.h"
#include "services/camera_services.h"
#include "services/device_service.h"
#include "services/hub_service.h"
#include "services/discovery/discovery_service.h"
#include "services/hub_channel_services.h"
#include "services/onvif/onvif_service.h"
#include "services/ws_hub.h"
#include "services/ws_upgrade.h"

namespace brisol::api {

namespace {

class Running : public app::LocalServer {
 public:
  explicit Running(std::unique_ptr<api::LocalServer> server) : server_(std::move(server)) {}
  void Stop() override { server_->Stop(); }

 private:
  std::unique_ptr<api::LocalServer> server_;
};

}  // namespace

app::LocalAPIStarter NewLocalAPIStarter() {
  return [](app::App& a, lockfile::Lock& lock) -> Result<std::unique_ptr<app::LocalServer>> {
    Deps deps;
    deps.AuthRepo = a.Repos.Auth.get();
    deps.CliTokenRepo = a.Repos.CliTokens.get();
    deps.AuthService = a.AuthService.get();
    deps.DeviceService = a.DeviceService.get();
    deps.HubService = a.HubService.get();
    deps.OnvifService = a.OnvifService.get();
    deps.DiscoveryService = a.DiscoveryService.get();
    deps.ChannelService = a.ChannelService.get();
    deps.ProfileService = a.ProfileService.get();
    deps.HubChannelService = a.HubChannelService.get();
    deps.HubProfileService = a.HubProfileService.get();
    if (a.WSHub) {
      services::WSHub* hub = a.WSHub.get();
      deps.PushUpgrade = [hub](services::UpgradeRequest&& up) { hub->HandleUpgrade(std::move(up)); };
    }
    deps.Files = a.FileManager;
    deps.Lock = &lock;
    if (a.Config) deps.PlatformWebURL = a.Config->PlatformWebURL;
    auto server = NewLocalServer(std::move(deps), {});
    if (auto st = server->Start(); !st) return Unexpected(st.error());
    return std::unique_ptr<app::LocalServer>(std::make_unique<Running>(std::move(server)));
  };
}

}  // namespace brisol::api
