/*
 * Fills the API group by running each registrar on it with the same dependencies, then the extra
 * ones.
 */
#include "api/routes/routes.h"

namespace brisol::routes {

void RegisterAPIRoutes(api::Group& v1, const api::Deps& deps) {
  RegisterHealthRoutes(v1, deps);
  RegisterAuthRoutes(v1, deps);
  RegisterDevicesRoutes(v1, deps);
  RegisterChannelsRoutes(v1, deps);
  RegisterHubsRoutes(v1, deps);
  RegisterHubChannelsRoutes(v1, deps);
  RegisterHubProfilesRoutes(v1, deps);
  RegisterProfilesRoutes(v1, deps);
  RegisterGroupsRoutes(v1, deps);
  // Extras receive only the group, so any bearer check is theirs to attach.
  for (const auto& extra : deps.ExtraRoutes) extra(v1);
}

}  // namespace brisol::routes
