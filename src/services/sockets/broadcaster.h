// Broadcaster: what the cloud command socket and the self-updater need of
// the local web interface's push hub: a short notice to every open page,
// sent without waiting.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace brisol::services {

// The notices of the push hub.
inline constexpr std::string_view kBroadcastSync = "sync";
inline constexpr std::string_view kBroadcastLogout = "logout";
inline constexpr std::string_view kBroadcastDeleteAccount = "deleteAccount";
inline constexpr std::string_view kBroadcastUpdateStatus = "updateStatus";

// Thread-safe: implementations are called from any thread and never wait.
class Broadcaster {
 public:
  virtual ~Broadcaster() = default;
  // {"action": action}; never waits.
  virtual void Broadcast(std::string_view action) = 0;
  // {"action": action, "data": data}; never waits.
  virtual void Broadcast(std::string_view action, const nlohmann::json& data) = 0;
};

}  // namespace brisol::services
