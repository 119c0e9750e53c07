// Sign-in and command-line tokens: POST /auth/login, /auth/password/change,
// /auth/forgot-password, POST and DELETE /auth/cli-token.
//
// Failed sign-ins are counted per peer address: after five failures within
// a minute, the login and token routes answer 429 with "Retry-After" before
// any password is checked.
#pragma once

#include <memory>

#include "api/middlewares/auth.h"
#include "api/router.h"

namespace brisol::services {
class AuthServiceInterface;
}
namespace brisol::repositories {
class CliTokenRepository;
}

namespace brisol::controllers {

class AuthController {
 public:
  AuthController(services::AuthServiceInterface* auth_service, repositories::CliTokenRepository* cli_tokens,
                 std::shared_ptr<middlewares::LoginLimiter> limiter);

  void HandleLogin(api::Context& c);
  void HandlePasswordChange(api::Context& c);
  void HandleForgotPassword(api::Context& c);
  void HandleCreateCliToken(api::Context& c);
  void HandleRevokeCliToken(api::Context& c);

 private:
  services::AuthServiceInterface* auth_service_;
  repositories::CliTokenRepository* cli_tokens_;
  std::shared_ptr<middlewares::LoginLimiter> limiter_;
};

}  // namespace brisol::controllers
