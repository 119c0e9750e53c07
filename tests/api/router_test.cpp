/*
 * Drives a Router without a socket: each request is parsed by Context::Reset, routed by Dispatch,
 * and judged by the status, body and headers left in the Context. Dispatch is called only after
 * Reset has accepted the target; targets that Reset refuses are tested on Reset alone. The
 * fixture's tests share one route table, while the middleware tests build small routers of their
 * own and record the order of calls in a string.
 */
#include "api/router.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brisol::api {
namespace {

// A router with the shapes the API uses: static beside parameter, a group
// root with a trailing slash, a catch-all.
class RouterTest : public ::testing::Test {
 protected:
  // Runs anew before each test, so no test sees another's router. The groups are locals, yet the
  // routes added through them stay in the router after they are gone.
  void SetUp() override {
    auto v1 = router.Root().Sub("/api/v1");
    auto hubs = v1.Sub("/hubs");
    hubs.GET("/current", Echo("current"), {});
    hubs.PUT("/current", Echo("put-current"), {});
    hubs.GET("/current/devices", Echo("current-devices"), {});
    hubs.GET("/:id", Echo("hub"), {});
    auto config = v1.Sub("/config");
    config.GET("/", Echo("config"), {});
    config.PUT("/", Echo("put-config"), {});
    config.GET("/all", Echo("config-all"), {});
    v1.Sub("/devices").GET("/:id", Echo("device"), {});
    router.Root().GET("/snapshots/*filepath", Echo("snapshot"), {});
  }
  // The body tells which route matched and what it captured. Both parameters are asked for on
  // every route and the one a route lacks adds nothing: /hubs/abc gives "hub:abc".
  static Handler Echo(std::string name) {
    return [name](Context& c) {
      std::string params;
      for (const char* p : {"id", "filepath"}) params += c.Param(p);
      c.Data(200, "text/plain", name + ":" + params);
    };
  }
  Router router;
};

// Matching works on the decoded path: %61bc becomes abc, while a%2Fb becomes two segments, which
// /:id does not take. Slash redirects answer GET with 301 and PUT with 307, which makes the client
// repeat the same method and body.
TEST_F(RouterTest, MatchesStaticBeforeParameterAndDecodesThePath) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
    std::string location;
  } cases[] = {
      {"GET", "/api/v1/hubs/current", 200, "current:", ""},
      {"GET", "/api/v1/hubs/abc", 200, "hub:abc", ""},
      {"GET", "/api/v1/hubs/current/devices", 200, "current-devices:", ""},
      {"GET", "/api/v1/devices/%61bc", 200, "device:abc", ""},
      {"GET", "/api/v1/devices/a%2Fb", 404, "", ""},
      {"GET", "/api/v1/config/", 200, "config:", ""},
      {"GET", "/api/v1/config", 301, "", "/api/v1/config/"},
      {"PUT", "/api/v1/config?x=1", 307, "", "/api/v1/config/?x=1"},
      {"GET", "/api/v1/config/all/", 301, "", "/api/v1/config/all"},
      // The redirect names the decoded path encoded again, never raw bytes.
      {"GET", "/api/v1/devices/a%20b%3Fc%25%C3%A9/?q=%0D%0A", 301, "", "/api/v1/devices/a%20b%3Fc%25%C3%A9?q=%0D%0A"},
      {"GET", "/snapshots/a/b/latest.jpg", 200, "snapshot:/a/b/latest.jpg", ""},
      {"GET", "/snapshots/", 200, "snapshot:/", ""},
      {"GET", "/nope", 404, "404 page not found", ""},
  };
  for (const auto& tc : cases) {
    Context c;
    ASSERT_TRUE(c.Reset({.Method = tc.method, .RawTarget = tc.target}));
    router.Dispatch(c);
    EXPECT_EQ(c.StatusCode(), tc.status) << tc.method << " " << tc.target;
    // An empty body in the table means "not compared", not "must be empty".
    if (!tc.body.empty()) {
      EXPECT_EQ(c.ResponseBody(), tc.body) << tc.target;
    }
    EXPECT_EQ(c.ResponseHeader("Location").value_or(""), tc.location) << tc.target;
  }
}

