// Every repository of the store, opened together over one database, as the
// application shell, the developer harness and the service tests hold them.
//
//   auto repos = repositories::NewRepositories(db, *session, notifier);
//   repos.Devices->GetAll(ctx);
#pragma once

#include <memory>

#include "repositories/account_repositories.h"
#include "repositories/channels_repository.h"
#include "repositories/device_repository.h"
#include "repositories/hub_channels_repository.h"
#include "repositories/hub_profiles_repository.h"
#include "repositories/hub_repository.h"
#include "repositories/layout_repository.h"
#include "repositories/profiles_repository.h"
#include "repositories/remote_hub_profile_repository.h"
#include "repositories/settings_repositories.h"
#include "repositories/sync_repositories.h"
#include "repositories/user_repository.h"

namespace brisol::repositories {

struct Repositories {
  std::unique_ptr<AuthRepository> Auth;
  std::unique_ptr<CliTokenRepository> CliTokens;
  std::unique_ptr<ConfigRepository> Configs;
  std::unique_ptr<InstallationRepository> Installations;
  std::unique_ptr<UserRepository> Users;
  std::unique_ptr<DeviceRepository> Devices;
  std::unique_ptr<ChannelsRepository> Channels;
  std::unique_ptr<ProfilesRepository> Profiles;
  std::unique_ptr<LayoutRepository> Layouts;
  std::unique_ptr<HubRepository> Hubs;
  std::unique_ptr<HubChannelsRepository> HubChannels;
  std::unique_ptr<HubProfilesRepository> HubProfiles;
  std::unique_ptr<RemoteHubProfileRepository> RemoteHubProfiles;
  std::unique_ptr<SyncItemRepository> SyncItems;
  std::unique_ptr<SyncStateRepository> SyncStates;
  std::unique_ptr<EventRecordingConfigRepository> EventRecordingConfigs;
  std::unique_ptr<FrameCaptureConfigRepository> FrameCaptureConfigs;
  std::unique_ptr<FrameProcessingConfigRepository> FrameProcessingConfigs;
  std::unique_ptr<HubChannelConfigRepository> HubChannelConfigs;
};

// `session` must outlive the repositories; the change events of the record
// repositories go to `notifier`.
Repositories NewRepositories(const std::shared_ptr<database::Database>& db, session::Session& session,
                             const std::shared_ptr<notifications::ChangeNotifier>& notifier);

}  // namespace brisol::repositories
