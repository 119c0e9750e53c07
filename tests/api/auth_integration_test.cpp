// The bearer check, sign-in and command-line tokens over real HTTP and a
// real store file.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <chrono>
#include <string_view>
#include <thread>
#include <vector>

#include "api/controllers/auth_controller.h"
#include "api/middlewares/auth.h"
#include "api_harness.h"
#include "base/encoding.h"

namespace brisol::apitest {
namespace {

// Encodes the text exactly as given, without parsing it, so the cases below can carry headers and
// claims that an ordinary signer would not write.
std::string Segment(const std::string& json) { return Base64URLEncode(json); }

// Builds a compact token by hand: both parts are encoded first, then the HMAC-SHA256 is taken over
// "header.claims" and appended. The header's own alg is not read here, so a signature made by this
// function is HS256 whatever the header says.
std::string Sign(const std::string& header, const std::string& claims, const std::string& key) {
  const std::string signing = Segment(header) + "." + Segment(claims);
  // The buffer fits the largest digest OpenSSL has. HMAC sets len to the real size, 32 bytes for
  // SHA-256, and only those bytes are encoded.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(signing.data()),
       signing.size(), mac, &len);
  // The view is given its length because the MAC is raw bytes and may hold a zero, where a C
  // string would end early.
  return signing + "." + Base64URLEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

// A JSON object without the key gives "", so a wrong answer fails the comparison. A body that is
// not JSON throws instead, which gtest also reports as a failure.
std::string ErrorText(const ::apitest::Reply& r) { return nlohmann::json::parse(r.body).value("error", ""); }

class AuthIntegration : public ApiHarness {};

// Eight distinct messages are covered. Seven come from the table, sent over HTTP; the eighth,
// kTokenExpired, comes from the router driven by hand at the end.
TEST_F(AuthIntegration, TheEightRefusals) {
  Start();
  // Must equal the JWT_SECRET that SetUp puts in the environment. With another value, the cases
  // that need a good signature would stop at kInvalidToken and never reach the claim or store
  // checks.
  const std::string key = "test-signing-key-for-the-api";
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string hs = R"({"alg":"HS256","typ":"JWT"})";
  // Good for an hour, so a case using these claims is refused for its key, its algorithm or its
  // absence from the store, not for its age.
  const std::string good_claims = fmt::format(R"({{"sub":"u","iat":{},"exp":{}}})", now, now + 3600);
  struct Case {
    std::string name;
    // Unset sends no Authorization header at all, which is a different request from one with an
    // empty value.
    std::optional<std::string> header;  // the whole Authorization value
    std::string want;
  } cases[] = {
      {"no header", std::nullopt, std::string(api::middlewares::kMissingToken)},
      {"bare scheme", "Bearer ", std::string(api::middlewares::kMissingToken)},
      {"lower-case scheme", "bearer abc", std::string(api::middlewares::kMissingToken)},
      {"no scheme", "abc.def.ghi", std::string(api::middlewares::kMissingToken)},
      {"unknown CLI token", "Bearer brsc_" + std::string(64, 'a'), std::string(api::middlewares::kInvalidCLIToken)},
      {"other key", "Bearer " + Sign(hs, good_claims, "another key"), std::string(api::middlewares::kInvalidToken)},
      {"RS256", "Bearer " + Segment(R"({"alg":"RS256","typ":"JWT"})") + "." + Segment(good_claims) + ".c2ln",
       std::string(api::middlewares::kInvalidToken)},
      {"none", "Bearer " + Segment(R"({"alg":"none","typ":"JWT"})") + "." + Segment(good_claims) + ".",
       std::string(api::middlewares::kInvalidToken)},
      {"expired", "Bearer " + Sign(hs, fmt::format(R"({{"sub":"u","exp":{}}})", now - 10), key),
       std::string(api::middlewares::kInvalidToken)},
      {"claims not an object", "Bearer " + Sign(hs, "[1,2]", key), std::string(api::middlewares::kInvalidClaims)},
      {"no exp", "Bearer " + Sign(hs, R"({"sub":"u"})", key), std::string(api::middlewares::kMissingExpiration)},
      {"text exp", "Bearer " + Sign(hs, R"({"sub":"u","exp":"soon"})", key),
       std::string(api::middlewares::kInvalidExpiration)},
      {"valid but not stored", "Bearer " + Sign(hs, good_claims, key), std::string(api::middlewares::kTokenNotFound)},
  };
  for (const auto& tc : cases) {
    ::apitest::Headers h;
    // Passed as a raw header, not as Call's token argument, because Call puts "Bearer " in front
    // and the cases about the scheme need the value untouched.
    if (tc.header) h.emplace_back("Authorization", *tc.header);
    auto r = Call("GET", "/api/v1/devices", {}, {}, h);
    EXPECT_EQ(r.status, 401) << tc.name;
    // The whole body is compared, so an extra key that told the caller more than the message would
    // fail too.
    EXPECT_EQ(r.body, nlohmann::json({{"error", tc.want}}).dump()) << tc.name;
    EXPECT_EQ(r.Header("cache-control"), "no-cache, no-store, must-revalidate") << tc.name;
  }
  // "token expired" itself: a token whose exp passes between verification
  // and the claim check cannot be made over HTTP; the check's own clock can.
  api::Router router;
  auto g = router.Root();
  // The clock counts its own calls. The token expires at now + 60: the first reading, about now,
  // passes verification, and every later one is two minutes on, about 60 seconds past the expiry.
  g.Use(api::middlewares::AuthMiddleware(store_.repos.CliTokens.get(), store_.repos.Auth.get(),
                                         {.Key = [key] { return Result<std::string>(key); },
                                          .Now =
                                              [n = std::chrono::system_clock::now(), calls = 0]() mutable {
                                                // Verification sees now, the claim check a minute later.
                                                return calls++ == 0 ? n : n + std::chrono::minutes(2);
                                              }}));
  // Would answer 204, so the 401 below shows that the middleware ended the request before the
  // handler.
  g.GET("/x", [](api::Context& c) { c.Status(204); }, {});
  api::Context c;
  ASSERT_TRUE(
      c.Reset({.Method = "GET",
               .RawTarget = "/x",
               .Headers = {{"Authorization", "Bearer " + Sign(hs, fmt::format(R"({{"exp":{}}})", now + 60), key)}}}));
  router.Dispatch(c);
  EXPECT_EQ(c.StatusCode(), 401);
  // This token was never stored either, yet the answer is not kTokenNotFound: expiry is settled
  // before the stored session is compared.
  EXPECT_EQ(ErrorText({.body = c.ResponseBody()}), api::middlewares::kTokenExpired);
}

// The steps build on each other: the second sign-in replaces the first session, and its token is
// then used for the dump, the refused revocation and the password change.
TEST_F(AuthIntegration, SessionsAndCommandLineTokens) {
  Start();
  const std::string first = Login();
  EXPECT_EQ(Call("GET", "/api/v1/devices", {}, first).status, 200);
  const std::string second = Login();
  // Were the two tokens equal, the refusal of the first one below could not be told from a refusal
  // of the current session.
  ASSERT_NE(first, second);
  // The first token is still correctly signed and unexpired. It is refused only because the store
  // now holds the second one.
  auto old = Call("GET", "/api/v1/devices", {}, first);
  EXPECT_EQ(old.status, 401);
  EXPECT_EQ(ErrorText(old), api::middlewares::kTokenNotFound);
  EXPECT_EQ(Call("GET", "/api/v1/devices", {}, second).status, 200);

  // A command-line token: issued, used, revoked, refused.
  auto issued = Call("POST", "/api/v1/auth/cli-token",
                     fmt::format(R"({{"email":"a@b.example","password":"{}","name":""}})", kPassword));
  ASSERT_EQ(issued.status, 200) << issued.body;
  const std::string cli = nlohmann::json::parse(issued.body)["token"];
  // The five characters of "brsc_" and 64 more.
  EXPECT_EQ(cli.size(), 69u);
  EXPECT_TRUE(cli.starts_with("brsc_"));
  EXPECT_EQ(Call("GET", "/api/v1/devices", {}, cli).status, 200);
  // The store keeps the digest only, labelled "cli".
  const std::string dump = Dump();
  EXPECT_EQ(dump.find(cli), std::string::npos);
  // The part after the prefix is searched for as well, since a store that cut off "brsc_" would
  // pass the check above.
  EXPECT_EQ(dump.find(cli.substr(5)), std::string::npos);
  // The digest covers the whole token, prefix included. Finding it also proves that the dump
  // contains the token's row, without which the two absences above would mean little.
  EXPECT_NE(dump.find(api::middlewares::SHA256Hex(cli)), std::string::npos);
  EXPECT_EQ(dump.find(second), std::string::npos) << "the session token is stored encrypted";
  // The request sent an empty name, so this label is the default.
  EXPECT_EQ(store_.Sql("SELECT name FROM cli_tokens"), "cli");

  // The session token passes the bearer check, so the answer is 400 for the wrong kind of token,
  // not 401.
  auto session_revoke = Call("DELETE", "/api/v1/auth/cli-token", {}, second);
  EXPECT_EQ(session_revoke.status, 400);
  EXPECT_EQ(nlohmann::json::parse(session_revoke.body)["message"], "only CLI tokens can be revoked here");
  // The token presented is the one revoked; no id is sent. Its next use is refused like an unknown
  // token.
  EXPECT_EQ(Call("DELETE", "/api/v1/auth/cli-token", {}, cli).status, 200);
  auto refused = Call("GET", "/api/v1/devices", {}, cli);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(ErrorText(refused), api::middlewares::kInvalidCLIToken);

  // Password change and forgotten password.
  EXPECT_EQ(Call("POST", "/api/v1/auth/password/change", R"({"currentPassword":"x","newPassword":"y"})").status, 401);
  // The fake ignores the current password and refuses a new one under 8 characters; "short" has 5.
  // The service's own message reaches the caller.
  auto weak = Call("POST", "/api/v1/auth/password/change", R"({"currentPassword":"x","newPassword":"short"})", second);
  EXPECT_EQ(weak.status, 400);
  EXPECT_EQ(nlohmann::json::parse(weak.body)["message"], "password too short");
  EXPECT_EQ(Call("POST", "/api/v1/auth/forgot-password", R"({"email":"nope"})").status, 400);
  EXPECT_EQ(Call("POST", "/api/v1/auth/forgot-password", R"({"email":"a@b.example"})").status, 204);
}

TEST_F(AuthIntegration, TheSixthFailedSignInIsRefusedBeforeThePasswordCheck) {
  Start();
  const std::string bad = R"({"email":"a@b.example","password":"nope"})";
  // Five failures fill the limit exactly; each must still get the ordinary refusal.
  for (int i = 0; i < 5; ++i) {
    auto r = Call("POST", "/api/v1/auth/login", bad);
    EXPECT_EQ(r.status, 401) << i;
    EXPECT_EQ(nlohmann::json::parse(r.body)["message"], "invalid credentials");
  }
  // Even the right password waits now, on both routes, each in its shape.
  auto login =
      Call("POST", "/api/v1/auth/login", fmt::format(R"({{"email":"a@b.example","password":"{}"}})", kPassword));
  EXPECT_EQ(login.status, 429);
  EXPECT_FALSE(login.Header("retry-after").empty());
  EXPECT_EQ(nlohmann::json::parse(login.body)["status"], "error");
  auto token =
      Call("POST", "/api/v1/auth/cli-token", fmt::format(R"({{"email":"a@b.example","password":"{}"}})", kPassword));
  // This route was not called before, so its 429 shows that both routes draw on one count for the
  // address.
  EXPECT_EQ(token.status, 429);
  EXPECT_EQ(nlohmann::json::parse(token.body)["error"], "Too Many Requests");
}

// Wrong passwords sent all at once from one address, while each check takes
// its time: each attempt counts from its start, so no more than the limit
// reach the password check (counted only once failed, the whole burst would
// be checked).
TEST_F(AuthIntegration, ABurstOfSignInsIsCheckedNoFurtherThanTheLimit) {
  Start();
  constexpr int kCalls = 20;
  // The order matters: the login burst takes all five places, and the second route must find none
  // left within the same minute.
  for (const char* route : {"/api/v1/auth/login", "/api/v1/auth/cli-token"}) {
    SCOPED_TRACE(route);
    const bool first = std::string_view(route) == "/api/v1/auth/login";
    // Set before the callers start, so that each wrong password stays inside Refuse and the checks
    // pile up where Checking can count them.
    auth_->Hold(true);
    std::vector<::apitest::Reply> replies(kCalls);
    std::atomic<int> answered{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCalls; ++i) {
      // The index is captured by value because the loop goes on changing it. Each thread writes
      // only its own element of a vector already at full size, so the replies need no lock.
      callers.emplace_back([&, i] {
        replies[i] = Call("POST", route, R"({"email":"a@b.example","password":"nope","name":""})");
        ++answered;
      });
    }
    // Until the ones the limit lets through are being checked and the rest
    // are answered, or more than the limit are checked at once.
    const int through = first ? 5 : 0;
    // For the first route this waits for 5 checks held and 15 replies, for the second for none
    // held and 20 replies. It must not be an ASSERT: returning here would destroy threads not yet
    // joined, which ends the process.
    EXPECT_TRUE(testing::WaitUntil(
        [&] { return auth_->Checking() > through || (auth_->Checking() == through && answered == kCalls - through); },
        std::chrono::seconds(30)));
    // Has to come before the joins, since the held callers cannot finish until they are let go.
    auth_->Hold(false);
    for (auto& t : callers) t.join();
    // The highest count is not reset between the routes, so on the second pass it still includes
    // the first burst.
    EXPECT_LE(auth_->MostAtOnce(), 5);
    int checked = 0;
    for (const auto& r : replies) {
      if (r.status == 401) {
        ++checked;
      } else {
        EXPECT_EQ(r.status, 429) << r.body;
      }
    }
    // The first route's burst used up the address's minute.
    EXPECT_EQ(checked, through);
  }
}

// A sign-in that succeeds is not counted against its address.
TEST_F(AuthIntegration, SuccessfulSignInsAreNotCounted) {
  Start();
  const std::string good = fmt::format(R"({{"email":"a@b.example","password":"{}"}})", kPassword);
  // Seven is past the limit of five: if successes were counted, the sixth sign-in would get 429.
  for (int i = 0; i < 7; ++i) ASSERT_EQ(Call("POST", "/api/v1/auth/login", good).status, 200) << i;
}

TEST_F(AuthIntegration, PasswordResetRequestsAreLimitedPerAddress) {
  Start();
  // A burst at once, as a script sends it: only the limit reaches the cloud.
  constexpr int kCalls = 20;
  std::vector<::apitest::Reply> replies(kCalls);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back(
        [&, i] { replies[i] = Call("POST", "/api/v1/auth/forgot-password", R"({"email":"a@b.example"})"); });
  }
  for (auto& t : callers) t.join();
  int accepted = 0;
  for (const auto& r : replies) {
    if (r.status == 204) {
      ++accepted;
      continue;
    }
    ASSERT_EQ(r.status, 429) << r.body;
    EXPECT_EQ(nlohmann::json::parse(r.body)["error"], "Too Many Requests");
    // A missing header would make stoi throw, so this line also checks that the header is there
    // and starts with a number.
    const int wait = std::stoi(r.Header("retry-after"));
    EXPECT_GT(wait, 0);
    EXPECT_LE(wait, 15 * 60);
  }
  // Exactly the limit, not merely at most: requests racing each other must neither slip past it
  // nor lose a place. The fake's own count then shows that no request answered 429 had already
  // sent its e-mail.
  EXPECT_EQ(accepted, static_cast<int>(controllers::kPasswordResetLimit));
  EXPECT_EQ(auth_->resets.load(), static_cast<int>(controllers::kPasswordResetLimit));
}

TEST(LoginLimiter, AnAddressWaitsUntilItsOldestFailureLeavesTheMinute) {
  // The limiter reads this variable through the lambda, so the test moves time by changing it and
  // never sleeps.
  auto now = std::chrono::steady_clock::time_point{};
  api::middlewares::LoginLimiter limiter(5, std::chrono::seconds(60), [&] { return now; });
  // Attempts that succeeded are taken back; the failures stay counted.
  for (int i = 0; i < 3; ++i) {
    // An empty result means the attempt may go on; a value is the seconds to wait. Were these
    // three not taken back, the third failure below would already be refused.
    EXPECT_FALSE(limiter.Take("10.0.0.1"));
    limiter.Succeeded("10.0.0.1");
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(limiter.Take("10.0.0.1"));
    now += std::chrono::seconds(1);
  }
  // The failures were taken at seconds 0 to 4 and the clock stands at 5. The oldest leaves at 60,
  // so 55 seconds remain.
  EXPECT_EQ(limiter.RetryAfter("10.0.0.1"), 55);
  EXPECT_EQ(limiter.Take("10.0.0.1"), 55);
  EXPECT_FALSE(limiter.RetryAfter("10.0.0.2"));
  now += std::chrono::seconds(55);
  // At second 60 the failure from second 0 is out and four remain. Had the refused Take at second
  // 5 been counted, there would be five and the address would still wait.
  EXPECT_FALSE(limiter.RetryAfter("10.0.0.1"));
}

}  // namespace
}  // namespace brisol::apitest
