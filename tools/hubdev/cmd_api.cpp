// hubdev api DIR: the local HTTP API over the store in DIR until SIGINT,
// with the hub services wired as the shell wires them (sign-in against the
// cloud environment of the hub flags, the sync listeners recording every
// change for the next round, ONVIF queries, the push socket), and the
// endpoint families this harness can serve without a media pipeline:
// pipeline settings (stored; no pipeline to restart), administration
// (shutdown ends the harness), thumbnails, discovery, AI workflows,
// results and assets over the cloud clients. The online status of devices
// comes from the media service over a stream supervisor, as in the daemon:
// with --pull it pulls this hub's cameras (following store changes), without
// it no stream is up. Prints "READY http://HOST:PORT/" once it listens.
//
//   hubdev api /tmp/store --listen 127.0.0.1:0 --core https://127.0.0.1:PORT --ca ca.pem [--discovery 30] [--pull]
//
// Like the daemon it raises its open file limit to the hard one and caps
// connections from it; --max-connections sets the cap instead.
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <CLI/CLI.hpp>

#include "api/api_server.h"
#include "api/endpoints.h"
#include "app/change_listeners.h"
#include "base/file_limit.h"
#include "clients/core_clients.h"
#include "clients/middleware/http_client.h"
#include "clients/platform_clients.h"
#include "hub_stack.h"
#include "hubdev.h"
#include "services/discovery/discovery_service.h"
#include "services/hub/camera_services.h"
#include "services/hub/config_services.h"
#include "services/hub/hub_channel_services.h"
#include "services/media/media_ingest.h"
#include "services/media/media_service.h"
#include "services/media/stream_supervisor.h"
#include "services/onvif/onvif_service.h"
#include "services/sockets/ws_hub.h"
#include "services/sockets/ws_upgrade.h"
#include "services/support/app_config_service.h"
#include "services/uploads/event_storage_service.h"
#include "services/uploads/result_service.h"
#include "services/uploads/workflow_asset_service.h"
#include "utils/file_manager.h"

namespace hubdev {
namespace {

using namespace brisol;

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
  size_t max_connections = 0;
  app.add_option("--max-connections", max_connections,
                 "connection cap (default: from the open file limit, as the daemon derives it)");
  bool pull = false;
  app.add_flag("--pull", pull, "pull this hub's cameras (devices then report isOnline while pulled)");
  CLI11_PARSE(app, argc, argv);
  RaiseFileLimit();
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
  services::ProfileService profiles(s.session.get(), s.repos.Profiles.get(), s.repos.Channels.get(),
                                    s.repos.Devices.get());
  services::HubChannelService hub_channels(s.session.get(), s.repos.HubChannels.get(), s.analytics.get());
  services::HubProfileService hub_profiles(s.session.get(), s.repos.HubProfiles.get(), s.analytics.get());
  services::onvif::OnvifService onvif_service;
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

  // The media service answers whether a camera's stream is up.
  auto supervisor = services::NewStreamSupervisor();
  if (!supervisor) {
    std::fprintf(stderr, "%s\n", supervisor.error().Message().c_str());
    return 1;
  }
  auto media = services::NewMediaService(
      {.Supervisor = *supervisor,
       .HubChannels = s.repos.HubChannels.get(),
       .HubChannelConfigs = s.repos.HubChannelConfigs.get(),
       .HubProfiles = s.repos.HubProfiles.get(),
       .Changes = app::SubscriptionOf(app::ListenerId::kMedia, pull ? s.notifier.get() : nullptr),
       .HubService = s.hub_service.get()});
  if (pull) {
    if (auto st = media->LoadCurrentHubStreams(); !st) {
      std::fprintf(stderr, "load: %s\n", st.error().Message().c_str());
    }
  }
  auto ingest = services::NewMediaIngest(*media);

  api::Deps deps;
  deps.Ingest = ingest.get();
  deps.AuthRepo = s.repos.Auth.get();
  deps.StoreVersion = [db = s.db] { return db->Version(); };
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

  // The endpoint families.
  services::FrameCaptureConfigService capture_config(s.repos.FrameCaptureConfigs.get());
  services::FrameProcessingConfigService processing_config(s.repos.FrameProcessingConfigs.get());
  services::EventRecordingConfigService events_config(s.repos.EventRecordingConfigs.get(), &utils::GetFileManager());
  services::AppConfigService app_config(s.repos.Configs.get(), s.analytics.get());
  services::EventStorageService storage(&utils::GetFileManager(), services::OpenInFileManager);
  const middleware::HTTPClientOptions transfer{.CAFile = flags.ca_file};
  std::optional<clients::ModelsClient> models;
  std::optional<clients::ToolsClient> tools;
  std::optional<clients::WorkflowConfigurationClient> workflow_configs;
  std::optional<clients::WorkflowClient> workflows;
  std::optional<clients::ResultClient> result_client;
  std::optional<clients::WorkflowAssetClient> asset_client;
  std::optional<clients::ThumbnailsClient> thumbnails;
  std::optional<services::ResultService> results;
  std::optional<services::WorkflowAssetService> assets;
  api::EndpointDeps ep;
  if (s.cloud) {
    models.emplace(s.cloud->Platform());
    tools.emplace(s.cloud->Platform());
    workflow_configs.emplace(s.cloud->Platform());
    workflows.emplace(s.cloud->Platform());
    result_client.emplace(s.cloud->Platform());
    asset_client.emplace(s.cloud->Platform());
    thumbnails.emplace(s.cloud->Core(), transfer);
    results.emplace(&*result_client);
    assets.emplace(s.repos.HubChannels.get(), &*asset_client, &*workflows, transfer);
    ep.Models = &*models;
    ep.Tools = &*tools;
    ep.WorkflowConfigs = &*workflow_configs;
    ep.Workflows = &*workflows;
    ep.Results = &*results;
    ep.Assets = &*assets;
    ep.ThumbnailURL = [&thumbnails](const Ctx& ctx, const std::string& device, const std::string& channel) {
      return thumbnails->GetDownloadURL(ctx, device, channel);
    };
    auto fetch_options = transfer;
    fetch_options.OverallTimeout = std::chrono::seconds(10);
    ep.ThumbnailFetch = middleware::NewHTTPClient(fetch_options);
  }
  ep.Discovery = scanner.get();
  ep.Analytics = s.analytics.get();
  ep.Files = &utils::GetFileManager();
  ep.FrameCaptureConfig = &capture_config;
  ep.FrameProcessingConfig = &processing_config;
  ep.EventRecordingConfig = &events_config;
  ep.HubChannelRepo = s.repos.HubChannels.get();
  ep.HubChannelConfigRepo = s.repos.HubChannelConfigs.get();
  ep.HubProfileRepo = s.repos.HubProfiles.get();
  ep.HubChannelService = &hub_channels;
  ep.AppConfig = &app_config;
  ep.Users = s.user_service.get();
  ep.Sync = s.sync.get();
  ep.EventStorage = &storage;
  // Process-directed: the main thread waits for it with sigtimedwait.
  ep.Quit = [] { ::kill(::getpid(), SIGINT); };
  ep.HasDisplay = [] {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (w && *w);
  };
  ep.Session = s.session.get();
  deps.ExtraRoutes.push_back([core = deps, ep](api::Group& v1) { api::RegisterEndpointRoutes(v1, core, ep); });

  api::Config config;
  config.Server.MaxConnections = max_connections;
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
  media->Close();
  return 0;
}

Command api_cmd("api", "api DIR [--listen HOST:PORT]: the local HTTP API over DIR's store until SIGINT", RunAPI);

}  // namespace
}  // namespace hubdev
