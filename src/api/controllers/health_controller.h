// The open health probe: {"status": "ok", version, pid, uptime, start time,
// the platform web address}.
#pragma once

#include <chrono>
#include <string>

#include "api/router.h"

namespace brisol::controllers {

class HealthController {
 public:
  // Records now as the start time.
  explicit HealthController(std::string platform_web_url);
  void HandleHealth(api::Context& c) const;

 private:
  std::chrono::system_clock::time_point started_at_;
  int pid_;
  std::string platform_web_url_;
  std::string started_text_;
};

}  // namespace brisol::controllers
