/*
 * Builds the JSON answers for messages, failures and unmatched requests and stores them in the
 * Context. The two body shapes share AddRefusal, and the Refused variants take code, field and
 * values from the error before handing over to the plain ones. None of them aborts the chain, so a
 * middleware that refuses a request must also call Abort().
 */
#include "api/respond.h"

#include <nlohmann/json.hpp>

#include "api/router.h"
#include "models/field_checks.h"

namespace brisol::api {

namespace {

// Appends after the keys already set; ordered_json keeps insertion order, so the refusal's members
// come last in the body.
void AddRefusal(nlohmann::ordered_json& body, std::string_view code, std::string_view field,
                const RefusalValues& values) {
  if (!code.empty()) body["code"] = code;
  if (!field.empty()) body["field"] = field;
  if (!values.empty()) {
    auto& out = body["values"] = nlohmann::ordered_json::object();
    for (const auto& [name, value] : values) out[name] = value;
  }
}

}  // namespace

void RespondMessage(Context& c, int status, std::string_view message, bool success, std::string_view code,
                    std::string_view field, const RefusalValues& values) {
  nlohmann::ordered_json body;
  body["message"] = message;
  body["status"] = success ? "success" : "error";
  AddRefusal(body, code, field, values);
  c.JSON(status, body);
}

void RespondRefused(Context& c, const Error& err, std::string_view prefix) {
  const models::FieldProblem* refusal = models::RefusalOf(err);
  // An error that carries no field problem still gets its 400, with the message alone.
  if (refusal == nullptr) return RespondMessage(c, 400, std::string(prefix) + err.Message(), false);
  RespondMessage(c, 400, std::string(prefix) + err.Message(), false, refusal->Code, refusal->Field, refusal->Values);
}

void RespondErrorDTO(Context& c, int status, std::string_view label, std::string_view message, std::string_view field,
                     std::string_view code, const RefusalValues& values) {
  nlohmann::ordered_json body;
  body["error"] = label;
  body["message"] = message;
  AddRefusal(body, code, field, values);
  c.JSON(status, body);
}

void RespondRefusedDTO(Context& c, std::string_view label, const Error& err) {
  const models::FieldProblem* refusal = models::RefusalOf(err);
  if (refusal == nullptr) return RespondErrorDTO(c, 400, label, err.Message());
  RespondErrorDTO(c, 400, label, err.Message(), refusal->Field, refusal->Code, refusal->Values);
}

void NotFound(Context& c) {
  // Clients of the API parse JSON, so its unknown paths get the failure body rather than plain
  // text.
  if (c.Path().starts_with("/api/")) {
    RespondErrorDTO(c, 404, "NOT_FOUND", "no route for this path");
    return;
  }
  c.Data(404, "text/plain; charset=utf-8", "404 page not found");
}

void MethodNotAllowed(Context& c, std::string_view allow) {
  // Writing the body afterwards replaces Content-Type alone, so Allow stays on the answer.
  c.SetHeader("Allow", std::string(allow));
  RespondErrorDTO(c, 405, "METHOD_NOT_ALLOWED", "method not allowed for this path");
}

}  // namespace brisol::api
