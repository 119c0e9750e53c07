// Sign-in against the fake cloud over HTTPS with a real store file: the
// first login stores a bcrypt hash and issues a session token that another
// JWT implementation verifies, the hub belongs to one user, later logins
// work offline, failures are told apart in analytics, sign-out leaves no
// token in use, and passwords bcrypt cannot take whole are refused.
#include <arpa/inet.h>
#include <crypt.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "clients/cloud_clients.h"
#include "clients/core_clients.h"
#include "config/config.h"
#include "services/account/auth_service.h"
#include "services/account/user_service.h"
#include "services/hub_fixture.h"
#include "services/sync/sync_service.h"
#include "support/fakecloud.h"
#include "support/log_capture.h"

namespace brisol::services {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kEmail[] = "owner@example.com";
constexpr char kPassword[] = "pw-Login-Owner-7";
// Signs the session tokens and is also given to the separate JWT library, so verification there
// depends on both sides using the same key.
constexpr char kJwtSecret[] = "test-jwt-secret-0123456789abcdef";

// A bcrypt hash of `password` with the given prefix ("$2a$", "$2y$").
std::string HashWithPrefix(const char* prefix, const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // Cost 4 is the lowest bcrypt allows and keeps the test quick. With no random bytes passed in,
  // the library draws the salt itself.
  EXPECT_NE(::crypt_gensalt_rn(prefix, 4, nullptr, 0, setting, sizeof(setting)), nullptr);
  crypt_data data{};
  // The hash lives inside data, on this function's stack; converting it to std::string copies it
  // out before data is gone.
  return ::crypt_r(password.c_str(), setting, &data);
}

class AuthIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("JWT_SECRET", kJwtSecret, 1);
    // The signing key is put in the environment before this point, ahead of Build, which creates
    // the service that signs with it. The fake cloud starts with one known user.
    auto cloud = testing::FakeCloud::Start({.users = {{kEmail, kPassword}}});
    ASSERT_TRUE(cloud) << cloud.error().Message();
    cloud_ = std::move(*cloud);
    store_.Open(dir_.Path());
    SaveInstallation(store_);
    config::Config cfg;
    cfg.MixpanelToken = "test-project-token";
    cfg.MixpanelEnabled = true;
    // Both analytics addresses lead to the fake's sink, so the region chosen does not change where
    // LoginFailures looks.
    cfg.AnalyticsURL = cfg.AnalyticsEUURL = cloud_->Endpoints().analytics;
    analytics::AnalyticsOptions options;
    options.HTTP.CAFile = cloud_->Endpoints().ca_file;
    analytics_ = analytics::NewAnalyticsService(cfg, "test-device", "", false, {}, options);
    // Comes last because it uses the store, the cloud's certificate file and the analytics service
    // set up above.
    Build(cloud_->Endpoints().core);
  }

  void TearDown() override {
    // The service holds a plain pointer to the analytics service, so it is destroyed before that
    // is closed.
    auth_.reset();
    analytics_->Close(3s);
    // Tokens renewed during the test did not pass through Login, so those still stored are added
    // to the secrets before the log is searched.
    if (auto stored = store_.repos.Auth->Get(ctx_); stored && *stored) {
      for (const auto& token : {(*stored)->AccessToken, (*stored)->RefreshToken, (*stored)->LocalAccessToken}) {
        if (token) secrets_.push_back(*token);
      }
    }
    const std::string log = log_.Text();
    for (const std::string& secret : secrets_) {
      // An empty string is found at position 0 of every text, so searching for one would report a
      // leak that did not happen.
      if (!secret.empty()) {
        EXPECT_EQ(log.find(secret), std::string::npos) << "a secret reached the log: " << secret;
      }
    }
  }

  // The cloud clients and the services, with the core API at `core`.
  void Build(const std::string& core) {
    // Build can run again with another address, so the old service goes first, before the clients
    // it points to are replaced. The store and analytics carry over.
    auth_.reset();
    auto clients = clients::NewCloudClients({
        .BackendURL = core,
        .PlatformURL = core,
        .HTTP = {.CAFile = cloud_->Endpoints().ca_file},
        .Installations = store_.repos.Installations.get(),
        .Provider = clients::AuthTokenProvider(store_.repos.Auth.get()),
        .Updater = clients::AuthTokenUpdater(store_.repos.Auth.get()),
    });
    ASSERT_TRUE(clients) << clients.error().Message();
    clients_.emplace(std::move(*clients));
    auth_client_ = std::make_unique<clients::AuthClient>(clients_->Core());
    user_client_ = std::make_unique<clients::UserClient>(clients_->Core());
    users_ = std::make_unique<UserService>(UserServiceDeps{
        .Session = store_.session.get(),
        .Users = store_.repos.Users.get(),
        .Client = user_client_.get(),
        .Now = &clock_,
    });
    auth_ = std::make_unique<AuthService>(AuthServiceDeps{
        .Session = store_.session.get(),
        .Auth = store_.repos.Auth.get(),
        .Users = store_.repos.Users.get(),
        .Client = auth_client_.get(),
        .Tokens = clients_->Tokens(),
        .UserProfiles = users_.get(),
        .Sync = &sync_,
        .Events = store_.events.get(),
        .Analytics = analytics_.get(),
    });
  }

  std::string Login(const std::string& email, const std::string& password) {
    auto token = auth_->LocalLogin(ctx_, email, password);
    EXPECT_TRUE(token) << token.error().Message();
    // EXPECT lets the function go on, so failure returns an empty string here instead of reading a
    // token that does not exist.
    if (!token) return "";
    secrets_.push_back(*token);
    return *token;
  }

  std::vector<testing::JournalEntry> Requests(const std::string& op = "") {
    auto entries = cloud_->Journal({.op = op});
    EXPECT_TRUE(entries) << entries.error().Message();
    return entries ? *entries : std::vector<testing::JournalEntry>{};
  }

  // The reasons of the "login_failed" events the sink received.
  std::vector<std::string> LoginFailures() {
    std::vector<std::string> reasons;
    auto sink = cloud_->Analytics();
    // Callers poll this function, so a sink that cannot be read yet yields an empty list and
    // another try, not a test failure.
    if (!sink) return reasons;
    const json received = json::parse(*sink);
    for (const json& e : received["events"]) {
      // value() with a default skips records that have no event name instead of throwing.
      if (e["record"].value("event", "") == "login_failed") reasons.push_back(e["record"]["properties"]["reason"]);
    }
    return reasons;
  }

  // Stands in for the sync service: counts the rounds asked for.
  class CountingSync : public SyncServiceInterface {
   public:
    Status Sync(const Ctx&, bool) override {
      ++rounds;
      // The round fails on purpose: a sign-in has to succeed even when its sync does not.
      return Unexpected(Error("the cloud cannot be reached"));
    }
    std::atomic<int> rounds{0};
  };

  testing::LogCapture log_;
  testing::TempDir dir_;
  std::unique_ptr<testing::FakeCloud> cloud_;
  HubStore store_;
  FakeClock clock_;
  CountingSync sync_;
  std::shared_ptr<analytics::AnalyticsService> analytics_;
  std::optional<clients::CloudClients> clients_;
  std::unique_ptr<clients::AuthClient> auth_client_;
  std::unique_ptr<clients::UserClient> user_client_;
  std::unique_ptr<UserService> users_;
  std::unique_ptr<AuthService> auth_;
  // Starts with the two secrets that are known up front; Login and the tests add the rest before
  // TearDown searches the log.
  std::vector<std::string> secrets_{kPassword, kJwtSecret};
  const Ctx ctx_ = Ctx::Background();
};

