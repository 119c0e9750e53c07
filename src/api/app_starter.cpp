#include "api/app_starter.h"

#include <cstdlib>

#include "analytics/analytics.h"
#include "api/api_server.h"
#include "api/controllers/camera_view.h"
#include "api/endpoints.h"
#include "app/app.h"
#include "base/task_group.h"
#include "clients/core_clients.h"
#include "clients/middleware/http_client.h"
#include "clients/platform_clients.h"
#include "config/config.h"
#include "eventmanager/recording_manager.h"
#include "framecapture/frame_capture_service.h"
#include "frameprocessing/frame_processing_service.h"
#include "repositories/repositories.h"
#include "services/account/account_camera_service.h"
#include "services/account/ai_workflow_service.h"
#include "services/account/auth_service.h"
#include "services/account/group_service.h"
#include "services/account/user_service.h"
#include "services/discovery/discovery_service.h"
#include "services/hub/camera_services.h"
#include "services/hub/config_services.h"
#include "services/hub/device_service.h"
#include "services/hub/hub_channel_services.h"
#include "services/hub/hub_service.h"
#include "services/live/live_source.h"
#include "services/onvif/onvif_service.h"
#include "services/sockets/ws_hub.h"
#include "services/sockets/ws_upgrade.h"
#include "services/support/app_config_service.h"
#include "services/support/log_report_service.h"
#include "services/sync/sync_service.h"
#include "services/uploads/event_storage_service.h"
#include "services/uploads/result_service.h"
#include "services/uploads/workflow_asset_service.h"
#include "tray/tray.h"

namespace brisol::api {

namespace {

// The WHEP routes over the live view service.
class LiveAdapter : public controllers::LiveServiceInterface {
 public:
  explicit LiveAdapter(live::Service* live) : live_(live) {}
  Result<std::pair<std::string, std::string>> Start(const Ctx& ctx, const std::string& channel_id,
                                                    const std::string& quality, const std::string& offer) override {
    return live_->Start(ctx, channel_id, quality, offer);
  }
  void Stop(const std::string& session_id) override { live_->Stop(session_id); }

 private:
  live::Service* live_;
};

// What the endpoint families need beside the App's own members.
struct EndpointParts {
  std::unique_ptr<LiveAdapter> live;
  std::unique_ptr<services::EventStorageService> storage;
  // The routes' work that outlives a request (pipeline restarts, the
  // delayed shutdown), joined once the server stopped taking requests.
  TaskGroup tasks;
};

class Running : public app::LocalServer {
 public:
  Running(std::unique_ptr<api::LocalServer> server, std::shared_ptr<EndpointParts> parts)
      : parts_(std::move(parts)), server_(std::move(server)) {}
  void Stop() override {
    server_->Stop();
    // What the routes left to do (a pipeline restart) ends with the process.
    (void)parts_->tasks.Wait();
  }

