/*
 * Stamps one set of client headers on an outgoing header map. The request editor and direct
 * callers both end in ApplyToHeader, which writes the values that need no installation record
 * first and reads that record last, so an absent repository or a failed read costs only the
 * installation and user ids.
 */
#include "clients/middleware/standard_headers.h"

#include "base/uuid.h"
#include "buildinfo/buildinfo.h"
#include "repositories/account_repositories.h"

namespace brisol::middleware {

StandardHeaders::StandardHeaders(repositories::InstallationRepository* installation_repo,
                                 std::shared_ptr<TokenStore> tokens, std::string version)
    : installation_repo_(installation_repo), tokens_(std::move(tokens)), version_(std::move(version)) {}

void StandardHeaders::ApplyToHeader(const Ctx& ctx, httpclient::Header& header) const {
  SetNonEmpty(header, kHeaderAppVersion, version_);
  header.Set(kHeaderRequestID, NewUUID());
  if (tokens_) SetNonEmpty(header, kHeaderAccessToken, tokens_->Get());
  header.Set(kHeaderPlatform, std::string(kPlatformName));
  if (installation_repo_ == nullptr) return;
  auto installation = installation_repo_->Get(ctx);
  // Two layers: the outer test is for a failed read, the inner one for no stored record.
  if (!installation || !installation->has_value()) return;
  SetNonEmpty(header, kHeaderInstallationID, (*installation)->ID);
  if ((*installation)->UserID) SetNonEmpty(header, kHeaderUserID, *(*installation)->UserID);
}

httpclient::RequestEditorFn StandardHeaders::Editor() {
  // shared_from_this() needs an object already owned by a shared_ptr, as NewStandardHeaders makes
  // it; otherwise it throws std::bad_weak_ptr.
  return [self = shared_from_this()](const Ctx& ctx, httpclient::Request& request) -> Status {
    self->ApplyToHeader(ctx, request.header);
    return {};
  };
}

std::shared_ptr<StandardHeaders> NewStandardHeaders(repositories::InstallationRepository* installation_repo,
                                                    std::shared_ptr<TokenStore> tokens) {
  return std::make_shared<StandardHeaders>(installation_repo, std::move(tokens), std::string(buildinfo::Version()));
}

void SetNonEmpty(httpclient::Header& header, std::string_view name, std::string value) {
  if (!value.empty()) header.Set(name, std::move(value));
}

}  // namespace brisol::middleware
