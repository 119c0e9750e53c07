// A fake cloud, a store with the signed-in user's tokens, and the cloud
// clients with their middleware over both, as the shell assembles them.
// Every test logs at debug level to a file; at the end no token the test
// saw (issued or refreshed), no password and no signature it registered may
// appear in that log.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "clients/cloud_clients.h"
#include "database/init_db.h"
#include "repositories/account_repositories.h"
#include "support/fakecloud.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace brisol::clients {

inline constexpr char kEmail[] = "owner@example.com";
inline constexpr char kPassword[] = "pw-Correct-Horse-7";

class CloudIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cloud = testing::FakeCloud::Start({.users = {{kEmail, kPassword}}});
    ASSERT_TRUE(cloud) << cloud.error().Message();
    cloud_ = std::move(*cloud);
    auto db = database::InitDBAt(dir_.Join("default.db"), {.key_dir = dir_.Join("keys")});
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    auth_repo_ = repositories::NewAuthRepository(db_);
    installation_repo_ = repositories::NewInstallationRepository(db_);
    auto tokens = cloud_->IssueTokens(kEmail);
    ASSERT_TRUE(tokens) << tokens.error().Message();
    issued_ = *tokens;
    AddSecret(kPassword);
    AddSecret(issued_.access);
    AddSecret(issued_.refresh);
    models::Auth auth;
    auth.AccessToken = issued_.access;
    auth.RefreshToken = issued_.refresh;
    ASSERT_TRUE(auth_repo_->Save(ctx_, auth));
    Connect();
  }

  void TearDown() override {
    const std::string log = log_.Text();
    std::lock_guard lock(mu_);
    for (const std::string& secret : secrets_) {
      EXPECT_EQ(log.find(secret), std::string::npos) << "a secret reached the log: " << secret;
    }
  }

  // (Re)builds the clients; the token store starts with the stored token.
  void Connect(middleware::HTTPClientOptions http = {}) {
    http.CAFile = cloud_->Endpoints().ca_file;
    auto stored = auth_repo_->Get(ctx_);
    ASSERT_TRUE(stored);
    auto updater = AuthTokenUpdater(auth_repo_.get());
    auto clients = NewCloudClients({
        .BackendURL = cloud_->Endpoints().core,
        .PlatformURL = cloud_->Endpoints().platform,
        .HTTP = http,
        .Installations = installation_repo_.get(),
        .InitialToken = stored->has_value() ? (*stored)->AccessToken.value_or("") : "",
        .Provider = AuthTokenProvider(auth_repo_.get()),
        .Updater =
            [this, updater](const std::string& access, const std::string& refresh) {
              ++updates_;
              AddSecret(access);
              AddSecret(refresh);
              return updater(access, refresh);
            },
    });
    ASSERT_TRUE(clients) << clients.error().Message();
    clients_.emplace(std::move(*clients));
  }

  void AddSecret(const std::string& secret) {
    std::lock_guard lock(mu_);
    if (!secret.empty()) secrets_.insert(secret);
  }

  // The transfer settings of presigned uploads in tests.
  middleware::HTTPClientOptions Transfer() const { return {.CAFile = cloud_->Endpoints().ca_file}; }

  std::vector<testing::JournalEntry> Journal(const std::string& op) {
    auto entries = cloud_->Journal({.op = op});
    EXPECT_TRUE(entries) << entries.error().Message();
    return entries ? *entries : std::vector<testing::JournalEntry>{};
  }

  testing::LogCapture log_;
  testing::TempDir dir_;
  std::unique_ptr<testing::FakeCloud> cloud_;
  std::shared_ptr<database::Database> db_;
  std::unique_ptr<repositories::AuthRepository> auth_repo_;
  std::unique_ptr<repositories::InstallationRepository> installation_repo_;
  testing::Tokens issued_;
  std::optional<CloudClients> clients_;
  std::atomic<int> updates_{0};
  const Ctx ctx_ = Ctx::Background();

 private:
  std::mutex mu_;
  std::set<std::string> secrets_;
};

}  // namespace brisol::clients
