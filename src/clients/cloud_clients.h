// The assembly of the cloud API clients with their middleware, as the
// application shell builds them at start-up:
//
//   auto cloud = clients::NewCloudClients({
//       .BackendURL = cfg.BackendURL, .PlatformURL = cfg.PlatformURL,
//       .HTTP = {.ProxymanEnabled = cfg.ProxymanEnabled},
//       .Installations = installation_repo, .InitialToken = stored_access_token,
//       .Provider = clients::AuthTokenProvider(auth_repo), .Updater = clients::AuthTokenUpdater(auth_repo)});
//   clients::SyncClient sync(cloud->Core());
//
//   client                 transport chain (outermost first)   client-wide editors
//   refresh-only core      RefreshOnlyDoer, LoggingDoer, HTTP   bearer
//   core                   RefreshDoer, LoggingDoer, HTTP       bearer, standard headers
//   platform               RefreshDoer, LoggingDoer, HTTP       bearer, standard headers
//
// One HTTP client, one LoggingDoer and one TokenStore serve all three; the
// two RefreshDoers share the token store and with it the single refresh in
// flight.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "clients/middleware/http_client.h"
#include "clients/middleware/logging_doer.h"
#include "clients/middleware/refresh_doer.h"
#include "clients/middleware/standard_headers.h"
#include "clients/middleware/token_store.h"

namespace brisol::core_api {
class ClientWithResponses;
}
namespace brisol::platform_api {
class ClientWithResponses;
}
namespace brisol::repositories {
class AuthRepository;
class InstallationRepository;
}  // namespace brisol::repositories

namespace brisol::clients {

struct CloudClientsOptions {
  std::string BackendURL;
  std::string PlatformURL;
  middleware::HTTPClientOptions HTTP;
  // May be null: no installation headers. Must outlive the clients.
  repositories::InstallationRepository* Installations = nullptr;
  // The access token the token store starts with (the stored one).
  std::string InitialToken;
  middleware::TokenProvider Provider;
  middleware::TokenUpdater Updater;
};

// Thread-safe: const after NewCloudClients; the clients it hands out serve every task.
class CloudClients {
 public:
  const std::shared_ptr<middleware::TokenStore>& Tokens() const { return tokens_; }
  const std::shared_ptr<middleware::StandardHeaders>& Headers() const { return headers_; }
  const std::shared_ptr<middleware::LoggingDoer>& Logging() const { return logging_; }
  const core_api::ClientWithResponses& Core() const { return *core_; }
  const platform_api::ClientWithResponses& Platform() const { return *platform_; }

 private:
  friend Result<CloudClients> NewCloudClients(const CloudClientsOptions& options);
  std::shared_ptr<middleware::TokenStore> tokens_;
  std::shared_ptr<middleware::StandardHeaders> headers_;
  std::shared_ptr<middleware::LoggingDoer> logging_;
  std::shared_ptr<core_api::ClientWithResponses> refresh_only_;
  std::shared_ptr<core_api::ClientWithResponses> core_;
  std::shared_ptr<platform_api::ClientWithResponses> platform_;
};

// Fails only for a base address the generated clients refuse.
Result<CloudClients> NewCloudClients(const CloudClientsOptions& options);

// The refresh layer's token functions over the stored Auth record.
// The provider gives the stored refresh and access tokens, two empty texts
// when the record is missing (debug "TokenProvider: Could not get current
// auth") or cannot be read (error "TokenProvider: Failed to get current
// auth: %v"), tag "app". The updater stores the new access token and, when
// not empty, the new refresh token; without a record it fails with "no
// existing auth record found". `auth_repo` must outlive the functions.
middleware::TokenProvider AuthTokenProvider(repositories::AuthRepository* auth_repo);
middleware::TokenUpdater AuthTokenUpdater(repositories::AuthRepository* auth_repo);

}  // namespace brisol::clients
