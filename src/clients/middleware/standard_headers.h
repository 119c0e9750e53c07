// StandardHeaders: the client headers that the cloud API clients and both
// cloud sockets carry.
//
//   auto headers = middleware::NewStandardHeaders(installation_repo, tokens);
//   client options: WithRequestEditorFn(headers->Editor())
//   headers->ApplyToHeader(ctx, dial_headers);   // a socket's dial
//
// Set on every application, each replacing an earlier value:
//   "x-brisol-app-version"      the build's version, when it has one
//   "x-brisol-request-id"       a new random UUID
//   "x-brisol-access-token"     the token store's token, when known
//   "x-brisol-platform"         "linux"
//   "x-brisol-installation-id"  this installation's id, when stored
//   "x-brisol-user-id"          its user id, when stored and not empty
// The installation record is read anew each time; a failed read only leaves
// the last two out.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "clients/httpclient/http.h"
#include "clients/middleware/token_store.h"

namespace brisol::repositories {
class InstallationRepository;
}

namespace brisol::middleware {

inline constexpr std::string_view kHeaderAppVersion = "x-brisol-app-version";
inline constexpr std::string_view kHeaderRequestID = "x-brisol-request-id";
inline constexpr std::string_view kHeaderAccessToken = "x-brisol-access-token";
inline constexpr std::string_view kHeaderPlatform = "x-brisol-platform";
inline constexpr std::string_view kHeaderInstallationID = "x-brisol-installation-id";
inline constexpr std::string_view kHeaderUserID = "x-brisol-user-id";
// The platform value this hub reports.
inline constexpr std::string_view kPlatformName = "linux";

// Thread-safe: const after construction; the token comes from the TokenStore.
class StandardHeaders : public std::enable_shared_from_this<StandardHeaders> {
 public:
  // `installation_repo` may be null (no installation headers); it must
  // outlive the headers. `version` empty leaves the version header out.
  StandardHeaders(repositories::InstallationRepository* installation_repo, std::shared_ptr<TokenStore> tokens,
                  std::string version);

  void ApplyToHeader(const Ctx& ctx, httpclient::Header& header) const;
  // A request editor that applies the headers with the request's context;
  // never fails. The editor keeps these headers alive.
  httpclient::RequestEditorFn Editor();

 private:
  repositories::InstallationRepository* installation_repo_;
  std::shared_ptr<TokenStore> tokens_;
  std::string version_;
};

// With the build's version.
std::shared_ptr<StandardHeaders> NewStandardHeaders(repositories::InstallationRepository* installation_repo,
                                                    std::shared_ptr<TokenStore> tokens);

// Sets the header (replacing any value) only when `value` is not empty.
void SetNonEmpty(httpclient::Header& header, std::string_view name, std::string value);

}  // namespace brisol::middleware
