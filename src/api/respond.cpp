#include "api/respond.h"

#include <nlohmann/json.hpp>

#include "api/router.h"

namespace brisol::api {

void RespondMessage(Context& c, int status, std::string_view message, bool success, std::string_view code) {
  nlohmann::ordered_json body;
  body["message"] = message;
  body["status"] = success ? "success" : "error";
  if (!code.empty()) body["code"] = code;
  c.JSON(status, body);
}

void RespondErrorDTO(Context& c, int status, std::string_view label, std::string_view message) {
  nlohmann::ordered_json body;
  body["error"] = label;
  body["message"] = message;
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
