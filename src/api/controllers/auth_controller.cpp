/*
 * Answers sign-in, password and command-line token requests on top of the account service. Sign-in
 * and token creation follow the same order and share one attempt limiter: ask whether the address
 * must wait, decode the body, take an attempt, check the credentials, then report success to the
 * limiter. Tries on either route therefore count together, while password reset mails have a
 * limiter of their own. Two further limiters only thin out log lines and never change an answer.
 * Command-line tokens are stored as hashes, and revoking one hashes the presented token again to
 * find its record.
 */
#include "api/controllers/auth_controller.h"

#include <openssl/rand.h>

#include "api/dtos/dtos.h"
#include "api/middlewares/middlewares.h"
#include "api/respond.h"
#include "base/encoding.h"
#include "base/repeat_limiter.h"
#include "clients/errors.h"
#include "logger/logger.h"
#include "repositories/account_repositories.h"
#include "services/account/auth_service.h"

namespace brisol::controllers {

namespace {

constexpr std::string_view kTag = "auth_controller";
// Sent with both refusals of sign-in and token creation, so the client cannot tell which of the
// two limiter checks stopped it.
constexpr std::string_view kTooMany = "too many failed sign-in attempts, try again later";
constexpr std::string_view kTooManyResets = "too many password reset requests, try again later";

}  // namespace

// The handlers use all four without testing for null, so each must be given. The attempt limiters
// are shared pointers, so other holders can count against the same ones.
AuthController::AuthController(services::AuthServiceInterface* auth_service,
                               repositories::CliTokenRepository* cli_tokens,
                               std::shared_ptr<api::middlewares::LoginLimiter> limiter,
                               std::shared_ptr<api::middlewares::LoginLimiter> reset_limiter)
    : auth_service_(auth_service),
      cli_tokens_(cli_tokens),
      limiter_(std::move(limiter)),
      reset_limiter_(std::move(reset_limiter)) {}

void AuthController::HandleLogin(api::Context& c) {
  // The route needs no token: a flood of requests is told a line a minute
  // with a count and the peers, not a line each.
  if (auto v = requests_.Note("login", c.ClientIP()); v.emit) {
    logger::Info(kTag, "Login request received - Method: {}, Path: {}{}", c.Method(), c.Path(),
                 RepeatLimiter::Suffix(v, requests_.Period()));
  }
  // Set before the first possible return, so refusals carry these headers as well as the answer
  // with the token.
  api::middlewares::SetNoCacheHeaders(c);
  // Asked before the body is decoded, so an address that has to wait costs no parsing.
  if (auto wait = limiter_->RetryAfter(c.ClientIP())) {
    c.SetHeader("Retry-After", std::to_string(*wait));
    return api::RespondError(c, 429, kTooMany);
  }
  auto body = dtos::Decode<dtos::LoginDTO>(c.Body());
  if (!body) {
    // The prefix keeps unreadable bodies apart from refused sign-ins in the shared limiter, and
    // the error text in the key gives each kind of error its own count.
    if (auto v = refusals_.Note("body\n" + body.error().Message(), c.ClientIP()); v.emit) {
      logger::Warning(kTag, "Failed to bind login request: {}{}", body.error().Message(),
                      RepeatLimiter::Suffix(v, refusals_.Period()));
    }
    return api::RespondError(c, 400, "Invalid request body: " + body.error().Message());
  }
  // Taken after decoding, so a malformed body uses up no attempt, and before the password is
  // checked, so requests arriving together cannot all slip past the earlier question and be tried
  // uncounted.
  if (auto wait = limiter_->Take(c.ClientIP())) {
    c.SetHeader("Retry-After", std::to_string(*wait));
    return api::RespondError(c, 429, kTooMany);
  }
  auto token = auth_service_->LocalLogin(c.RequestCtx(), body->Email, body->Password);
  if (!token) {
    // A refused sign-in is one line, without the e-mail or the password;
    // a flood of them (from many addresses) a line a minute with a count.
    if (auto v = refusals_.Note(token.error().Message()); v.emit) {
      logger::Warning(kTag, "Login refused for {}: {}{}", c.ClientIP(), token.error().Message(),
                      RepeatLimiter::Suffix(v.held_back, refusals_.Period()));
    }
    return api::RespondError(c, 401, token.error().Message());
  }
  // Reached only with correct credentials; it tells the limiter that the attempt taken above was
  // not a failed one.
  limiter_->Succeeded(c.ClientIP());
  c.RawJSON(200, dtos::Encode(dtos::LoginResponseDTO{.AccessToken = *token}));
}

void AuthController::HandlePasswordChange(api::Context& c) {
  auto body = dtos::Decode<dtos::PasswordChangeDTO>(c.Body());
  if (!body) {
    logger::Error(kTag, "Failed to bind password change request: {}", body.error().Message());
    return api::RespondRefused(c, body.error(), "Invalid request body: ");
  }
  if (auto st = auth_service_->ChangePassword(c.RequestCtx(), body->CurrentPassword, body->NewPassword); !st) {
    const Error& err = st.error();
    logger::Error(kTag, "Failed to change password: {}", err.Message());
    // Tested first because this refusal belongs to one input: the answer names "newPassword", so a
    // client can show the message at that field.
    if (Is(err, services::ErrNewPasswordRefused)) {
      return api::RespondMessage(c, 400, err.Message(), false, {}, "newPassword");
    }
    // The cloud said no to the request (a wrong current password): its status
    // and its words. Its 401 is about the hub's own cloud sign-in, not the
    // caller's token, and stays a failure of ours like its 5xx.
    if (const auto* refusal = As<clients::CloudRefusalError>(err); refusal && refusal->Status != 401) {
      // A refusal with status 422 and a message, for example, is passed on as that 422 with that
      // message; an empty message gets the general sentence.
      return api::RespondError(c, refusal->Status,
                               refusal->Message.empty() ? "Failed to change password" : refusal->Message);
    }
    return api::RespondError(c, 500, "Failed to change password");
  }
  api::RespondSuccess(c, 200, "Password changed successfully");
}

void AuthController::HandleForgotPassword(api::Context& c) {
  auto body = dtos::Decode<dtos::ForgotPasswordDTO>(c.Body());
  // Refused before an attempt is taken, so a mistyped address does not count against the caller.
  if (!body) return api::RespondErrorDTO(c, 400, "Bad Request", "a valid email is required");
  // Each request sends an e-mail through the cloud: counted whatever the
  // cloud answers.
  if (auto wait = reset_limiter_->Take(c.ClientIP())) {
    c.SetHeader("Retry-After", std::to_string(*wait));
    return api::RespondErrorDTO(c, 429, "Too Many Requests", kTooManyResets);
  }
  if (auto st = auth_service_->SendPasswordResetEmail(c.RequestCtx(), body->Email); !st) {
    logger::Error(kTag, "Failed to request a password reset: {}", st.error().Message());
    return api::RespondErrorDTO(c, 502, "Bad Gateway", "could not request a password reset email, try again later");
  }
  // Success has no body: the caller learns only that the request went through.
  c.Status(204);
}

void AuthController::HandleCreateCliToken(api::Context& c) {
  api::middlewares::SetNoCacheHeaders(c);
  if (auto wait = limiter_->RetryAfter(c.ClientIP())) {
    c.SetHeader("Retry-After", std::to_string(*wait));
    return api::RespondErrorDTO(c, 429, "Too Many Requests", kTooMany);
  }
  auto body = dtos::Decode<dtos::CliTokenRequestDTO>(c.Body());
  if (!body) return api::RespondErrorDTO(c, 400, "Bad Request", "invalid request body: " + body.error().Message());
  if (auto wait = limiter_->Take(c.ClientIP())) {
    c.SetHeader("Retry-After", std::to_string(*wait));
    return api::RespondErrorDTO(c, 429, "Too Many Requests", kTooMany);
  }
  // Checks the e-mail and password without obtaining an access token, since this route makes its
  // own kind of token.
  if (auto st = auth_service_->VerifyCredentials(c.RequestCtx(), body->Email, body->Password); !st) {
    if (auto v = refusals_.Note("cli\n" + st.error().Message()); v.emit) {
      logger::Warning(kTag, "Command-line token refused for {}: {}{}", c.ClientIP(), st.error().Message(),
                      RepeatLimiter::Suffix(v.held_back, refusals_.Period()));
    }
    // The exact reason is only logged; the caller always reads the same words, unlike in
    // HandleLogin, which passes the service's message on.
    return api::RespondErrorDTO(c, 401, "Unauthorized", "invalid credentials");
  }
  // Comes before the token is made, so a failure to generate or store it is not held against a
  // caller whose password was right.
  limiter_->Succeeded(c.ClientIP());
  unsigned char bytes[32];
  // RAND_bytes returns 1 only on success; with any other result the buffer must not become a
  // token.
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
    return api::RespondErrorDTO(c, 500, "Internal", "token generation failed");
  }
  // The length is passed along because random bytes may contain zeros, which would end a C string
  // early. 32 bytes become 64 hex digits, so with the prefix a token has 69 characters.
  const std::string token = "brsc_" + HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof(bytes)));
  models::CliToken record;
  // The hash covers the whole token, prefix included. HandleRevokeCliToken hashes the whole bearer
  // text too, and the two must stay alike or a token could no longer be found.
  record.TokenHash = api::middlewares::SHA256Hex(token);
  record.Name = body->Name.empty() ? "cli" : body->Name;
  if (auto st = cli_tokens_->Create(c.RequestCtx(), record); !st) {
    logger::Error(kTag, "Failed to store CLI token: {}", st.error().Message());
    return api::RespondErrorDTO(c, 500, "Internal", "failed to store token");
  }
  // Sent only once the record is stored, so a client never receives a token the hub does not know.
  // The plain text is not kept in the record and cannot be shown again.
  c.RawJSON(200, dtos::Encode(dtos::CliTokenResponseDTO{.Token = token}));
}

// The token to delete is the one the request itself carries, so a caller can revoke only a token
// it holds.
void AuthController::HandleRevokeCliToken(api::Context& c) {
  const auto token = api::middlewares::BearerToken(c);
  if (!token) return api::RespondError(c, 400, "missing bearer token");
  // Only command-line tokens have a record to delete here; another kind is refused rather than
  // reported as revoked.
  if (!api::middlewares::IsCLIToken(*token)) return api::RespondError(c, 400, "only CLI tokens can be revoked here");
  if (auto st = cli_tokens_->DeleteByHash(c.RequestCtx(), api::middlewares::SHA256Hex(*token)); !st) {
    logger::Error(kTag, "Failed to revoke CLI token: {}", st.error().Message());
    return api::RespondError(c, 500, "failed to revoke token");
  }
  api::RespondSuccess(c, 200, "token revoked");
}

}  // namespace brisol::controllers
