// The route registrars of the local API: each builds its controller from
// the dependencies, creates its sub-group on /api/v1, attaches the bearer
// check where the group needs one and registers its routes in order.
#pragma once

#include "api/api_server.h"
#include "api/router.h"

namespace brisol::routes {

// Every group, in the order of registration.
void RegisterAPIRoutes(api::Group& v1, const api::Deps& deps);

void RegisterHealthRoutes(api::Group& v1, const api::Deps& deps);
void RegisterAuthRoutes(api::Group& v1, const api::Deps& deps);
void RegisterDevicesRoutes(api::Group& v1, const api::Deps& deps);
void RegisterChannelsRoutes(api::Group& v1, const api::Deps& deps);
void RegisterHubsRoutes(api::Group& v1, const api::Deps& deps);
void RegisterHubChannelsRoutes(api::Group& v1, const api::Deps& deps);
void RegisterHubProfilesRoutes(api::Group& v1, const api::Deps& deps);
void RegisterProfilesRoutes(api::Group& v1, const api::Deps& deps);
void RegisterGroupsRoutes(api::Group& v1, const api::Deps& deps);

// A sub-group of `v1` behind a fresh bearer check.
api::Group GuardedGroup(api::Group& v1, std::string_view path, const api::Deps& deps);

}  // namespace brisol::routes
