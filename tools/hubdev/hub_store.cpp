/*
 * Opens a store in a given folder and builds the repositories over that one database, session and
 * change notifier. It also turns stored settings rows into the configurations of the capture and
 * processing services. The result is a plain bundle that can be moved, and its owner must keep it
 * alive while using any repository.
 */
#include "hub_store.h"

#include <filesystem>

#include "database/init_db.h"

namespace hubdev {

using namespace brisol;

Result<HubStore> OpenHubStore(const std::string& dir, const std::string& key_dir) {
  std::error_code ec;
  // A folder that already exists is no error; missing parents are created too.
  std::filesystem::create_directories(dir, ec);
  if (ec) return Unexpected(Errorf("could not create directory {}: {}", dir, ec.message()));
  auto db = database::InitDBAt(dir + "/" + std::string(database::kDatabaseFileName), {.key_dir = key_dir});
  if (!db) return Unexpected(db.error());
  HubStore store;
  store.db = *db;
  store.session = session::NewDbSession(store.db);
  store.notifier = notifications::NewChangeNotifier();
  store.installations = repositories::NewInstallationRepository(store.db);
  store.auth = repositories::NewAuthRepository(store.db);
  // These repositories take a reference to the session. It survives the move of HubStore to the
  // caller because the unique_ptr moves while the Session object stays where it is.
  store.hubs = repositories::NewHubRepository(store.db, *store.session, store.notifier);
  store.devices = repositories::NewDeviceRepository(store.db, *store.session, store.notifier);
  store.channels = repositories::NewChannelsRepository(store.db, *store.session, store.notifier);
  store.hub_channels = repositories::NewHubChannelRepository(store.db, *store.session, store.notifier);
  store.hub_profiles = repositories::NewHubProfileRepository(store.db, *store.session, store.notifier);
  store.hub_channel_configs = repositories::NewHubChannelConfigRepository(store.db);
  store.remote_hub_profiles = repositories::NewRemoteHubProfileRepository(store.db);
  return store;
}

// Copies field by field by name, with no range checks: a zero in the row reaches the service as
// zero.
brisol::framecapture::FrameCaptureServiceConfig CaptureConfig(const brisol::models::FrameCaptureConfig& row) {
  return {
      .MaxConcurrentStreams = row.MaxConcurrentStreams,
      .CircularBufferSize = row.CircularBufferSize,
      .ChannelBufferSize = row.ChannelBufferSize,
      .DefaultFrameRate = row.DefaultFrameRate,
      .DefaultTargetWidth = row.DefaultTargetWidth,
  };
}

// ChannelBufferSize here comes from the processing row and is separate from the capture row's
// field of the same name.
brisol::frameprocessing::FrameProcessorServiceConfig ProcessingConfig(
    const brisol::models::FrameProcessingConfig& row) {
  return {
      .ChannelBufferSize = row.ChannelBufferSize,
      .MaxProcessorsPerStream = row.MaxProcessorsPerStream,
      .EnablePerformanceMonitoring = row.EnablePerformanceMonitoring,
  };
}

}  // namespace hubdev
