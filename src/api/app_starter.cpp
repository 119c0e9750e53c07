/*
 * Connects the hub's services to the local API and starts it. The starter copies the service
 * pointers into the core dependencies, has EndpointsOf build a second set for the endpoint
 * families, and registers those families through an extra route callback. Services stay owned by
 * the caller and must outlive the server; only the small helpers made here belong to
 * EndpointParts. The result is a Running object that holds server and helpers together, so that
 * stopping and destruction happen in the right order.
 */
#include "api/app_starter.h"

#include <cstdlib>

#include "analytics/analytics.h"
#include "api/api_server.h"
#include "api/controllers/camera_view.h"
#include "api/endpoints.h"
#include "base/task_group.h"
#include "clients/core_clients.h"
#include "clients/middleware/http_client.h"
#include "clients/platform_clients.h"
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
  // Not owned. EndpointsOf creates the adapter only for a service that exists, so the calls above
  // do not test for null.
  live::Service* live_;
};

// What the endpoint families need beside the hub's services.
struct EndpointParts {
  // Empty when the hub has no live service. The endpoint dependencies hold a plain pointer to the
  // adapter, so it must stay until the routes are gone.
  std::unique_ptr<LiveAdapter> live;
  // Made only when there is a file manager, and lent to the routes as a plain pointer like the
  // adapter above.
  std::unique_ptr<services::EventStorageService> storage;
  // The routes' work that outlives a request (pipeline restarts, the
  // delayed shutdown), joined once the server stopped taking requests.
  TaskGroup tasks;
};

class Running : public app::LocalServer {
 public:
  Running(std::unique_ptr<api::LocalServer> server, std::shared_ptr<EndpointParts> parts)
      : parts_(std::move(parts)), server_(std::move(server)) {}
  // The order matters: once the server has stopped, no request can add a task, so Wait sees them
  // all. The other way round, a late request could start work that nobody joins.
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

// The endpoint families over the hub's services.
EndpointDeps EndpointsOf(const app::LocalAPIServices& hub, EndpointParts& parts) {
  // Services are copied as plain pointers, null included. Those wrapped in a callback or an
  // adapter are tested first, because a wrapper around a null pointer would look like a present
  // service.
  EndpointDeps ep;
  ep.AccountCameras = hub.AccountCameraService;
  if (hub.LiveService != nullptr) {
    parts.live = std::make_unique<LiveAdapter>(hub.LiveService);
    ep.Live = parts.live.get();
  }
  // Without the client both the address callback and the fetch client stay unset. The lambda
  // captures the pointer itself, not the `hub` reference, which is only a parameter of this call.
  if (clients::ThumbnailsClient* thumbnails = hub.ThumbnailsClient) {
    ep.ThumbnailURL = [thumbnails](const Ctx& ctx, const std::string& device, const std::string& channel) {
      return thumbnails->GetDownloadURL(ctx, device, channel);
    };
    // Fetching the picture uses a client of its own, limited to 10 seconds for the whole transfer.
    middleware::HTTPClientOptions fetch{.OverallTimeout = std::chrono::seconds(10)};
    if (const char* ca = std::getenv("BRISOL_CLOUD_CA_FILE"); ca != nullptr) fetch.CAFile = ca;
    ep.ThumbnailFetch = middleware::NewHTTPClient(fetch);
  }
  ep.Discovery = hub.DiscoveryService;
  ep.Analytics = hub.AnalyticsService;
  ep.Files = hub.Files;
  ep.FrameCaptureConfig = hub.FrameCaptureConfigService;
  ep.FrameProcessingConfig = hub.FrameProcessingConfigService;
  ep.EventRecordingConfig = hub.EventRecordingConfigService;
  ep.RestartForFrameCapture = hub.RestartForFrameCapture;
  ep.RestartForFrameProcessing = hub.RestartForFrameProcessing;
  ep.RestartForEventRecording = hub.RestartForEventRecording;
  ep.ApplyHubChannelConfig = hub.ApplyHubChannelConfig;
  // Keeps a pointer into `parts`, so that object must neither move nor go away while a route can
  // run. Work handed over here lands in the group that Running::Stop waits for.
  ep.Run = [tasks = &parts.tasks](std::function<void()> fn) { tasks->Go(std::move(fn), "api_task"); };
  if (auto* processing = hub.FrameProcessingService) {
    ep.ResetMotionDetection = [processing](const std::string& stream) {
      return processing->ResetMotionDetection(stream);
    };
  }
  if (auto* capture = hub.FrameCaptureService) {
    ep.StreamDimensions = [capture](const std::string& stream) { return capture->GetStreamDimensions(stream); };
  }
  ep.HubChannelRepo = hub.HubChannels;
  ep.HubChannelConfigRepo = hub.HubChannelConfigs;
  ep.HubProfileRepo = hub.HubProfiles;
  ep.HubChannelService = hub.HubChannelService;
  ep.AppConfig = hub.AppConfigService;
  ep.Users = hub.UserService;
  ep.Sync = hub.SyncService;
  ep.LogReports = hub.LogReportService;
  if (hub.Files != nullptr) {
    parts.storage = std::make_unique<services::EventStorageService>(hub.Files, services::OpenInFileManager);
    ep.EventStorage = parts.storage.get();
  }
  // The manager is asked for anew on each call and not remembered, so the answer follows whichever
  // one is current. With no callback or no manager it is an empty backlog.
  ep.RenderBacklog = [current = hub.RecordingManager] {
    auto manager = current ? current() : nullptr;
    return manager ? manager->GetRenderBacklog() : eventmanager::RenderBacklog{};
  };
  ep.Quit = [] { tray::Quit(); };
  ep.HasDisplay = [] { return tray::HasDisplay(); };
  ep.Models = hub.ModelsClient;
  ep.Tools = hub.ToolsClient;
  ep.WorkflowConfigs = hub.WorkflowConfigurationClient;
  ep.Workflows = hub.WorkflowClient;
  ep.AIWorkflows = hub.AIWorkflowService;
  ep.Results = hub.ResultService;
  ep.Assets = hub.WorkflowAssetService;
  ep.Session = hub.Session;
  return ep;
}

}  // namespace

