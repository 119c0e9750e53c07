#include "swagger/swagger.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/dtos/dtos.h"
#include "api/router.h"
#include "base/strings.h"

namespace brisol::swagger {
namespace {

using OJ = nlohmann::ordered_json;

constexpr std::string_view kDefinitionPrefix = "dtos.";
constexpr std::string_view kFreeForm = "gin.H";

// "/devices/:id/assign" -> "/devices/{id}/assign"; "*path" likewise.
std::string SwaggerPath(std::string_view path) {
  std::string out;
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/' && i + 1 < path.size() && (path[i + 1] == ':' || path[i + 1] == '*')) {
      size_t end = path.find('/', i + 1);
      if (end == std::string_view::npos) end = path.size();
      out += "/{";
      out += path.substr(i + 2, end - i - 2);
      out += "}";
      i = end;
    } else {
      out += path[i++];
    }
  }
  return out;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

OJ Ref(std::string_view record) {
  return OJ{{"$ref", "#/definitions/" + std::string(kDefinitionPrefix) + std::string(record)}};
}

// The schema of a documented answer or body: a record, a list of them, a
// free-form map, a bare text.
OJ SchemaFor(const std::string& record, bool list, const std::set<std::string, std::less<>>& known) {
  OJ one;
  if (record == "object") {
    one = OJ{{"$ref", "#/definitions/" + std::string(kFreeForm)}};
  } else if (record == "string") {
    one = OJ{{"type", "string"}};
  } else if (record == "binary" || record == "file") {
    one = OJ{{"type", "file"}};
  } else if (known.contains(record)) {
    one = Ref(record);
  } else {
    one = OJ{{"type", "object"}, {"description", record}};
  }
  if (!list) return one;
  return OJ{{"type", "array"}, {"items", one}};
}

// The words of a list separated by blanks.
OJ Words(std::string_view list) {
  OJ words = OJ::array();
  while (!list.empty()) {
    size_t blank = list.find(' ');
    if (blank != 0) words.push_back(std::string(list.substr(0, blank)));
    if (blank == std::string_view::npos) break;
    list.remove_prefix(blank + 1);
  }
  return words;
}

// Binding rules and documented ranges as schema keywords.
void AddRules(OJ& prop, const dtos::FieldSchema& f) {
  std::string_view rules = f.Rules;
  bool dive = false;
  while (!rules.empty()) {
    size_t comma = rules.find(',');
    std::string_view rule = rules.substr(0, comma);
    rules = comma == std::string_view::npos ? std::string_view{} : rules.substr(comma + 1);
    OJ& target = (dive && prop.contains("items")) ? prop["items"] : prop;
    if (rule == "dive") {
      dive = true;
    } else if (rule == "email") {
      target["format"] = "email";
    } else if (rule == "uuid") {
      target["format"] = "uuid";
    } else if (rule.starts_with("max=")) {
      // A bound on a number's value, or on a text's length.
      const bool number = (dive ? f.ItemType : f.Type) == "integer";
      if (auto n = ParseInt(rule.substr(4))) target[number ? "maximum" : "maxLength"] = *n;
    } else if (rule.starts_with("min=")) {
      if (auto n = ParseInt(rule.substr(4))) target["minimum"] = *n;
    } else if (rule.starts_with("oneof=")) {
      target["enum"] = Words(rule.substr(6));
    }
  }
  // "one of a b c": the values of a text the hub writes, documented only.
  if (std::string_view values = f.Range; values.starts_with("one of ")) {
    prop["enum"] = Words(values.substr(7));
    return;
  }
  // "1 to 3600": documented only, the handlers check their own ranges.
  if (size_t to = f.Range.find(" to "); to != std::string::npos) {
    auto lo = ParseInt(std::string_view(f.Range).substr(0, to));
    auto hi = ParseInt(std::string_view(f.Range).substr(to + 4));
    if (lo && hi) {
      prop["minimum"] = *lo;
      prop["maximum"] = *hi;
    }
  }
  if (!f.Range.empty()) prop["description"] = "range: " + f.Range;
}

OJ PrimitiveSchema(const std::string& type) {
  if (type == "integer") return OJ{{"type", "integer"}, {"format", "int64"}};
  if (type == "number") return OJ{{"type", "number"}, {"format", "double"}};
  if (type == "boolean") return OJ{{"type", "boolean"}};
  if (type == "object") return OJ{{"type", "object"}, {"additionalProperties", true}};
  return OJ{{"type", "string"}};
}

OJ Definition(const dtos::RecordSchema& r) {
  OJ props = OJ::object();
  OJ required = OJ::array();
  for (const auto& f : r.Fields) {
    OJ prop;
    if (f.Type == "array") {
      prop = OJ{{"type", "array"}, {"items", f.Record.empty() ? PrimitiveSchema(f.ItemType) : Ref(f.Record)}};
    } else if (!f.Record.empty()) {
      prop = Ref(f.Record);
    } else {
      prop = PrimitiveSchema(f.Type);
    }
    if (!prop.contains("$ref")) AddRules(prop, f);
    if (f.Rules.find("required") != std::string::npos) required.push_back(f.Key);
    props[f.Key] = std::move(prop);
  }
  OJ def{{"type", "object"}, {"properties", std::move(props)}};
  if (!required.empty()) def["required"] = std::move(required);
  return def;
}

// The page of analysis results that the results route passes through from
// the platform; described here since the hub never builds it.
void AddPassThroughRecords(OJ& defs) {
  const std::string event = std::string(kDefinitionPrefix) + "AssetEventDTO";
  if (!defs.contains(event)) {
    OJ p = OJ::object();
    p["resultId"] = OJ{{"type", "string"}};
    p["name"] = OJ{{"type", "string"}};
    p["time"] = OJ{{"type", "integer"}, {"format", "int64"}, {"description", "Unix milliseconds"}};
    p["duration"] = OJ{{"type", "integer"}, {"format", "int64"}};
    p["size"] = OJ{{"type", "integer"}, {"format", "int64"}};
    p["status"] = OJ{{"type", "string"}, {"enum", {"Pending", "Success", "Failed"}}};
    p["sessionId"] = OJ{{"type", "string"}};
    p["workflowId"] = OJ{{"type", "string"}};
    p["assetIds"] = OJ{{"type", "array"}, {"items", {{"type", "string"}}}};
    p["thumbnailUrl"] = OJ{{"type", "string"}};
    p["metadata"] = OJ{{"type", "string"}};
    p["analysisResultJson"] = OJ{{"type", "string"}};
    p["userId"] = OJ{{"type", "string"}};
    defs[event] = OJ{{"type", "object"}, {"properties", std::move(p)}};
  }
  const std::string page = std::string(kDefinitionPrefix) + "AssetEventPagedResponseDTO";
  if (!defs.contains(page)) {
    OJ p = OJ::object();
    p["items"] = OJ{{"type", "array"}, {"items", Ref("AssetEventDTO")}};
    for (const char* k : {"pageNumber", "pageSize", "totalItems", "totalPages"})
      p[k] = OJ{{"type", "integer"}, {"format", "int64"}};
    defs[page] = OJ{{"type", "object"}, {"properties", std::move(p)}};
  }
}

OJ Operation(const api::RouteInfo& route, const std::set<std::string, std::less<>>& known) {
  const api::RouteDoc& doc = route.Doc;
  OJ op = OJ::object();
  if (!doc.Tag.empty()) op["tags"] = OJ::array({doc.Tag});
  op["summary"] = doc.Summary;
  if (!doc.Description.empty()) op["description"] = doc.Description;
  if (!doc.Body.empty()) op["consumes"] = OJ::array({"application/json"});
  op["produces"] = doc.Produces.empty() ? OJ::array({"application/json"}) : OJ(doc.Produces);

  OJ params = OJ::array();
  for (const auto& p : doc.Params) {
    OJ param{{"name", p.Name}, {"in", p.In}, {"required", p.In == "path" ? true : p.Required}};
    if (!p.Description.empty()) param["description"] = p.Description;
    const std::string type = p.Type.empty() ? "string" : p.Type;
    if (type == "array") {
      param["type"] = "array";
      param["items"] = OJ{{"type", "string"}};
      param["collectionFormat"] = "multi";
    } else {
      param["type"] = type;
    }
    params.push_back(std::move(param));
  }
  if (!doc.Body.empty()) {
    OJ body{{"name", "body"}, {"in", "body"}, {"required", true}};
    if (doc.Body == "sdp" || doc.Body == "string") {
      body["schema"] = OJ{{"type", "string"}};
    } else if (doc.Body == "file" || doc.Body == "multipart") {
      // Uploaded files are form parts, which Swagger 2.0 describes as formData.
      body = OJ{{"name", "file"}, {"in", "formData"}, {"required", true}, {"type", "file"}};
      op["consumes"] = OJ::array({"multipart/form-data"});
    } else {
      body["schema"] = SchemaFor(doc.Body, false, known);
    }
    params.push_back(std::move(body));
  }
  if (!params.empty()) op["parameters"] = std::move(params);

  OJ responses = OJ::object();
  for (const auto& a : doc.Answers) {
    OJ answer{{"description", a.Description.empty() ? std::string("HTTP ") + std::to_string(a.Status) : a.Description}};
    if (!a.Record.empty()) answer["schema"] = SchemaFor(a.Record, a.List, known);
    responses[std::to_string(a.Status)] = std::move(answer);
  }
  if (responses.empty()) responses["default"] = OJ{{"description", "answer"}};
  op["responses"] = std::move(responses);
  if (doc.Security.value_or(false)) op["security"] = OJ::array({OJ{{"ApiKeyAuth", OJ::array()}}});
  return op;
}

}  // namespace

