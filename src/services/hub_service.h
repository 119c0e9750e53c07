// HubService: this hub's own data. The current hub is the hub record whose
// id is this installation's id; the media side builds its pipelines from it.
//
//   services::HubService hubs(hub_repo, installation_repo);
//   auto hub = hubs.GetCurrentHub(ctx);   // none without an installation or hub
//
// Only the current-hub read exists so far; the hub's other operations join
// this class when the hub data services are built.
#pragma once

#include <memory>
#include <optional>

#include "base/ctx.h"
#include "base/error.h"
#include "models/records.h"

namespace brisol::repositories {
class HubRepository;
class InstallationRepository;
}  // namespace brisol::repositories
namespace brisol::eventmanager {
class HubServiceInterface;
}

namespace brisol::services {

// The current hub as its readers (the media service, snapshots, thumbnails)
// see it: the hub with its devices and hub channels, each hub channel with
// its hub profiles (camera profile loaded) and its camera channel (device
// and profiles loaded); deleted records left out. None when this
// installation has no record or no hub yet.
class CurrentHubReader {
 public:
  virtual ~CurrentHubReader() = default;
  virtual Result<std::optional<models::Hub>> GetCurrentHub(const Ctx& ctx) = 0;
};

class HubService : public CurrentHubReader {
 public:
  HubService(repositories::HubRepository* hub_repo, repositories::InstallationRepository* installation_repo)
      : hub_repo_(hub_repo), installation_repo_(installation_repo) {}

  Result<std::optional<models::Hub>> GetCurrentHub(const Ctx& ctx) override;

 private:
  repositories::HubRepository* hub_repo_;
  repositories::InstallationRepository* installation_repo_;
};

// The current hub as the recording manager reads it (its own one-operation
// interface); `hubs` must outlive the result.
std::shared_ptr<eventmanager::HubServiceInterface> NewRecordingManagerHubReader(CurrentHubReader& hubs);

}  // namespace brisol::services
