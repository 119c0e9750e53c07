// The hub services over the data directory's store and a cloud environment,
// wired as the shell wires them, for the sub-commands that drive them
// (`sync`, `login`, `device`, `hub`, `cameras`, `ai-workflow`, `thumbnails`,
// `snapshot-analysis`).
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <optional>
#include <string>

#include "analytics/analytics.h"
#include "base/error.h"
#include "clients/cloud_clients.h"
#include "clients/core_clients.h"
#include "clients/sync_client.h"
#include "database/database.h"
#include "notifications/change_notifier.h"
#include "notifications/notifier.h"
#include "repositories/repositories.h"
#include "services/auth_service.h"
#include "services/device_service.h"
#include "services/hub_service.h"
#include "services/sync_service.h"
#include "services/user_service.h"
#include "session/session.h"

namespace hubdev {

using namespace brisol;

struct HubFlags {
  std::string env = "local";
  std::string core, platform, analytics, ca_file, key_dir;
  std::string log_level = "info";

  void Add(CLI::App& app) {
    app.add_option("--env", env, "cloud environment: prod, dev or local (the fake cloud)");
    app.add_option("--core", core, "base address of the core API in place of the environment's");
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
  std::shared_ptr<database::Database> db;
  std::unique_ptr<session::Session> session;
  std::shared_ptr<notifications::ChangeNotifier> notifier = notifications::NewChangeNotifier();
  std::shared_ptr<notifications::Notifier> events = notifications::NewNotifier();
  repositories::Repositories repos;
  std::optional<clients::CloudClients> cloud;
  std::unique_ptr<clients::AuthClient> auth_client;
  std::unique_ptr<clients::UserClient> user_client;
  std::unique_ptr<clients::SyncClient> sync_client;
  std::shared_ptr<analytics::AnalyticsService> analytics;
  std::unique_ptr<services::AppConfigAccess> app_config;
  std::unique_ptr<services::HubService> hub_service;
  std::unique_ptr<services::DeviceService> device_service;
  std::unique_ptr<services::SyncExchange> exchange;
  std::unique_ptr<services::SyncService> sync;
  std::unique_ptr<services::UserService> user_service;
  std::unique_ptr<services::AuthService> auth_service;

  ~HubStack() {
    if (sync) sync->Stop();
    auth_service.reset();
    if (analytics) analytics->Close(std::chrono::seconds(3));
  }
};

Result<std::unique_ptr<HubStack>> OpenHubStack(const HubFlags& flags);

}  // namespace hubdev
