/*
 * Sends a request and, on a 401, obtains a new access token and sends a marked copy once. Do
 * decides whether to refresh and builds the resend; RefreshTokens makes the refresh call and
 * stores its result. The token store sits between the two, so that concurrent callers can share
 * one refresh.
 */
#include "clients/middleware/refresh_doer.h"

#include "clients/core_api/client.h"
#include "clients/core_api/records_json.h"
#include "clients/middleware/http_client.h"
#include "clients/middleware/standard_headers.h"
#include "logger/logger.h"

namespace brisol::middleware {
namespace {

constexpr std::string_view kTag = "http_refresh";

// The token a request carried in "Authorization: Bearer <token>"; empty for
// none.
std::string BearerOf(const httpclient::Request& request) {
  // The prefix match is case-sensitive; any other scheme gives an empty token, the same as a
  // missing header.
  std::string value = request.header.Get("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  return value.starts_with(kPrefix) ? value.substr(kPrefix.size()) : std::string();
}

}  // namespace

RefreshDoer::RefreshDoer(std::shared_ptr<httpclient::HttpRequestDoer> inner,
                         std::shared_ptr<core_api::ClientWithResponses> refresh_client,
                         std::shared_ptr<TokenStore> tokens, TokenProvider token_provider, TokenUpdater token_updater)
    : inner_(std::move(inner)),
      refresh_client_(std::move(refresh_client)),
      tokens_(std::move(tokens)),
      token_provider_(std::move(token_provider)),
      token_updater_(std::move(token_updater)) {}

Result<httpclient::Response> RefreshDoer::Do(const httpclient::Request& request) {
  auto response = inner_->Do(request);
  // Transport errors and replies other than 401 go straight back; only a refused token is worth a
  // refresh.
  if (!response || response->status_code != 401) return response;
  if (request.header.Get("X-Retried") == "true") return response;

  // Passes the token this request was refused with, along with the work to do if a refresh is
  // needed. The lambda captures the request by reference, so it may run only while the caller's
  // request is alive.
  auto token = tokens_->RefreshShared(request.ctx, BearerOf(request), [&] { return RefreshTokens(request.ctx); });
  // The caller gets the refresh error here in place of the original 401 reply.
  if (!token) return Unexpected(token.error());

  // The same request again: its headers (request id included) as they were,
  // the new token, and the mark that stops a second refresh.
  httpclient::Request retry = request;
  retry.header.Set("Authorization", "Bearer " + *token);
  SetNonEmpty(retry.header, kHeaderAccessToken, *token);
  retry.header.Set("X-Retried", "true");
  // Goes to the inner client, not back through Do, so a second 401 is returned and not handled
  // again.
  return inner_->Do(retry);
}

Result<std::string> RefreshDoer::RefreshTokens(const Ctx& ctx) {
  auto [refresh_token, access_token] = token_provider_ ? token_provider_() : std::pair<std::string, std::string>();
  // Fails only when both tokens are missing; with just one of them the refresh is still tried and
  // the server decides.
  if (refresh_token.empty() && access_token.empty()) {
    return Unexpected(Error(
        ErrUnauthorized, fmt::format("{}: 401 received and no tokens available for refresh", ErrUnauthorized.Text())));
  }
  logger::Info(kTag, "Got 401, attempting token refresh...");

  // The lambda gathers the failures of the call, the status and the decoding in one result, so
  // they share a single log line and a single error prefix below.
  auto refreshed = [&]() -> Result<core_api::TokenAuthenticationResultDto> {
    core_api::RefreshTokenRequestDto body{.AccessToken = access_token, .RefreshToken = refresh_token};
    auto reply = refresh_client_->PostApiAuthRefreshTokenWithResponse(ctx, body);
    if (!reply) return Unexpected(Wrap(reply.error(), "refresh request failed"));
    const int status = reply->StatusCode();
    // Only these two statuses carry the ErrUnauthorized kind. Others, such as 500, give a plain
    // error, so a caller can tell refused credentials from a refresh that failed for another
    // reason.
    if (status == 401 || status == 403) {
      return Unexpected(
          Error(ErrUnauthorized, fmt::format("{}: refresh failed with status {}: {}", ErrUnauthorized.Text(), status,
                                             ErrorBodyText(reply->Body))));
    }
    if (status != 200)
      return Unexpected(Errorf("refresh failed with status {}: {}", status, ErrorBodyText(reply->Body)));
    core_api::TokenAuthenticationResultDto result;
    if (auto decoded = core_api::DecodeReplyBody(reply->Body, result); !decoded) {
      return Unexpected(Wrap(decoded.error(), "failed to decode refresh response"));
    }
    return result;
  }();
  if (!refreshed) {
    logger::Error(kTag, "Token refresh failed: {}", refreshed.error());
    return Unexpected(Wrap(refreshed.error(), "failed to refresh access token"));
  }
  // A 200 reply can still lack the token; stopping here keeps an empty one from being stored.
  if (!refreshed->AccessToken || refreshed->AccessToken->empty()) {
    return Unexpected(Error("refresh token returned no access token"));
  }
  const std::string& new_access = *refreshed->AccessToken;
  if (token_updater_) {
    // A reply without a refresh token passes an empty text, which by the TokenUpdater contract
    // means there is no new one to store.
    if (auto stored = token_updater_(new_access, refreshed->RefreshToken.value_or("")); !stored) {
      return Unexpected(Wrap(stored.error(), "failed to persist refreshed tokens"));
    }
  }
  // Set comes after the updater has succeeded: if storing fails, this method leaves the token
  // store as it was and the request is not resent.
  tokens_->Set(new_access);
  logger::Info(kTag, "Token refresh successful, retrying original request");
  return new_access;
}

std::shared_ptr<RefreshDoer> NewRefreshDoer(std::shared_ptr<httpclient::HttpRequestDoer> inner,
                                            std::shared_ptr<core_api::ClientWithResponses> refresh_client,
                                            std::shared_ptr<TokenStore> tokens, TokenProvider token_provider,
                                            TokenUpdater token_updater) {
  return std::make_shared<RefreshDoer>(std::move(inner), std::move(refresh_client), std::move(tokens),
                                       std::move(token_provider), std::move(token_updater));
}

}  // namespace brisol::middleware
