/*
 * Keeps stored camera passwords from following a sync answer to another place. It compares the
 * answer with the stored records, so it must run before the answer is stored, and it edits the
 * answer directly. Profiles go first: they show which cameras have moved streams, and the device
 * loop uses up that set. Cameras left in it have a stored password to forget but no device record
 * here to edit.
 */
#include "services/sync/sync_logins.h"

#include <unordered_map>

#include "logger/logger.h"
#include "models/records.h"
#include "repositories/channels_repository.h"
#include "repositories/device_repository.h"
#include "repositories/profiles_repository.h"
#include "services/sync/sync_internal.h"
#include "utils/stream_url.h"

namespace brisol::services {

namespace {

using sync_internal::IDKey;
using sync_internal::kTag;

// Whether the camera's login goes elsewhere in `now` than in `before`: its
// user name, its scheme, host or port, or the place its address names.
bool LoginMoved(const models::Device& before, const models::Device& now) {
  // An unset field and an empty one count as equal, so going from one to the other is no move.
  return now.Username.value_or("") != before.Username.value_or("") ||
         now.Scheme.value_or("") != before.Scheme.value_or("") ||
         models::DeviceAddress(now) != models::DeviceAddress(before) || utils::MovesLogin(before.URL, now.URL);
}

// `address` without the password it carries from `stored` to another place;
// whether it changed.
bool DropCarriedPassword(std::string& address, const std::string& stored) {
  std::string kept = utils::WithoutCarriedPassword(address, stored);
  if (kept == address) return false;
  address = std::move(kept);
  return true;
}

void LogLeftBehind(const std::string& device_id) {
  logger::Info(kTag,
               "The cloud moves camera {} elsewhere without a password of its own: its stored password is not kept",
               device_id);
}

}  // namespace

LoginsLeftBehind KeepLoginsWhereSaved(const Ctx& ctx, const StoredCameras& stored, clients::SyncResponse& answer) {
  LoginsLeftBehind left;
  // The cameras whose streams the answer moves: lower-cased id -> id.
  std::unordered_map<std::string, std::string> moved;
  for (models::Profile& profile : answer.Profiles) {
    auto before = stored.Profiles->GetByIDIncludeDeleted(ctx, profile.ID);
    if (!before) continue;
    bool changed = DropCarriedPassword(profile.URL, before->URL);
    if (profile.SnapshotURL && before->SnapshotURL) {
      // The call stands before `|| changed` on purpose: the other way round, a change to the
      // stream address would skip the snapshot address.
      changed = DropCarriedPassword(*profile.SnapshotURL, *before->SnapshotURL) || changed;
    }
    if (changed) left.Changed.insert(IDKey(profile.ID));
    if (!utils::MovesLogin(before->URL, profile.URL) &&
        !utils::MovesLogin(before->SnapshotURL.value_or(""), profile.SnapshotURL.value_or(""))) {
      continue;
    }
    if (auto channel = stored.Channels->GetByIDIncludeDeleted(ctx, before->ChannelID)) {
      // The key is lower-cased to match the answer's ids; the value keeps the stored spelling for
      // the lookup below.
      moved.emplace(IDKey(channel->DeviceID), channel->DeviceID);
    }
  }
  for (models::Device& device : answer.Devices) {
    auto before = stored.Devices->GetByIDIncludeDeleted(ctx, device.ID);
    if (!before) continue;
    const bool streams_moved = moved.erase(IDKey(device.ID)) > 0;
    bool changed = DropCarriedPassword(device.URL, before->URL);
    const std::string& password = before->Password.value_or("");
    // A password that differs from the stored one came with the answer and stays. Only the stored
    // one sent back is dropped, and only if the login or a stream moves.
    if (!password.empty() && device.Password.value_or("") == password &&
        (streams_moved || LoginMoved(*before, device))) {
      device.Password.reset();
      LogLeftBehind(device.ID);
      changed = true;
    }
    if (changed) left.Changed.insert(IDKey(device.ID));
  }
  for (auto& entry : moved) {
    std::string& id = entry.second;
    auto device = stored.Devices->GetByIDIncludeDeleted(ctx, id);
    // Without a stored password there is nothing to forget.
    if (!device || device->Password.value_or("").empty()) continue;
    LogLeftBehind(id);
    left.Forget.push_back(std::move(id));
  }
  return left;
}

}  // namespace brisol::services
