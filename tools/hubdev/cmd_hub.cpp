// Hub service sub-commands, over the store of the data directory
// ($BRISOL_DATA_DIR) and a cloud environment (by default "local", the fake
// cloud; --core, --platform and --analytics move its addresses, --ca names
// the PEM file of its certificate authority):
//
//   hubdev login EMAIL          the local login (password on standard input); prints the session
//                               token's subject and expiry, never the token
//   hubdev logout
//   hubdev sync [--force] [--listen]
//                               one round; prints the records sent, received and deleted. With
//                               --listen every line of standard input is one of the commands
//                               below, run in this process, and a round runs 2 s after the last
//                               change, printing its figures; end of input (or SIGINT) waits for
//                               the pending round
//   hubdev device add FILE.json a camera (a device record with "channels", each with "profiles")
//                               added to the current hub
//   hubdev device delete ID
//   hubdev hub create NAME      this installation's hub (the installation record is made first
//                               when there is none)
//   hubdev hub rename NAME
//   hubdev hub repair           the hub profiles the current hub's channels lack
//
// Every command runs with the sync service's change listeners, as the hub
// does, so a change made here is recorded and sent by the next round.
// Nothing secret is printed: no token, no password, no camera password.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "analytics/analytics.h"
#include "app/change_listeners.h"
#include "base/chan.h"
#include "base/encoding.h"
#include "base/gotext.h"
#include "base/thread_name.h"
#include "base/unique_fd.h"
#include "clients/cloud_clients.h"
#include "clients/core_clients.h"
#include "clients/sync_client.h"
#include "config/config.h"
#include "database/init_db.h"
#include "hub_stack.h"
#include "hubdev.h"
#include "notifications/change_notifier.h"
#include "notifications/notifier.h"
#include "repositories/repositories.h"
#include "services/account/auth_service.h"
#include "services/account/user_service.h"
#include "services/hub/device_service.h"
#include "services/hub/hub_service.h"
#include "services/support/app_config_service.h"
#include "services/sync/sync_service.h"
#include "session/session.h"
#include "utils/file_manager.h"