TEST_F(AuthIntegration, FirstLoginStoresABcryptHashAndAVerifiableSessionToken) {
  std::atomic<int> announced{0};
  // Subscribed before the login so the event cannot be missed. The counter is atomic because the
  // handler may run on another thread.
  store_.events->Subscribe({"user_logged_in"}, [&](const notifications::Event&) { ++announced; });
  const std::string token = Login(kEmail, kPassword);
  ASSERT_FALSE(token.empty());

  // The first seven characters "$2b$10$" give the bcrypt variant and cost 10, and 60 is the length
  // of a complete bcrypt hash.
  EXPECT_EQ(store_.Sql("SELECT email, substr(password, 1, 7), length(password) FROM users"),
            std::string(kEmail) + "|$2b$10$|60");
  const std::string user_id = store_.Sql("SELECT id FROM users");
  std::string verified;
  // The library checks the signature with the shared key, then the script prints the subject and
  // the lifetime. The user's id and 3600 mean a token valid for one hour.
  ASSERT_EQ(testing::RunCommand("/usr/bin/python3 -c \"import jwt, sys; c = jwt.decode(sys.argv[1], sys.argv[2], "
                                "algorithms=['HS256']); print(c['sub'], c['exp'] - c['iat'])\" '" +
                                    token + "' '" + kJwtSecret + "'",
                                &verified),
            0)
      << verified;
  EXPECT_EQ(verified, user_id + " 3600\n");
  auto stored = store_.repos.Auth->Get(ctx_);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->LocalAccessToken, token);
  EXPECT_FALSE((*stored)->AccessToken.value_or("").empty());
  // The slot the clients send from must agree with the stored row, or requests would carry a
  // different token until the next start.
  EXPECT_EQ(clients_->Tokens()->Get(), (*stored)->AccessToken);
  EXPECT_TRUE(testing::WaitUntil([&] { return announced == 1; }));
  EXPECT_EQ(Requests("PostApiAuthSignin").size(), 1u);
}

