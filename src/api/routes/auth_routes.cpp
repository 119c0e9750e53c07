/*
 * Registers the sign-in, password and command-line token routes under /auth, and supplies the
 * guarded group on which the endpoint routes are built too. Two groups share the /auth prefix: one
 * has just the middleware v1 already carries, the other adds the bearer check, so the group a
 * route is registered on decides whether it needs a token. One controller serves all these
 * handlers; each captures a shared_ptr to it, which keeps it alive after registration returns.
 */
#include <memory>

#include "api/controllers/auth_controller.h"
#include "api/middlewares/auth.h"
#include "api/middlewares/middlewares.h"
#include "api/routes/routes.h"

namespace brisol::routes {

// Use works on the sub-group alone, so v1 itself stays open. The check is in place before g is
// returned because middleware reaches only routes registered after it.
api::Group GuardedGroup(api::Group& v1, std::string_view path, const api::Deps& deps) {
  api::Group g = v1.Sub(path);
  g.Use(api::middlewares::AuthMiddleware(deps.CliTokenRepo, deps.AuthRepo, {.StoreVersion = deps.StoreVersion}));
  // Affects the documentation only; the Use call above is what refuses requests.
  g.SetSecured(true);
  return g;
}

void RegisterAuthRoutes(api::Group& v1, const api::Deps& deps) {
  // Either one missing leaves out the whole set, including routes that would need just the other.
  if (!deps.AuthService || !deps.CliTokenRepo) return;
  // The limiters are made once, at registration, and live as long as the controller, so their
  // state carries over from one request to the next.
  auto ctl = std::make_shared<controllers::AuthController>(
      deps.AuthService, deps.CliTokenRepo, std::make_shared<api::middlewares::LoginLimiter>(),
      std::make_shared<api::middlewares::LoginLimiter>(controllers::kPasswordResetLimit,
                                                       controllers::kPasswordResetWindow));
  api::Group open = v1.Sub("/auth");
  open.POST("/login",
            [ctl](api::Context& c) {
              api::middlewares::TagSource(c, "ui");
              ctl->HandleLogin(c);
            },
            {.Tag = "auth",
             .Summary = "Sign in locally",
             .Description = "Returns a session token for the web interface. Five failed attempts from one address "
                            "within a minute are answered 429 with Retry-After.",
             .Body = "LoginDTO",
             .Answers = {{200, "LoginResponseDTO"}, {400, "ResponseDTO"}, {401, "ResponseDTO"}, {429, "ResponseDTO"}}},
            // A first sign-in, and every right one (its token refresh), asks
            // the cloud.
            {.Long = true});
  open.POST("/forgot-password", [ctl](api::Context& c) { ctl->HandleForgotPassword(c); },
            {.Tag = "auth",
             .Summary = "Request a password reset e-mail",
             .Description = "Five requests from one address within 15 minutes; more are answered 429 with "
                            "Retry-After.",
             .Body = "ForgotPasswordDTO",
             .Answers = {{204, ""}, {400, "ErrorDTO"}, {429, "ErrorDTO"}, {502, "ErrorDTO"}}},
            {.Long = true});
  open.POST(
      "/cli-token",
      [ctl](api::Context& c) {
        api::middlewares::TagSource(c, "cli");
        ctl->HandleCreateCliToken(c);
      },
      {.Tag = "auth",
       .Summary = "Issue a command-line token",
       .Description = "The token is shown once; the hub keeps only its SHA-256.",
       .Body = "CliTokenRequestDTO",
       .Answers =
           {{200, "CliTokenResponseDTO"}, {400, "ErrorDTO"}, {401, "ErrorDTO"}, {429, "ErrorDTO"}, {500, "ErrorDTO"}}},
      // The first user's sign-in asks the cloud.
      {.Long = true});

  // Made from v1 and not from open, so the routes above keep working without a token.
  api::Group guarded = GuardedGroup(v1, "/auth", deps);
  guarded.POST("/password/change", [ctl](api::Context& c) { ctl->HandlePasswordChange(c); },
               {.Tag = "auth",
                .Summary = "Change the local password",
                .Body = "PasswordChangeDTO",
                .Answers = {{200, "ResponseDTO"}, {400, "ResponseDTO"}, {401, "object"}, {500, "ResponseDTO"}}},
               // The cloud changes it first.
               {.Long = true});
  guarded.DELETE("/cli-token", [ctl](api::Context& c) { ctl->HandleRevokeCliToken(c); },
                 {.Tag = "auth",
                  .Summary = "Revoke the command-line token of this request",
                  .Answers = {{200, "ResponseDTO"}, {400, "ResponseDTO"}, {401, "object"}, {500, "ResponseDTO"}}});
}

}  // namespace brisol::routes
