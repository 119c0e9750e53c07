// The answer shapes the local API shares: the generic message body
// {"message", "status", "code", "field", "values"}, the failure body
// {"error", "message", "code", "field", "values"} and the answers of
// requests that reach no route. "field" names the member of the request a
// refusal is about (its JSON key), so that a form can show the refusal
// beside that field; "code" and "values" say what is wrong with it, so that
// the form can say it in its own language ("message" is English).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisol {
class Error;
}

namespace brisol::api {

class Context;

// A refusal's values by name, as "values" carries them ({"min": "1"}).
using RefusalValues = std::vector<std::pair<std::string, std::string>>;

// {"message": message, "status": "success" | "error", "code": code, "field":
// field, "values": values}; the code, the field and the values are left out
// when empty.
void RespondMessage(Context& c, int status, std::string_view message, bool success, std::string_view code = {},
                    std::string_view field = {}, const RefusalValues& values = {});
inline void RespondError(Context& c, int status, std::string_view message, std::string_view code = {}) {
  RespondMessage(c, status, message, false, code);
}
inline void RespondSuccess(Context& c, int status, std::string_view message) {
  RespondMessage(c, status, message, true);
}
// A request refused for what it holds: 400 with `prefix` and the refusal's
// text as the message, and the member it names (models::FieldProblem) as
// "field", with what is wrong as "code" and "values" (for a page to word in
// its own language).
void RespondRefused(Context& c, const Error& err, std::string_view prefix = {});
// {"error": label, "message": message, "field": field, "code": code,
// "values": values}; the field, the code and the values are left out when
// empty.
void RespondErrorDTO(Context& c, int status, std::string_view label, std::string_view message,
                     std::string_view field = {}, std::string_view code = {}, const RefusalValues& values = {});
// 400 {"error": label, ...} for a refusal of one field (models::FieldProblem),
// as RespondRefused says it.
void RespondRefusedDTO(Context& c, std::string_view label, const Error& err);

// An unmatched request: under /api/ a 404 failure body, elsewhere the plain
// "404 page not found".
void NotFound(Context& c);
// Another method of a known /api/ path: 405 with "Allow".
void MethodNotAllowed(Context& c, std::string_view allow);

}  // namespace brisol::api
