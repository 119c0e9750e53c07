// The cloud middleware against the fake cloud: one refresh and one resend
// on an expired token, one refresh shared by concurrent 401s, the refresh's
// failures, the standard headers, redacted logging, the silent-peer limits
// and the proxy switch.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/uuid.h"
#include "buildinfo/buildinfo.h"
#include "clients/cloud_fixture.h"
#include "clients/core_api/client.h"
#include "clients/core_clients.h"
#include "clients/platform_clients.h"
#include "clients/sync_client.h"
#include "support/http_test_server.h"

namespace brisol::clients {
namespace {

using nlohmann::json;

class MiddlewareIntegration : public CloudIntegration {};

std::optional<models::Auth> Stored(repositories::AuthRepository& repo) {
  auto auth = repo.Get(Ctx::Background());
  return auth ? *auth : std::nullopt;
}

TEST_F(MiddlewareIntegration, ExpiredTokenGivesOneRefreshAndOneResendOfTheSameRequest) {
  ASSERT_TRUE(cloud_->ExpireTokens());
  SyncClient sync(clients_->Core());
  auto answer = sync.Sync(ctx_, {.Timestamp = 0});
  ASSERT_TRUE(answer) << answer.error().Message();

  auto syncs = Journal("PostApiV2Sync");
  ASSERT_EQ(syncs.size(), 2u);
  EXPECT_EQ(syncs[0].status, 401);
  EXPECT_EQ(syncs[1].status, 200);
  EXPECT_EQ(syncs[0].Header("Authorization"), "Bearer " + issued_.access);
  EXPECT_EQ(syncs[0].Header("X-Retried"), "");
  EXPECT_EQ(syncs[1].Header("X-Retried"), "true");
  // The same request again: its id, its body bytes; the new token.
  EXPECT_TRUE(IsUUID(syncs[0].Header("x-brisol-request-id")));
  EXPECT_EQ(syncs[1].Header("x-brisol-request-id"), syncs[0].Header("x-brisol-request-id"));
  EXPECT_EQ(syncs[1].body_sha256, syncs[0].body_sha256);
  const std::string fresh = clients_->Tokens()->Get();
  EXPECT_NE(fresh, issued_.access);
  EXPECT_EQ(syncs[1].Header("Authorization"), "Bearer " + fresh);
  EXPECT_EQ(syncs[1].Header("x-brisol-access-token"), fresh);

  // The refresh itself carries the old bearer and nothing of the standard set.
  auto refreshes = Journal("PostApiAuthRefreshToken");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].Header("Authorization"), "Bearer " + issued_.access);
  for (const auto& [name, value] : refreshes[0].headers) {
    EXPECT_FALSE(name.starts_with("X-Brisol") || name.starts_with("x-brisol")) << name;
  }
  EXPECT_EQ(json::parse(refreshes[0].body), (json{{"accessToken", issued_.access}, {"refreshToken", issued_.refresh}}));

  auto auth = Stored(*auth_repo_);
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->AccessToken, fresh);
  EXPECT_NE(auth->RefreshToken, issued_.refresh);
  EXPECT_EQ(updates_, 1);
}

