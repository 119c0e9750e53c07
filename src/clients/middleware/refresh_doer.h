// RefreshDoer: answers a 401 with one token refresh and one resend.
//
//   auto refresh_client = core_api::NewClientWithResponses(backend, {
//       core_api::WithHTTPClient(std::make_shared<RefreshOnlyDoer>(logging)),
//       core_api::WithRequestEditorFn(tokens->BearerTokenEditor())});
//   auto doer = NewRefreshDoer(logging, refresh_client, tokens, provider, updater);
//
// A 401 to a request not marked "X-Retried: true" refreshes the token pair
// through the refresh-only core client, stores it (TokenUpdater, then the
// token store) and sends a copy of the request once more: same body, same
// headers (the same "x-brisol-request-id" among them), the new bearer and
// "x-brisol-access-token", and "X-Retried: true". Whatever the resend gets,
// a second 401 included, goes back to the caller. Requests that meet a 401
// together share one refresh call (TokenStore::RefreshShared): the others
// wait for it and resend with its token, or fail with its error.
//
// Failures after a 401 (log tag "http_refresh"):
//   no tokens stored        "unauthorized: 401 received and no tokens available for refresh"
//   refresh refused (401/403) "failed to refresh access token: unauthorized: refresh failed with status 401: <body>"
//   other refresh failures  "failed to refresh access token: refresh request failed: ..." and the like
//   no access token         "refresh token returned no access token"
//   storing failed          "failed to persist refreshed tokens: ..."
// Is(err, ErrUnauthorized) holds for the first two through any wrapping.
// Tokens never appear in a log line or an error text; reply bodies in
// errors pass ErrorBodyText.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "clients/httpclient/http.h"
#include "clients/middleware/token_store.h"

namespace brisol::core_api {
class ClientWithResponses;
}

namespace brisol::middleware {

// The cloud refused the credentials, or none are stored.
inline constexpr ErrorKind ErrUnauthorized{"unauthorized"};

// The stored refresh token and access token, in that order; empty texts for
// what is missing. Never fails.
using TokenProvider = std::function<std::pair<std::string, std::string>()>;
// Stores a new access token and, when not empty, a new refresh token.
using TokenUpdater = std::function<Status(const std::string& access_token, const std::string& refresh_token)>;

// Thread-safe: const after construction; concurrent refreshes meet in the TokenStore.
class RefreshDoer final : public httpclient::HttpRequestDoer {
 public:
  RefreshDoer(std::shared_ptr<httpclient::HttpRequestDoer> inner,
              std::shared_ptr<core_api::ClientWithResponses> refresh_client, std::shared_ptr<TokenStore> tokens,
              TokenProvider token_provider, TokenUpdater token_updater);

  Result<httpclient::Response> Do(const httpclient::Request& request) override;

 private:
  // One refresh call with the stored tokens; the new access token.
  Result<std::string> RefreshTokens(const Ctx& ctx);

  std::shared_ptr<httpclient::HttpRequestDoer> inner_;
  std::shared_ptr<core_api::ClientWithResponses> refresh_client_;
  std::shared_ptr<TokenStore> tokens_;
  TokenProvider token_provider_;
  TokenUpdater token_updater_;
};

std::shared_ptr<RefreshDoer> NewRefreshDoer(std::shared_ptr<httpclient::HttpRequestDoer> inner,
                                            std::shared_ptr<core_api::ClientWithResponses> refresh_client,
                                            std::shared_ptr<TokenStore> tokens, TokenProvider token_provider,
                                            TokenUpdater token_updater);

}  // namespace brisol::middleware
