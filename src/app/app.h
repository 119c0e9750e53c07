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
// The local API and the daemon start read the fields; the settings
// endpoints call the Restart* operations (each on a task of its own).
// Log tag "app".
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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
namespace brisol::discovery {
class DiscoveryService;
}
namespace brisol::services::onvif {
class DeviceAddressResolver;
class OnvifService;
}  // namespace brisol::services::onvif
namespace brisol::framecapture {
class FrameCaptureService;
}
namespace brisol::frameprocessing {
class FrameProcessingService;
}
namespace brisol::eventmanager {
class RecordingManager;
}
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
}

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

  // Live reconfiguration after settings were saved (each holds the restart
  // lock for its whole run).
  Status RestartEventRecordingManager();
  Status RestartServicesForFrameCaptureConfig();
  Status RestartServicesForFrameProcessingConfig();
  Status ApplyHubChannelConfig(const std::string& hub_channel_id);

  // What the local API's routes use, with the restarts above bound to this
  // hub.
  LocalAPIServices LocalAPI();

  // The current recording manager (replaced by the restart).
  std::shared_ptr<eventmanager::RecordingManager> RecordingManager() const;
  // Which streams the hub pulls (the online status of its cameras).
  services::IngestReader* Ingest() const;
  // Streams the supervisor serves (status, tests).
  std::shared_ptr<services::StreamSupervisor> Supervisor() const { return supervisor_; }

  // The application context (`Ctx`): its end stops the listeners and the
  // background work of every component built with it.
  Ctx AppCtx;
  CancelFunc CtxCancel;
  const config::Config* Config = nullptr;
  const utils::FileManager* FileManager = nullptr;
  std::shared_ptr<database::Database> DB;
  std::shared_ptr<notifications::ChangeNotifier> ChangeNotifier;
  std::unique_ptr<session::Session> Session;
  std::shared_ptr<notifications::Notifier> AppEvents;
  repositories::Repositories Repos;

  std::unique_ptr<clients::CloudClients> Cloud;
  std::shared_ptr<middleware::TokenStore> TokenStore;
  std::shared_ptr<middleware::StandardHeaders> StandardHeaders;
  std::unique_ptr<clients::AuthClient> AuthClient;
  std::unique_ptr<clients::UserClient> UserClient;
  std::unique_ptr<clients::ThumbnailsClient> ThumbnailsClient;
  std::unique_ptr<clients::InstallationClient> InstallationClient;
  std::unique_ptr<clients::SyncClient> SyncClient;
  std::unique_ptr<clients::LogsClient> LogsClient;
  std::shared_ptr<clients::ConfigClient> ConfigClient;
  std::unique_ptr<clients::WorkflowClient> WorkflowClient;
  std::unique_ptr<clients::ResultClient> ResultClient;
  std::unique_ptr<clients::WorkflowAssetClient> WorkflowAssetClient;
  std::unique_ptr<clients::WorkflowConfigurationClient> WorkflowConfigurationClient;
  std::shared_ptr<clients::StreamClient> StreamClient;
  std::unique_ptr<clients::ModelsClient> ModelsClient;
  std::unique_ptr<clients::ToolsClient> ToolsClient;

  std::shared_ptr<analytics::AnalyticsService> AnalyticsService;
  std::unique_ptr<services::AppConfigService> AppConfigService;
  std::unique_ptr<services::SyncExchange> SyncExchange;
  std::unique_ptr<services::SyncService> SyncService;
  std::unique_ptr<services::UserService> UserService;
  std::unique_ptr<services::InstallationService> InstallationService;
  std::unique_ptr<services::LogReportService> LogReportService;
  std::unique_ptr<services::AuthService> AuthService;
  std::unique_ptr<services::HubService> HubService;
  // Declared before the device service, which asks stream cameras through
  // it.
  std::unique_ptr<services::RTSPLoginChecker> StreamLoginChecker;
  std::unique_ptr<services::DeviceService> DeviceService;
  std::unique_ptr<services::ChannelService> ChannelService;
  std::unique_ptr<services::ProfileService> ProfileService;
  std::unique_ptr<services::HubChannelService> HubChannelService;
  std::unique_ptr<services::HubProfileService> HubProfileService;
  std::unique_ptr<services::GroupService> GroupService;
  std::unique_ptr<services::onvif::OnvifService> OnvifService;
  std::unique_ptr<services::WorkflowAssetService> WorkflowAssetService;
  std::unique_ptr<services::AIWorkflowService> AIWorkflowService;
  std::unique_ptr<services::PublishService> PublishService;
  std::unique_ptr<services::ResultService> ResultService;
  std::unique_ptr<updater::UpdaterService> UpdaterService;
  std::unique_ptr<services::AnalyticsReporter> AnalyticsReporter;

  std::unique_ptr<framecapture::FrameCaptureService> FrameCaptureService;
  std::unique_ptr<frameprocessing::FrameProcessingService> FrameProcessingService;
  std::unique_ptr<services::EventRecordingConfigService> EventRecordingConfigService;
  std::unique_ptr<services::FrameCaptureConfigService> FrameCaptureConfigService;
  std::unique_ptr<services::FrameProcessingConfigService> FrameProcessingConfigService;

  std::shared_ptr<services::MediaService> MediaService;
  std::unique_ptr<discovery::DiscoveryService> DiscoveryService;
  std::shared_ptr<services::WSHub> WSHub;
  std::shared_ptr<services::WSClient> WSClient;
  std::shared_ptr<webrtc::Service> P2PService;
  std::unique_ptr<live::Service> LiveService;
  std::unique_ptr<services::AppStartService> AppStartService;
  std::unique_ptr<services::AccountCameraService> AccountCameraService;
  std::unique_ptr<services::ThumbnailService> ThumbnailService;
  std::unique_ptr<services::SnapshotAnalysisService> SnapshotAnalysisService;
  std::unique_ptr<services::onvif::DeviceAddressResolver> DeviceAddressResolver;
  std::unique_ptr<schedulers::DefaultSchedulerManager> SchedulerManager;

 private:
  friend Result<std::unique_ptr<App>> NewApp(AppOptions options);
  friend struct Builder;
  App();

  Status ApplyFrameCaptureConfig();
  Status ApplyFrameProcessingConfig();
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