TEST_F(MiddlewareIntegration, ConcurrentCallsOnAnExpiredTokenShareOneRefresh) {
  ASSERT_TRUE(cloud_->ExpireTokens());
  UserClient users(clients_->Core());
  ModelsClient models(clients_->Platform());
  std::vector<std::optional<Error>> failures(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Both chains: the refresh in flight is shared through the token store.
      if (i % 2 == 0) {
        if (auto r = users.GetUserProfile(ctx_); !r) failures[i] = r.error();
      } else {
        if (auto r = models.GetModels(ctx_); !r) failures[i] = r.error();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& f : failures) EXPECT_FALSE(f) << f->Message();
  EXPECT_EQ(Journal("PostApiAuthRefreshToken").size(), 1u);
  EXPECT_EQ(updates_, 1);
}

TEST_F(MiddlewareIntegration, RefreshFailuresAndOutcomes) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string error;  // empty: the call succeeds
    bool unauthorized;
    bool access_changes;
    bool refresh_changes;
  };
  const std::vector<Case> cases = {
      {"refused with 401 (the real refresh of an expired pair)", 0, "",
       "failed to get user profile: failed to refresh access token: unauthorized: refresh failed with status 401: ",
       true, false, false},
      {"refused with 403", 403, R"({"errorMessage":"refresh token revoked"})",
       "failed to refresh access token: unauthorized: refresh failed with status 403: "
       R"({"errorMessage":"refresh token revoked"})",
       true, false, false},
      {"cloud error", 500, "overloaded", "failed to refresh access token: refresh failed with status 500: overloaded",
       false, false, false},
      {"no access token", 200, R"({"email":"owner@example.com"})", "refresh token returned no access token", false,
       false, false},
      {"not JSON", 200, "<html>", "failed to refresh access token: failed to decode refresh response", false, false,
       false},
      // The resend carries a token the cloud does not know: its 401 goes
      // back to the caller as the reply, without another refresh.
      {"new access token only", 200, R"({"accessToken":"fc-at-scripted"})", "get user profile failed with status 401",
       false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cloud_->ExpireTokens(/*refresh_too=*/c.status == 0));
    ASSERT_TRUE(cloud_->ClearJournal());
    if (c.status != 0) {
      ASSERT_TRUE(cloud_->Script(
          {.op = "PostApiAuthRefreshToken", .status = c.status, .body = c.body, .content_type = "application/json"}));
    }
    const auto before = Stored(*auth_repo_);
    const std::string token_before = clients_->Tokens()->Get();
    UserClient users(clients_->Core());
    auto profile = users.GetUserProfile(ctx_);
    ASSERT_FALSE(profile);
    EXPECT_NE(profile.error().Message().find(c.error), std::string::npos) << profile.error().Message();
    EXPECT_EQ(Is(profile.error(), ErrUnauthorized), c.unauthorized) << profile.error().Message();
    EXPECT_EQ(Journal("PostApiAuthRefreshToken").size(), 1u);
    const auto after = Stored(*auth_repo_);
    EXPECT_EQ(after->AccessToken != before->AccessToken, c.access_changes);
    EXPECT_EQ(after->RefreshToken != before->RefreshToken, c.refresh_changes);
    EXPECT_EQ(clients_->Tokens()->Get() != token_before, c.access_changes);
    EXPECT_EQ(Journal("GetApiUsersProfile").size(), c.access_changes ? 2u : 1u);
  }
}

TEST_F(MiddlewareIntegration, WithoutStoredTokensA401IsUnauthorizedAndNothingIsRefreshed) {
  ASSERT_TRUE(auth_repo_->Delete(ctx_));
  Connect();
  UserClient users(clients_->Core());
  auto profile = users.GetUserProfile(ctx_);
  ASSERT_FALSE(profile);
  EXPECT_TRUE(Is(profile.error(), ErrUnauthorized));
  EXPECT_EQ(profile.error().Message(),
            "failed to get user profile: unauthorized: 401 received and no tokens available for refresh");

  // The log bundle's address: not signed in, and still unauthorised.
  LogsClient logs(clients_->Core(), Transfer());
  auto url = logs.GetUploadURL(ctx_, NewUUID());
  ASSERT_FALSE(url);
  EXPECT_TRUE(Is(url.error(), ErrNotSignedIn));
  EXPECT_TRUE(Is(url.error(), ErrUnauthorized));
  EXPECT_TRUE(url.error().Message().starts_with("not signed in to BriSol cloud: unauthorized: 401 received"))
      << url.error().Message();
  EXPECT_TRUE(Journal("PostApiAuthRefreshToken").empty());
}

