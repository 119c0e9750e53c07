// Cloud access layer sub-commands, against a cloud address and a CA file
// (the fake cloud's READY line gives both):
//
//   hubdev cloud signin EMAIL --core URL --ca FILE --store DIR      (password on standard input)
//   hubdev cloud refresh --core URL --ca FILE --store DIR
//   hubdev cloud sync-pull --core URL --ca FILE --store DIR [--timestamp N]
//   hubdev cloud track EVENT --analytics URL --ca FILE [--token T] [--prop NAME=VALUE]...
//
// signin signs in through the core client with its middleware and stores
// the token pair in DIR/default.db; refresh exchanges the stored pair for a
// new one; sync-pull makes one sync exchange that pushes nothing and prints
// the answer as JSON (an id list the cloud left out is null); an expired
// access token is refreshed on the way (one refresh, one resend) and the new
// pair stored. track sends one analytics event and closes the sender with
// the 3 s drain. No token, password or signature is printed or logged.
// --proxyman sends the cloud calls through the debugging proxy (TLS is still
// verified); --log-level debug shows the redacted exchanges.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "analytics/analytics.h"
#include "clients/cloud_clients.h"
#include "clients/core_clients.h"
#include "clients/sync_client.h"
#include "config/config.h"
#include "database/init_db.h"
#include "hubdev.h"
#include "repositories/account_repositories.h"

namespace hubdev {
namespace {

using namespace brisol;

struct CloudFlags {
  std::string core;
  std::string platform;
  std::string ca_file;
  std::string store_dir;
  std::string key_dir;
  bool proxyman = false;
  std::string log_level = "info";

  void Add(CLI::App& app, bool needs_store) {
    app.add_option("--core", core, "base address of the core API (the fake cloud's core=...)")->required();
    app.add_option("--platform", platform, "base address of the platform API");
    app.add_option("--ca", ca_file, "PEM file of the cloud's certificate authority (the fake cloud's ca=...)");
    auto* store = app.add_option("--store", store_dir, "folder of default.db holding the tokens");
    if (needs_store) store->required();
    app.add_option("--key-dir", key_dir, "folder of the credential key (default: the hub's)");
    app.add_flag("--proxyman", proxyman, "send the cloud calls through the debugging proxy at 127.0.0.1:9090");
    app.add_option("--log-level", log_level, "debug, info, warning or error");
  }
};

struct Store {
  std::shared_ptr<database::Database> db;
  std::unique_ptr<repositories::AuthRepository> auth;
  std::unique_ptr<repositories::InstallationRepository> installations;
};

std::optional<Store> OpenStore(const CloudFlags& flags) {
  std::error_code ec;
  std::filesystem::create_directories(flags.store_dir, ec);
  database::OpenOptions options;
  options.key_dir = flags.key_dir;
  auto db = database::InitDBAt(flags.store_dir + "/" + std::string(database::kDatabaseFileName), options);
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().Message().c_str());
    return std::nullopt;
  }
  return Store{*db, repositories::NewAuthRepository(*db), repositories::NewInstallationRepository(*db)};
}

std::optional<clients::CloudClients> Connect(const CloudFlags& flags, Store& store) {
  std::string access;
  if (auto auth = store.auth->Get(Ctx::Background()); auth && auth->has_value()) {
    access = (*auth)->AccessToken.value_or("");
  }
  auto cloud = clients::NewCloudClients({
      .BackendURL = flags.core,
      .PlatformURL = flags.platform.empty() ? flags.core : flags.platform,
      .HTTP = {.ProxymanEnabled = flags.proxyman, .CAFile = flags.ca_file},
      .Installations = store.installations.get(),
      .InitialToken = access,
      .Provider = clients::AuthTokenProvider(store.auth.get()),
      .Updater = clients::AuthTokenUpdater(store.auth.get()),
  });
  if (!cloud) {
    std::fprintf(stderr, "%s\n", cloud.error().Message().c_str());
    return std::nullopt;
  }
  return std::move(*cloud);
}

int Fail(const Error& err) {
  std::fprintf(stderr, "%s\n", err.Message().c_str());
  return 1;
}

int RunSignin(const CloudFlags& flags, const std::string& email) {
  auto store = OpenStore(flags);
  if (!store) return 1;
  auto cloud = Connect(flags, *store);
  if (!cloud) return 1;
  const std::string password = ReadPassword();
  clients::AuthClient auth(cloud->Core());
  auto tokens = auth.Login(Ctx::Background(), email, password);
  if (!tokens) return Fail(tokens.error());
  if (auto saved = store->auth->Save(Ctx::Background(), *tokens); !saved) return Fail(saved.error());
  cloud->Tokens()->Set(tokens->AccessToken.value_or(""));
  std::printf("signed in; tokens stored in %s\n", flags.store_dir.c_str());
  return 0;
}

int RunRefresh(const CloudFlags& flags) {
  auto store = OpenStore(flags);
  if (!store) return 1;
  auto cloud = Connect(flags, *store);
  if (!cloud) return 1;
  auto [refresh_token, access_token] = clients::AuthTokenProvider(store->auth.get())();
  clients::AuthClient auth(cloud->Core());
  auto tokens = auth.RefreshToken(Ctx::Background(), refresh_token, access_token);
  if (!tokens) return Fail(tokens.error());
  auto stored =
      clients::AuthTokenUpdater(store->auth.get())(tokens->AccessToken.value_or(""), tokens->RefreshToken.value_or(""));
  if (!stored) return Fail(stored.error());
  std::printf("tokens refreshed\n");
  return 0;
}