TEST_F(AuthIntegration, TheHubBelongsToOneUserInAnyLetterCase) {
  Login(kEmail, kPassword);
  // Uses the owner's own password, so the refusal can come from the address alone.
  auto other = auth_->LocalLogin(ctx_, "someone@example.com", kPassword);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "unauthorized: this hub is registered to a different user");
  EXPECT_TRUE(log_.Contains("Blocked login attempt for someone@example.com (registered to owner@example.com)"));
  // Counted after the blocked attempt, so the comparison below covers just the login in a
  // different letter case.
  const size_t signins = Requests("PostApiAuthSignin").size();
  EXPECT_FALSE(Login("Owner@Example.COM", kPassword).empty());
  // The stored hash decided; the cloud sign-in was not repeated.
  EXPECT_EQ(Requests("PostApiAuthSignin").size(), signins);
  EXPECT_EQ(store_.Sql("SELECT count(*) FROM users"), "1");
}

TEST_F(AuthIntegration, KnownUserSignsInOfflineAndAWrongPasswordNeverReachesTheCloud) {
  Login(kEmail, kPassword);
  // Clears the first login's requests, so whatever the core service receives afterwards comes from
  // the wrong password.
  ASSERT_TRUE(cloud_->ClearJournal());
  auto wrong = auth_->LocalLogin(ctx_, kEmail, "not-the-password");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "invalid credentials");
  auto core = cloud_->Journal({.service = "core"});
  ASSERT_TRUE(core);
  EXPECT_TRUE(core->empty());

  // With the cloud gone the stored hash still admits the user. The log shows the order: the token
  // refresh fails, the automatic login fails, then the service carries on offline and still issues
  // a session token.
  cloud_->Stop();
  const std::string token = Login(kEmail, kPassword);
  EXPECT_FALSE(token.empty());
  EXPECT_TRUE(log_.Contains("Token refresh failed, attempting automatic re-login"));
  EXPECT_TRUE(log_.Contains("Automatic re-login also failed, continuing in offline mode"));
  EXPECT_TRUE(testing::WaitUntil([&] { return log_.Contains("Data sync failed (offline mode)"); }));
  // Over the three attempts in this test one sync round was asked for.
  EXPECT_EQ(sync_.rounds, 1);
}

TEST_F(AuthIntegration, FailedFirstLoginsTellTheNetworkFromARefusal) {
  auto refused = auth_->LocalLogin(ctx_, kEmail, "not-the-password");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "invalid credentials or backend unavailable");

  // Nothing listens on a free loopback port, so the connection fails before credentials are
  // judged. The user sees the same message as for a refusal.
  Build(fmt::format("https://127.0.0.1:{}", testing::FreeLoopbackPort()));
  auto unreachable = auth_->LocalLogin(ctx_, kEmail, kPassword);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().Message(), "invalid credentials or backend unavailable");

  // Events reach the sink some time after the login returns, so the test waits for both. The
  // reasons "rejected" and "network" then tell the two failures apart.
  ASSERT_TRUE(testing::WaitUntil([&] { return LoginFailures().size() == 2; })) << LoginFailures().size();
  EXPECT_EQ(LoginFailures(), (std::vector<std::string>{"rejected", "network"}));
  EXPECT_EQ(store_.Sql("SELECT count(*) FROM users"), "0");
}

TEST_F(AuthIntegration, SignOutLeavesNoTokenInUse) {
  Login(kEmail, kPassword);
  bool stopped_first = false;
  // The hook sees the auth row still present, which shows it runs before the deletion. If it were
  // not called, the flag would stay false.
  auth_->SetBeforeLogout([&] { stopped_first = store_.Sql("SELECT count(*) FROM auths") == "1"; });
  ASSERT_TRUE(auth_->Logout(ctx_));
  EXPECT_TRUE(stopped_first);
  EXPECT_EQ(store_.Sql("SELECT count(*) FROM auths"), "0");
  EXPECT_EQ(clients_->Tokens()->Get(), "");

  // The process's next cloud request carries no bearer token.
  ASSERT_TRUE(cloud_->ClearJournal());
  // The request fails without a token, but it still reaches the cloud, and its empty Authorization
  // header is what matters.
  EXPECT_FALSE(user_client_->GetUserProfile(ctx_));
  auto profile_requests = Requests("GetApiUsersProfile");
  ASSERT_EQ(profile_requests.size(), 1u);
  EXPECT_EQ(profile_requests[0].Header("Authorization"), "");

  auto again = auth_->Logout(ctx_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "auth record not found");
}

