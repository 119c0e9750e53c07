/*
 * Builds, reconfigures and shuts down the hub process as one App. NewApp creates the App and runs
 * the Builder's steps in a fixed order, each using what earlier ones put on the App: configuration
 * and logger, database and repositories, cloud clients, services, schedulers. It then runs the
 * start-up tasks. Many components hold raw pointers to each other, so Close stops them in an order
 * that ends callers before what they call. A settings change can replace the recording manager
 * while the hub runs; service_restart_mu_ guards its pointer and the restarts.
 */
#include "app/app.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "analytics/analytics.h"
#include "app/adapters.h"
#include "app/change_listeners.h"
#include "app/live_wiring.h"
#include "base/gotext.h"
#include "base/uuid.h"
#include "buildinfo/buildinfo.h"
#include "clients/cloud_clients.h"
#include "clients/core_clients.h"
#include "clients/middleware/standard_headers.h"
#include "clients/middleware/token_store.h"
#include "clients/platform_clients.h"
#include "clients/sync_client.h"
#include "config/config.h"
#include "database/init_db.h"
#include "eventmanager/recording_manager.h"
#include "framecapture/frame_capture_service.h"
#include "frameprocessing/frame_processing_service.h"
#include "logger/logger.h"
#include "notifications/change_notifier.h"
#include "notifications/notifier.h"
#include "recording/events/segment_pins.h"
#include "repositories/account_repositories.h"
#include "repositories/hub_channels_repository.h"
#include "repositories/hub_profiles_repository.h"
#include "repositories/hub_repository.h"
#include "repositories/settings_repositories.h"
#include "repositories/user_repository.h"
#include "schedulers/jobs.h"
#include "schedulers/scheduler.h"
#include "services/account/account_camera_service.h"
#include "services/account/ai_workflow_service.h"
#include "services/account/group_service.h"
#include "services/account/user_service.h"
#include "services/discovery/discovery_service.h"
#include "services/hub/camera_services.h"
#include "services/hub/config_services.h"
#include "services/hub/device_service.h"
#include "services/hub/hub_channel_services.h"
#include "services/hub/rtsp_login_checker.h"
#include "services/live/live_source.h"
#include "services/media/publish_service.h"
#include "services/onvif/onvif_service.h"
#include "services/sockets/ws_hub.h"
#include "services/stills/snapshot_analysis_service.h"
#include "services/stills/thumbnail_service.h"
#include "services/support/analytics_reporter.h"
#include "services/sysinfo/sysinfo.h"
#include "services/updater/linux_installer.h"
#include "services/uploads/event_uploader_service.h"
#include "services/uploads/result_service.h"
#include "services/uploads/workflow_asset_service.h"
#include "session/session.h"
#include "utils/file_manager.h"

namespace brisol::app {

namespace {
constexpr std::string_view kTag = "app";

using namespace std::chrono_literals;

// Adds the name of the failed step to its cause. Levels nest: a database error is wrapped once in
// Store and again in NewApp.
Error Step(const Error& err, std::string_view what) { return Wrap(err, std::string(what)); }

std::string Machine() {
  struct utsname u{};
  return ::uname(&u) == 0 ? std::string(u.machine) : std::string("unknown");
}

// A build without a version reports "dev", so analytics and log reports have a value to show.
std::string BuildVersion() {
  auto v = buildinfo::Version();
  return v.empty() ? std::string("dev") : std::string(v);
}

logger::Level LevelFor(const config::Config& cfg) {
  // An explicit LogLevel wins. Without one a debug build logs at debug level and any other at
  // info.
  if (cfg.LogLevel.empty()) return buildinfo::BuildMode() == "debug" ? logger::Level::kDebug : logger::Level::kInfo;
  return logger::ParseLevel(cfg.LogLevel);
}

// Removes every entry of `folder`; a missing folder is already clear.
// Removes everything below `folder` but the segment files a pending clip
// render still reads (their folders stay with them).
Status ClearFolder(const std::string& folder) {
  namespace fs = std::filesystem;
  // The error-code forms are used so that one file that cannot be removed does not end the
  // clearing: it is logged and the walk goes on. The result is an error only when the walk cannot
  // begin.
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, ec), end;
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return Ok();
    return Unexpected(Errorf("{}", ec.message()));
  }
  // Folders are only noted during the walk, which still has to descend into them. The top folder
  // itself is not in the list and so stays.
  std::vector<fs::path> folders;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    // is_directory follows links, so the symlink test is what keeps a link to a folder out of this
    // branch. The link itself is then removed like a file and its target is left alone.
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
      folders.push_back(it->path());
      continue;
    }
    if (events::IsSegmentPinned(it->path().string())) continue;
    std::error_code rm;
    // fs::remove returns false without an error when the file is already gone, so only a real
    // failure is logged.
    if (!fs::remove(it->path(), rm) && rm) {
      logger::Warning(kTag, "Failed to remove {}: {}", it->path().string(), rm.message());
    }
  }
  // Deepest first; a folder that still holds a pinned file stays.
  for (auto f = folders.rbegin(); f != folders.rend(); ++f) {
    std::error_code rm;
    // The walk lists a parent before its children, so a, a/b, a/b/c is removed as a/b/c, a/b, a.
    // fs::remove does not delete a folder that still has entries, and the error it gives for one
    // is ignored.
    fs::remove(*f, rm);
  }
  return Ok();
}

// Whether `path` is an absolute folder strictly inside `root`.
bool InsideDataDirectory(const std::string& path, const std::string& root) {
  // An empty or relative path is refused before it is resolved, as resolving would take it from
  // the working directory.
  if (path.empty() || root.empty() || path.front() != '/') return false;
  std::error_code ec;
  // weakly_canonical resolves links and dots in the part that exists, so a link below the data
  // directory that leads elsewhere is judged by its target. Both sides are resolved, or a data
  // directory reached through a link would not match its own children.
  auto canonical = std::filesystem::weakly_canonical(path, ec);
  if (ec) return false;
  auto base = std::filesystem::weakly_canonical(root, ec);
  if (ec) return false;
  auto rel = canonical.lexically_relative(base);
  // With root /d, the path /d/segments gives "segments" and passes, while /d gives "." and /x
  // gives "../x" and both are refused. The root itself must not pass, as the caller empties the
  // folder it asks about.
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}
}  // namespace

// ---------------------------------------------------------------------------
// .env

