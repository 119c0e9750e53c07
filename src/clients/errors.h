// The fixed error values of the cloud wrappers, compared with Is() through
// any wrapping, and the platform's refusal of a workflow generation.
//
//   if (Is(err, clients::ErrNotSignedIn)) ...
//   if (auto* refusal = As<clients::PlatformRejectionError>(err)) show(refusal->Reason);
#pragma once

#include <string>

#include "base/error.h"
#include "clients/middleware/refresh_doer.h"

namespace brisol::clients {

inline constexpr ErrorKind ErrNotSignedIn{"not signed in to BriSol cloud"};
inline constexpr ErrorKind ErrInstallationNotRegistered{
    "hub installation is not registered to the signed-in BriSol cloud account"};
inline constexpr ErrorKind ErrPasswordResetNotAccepted{"password reset email not accepted"};
inline constexpr ErrorKind ErrAssetNotFound{"asset not found"};
// The refresh layer's value: the cloud refused the credentials or none are
// stored.
using middleware::ErrUnauthorized;

// The platform refused to generate a workflow: the reply's status and the
// trimmed, non-blank reason it gave. The error reads "platform rejected the
// request with status %d: %s"; find it with As<PlatformRejectionError>.
struct PlatformRejectionError : ErrorDetail {
  int Status = 0;
  std::string Reason;

  static Error Make(int status, std::string reason);
};

}  // namespace brisol::clients
