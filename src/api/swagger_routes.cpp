/*
 * Serves the API documentation: a page from the embedded files and a JSON description of the
 * routes. Register puts the handlers on the router before the description exists; Publish builds
 * it later and swaps it in, and Serve answers doc.json with 503 until then. doc_ is the shared
 * state, loaded and stored atomically, so requests may run while Publish does.
 */
#include "api/swagger_routes.h"

#include <atomic>

#include "api/dtos/dtos.h"
#include "api/file_serve.h"
#include "api/respond.h"
#include "api/ui/ui.h"
#include "swagger/swagger.h"

namespace brisol::api {
namespace {

constexpr std::string_view kPage = "/swagger/index.html";

void RedirectToPage(Context& c) {
  c.SetHeader("Location", std::string(kPage));
  c.Status(301);
}

}  // namespace

std::shared_ptr<SwaggerRoutes> SwaggerRoutes::Register(Router& router) {
  auto self = std::make_shared<SwaggerRoutes>();
  const RouteDoc doc{.Tag = "swagger", .Summary = "API documentation", .Security = false, .Produces = {"text/html"}};
  Group root = router.Root();
  root.GET("/swagger", RedirectToPage, doc);
  // The router keeps the page's state for as long as it serves.
  root.GET("/swagger/*any", [self](Context& c) { self->Serve(c); }, doc);
  return self;
}

void SwaggerRoutes::Publish(const Router& router) {
  // A request that already loaded the earlier document keeps its own reference to it.
  std::atomic_store(&doc_, std::shared_ptr<const std::string>(std::make_shared<std::string>(
                               swagger::BuildDocument(router.Routes(), dtos::Schemas()))));
}

std::shared_ptr<const std::string> SwaggerRoutes::Document() const { return std::atomic_load(&doc_); }

void SwaggerRoutes::Serve(Context& c) const {
  std::string_view rel = c.Param("any");
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  // Nothing is left of "/swagger/" once the slashes are gone, so it goes to the page.
  if (rel.empty()) return RedirectToPage(c);
  if (rel == "doc.json") {
    auto doc = Document();
    if (!doc) return RespondErrorDTO(c, 503, "Service Unavailable", "the API document is not built yet");
    return c.RawJSON(200, *doc);
  }
  if (const ui::File* f = ui::Find("swagger/" + std::string(rel))) {
    return ServeContent(c, f->Path, std::string(f->Data), std::nullopt);
  }
  NotFound(c);
}

}  // namespace brisol::api
