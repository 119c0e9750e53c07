// The open health probe: {"status": "ok", version, pid, uptime, start time,
// the platform web address}.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "api/router.h"
#include "base/thread_annotations.h"

namespace brisol::controllers {

// Thread-safe: the encoded answer under `mu_`; handlers run on any request thread.
class HealthController {
 public:
  // Records now as the start time.
  explicit HealthController(std::string platform_web_url);
  void HandleHealth(api::Context& c) const;

 private:
  // Set by the constructor; read-only afterwards.
  std::chrono::system_clock::time_point started_at_;
  int pid_;
  std::string platform_web_url_;
  std::string started_text_;
  // The answer changes only with the uptime's second: it is encoded once a
  // second, not for every probe.
  mutable Mutex mu_;
  mutable int64_t encoded_uptime_ GUARDED_BY(mu_) = -1;
  mutable std::string encoded_ GUARDED_BY(mu_);
};

}  // namespace brisol::controllers
