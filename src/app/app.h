// App: the hub's composition root. NewApp builds every repository, cloud
// client and service of the hub in a fixed order, wires them through the
// small interfaces their consumers declare, registers the periodic jobs,
// runs the start-up tasks and returns the App; Close stops them in order.
//
//   config::Initialize(env, proxyman, level, format);
//   auto app = app::NewApp({});
//   ...
//   (*app)->Close();   // once, on the quit path
//
// Its components stay its own: the local API is handed the services its
// routes use (LocalAPI, the live reconfiguration among them, which the
// settings routes run each on a task of its own) and the daemon start what
// its status item needs (Daemon).
// Log tag "app".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/local_api.h"
#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/task_group.h"
#include "base/thread_annotations.h"
#include "repositories/repositories.h"

namespace brisol::config {
struct Config;
}
namespace brisol::utils {
class FileManager;
}
namespace brisol::database {
class Database;
}
namespace brisol::session {
class Session;
}
namespace brisol::notifications {
class ChangeNotifier;
class Notifier;
}  // namespace brisol::notifications
namespace brisol::middleware {
class TokenStore;
class StandardHeaders;
}  // namespace brisol::middleware
namespace brisol::clients {
class CloudClients;
class AuthClient;
class UserClient;
class ThumbnailsClient;
class InstallationClient;
class SyncClient;
class LogsClient;
class ConfigClient;
class WorkflowClient;
class ResultClient;
class WorkflowAssetClient;
class WorkflowConfigurationClient;
class StreamClient;
class ModelsClient;
class ToolsClient;
}  // namespace brisol::clients
namespace brisol::analytics {
class AnalyticsService;
}
namespace brisol::services {
class AuthService;
class UserService;
class DeviceService;
class RTSPLoginChecker;
class ChannelService;
class ProfileService;
class SyncExchange;
class SyncService;
class MediaService;
class HubService;
class HubChannelService;
class HubProfileService;
class AppConfigService;
class AppStartService;
class InstallationService;
class LogReportService;
class EventRecordingConfigService;
class FrameCaptureConfigService;
class FrameProcessingConfigService;
class WorkflowAssetService;
class PublishService;
class ResultService;
class WSHub;
class WSClient;
class AnalyticsReporter;
class StreamSupervisor;
class GroupService;
class AccountCameraService;
class AIWorkflowService;
class ThumbnailService;
class SnapshotAnalysisService;
class EventUploaderService;
class IngestReader;
}  // namespace brisol::services
namespace brisol::services::onvif {
class DeviceAddressResolver;
class OnvifService;
}  // namespace brisol::services::onvif
namespace brisol::eventmanager {
class RecordingManager;
struct RuntimeEventRecordingConfig;
}  // namespace brisol::eventmanager
namespace brisol::webrtc {
class Service;
}
namespace brisol::live {
class Service;
}
namespace brisol::updater {
class UpdaterService;
}
namespace brisol::schedulers {
class DefaultSchedulerManager;
struct SchedulerInfo;
}  // namespace brisol::schedulers

namespace brisol::app {

struct Adapters;  // the small interfaces the services are wired through

struct AppOptions {
  // PEM file of a further certificate authority the cloud clients trust
  // (the fake cloud's); empty: $BRISOL_CLOUD_CA_FILE, else the system's.
  std::string CloudCAFile;
  // Log lines on standard output as well as in "app.log".
  bool ConsoleLog = true;
  // Folder of the ".env" file; empty: the working directory.
  std::string EnvDir;
};

class App {
 private:
  // Declared first, so that they outlive the services that use them.
  // Held for a whole restart of the recording manager or the frame
  // pipelines: one at a time, and RecordingManager waits for the new one.
  mutable SharedMutex service_restart_mu_;
  // Set by the builder; read-only afterwards.
  std::shared_ptr<services::EventUploaderService> clip_uploader_;
  std::shared_ptr<eventmanager::RecordingManager> event_recording_manager_ GUARDED_BY(service_restart_mu_);
  // Managers a settings change replaced, finishing their renders.
  TaskGroup retiring_;
  std::shared_ptr<services::StreamSupervisor> supervisor_;
  std::unique_ptr<Adapters> adapters_;
  std::string ca_file_;
  std::function<void()> remove_resolver_listener_;
  bool resolver_started_ = false;

 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The ordered shutdown; a second call does nothing.
  void Close();

  // What the daemon start hands the status item.
  struct DaemonServices {
    Ctx Context;  // ends when the hub closes
    repositories::SyncStateRepository* SyncStates = nullptr;
    const utils::FileManager* Files = nullptr;
    std::function<Status(const Ctx&)> SyncNow;  // a sync with the cloud now
  };
  DaemonServices Daemon();

  // The periodic jobs and their state.
  std::vector<schedulers::SchedulerInfo> ListSchedulers() const;

  // The store-change registrations ("family:origin" and their count).
  std::map<std::string, size_t> ChangeSubscriptionsForTesting() const;

  // What the local API's routes use, with the hub's live reconfiguration
  // bound to it.
  LocalAPIServices LocalAPI();

 private:
  // Live reconfiguration after settings were saved (each holds the restart
  // lock for its whole run).
  Status RestartEventRecordingManager();
  Status RestartServicesForFrameCaptureConfig();
  Status RestartServicesForFrameProcessingConfig();
  Status ApplyHubChannelConfig(const std::string& hub_channel_id);

  // The current recording manager (replaced by the restart).
  std::shared_ptr<eventmanager::RecordingManager> RecordingManager() const;
  // Which streams the hub pulls (the online status of its cameras).
  services::IngestReader* Ingest() const;

