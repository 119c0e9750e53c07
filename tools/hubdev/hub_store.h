// The hub's store in a data folder, with the repositories the media and
// live view sub-commands use (`seed`, `media-run`, `live-hub`).
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "database/database.h"
#include "framecapture/frame_capture_service.h"
#include "frameprocessing/frame_processing_service.h"
#include "models/settings.h"
#include "notifications/change_notifier.h"
#include "repositories/account_repositories.h"
#include "repositories/channels_repository.h"
#include "repositories/device_repository.h"
#include "repositories/hub_channels_repository.h"
#include "repositories/hub_profiles_repository.h"
#include "repositories/hub_repository.h"
#include "repositories/remote_hub_profile_repository.h"
#include "repositories/settings_repositories.h"
#include "session/session.h"

namespace hubdev {

struct HubStore {
  std::shared_ptr<brisol::database::Database> db;
  std::unique_ptr<brisol::session::Session> session;
  std::shared_ptr<brisol::notifications::ChangeNotifier> notifier;
  std::unique_ptr<brisol::repositories::InstallationRepository> installations;
  std::unique_ptr<brisol::repositories::AuthRepository> auth;
  std::unique_ptr<brisol::repositories::HubRepository> hubs;
  std::unique_ptr<brisol::repositories::DeviceRepository> devices;
  std::unique_ptr<brisol::repositories::ChannelsRepository> channels;
  std::unique_ptr<brisol::repositories::HubChannelsRepository> hub_channels;
  std::unique_ptr<brisol::repositories::HubProfilesRepository> hub_profiles;
  std::unique_ptr<brisol::repositories::HubChannelConfigRepository> hub_channel_configs;
  std::unique_ptr<brisol::repositories::RemoteHubProfileRepository> remote_hub_profiles;
};

// Opens (or creates) DIR/default.db; `key_dir` empty: the hub's key.
brisol::Result<HubStore> OpenHubStore(const std::string& dir, const std::string& key_dir);

// The capture and processing services' settings from their stored rows.
brisol::framecapture::FrameCaptureServiceConfig CaptureConfig(const brisol::models::FrameCaptureConfig& row);
brisol::frameprocessing::FrameProcessorServiceConfig ProcessingConfig(const brisol::models::FrameProcessingConfig& row);

}  // namespace hubdev