 private:
  // Declared first, so the server goes (and stops) before the parts its
  // routes use.
  std::shared_ptr<EndpointParts> parts_;
  std::unique_ptr<api::LocalServer> server_;
};

// The endpoint families from the App.
EndpointDeps EndpointsFromApp(app::App& a, EndpointParts& parts) {
  EndpointDeps ep;
  ep.AccountCameras = a.AccountCameraService.get();
  if (a.LiveService) {
    parts.live = std::make_unique<LiveAdapter>(a.LiveService.get());
    ep.Live = parts.live.get();
  }
  if (a.ThumbnailsClient) {
    clients::ThumbnailsClient* thumbnails = a.ThumbnailsClient.get();
    ep.ThumbnailURL = [thumbnails](const Ctx& ctx, const std::string& device, const std::string& channel) {
      return thumbnails->GetDownloadURL(ctx, device, channel);
    };
    middleware::HTTPClientOptions fetch{.OverallTimeout = std::chrono::seconds(10)};
    if (const char* ca = std::getenv("BRISOL_CLOUD_CA_FILE"); ca != nullptr) fetch.CAFile = ca;
    ep.ThumbnailFetch = middleware::NewHTTPClient(fetch);
  }
  ep.Discovery = a.DiscoveryService.get();
  ep.Analytics = a.AnalyticsService.get();
  ep.Files = a.FileManager;
  ep.FrameCaptureConfig = a.FrameCaptureConfigService.get();
  ep.FrameProcessingConfig = a.FrameProcessingConfigService.get();
  ep.EventRecordingConfig = a.EventRecordingConfigService.get();
  ep.RestartForFrameCapture = [&a] { return a.RestartServicesForFrameCaptureConfig(); };
  ep.RestartForFrameProcessing = [&a] { return a.RestartServicesForFrameProcessingConfig(); };
  ep.RestartForEventRecording = [&a] { return a.RestartEventRecordingManager(); };
  ep.ApplyHubChannelConfig = [&a](const std::string& id) { return a.ApplyHubChannelConfig(id); };
  ep.Run = [tasks = &parts.tasks](std::function<void()> fn) { tasks->Go(std::move(fn), "api_task"); };
  if (auto* processing = a.FrameProcessingService.get()) {
    ep.ResetMotionDetection = [processing](const std::string& stream) {
      return processing->ResetMotionDetection(stream);
    };
  }
  if (auto* capture = a.FrameCaptureService.get()) {
    ep.StreamDimensions = [capture](const std::string& stream) { return capture->GetStreamDimensions(stream); };
  }
  ep.HubChannelRepo = a.Repos.HubChannels.get();
  ep.HubChannelConfigRepo = a.Repos.HubChannelConfigs.get();
  ep.HubProfileRepo = a.Repos.HubProfiles.get();
  ep.HubChannelService = a.HubChannelService.get();
  ep.AppConfig = a.AppConfigService.get();
  ep.Users = a.UserService.get();
  ep.Sync = a.SyncService.get();
  ep.LogReports = a.LogReportService.get();
  if (a.FileManager) {
    parts.storage = std::make_unique<services::EventStorageService>(a.FileManager, services::OpenInFileManager);
    ep.EventStorage = parts.storage.get();
  }
  ep.RenderBacklog = [&a] {
    auto manager = a.RecordingManager();
    return manager ? manager->GetRenderBacklog() : eventmanager::RenderBacklog{};
  };
  ep.Quit = [] { tray::Quit(); };
  ep.HasDisplay = [] { return tray::HasDisplay(); };
  ep.Models = a.ModelsClient.get();
  ep.Tools = a.ToolsClient.get();
  ep.WorkflowConfigs = a.WorkflowConfigurationClient.get();
  ep.Workflows = a.WorkflowClient.get();
  ep.AIWorkflows = a.AIWorkflowService.get();
  ep.Results = a.ResultService.get();
  ep.Assets = a.WorkflowAssetService.get();
  ep.Session = a.Session.get();
  return ep;
}

}  // namespace

app::LocalAPIStarter NewLocalAPIStarter() {
  return [](app::App& a, lockfile::Lock& lock,
            std::function<void()> restart) -> Result<std::unique_ptr<app::LocalServer>> {
    Deps deps;
    deps.AuthRepo = a.Repos.Auth.get();
    if (a.DB) deps.StoreVersion = [db = a.DB] { return db->Version(); };
    deps.CliTokenRepo = a.Repos.CliTokens.get();
    deps.AuthService = a.AuthService.get();
    deps.DeviceService = a.DeviceService.get();
    deps.HubService = a.HubService.get();
    deps.OnvifService = a.OnvifService.get();
    deps.DiscoveryService = a.DiscoveryService.get();
    deps.Ingest = a.Ingest();
    deps.ChannelService = a.ChannelService.get();
    deps.ProfileService = a.ProfileService.get();
    deps.HubChannelService = a.HubChannelService.get();
    deps.HubProfileService = a.HubProfileService.get();
    deps.GroupService = a.GroupService.get();
    if (a.WSHub) {
      services::WSHub* hub = a.WSHub.get();
      deps.PushUpgrade = [hub](services::UpgradeRequest&& up) { hub->HandleUpgrade(std::move(up)); };
    }
    deps.Files = a.FileManager;
    deps.Lock = &lock;
    if (a.Config) deps.PlatformWebURL = a.Config->PlatformWebURL;
    auto parts = std::make_shared<EndpointParts>();
    EndpointDeps ep = EndpointsFromApp(a, *parts);
    ep.Restart = std::move(restart);
    deps.ExtraRoutes.push_back([core = deps, ep = std::move(ep)](Group& v1) { RegisterEndpointRoutes(v1, core, ep); });
    auto server = NewLocalServer(std::move(deps), {});
    if (auto st = server->Start(); !st) return Unexpected(st.error());
    // Whoever answers a discovery probe with the hub's own API is not a
    // camera.
    if (a.DiscoveryService) a.DiscoveryService->SetHubPorts({std::to_string(server->Port())});
    return std::unique_ptr<app::LocalServer>(std::make_unique<Running>(std::move(server), std::move(parts)));
  };
}

}  // namespace brisol::api