  // The application context (`Ctx`): its end stops the listeners and the
  // background work of every component built with it.
  Ctx ctx_;
  CancelFunc cancel_;
  const config::Config* config_ = nullptr;
  const utils::FileManager* file_manager_ = nullptr;
  std::shared_ptr<database::Database> db_;
  std::shared_ptr<notifications::ChangeNotifier> change_notifier_;
  std::unique_ptr<session::Session> session_;
  std::shared_ptr<notifications::Notifier> app_events_;
  repositories::Repositories repos_;

  std::unique_ptr<clients::CloudClients> cloud_;
  std::shared_ptr<middleware::TokenStore> token_store_;
  std::shared_ptr<middleware::StandardHeaders> standard_headers_;
  std::unique_ptr<clients::AuthClient> auth_client_;
  std::unique_ptr<clients::UserClient> user_client_;
  std::unique_ptr<clients::ThumbnailsClient> thumbnails_client_;
  std::unique_ptr<clients::InstallationClient> installation_client_;
  std::unique_ptr<clients::SyncClient> sync_client_;
  std::unique_ptr<clients::LogsClient> logs_client_;
  std::shared_ptr<clients::ConfigClient> config_client_;
  std::unique_ptr<clients::WorkflowClient> workflow_client_;
  std::unique_ptr<clients::ResultClient> result_client_;
  std::unique_ptr<clients::WorkflowAssetClient> workflow_asset_client_;
  std::unique_ptr<clients::WorkflowConfigurationClient> workflow_configuration_client_;
  std::shared_ptr<clients::StreamClient> stream_client_;
  std::unique_ptr<clients::ModelsClient> models_client_;
  std::unique_ptr<clients::ToolsClient> tools_client_;

  std::shared_ptr<analytics::AnalyticsService> analytics_service_;
  std::unique_ptr<services::AppConfigService> app_config_service_;
  std::unique_ptr<services::SyncExchange> sync_exchange_;
  std::unique_ptr<services::SyncService> sync_service_;
  std::unique_ptr<services::UserService> user_service_;
  std::unique_ptr<services::InstallationService> installation_service_;
  std::unique_ptr<services::LogReportService> log_report_service_;
  std::unique_ptr<services::AuthService> auth_service_;
  std::unique_ptr<services::HubService> hub_service_;
  // Declared before the device service, which asks stream cameras through
  // it.
  std::unique_ptr<services::RTSPLoginChecker> stream_login_checker_;
  std::unique_ptr<services::DeviceService> device_service_;
  std::unique_ptr<services::ChannelService> channel_service_;
  std::unique_ptr<services::ProfileService> profile_service_;
  std::unique_ptr<services::HubChannelService> hub_channel_service_;
  std::unique_ptr<services::HubProfileService> hub_profile_service_;
  std::unique_ptr<services::GroupService> group_service_;
  std::unique_ptr<services::onvif::OnvifService> onvif_service_;
  std::unique_ptr<services::WorkflowAssetService> workflow_asset_service_;
  std::unique_ptr<services::AIWorkflowService> ai_workflow_service_;
  std::unique_ptr<services::PublishService> publish_service_;
  std::unique_ptr<services::ResultService> result_service_;
  std::unique_ptr<updater::UpdaterService> updater_service_;
  std::unique_ptr<services::AnalyticsReporter> analytics_reporter_;

  std::unique_ptr<framecapture::FrameCaptureService> frame_capture_service_;
  std::unique_ptr<frameprocessing::FrameProcessingService> frame_processing_service_;
  std::unique_ptr<services::EventRecordingConfigService> event_recording_config_service_;
  std::unique_ptr<services::FrameCaptureConfigService> frame_capture_config_service_;
  std::unique_ptr<services::FrameProcessingConfigService> frame_processing_config_service_;

  std::shared_ptr<services::MediaService> media_service_;
  std::unique_ptr<discovery::DiscoveryService> discovery_service_;
  std::shared_ptr<services::WSHub> ws_hub_;
  std::shared_ptr<services::WSClient> ws_client_;
  std::shared_ptr<webrtc::Service> p2p_service_;
  std::unique_ptr<live::Service> live_service_;
  std::unique_ptr<services::AppStartService> app_start_service_;
  std::unique_ptr<services::AccountCameraService> account_camera_service_;
  std::unique_ptr<services::ThumbnailService> thumbnail_service_;
  std::unique_ptr<services::SnapshotAnalysisService> snapshot_analysis_service_;
  std::unique_ptr<services::onvif::DeviceAddressResolver> device_address_resolver_;
  std::unique_ptr<schedulers::DefaultSchedulerManager> scheduler_manager_;

 private:
  friend Result<std::unique_ptr<App>> NewApp(AppOptions options);
  friend struct Builder;
  App();

  Status ApplyFrameCaptureConfig();
  Status ApplyFrameProcessingConfig();
  std::shared_ptr<eventmanager::RecordingManager> NewRecordingManager(
      const eventmanager::RuntimeEventRecordingConfig& cfg);
  void ClearRecordingFolders(const std::string& events_path);

  std::once_flag close_once_;
  TaskGroup background_;
};

// Builds the hub. Needs config::Initialize first.
Result<std::unique_ptr<App>> NewApp(AppOptions options = {});

// Reads KEY=VALUE lines of `path` into the environment without replacing
// variables already set. Refused (and not read) unless the file belongs to
// this user and others cannot write it: it can move the data directory and
// the cloud's addresses.
Status LoadDotEnv(const std::string& path);

}  // namespace brisol::app
