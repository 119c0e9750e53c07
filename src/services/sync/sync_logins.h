// Where a camera's stored password may go once a sync answer is stored: to
// the scheme, host, port and user name it was saved with alone, as for a
// save through the local API. The cloud's copy of a camera holds the
// password the hub sent it; a record that moves the camera elsewhere (a
// device's address or user name, a stream's address) and carries that very
// password, in the login or in an address, keeps none. A record that brings
// a password of its own keeps it.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "base/ctx.h"
#include "clients/sync_client.h"

namespace brisol::repositories {
class ChannelsRepository;
class DeviceRepository;
class ProfilesRepository;
}  // namespace brisol::repositories

namespace brisol::services {

struct LoginsLeftBehind {
  // The answer's records changed to carry no password (lower-cased ids):
  // stored as the hub's own change, so that the next round tells the cloud.
  std::unordered_set<std::string> Changed;
  // Stored cameras the answer moves elsewhere without carrying their own
  // record: their stored passwords are forgotten.
  std::vector<std::string> Forget;
};

struct StoredCameras {
  repositories::DeviceRepository* Devices = nullptr;
  repositories::ChannelsRepository* Channels = nullptr;
  repositories::ProfilesRepository* Profiles = nullptr;
};

// Compares the answer's devices and profiles with their stored copies and
// takes out of `answer` every password that would go to another place than
// the one it was saved with; each camera concerned is logged once, without
// its password.
LoginsLeftBehind KeepLoginsWhereSaved(const Ctx& ctx, const StoredCameras& stored, clients::SyncResponse& answer);

}  // namespace brisol::services
