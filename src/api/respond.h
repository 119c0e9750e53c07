// The answer shapes the local API shares: the generic message body
// {"message", "status", "code"}, the failure body {"error", "message"} and
// the answers of requests that reach no route.
#pragma once

#include <string_view>

namespace brisol::api {

class Context;

// {"message": message, "status": "success" | "error", "code": code}; the
// code is left out when empty.
void RespondMessage(Context& c, int status, std::string_view message, bool success, std::string_view code = {});
inline void RespondError(Context& c, int status, std::string_view message, std::string_view code = {}) {
  RespondMessage(c, status, message, false, code);
}
inline void RespondSuccess(Context& c, int status, std::string_view message) {
  RespondMessage(c, status, message, true);
}
// {"error": label, "message": message}.
void RespondErrorDTO(Context& c, int status, std::string_view label, std::string_view message);

// An unmatched request: under /api/ a 404 failure body, elsewhere the plain
// "404 page not found".
void NotFound(Context& c);
// Another method of a known /api/ path: 405 with "Allow".
void MethodNotAllowed(Context& c, std::string_view allow);

}  // namespace brisol::api