TEST_F(MiddlewareIntegration, A401ToARetriedRequestGoesBackUnchanged) {
  ASSERT_TRUE(cloud_->ExpireTokens());
  core_api::ClientWithResponses core = clients_->Core();
  auto reply = core.GetApiUsersProfileWithResponse(ctx_, {[](const Ctx&, httpclient::Request& r) -> Status {
                                                     r.header.Set("X-Retried", "true");
                                                     return {};
                                                   }});
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->StatusCode(), 401);
  EXPECT_TRUE(Journal("PostApiAuthRefreshToken").empty());
}

TEST_F(MiddlewareIntegration, StandardHeadersArePresentOrAbsentAsTheInstallationIs) {
  UserClient users(clients_->Core());
  ASSERT_TRUE(users.GetUserProfile(ctx_));
  models::Installation installation;
  installation.Platform = "linux";
  installation.UserID = "user-7";
  ASSERT_TRUE(installation_repo_->Save(ctx_, installation));
  ASSERT_TRUE(users.GetUserProfile(ctx_));
  auto entries = Journal("GetApiUsersProfile");
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) {
    EXPECT_EQ(e.Header("x-brisol-platform"), "linux");
    EXPECT_EQ(e.Header("x-brisol-app-version"), buildinfo::Version());
    EXPECT_EQ(e.Header("x-brisol-access-token"), issued_.access);
    EXPECT_TRUE(IsUUID(e.Header("x-brisol-request-id")));
  }
  EXPECT_NE(entries[0].Header("x-brisol-request-id"), entries[1].Header("x-brisol-request-id"));
  EXPECT_EQ(entries[0].Header("x-brisol-installation-id"), "");
  EXPECT_EQ(entries[0].Header("x-brisol-user-id"), "");
  EXPECT_EQ(entries[1].Header("x-brisol-installation-id"), installation.ID);
  EXPECT_EQ(entries[1].Header("x-brisol-user-id"), "user-7");

  // Without a token the token headers stay out; the rest is still set.
  clients_->Tokens()->Set("");
  httpclient::Header dial;
  clients_->Headers()->ApplyToHeader(ctx_, dial);
  EXPECT_FALSE(dial.Has("x-brisol-access-token"));
  EXPECT_EQ(dial.Get("x-brisol-installation-id"), installation.ID);
}

TEST_F(MiddlewareIntegration, ASilentCloudEndsTheCallWithinTheLowSpeedWindow) {
  Connect({.LowSpeedTime = std::chrono::seconds(2)});
  ASSERT_TRUE(cloud_->Script({.op = "GetApiUsersProfile", .times = 0, .hang = true}));
  UserClient users(clients_->Core());
  const auto start = std::chrono::steady_clock::now();
  auto profile = users.GetUserProfile(ctx_);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(profile);
  EXPECT_TRUE(profile.error().Message().starts_with("failed to get user profile: GET ")) << profile.error().Message();
  EXPECT_NE(profile.error().Message().find("too slow"), std::string::npos) << profile.error().Message();
  // A bound, not a measurement: the call must not wait for the cloud.
  EXPECT_LT(took, std::chrono::seconds(30));

  // Shutdown cancels the context of a call the cloud holds: it ends at once.
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  std::optional<Result<models::User>> held;
  // The journal is cleared before the call starts, so the wait sees this call.
  ASSERT_TRUE(cloud_->ClearJournal());
  std::thread caller([&, call_ctx = ctx] { held = users.GetUserProfile(call_ctx); });
  const bool arrived = cloud_->WaitForRequest({.op = "GetApiUsersProfile"}).has_value();
  cancel();
  caller.join();
  ASSERT_TRUE(arrived);
  ASSERT_TRUE(held && !*held);
  EXPECT_TRUE(Is(held->error(), kCanceled)) << held->error().Message();
}

