// The fixed error values of the cloud wrappers, compared with Is() through
// any wrapping, the platform's refusal of a workflow generation and the
// core API's refusal of a request.
//
//   if (Is(err, clients::ErrNotSignedIn)) ...
//   if (auto* refusal = As<clients::PlatformRejectionError>(err)) show(refusal->Reason);
#pragma once

#include <string>

#include "base/error.h"
#include "clients/httpclient/http.h"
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

// The cloud refused a request with a 4xx status: the status and the words
// its error body gave ("errorMessage", else a problem's "detail" or
// "title"), empty when it gave none. The error reads in the wrapper's own
// wording; find the refusal with As<CloudRefusalError> to hand the caller
// the cloud's answer.
// As<httpclient::StatusError> finds it too.
struct CloudRefusalError : httpclient::StatusError {
  CloudRefusalError(int status, std::string message) : StatusError(status), Message(std::move(message)) {}
  std::string Message;

  static Error Make(std::string text, int status, std::string message);
};

}  // namespace brisol::clients