namespace hubdev {

using namespace brisol;

Result<std::unique_ptr<HubStack>> OpenHubStack(const HubFlags& flags) {
  auto cfg = config::Build(flags.env, false, flags.log_level, "", "local");
  if (!cfg) return Unexpected(cfg.error());
  if (!flags.core.empty()) {
    cfg->BackendURL = flags.core;
    // The core API's host also serves both sockets.
    if (flags.core.starts_with("https://")) {
      std::string host = flags.core.substr(8);
      while (host.ends_with("/")) host.pop_back();
      cfg->SignalingURL = "wss://" + host + "/api/hub/connect";
      cfg->SocketURL = "wss://" + host + "/api/hub/commands";
    }
  }
  if (!flags.platform.empty()) cfg->PlatformURL = flags.platform;

  auto stack = std::make_unique<HubStack>();
  database::OpenOptions options;
  options.key_dir = flags.key_dir;
  auto db = database::InitDB(utils::GetFileManager(), options);
  if (!db) return Unexpected(db.error());
  HubStack& s = *stack;
  s.cfg = *cfg;
  s.db = *db;
  s.session = session::NewDbSession(s.db);
  s.repos = repositories::NewRepositories(s.db, *s.session, s.notifier);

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
  s.cloud.emplace(std::move(*cloud));
  s.auth_client = std::make_unique<clients::AuthClient>(s.cloud->Core());
  s.user_client = std::make_unique<clients::UserClient>(s.cloud->Core());
  s.sync_client = std::make_unique<clients::SyncClient>(s.cloud->Core());

  if (!flags.analytics.empty()) {
    config::Config sink = *cfg;
    sink.MixpanelToken = "hubdev-project-token";
    sink.MixpanelEnabled = true;
    sink.AnalyticsURL = sink.AnalyticsEUURL = flags.analytics;
    analytics::AnalyticsOptions analytics_options;
    analytics_options.HTTP.CAFile = flags.ca_file;
    s.analytics = analytics::NewAnalyticsService(sink, "hubdev-device", "", false, {{"environment", cfg->Environment}},
                                                 analytics_options);
  }
  analytics::AnalyticsServiceInterface* tracker = s.analytics.get();

  s.app_config = std::make_unique<services::AppConfigService>(s.repos.Configs.get(), tracker);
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
  sync_deps.Changes = app::SubscriptionOf(app::ListenerId::kSync, s.notifier.get());
  sync_deps.Analytics = tracker;
  s.sync = std::make_unique<services::SyncService>(sync_deps);
  s.user_service = std::make_unique<services::UserService>(services::UserServiceDeps{
      .Session = s.session.get(), .Users = s.repos.Users.get(), .Client = s.user_client.get()});
  s.sync->SetStorageRefresher([users = s.user_service.get()](const Ctx& ctx) { return users->RefreshStorage(ctx); });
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

std::string ReportLine(const services::SyncReport& r) {
  if (r.Skipped) return "sync skipped: no cloud access token stored";
  return fmt::format("sync: sent {}, received {}, deleted {}, rejected {}, retired {}", r.Sent, r.Received, r.Deleted,
                     r.Rejected, r.Retired);
}

int WithHubStack(CLI::App& app, HubFlags& flags, int argc, char** argv, const std::function<int(HubStack&)>& run) {
  flags.Add(app);
  CLI11_PARSE(app, argc, argv);
  SetupConsoleLogging(flags.log_level);
  auto stack = OpenHubStack(flags);
  if (!stack) return Fail(stack.error());
  return run(**stack);
}

int Fail(const Error& err) {
  std::fprintf(stderr, "%s\n", err.Message().c_str());
  std::fflush(stderr);
  return 1;
}

namespace {

// The subject and expiry of a session token, read from its claims.
std::string DescribeToken(const std::string& token) {
  const size_t first = token.find('.');
  const size_t second = token.find('.', first + 1);
  if (first == std::string::npos || second == std::string::npos) return "an unreadable token";
  auto claims = Base64Decode(std::string_view(token).substr(first + 1, second - first - 1));
  if (!claims) return "an unreadable token";
  auto j = nlohmann::json::parse(*claims, nullptr, false);
  if (!j.is_object() || !j.contains("sub") || !j.contains("exp")) return "an unreadable token";
  const auto exp = std::chrono::system_clock::time_point(std::chrono::seconds(j["exp"].get<int64_t>()));
  return fmt::format("subject {}, expires {}", j["sub"].get<std::string>(), FormatRFC3339UTC(exp));
}

Result<models::Device> ReadDeviceFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Unexpected(Errorf("cannot read {}", path));
  auto j = nlohmann::json::parse(in, nullptr, false);
  if (!j.is_object()) return Unexpected(Errorf("{} does not hold a JSON object", path));
  try {
    models::Device device = j;
    for (const auto& cj : j.value("channels", nlohmann::json::array())) {
      models::Channel channel = cj;
      for (const auto& pj : cj.value("profiles", nlohmann::json::array())) channel.Profiles.push_back(pj);
      device.Channels.push_back(std::move(channel));
    }
    return device;
  } catch (const std::exception& e) {
    return Unexpected(Errorf("{}: {}", path, e.what()));
  }
}

Result<models::Hub> CurrentHub(HubStack& s) {
  auto hub = s.hub_service->GetCurrentHub(Ctx::Background());
  if (!hub) return Unexpected(hub.error());
  if (!*hub) return Unexpected(Error("this installation has no hub yet (hubdev hub create NAME)"));
  return std::move(**hub);
}

}  // namespace

// One data command: "device add FILE", "device delete ID", "hub create
// NAME", "hub rename NAME" or "hub repair".
int RunDataCommand(HubStack& s, const std::vector<std::string>& args) {
  const Ctx ctx = Ctx::Background();
  auto is = [&](const char* a, const char* b) { return args.size() >= 2 && args[0] == a && args[1] == b; };
  if (is("device", "add") && args.size() == 3) {
    auto device = ReadDeviceFile(args[2]);
    if (!device) return Fail(device.error());
    auto hub = CurrentHub(s);
    if (!hub) return Fail(hub.error());
    auto created = s.device_service->CreateDeviceAndAddToHub(ctx, std::move(*device), *hub);
    if (!created) return Fail(created.error());
    Print(fmt::format("device added: {} ({} channels)", created->ID, created->Channels.size()));
    return 0;
  }
  if (is("device", "delete") && args.size() == 3) {
    if (auto deleted = s.device_service->DeleteDevice(ctx, args[2]); !deleted) return Fail(deleted.error());
    Print(fmt::format("device deleted: {}", args[2]));
    return 0;
  }
  if (is("hub", "create") && args.size() == 3) {
    auto installation = s.repos.Installations->Get(ctx);
    if (!installation) return Fail(installation.error());
    if (!*installation) {
      models::Installation made;
      made.Platform = "linux";
      if (auto saved = s.repos.Installations->Save(ctx, made); !saved) return Fail(saved.error());
    }
    auto hub = s.hub_service->CreateHub(ctx, args[2]);
    if (!hub) return Fail(hub.error());
    Print(fmt::format("hub created: {} {}", hub->ID, GoQuote(hub->Name)));
    return 0;
  }
  if (is("hub", "rename") && args.size() == 3) {
    models::Hub named;
    named.Name = args[2];
    auto hub = s.hub_service->UpdateHub(ctx, named);
    if (!hub) return Fail(hub.error());
    Print(fmt::format("hub renamed: {} {}", hub->ID, GoQuote(hub->Name)));
    return 0;
  }
  if (is("hub", "repair") && args.size() == 2) {
    auto hub = CurrentHub(s);
    if (!hub) return Fail(hub.error());
    auto created = s.hub_service->AddMissingHubProfiles(ctx, &*hub);
    if (!created) return Fail(created.error());
    Print(fmt::format("hub profiles created: {}", *created));
    return 0;
  }
  std::fprintf(stderr,
               "unknown command: use device add FILE, device delete ID, hub create NAME, hub rename NAME or "
               "hub repair\n");
  return 2;
}

namespace {

// Runs each line of standard input as a data command on a thread of its
// own; the end of input sends this process SIGTERM, so it ends a
// WaitForSignal like a signal does. Stop (or the reader's end) wakes the
// thread and joins it once the command it may be running is done.
class DataCommandReader {
 public:
  explicit DataCommandReader(HubStack& s) : wake_(::eventfd(0, EFD_CLOEXEC)) {
    thread_ = std::thread([this, &s] { Read(s); });
  }
  ~DataCommandReader() { Stop(); }
  DataCommandReader(const DataCommandReader&) = delete;
  DataCommandReader& operator=(const DataCommandReader&) = delete;