TEST_F(MiddlewareIntegration, ExchangesAreLoggedRedactedAndShaped) {
  AuthClient auth(clients_->Core());
  ASSERT_TRUE(auth.Login(ctx_, kEmail, kPassword));
  EXPECT_TRUE(log_.Contains("[http_request]: API Request: POST " + cloud_->Endpoints().core + "/api/auth/signin"));
  EXPECT_TRUE(log_.Contains("[http_request]: API Response: POST /api/auth/signin -> 200 OK"));
  EXPECT_TRUE(log_.Contains("\"password\": \"REDACTED\""));
  EXPECT_TRUE(log_.Contains("\"refreshToken\": \"REDACTED\""));

  ConfigClient config(clients_->Core());
  // Text longer than 1000 bytes is cut; JSON of any size is logged whole.
  ASSERT_TRUE(cloud_->Script(
      {.op = "GetApiConfig", .status = 200, .body = std::string(1001, 'x'), .content_type = "text/plain"}));
  EXPECT_FALSE(config.GetICEServers(ctx_));
  EXPECT_TRUE(log_.Contains("Response body: " + std::string(1000, 'x') + "... (truncated)"));
  EXPECT_FALSE(log_.Contains(std::string(1001, 'x')));
  json servers = json::array();
  for (int i = 0; i < 100; ++i) servers.push_back({{"urls", {fmt::format("stun:stun{}.example:3478", i)}}});
  ASSERT_TRUE(cloud_->Script({.op = "GetApiConfig",
                              .status = 200,
                              .body = json{{"webRTC", {{"iceServers", servers}}}}.dump(),
                              .content_type = "application/json"}));
  auto ice = config.GetICEServers(ctx_);
  ASSERT_TRUE(ice) << ice.error().Message();
  EXPECT_EQ(ice->size(), 100u);
  EXPECT_TRUE(log_.Contains("\n          \"stun:stun99.example:3478\"\n"));

  // An empty reply body: the response line and no body line.
  ASSERT_TRUE(cloud_->Script({.op = "GetApiConfig", .status = 204}));
  const int bodies = log_.Count("Response body: ");
  EXPECT_FALSE(config.GetICEServers(ctx_));
  EXPECT_TRUE(log_.Contains("API Response: GET /api/config -> 204 No Content"));
  EXPECT_EQ(log_.Count("Response body: "), bodies);

  // A repeated query parameter is one name with its list of values.
  ResultClient results(clients_->Platform());
  const std::string a = NewUUID(), b = NewUUID();
  ASSERT_TRUE(results.GetResultsPaged(ctx_, {.PageNumber = 1, .PageSize = 10, .CameraIDs = {a, b}}));
  EXPECT_TRUE(log_.Contains(fmt::format("\"metadata.cameraId\": [\n    \"{}\",\n    \"{}\"\n  ]", a, b)))
      << log_.Text();
}

TEST_F(MiddlewareIntegration, TheProxySwitchSendsEveryCallThroughTheProxyAndWarnsAtStart) {
  testing::HttpTestServer proxy([](const testing::RecordedRequest&) { return testing::CannedReply{.status = 403}; });
  Connect({.ProxymanEnabled = true, .ProxyAddress = proxy.BaseUrl()});
  EXPECT_TRUE(
      log_.Contains("[WARN][http_request]: Proxy switch on: every cloud API request goes through the "
                    "debugging proxy at " +
                    proxy.BaseUrl()));
  UserClient users(clients_->Core());
  EXPECT_FALSE(users.GetUserProfile(ctx_));
  ASSERT_EQ(proxy.RequestCount(), 1u);
  EXPECT_EQ(proxy.LastRequest().method, "CONNECT");
  const std::string core_host = cloud_->Endpoints().core.substr(std::string("https://").size());
  EXPECT_EQ(proxy.LastRequest().target, core_host);
  EXPECT_TRUE(Journal("GetApiUsersProfile").empty());
}

}  // namespace
}  // namespace brisol::clients
