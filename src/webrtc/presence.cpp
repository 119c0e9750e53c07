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

void Presence::Reset() {
  MutexLock lock(mu_);
  online_.clear();
  status_.clear();
  synced_ = false;
}

void Presence::MarkSynced() {
  MutexLock lock(mu_);
  synced_ = true;
}

void Presence::SetOnline(std::string_view peer_id, bool online) {
  if (peer_id.empty()) {
    logger::Warning("p2p_signaling", "Ignoring presence event with empty peer id");
    return;
  }
  const std::string key = LowerPeerID(peer_id);
  MutexLock lock(mu_);
  online_[key] = online;
}

void Presence::SetStatus(std::string_view peer_id, MobileStatus status) {
  if (peer_id.empty()) {
    logger::Warning("p2p_signaling", "Ignoring mobileCameraStatus with empty peer id");
    return;
  }
  const std::string key = LowerPeerID(peer_id);
  MutexLock lock(mu_);
  online_.try_emplace(key, true);
  status_[key] = status;
}

}  // namespace brisol::webrtc
