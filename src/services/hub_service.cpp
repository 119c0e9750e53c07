#include "services/hub_service.h"

#include "repositories/account_repositories.h"
#include "repositories/hub_repository.h"

namespace brisol::services {

Result<std::optional<models::Hub>> HubService::GetCurrentHub(const Ctx& ctx) {
  auto installation = installation_repo_->Get(ctx);
  if (!installation) return Unexpected(installation.error());
  if (!*installation) return std::optional<models::Hub>();
  auto hub = hub_repo_->GetByID(ctx, (*installation)->ID);
  if (!hub) {
    if (Is(hub.error(), kRecordNotFound)) return std::optional<models::Hub>();
    return Unexpected(hub.error());
  }
  return std::optional<models::Hub>(std::move(*hub));
}

}  // namespace brisol::services
