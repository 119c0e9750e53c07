// The API document: a Swagger 2.0 description of the local REST API, built
// once at start from the router's route table (each registration carries its
// documentation) and the records' field descriptions.
#pragma once

#include <string>
#include <vector>

namespace brisol::api {
struct RouteInfo;
}
namespace brisol::dtos {
struct RecordSchema;
}

namespace brisol::swagger {

struct Info {
  std::string Title = "BriSol Hub API";
  std::string Description = "API for BriSol Hub application";
  std::string Version = "1.0";
  // Only routes below it are documented, with paths relative to it.
  std::string BasePath = "/api/v1";
};

// The document as JSON text. One operation per route below the base path;
// guarded routes carry the "ApiKeyAuth" requirement; no "host", so the page
// calls whatever address it was loaded from.
std::string BuildDocument(const std::vector<api::RouteInfo>& routes, const std::vector<dtos::RecordSchema>& records,
                          const Info& info = {});

}  // namespace brisol::swagger
