// The hub's local HTTP API as one component: the router with every route
// group, the push socket route, snapshot files and the embedded web
// interface, served by api::Server on the first listening candidate that
// works, announced in the lock file ("hubd.json") and in "ui-url.txt".
//
//   api::Deps deps{.AuthRepo = ..., .CliTokenRepo = ..., .DeviceService = ...};
//   auto server = api::NewLocalServer(deps, {});
//   server->Start();          // binds, records the port, writes ui-url.txt
//   ... server->Port() ...
//   server->Stop();
//
// Every dependency is a consumer-side interface; a missing service leaves
// its route group out (its paths then answer 404).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/server.h"
#include "base/error.h"

namespace brisol::repositories {
class AuthRepository;
class CliTokenRepository;
}  // namespace brisol::repositories
namespace brisol::services {
class AuthServiceInterface;
class DeviceServiceInterface;
class HubServiceInterface;
class ChannelServiceInterface;
class ProfileServiceInterface;
class HubChannelServiceInterface;
class HubProfileServiceInterface;
struct UpgradeRequest;
class GroupServiceInterface;
class IngestReader;
}  // namespace brisol::services
namespace brisol::services::onvif {
class OnvifServiceInterface;
}
namespace brisol::discovery {
class DiscoveryServiceInterface;
}
namespace brisol::utils {
class FileManager;
}
namespace brisol::lockfile {
class Lock;
}

namespace brisol::api {

class Router;
class Group;

struct Deps {
  // The bearer check.
  repositories::AuthRepository* AuthRepo = nullptr;
  repositories::CliTokenRepository* CliTokenRepo = nullptr;
  // The store's version (database::Database::Version): what the bearer
  // check and the device list read from the store is kept while it stays
  // the same. Empty: read for every request.
  std::function<uint64_t()> StoreVersion;
  // Sign-in and tokens.
  services::AuthServiceInterface* AuthService = nullptr;
  // Inventory.
  services::DeviceServiceInterface* DeviceService = nullptr;
  services::HubServiceInterface* HubService = nullptr;
  services::onvif::OnvifServiceInterface* OnvifService = nullptr;
  discovery::DiscoveryServiceInterface* DiscoveryService = nullptr;  // may be null
  // The hub's pulls: a camera of the hub is online while one of its
  // streams is pulled. Null: only discovery tells.
  services::IngestReader* Ingest = nullptr;
  services::ChannelServiceInterface* ChannelService = nullptr;
  services::ProfileServiceInterface* ProfileService = nullptr;
  services::HubChannelServiceInterface* HubChannelService = nullptr;
  services::HubProfileServiceInterface* HubProfileService = nullptr;
  services::GroupServiceInterface* GroupService = nullptr;
  // The push socket of the web interface: takes over an upgrade request
  // (WSHub::HandleUpgrade). Null: no /ws route.
  std::function<void(services::UpgradeRequest&&)> PushUpgrade;
  // Data directory layout: the snapshot folder and "ui-url.txt". Null: no
  // snapshot route, no ui-url.txt.
  const utils::FileManager* Files = nullptr;
  // The held instance lock ("hubd.json" gets the port); may be null.
  lockfile::Lock* Lock = nullptr;
  // The cloud platform's web address (health answer).
  std::string PlatformWebURL;
  // More route groups, registered on /api/v1 after the built-in ones in
  // the order given.
  std::vector<std::function<void(Group& v1)>> ExtraRoutes;
};

struct Config {
  // Listening candidates. Empty: $BRISOL_LISTEN ("host:port") when set,
  // else 0.0.0.0 on 80, 8642 and any port (release builds; 3001 first in
  // development builds).
  std::vector<std::string> Listen;
  // Development build: CORS for any origin, the dashboard at the web
  // interface's own development server. Default: from the build mode.
  std::optional<bool> Development;
  // Serve the embedded web interface at "/" and as the fallback.
  bool ServeUI = true;
  // Limits and threads of the HTTP server (Listen is filled from above).
  ServerOptions Server;
};

// The listening candidates for a build: $BRISOL_LISTEN when set, else the
// fallback chain.
std::vector<std::string> ListenCandidates(bool development);

class LocalServer {
 public:
  virtual ~LocalServer() = default;
  // Builds nothing new: binds, records the port in the lock, logs the
  // addresses, writes "ui-url.txt" and serves. The bind failure when no
  // candidate works.
  virtual Status Start() = 0;
  virtual void Stop() = 0;
  virtual int Port() const = 0;
  virtual const Router& Routes() const = 0;
};

// Builds the router and its groups from the dependencies.
std::unique_ptr<LocalServer> NewLocalServer(Deps deps, Config config);

// The addresses of the web interface: the localhost address, then one per
// IPv4 address of every interface that is up (loopback and 169.254
// addresses left out).
std::vector<std::string> BuildCandidateURLs(int port);
// Whether an Origin header names the same host and port as Host.
bool SameOrigin(std::string_view origin, std::string_view host);
// Writes the address and a line end to "ui-url.txt" in the data directory.
Status WriteUIURLFile(const utils::FileManager* files, const std::string& url);

}  // namespace brisol::api
