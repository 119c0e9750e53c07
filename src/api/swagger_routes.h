// The interactive API documentation under /swagger/: the documentation page
// (the embedded tree's "swagger/" folder) and "doc.json", the Swagger 2.0
// document of every /api/v1 route, built once when registration is done.
#pragma once

#include <memory>
#include <string>

#include "api/router.h"

namespace brisol::api {

class SwaggerRoutes {
 public:
  // GET "/swagger", "/swagger/" (both redirect to the page) and "/swagger/*any".
  static std::shared_ptr<SwaggerRoutes> Register(Router& router);
  // Builds the document from the routes registered so far; until then
  // "doc.json" answers 503.
  void Publish(const Router& router);
  std::shared_ptr<const std::string> Document() const;

 private:
  void Serve(Context& c) const;

  std::shared_ptr<const std::string> doc_;
};

}  // namespace brisol::api
