// Sign-in and command-line tokens: POST /auth/login, /auth/password/change,
// /auth/forgot-password, POST and DELETE /auth/cli-token.
//
// Failed sign-ins are counted per peer address: after five failures within
// a minute, the login and token routes answer 429 with "Retry-After" before
// any password is checked. Each attempt counts from its start until it
// succeeds, so five checked at once are the most an address gets. Password reset e-mails, which the route asks of
// the cloud without a token, are limited per peer address the same way
// (five within 15 minutes, every request counted).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "api/middlewares/auth.h"
#include "api/router.h"
#include "base/repeat_limiter.h"

namespace brisol::services {
class AuthServiceInterface;
}
namespace brisol::repositories {
class CliTokenRepository;
}

namespace brisol::controllers {

// Thread-safe: the limiters and repeat counts guard themselves; handlers run on any request thread.
class AuthController {
 public:
  AuthController(services::AuthServiceInterface* auth_service, repositories::CliTokenRepository* cli_tokens,
                 std::shared_ptr<api::middlewares::LoginLimiter> limiter,
                 std::shared_ptr<api::middlewares::LoginLimiter> reset_limiter);

  void HandleLogin(api::Context& c);
  void HandlePasswordChange(api::Context& c);
  void HandleForgotPassword(api::Context& c);
  void HandleCreateCliToken(api::Context& c);
  void HandleRevokeCliToken(api::Context& c);

 private:
  services::AuthServiceInterface* auth_service_;
  repositories::CliTokenRepository* cli_tokens_;
  std::shared_ptr<api::middlewares::LoginLimiter> limiter_;
  std::shared_ptr<api::middlewares::LoginLimiter> reset_limiter_;
  RepeatLimiter refusals_;  // refused sign-ins, by reason
  RepeatLimiter requests_;  // sign-in requests
};

// The limit of password reset requests per peer address.
inline constexpr size_t kPasswordResetLimit = 5;
inline constexpr std::chrono::seconds kPasswordResetWindow{15 * 60};

}  // namespace brisol::controllers
