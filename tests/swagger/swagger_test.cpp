#include "swagger/swagger.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/dtos/dtos.h"
#include "api/router.h"

namespace brisol::swagger {
namespace {

using nlohmann::json;

const std::set<std::string> kMethods = {"get", "put", "post", "delete", "patch"};

size_t CountOperations(const json& doc) {
  size_t n = 0;
  for (const auto& [path, ops] : doc["paths"].items()) {
    for (const auto& [method, op] : ops.items()) n += kMethods.contains(method) ? 1 : 0;
  }
  return n;
}

// Every "$ref" of the document names one of its definitions.
void ExpectRefsResolve(const json& doc, const json& node) {
  if (node.is_object()) {
    if (auto it = node.find("$ref"); it != node.end()) {
      const std::string ref = *it;
      ASSERT_TRUE(ref.starts_with("#/definitions/")) << ref;
      EXPECT_TRUE(doc["definitions"].contains(ref.substr(14))) << ref;
    }
    for (const auto& [k, v] : node.items()) ExpectRefsResolve(doc, v);
  } else if (node.is_array()) {
    for (const auto& v : node) ExpectRefsResolve(doc, v);
  }
}

api::RouteInfo Route(std::string method, std::string path, api::RouteDoc doc) {
  return {.Method = std::move(method), .Path = std::move(path), .Doc = std::move(doc)};
}

TEST(SwaggerDocument, DescribesEachRouteBelowTheBasePathOnce) {
  std::vector<api::RouteInfo> routes = {
      Route("GET", "/api/v1/health",
            {.Tag = "health", .Summary = "Health", .Answers = {{200, "HealthDTO"}}, .Security = false}),
      Route("GET", "/api/v1/devices/:id",
            {.Tag = "devices",
             .Summary = "One device",
             .Params = {{.Name = "id"}},
             .Answers = {{200, "DeviceDTO"}, {500, "ResponseDTO"}},
             .Security = true}),
      Route("PUT", "/api/v1/devices/:id",
            {.Tag = "devices",
             .Summary = "Update",
             .Params = {{.Name = "id"}},
             .Body = "DeviceDTO",
             .Answers = {{200, "ResponseDTO"}},
             .Security = true}),
      Route("GET", "/api/v1/config/",
            {.Tag = "config", .Summary = "Settings", .Answers = {{200, "ConfigDTO"}}, .Security = true}),
      Route("GET", "/api/v1/cameras/account",
            {.Tag = "cameras", .Summary = "List", .Answers = {{200, "AccountCameraDTO", true}}, .Security = true}),
      Route("GET", "/api/v1/results/paged",
            {.Tag = "results",
             .Summary = "Page",
             .Params = {{.Name = "cameraId", .In = "query", .Type = "array", .Required = false}},
             .Answers = {{200, "AssetEventPagedResponseDTO"}, {400, "ResponseDTO"}},
             .Security = true}),
      Route("GET", "/api/v1/config/all",
            {.Tag = "config", .Summary = "All", .Answers = {{200, "object"}}, .Security = true}),
      // Outside the API: not documented.
      Route("GET", "/ws", {.Tag = "push", .Summary = "Push socket"}),
      Route("GET", "/snapshots/*filepath", {.Tag = "snapshots", .Summary = "Pictures"}),
      Route("HEAD", "/api/v1/health", {.Tag = "health", .Summary = "Health"}),
  };
  const json doc = json::parse(BuildDocument(routes, dtos::Schemas()));

  EXPECT_EQ(doc["swagger"], "2.0");
  EXPECT_EQ(doc["basePath"], "/api/v1");
  EXPECT_EQ(doc["info"]["title"], "BriSol Hub API");
  EXPECT_FALSE(doc.contains("host")) << "a fixed host would send \"Try it out\" to another port";
  EXPECT_FALSE(doc.contains("schemes"));
  EXPECT_EQ(doc["securityDefinitions"]["ApiKeyAuth"],
            json({{"type", "apiKey"}, {"name", "Authorization"}, {"in", "header"}}));

  EXPECT_EQ(CountOperations(doc), 7u);
  EXPECT_EQ(doc["paths"].size(), 6u);
  for (const char* p : {"/health", "/devices/{id}", "/config/", "/cameras/account", "/results/paged", "/config/all"}) {
    EXPECT_TRUE(doc["paths"].contains(p)) << p;
  }

  const json& get = doc["paths"]["/devices/{id}"]["get"];
  EXPECT_EQ(get["tags"], json::array({"devices"}));
  EXPECT_EQ(get["parameters"][0], json({{"name", "id"}, {"in", "path"}, {"required", true}, {"type", "string"}}));
  EXPECT_EQ(get["responses"]["200"]["schema"]["$ref"], "#/definitions/dtos.DeviceDTO");
  EXPECT_EQ(get["security"], json::parse(R"([{"ApiKeyAuth": []}])"));
  EXPECT_FALSE(doc["paths"]["/health"]["get"].contains("security"));

  const json& put = doc["paths"]["/devices/{id}"]["put"];
  EXPECT_EQ(put["parameters"][1]["in"], "body");
  EXPECT_EQ(put["parameters"][1]["schema"]["$ref"], "#/definitions/dtos.DeviceDTO");

  const json& list = doc["paths"]["/cameras/account"]["get"]["responses"]["200"]["schema"];
  EXPECT_EQ(list["type"], "array");
  EXPECT_EQ(list["items"]["$ref"], "#/definitions/dtos.AccountCameraDTO");

  const json& camera_id = doc["paths"]["/results/paged"]["get"]["parameters"][0];
  EXPECT_EQ(camera_id["type"], "array");
  EXPECT_EQ(camera_id["collectionFormat"], "multi");
  EXPECT_EQ(camera_id["required"], false);
  EXPECT_EQ(doc["paths"]["/config/all"]["get"]["responses"]["200"]["schema"]["$ref"], "#/definitions/gin.H");

  ExpectRefsResolve(doc, doc);
}

TEST(SwaggerDocument, RecordsCarryTheirBindingRulesAndRanges) {
  const json doc = json::parse(BuildDocument({}, dtos::Schemas()));
  const json& defs = doc["definitions"];
  for (const auto& r : dtos::Schemas()) EXPECT_TRUE(defs.contains("dtos." + r.Name)) << r.Name;
  for (const char* extra : {"gin.H", "dtos.AssetEventDTO", "dtos.AssetEventPagedResponseDTO"}) {
    EXPECT_TRUE(defs.contains(extra)) << extra;
  }

  const json& group = defs["dtos.GroupInputDTO"];
  EXPECT_EQ(group["properties"]["name"]["maxLength"], 64);
  EXPECT_EQ(group["properties"]["color"]["enum"].size(), 12u);
  EXPECT_EQ(group["properties"]["color"]["enum"][0], "iconBlueLight");
  EXPECT_EQ(group["properties"]["channelIds"]["items"]["format"], "uuid");
  EXPECT_EQ(group["required"], json({"name", "icon", "color", "channelIds"}));

  const json& channel = defs["dtos.HubChannelDTO"]["properties"]["snapshotIntervalSeconds"];
  EXPECT_EQ(channel["minimum"], 1);
  EXPECT_EQ(channel["maximum"], 3600);
  EXPECT_EQ(defs["dtos.ForgotPasswordDTO"]["properties"]["email"]["format"], "email");
  EXPECT_EQ(defs["dtos.SetMaskRequestDTO"]["properties"]["zones"]["items"]["$ref"], "#/definitions/dtos.MaskZoneDTO");
  EXPECT_EQ(defs["dtos.MaskZoneDTO"]["properties"]["width"]["minimum"], 1);
  // Bounds on numbers are bounds on their values.
  const json& port = defs["dtos.DeviceDTO"]["properties"]["port"];
  EXPECT_EQ(port.value("maximum", json()), 65535);
  EXPECT_FALSE(port.contains("maxLength"));
  // Documented values of a text the hub writes.
  const json& stream_status = defs["dtos.DeviceDTO"]["properties"]["streamStatus"];
  EXPECT_EQ(stream_status.value("enum", json()), json({"live", "connecting", "not_reached", "login_refused",
                                                       "no_stream", "unsupported_codec", "no_video", "failed"}));
  EXPECT_FALSE(stream_status.contains("minimum"));
  EXPECT_EQ(defs["dtos.SetMaskRequestDTO"]["required"], json({"zones"}));
  ExpectRefsResolve(doc, doc);
}

}  // namespace
}  // namespace brisol::swagger