std::string BuildDocument(const std::vector<api::RouteInfo>& routes, const std::vector<dtos::RecordSchema>& records,
                          const Info& info) {
  OJ doc = OJ::object();
  doc["swagger"] = "2.0";
  doc["info"] = OJ{
      {"description", info.Description}, {"title", info.Title}, {"contact", OJ::object()}, {"version", info.Version}};
  doc["basePath"] = info.BasePath;

  std::set<std::string, std::less<>> known;
  OJ defs = OJ::object();
  for (const auto& r : records) {
    known.insert(r.Name);
    defs[std::string(kDefinitionPrefix) + r.Name] = Definition(r);
  }
  AddPassThroughRecords(defs);
  known.insert("AssetEventDTO");
  known.insert("AssetEventPagedResponseDTO");
  defs[std::string(kFreeForm)] = OJ{{"type", "object"}, {"additionalProperties", true}};

  // Paths in the order their first route was registered; methods likewise.
  OJ paths = OJ::object();
  const std::string& base = info.BasePath;
  for (const auto& route : routes) {
    if (route.Path.size() < base.size() || route.Path.compare(0, base.size(), base) != 0) continue;
    std::string rest = route.Path.substr(base.size());
    if (!rest.empty() && rest.front() != '/') continue;
    if (rest.empty()) rest = "/";
    if (route.Method == "HEAD" || route.Method == "OPTIONS") continue;
    paths[SwaggerPath(rest)][ToLower(route.Method)] = Operation(route, known);
  }
  doc["paths"] = std::move(paths);
  doc["definitions"] = std::move(defs);
  doc["securityDefinitions"] = OJ{{"ApiKeyAuth", OJ{{"type", "apiKey"}, {"name", "Authorization"}, {"in", "header"}}}};
  return doc.dump(2);
}

}  // namespace brisol::swagger