template <typename T>
nlohmann::json Records(const std::vector<T>& records) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : records) out.push_back(r);
  return out;
}

nlohmann::json IDs(const std::optional<std::vector<std::string>>& ids) {
  return ids ? nlohmann::json(*ids) : nlohmann::json();
}

int RunSyncPull(const CloudFlags& flags, int64_t timestamp) {
  auto store = OpenStore(flags);
  if (!store) return 1;
  auto cloud = Connect(flags, *store);
  if (!cloud) return 1;
  clients::SyncClient sync(cloud->Core());
  auto answer = sync.Sync(Ctx::Background(), {.Timestamp = timestamp});
  if (!answer) return Fail(answer.error());
  nlohmann::json out = {
      {"timestamp", answer->Timestamp},
      {"devices", Records(answer->Devices)},
      {"channels", Records(answer->Channels)},
      {"profiles", Records(answer->Profiles)},
      {"layouts", Records(answer->Layouts)},
      {"hubs", Records(answer->Hubs)},
      {"hubChannels", Records(answer->HubChannels)},
      {"hubProfiles", Records(answer->HubProfiles)},
      {"deviceIds", IDs(answer->DeviceIds)},
      {"channelIds", IDs(answer->ChannelIds)},
      {"profileIds", IDs(answer->ProfileIds)},
      {"layoutIds", IDs(answer->LayoutIds)},
      {"hubIds", IDs(answer->HubIds)},
      {"hubChannelIds", IDs(answer->HubChannelIds)},
      {"hubProfileIds", IDs(answer->HubProfileIds)},
      {"errors", nlohmann::json::array()},
  };
  for (const auto& e : answer->Errors) out["errors"].push_back(e.String());
  // Camera passwords travel in device records; they stay out of the output.
  for (auto& device : out["devices"]) device.erase("password");
  std::printf("%s\n", out.dump(2).c_str());
  return 0;
}

int RunTrack(const std::string& event, const std::string& endpoint, const std::string& ca_file,
             const std::string& token, const std::vector<std::string>& props) {
  config::Config cfg;
  cfg.MixpanelToken = token;
  cfg.MixpanelEnabled = true;
  cfg.AnalyticsURL = cfg.AnalyticsEUURL = endpoint;
  analytics::Properties properties;
  for (const std::string& p : props) {
    const size_t eq = p.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "--prop wants NAME=VALUE, got %s\n", p.c_str());
      return 2;
    }
    properties[p.substr(0, eq)] = p.substr(eq + 1);
  }
  analytics::AnalyticsOptions options;
  options.HTTP.CAFile = ca_file;
  auto service = analytics::NewAnalyticsService(cfg, "hubdev-device", "", false, {{"environment", "local"}}, options);
  service->Track(Ctx::Background(), event, properties);
  service->Close(std::chrono::seconds(3));
  std::printf("queued 1 event, %llu dropped; sender closed\n", static_cast<unsigned long long>(service->Dropped()));
  return 0;
}

int RunCloud(int argc, char** argv) {
  CLI::App app{"Drive the cloud access layer against a cloud (the fake cloud)"};
  app.require_subcommand(1);
  CloudFlags flags;
  std::string email;
  auto* signin = app.add_subcommand("signin", "sign in (password on standard input) and store the tokens");
  signin->add_option("email", email, "the user's e-mail address")->required();
  flags.Add(*signin, true);
  auto* refresh = app.add_subcommand("refresh", "exchange the stored token pair for a new one");
  flags.Add(*refresh, true);
  int64_t timestamp = 0;
  auto* pull = app.add_subcommand("sync-pull", "one sync exchange that pushes nothing; prints the answer");
  flags.Add(*pull, true);
  pull->add_option("--timestamp", timestamp, "the cloud timestamp of the last applied answer");
  std::string event, endpoint, ca_file, token = "hubdev-project-token", level = "debug";
  std::vector<std::string> props;
  auto* track = app.add_subcommand("track", "send one analytics event and close the sender (3 s drain)");
  track->add_option("event", event, "event name")->required();
  track->add_option("--analytics", endpoint, "the analytics endpoint (the fake cloud's analytics=...)")->required();
  track->add_option("--ca", ca_file, "PEM file of the endpoint's certificate authority");
  track->add_option("--token", token, "the analytics project token");
  track->add_option("--prop", props, "a text property NAME=VALUE (repeatable)");
  track->add_option("--log-level", level, "debug, info, warning or error");
  CLI11_PARSE(app, argc, argv);

  if (track->parsed()) {
    SetupConsoleLogging(level);
    return RunTrack(event, endpoint, ca_file, token, props);
  }
  SetupConsoleLogging(flags.log_level);
  if (signin->parsed()) return RunSignin(flags, email);
  if (refresh->parsed()) return RunRefresh(flags);
  return RunSyncPull(flags, timestamp);
}

Command cloud_cmd("cloud", "cloud access layer: signin, refresh, sync-pull, track (against the fake cloud)", RunCloud);

}  // namespace
}  // namespace hubdev
