// hubdev api DIR: the local HTTP API over the store in DIR until SIGINT,
// with the hub services wired as the shell wires them (sign-in against the
// cloud environment of the hub flags, the sync listeners recording every
// change for the next round, ONVIF queries, the push socket). Prints
// "READY http://HOST:PORT/" once it listens.
//
//   hubdev api /tmp/store --listen 127.0.0.1:0 --core https://127.0.0.1:PORT --ca ca.pem [--discovery 30]
#include <cstdlib>

#include <CLI/CLI.hpp>

#include "api/api_server.h"
#include "hub_stack.h"
#include "hubdev.h"
#include "services/camera_services.h"
#include "services/discovery/discovery_service.h"
#include "services/hub_channel_services.h"
#include "services/onvif/onvif_service.h"
#include "services/ws_hub.h"
#include "services/ws_upgrade.h"
#include "utils/file_manager.h"

namespace hubdev {
namespace {

int RunAPI(int argc, char** argv) {
  CLI::App app{"The local HTTP API over DIR's store until SIGINT"};
  HubFlags flags;
  flags.Add(app);
  std::string dir, listen;
  app.add_option("dir", dir, "data directory (its default.db is opened or created)")->required();
  app.add_option("--listen", listen, "HOST:PORT to listen on (default $BRISOL_LISTEN, else 127.0.0.1:0)");
  int discovery_interval = 0;
  std::string probe;
  app.add_option("--discovery", discovery_interval,
                 "scan for ONVIF cameras every N seconds (devices then report isOnline); 0: no scans");
  app.add_option("--probe", probe, "with --discovery: send the Probes to HOST:PORT instead of 239.255.255.250:3702");
  CLI11_PARSE(app, argc, argv);
  ::setenv("BRISOL_DATA_DIR", dir.c_str(), 1);
  SetupConsoleLogging(flags.log_level);

  auto stack = OpenHubStack(flags);
  if (!stack) {
    std::fprintf(stderr, "%s\n", stack.error().Message().c_str());
    return 1;
  }
  HubStack& s = **stack;
  s.sync->StartListeners(Ctx::Background());

  services::ChannelService channels(s.session.get(), s.repos.Channels.get());
  services::ProfileService profiles(s.session.get(), s.repos.Profiles.get());
  services::HubChannelService hub_channels(s.session.get(), s.repos.HubChannels.get(), s.analytics.get());
  services::HubProfileService hub_profiles(s.session.get(), s.repos.HubProfiles.get(), s.analytics.get());
  onvif::OnvifService onvif_service;
  services::WSHub push;
  (void)push.Start();
  std::unique_ptr<discovery::DiscoveryService> scanner;
  if (discovery_interval > 0) {
    discovery::DiscoveryOptions options;
    if (const size_t colon = probe.rfind(':'); colon != std::string::npos) {
      options.ProbeAddress = probe.substr(0, colon);
      options.ProbePort = std::atoi(probe.c_str() + colon + 1);
    }
    scanner = std::make_unique<discovery::DiscoveryService>(options);
    (void)scanner->Start(std::chrono::seconds(discovery_interval));
  }

  api::Deps deps;
  deps.AuthRepo = s.repos.Auth.get();
  deps.CliTokenRepo = s.repos.CliTokens.get();
  deps.AuthService = s.auth_service.get();
  deps.DeviceService = s.device_service.get();
  deps.HubService = s.hub_service.get();
  deps.OnvifService = &onvif_service;
  deps.DiscoveryService = scanner.get();
  deps.ChannelService = &channels;
  deps.ProfileService = &profiles;
  deps.HubChannelService = &hub_channels;
  deps.HubProfileService = &hub_profiles;
  deps.PushUpgrade = [&push](services::UpgradeRequest&& up) { push.HandleUpgrade(std::move(up)); };
  deps.Files = &utils::GetFileManager();

  api::Config config;
  if (!listen.empty()) {
    config.Listen = {listen};
  } else if (const char* env = std::getenv("BRISOL_LISTEN"); !env || !*env) {
    config.Listen = {"127.0.0.1:0"};
  }
  auto server = api::NewLocalServer(std::move(deps), std::move(config));
  if (auto st = server->Start(); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  Print(fmt::format("READY http://127.0.0.1:{}/", server->Port()));
  (void)WaitForSignal(0);
  server->Stop();
  if (scanner) scanner->Stop();
  (void)push.Stop();
  return 0;
}

Command api_cmd("api", "api DIR [--listen HOST:PORT]: the local HTTP API over DIR's store until SIGINT", RunAPI);

}  // namespace
}  // namespace hubdev