app::LocalAPIStarter NewLocalAPIStarter() {
  return [](const app::LocalAPIServices& hub, lockfile::Lock& lock,
            std::function<void()> restart) -> Result<std::unique_ptr<app::LocalServer>> {
    Deps deps;
    deps.AuthRepo = hub.Auth;
    deps.StoreVersion = hub.StoreVersion;
    deps.CliTokenRepo = hub.CliTokens;
    deps.AuthService = hub.AuthService;
    deps.DeviceService = hub.DeviceService;
    deps.HubService = hub.HubService;
    deps.OnvifService = hub.OnvifService;
    deps.DiscoveryService = hub.DiscoveryService;
    deps.Ingest = hub.Ingest;
    deps.ChannelService = hub.ChannelService;
    deps.ProfileService = hub.ProfileService;
    deps.HubChannelService = hub.HubChannelService;
    deps.HubProfileService = hub.HubProfileService;
    deps.GroupService = hub.GroupService;
    // Left empty without a push hub, and Build then registers no /ws route.
    if (services::WSHub* push = hub.PushHub) {
      deps.PushUpgrade = [push](services::UpgradeRequest&& up) { push->HandleUpgrade(std::move(up)); };
    }
    deps.Files = hub.Files;
    // The lock is borrowed from the caller and must outlive the server, which records its port
    // there.
    deps.Lock = &lock;
    deps.PlatformWebURL = hub.PlatformWebURL;
    // Allocated on the heap before EndpointsOf runs, because the endpoint dependencies keep
    // pointers into it. Passing on the shared pointer at the end leaves its address unchanged.
    auto parts = std::make_shared<EndpointParts>();
    EndpointDeps ep = EndpointsOf(hub, *parts);
    ep.Restart = std::move(restart);
    // The capture copies `deps` as it stands, so every field must be set above this line; later
    // changes would not reach the endpoint routes. The copy is made before the push, so its own
    // ExtraRoutes is still empty.
    deps.ExtraRoutes.push_back([core = deps, ep = std::move(ep)](Group& v1) { RegisterEndpointRoutes(v1, core, ep); });
    // The empty configuration means the defaults: candidates from $BRISOL_LISTEN or the build
    // mode, and the embedded interface served.
    auto server = NewLocalServer(std::move(deps), {});
    // On failure the locals go in reverse order, the server before `parts`, so the routes never
    // outlive their helpers. Discovery gets its port only after this succeeds, since a busy port
    // 80 may have led to 8642.
    if (auto st = server->Start(); !st) return Unexpected(st.error());
    // Whoever answers a discovery probe with the hub's own API is not a
    // camera.
    if (hub.DiscoveryService != nullptr) hub.DiscoveryService->SetHubPorts({std::to_string(server->Port())});
    // Hands both over to one owner; from here the caller's Stop also joins the routes' remaining
    // tasks.
    return std::unique_ptr<app::LocalServer>(std::make_unique<Running>(std::move(server), std::move(parts)));
  };
}

}  // namespace brisol::api