TEST_F(AuthIntegration, PasswordsBcryptCannotTakeWholeAreRefused) {
  // bcrypt uses at most 72 bytes of a password, so 73 would leave the last one unchecked. The
  // cloud does accept this password, so the refusal comes from the hub, before a sign-in request
  // is sent.
  const std::string long_password(73, 'x');
  ASSERT_TRUE(cloud_->AddUser("long@example.com", long_password));
  auto refused = auth_->LocalLogin(ctx_, "long@example.com", long_password);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "internal error: password hash failed");
  EXPECT_TRUE(Requests("PostApiAuthSignin").empty());
  EXPECT_FALSE(HashPassword(long_password));
  // bcrypt reads up to the first NUL, so this would hash as "abc". The explicit length 7 keeps the
  // NUL and the text after it in the string.
  EXPECT_FALSE(HashPassword(std::string("abc\0def", 7)));
  // Exactly 72 bytes still fit, which fixes the limit from the other side.
  auto exact = HashPassword(std::string(72, 'x'));
  ASSERT_TRUE(exact);
  EXPECT_TRUE(exact->starts_with("$2b$10$"));

  // Hashes written by other bcrypt implementations verify too.
  for (const char* prefix : {"$2a$", "$2y$"}) {
    // Each pass replaces the user, since a second row with the same email would get in the way.
    // The deletion's result is ignored, as the first pass may find no row.
    models::User user;
    user.ID = NewUUID();
    user.Email = kEmail;
    user.Password = HashWithPrefix(prefix, kPassword);
    (void)store_.repos.Users->Delete(ctx_, store_.Sql("SELECT id FROM users"));
    ASSERT_TRUE(store_.repos.Users->Create(ctx_, user));
    EXPECT_TRUE(auth_->VerifyCredentials(ctx_, kEmail, kPassword)) << prefix;
    auto mismatch = auth_->VerifyCredentials(ctx_, kEmail, "not-the-password");
    ASSERT_FALSE(mismatch) << prefix;
    EXPECT_EQ(mismatch.error().Message(), "invalid credentials");
  }
}

TEST_F(AuthIntegration, PasswordChangesFollowTheCloudAndStorageRefreshesAreThrottled) {
  Login(kEmail, kPassword);
  secrets_.push_back("new-Password-5");
  const std::string hash = store_.Sql("SELECT password FROM users");
  auto too_short = auth_->ChangePassword(ctx_, kPassword, "12345");
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error().Message(), "new password must be at least 6 characters long");
  EXPECT_FALSE(auth_->ChangePassword(ctx_, "not-the-password", "new-Password-5"));
  // The five-character password was refused locally. The wrong current password went to the cloud,
  // which accounts for the single request, and the stored hash stayed as it was.
  EXPECT_EQ(Requests("PostApiAuthPasswordChange").size(), 1u);
  EXPECT_EQ(store_.Sql("SELECT password FROM users"), hash);
  ASSERT_TRUE(auth_->ChangePassword(ctx_, kPassword, "new-Password-5"));
  // Once the cloud accepts the change, the stored hash is replaced as well, so the new password
  // works against the store.
  EXPECT_TRUE(auth_->VerifyCredentials(ctx_, kEmail, "new-Password-5"));

  // The login expired the slot: the first refresh asks the cloud, the
  // second within ten minutes does not.
  const size_t profiles = Requests("GetApiUsersProfile").size();
  ASSERT_TRUE(users_->RefreshStorage(ctx_));
  ASSERT_TRUE(users_->RefreshStorage(ctx_));
  // Two refreshes add one request: with n profile requests before them, the count is n + 1.
  EXPECT_EQ(Requests("GetApiUsersProfile").size(), profiles + 1);
  EXPECT_EQ(store_.Sql("SELECT storage_limit_mb FROM users"), "1024.0");
  // Moves the injected clock, not real time. Exactly ten minutes is already enough for the next
  // refresh to ask the cloud, bringing the count to n + 2.
  clock_.Advance(10min);
  ASSERT_TRUE(users_->RefreshStorage(ctx_));
  EXPECT_EQ(Requests("GetApiUsersProfile").size(), profiles + 2);
}

}  // namespace
}  // namespace brisol::services
