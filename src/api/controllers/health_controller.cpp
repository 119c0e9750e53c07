/*
 * Answers the health probe from a JSON text that is cached under the lock and rebuilt when the
 * uptime in whole seconds differs from the cached one.
 */
#include "api/controllers/health_controller.h"

#include <unistd.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "api/dtos/dtos.h"
#include "buildinfo/buildinfo.h"

namespace brisol::controllers {

HealthController::HealthController(std::string platform_web_url)
    : started_at_(std::chrono::system_clock::now()), pid_(::getpid()), platform_web_url_(std::move(platform_web_url)) {
  const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(started_at_);
  started_text_ = fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", fmt::gmtime(std::chrono::system_clock::to_time_t(secs)));
}

void HealthController::HandleHealth(api::Context& c) const {
  const int64_t uptime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - started_at_).count();
  std::string answer;
  {
    MutexLock lock(mu_);
    // The -1 it starts from makes the first probe, at uptime 0, encode. Comparing with != also
    // encodes anew when the system clock is set back.
    if (uptime != encoded_uptime_) {
      dtos::HealthDTO h;
      h.Status = "ok";
      h.Version = std::string(buildinfo::Version());
      h.Pid = pid_;
      h.UptimeSeconds = uptime;
      h.StartedAt = started_text_;
      h.PlatformWebURL = platform_web_url_;
      encoded_ = dtos::Encode(h);
      encoded_uptime_ = uptime;
    }
    // Copied under the lock, so that the answer is sent without holding it.
    answer = encoded_;
  }
  c.RawJSON(200, std::move(answer));
}

}  // namespace brisol::controllers
