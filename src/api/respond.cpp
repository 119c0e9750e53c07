#include "api/respond.h"

#include <nlohmann/json.hpp>

#include "api/router.h"
#include "models/field_checks.h"

namespace brisol::api {

void RespondMessage(Context& c, int status, std::string_view message, bool success, std::string_view code,
                    std::string_view field) {
  nlohmann::ordered_json body;
  body["message"] = message;
  body["status"] = success ? "success" : "error";
  if (!code.empty()) body["code"] = code;
  if (!field.empty()) body["field"] = field;
  c.JSON(status, body);
}

void RespondRefused(Context& c, const Error& err, std::string_view prefix) {
  RespondMessage(c, 400, std::string(prefix) + err.Message(), false, {}, models::RefusedField(err));
}

void RespondErrorDTO(Context& c, int status, std::string_view label, std::string_view message, std::string_view field) {
  nlohmann::ordered_json body;
  body["error"] = label;
  body["message"] = message;
  if (!field.empty()) body["field"] = field;
  c.JSON(status, body);
}

void NotFound(Context& c) {
  if (c.Path().starts_with("/api/")) {
    RespondErrorDTO(c, 404, "NOT_FOUND", "no route for this path");
    return;
  }
  c.Data(404, "text/plain; charset=utf-8", "404 page not found");
}

void MethodNotAllowed(Context& c, std::string_view allow) {
  c.SetHeader("Allow", std::string(allow));
  RespondErrorDTO(c, 405, "METHOD_NOT_ALLOWED", "method not allowed for this path");
}

}  // namespace brisol::api
