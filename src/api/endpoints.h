// The endpoint families on /api/v1 beside the inventory: camera view and
// WHEP, pipeline settings, hub administration, AI workflows, results and
// assets. The shell fills EndpointDeps and adds the registration to the
// core's Deps::ExtraRoutes:
//
//   api::EndpointDeps ep{.AccountCameras = ..., .Live = ..., ...};
//   deps.ExtraRoutes.push_back([core = deps, ep](api::Group& v1) { api::RegisterEndpointRoutes(v1, core, ep); });
//
// A missing dependency leaves its group (or route) out. Every group sits
// behind the bearer check.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "api/controllers/pipeline_config.h"
#include "base/clock.h"
#include "eventmanager/render_backlog.h"

namespace brisol::controllers {
class LiveServiceInterface;
}  // namespace brisol::controllers
namespace brisol::services {
class AccountCameraServiceInterface;
class AIWorkflowServiceInterface;
class FrameCaptureConfigServiceInterface;
class FrameProcessingConfigServiceInterface;
class EventRecordingConfigServiceInterface;
class HubChannelServiceInterface;
class AppConfigServiceInterface;
class UserServiceInterface;
class SyncServiceInterface;
class LogReportServiceInterface;
class ResultServiceInterface;
class WorkflowAssetServiceInterface;
class EventStorageService;
}  // namespace brisol::services
namespace brisol::repositories {
class HubChannelsRepository;
class HubChannelConfigRepository;
class HubProfilesRepository;
}  // namespace brisol::repositories
namespace brisol::clients {
class ModelsClientInterface;
class ToolsClientInterface;
class WorkflowConfigurationClientInterface;
class WorkflowCRUDClientInterface;
}  // namespace brisol::clients
namespace brisol::discovery {
class DiscoveryServiceInterface;
}
namespace brisol::analytics {
class AnalyticsServiceInterface;
}
namespace brisol::httpclient {
class HttpRequestDoer;
}
namespace brisol::session {
class Session;
}
namespace brisol::utils {
class FileManager;
}

namespace brisol::api {

struct Deps;
class Group;

struct EndpointDeps {
  // Camera view.
  services::AccountCameraServiceInterface* AccountCameras = nullptr;
  // A camera's cloud thumbnail address (ThumbnailsClient::GetDownloadURL).
  std::function<Result<std::string>(const Ctx&, const std::string& device_id, const std::string& channel_id)>
      ThumbnailURL;
  // Fetches remote thumbnails: a plain client with a 10 s overall time-out.
  std::shared_ptr<httpclient::HttpRequestDoer> ThumbnailFetch;
  controllers::LiveServiceInterface* Live = nullptr;
  discovery::DiscoveryServiceInterface* Discovery = nullptr;
  analytics::AnalyticsServiceInterface* Analytics = nullptr;
  const utils::FileManager* Files = nullptr;
  brisol::Clock* ThumbnailClock = nullptr;  // null: the real clock

  // Pipeline settings.
  services::FrameCaptureConfigServiceInterface* FrameCaptureConfig = nullptr;
  services::FrameProcessingConfigServiceInterface* FrameProcessingConfig = nullptr;
  services::EventRecordingConfigServiceInterface* EventRecordingConfig = nullptr;
  controllers::RestartFunc RestartForFrameCapture;
  controllers::RestartFunc RestartForFrameProcessing;
  controllers::RestartFunc RestartForEventRecording;
  controllers::ApplyChannelFunc ApplyHubChannelConfig;
  controllers::ResetMotionFunc ResetMotionDetection;
  controllers::StreamDimensionsFunc StreamDimensions;
  repositories::HubChannelsRepository* HubChannelRepo = nullptr;
  repositories::HubChannelConfigRepository* HubChannelConfigRepo = nullptr;
  repositories::HubProfilesRepository* HubProfileRepo = nullptr;
  services::HubChannelServiceInterface* HubChannelService = nullptr;
  // Work that outlives a request (pipeline restarts, the delayed shutdown);
  // empty: a task group the routes own, joined when they go.
  controllers::TaskRunner Run;

  // Administration.
  services::AppConfigServiceInterface* AppConfig = nullptr;
  services::UserServiceInterface* Users = nullptr;
  services::SyncServiceInterface* Sync = nullptr;
  services::LogReportServiceInterface* LogReports = nullptr;
  services::EventStorageService* EventStorage = nullptr;
  // The event clips waiting for their render; empty: no route.
  std::function<eventmanager::RenderBacklog()> RenderBacklog;
  std::function<void()> Quit;  // the tray's Quit; empty: no shutdown route
  // Quits and starts the hub again as its process was started; empty: no
  // restart route.
  std::function<void()> Restart;
  std::function<bool()> HasDisplay;  // the tray's HasDisplay

  // AI workflows, results and assets.
  const clients::ModelsClientInterface* Models = nullptr;
  const clients::ToolsClientInterface* Tools = nullptr;
  const clients::WorkflowConfigurationClientInterface* WorkflowConfigs = nullptr;
  const clients::WorkflowCRUDClientInterface* Workflows = nullptr;
  services::AIWorkflowServiceInterface* AIWorkflows = nullptr;
  services::ResultServiceInterface* Results = nullptr;
  services::WorkflowAssetServiceInterface* Assets = nullptr;
  session::Session* Session = nullptr;
};

void RegisterEndpointRoutes(Group& v1, const Deps& core, const EndpointDeps& deps);

}  // namespace brisol::api
