// The libcurl transport against a loopback server: what goes on the wire,
// what comes back, and the failures it must report.
#include "clients/httpclient/curl_client.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/http_test_server.h"
#include "support/tls_test_peer.h"

namespace brisol::httpclient {
namespace {

using namespace std::chrono_literals;
using testing::CannedReply;
using testing::HttpTestServer;
using testing::RecordedRequest;

Request MakeRequest(std::string method, const std::string& url, std::optional<std::string> body = std::nullopt) {
  auto parsed = Url::Parse(url);
  EXPECT_TRUE(parsed.has_value()) << url;
  return Request(std::move(method), *parsed, std::move(body));
}

TEST(CurlClientIntegration, SendsExactlyTheRequestAndReturnsTheWholeReply) {
  HttpTestServer server([](const RecordedRequest&) {
    return CannedReply{.status = 201,
                       .headers = {{"Content-Type", "application/json"}, {"X-Multi", "a"}, {"X-Multi", "b"}},
                       .body = R"({"ok":true})"};
  });
  // Proxy variables of the environment are never used.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  CurlClient client;
  Request req = MakeRequest("PATCH", server.BaseUrl() + "a/b%2Fc?x=1&y=two+words", std::string(R"({"n":1})"));
  req.header.Set("content-type", "application/merge-patch+json");
  req.header.Add("x-brisol-request-id", "one");
  req.header.Add("X-Brisol-Request-Id", "two");
  req.header.Set("X-Empty", "");
  auto rsp = client.Do(req);
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ASSERT_TRUE(rsp.has_value()) << rsp.error().Message();

  RecordedRequest got = server.LastRequest();
  EXPECT_EQ(got.method, "PATCH");
  EXPECT_EQ(got.target, "/a/b%2Fc?x=1&y=two+words");
  EXPECT_EQ(got.body, R"({"n":1})");
  EXPECT_EQ(got.Header("Content-Type"), "application/merge-patch+json");
  EXPECT_EQ(got.Header("Content-Length"), "7");
  EXPECT_EQ(got.HeaderValues("X-Brisol-Request-Id"), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(got.HasHeader("X-Empty"));
  // Nothing the caller did not ask for.
  EXPECT_FALSE(got.HasHeader("Accept"));
  EXPECT_FALSE(got.HasHeader("Expect"));

  EXPECT_EQ(rsp->status_code, 201);
  EXPECT_EQ(rsp->status, "201 Created");
  EXPECT_EQ(rsp->proto, "HTTP/1.1");
  EXPECT_EQ(rsp->header.Get("content-type"), "application/json");
  ASSERT_NE(rsp->header.Values("X-Multi"), nullptr);
  EXPECT_EQ(*rsp->header.Values("X-Multi"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rsp->body, R"({"ok":true})");
}

TEST(CurlClientIntegration, BodiesAndContentTypesByMethod) {
  HttpTestServer server;
  CurlClient client;
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string want_length;  // "" when the header must be absent
  };
  const Case cases[] = {
      {"POST", std::nullopt, "0"},         // a POST without a body still says so
      {"DELETE", std::string("[]"), "2"},  // a DELETE may carry a body
      {"DELETE", std::nullopt, ""},
      {"GET", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto rsp = client.Do(MakeRequest(c.method, server.BaseUrl() + "x", c.body));
    ASSERT_TRUE(rsp.has_value()) << c.method << ": " << rsp.error().Message();
    RecordedRequest got = server.LastRequest();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.body, c.body.value_or(""));
    EXPECT_EQ(got.Header("Content-Length"), c.want_length) << c.method;
    // libcurl's default form content type never appears.
    EXPECT_FALSE(got.HasHeader("Content-Type")) << c.method;
  }
}

TEST(CurlClientIntegration, StatusLineKeepsTheServersReasonPhrase) {
  HttpTestServer server;
  server.SetReply(CannedReply{.status = 299, .reason = "Fine By Us"});
  CurlClient client;
  auto rsp = client.Do(MakeRequest("GET", server.BaseUrl()));
  ASSERT_TRUE(rsp.has_value());
  EXPECT_EQ(rsp->status, "299 Fine By Us");
  EXPECT_EQ(rsp->body, "");
}

TEST(CurlClientIntegration, FollowsRedirectsOnlyWithinTheScheme) {
  HttpTestServer server([](const RecordedRequest& r) {
    if (r.path == "/old") return CannedReply{.status = 302, .headers = {{"Location", "/new"}}};
    if (r.path == "/elsewhere") return CannedReply{.status = 302, .headers = {{"Location", "ftp://127.0.0.1/x"}}};
    if (r.path == "/upgrade") {
      return CannedReply{.status = 301, .headers = {{"Location", "https://127.0.0.1:1/x"}}};
    }
    return CannedReply{.status = 200, .body = "here"};
  });
  CurlClient client;
  auto moved = client.Do(MakeRequest("GET", server.BaseUrl() + "old"));
  ASSERT_TRUE(moved.has_value()) << moved.error().Message();
  EXPECT_EQ(moved->body, "here");
  EXPECT_EQ(server.LastRequest().path, "/new");

  for (const char* path : {"elsewhere", "upgrade"}) {
    auto refused = client.Do(MakeRequest("GET", server.BaseUrl() + path));
    ASSERT_FALSE(refused.has_value()) << path;
    EXPECT_NE(refused.error().Message().find("redirect to another scheme refused"), std::string::npos)
        << refused.error().Message();
  }
}

TEST(CurlClientIntegration, TokensStayWithTheirHost) {
  HttpTestServer elsewhere;  // the host a redirect names
  const std::string landing = elsewhere.BaseUrl() + "landing";
  HttpTestServer cloud([landing](const RecordedRequest& r) {
    if (r.path == "/moved") return CannedReply{.status = 308, .headers = {{"Location", "/here"}}};
    if (r.path == "/away") return CannedReply{.status = 307, .headers = {{"Location", landing}}};
    if (r.path == "/away-after-post") return CannedReply{.status = 302, .headers = {{"Location", landing}}};
    return CannedReply{.status = 200, .body = "here"};
  });
  CurlClient client;
  auto with_tokens = [&](const std::string& path) {
    Request req = MakeRequest("POST", cloud.BaseUrl() + path, std::string(R"({"a":1})"));
    req.header.Set("Authorization", "Bearer secret-access");
    req.header.Set("x-brisol-access-token", "secret-access");
    req.header.Set("Cookie", "session=secret");
    req.header.Set("X-Brisol-Installation-Id", "inst-1");
    req.header.Set("Content-Type", "application/json");
    return req;
  };
  const char* kCredentials[] = {"Authorization", "X-Brisol-Access-Token", "Cookie", "X-Brisol-Installation-Id"};

  // The same host: the request goes on whole.
  auto same = client.Do(with_tokens("moved"));
  ASSERT_TRUE(same.has_value()) << same.error().Message();
  RecordedRequest got = cloud.LastRequest();
  EXPECT_EQ(got.path, "/here");
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.body, R"({"a":1})");
  for (const char* name : kCredentials) EXPECT_TRUE(got.HasHeader(name)) << name;

  // Another host (another port of loopback): method and body as the status
  // asks, none of the credentials.
  struct Case {
    std::string path;
    std::string method;
    std::string body;
  } cases[] = {{"away", "POST", R"({"a":1})"}, {"away-after-post", "GET", ""}};
  for (const auto& c : cases) {
    auto away = client.Do(with_tokens(c.path));
    ASSERT_TRUE(away.has_value()) << c.path << ": " << away.error().Message();
    EXPECT_EQ(away->status_code, 200);
    got = elsewhere.LastRequest();
    EXPECT_EQ(got.path, "/landing") << c.path;
    EXPECT_EQ(got.method, c.method) << c.path;
    EXPECT_EQ(got.body, c.body) << c.path;
    for (const char* name : kCredentials) EXPECT_FALSE(got.HasHeader(name)) << c.path << ": " << name;
  }
  EXPECT_EQ(elsewhere.LastRequest().Header("Content-Type"), "") << "no body, no content type";
}

TEST(CurlClientIntegration, ContextEndsTheExchange) {
  HttpTestServer server;
  server.SetReply(CannedReply{.body = "late", .delay = 10s});
  CurlClient client;

  Request req = MakeRequest("GET", server.BaseUrl() + "slow");
  auto [ctx, cancel] = WithTimeout(Ctx::Background(), 200ms);
  req.ctx = ctx;
  auto timed_out = client.Do(req);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_TRUE(Is(timed_out.error(), kDeadlineExceeded)) << timed_out.error().Message();

  auto [cancelled_ctx, cancel_now] = WithCancel(Ctx::Background());
  cancel_now();
  req.ctx = cancelled_ctx;
  auto cancelled = client.Do(req);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(Is(cancelled.error(), kCanceled));
  cancel();
}

TEST(CurlClientIntegration, RefusesWhatItMustNotSend) {
  HttpTestServer server;
  CurlClient client;

  Request injected = MakeRequest("GET", server.BaseUrl());
  injected.header.Set("X-Token", "a\r\nX-Evil: 1");
  auto bad_header = client.Do(injected);
  ASSERT_FALSE(bad_header.has_value());
  EXPECT_NE(bad_header.error().Message().find("invalid header field value for \"X-Token\""), std::string::npos);

  auto no_scheme = client.Do(MakeRequest("GET", "/api/config"));
  ASSERT_FALSE(no_scheme.has_value());
  EXPECT_NE(no_scheme.error().Message().find("unsupported protocol scheme \"\""), std::string::npos);

  auto file = client.Do(MakeRequest("GET", "file:///etc/passwd"));
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(CurlClientIntegration, TransportFailuresNameTheRequestWithoutItsQuery) {
  // A port that was just free: nothing listens there.
  int port;
  {
    HttpTestServer gone;
    port = gone.Port();
  }
  CurlClient client;
  auto rsp = client.Do(
      MakeRequest("POST", "http://user:secret@127.0.0.1:" + std::to_string(port) + "/upload?X-Amz-Signature=abc"));
  ASSERT_FALSE(rsp.has_value());
  const std::string& text = rsp.error().Message();
  EXPECT_EQ(text.rfind("POST \"http://user:REDACTED@127.0.0.1:", 0), 0u) << text;
  EXPECT_EQ(text.find("Signature"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

TEST(CurlClientIntegration, TruncatedReplyIsAnError) {
  HttpTestServer server;
  server.SetReply(CannedReply{.raw = std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc")});
  CurlClient client;
  auto rsp = client.Do(MakeRequest("GET", server.BaseUrl()));
  EXPECT_FALSE(rsp.has_value());
}

TEST(CurlClientIntegration, VerifiesTheServersCertificate) {
  HttpTestServer server(nullptr, {.tls = true});
  CurlClient client;
  auto rsp = client.Do(MakeRequest("GET", server.BaseUrl() + "secret"));
  ASSERT_FALSE(rsp.has_value());
  EXPECT_NE(rsp.error().Message().find("certificate"), std::string::npos) << rsp.error().Message();
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(CurlClientIntegration, TrustsTheCAFileOfItsOptions) {
  HttpTestServer server([](const RecordedRequest& r) { return CannedReply{.body = r.path}; });
  testing::TestCA ca;
  testing::TLSProxy proxy("127.0.0.1:" + std::to_string(server.Port()), ca.Issue({"127.0.0.1"}));
  const std::string url = "https://" + proxy.Address() + "/ok";
  auto untrusted = CurlClient().Do(MakeRequest("GET", url));
  ASSERT_FALSE(untrusted.has_value()) << "the test CA is not trusted by default";
  auto rsp = CurlClient({.ca_file = ca.CertFile()}).Do(MakeRequest("GET", url));
  ASSERT_TRUE(rsp.has_value()) << rsp.error().Message();
  EXPECT_EQ(rsp->body, "/ok");
  auto missing = CurlClient({.ca_file = "/nonexistent/ca.pem"}).Do(MakeRequest("GET", url));
  EXPECT_FALSE(missing.has_value());
}

TEST(CurlClientIntegration, ServesManyThreadsAtOnce) {
  HttpTestServer server([](const RecordedRequest& r) { return CannedReply{.body = r.path}; });
  CurlClient client;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto rsp = client.Do(MakeRequest("GET", "http://127.0.0.1:" + std::to_string(server.Port()) + path));
        if (rsp && rsp->body == path) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 40);
}

TEST(HttpHeader, CanonicalNames) {
  EXPECT_EQ(CanonicalHeaderKey("x-brisol-app-version"), "X-Brisol-App-Version");
  EXPECT_EQ(CanonicalHeaderKey("CONTENT-TYPE"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("bad header"), "bad header");
  Header h;
  h.Add("x-retried", "true");
  EXPECT_EQ(h.Get("X-Retried"), "true");
  h.Set("X-RETRIED", "false");
  EXPECT_EQ(h.Values("x-retried")->size(), 1u);
  h.Del("x-Retried");
  EXPECT_FALSE(h.Has("X-Retried"));
}

// The reason phrases at the ends of the table and between its codes.
TEST(HttpStatusText, KnownCodesHaveTheirPhraseOthersNone) {
  const std::pair<int, std::string_view> cases[] = {
      {100, "Continue"},
      {200, "OK"},
      {404, "Not Found"},
      {418, "I'm a teapot"},
      {511, "Network Authentication Required"},
      {0, ""},
      {99, ""},
      {299, ""},
      {512, ""},
      {600, ""},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(StatusText(code), text) << code;
}

}  // namespace
}  // namespace brisol::httpclient
