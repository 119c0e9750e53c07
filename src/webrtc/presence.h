// Presence: which hubs and phones of the account the signalling socket
// reports online, and the status of the phones. Filled by the signalling
// client; read by the live sources and the account camera list. Peer ids
// are compared lower-cased.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/thread_annotations.h"
#include "webrtc/signaling_messages.h"

namespace brisol::webrtc {

// Thread-safe: the table under `mu_`; written by the signalling task, read from any thread.
class Presence {
 public:
  // (online, known): (false, false) for an empty id; the stored flag for a
  // peer in the table; (false, synced) for any other peer.
  std::pair<bool, bool> Online(std::string_view peer_id) const;
  // The stored status, or (empty, false).
  std::pair<MobileStatus, bool> Status(std::string_view peer_id) const;
  // Empties the table and clears the synced mark.
  void Reset();

  // Told, outside the table's lock, when what Online answers may have
  // changed: a peer came online or went offline, the table was emptied or
  // first filled. Not for a phone's status alone (it changes often).
  void SetOnChange(std::function<void()> on_change);

  // Used by the signalling client.
  void MarkSynced();
  void SetOnline(std::string_view peer_id, bool online);
  // Stores the status whole; marks the peer online unless the table holds
  // it as offline.
  void SetStatus(std::string_view peer_id, MobileStatus status);

 private:
  // Calls on_change_ (taken under the lock) when `changed`.
  void Told(bool changed) EXCLUDES(mu_);

  mutable Mutex mu_;
  std::function<void()> on_change_ GUARDED_BY(mu_);
  std::unordered_map<std::string, bool> online_ GUARDED_BY(mu_);
  std::unordered_map<std::string, MobileStatus> status_ GUARDED_BY(mu_);
  bool synced_ GUARDED_BY(mu_) = false;
};

// Simple Unicode lower-case mapping of the ASCII letters (peer ids are
// UUID text).
std::string LowerPeerID(std::string_view id);

}  // namespace brisol::webrtc
