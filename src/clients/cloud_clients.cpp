/*
 * Builds the cloud clients from the bottom up and links token refresh to the stored sign-in
 * record. The token store and the logging transport come first, then a core client used for
 * refreshing, and last the core and platform clients, whose transports refresh through it. While
 * they run, the provider reads the stored tokens for a refresh and the updater writes the new ones
 * back. The first client that cannot be built ends the assembly, and nothing half-built is
 * returned.
 */
#include "clients/cloud_clients.h"

#include "clients/core_api/client.h"
#include "clients/platform_api/client.h"
#include "logger/logger.h"
#include "repositories/account_repositories.h"

namespace brisol::clients {

Result<CloudClients> NewCloudClients(const CloudClientsOptions& options) {
  CloudClients c;
  c.tokens_ = middleware::NewTokenStore(options.InitialToken);
  c.headers_ = middleware::NewStandardHeaders(options.Installations, c.tokens_);
  c.logging_ = middleware::NewLoggingHTTPDoer(options.HTTP);

  // This client's transport has no RefreshDoer, so a 401 on the refresh call itself cannot start
  // another refresh. It must exist before refresh_doer runs, since that lambda reads
  // c.refresh_only_ when called.
  auto refresh_only = core_api::NewClientWithResponses(
      options.BackendURL, {core_api::WithHTTPClient(std::make_shared<middleware::RefreshOnlyDoer>(c.logging_)),
                           core_api::WithRequestEditorFn(c.tokens_->BearerTokenEditor())});
  if (!refresh_only) return Unexpected(Wrap(refresh_only.error(), "refresh-only core client"));
  c.refresh_only_ = std::make_shared<core_api::ClientWithResponses>(std::move(*refresh_only));

  // Each call makes a separate RefreshDoer over the same logging transport and token store. The
  // lambda captures locals by reference and must not outlive this function.
  auto refresh_doer = [&] {
    return middleware::NewRefreshDoer(c.logging_, c.refresh_only_, c.tokens_, options.Provider, options.Updater);
  };
  auto core = core_api::NewClientWithResponses(
      options.BackendURL,
      {core_api::WithHTTPClient(refresh_doer()), core_api::WithRequestEditorFn(c.tokens_->BearerTokenEditor()),
       core_api::WithRequestEditorFn(c.headers_->Editor())});
  if (!core) return Unexpected(Wrap(core.error(), "core client"));
  c.core_ = std::make_shared<core_api::ClientWithResponses>(std::move(*core));

  auto platform = platform_api::NewClientWithResponses(
      options.PlatformURL,
      {platform_api::WithHTTPClient(refresh_doer()), platform_api::WithRequestEditorFn(c.tokens_->BearerTokenEditor()),
       platform_api::WithRequestEditorFn(c.headers_->Editor())});
  if (!platform) return Unexpected(Wrap(platform.error(), "platform client"));
  c.platform_ = std::make_shared<platform_api::ClientWithResponses>(std::move(*platform));
  return c;
}

middleware::TokenProvider AuthTokenProvider(repositories::AuthRepository* auth_repo) {
  return [auth_repo]() -> std::pair<std::string, std::string> {
    // The provider's signature has no context, so the read runs on the background one and is not
    // tied to the cancellation of a request.
    auto auth = auth_repo->Get(Ctx::Background());
    if (!auth) {
      logger::Error("app", "TokenProvider: Failed to get current auth: {}", auth.error());
      return {};
    }
    if (!auth->has_value()) {
      // Not signed in yet (a wrong first sign-in, a call before the first
      // sign-in): nothing to refresh, nothing wrong.
      logger::Debug("app", "TokenProvider: Could not get current auth");
      return {};
    }
    // A record with only one of the tokens still gives a pair, with empty text for the absent one.
    return {(*auth)->RefreshToken.value_or(""), (*auth)->AccessToken.value_or("")};
  };
}

middleware::TokenUpdater AuthTokenUpdater(repositories::AuthRepository* auth_repo) {
  return [auth_repo](const std::string& access_token, const std::string& refresh_token) -> Status {
    const Ctx ctx = Ctx::Background();
    auto auth = auth_repo->Get(ctx);
    if (!auth) {
      logger::Error("app", "TokenUpdater: Failed to get existing auth: {}", auth.error());
      return Unexpected(auth.error());
    }
    if (!auth->has_value()) {
      logger::Error("app", "TokenUpdater: No existing auth record found");
      return Unexpected(Error("no existing auth record found"));
    }
    // The stored record is copied and saved whole, so fields other than the tokens keep their
    // values.
    models::Auth record = **auth;
    record.AccessToken = access_token;
    // An empty refresh token means no replacement: the stored one stays and can serve the next
    // refresh.
    if (!refresh_token.empty()) record.RefreshToken = refresh_token;
    if (auto saved = auth_repo->Save(ctx, record); !saved) {
      logger::Error("app", "TokenUpdater: Failed to update auth: {}", saved.error());
      return Unexpected(saved.error());
    }
    return Ok();
  };
}

}  // namespace brisol::clients
