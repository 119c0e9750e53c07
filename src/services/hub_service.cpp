/*
 * Finds the current hub by reading the installation record and then the hub stored under the same
 * id. A small adapter passes that read on to the recording manager through the manager's own
 * interface.
 */
#include "services/hub_service.h"

#include "eventmanager/recording_manager.h"
#include "repositories/account_repositories.h"
#include "repositories/hub_repository.h"

namespace brisol::services {

namespace {

class RecordingManagerHubReader : public eventmanager::HubServiceInterface {
 public:
  explicit RecordingManagerHubReader(CurrentHubReader& hubs) : hubs_(hubs) {}
  Result<std::optional<models::Hub>> GetCurrentHub(const Ctx& ctx) override { return hubs_.GetCurrentHub(ctx); }

 private:
  CurrentHubReader& hubs_;
};

}  // namespace

std::shared_ptr<eventmanager::HubServiceInterface> NewRecordingManagerHubReader(CurrentHubReader& hubs) {
  return std::make_shared<RecordingManagerHubReader>(hubs);
}

Result<std::optional<models::Hub>> HubService::GetCurrentHub(const Ctx& ctx) {
  auto installation = installation_repo_->Get(ctx);
  if (!installation) return Unexpected(installation.error());
  if (!*installation) return std::optional<models::Hub>();
  auto hub = hub_repo_->GetByID(ctx, (*installation)->ID);
  if (!hub) {
    // Before a hub is created this lookup ends in kRecordNotFound, which becomes an empty result;
    // other failures stay errors, so callers can tell "no hub yet" from "could not read".
    if (Is(hub.error(), kRecordNotFound)) return std::optional<models::Hub>();
    return Unexpected(hub.error());
  }
  return std::optional<models::Hub>(std::move(*hub));
}

}  // namespace brisol::services