TEST_F(RouterTest, UnmatchedAPIPathsAnswerJSON) {
  Context c;
  ASSERT_TRUE(c.Reset({.Method = "GET", .RawTarget = "/api/v1/nope"}));
  router.Dispatch(c);
  EXPECT_EQ(c.StatusCode(), 404);
  EXPECT_EQ(nlohmann::json::parse(c.ResponseBody())["error"], "NOT_FOUND");

  Context d;
  // The path exists but not for this method, hence 405 rather than 404.
  ASSERT_TRUE(d.Reset({.Method = "DELETE", .RawTarget = "/api/v1/hubs/current"}));
  router.Dispatch(d);
  EXPECT_EQ(d.StatusCode(), 405);
  // /hubs/:id answers GET too, so both are allowed.
  EXPECT_EQ(d.ResponseHeader("Allow").value_or(""), "GET, PUT");
  EXPECT_TRUE(d.ResponseHeader("Content-Type").value_or("").starts_with("application/json"));
}

// Lower-case letters are written on the way in, G on the way out, once the inner handlers have
// returned.
TEST(RouterMiddleware, GroupMiddlewareRunsInOrderAndAbortStops) {
  Router router;
  std::string trace;
  router.Use([&](Context& c) {
    trace += "g";
    c.Next();
    trace += "G";
  });
  auto open = router.Root().Sub("/a");
  open.GET("/x",
           [&](Context& c) {
             trace += "x";
             c.Status(204);
           },
           {});
  auto guarded = open.Sub("/b");
  guarded.Use([&](Context& c) {
    trace += "m";
    // Returns without calling Next, so the route's handler never adds its y.
    if (c.Query("deny") == "1") return c.AbortWithStatus(401);
    c.Next();
  });
  guarded.GET("/y",
              [&](Context& c) {
                trace += "y";
                c.Status(204);
              },
              {});

  for (const char* target : {"/a/x", "/a/b/y", "/a/b/y?deny=1"}) {
    Context c;
    ASSERT_TRUE(c.Reset({.Method = "GET", .RawTarget = target}));
    router.Dispatch(c);
    trace += "|";
  }
  // The third request gives "gmG": the abort skips y, but the outer middleware still resumes after
  // its Next.
  EXPECT_EQ(trace, "gxG|gmyG|gmG|");
  EXPECT_EQ(router.Routes().size(), 2u);
}

TEST(RouterMiddleware, RegisteringARouteTwiceIsRefused) {
  Router router;
  router.Root().GET("/x", [](Context&) {}, {});
  // The same method and path again throws at registration instead of replacing the first handler.
  EXPECT_THROW(router.Root().GET("/x", [](Context&) {}, {}), std::logic_error);
}

TEST(RouterPath, BrokenEscapesAreRefused) {
  Context c;
  EXPECT_FALSE(c.Reset({.Method = "GET", .RawTarget = "/api/%zz"}));
  // A plus sign stays as it is in a path and turns into a blank only in a query.
  EXPECT_EQ(PathUnescape("/a%20b+c").value(), "/a b+c");
  EXPECT_EQ(QueryUnescape("a%20b+c").value(), "a b c");
  Context q;
  ASSERT_TRUE(q.Reset({.Method = "GET", .RawTarget = "/x?a=1&b=two%20words&c"}));
  EXPECT_EQ(q.Query("b"), "two words");
  // A key without "=" counts as present, which sets it apart from the absent d.
  EXPECT_TRUE(q.QueryValue("c").has_value());
  EXPECT_FALSE(q.QueryValue("d").has_value());
}

TEST(RouterPath, ControlCharactersInTheDecodedPathAreRefused) {
  // Line ends, NUL, other C0 characters and DEL: no route takes them, and
  // nothing built from such a path may reach a header or a log line.
  for (const char* target : {"/a%0D%0ASet-Cookie:%20x=1", "/a%0A", "/a%0D", "/a%00", "/a%09b", "/a%1B", "/a%7F"}) {
    Context c;
    EXPECT_FALSE(c.Reset({.Method = "GET", .RawTarget = target})) << target;
  }
  // Blanks, UTF-8 and escapes in the query pass.
  Context ok;
  EXPECT_TRUE(ok.Reset({.Method = "GET", .RawTarget = "/a%20b%C3%A9?x=%0D%0A"}));
  EXPECT_EQ(ok.Path(), "/a b\xC3\xA9");
}

}  // namespace
}  // namespace brisol::api