  void Stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.Get(), &one, sizeof one);
    thread_.join();
  }

 private:
  void Read(HubStack& s) {
    SetThreadName("stdin_commands");
    std::string pending;
    char buf[4096];
    while (!stopping_) {
      pollfd fds[2] = {{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0},
                       {.fd = wake_.Get(), .events = POLLIN, .revents = 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) return;
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; !stopping_ && (nl = pending.find('\n')) != std::string::npos;) {
        RunLine(s, pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
    }
    if (stopping_) return;
    // A last line without its line feed still counts.
    RunLine(s, pending);
    ::kill(::getpid(), SIGTERM);
  }

  static void RunLine(HubStack& s, const std::string& line) {
    std::istringstream words(line);
    std::vector<std::string> args;
    for (std::string w; words >> w;) args.push_back(w);
    if (!args.empty()) (void)RunDataCommand(s, args);
  }

  UniqueFd wake_;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

int RunListen(HubStack& s) {
  s.sync->SetRoundReporter([](const services::SyncReport& r) { Print(ReportLine(r)); });
  // Every user change published here, to know when the listener has taken
  // them all.
  auto published = std::make_shared<notifications::ChangeFeed>(100000);
  const char* kinds[] = {"device", "channel", "profile", "layout", "user", "hub", "hubChannel", "hubProfile"};
  for (const char* kind : kinds) s.notifier->Subscribe(kind, session::kOriginUser, published);
  Print("listening; one command per line");
  DataCommandReader reader(s);
  (void)WaitForSignal(0);
  reader.Stop();
  // Let the listener take every change and the pending round run, bounded.
  for (int i = 0; i < 300 && (s.sync->RecordedChanges() < published->Size() || !s.sync->Idle()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (const char* kind : kinds) s.notifier->Unsubscribe(kind, session::kOriginUser, published);
  s.sync->SetRoundReporter(nullptr);
  return 0;
}

int RunHub(int argc, char** argv, const std::string& what) {
  CLI::App app{"Hub services over the data directory's store: " + what};
  HubFlags flags;
  std::vector<std::string> args;
  bool force = false, listen = false;
  if (what == "sync") {
    app.add_flag("--force", force, "reset the sync state first: send every recorded change");
    app.add_flag("--listen", listen, "run the change listeners; read data commands from standard input");
  } else {
    app.add_option("args", args, "the command's arguments");
  }
  return WithHubStack(app, flags, argc, argv, [&](HubStack& s) {
    const Ctx ctx = Ctx::Background();
    // As in the hub, the listeners record every change made here, so that the
    // next round sends it; closing the stack records what is still queued.
    s.sync->StartListeners(ctx);

    if (what == "sync") {
      auto report = s.sync->SyncWithReport(ctx, force);
      if (!report) return Fail(report.error());
      Print(ReportLine(*report));
      return listen ? RunListen(s) : 0;
    }
    if (what == "login") {
      if (args.size() != 1) return Fail(Error("usage: hubdev login EMAIL (password on standard input)"));
      auto token = s.auth_service->LocalLogin(ctx, args[0], ReadPassword());
      if (!token) return Fail(token.error());
      Print("signed in: " + DescribeToken(*token));
      return 0;
    }
    if (what == "logout") {
      if (auto out = s.auth_service->Logout(ctx); !out) return Fail(out.error());
      Print("signed out");
      return 0;
    }
    args.insert(args.begin(), what);
    return RunDataCommand(s, args);
  });
}

Command sync_cmd("sync", "one sync round against the cloud ([--force] [--listen]); prints the figures",
                 [](int argc, char** argv) { return RunHub(argc, argv, "sync"); });
Command login_cmd("login", "local login (password on standard input); prints the token's subject and expiry",
                  [](int argc, char** argv) { return RunHub(argc, argv, "login"); });
Command logout_cmd("logout", "sign out: the stored tokens go",
                   [](int argc, char** argv) { return RunHub(argc, argv, "logout"); });
Command device_cmd("device", "device add FILE.json | device delete ID (the current hub's cameras)",
                   [](int argc, char** argv) { return RunHub(argc, argv, "device"); });
Command hub_cmd("hub", "hub create NAME | hub rename NAME | hub repair (this installation's hub)",
                [](int argc, char** argv) { return RunHub(argc, argv, "hub"); });

}  // namespace
}  // namespace hubdev