Status LoadDotEnv(const std::string& path) {
  struct stat st{};
  // lstat does not follow links, so a symbolic link named .env fails the regular-file test below.
  if (::lstat(path.c_str(), &st) != 0) return Unexpected(Errorf("open {}: {}", path, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return Unexpected(Errorf("{} is not a regular file", path));
  if (st.st_uid != ::geteuid()) return Unexpected(Errorf("{} is not owned by the current user; not read", path));
  // Mode 0644 passes while 0664 and 0666 do not: the file's lines become environment variables of
  // this process.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Unexpected(Errorf("{} is writable by others; not read", path));
  }
  std::ifstream in(path);
  if (!in) return Unexpected(Errorf("open {}: {}", path, std::strerror(errno)));
  std::string line;
  // A variable is set only when the environment does not have it yet. The real environment
  // therefore wins over the file, and of two lines with the same key the first one counts.
  while (std::getline(in, line)) {
    // Strips spaces, tabs and the carriage return that getline leaves when the file has CRLF line
    // ends.
    auto trim = [](const std::string& s) {
      const auto b = s.find_first_not_of(" \t\r");
      if (b == std::string::npos) return std::string();
      const auto e = s.find_last_not_of(" \t\r");
      return s.substr(b, e - b + 1);
    };
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    // "export A=1" is read as "A=1", so lines written for a shell are accepted.
    if (line.starts_with("export ")) line = trim(line.substr(7));
    // Only the first '=' splits, so URL=a=b gives the key URL and the value a=b. A line without
    // '=' or with nothing before it is skipped without an error.
    const auto eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string key = trim(line.substr(0, eq));
    // A # after the value is not a comment here but part of the value, and $NAME is not expanded.
    std::string value = trim(line.substr(eq + 1));
    // Removes one matching pair of quotes: 'a b' becomes a b. The size test keeps a lone quote
    // character, which is its own front and back, from being cut.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    ::setenv(key.c_str(), value.c_str(), /*overwrite=*/0);
  }
  return Ok();
}

// ---------------------------------------------------------------------------

App::App() : adapters_(std::make_unique<Adapters>()) {}

// Also runs when NewApp gives up halfway, so Close has to cope with components that were not made.
App::~App() {
  Close();
  (void)background_.Wait();  // Close waited already
}

services::IngestReader* App::Ingest() const { return adapters_->Ingest.get(); }

// Returns a shared reference taken under the reader lock. A restart may replace the manager right
// afterwards, and the caller's reference keeps the old one alive. A thread that holds
// service_restart_mu_ for writing must not call this.
std::shared_ptr<eventmanager::RecordingManager> App::RecordingManager() const {
  ReaderLock lock(service_restart_mu_);
  return event_recording_manager_;
}

// SyncStates and the SyncNow callback borrow from this App and must not be used after it is gone.
// SyncNow asks for a sync without force.
App::DaemonServices App::Daemon() {
  return DaemonServices{
      .Context = ctx_,
      .SyncStates = repos_.SyncStates.get(),
      .Files = file_manager_,
      .SyncNow = [sync = sync_service_.get()](const Ctx& ctx) { return sync->Sync(ctx, false); },
  };
}

std::vector<schedulers::SchedulerInfo> App::ListSchedulers() const {
  if (!scheduler_manager_) return {};
  return scheduler_manager_->ListSchedulers();
}

std::map<std::string, size_t> App::ChangeSubscriptionsForTesting() const { return change_notifier_->Subscriptions(); }

// Hands the local API plain pointers to this App's components, which must not be used after it.
// The recording manager is given as a function instead, because a restart replaces it and a stored
// pointer would go on naming the old one. LiveService is null when live view is not available.
LocalAPIServices App::LocalAPI() {
  return LocalAPIServices{
      .Files = file_manager_,
      .PlatformWebURL = config_ != nullptr ? config_->PlatformWebURL : std::string(),
      .Session = session_.get(),
      .StoreVersion = [db = db_] { return db->Version(); },
      .Auth = repos_.Auth.get(),
      .CliTokens = repos_.CliTokens.get(),
      .HubChannels = repos_.HubChannels.get(),
      .HubChannelConfigs = repos_.HubChannelConfigs.get(),
      .HubProfiles = repos_.HubProfiles.get(),
      .AuthService = auth_service_.get(),
      .DeviceService = device_service_.get(),
      .HubService = hub_service_.get(),
      .OnvifService = onvif_service_.get(),
      .DiscoveryService = discovery_service_.get(),
      .Ingest = Ingest(),
      .ChannelService = channel_service_.get(),
      .ProfileService = profile_service_.get(),
      .HubChannelService = hub_channel_service_.get(),
      .HubProfileService = hub_profile_service_.get(),
      .GroupService = group_service_.get(),
      .AccountCameraService = account_camera_service_.get(),
      .AppConfigService = app_config_service_.get(),
      .UserService = user_service_.get(),
      .SyncService = sync_service_.get(),
      .LogReportService = log_report_service_.get(),
      .AIWorkflowService = ai_workflow_service_.get(),
      .ResultService = result_service_.get(),
      .WorkflowAssetService = workflow_asset_service_.get(),
      .PushHub = ws_hub_.get(),
      .LiveService = live_service_.get(),
      .AnalyticsService = analytics_service_.get(),
      .FrameCaptureConfigService = frame_capture_config_service_.get(),
      .FrameProcessingConfigService = frame_processing_config_service_.get(),
      .EventRecordingConfigService = event_recording_config_service_.get(),
      .FrameCaptureService = frame_capture_service_.get(),
      .FrameProcessingService = frame_processing_service_.get(),
      .RecordingManager = [this] { return RecordingManager(); },
      .RestartForFrameCapture = [this] { return RestartServicesForFrameCaptureConfig(); },
      .RestartForFrameProcessing = [this] { return RestartServicesForFrameProcessingConfig(); },
      .RestartForEventRecording = [this] { return RestartEventRecordingManager(); },
      .ApplyHubChannelConfig = [this](const std::string& id) { return ApplyHubChannelConfig(id); },
      .ThumbnailsClient = thumbnails_client_.get(),
      .ModelsClient = models_client_.get(),
      .ToolsClient = tools_client_.get(),
      .WorkflowConfigurationClient = workflow_configuration_client_.get(),
      .WorkflowClient = workflow_client_.get(),
  };
}

// The builder: the steps of NewApp, each on the App it fills.
struct Builder {
  // The App being filled. The Builder lives only inside NewApp, so callbacks that outlive that
  // call must capture the App or its components and not the Builder.
  App& a;
  AppOptions options;

  Status Core();
  Status Store();
  Status CloudClients();
  Status Services();
  Status BusinessServices();
  Status AccountServices();
  void InventoryServices();
  void WorkflowServices();
  void UpdateServices();
  void FrameServices();
  Status EventRecording();
  void PerHubChannelConfigs();
  Status MediaServices();
  Status Media();
  Status PagePush();
  void CloudSocket();
  void LiveView();
  void StartTasks();
  void AccountCameras();
  Status SupportingServices();
  Status Schedulers();

  // What the services whose state the web pages show (cameras online,
  // analysis results) call on a change: a coalesced "sync" notice to every
  // open page, once the push hub runs.
  std::function<void()> PagesChanged() const {
    // The weak reference is taken when PagesChanged is called, so ws_hub_ must exist by then; an
    // empty one would make the callback do nothing for good. AccountServices makes the hub before
    // WorkflowServices, the first caller.
    return [hub = std::weak_ptr<services::WSHub>(a.ws_hub_)] {
      if (auto h = hub.lock()) h->NotifySync();
    };
  }
};

// Only a missing configuration fails this step. A missing log folder or .env file is logged and
// the hub goes on without it.
Status Builder::Core() {
  a.file_manager_ = &utils::GetFileManager();
  const config::Config* cfg = config::Get();
  if (auto logs = a.file_manager_->GetLogPath(); !logs) {
    logger::Warning(kTag, "Failed to get log directory: {}", logs.error().Message());
  } else if (cfg != nullptr) {
    (void)logger::Initialize({.console = options.ConsoleLog,
                              .file = true,
                              .directory = *logs,
                              .level = LevelFor(*cfg),
                              .json = cfg->LogFormat == "json"});
    logger::Debug(kTag, "Logger initialized.");
  }
  const std::string env_dir = options.EnvDir.empty() ? std::filesystem::current_path().string() : options.EnvDir;
  if (auto st = LoadDotEnv((std::filesystem::path(env_dir) / ".env").string()); !st) {
    logger::Warning(kTag, "No .env file found or error loading it: {}. Proceeding with defaults/environment variables.",
                    st.error().Message());
  }
  if (cfg == nullptr) return Unexpected(Errorf("config.Initialize must be called before NewApp()"));
  a.config_ = cfg;
  // Logged here rather than when it is chosen: before the logger is set up
  // a line goes to standard error, which the daemon points at the crash log.
  logger::Info("config", "Configuration initialized with:{}", cfg->String());
  logger::Info(kTag, "Configuration initialized. Running in {} environment", cfg->Environment);
  a.app_events_ = notifications::NewNotifier();
  logger::Debug(kTag, "Application notification system initialized.");
  if (options.CloudCAFile.empty()) {
    // Read after the .env file has been applied, so that file can supply the variable. A value in
    // the options wins over both.
    if (const char* ca = std::getenv("BRISOL_CLOUD_CA_FILE"); ca != nullptr) options.CloudCAFile = ca;
  }
  // Kept on the App because later steps hand this CA file to the cloud clients, the command
  // socket, the updater and the clip uploader.
  a.ca_file_ = options.CloudCAFile;
  return Ok();
}

Status Builder::Store() {
  auto db = database::InitDB(*a.file_manager_);
  if (!db) {
    logger::Error(kTag, "Failed to initialize database: {}", db.error().Message());
    return Unexpected(Step(db.error(), "database.InitDB failed"));
  }
  a.db_ = *db;
  // Made before the repositories, which take it at construction. The sync, media, recording and
  // still-picture services subscribe to this same notifier later.
  a.change_notifier_ = notifications::NewChangeNotifier();
  a.session_ = session::NewDbSession(a.db_);
  a.repos_ = repositories::NewRepositories(a.db_, *a.session_, a.change_notifier_);
  logger::Debug(kTag, "Repositories initialized.");
  return Ok();
}

Status Builder::CloudClients() {
  // An outer error means the read failed and ends the start. An empty inner value means no sign-in
  // is stored, which is no error and leaves the access token empty.
  auto stored = a.repos_.Auth->Get(a.ctx_);
  if (!stored) {
    logger::Error(kTag, "Failed to get current auth: {}", stored.error().Message());
    return Unexpected(Step(stored.error(), "authRepo.Get failed"));
  }
  std::string access;
  if (*stored) access = (*stored)->AccessToken.value_or("");
  // InitialToken is the token read just now, while Provider and Updater tie the clients to the
  // stored sign-in from then on.
  auto cloud = clients::NewCloudClients({
      .BackendURL = a.config_->BackendURL,
      .PlatformURL = a.config_->PlatformURL,
      .HTTP = {.ProxymanEnabled = a.config_->ProxymanEnabled, .CAFile = a.ca_file_},
      .Installations = a.repos_.Installations.get(),
      .InitialToken = access,
      .Provider = clients::AuthTokenProvider(a.repos_.Auth.get()),
      .Updater = clients::AuthTokenUpdater(a.repos_.Auth.get()),
  });
  if (!cloud) return Unexpected(Step(cloud.error(), "failed to create core_api client"));
  a.cloud_ = std::make_unique<clients::CloudClients>(std::move(*cloud));
  a.token_store_ = a.cloud_->Tokens();
  a.standard_headers_ = a.cloud_->Headers();
  const auto& core = a.cloud_->Core();
  const middleware::HTTPClientOptions transfer{.CAFile = a.ca_file_};
  a.auth_client_ = std::make_unique<clients::AuthClient>(core);
  a.user_client_ = std::make_unique<clients::UserClient>(core);
  a.thumbnails_client_ = std::make_unique<clients::ThumbnailsClient>(core, transfer);
  a.installation_client_ = std::make_unique<clients::InstallationClient>(core);
  a.sync_client_ = std::make_unique<clients::SyncClient>(core);
  a.logs_client_ = std::make_unique<clients::LogsClient>(core, transfer);
  a.config_client_ = std::make_shared<clients::ConfigClient>(core);
  const auto& platform = a.cloud_->Platform();
  a.workflow_client_ = std::make_unique<clients::WorkflowClient>(platform);
  a.result_client_ = std::make_unique<clients::ResultClient>(platform);
  a.workflow_asset_client_ = std::make_unique<clients::WorkflowAssetClient>(platform);
  a.workflow_configuration_client_ = std::make_unique<clients::WorkflowConfigurationClient>(platform);
  a.stream_client_ = std::make_shared<clients::StreamClient>(platform);
  a.models_client_ = std::make_unique<clients::ModelsClient>(platform);
  a.tools_client_ = std::make_unique<clients::ToolsClient>(platform);
  logger::Debug(kTag, "Generated API clients initialized.");
  return Ok();
}

Status Builder::Services() {
  // 5a. Analytics sender.
  analytics::Properties props{
      {"app_version", BuildVersion()},
      {"commit", std::string(buildinfo::Commit())},
      {"release_track", updater::NormalizeChannel(buildinfo::UpdateChannel()).value_or("stable")},
      {"environment", a.config_->Environment},
      {"$os", "linux"},
      {"arch", Machine()},
      {"os_version", sysinfo::Collect().OSVersion},
      {"install_method", updater::IsHomebrewInstall() ? "homebrew" : "self"},
  };
  // The hub id is sent only when a hub is stored; of several, the first one is used.
  if (auto hubs = a.repos_.Hubs->GetAll(Ctx::Background()); hubs && !hubs->empty()) {
    props["hub_id"] = hubs->front().ID;
  }
  std::string device_id, user_id;
  bool opt_out = false;
  if (auto cfg = a.repos_.Configs->GetConfig(Ctx::Background()); !cfg) {
    logger::Warning(kTag, "Cannot read config for analytics: {}", cfg.error().Message());
  } else {
    // Made once and stored, so later starts report the same device. When storing fails the new id
    // still serves this run, and the next start makes another.
    if (cfg->AnalyticsDeviceID.empty()) {
      cfg->AnalyticsDeviceID = NewUUID();
      if (auto st = a.repos_.Configs->UpdateConfig(Ctx::Background(), *cfg); !st) {
        logger::Warning(kTag, "Failed to persist analytics device id: {}", st.error().Message());
      }
    }
    device_id = cfg->AnalyticsDeviceID;
    opt_out = cfg->AnalyticsOptOut;
  }
  if (auto user = a.repos_.Users->GetCurrentUser(Ctx::Background()); user) user_id = user->ID;
  analytics::AnalyticsOptions analytics_options;
  analytics_options.HTTP.CAFile = a.ca_file_;
  a.analytics_service_ =
      analytics::NewAnalyticsService(*a.config_, device_id, user_id, opt_out, std::move(props), analytics_options);

  // The order from here on matters. EventRecording needs the hub, asset and frame processing
  // services; MediaServices needs the recording manager; AccountCameras needs the media service
  // and the outcome of LiveView; SupportingServices needs the ingest view that AccountCameras
  // makes.
  if (auto st = BusinessServices(); !st) {
    return Unexpected(Step(st.error(), "failed to initialize business services"));
  }
  FrameServices();
  if (auto st = EventRecording(); !st) return Unexpected(Step(st.error(), "failed to initialize event recording"));
  PerHubChannelConfigs();
  if (auto st = MediaServices(); !st) return Unexpected(Step(st.error(), "failed to initialize media services"));
  AccountCameras();
  if (auto st = SupportingServices(); !st) {
    return Unexpected(Step(st.error(), "failed to initialize supporting services"));
  }
  logger::Info(kTag, "All services initialized successfully");
  return Ok();
}

// Only the account step can fail. It runs first because it makes the push hub and the settings
// service that the later steps take.
Status Builder::BusinessServices() {
  if (auto st = AccountServices(); !st) return st;
  InventoryServices();
  WorkflowServices();
  UpdateServices();
  logger::Debug(kTag, "Business services initialized");
  return Ok();
}

// Settings, sync, the user, the installation, log reports and sign-in.
Status Builder::AccountServices() {
  auto* tracker = a.analytics_service_.get();
  auto& r = a.repos_;
  // Made here so that the services built from here on can ask it for
  // notices; it starts with the sockets (MediaServices).
  a.ws_hub_ = std::make_shared<services::WSHub>();
  a.app_config_service_ = std::make_unique<services::AppConfigService>(r.Configs.get(), tracker);
  a.sync_exchange_ = services::NewSyncExchange(*a.sync_client_);
  auto sync_deps = services::SyncServiceDepsFrom(a.session_.get(), r, a.sync_exchange_.get());
  sync_deps.Changes = SubscriptionOf(ListenerId::kSync, a.change_notifier_.get());
  sync_deps.Analytics = tracker;
  a.sync_service_ = std::make_unique<services::SyncService>(sync_deps);
  a.user_service_ = std::make_unique<services::UserService>(
      services::UserServiceDeps{.Session = a.session_.get(), .Users = r.Users.get(), .Client = a.user_client_.get()});
  // Set afterwards because the user service is made after the sync service. The callback borrows
  // the user service, so sync has to stop before that service is destroyed; Close sees to it.
  a.sync_service_->SetStorageRefresher(
      [users = a.user_service_.get()](const Ctx& ctx) { return users->RefreshStorage(ctx); });
  a.installation_service_ = std::make_unique<services::InstallationService>(
      a.session_.get(), r.Installations.get(), a.installation_client_.get(), r.Users.get());
  auto logs = a.file_manager_->GetLogPath();
  // Core only warned about a missing log folder, but the log reports are built over it, so here it
  // ends the start.
  if (!logs) return Unexpected(Step(logs.error(), "resolve log path"));
  a.adapters_->Installations = std::make_unique<InstallationAdapter>(a.installation_service_.get());
  a.adapters_->LogUploader = std::make_unique<services::BytesLogBundleUploader<clients::LogsClient>>(*a.logs_client_);
  // HasCloudCredentials looks into the shared token store at each call, so it follows what the
  // store holds then and not what it held at start-up.
  a.log_report_service_ = std::make_unique<services::LogReportService>(services::LogReportServiceOptions{
      .LogDir = *logs,
      .DB = a.db_,
      .Installations = a.adapters_->Installations.get(),
      .Uploader = a.adapters_->LogUploader.get(),
      .Analytics = tracker,
      .HasCloudCredentials = [tokens = a.token_store_] { return tokens && !tokens->Get().empty(); },
      .StorageHostSuffix = a.config_->StorageHostSuffix,
      .Version = BuildVersion(),
      .CommitSHA = std::string(buildinfo::Commit()),
      .Environment = a.config_->Environment,
  });
  // Made last in this step, as it takes the user and sync services. It shares token_store_ with
  // the cloud clients.
  a.auth_service_ = std::make_unique<services::AuthService>(services::AuthServiceDeps{
      .Session = a.session_.get(),
      .Auth = r.Auth.get(),
      .Users = r.Users.get(),
      .Client = a.auth_client_.get(),
      .Tokens = a.token_store_,
      .UserProfiles = a.user_service_.get(),
      .Sync = a.sync_service_.get(),
      .Events = a.app_events_.get(),
      .Analytics = tracker,
  });
  return Ok();
}

// The hub, its cameras and their streams.
void Builder::InventoryServices() {
  auto* tracker = a.analytics_service_.get();
  auto& r = a.repos_;
  a.hub_service_ = std::make_unique<services::HubService>(services::HubServiceDeps{
      .Session = a.session_.get(),
      .Hubs = r.Hubs.get(),
      .HubChannels = r.HubChannels.get(),
      .HubProfiles = r.HubProfiles.get(),
      .Installations = r.Installations.get(),
      .AppConfig = a.app_config_service_.get(),
      .Analytics = tracker,
  });
  a.stream_login_checker_ = std::make_unique<services::RTSPLoginChecker>();
  a.device_service_ = std::make_unique<services::DeviceService>(services::DeviceServiceDeps{
      .Session = a.session_.get(),
      .Devices = r.Devices.get(),
      .Channels = r.Channels.get(),
      .Profiles = r.Profiles.get(),
      .HubChannels = r.HubChannels.get(),
      .HubProfiles = r.HubProfiles.get(),
      .Hubs = a.hub_service_.get(),
      .Analytics = tracker,
      .StreamLogins = a.stream_login_checker_.get(),
  });
  a.channel_service_ = std::make_unique<services::ChannelService>(a.session_.get(), r.Channels.get());
  a.profile_service_ =
      std::make_unique<services::ProfileService>(a.session_.get(), r.Profiles.get(), r.Channels.get(), r.Devices.get());
  a.hub_channel_service_ =
      std::make_unique<services::HubChannelService>(a.session_.get(), r.HubChannels.get(), tracker);
  a.hub_profile_service_ =
      std::make_unique<services::HubProfileService>(a.session_.get(), r.HubProfiles.get(), tracker);
  a.group_service_ = std::make_unique<services::GroupService>(a.session_.get(), r.Layouts.get(), r.Channels.get());
  a.onvif_service_ = std::make_unique<services::onvif::OnvifService>();
}

// The cloud's workflows, their results and the published streams.
void Builder::WorkflowServices() {
  auto* tracker = a.analytics_service_.get();
  auto& r = a.repos_;
  a.workflow_asset_service_ = std::make_unique<services::WorkflowAssetService>(
      r.HubChannels.get(), a.workflow_asset_client_.get(), a.workflow_client_.get(),
      middleware::HTTPClientOptions{.CAFile = a.ca_file_}, PagesChanged());
  a.ai_workflow_service_ = std::make_unique<services::AIWorkflowService>(a.workflow_client_.get(), r.HubChannels.get());
  a.ai_workflow_service_->SetAnalytics(tracker);
  a.publish_service_ = std::make_unique<services::PublishService>(a.stream_client_, r.HubChannels.get(),
                                                                  r.HubProfiles.get(), a.session_.get());
  a.result_service_ = std::make_unique<services::ResultService>(a.result_client_.get());
}

// The self-updater and the analytics reports.
void Builder::UpdateServices() {
  auto* tracker = a.analytics_service_.get();
  auto& r = a.repos_;
  updater::UpdaterOptions updater_options{.CAFile = a.ca_file_};
  a.updater_service_ =
      updater::NewUpdaterService(*a.config_, std::make_shared<updater::LinuxInstaller>(), nullptr, updater_options);
  a.updater_service_->SetAnalytics(tracker);
  a.adapters_->Updater = std::make_unique<UpdaterAdapter>(a.updater_service_.get());
  // The settings service is older than the updater, so it learns of it here, through the adapter
  // that turns the updater's result into the one it expects.
  a.app_config_service_->SetUpdaterService(a.adapters_->Updater.get());
  // The peer count is read through the App at each report, since p2p_service_ is made later, in
  // LiveView, and may stay null; the count is then 0. The capture names the App itself and not the
  // Builder, which ends with NewApp.
  a.analytics_reporter_ = std::make_unique<services::AnalyticsReporter>(
      tracker, r.Configs.get(), r.HubChannels.get(),
      [&app = a] { return app.p2p_service_ ? static_cast<int>(app.p2p_service_->PeerCount()) : 0; }, BuildVersion());
}

// Reads the stored settings and hands them over as a complete configuration. Used at start-up and
// again by RestartServicesForFrameCaptureConfig, which then rebuilds the running pipelines.
Status App::ApplyFrameCaptureConfig() {
  auto cfg = frame_capture_config_service_->GetConfig(ctx_);
  if (!cfg) return Unexpected(Step(cfg.error(), "failed to get frame capture config"));
  framecapture::FrameCaptureServiceConfig applied{.MaxConcurrentStreams = cfg->MaxConcurrentStreams,
                                                  .CircularBufferSize = cfg->CircularBufferSize,
                                                  .ChannelBufferSize = cfg->ChannelBufferSize,
                                                  .DefaultFrameRate = cfg->DefaultFrameRate,
                                                  .DefaultTargetWidth = cfg->DefaultTargetWidth};
  if (auto st = frame_capture_service_->ApplyGlobalConfig(applied); !st) {
    return Unexpected(Step(st.error(), "failed to apply frame capture config"));
  }
  return Ok();
}

Status App::ApplyFrameProcessingConfig() {
  auto cfg = frame_processing_config_service_->GetConfig(ctx_);
  if (!cfg) return Unexpected(Step(cfg.error(), "failed to get frame processing config"));
  // Starts from the running configuration, so any field that is not overwritten from the stored
  // settings below keeps its value.
  frameprocessing::FrameProcessorServiceConfig applied = frame_processing_service_->GetConfiguration();
  applied.ChannelBufferSize = cfg->ChannelBufferSize;
  applied.MaxProcessorsPerStream = cfg->MaxProcessorsPerStream;
  applied.EnablePerformanceMonitoring = cfg->EnablePerformanceMonitoring;
  if (auto st = frame_processing_service_->ApplyGlobalConfig(applied); !st) {
    return Unexpected(Step(st.error(), "failed to apply frame processing config"));
  }
  return Ok();
}

void Builder::FrameServices() {
  // These numbers hold until ApplyFrameCaptureConfig below puts the stored settings in their
  // place, and they stay when those cannot be read.
  a.frame_capture_service_ = std::make_unique<framecapture::FrameCaptureService>(
      framecapture::FrameCaptureServiceConfig{.MaxConcurrentStreams = 10,
                                              .CircularBufferSize = 10,
                                              .ChannelBufferSize = 50,
                                              .DefaultFrameRate = 2,
                                              .DefaultTargetWidth = 320});
  a.frame_processing_service_ = frameprocessing::NewFrameProcessingServiceWithConfig(
      {.ChannelBufferSize = 10, .MaxProcessorsPerStream = 3, .EnablePerformanceMonitoring = true});
  a.event_recording_config_service_ =
      std::make_unique<services::EventRecordingConfigService>(a.repos_.EventRecordingConfigs.get(), a.file_manager_);
  a.frame_capture_config_service_ =
      std::make_unique<services::FrameCaptureConfigService>(a.repos_.FrameCaptureConfigs.get());
  a.frame_processing_config_service_ =
      std::make_unique<services::FrameProcessingConfigService>(a.repos_.FrameProcessingConfigs.get());
  // Both config services must exist by now, as the two Apply methods read through them. A failure
  // is logged and the start goes on.
  if (auto st = a.ApplyFrameCaptureConfig(); !st) {
    logger::Warning(kTag, "Failed to apply frame capture config: {}", st.error().Message());
  }
  if (auto st = a.ApplyFrameProcessingConfig(); !st) {
    logger::Warning(kTag, "Failed to apply frame processing config: {}", st.error().Message());
  }
  logger::Debug(kTag, "Frame processing services initialized");
}

// A recording manager over the settings `cfg`, handing its clips to the one
// uploader of the process.
std::shared_ptr<eventmanager::RecordingManager> App::NewRecordingManager(
    const eventmanager::RuntimeEventRecordingConfig& cfg) {
  // The uploader outlives the managers, so it gets the new settings each time a manager is made
  // for them. clip_uploader_ must therefore exist before the first call.
  clip_uploader_->ApplyConfig(cfg);
  return eventmanager::NewRecordingManager(cfg, frame_processing_service_.get(),
                                           SubscriptionOf(ListenerId::kRecording, change_notifier_.get()),
                                           eventmanager::ReaderFromRepository(repos_.HubChannels.get()), clip_uploader_,
                                           services::NewRecordingManagerHubReader(*hub_service_));
}

Status Builder::EventRecording() {
  // Unlike the frame settings, recording settings that cannot be read end the start.
  auto cfg = a.event_recording_config_service_->GetConfig(a.ctx_);
  if (!cfg) return Unexpected(Step(cfg.error(), "failed to get event recording config"));
  // One uploader for the process: a clip handed to it is not lost when a
  // settings change replaces the manager. It trusts the cloud's CA like
  // every other cloud client.
  a.clip_uploader_ = services::NewEventUploaderService(a.workflow_asset_service_.get(), *cfg, "",
                                                       middleware::HTTPClientOptions{.CAFile = a.ca_file_});
  auto manager = a.NewRecordingManager(*cfg);
  {
    // Pairs with the reader lock in RecordingManager(), through which Media and CloudSocket get
    // this manager later.
    WriterLock lock(a.service_restart_mu_);
    a.event_recording_manager_ = manager;
  }
  // A disabled manager is still made and stored, because Media and CloudSocket need one to work
  // with. It is just not started, and clips left from an earlier run are not rendered.
  if (cfg->Enabled) {
    if (auto st = manager->Start(); !st) {
      return Unexpected(Step(st.error(), "failed to start event recording manager"));
    }
    // Picks up the clips that an earlier run left unrendered on disk.
    manager->RenderPendingClips();
    logger::Debug(kTag, "Event recording manager started");
  } else {
    logger::Debug(kTag, "Event recording is disabled");
  }
  return Ok();
}

void Builder::PerHubChannelConfigs() {
  logger::Debug(kTag, "Loading per-hub-channel configurations...");
  // Reading either list may fail as a whole. The lambda lets that return early, and the code below
  // turns it into one warning instead of a failed start.
  auto run = [&]() -> Status {
    auto channels = a.repos_.HubChannels->GetAll(a.ctx_);
    if (!channels) return Unexpected(Step(channels.error(), "failed to get hub channels"));
    auto profiles = a.repos_.HubProfiles->GetAll(a.ctx_);
    if (!profiles) return Unexpected(Step(profiles.error(), "failed to get hub profiles"));
    for (const auto& hc : *channels) {
      // Creates the settings of a channel that has none yet. A failure skips this channel only,
      // and the others go on.
      auto config = a.repos_.HubChannelConfigs->GetOrCreate(a.ctx_, hc.ID);
      if (!config) {
        logger::Warning(kTag, "Failed to apply config for hub channel {}: {}", hc.ID,
                        Step(config.error(), "failed to get/create config").Message());
        continue;
      }
      for (const auto& hp : *profiles) {
        if (hp.HubChannelID != hc.ID) continue;
        // The capture settings are filed under the stream's path: channel c1 with profile p2 gives
        // "c1/p2".
        const std::string path = hc.ID + "/" + hp.ProfileID;
        logger::Debug(kTag, "Applying frame capture config for stream {}: frameRate={}, targetWidth={}", path,
                      config->FrameRate ? std::to_string(*config->FrameRate) : "<nil>",
                      config->TargetWidth ? std::to_string(*config->TargetWidth) : "<nil>");
        // An unset rate or width is passed on as unset, not as zero.
        if (auto st = a.frame_capture_service_->ApplyStreamConfig(path, config->FrameRate, config->TargetWidth); !st) {
          logger::Warning(kTag, "Failed to apply frame capture config for stream {}: {}", path, st.error().Message());
        }
      }
    }
    return Ok();
  };
  if (auto st = run(); !st) {
    logger::Warning(kTag, "Failed to apply per-hub-channel configs: {}", st.error().Message());
    return;
  }
  logger::Debug(kTag, "Per-hub-channel configurations loaded and applied");
}

Status Builder::MediaServices() {
  // Media comes first because LiveView and StartTasks build on the media service. CloudSocket
  // comes before StartTasks, which hands the socket's client to the start-up service.
  if (auto st = Media(); !st) return st;
  if (auto st = PagePush(); !st) return st;
  CloudSocket();
  LiveView();
  StartTasks();
  logger::Debug(kTag, "Media and discovery services initialized");
  return Ok();
}

// The stream supervisor and the media service over it.
Status Builder::Media() {
  auto& r = a.repos_;
  // A camera that starts to fail otherwise (its login refused, say) changes
  // what the pages say of it.
  auto supervisor = services::NewStreamSupervisor(
      {.PullStatusChanged = [changed = PagesChanged()](const std::string&) { changed(); }});
  if (!supervisor) return Unexpected(Step(supervisor.error(), "failed to create stream supervisor"));
  a.supervisor_ = *supervisor;
  // Gets the recording manager as it is now. When a restart makes a new one,
  // RestartEventRecordingManager hands it over through UpdateEventRecordingManager.
  a.media_service_ = services::NewMediaService({
      .Supervisor = a.supervisor_,
      .HubChannels = r.HubChannels.get(),
      .HubChannelConfigs = r.HubChannelConfigs.get(),
      .HubProfiles = r.HubProfiles.get(),
      .Changes = SubscriptionOf(ListenerId::kMedia, a.change_notifier_.get()),
      .HubService = a.hub_service_.get(),
      .Publish = a.publish_service_.get(),
      .FrameCapture = a.frame_capture_service_.get(),
      .FrameProcessing = a.frame_processing_service_.get(),
      .EventRecordingManager = a.RecordingManager(),
      .Files = a.file_manager_,
      .IngestChanged = PagesChanged(),
      .StoreVersion = [db = a.db_] { return db->Version(); },
  });
  return Ok();
}

// Discovery, and the web pages' push socket told of every store change they
// list.
Status Builder::PagePush() {
  a.discovery_service_ = std::make_unique<discovery::DiscoveryService>();
  // A failure of discovery is logged and the start goes on, while the push hub below has to start.
  if (auto st = a.discovery_service_->Start(std::chrono::seconds(a.config_->OnvifRefreshInterval)); !st) {
    logger::Warning(kTag, "Failed to start discovery: {}", st.error().Message());
  }
  if (auto st = a.ws_hub_->Start(); !st) return Unexpected(Step(st.error(), "failed to start WSHub"));
  logger::Debug(kTag, "WSHub started.");
  // What the pages list changed, wherever the change came from.
  const ChangeListener& pages = ChangeListenerOf(ListenerId::kPages);
  services::NoticeStoreChanges(*a.change_notifier_, pages.Families, pages.Origin, a.ws_hub_);
  return Ok();
}

// The cloud's socket, which motion alerts go through.
void Builder::CloudSocket() {
  auto& r = a.repos_;
  a.adapters_->Sync = std::make_unique<SyncAdapter>(a.sync_service_.get());
  a.adapters_->Auth = std::make_unique<AuthAdapter>(a.auth_service_.get());
  // The client gets raw pointers to both adapters and the push hub, so they have to stay in place
  // until Close has stopped it.
  a.ws_client_ = std::make_shared<services::WSClient>(a.config_->SocketURL, r.Auth.get(), a.adapters_->Sync.get(),
                                                      a.adapters_->Auth.get(), a.ws_hub_.get(), a.standard_headers_,
                                                      services::WSClientOptions{.CAFile = a.ca_file_});
  logger::Debug(kTag, "WSClient initialized.");
  a.adapters_->Alerts = std::make_shared<AlertAdapter>(a.ws_client_);
  // The manager was made, and perhaps started, before the socket's client existed, so it gets its
  // alert sender only now.
  a.RecordingManager()->SetMotionAlertSender(a.adapters_->Alerts);
}

// Live view over WebRTC, when its plugins are there.
void Builder::LiveView() {
  auto& r = a.repos_;
  // Weak, so that the stream lookup given to live view does not keep the media service alive. A
  // request that comes after the service is gone gets an error.
  std::weak_ptr<services::MediaService> weak_media = a.media_service_;
  LiveViewWiring live{
      .SignalingURL = a.config_->SignalingURL,
      .Installations = r.Installations.get(),
      .Auth = r.Auth.get(),
      .HubProfiles = r.HubProfiles.get(),
      .HubChannels = r.HubChannels.get(),
      .Channels = r.Channels.get(),
      .RemoteHubProfiles = r.RemoteHubProfiles.get(),
      .Headers = a.standard_headers_,
      .ConfigClient = a.config_client_,
      .Analytics = a.analytics_service_,
      .Streams = [weak_media](const Ctx& ctx, const std::string& id) -> Result<std::shared_ptr<streaming::Stream>> {
        auto media = weak_media.lock();
        if (!media) return Unexpected(Errorf("media service is not running"));
        return media->ResolveStream(ctx, id);
      },
  };
  auto svc = webrtc::NewService(LiveViewConfig(live), webrtc::ServiceOptions{.CAFile = a.ca_file_});
  if (!svc) {
    // Live view needs the WebRTC plugins; the rest of the hub runs without.
    logger::Warning(kTag, "Live view is not available: {}", svc.error().Message());
  } else {
    // p2p_service_ stays null when live view is missing. Later steps test it before use, and the
    // analytics reporter then counts 0 peers.
    a.p2p_service_ = *svc;
    // One closer is given to both the media service and the supervisor, so both reach the same
    // live view service.
    a.adapters_->Closer = std::make_shared<StreamCloser>(a.p2p_service_);
    a.media_service_->SetStreamCloser(a.adapters_->Closer);
    a.supervisor_->SetDirectStreamCloser(a.adapters_->Closer);
    // Live view is stopped before a sign-out goes ahead. The weak reference lets the hook do
    // nothing once live view is gone.
    a.auth_service_->SetBeforeLogout([svc = std::weak_ptr<webrtc::Service>(a.p2p_service_)] {
      if (auto s = svc.lock()) s->Stop();
    });
    logger::Debug(kTag, "P2P WebRTC service initialized.");
    a.live_service_ = NewLiveSources(live, a.p2p_service_, a.supervisor_);
  }
}

// The update check and what runs once the hub has started.
void Builder::StartTasks() {
  auto& r = a.repos_;
  // Update statuses to every open page; one check-and-download now.
  a.updater_service_->SetBroadcaster([hub = a.ws_hub_.get()](const updater::UpdateInfo& info) {
    hub->Broadcast(services::kBroadcastUpdateStatus, nlohmann::json(info));
  });
  // Started after the broadcaster is set, so the status of the first check can reach open pages
  // too.
  a.updater_service_->StartBackgroundCheck();

  a.adapters_->HubRepair = std::make_unique<HubRepairAdapter>(a.hub_service_.get());
  a.adapters_->Media = std::make_unique<MediaLoaderAdapter>(a.media_service_);
  services::AppStartDeps start{
      .Auth = r.Auth.get(),
      .Hubs = a.adapters_->HubRepair.get(),
      .Media = a.adapters_->Media.get(),
      .Installations = a.installation_service_.get(),
      .Sync = a.adapters_->Sync.get(),
      .Capture = a.frame_capture_service_.get(),
      .Processing = a.frame_processing_service_.get(),
      .Socket = a.ws_client_.get(),
      .Events = a.app_events_,
      .Context = a.ctx_,
  };
  // Without live view StartLiveView stays empty, so the start-up service gets no live view to
  // start.
  if (a.p2p_service_) {
    start.StartLiveView = [svc = std::weak_ptr<webrtc::Service>(a.p2p_service_)]() -> Status {
      auto s = svc.lock();
      if (!s) return Unexpected(Errorf("live view stopped"));
      return s->Start();
    };
  }
  // Only built here. NewApp runs the tasks after the builder's steps are done, so they find the
  // services and schedulers in place.
  a.app_start_service_ = std::make_unique<services::AppStartService>(std::move(start));
}

void Builder::AccountCameras() {
  a.adapters_->Ingest = services::NewMediaIngest(*a.media_service_);
  // Without live view the presence table is missing, and the camera service below gets a null
  // Presence.
  if (a.p2p_service_) {
    a.adapters_->PresenceTable = a.p2p_service_->PresenceTable();
    a.adapters_->PresenceTable->SetOnChange(PagesChanged());
    a.adapters_->Presence = std::make_unique<services::PresenceAdapter<webrtc::Presence>>(*a.adapters_->PresenceTable);
  }
  a.account_camera_service_ = std::make_unique<services::AccountCameraService>(services::AccountCameraServiceDeps{
      .Devices = a.repos_.Devices.get(),
      .Hubs = a.hub_service_.get(),
      .RemoteHubProfiles = a.repos_.RemoteHubProfiles.get(),
      .Layouts = a.repos_.Layouts.get(),
      .Ingest = a.adapters_->Ingest.get(),
      .Presence = a.adapters_->Presence.get(),
  });
}

Status Builder::SupportingServices() {
  // Held back until now, so store writes made while the services are built, such as the settings
  // of a new channel, come before the listeners start.
  a.sync_service_->StartListeners(a.ctx_);
  a.adapters_->ThumbnailUploads = services::NewThumbnailUploadClient(*a.thumbnails_client_);
  a.thumbnail_service_ = std::make_unique<services::ThumbnailService>(services::ThumbnailServiceDeps{
      .Hubs = a.hub_service_.get(),
      .Ingest = a.adapters_->Ingest.get(),
      .Changes = SubscriptionOf(ListenerId::kThumbnails, a.change_notifier_.get()),
      .Files = a.file_manager_,
      .Uploads = a.adapters_->ThumbnailUploads.get(),
      .Config = {.IntervalMinutes = 10},
  });
  // A failure here or in the snapshot analysis ends the start, while the address resolver further
  // down may fail with a warning.
  if (auto st = a.thumbnail_service_->Start(a.ctx_); !st) {
    return Unexpected(Step(st.error(), "failed to start thumbnail service"));
  }
  a.snapshot_analysis_service_ = std::make_unique<services::SnapshotAnalysisService>(services::SnapshotAnalysisDeps{
      .Hubs = a.hub_service_.get(),
      .Ingest = a.adapters_->Ingest.get(),
      .Changes = SubscriptionOf(ListenerId::kSnapshotAnalysis, a.change_notifier_.get()),
      .Analyzer = a.workflow_asset_service_.get(),
  });
  if (auto st = a.snapshot_analysis_service_->Start(a.ctx_); !st) {
    return Unexpected(Step(st.error(), "failed to start snapshot analysis service"));
  }
  a.device_address_resolver_ =
      std::make_unique<services::onvif::DeviceAddressResolver>(services::onvif::DeviceAddressResolverDeps{
          .session = a.session_.get(),
          .devices = a.repos_.Devices.get(),
          .profiles = a.repos_.Profiles.get(),
          .onvif = a.onvif_service_.get(),
          .identities = a.onvif_service_.get(),
          .streams = a.adapters_->Media.get(),
          .reached_changed = PagesChanged(),
      });
  // A camera the user moves is followed by the same resolver.
  a.device_service_->SetAddressFollower(a.device_address_resolver_.get());
  // Started before it is attached to discovery, so a found device does not reach a resolver that
  // is not running.
  if (auto st = a.device_address_resolver_->Start(a.ctx_); !st) {
    logger::Warning(kTag, "Failed to start the device address resolver: {}", st.error().Message());
  } else {
    a.resolver_started_ = true;
    // The returned function detaches the callback. Close calls it before it stops the resolver,
    // because the callback holds a raw pointer to the resolver and discovery runs on until later.
    a.remove_resolver_listener_ =
        a.discovery_service_->OnDeviceFound([resolver = a.device_address_resolver_.get()](
                                                const discovery::Onvif& found) { resolver->HandleDeviceFound(found); });
  }
  logger::Debug(kTag, "Supporting services initialized");
  return Ok();
}

Status Builder::Schedulers() {
  // The jobs borrow services through raw pointers, so Close has to stop the schedulers before
  // those services are destroyed.
  a.scheduler_manager_ = schedulers::NewSchedulerManager();
  auto& m = *a.scheduler_manager_;
  auto sync = std::make_shared<schedulers::SyncScheduler>("sync-1", "Backend Sync", a.sync_service_.get(),
                                                          a.repos_.SyncStates.get(), 600s);
  // The second argument is the interval: 60 s here, 300 s for crash reports, 86400 s or 24 hours
  // for the installation, 3600 s or one hour for the update check and 43200 s or 12 hours for the
  // heartbeat.
  if (auto st = m.RegisterAndStart(sync, 60s); !st) {
    logger::Error(kTag, "Failed to register and start sync scheduler: {}", st.error().Message());
    return Unexpected(Step(st.error(), "SchedulerManager.RegisterAndStart for syncScheduler failed"));
  }
  logger::Debug(kTag, "Sync scheduler registered and started.");
  // Runs before the crash report job is registered, so a crash found now is known by the job's
  // first run.
  a.log_report_service_->ScanForCrash();
  auto crash = std::make_shared<schedulers::CrashReportScheduler>("crash-report-1", "Crash Report Upload",
                                                                  a.log_report_service_.get());
  if (auto st = m.RegisterAndStart(crash, 300s); !st) {
    logger::Error(kTag, "Failed to register and start crash report scheduler: {}", st.error().Message());
    return Unexpected(Step(st.error(), "SchedulerManager.RegisterAndStart for crashReportScheduler failed"));
  }
  logger::Debug(kTag, "Crash report scheduler registered and started.");
  auto installation = std::make_shared<schedulers::InstallationScheduler>("installation-1", "Installation Update",
                                                                          a.installation_service_.get());
  if (auto st = m.RegisterAndStart(installation, 86400s); !st) {
    logger::Error(kTag, "Failed to register and start installation scheduler: {}", st.error().Message());
    return Unexpected(Step(st.error(), "SchedulerManager.RegisterAndStart for installationScheduler failed"));
  }
  logger::Debug(kTag, "Installation scheduler registered and started (first execution in 24 hours).");
  // Goes through the same adapter as the settings service, so a scheduled check and one asked for
  // in the settings end at one updater.
  auto update = std::make_shared<schedulers::UpdateScheduler>("update-1", "OTA Update", a.adapters_->Updater.get(),
                                                              a.repos_.Configs.get());
  if (auto st = m.RegisterAndStart(update, 3600s); !st) {
    logger::Error(kTag, "Failed to register and start update scheduler: {}", st.error().Message());
    return Unexpected(Step(st.error(), "SchedulerManager.RegisterAndStart for updateScheduler failed"));
  }
  logger::Debug(kTag, "Update scheduler registered and started (checking every 1 hour).");
  // Only analytics depend on the heartbeat, so its failure is logged, whereas a failure of the
  // four jobs above ends the start.
  auto heartbeat = std::make_shared<schedulers::BasicScheduler>(
      "analytics-heartbeat", "Analytics Heartbeat",
      [reporter = a.analytics_reporter_.get()](const Ctx& ctx) { return reporter->ReportHeartbeat(ctx); });
  if (auto st = m.RegisterAndStart(heartbeat, 43200s); !st) {
    logger::Warning(kTag, "Failed to start analytics heartbeat: {}", st.error().Message());
  }
  logger::Debug(kTag, "Scheduler manager initialized and all schedulers started.");
  return Ok();
}

Result<std::unique_ptr<App>> NewApp(AppOptions options) {
  // Held by the unique_ptr from the start: when a step fails, returning the error destroys the
  // half-built App, and its destructor runs Close over what exists.
  auto app = std::unique_ptr<App>(new App());
  // Made before the first step, as repository reads and started services take ctx_. Close cancels
  // it to end their work.
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  app->ctx_ = ctx;
  app->cancel_ = cancel;
  Builder b{*app, std::move(options)};
  // Each step uses what earlier ones made: CloudClients reads the sign-in through Store's
  // repositories, and Services takes both clients and repositories. Schedulers come last, so no
  // job runs while services are still being built.
  if (auto st = b.Core(); !st) return Unexpected(Step(st.error(), "core infrastructure initialization failed"));
  if (auto st = b.Store(); !st) return Unexpected(Step(st.error(), "database and session initialization failed"));
  if (auto st = b.CloudClients(); !st) {
    return Unexpected(Step(st.error(), "backend API client initialization failed"));
  }
  if (auto st = b.Services(); !st) return Unexpected(Step(st.error(), "business services initialization failed"));
  if (auto st = b.Schedulers(); !st) return Unexpected(Step(st.error(), "schedulers initialization failed"));
  // From here on errors are logged and the App is returned all the same.
  if (auto st = app->app_start_service_->RunStartupTasks(app->ctx_); !st) {
    logger::Warning(kTag, "Startup tasks encountered an error: {}", st.error().Message());
  }
  app->analytics_reporter_->ReportStartup(app->ctx_);
  // Sent in the background, so NewApp does not wait for it. The task borrows the reporter, so
  // Close waits for background_ before it stops the services.
  app->background_.Go(
      [reporter = app->analytics_reporter_.get(), app_ctx = app->ctx_] {
        if (auto st = reporter->ReportHeartbeat(app_ctx); !st) {
          logger::Warning(kTag, "Startup analytics heartbeat failed: {}", st.error().Message());
        }
      },
      "startup_heartbeat");
  logger::Info(kTag, "BriSol Hub initialization complete.");
  return app;
}

// ---------------------------------------------------------------------------
// shutdown

void App::Close() {
  // call_once lets both the owner and the destructor call Close while the steps run a single time.
  // A second caller waits until the first is done.
  std::call_once(close_once_, [this] {
    // Cancelled first, so work that watches the context begins to end before the steps below wait
    // for it.
    if (cancel_) cancel_();
    // The start-up heartbeat ends with the application's context; one that
    // never ran is the next start's.
    (void)background_.Wait();
    // The handlers of "app_started" and "user_logged_in" start syncs,
    // streams and sockets: they end before anything they use is stopped.
    if (app_events_) app_events_->Close();
    // The flag decides and not the pointer alone, as a resolver whose Start failed exists too.
    if (device_address_resolver_ && resolver_started_) {
      if (remove_resolver_listener_) remove_resolver_listener_();
      device_address_resolver_->Stop();
      logger::Info(kTag, "Device address resolver stopped");
    }
    // Each step runs only when its component exists; its error is ignored.
    auto step = [](const auto& component, std::string_view done, auto stop) {
      // A null component means that its build step was not reached or, for live view, that it is
      // not available.
      if (!component) return;
      stop(*component);
      logger::Info(kTag, "{}", done);
    };
    // Live view goes first because it asks the media service for streams. The media service goes
    // next because it was given the capture and processing services, which stop after it.
    step(p2p_service_, "P2P WebRTC service stopped", [](auto& c) { c.Stop(); });
    step(media_service_, "Media service closed", [](auto& c) { c.Close(); });
    step(frame_capture_service_, "Frame capture service stopped", [](auto& c) { (void)c.Stop(); });
    step(frame_processing_service_, "Frame processing service stopped", [](auto& c) { (void)c.Stop(); });
    step(discovery_service_, "Discovery service stopped", [](auto& c) { c.Stop(); });
    // The jobs call the sync service and the updater, so the schedulers stop before either of
    // those does.
    step(scheduler_manager_, "All schedulers stopped", [](auto& c) { (void)c.StopAll(); });
    // Its report to the cloud, started at start-up or by the scheduler.
    if (installation_service_) installation_service_->Stop();
    // The background update check reports to the push hub and the
    // analytics sender: it ends before either goes.
    step(updater_service_, "Updater stopped", [](auto& c) { c.Stop(); });
    step(thumbnail_service_, "Thumbnail service stopped", [](auto& c) { c.Stop(); });
    step(snapshot_analysis_service_, "Snapshot analysis service stopped", [](auto& c) { c.Stop(); });
    // The client was given the push hub, so it stops before the hub does.
    step(ws_client_, "WSClient stopped", [](auto& c) { (void)c.Stop(); });
    step(ws_hub_, "WSHub stopped", [](auto& c) { (void)c.Stop(); });
    // The recording manager after the pipelines that feed it: its last clips
    // (and those of managers a settings change replaced) are rendered and
    // handed to the uploader, which finishes its queue for a while and keeps
    // what it could not send on disk for the next start.
    if (auto manager = RecordingManager()) {
      manager->Retire();
      logger::Info(kTag, "Event recording manager stopped");
    }
    // A manager whose retirement never ran leaves its clips on disk with
    // their records: they are rendered and sent at the next start.
    if (auto st = retiring_.Wait(); !st) {
      logger::Warning(kTag, "Event clips of a replaced recording manager are left for the next start: {}", st.error());
    }
    // Stopped only after the current manager and the replaced ones have had their chance to hand
    // over their last clips; an earlier stop would leave no one to take them.
    if (clip_uploader_) (void)clip_uploader_->Stop();
    if (sync_service_) sync_service_->Stop();
    if (analytics_service_) analytics_service_->Close(std::chrono::seconds(3));
    logger::Info(kTag, "App shutdown complete");
  });
}

// ---------------------------------------------------------------------------
// live reconfiguration

void App::ClearRecordingFolders(const std::string& events_path) {
  logger::Debug(kTag, "Clearing recording folders: {}", events_path);
  // The data directory bounds what may be deleted: the segments path has to lie strictly below it.
  // When either path cannot be determined, nothing is cleared.
  auto data = file_manager_->GetBasePath("data");
  auto segments = file_manager_->GetSegmentsPath("");
  if (!segments) {
    // No fallback folder: deleting below the working directory could hit
    // anything that happens to be there.
    logger::Warning(kTag, "Failed to get segments path: {}", segments.error().Message());
  } else if (!data || !InsideDataDirectory(*segments, *data)) {
    logger::Warning(kTag, "Not clearing segments folder {}: not inside the data directory", *segments);
  } else if (auto st = ClearFolder(*segments); !st) {
    logger::Warning(kTag, "Failed to clear segments folder {}: {}", *segments, st.error().Message());
  } else {
    logger::Debug(kTag, "Cleared segments folder: {}", *segments);
  }
  // Event clips are never deleted here: a clip not uploaded yet would be
  // lost with them.
}

Status App::RestartEventRecordingManager() {
  // Held to the end, so two settings changes cannot interleave and RecordingManager() waits until
  // the switch is over. The code below uses the member directly, as calling RecordingManager()
  // here would take the same mutex twice.
  WriterLock lock(service_restart_mu_);
  logger::Info(kTag, "Restarting EventRecordingManager...");
  eventmanager::RuntimeEventRecordingConfig old_config;
  // This share keeps the old manager alive for its retirement in the background after the member
  // is overwritten.
  std::shared_ptr<eventmanager::RecordingManager> old = event_recording_manager_;
  if (old) {
    old_config = old->GetConfiguration();
    logger::Debug(kTag, "Stopping current EventRecordingManager...");
    // Its recorders stop now (and it takes no new one); its last renders
    // and hand-offs finish in the background, so the new manager takes over
    // without waiting for them.
    old->StopRecorders();
    retiring_.Go([old] { old->Retire(); }, "manager_retire");
  }
  auto cfg = event_recording_config_service_->GetConfig(ctx_);
  if (!cfg) return Unexpected(Step(cfg.error(), "failed to get event recording config"));
  event_recording_manager_ = NewRecordingManager(*cfg);
  // A new manager starts without a sender, so the existing one is attached before the manager goes
  // to the media service.
  if (adapters_->Alerts) event_recording_manager_->SetMotionAlertSender(adapters_->Alerts);
  // Segments are cut anew only when their length or count changed; the
  // recordings otherwise stay.
  if (old_config.SegmentDuration != cfg->SegmentDuration || old_config.MaxSegments != cfg->MaxSegments) {
    // Turning recording on or off does not by itself lead here. Segments pinned by a pending clip
    // survive, since ClearFolder skips them, so the old manager's last renders can still read
    // theirs.
    logger::Debug(kTag, "Clearing segments and events folders for fresh start...");
    ClearRecordingFolders(cfg->OutputPath);
  }
  if (media_service_) {
    logger::Debug(kTag, "Updating MediaService with new EventRecordingManager and recreating wrappers...");
    // The media service gets the new manager first and then reloads its streams, which recreates
    // their recorder wrappers. In the other order the wrappers would be made while it still held
    // the old manager.
    if (auto st = media_service_->UpdateEventRecordingManager(event_recording_manager_); !st) {
      logger::Warning(kTag, "Failed to update MediaService with new EventRecordingManager: {}", st.error().Message());
    }
    if (auto st = media_service_->LoadCurrentHubStreams(); !st) {
      logger::Warning(kTag, "Failed to recreate event recorder wrappers: {}", st.error().Message());
    }
  }
  // Started only after the media service knows it. A disabled manager still takes the old one's
  // place, so the old settings end either way.
  if (cfg->Enabled) {
    logger::Debug(kTag, "Starting new EventRecordingManager...");
    if (auto st = event_recording_manager_->Start(); !st) {
      return Unexpected(Step(st.error(), "failed to start EventRecordingManager"));
    }
  } else {
    logger::Debug(kTag, "EventRecordingManager is disabled in config, not starting");
  }
  logger::Info(kTag, "EventRecordingManager restart completed");
  return Ok();
}

namespace {
// Applies stored settings, then rebuilds the pipelines of every ready
// stream (their captures too with `restart_capture`).
Status RestartFramePipelines(services::MediaService* media, const std::function<Status()>& apply, std::string_view what,
                             bool restart_capture) {
  // Settings are applied before the pipelines are rebuilt, so the rebuilt ones start with them. A
  // failed apply returns before any pipeline is touched.
  if (auto st = apply(); !st) return Unexpected(Step(st.error(), what));
  if (media != nullptr) {
    if (auto st = media->RestartFramePipelines(restart_capture); !st) {
      return Unexpected(Step(st.error(), "rebuilding frame pipelines"));
    }
  }
  return Ok();
}
}  // namespace

Status App::RestartServicesForFrameCaptureConfig() {
  // The same mutex as the recording manager's restart, so a frame restart and a manager
  // replacement do not rebuild streams at the same time.
  WriterLock lock(service_restart_mu_);
  // Passes true, so the captures are restarted as well; the processing settings below pass false
  // and leave them running.
  return RestartFramePipelines(
      media_service_.get(), [this] { return ApplyFrameCaptureConfig(); }, "applying frame capture config", true);
}

Status App::RestartServicesForFrameProcessingConfig() {
  WriterLock lock(service_restart_mu_);
  return RestartFramePipelines(
      media_service_.get(), [this] { return ApplyFrameProcessingConfig(); }, "applying frame processing config", false);
}

Status App::ApplyHubChannelConfig(const std::string& hub_channel_id) {
  if (!media_service_) return Unexpected(Errorf("media service is not running"));
  return media_service_->ApplyHubChannelConfig(ctx_, hub_channel_id);
}

}  // namespace brisol::app
