// A password change through the local API with the real sign-in service,
// the real cloud clients and the fake cloud: the cloud's refusal reaches the
// caller with its status and its words, the hub's own checks refuse before
// the cloud is asked, and a failure of the cloud stays a failure of ours.
#include "api_harness.h"
#include "clients/cloud_clients.h"
#include "clients/core_clients.h"
#include "services/account/user_service.h"
#include "support/fakecloud.h"

namespace brisol::apitest {
namespace {

using nlohmann::json;

constexpr char kEmail[] = "owner@example.com";
constexpr char kCloudPassword[] = "pw-Cloud-Owner-7";

class PasswordChangeIntegration : public ApiHarness {
 protected:
  void SetUp() override {
    ApiHarness::SetUp();
    auto cloud = testing::FakeCloud::Start({.users = {{kEmail, kCloudPassword}}});
    ASSERT_TRUE(cloud) << cloud.error().Message();
    cloud_ = std::move(*cloud);
    services::SaveInstallation(store_);
    auto clients = clients::NewCloudClients({
        .BackendURL = cloud_->Endpoints().core,
        .PlatformURL = cloud_->Endpoints().core,
        .HTTP = {.CAFile = cloud_->Endpoints().ca_file},
        .Installations = store_.repos.Installations.get(),
        .Provider = clients::AuthTokenProvider(store_.repos.Auth.get()),
        .Updater = clients::AuthTokenUpdater(store_.repos.Auth.get()),
    });
    ASSERT_TRUE(clients) << clients.error().Message();
    clients_.emplace(std::move(*clients));
    auth_client_ = std::make_unique<clients::AuthClient>(clients_->Core());
    user_client_ = std::make_unique<clients::UserClient>(clients_->Core());
    users_ = std::make_unique<services::UserService>(services::UserServiceDeps{
        .Session = store_.session.get(), .Users = store_.repos.Users.get(), .Client = user_client_.get()});
    real_auth_ = std::make_unique<services::AuthService>(services::AuthServiceDeps{
        .Session = store_.session.get(),
        .Auth = store_.repos.Auth.get(),
        .Users = store_.repos.Users.get(),
        .Client = auth_client_.get(),
        .Tokens = clients_->Tokens(),
        .UserProfiles = users_.get(),
    });
    auto deps = Deps();
    deps.AuthService = real_auth_.get();
    Start(std::move(deps));
  }
  void TearDown() override {
    ApiHarness::TearDown();
    real_auth_.reset();
  }

  size_t CloudChanges() {
    auto entries = cloud_->Journal({.op = "PostApiAuthPasswordChange"});
    EXPECT_TRUE(entries) << entries.error().Message();
    return entries ? entries->size() : 0;
  }

  std::unique_ptr<testing::FakeCloud> cloud_;
  std::optional<clients::CloudClients> clients_;
  std::unique_ptr<clients::AuthClient> auth_client_;
  std::unique_ptr<clients::UserClient> user_client_;
  std::unique_ptr<services::UserService> users_;
  std::unique_ptr<services::AuthService> real_auth_;
};

std::string Repeat(const std::string& text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

TEST_F(PasswordChangeIntegration, TheCloudsRefusalReachesTheCallerWithItsStatusAndWords) {
  auto login = Call("POST", "/api/v1/auth/login", json({{"email", kEmail}, {"password", kCloudPassword}}).dump());
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string token = json::parse(login.body)["accessToken"];
  const std::string hash = store_.Sql("SELECT password FROM users");
  ASSERT_FALSE(hash.empty());

  auto change = [&](const std::string& current, const std::string& next) {
    return Call("POST", "/api/v1/auth/password/change",
                json({{"currentPassword", current}, {"newPassword", next}}).dump(), token);
  };
  struct Case {
    std::string current, next;
    int status;
    std::string message;
    size_t cloud_calls;  // the cloud's password changes asked for so far
  } cases[] = {
      // The cloud checks the current password: its 400 and its words.
      {"pw-Not-Mine-2", "pw-New-Owner-8", 400, "The current password is not correct", 1},
      // The hub's own checks answer before the cloud is asked.
      {kCloudPassword, "12345", 400, "new password must be at least 6 characters long", 1},
      {kCloudPassword, kCloudPassword, 400, "new password cannot be the same as the current password", 1},
      // Counted as the user counts, with the hub's reason for its bound.
      {kCloudPassword, std::string(73, 'x'), 400,
       "new password is too long: its 73 characters take 73 bytes, and the hub keeps a password with a hash that "
       "reads only its first 72 bytes (a plain letter or digit takes 1 byte, an accented letter 2, a symbol such as "
       "€ 3)",
       1},
      {kCloudPassword, Repeat("€", 25), 400,
       "new password is too long: its 25 characters take 75 bytes, and the hub keeps a password with a hash that "
       "reads only its first 72 bytes (a plain letter or digit takes 1 byte, an accented letter 2, a symbol such as "
       "€ 3)",
       1},
      {kCloudPassword, "€€€€€", 400, "new password must be at least 6 characters long", 1},
  };
  for (const auto& c : cases) {
    auto r = change(c.current, c.next);
    EXPECT_EQ(r.status, c.status) << c.next << " -> " << r.body;
    json said = {{"message", c.message}, {"status", "error"}};
    // The hub's own refusals are about the new password.
    if (c.message != "The current password is not correct") said["field"] = "newPassword";
    EXPECT_EQ(json::parse(r.body), said) << c.next;
    EXPECT_EQ(CloudChanges(), c.cloud_calls) << c.next;
  }
  // A failure of the cloud itself is ours to report, without its body.
  ASSERT_TRUE(cloud_->Script({.op = "PostApiAuthPasswordChange",
                              .status = 500,
                              .body = R"({"errorMessage":"database is down"})",
                              .content_type = "application/json"}));
  auto failed = change(kCloudPassword, "pw-New-Owner-8");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(json::parse(failed.body)["message"], "Failed to change password");
  EXPECT_EQ(store_.Sql("SELECT password FROM users"), hash) << "refused changes keep the local hash";

  auto changed = change(kCloudPassword, "pw-New-Owner-8");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(json::parse(changed.body)["message"], "Password changed successfully");
  EXPECT_NE(store_.Sql("SELECT password FROM users"), hash);
  EXPECT_TRUE(real_auth_->VerifyCredentials(Ctx::Background(), kEmail, "pw-New-Owner-8"));
}

}  // namespace
}  // namespace brisol::apitest
