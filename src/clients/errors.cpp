/*
 * Each factory pairs the text an error shows with a shared typed detail that callers can look up
 * later.
 */
#include "clients/errors.h"

#include <fmt/format.h>

namespace brisol::clients {

Error PlatformRejectionError::Make(int status, std::string reason) {
  auto detail = std::make_shared<PlatformRejectionError>();
  detail->Status = status;
  detail->Reason = std::move(reason);
  // The reason was moved into the detail above, so the text must read it from there.
  std::string message = fmt::format("platform rejected the request with status {}: {}", status, detail->Reason);
  return Error::WithDetail(std::move(message), std::move(detail));
}

Error CloudRefusalError::Make(std::string text, int status, std::string message) {
  return Error::WithDetail(std::move(text), std::make_shared<CloudRefusalError>(status, std::move(message)));
}

}  // namespace brisol::clients
