/*
 * Builds the hub's object graph in dependency order: configuration, store, session and
 * repositories, then cloud clients, optional analytics and the services on top. HubStack owns
 * everything, and the parts refer to each other through raw pointers and references into it.
 * Creation order therefore matters here, and member order matters in the header, since members are
 * destroyed in reverse. Store, configuration and cloud client errors end the build and go to the
 * caller.
 */
#include "hub_stack.h"

#include "config/config.h"
#include "database/init_db.h"
#include "utils/file_manager.h"

namespace hubdev {

Result<std::unique_ptr<HubStack>> OpenHubStack(const HubFlags& flags) {
  auto cfg = config::Build(flags.env, false, flags.log_level, "", "local");
  if (!cfg) return Unexpected(cfg.error());
  // Overrides go in before the clients are built, as those take their addresses from cfg. An empty
  // flag keeps the environment's address.
  if (!flags.core.empty()) cfg->BackendURL = flags.core;
  if (!flags.platform.empty()) cfg->PlatformURL = flags.platform;

  // On the heap from the start, so the pointers taken below stay valid when the stack is returned.
  // An early return destroys a half-built stack, which is why ~HubStack tests sync and analytics
  // for null.
  auto stack = std::make_unique<HubStack>();
  database::OpenOptions options;
  options.key_dir = flags.key_dir;
  auto db = database::InitDB(utils::GetFileManager(), options);
  if (!db) return Unexpected(db.error());
  HubStack& s = *stack;
  s.db = *db;
  s.session = session::NewDbSession(s.db);
  s.repos = repositories::NewRepositories(s.db, *s.session, s.notifier);

  // Stays empty when the read fails, no row is stored or the row has no token; none of these stops
  // the build.
  std::string access;
  if (auto stored = s.repos.Auth->Get(Ctx::Background()); stored && *stored) {
    access = (*stored)->AccessToken.value_or("");
  }
  auto cloud = clients::NewCloudClients({
      .BackendURL = cfg->BackendURL,
      .PlatformURL = cfg->PlatformURL,
      .HTTP = {.CAFile = flags.ca_file},
      .Installations = s.repos.Installations.get(),
      .InitialToken = access,
      .Provider = clients::AuthTokenProvider(s.repos.Auth.get()),
      .Updater = clients::AuthTokenUpdater(s.repos.Auth.get()),
  });
  if (!cloud) return Unexpected(cloud.error());
  // Moved into the stack before Core() and Tokens() are called, so that the clients and the auth
  // service are built from the object that lives on, not from the emptied local.
  s.cloud.emplace(std::move(*cloud));
  s.auth_client = std::make_unique<clients::AuthClient>(s.cloud->Core());
  s.user_client = std::make_unique<clients::UserClient>(s.cloud->Core());
  s.sync_client = std::make_unique<clients::SyncClient>(s.cloud->Core());

  if (!flags.analytics.empty()) {
    // A copy, so the analytics settings do not leak into cfg. Both analytics addresses get the
    // flag's value, so the choice between them makes no difference.
    config::Config sink = *cfg;
    sink.MixpanelToken = "hubdev-project-token";
    sink.MixpanelEnabled = true;
    sink.AnalyticsURL = sink.AnalyticsEUURL = flags.analytics;
    analytics::AnalyticsOptions analytics_options;
    analytics_options.HTTP.CAFile = flags.ca_file;
    s.analytics = analytics::NewAnalyticsService(sink, "hubdev-device", "", false, {{"environment", cfg->Environment}},
                                                 analytics_options);
  }
  // Null without --analytics; the services below are then given a null Analytics.
  analytics::AnalyticsServiceInterface* tracker = s.analytics.get();

  s.app_config = services::NewRepositoryAppConfig(s.repos.Configs.get());
  s.hub_service = std::make_unique<services::HubService>(services::HubServiceDeps{
      .Session = s.session.get(),
      .Hubs = s.repos.Hubs.get(),
      .HubChannels = s.repos.HubChannels.get(),
      .HubProfiles = s.repos.HubProfiles.get(),
      .Installations = s.repos.Installations.get(),
      .AppConfig = s.app_config.get(),
      .Analytics = tracker,
  });
  s.device_service = std::make_unique<services::DeviceService>(services::DeviceServiceDeps{
      .Session = s.session.get(),
      .Devices = s.repos.Devices.get(),
      .Channels = s.repos.Channels.get(),
      .Profiles = s.repos.Profiles.get(),
      .HubChannels = s.repos.HubChannels.get(),
      .HubProfiles = s.repos.HubProfiles.get(),
      .Hubs = s.hub_service.get(),
      .Analytics = tracker,
  });
  s.exchange = services::NewSyncExchange(*s.sync_client);
  services::SyncServiceDeps sync_deps = services::SyncServiceDepsFrom(s.session.get(), s.repos, s.exchange.get());
  sync_deps.Notifier = s.notifier.get();
  sync_deps.Analytics = tracker;
  s.sync = std::make_unique<services::SyncService>(sync_deps);
  s.user_service = std::make_unique<services::UserService>(services::UserServiceDeps{
      .Session = s.session.get(), .Users = s.repos.Users.get(), .Client = s.user_client.get()});
  // Set afterwards because the user service is created after sync. The callback holds a raw
  // pointer to it, and user_service is destroyed before sync, so ~HubStack calls sync->Stop()
  // first.
  s.sync->SetStorageRefresher([users = s.user_service.get()](const Ctx& ctx) { return users->RefreshStorage(ctx); });
  // Built last, since it takes pointers to the user and sync services; ~HubStack resets it
  // explicitly after stopping sync.
  s.auth_service = std::make_unique<services::AuthService>(services::AuthServiceDeps{
      .Session = s.session.get(),
      .Auth = s.repos.Auth.get(),
      .Users = s.repos.Users.get(),
      .Client = s.auth_client.get(),
      .Tokens = s.cloud->Tokens(),
      .UserProfiles = s.user_service.get(),
      .Sync = s.sync.get(),
      .Events = s.events.get(),
      .Analytics = tracker,
  });
  return stack;
}

}  // namespace hubdev
