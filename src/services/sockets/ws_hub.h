// The push hub of the local web interface: every open page keeps one
// WebSocket to the hub, and the hub pushes short JSON notices to all of
// them at once ({"action":"sync"}, {"action":"updateStatus","data":{...}})
// so that they reload what changed. What a page sends is read and thrown
// away. Producers see the hub as a Broadcaster and never wait on it.
//
//   services::WSHub hub;
//   hub.Start();
//   ...the local API's push route: hub.HandleUpgrade(std::move(request));   (ws_upgrade.h)
//   hub.Broadcast("sync");
//   hub.NotifySync();   // what the pages show changed: a "sync", at most one a second
//   hub.Stop();   // closes every page's connection; later upgrades get 503
//
// Every connection lives on the hub's one network thread. A notice queue of
// 32 sits in front of delivery, so notices sent in a burst are all kept;
// a page whose own queue of 256 is full at delivery is disconnected.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "services/sockets/broadcaster.h"

namespace brisol::notifications {
class ChangeNotifier;
}

namespace brisol::services {

struct UpgradeRequest;  // ws_upgrade.h

// Timings and sizes; tests shorten them.
struct WSHubOptions {
  std::chrono::nanoseconds PongWait = std::chrono::seconds(60);
  std::chrono::nanoseconds PingPeriod = std::chrono::seconds(54);
  std::chrono::nanoseconds WriteWait = std::chrono::seconds(10);
  size_t MaxMessageSize = 512;
  size_t SendQueue = 256;
  size_t BroadcastQueue = 32;
  // At most one NotifySync notice goes out per window.
  std::chrono::nanoseconds SyncWindow = std::chrono::seconds(1);
};

// Thread-safe: the connections live on its network thread; the calls post to it or read under its lock.
class WSHub final : public Broadcaster {
 public:
  explicit WSHub(WSHubOptions options = {});
  ~WSHub() override;  // stops
  WSHub(const WSHub&) = delete;
  WSHub& operator=(const WSHub&) = delete;

  // Starts the network thread; a running hub is left as it is.
  Status Start();
  // Closes every connection (no close frame) and ends the thread; a stopped
  // hub is left as it is.
  Status Stop();

  void Broadcast(std::string_view action) override;
  void Broadcast(std::string_view action, const nlohmann::json& data) override;

  // What the pages show changed (a camera came online or went away, a
  // result was added): asks them to read it again with a "sync" notice.
  // Never waits. The first request after a quiet SyncWindow goes out at
  // once; the requests within the window after a notice become one notice
  // when it ends, so a burst costs the pages two reloads, and its last
  // change is never left unannounced. Dropped while the hub is stopped.
  void NotifySync();

  // Takes over an upgrade request that the HTTP layer read: a request whose
  // Origin names another host than its Host gets 403; a stopped hub answers
  // 503.
  void HandleUpgrade(UpgradeRequest&& request);

  // Connected pages.
  size_t ClientCount() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Every committed change of `families` made with `origin` ("*": any) asks
// the open pages to read again (NotifySync), for as long as `pages` lives:
// a camera renamed from the command line, or by the cloud, shows at once.
void NoticeStoreChanges(notifications::ChangeNotifier& notifier, const std::vector<std::string_view>& families,
                        std::string_view origin, const std::shared_ptr<WSHub>& pages);

}  // namespace brisol::services
