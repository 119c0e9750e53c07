// RTSPLoginChecker: asks a camera added by its stream address whether it
// takes a login, with one DESCRIBE of its stream (connecting included,
// bounded in time), on the caller's thread.
//
//   services::RTSPLoginChecker logins;
//   auto s = logins.CheckStreamLogin(ctx, "rtsp://10.0.0.5:554/live", "admin", password, true);
//   if (!s && Is(s.error(), services::ErrCameraLoginRefused)) ...
//
// Only an answer 401 or 403 to the DESCRIBE with the login is a refusal; any
// other answer (the description, a 404 for another path) means the camera
// took it or said nothing about it. No answer at all is the connection's
// error.
#pragma once

#include <chrono>

#include "services/hub/device_service.h"

namespace brisol::services {

// Thread-safe: const after construction; each check opens its own connection.
class RTSPLoginChecker : public StreamLoginChecker {
 public:
  explicit RTSPLoginChecker(std::chrono::milliseconds timeout = std::chrono::seconds(10)) : timeout_(timeout) {}

  Status CheckStreamLogin(const Ctx& ctx, const std::string& stream_url, const std::string& username,
                          const std::string& password, bool allow_basic) override;

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace brisol::services
