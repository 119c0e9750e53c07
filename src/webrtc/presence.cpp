/*
 * Keeps a locked table of online flags and phone statuses under lower-cased peer ids, and tells
 * one listener when the online answers may have changed. The writers update the table under `mu_`,
 * work out `changed` in the same locked block, and hand it to Told once the lock is released. The
 * second value of each lookup says whether the first one is known.
 */
#include "webrtc/presence.h"

#include <cctype>

#include "logger/logger.h"

namespace brisol::webrtc {

std::string LowerPeerID(std::string_view id) {
  std::string out(id);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::pair<bool, bool> Presence::Online(std::string_view peer_id) const {
  if (peer_id.empty()) return {false, false};
  const std::string key = LowerPeerID(peer_id);
  MutexLock lock(mu_);
  if (auto it = online_.find(key); it != online_.end()) return {it->second, true};
  return {false, synced_};
}

std::pair<MobileStatus, bool> Presence::Status(std::string_view peer_id) const {
  const std::string key = LowerPeerID(peer_id);
  MutexLock lock(mu_);
  if (auto it = status_.find(key); it != status_.end()) return {it->second, true};
  return {MobileStatus{}, false};
}

void Presence::SetOnChange(std::function<void()> on_change) {
  MutexLock lock(mu_);
  on_change_ = std::move(on_change);
}

void Presence::Told(bool changed) {
  if (!changed) return;
  std::function<void()> tell;
  {
    MutexLock lock(mu_);
    // The listener is copied out and called without the lock, so it may itself call Online or
    // SetOnChange.
    tell = on_change_;
  }
  if (tell) tell();
}

void Presence::Reset() {
  bool changed = false;
  {
    MutexLock lock(mu_);
    changed = synced_ || !online_.empty();
    online_.clear();
    status_.clear();
    synced_ = false;
  }
  Told(changed);
}

void Presence::MarkSynced() {
  bool changed = false;
  {
    MutexLock lock(mu_);
    changed = !synced_;
    synced_ = true;
  }
  Told(changed);
}

void Presence::SetOnline(std::string_view peer_id, bool online) {
  if (peer_id.empty()) {
    logger::Warning("p2p_signaling", "Ignoring presence event with empty peer id");
    return;
  }
  const std::string key = LowerPeerID(peer_id);
  bool changed = false;
  {
    MutexLock lock(mu_);
    auto [it, added] = online_.try_emplace(key, online);
    // A first entry counts as a change when it is online, or when the table is not synced: Online
    // then goes from (false, false) to (false, true). After the sync, a new offline peer already
    // read as (false, true), so nobody is told.
    changed = added ? online || !synced_ : it->second != online;
    it->second = online;
  }
  Told(changed);
}

void Presence::SetStatus(std::string_view peer_id, MobileStatus status) {
  if (peer_id.empty()) {
    logger::Warning("p2p_signaling", "Ignoring mobileCameraStatus with empty peer id");
    return;
  }
  const std::string key = LowerPeerID(peer_id);
  bool changed = false;
  {
    MutexLock lock(mu_);
    changed = online_.try_emplace(key, true).second;
    status_[key] = status;
  }
  Told(changed);
}

}  // namespace brisol::webrtc
