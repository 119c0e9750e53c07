#include <memory>

#include "api/controllers/health_controller.h"
#include "api/routes/routes.h"

namespace brisol::routes {

void RegisterHealthRoutes(api::Group& v1, const api::Deps& deps) {
  auto controller = std::make_shared<controllers::HealthController>(deps.PlatformWebURL);
  v1.GET("/health", [controller](api::Context& c) { controller->HandleHealth(c); },
         {.Tag = "health",
          .Summary = "Health probe",
          .Description = "Answers without a token: status, version, process id, uptime and start time.",
          .Answers = {{200, "HealthDTO"}},
          .Security = false},
         // Answered on the network thread: the probe must stay cheap and
         // answer while every handler thread is busy.
         {.Inline = true});
}

}  // namespace brisol::routes
