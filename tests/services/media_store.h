// The store the media service tests run over: a real database file with the
// repositories and the hub service of the media side.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "database/init_db.h"
#include "notifications/change_notifier.h"
#include "repositories/account_repositories.h"
#include "repositories/device_repository.h"
#include "repositories/hub_channels_repository.h"
#include "repositories/hub_profiles_repository.h"
#include "repositories/hub_repository.h"
#include "repositories/profiles_repository.h"
#include "repositories/settings_repositories.h"
#include "services/hub/hub_service.h"
#include "session/session.h"

namespace brisol::services {

// Builds a set of repositories and a hub service on one database opened under a caller's
// directory. Open must run first, since each pointer is null until then. The hub, device, profile,
// hub channel and hub profile repositories are given the same session and notifier, so a test can
// work with them as one store.
struct MediaStore {
  // Opens (or creates) dir/default.db with its key in dir/keys.
  void Open(const std::string& dir) {
    auto opened = database::InitDBAt(dir + "/default.db", {.key_dir = dir + "/keys"});
    // ASSERT_TRUE returns from Open alone, which is why Open is void. On failure the members stay
    // unset and the calling test runs on unless it checks HasFatalFailure().
    ASSERT_TRUE(opened) << opened.error().Message();
    db = *opened;
    session = session::NewDbSession(db);
    notifier = notifications::NewChangeNotifier();
    // This one and configs are built from the database alone, without session or notifier.
    installations = repositories::NewInstallationRepository(db);
    hubs = repositories::NewHubRepository(db, *session, notifier);
    devices = repositories::NewDeviceRepository(db, *session, notifier);
    profiles = repositories::NewProfilesRepository(db, *session, notifier);
    hub_channels = repositories::NewHubChannelRepository(db, *session, notifier);
    hub_profiles = repositories::NewHubProfileRepository(db, *session, notifier);
    configs = repositories::NewHubChannelConfigRepository(db);
    // The service gets raw pointers and owns neither repository, so both must already exist here.
    hub_service =
        std::make_unique<HubService>(HubServiceDeps{.Hubs = hubs.get(), .Installations = installations.get()});
  }

  // Members are destroyed in reverse order: hub_service goes before the repositories it points to,
  // and those before session and db. Keep this order when adding fields.
  std::shared_ptr<database::Database> db;
  std::unique_ptr<session::Session> session;
  std::shared_ptr<notifications::ChangeNotifier> notifier;
  std::unique_ptr<repositories::InstallationRepository> installations;
  std::unique_ptr<repositories::HubRepository> hubs;
  std::unique_ptr<repositories::DeviceRepository> devices;
  std::unique_ptr<repositories::ProfilesRepository> profiles;
  std::unique_ptr<repositories::HubChannelsRepository> hub_channels;
  std::unique_ptr<repositories::HubProfilesRepository> hub_profiles;
  std::unique_ptr<repositories::HubChannelConfigRepository> configs;
  std::unique_ptr<HubService> hub_service;
};

}  // namespace brisol::services
