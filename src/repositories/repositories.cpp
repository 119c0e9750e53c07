/*
 * Opens the full set of repositories over one database and hands it back as a single struct that
 * owns them. No factory takes another repository, so the order of the assignments carries no
 * meaning.
 */
#include "repositories/repositories.h"

namespace brisol::repositories {

Repositories NewRepositories(const std::shared_ptr<database::Database>& db, session::Session& session,
                             const std::shared_ptr<notifications::ChangeNotifier>& notifier) {
  // The fields start as null pointers, so a repository added to the struct also needs its
  // assignment here, or the first call through it dereferences null.
  Repositories r;
  r.Auth = NewAuthRepository(db);
  r.CliTokens = NewCliTokenRepository(db);
  r.Configs = NewConfigRepository(db);
  r.Installations = NewInstallationRepository(db);
  // The factories given the notifier are those whose writes can announce changes; the others get
  // the database alone.
  r.Users = NewUserRepository(db, session, notifier);
  r.Devices = NewDeviceRepository(db, session, notifier);
  r.Channels = NewChannelsRepository(db, session, notifier);
  r.Profiles = NewProfilesRepository(db, session, notifier);
  r.Layouts = NewLayoutRepository(db, session, notifier);
  r.Hubs = NewHubRepository(db, session, notifier);
  r.HubChannels = NewHubChannelRepository(db, session, notifier);
  r.HubProfiles = NewHubProfileRepository(db, session, notifier);
  r.RemoteHubProfiles = NewRemoteHubProfileRepository(db);
  r.SyncItems = NewSyncItemRepository(db);
  r.SyncStates = NewSyncStateRepository(db);
  r.EventRecordingConfigs = NewEventRecordingConfigRepository(db);
  r.FrameCaptureConfigs = NewFrameCaptureConfigRepository(db);
  r.FrameProcessingConfigs = NewFrameProcessingConfigRepository(db);
  r.HubChannelConfigs = NewHubChannelConfigRepository(db);
  return r;
}

}  // namespace brisol::repositories
