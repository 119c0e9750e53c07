// The hub's data, sync, sign-in and cloud clients over the store of the
// data directory ($BRISOL_DATA_DIR), wired as the shell wires them; shared by
// the sub-commands that act as the hub towards the cloud (cmd_hub.cpp,
// cmd_startup.cpp).
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/analytics.h"
#include "base/error.h"
#include "clients/cloud_clients.h"
#include "clients/core_clients.h"
#include "clients/sync_client.h"
#include "config/config.h"
#include "database/database.h"
#include "notifications/change_notifier.h"
#include "notifications/notifier.h"
#include "repositories/repositories.h"
#include "services/account/auth_service.h"
#include "services/account/user_service.h"
#include "services/hub/device_service.h"
#include "services/hub/hub_service.h"
#include "services/sync/sync_service.h"
#include "session/session.h"

namespace hubdev {

struct HubFlags {
  std::string env = "local";
  std::string core, platform, analytics, ca_file, key_dir;
  std::string log_level = "info";

  void Add(CLI::App& app) {
    app.add_option("--env", env, "cloud environment: prod, dev or local (the fake cloud)");
    app.add_option("--core", core, "base address of the core API (its host serves the sockets too)");
    app.add_option("--platform", platform, "base address of the platform API in place of the environment's");
    app.add_option("--analytics", analytics, "analytics endpoint (switches analytics on; the fake cloud's sink)");
    app.add_option("--ca", ca_file, "PEM file of the cloud's certificate authority (the fake cloud's ca=...)");
    app.add_option("--key-dir", key_dir, "folder of the store's credential key (default: the hub's)");
    app.add_option("--log-level", log_level, "debug, info, warning or error");
  }
};

// Every repository, client and service these commands use, wired as the
// shell wires them.
struct HubStack {
  brisol::config::Config cfg;
  std::shared_ptr<brisol::database::Database> db;
  std::unique_ptr<brisol::session::Session> session;
  std::shared_ptr<brisol::notifications::ChangeNotifier> notifier = brisol::notifications::NewChangeNotifier();
  std::shared_ptr<brisol::notifications::Notifier> events = brisol::notifications::NewNotifier();
  brisol::repositories::Repositories repos;
  std::optional<brisol::clients::CloudClients> cloud;
  std::unique_ptr<brisol::clients::AuthClient> auth_client;
  std::unique_ptr<brisol::clients::UserClient> user_client;
  std::unique_ptr<brisol::clients::SyncClient> sync_client;
  std::shared_ptr<brisol::analytics::AnalyticsService> analytics;
  std::unique_ptr<brisol::services::AppConfigAccess> app_config;
  std::unique_ptr<brisol::services::HubService> hub_service;
  std::unique_ptr<brisol::services::DeviceService> device_service;
  std::unique_ptr<brisol::services::SyncExchange> exchange;
  std::unique_ptr<brisol::services::SyncService> sync;
  std::unique_ptr<brisol::services::UserService> user_service;
  std::unique_ptr<brisol::services::AuthService> auth_service;

  ~HubStack() {
    if (sync) sync->Stop();
    auth_service.reset();
    if (analytics) analytics->Close(std::chrono::seconds(3));
  }
};

// Opens the store and builds the stack; the cloud addresses come from the
// flags' environment and overrides.
brisol::Result<std::unique_ptr<HubStack>> OpenHubStack(const HubFlags& flags);

// Adds the flags to `app`, parses the arguments, sets up console logging at
// --log-level, opens the stack and runs `run` with it; the exit code.
int WithHubStack(CLI::App& app, HubFlags& flags, int argc, char** argv, const std::function<int(HubStack&)>& run);

// The figures of one round as the sync command prints them.
std::string ReportLine(const brisol::services::SyncReport& r);

// Prints the error's message on standard error; returns 1.
int Fail(const brisol::Error& err);

// One data command: "device add FILE", "device delete ID", "hub create
// NAME", "hub rename NAME" or "hub repair"; its exit code.
int RunDataCommand(HubStack& s, const std::vector<std::string>& args);

}  // namespace hubdev
