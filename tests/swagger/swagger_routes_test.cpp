#include "api/swagger_routes.h"

#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/api_server.h"
#include "services/sockets/ws_upgrade.h"

namespace brisol::api {
namespace {

using nlohmann::json;

struct Answer {
  int status;
  std::string body;
  std::string location;
};

Answer Get(const Router& router, const std::string& target) {
  Context c;
  EXPECT_TRUE(c.Reset({.Method = "GET", .RawTarget = target}));
  router.Dispatch(c);
  return {c.StatusCode(), c.ResponseBody(), c.ResponseHeader("Location").value_or("")};
}

std::string SwaggerPath(const std::string& path) {
  std::string out;
  for (size_t i = 0; i < path.size();) {
    if (path[i] == '/' && i + 1 < path.size() && (path[i + 1] == ':' || path[i + 1] == '*')) {
      size_t end = path.find('/', i + 1);
      if (end == std::string::npos) end = path.size();
      out += "/{" + path.substr(i + 2, end - i - 2) + "}";
      i = end;
    } else {
      out += path[i++];
    }
  }
  return out;
}

// The server as the daemon builds it: every /api/v1 route of its router is
// one operation of the document, and the document has no other.
TEST(SwaggerRoutes, TheDocumentHasExactlyOneOperationPerRoute) {
  auto server =
      NewLocalServer(Deps{.PushUpgrade = [](services::UpgradeRequest&&) {}}, Config{.Listen = {"127.0.0.1:0"}});
  const Router& router = server->Routes();

  const Answer doc_answer = Get(router, "/swagger/doc.json");
  ASSERT_EQ(doc_answer.status, 200) << doc_answer.body;
  const json doc = json::parse(doc_answer.body);

  std::multiset<std::pair<std::string, std::string>> routes;
  for (const auto& r : router.Routes()) {
    if (!r.Path.starts_with("/api/v1/") || r.Method == "HEAD") continue;
    std::string method = r.Method;
    for (auto& ch : method) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    routes.insert({SwaggerPath(r.Path.substr(7)), method});
  }
  std::multiset<std::pair<std::string, std::string>> operations;
  for (const auto& [path, ops] : doc["paths"].items()) {
    for (const auto& [method, op] : ops.items()) operations.insert({path, method});
  }
  ASSERT_FALSE(routes.empty());
  ASSERT_EQ(operations, routes);
  for (const auto& entry : routes) EXPECT_EQ(routes.count(entry), 1u) << entry.second << " " << entry.first;

  // Guarded routes say so; the open ones do not.
  for (const auto& r : router.Routes()) {
    if (!r.Path.starts_with("/api/v1/") || r.Method == "HEAD") continue;
    std::string method = r.Method;
    for (auto& ch : method) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const json& op = doc["paths"][SwaggerPath(r.Path.substr(7))][method];
    EXPECT_EQ(op.contains("security"), r.Doc.Security.value_or(false)) << r.Method << " " << r.Path;
  }
  EXPECT_FALSE(doc["paths"]["/health"]["get"].contains("security"));
}

TEST(SwaggerRoutes, TheBarePathsLeadToThePage) {
  auto server = NewLocalServer(Deps{}, Config{.Listen = {"127.0.0.1:0"}});
  for (const char* target : {"/swagger", "/swagger/"}) {
    const Answer a = Get(server->Routes(), target);
    EXPECT_EQ(a.status, 301) << target;
    EXPECT_EQ(a.location, "/swagger/index.html") << target;
  }
  EXPECT_EQ(Get(server->Routes(), "/swagger/nothing-here.js").status, 404);
}

}  // namespace
}  // namespace brisol::api
