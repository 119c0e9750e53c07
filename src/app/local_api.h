// The hook through which the daemon start runs the local HTTP API: the
// server's package fills it; without it the daemon runs without a local API
// (and writes no "ui-url.txt").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace brisol::lockfile {
class Lock;
}
namespace brisol::utils {
class FileManager;
}
namespace brisol::session {
class Session;
}
namespace brisol::repositories {
class AuthRepository;
class CliTokenRepository;
class HubChannelsRepository;
class HubChannelConfigRepository;
class HubProfilesRepository;
}  // namespace brisol::repositories
namespace brisol::clients {
class ThumbnailsClient;
class ModelsClient;
class ToolsClient;
class WorkflowConfigurationClient;
class WorkflowClient;
}  // namespace brisol::clients
namespace brisol::analytics {
class AnalyticsService;
}
namespace brisol::services {
class AuthService;
class DeviceService;
class HubService;
class ChannelService;
class ProfileService;
class HubChannelService;
class HubProfileService;
class GroupService;
class IngestReader;
class WSHub;
class AccountCameraService;
class AppConfigService;
class UserService;
class SyncService;
class LogReportService;
class EventRecordingConfigService;
class FrameCaptureConfigService;
class FrameProcessingConfigService;
class AIWorkflowService;
class ResultService;
class WorkflowAssetService;
}  // namespace brisol::services
namespace brisol::services::onvif {
class OnvifService;
}
namespace brisol::discovery {
class DiscoveryService;
}
namespace brisol::framecapture {
class FrameCaptureService;
}
namespace brisol::frameprocessing {
class FrameProcessingService;
}
namespace brisol::eventmanager {
class RecordingManager;
}
namespace brisol::live {
class Service;
}

namespace brisol::app {

// What the local API's routes use of the hub, as the composition root built
// it. A null pointer is a component this hub runs without (live view without
// the WebRTC plugins, say); the routes over it answer accordingly.
struct LocalAPIServices {
  const utils::FileManager* Files = nullptr;
  // The cloud platform's web address (health answer).
  std::string PlatformWebURL;
  session::Session* Session = nullptr;
  // The store's version: what the bearer check reads is kept while it stays.
  std::function<uint64_t()> StoreVersion;

  repositories::AuthRepository* Auth = nullptr;
  repositories::CliTokenRepository* CliTokens = nullptr;
  repositories::HubChannelsRepository* HubChannels = nullptr;
  repositories::HubChannelConfigRepository* HubChannelConfigs = nullptr;
  repositories::HubProfilesRepository* HubProfiles = nullptr;

  services::AuthService* AuthService = nullptr;
  services::DeviceService* DeviceService = nullptr;
  services::HubService* HubService = nullptr;
  services::onvif::OnvifService* OnvifService = nullptr;
  discovery::DiscoveryService* DiscoveryService = nullptr;
  services::IngestReader* Ingest = nullptr;
  services::ChannelService* ChannelService = nullptr;
  services::ProfileService* ProfileService = nullptr;
  services::HubChannelService* HubChannelService = nullptr;
  services::HubProfileService* HubProfileService = nullptr;
  services::GroupService* GroupService = nullptr;
  services::AccountCameraService* AccountCameraService = nullptr;
  services::AppConfigService* AppConfigService = nullptr;
  services::UserService* UserService = nullptr;
  services::SyncService* SyncService = nullptr;
  services::LogReportService* LogReportService = nullptr;
  services::AIWorkflowService* AIWorkflowService = nullptr;
  services::ResultService* ResultService = nullptr;
  services::WorkflowAssetService* WorkflowAssetService = nullptr;
  services::WSHub* PushHub = nullptr;  // the web pages' push socket
  live::Service* LiveService = nullptr;
  analytics::AnalyticsService* AnalyticsService = nullptr;

  services::FrameCaptureConfigService* FrameCaptureConfigService = nullptr;
  services::FrameProcessingConfigService* FrameProcessingConfigService = nullptr;
  services::EventRecordingConfigService* EventRecordingConfigService = nullptr;
  framecapture::FrameCaptureService* FrameCaptureService = nullptr;
  frameprocessing::FrameProcessingService* FrameProcessingService = nullptr;
  // The recording manager in use (a settings change replaces it).
  std::function<std::shared_ptr<eventmanager::RecordingManager>()> RecordingManager;
  // Live reconfiguration after settings were saved.
  std::function<Status()> RestartForFrameCapture;
  std::function<Status()> RestartForFrameProcessing;
  std::function<Status()> RestartForEventRecording;
  std::function<Status(const std::string& hub_channel_id)> ApplyHubChannelConfig;

  clients::ThumbnailsClient* ThumbnailsClient = nullptr;
  clients::ModelsClient* ModelsClient = nullptr;
  clients::ToolsClient* ToolsClient = nullptr;
  clients::WorkflowConfigurationClient* WorkflowConfigurationClient = nullptr;
  clients::WorkflowClient* WorkflowClient = nullptr;
};

// A running local API server; Stop ends it (the process exit also does).
class LocalServer {
 public:
  virtual ~LocalServer() = default;
  virtual void Stop() = 0;
};

// Starts the server over `hub`; it records its port in `lock` and writes
// "ui-url.txt" into the data directory once it listens. `restart` quits the
// hub and starts it again as the process was started (empty: no restart
// route). Called on a task of its own by the daemon start.
using LocalAPIStarter = std::function<Result<std::unique_ptr<LocalServer>>(
    const LocalAPIServices& hub, lockfile::Lock& lock, std::function<void()> restart)>;

}  // namespace brisol::app
