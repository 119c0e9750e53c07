// The local API over a real store file with the real hub data services, as
// the daemon wires it, for the API tests; the sign-in service, the ONVIF
// query and the group service are small fakes with the behaviour the
// routes branch on.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/api_server.h"
#include "http_client.h"
#include "services/account/auth_service.h"
#include "services/account/group_service.h"
#include "services/hub/camera_services.h"
#include "services/hub/hub_channel_services.h"
#include "services/hub_fixture.h"
#include "services/onvif/onvif_service.h"
#include "utils/file_manager.h"
#include "utils/jwt.h"

namespace brisol::apitest {

inline constexpr const char* kPassword = "right-Passw0rd";

// Signs in with kPassword, storing the session token as the real sign-in
// does; anything else is refused. While held, a wrong password's check
// waits to be let go (as a slow password hash would keep it), so a test
// sees how many checks run at once.
class FakeAuthService : public services::AuthServiceInterface {
 public:
  explicit FakeAuthService(repositories::AuthRepository* auth) : auth_(auth) {}
  Result<std::string> LocalLogin(const Ctx& ctx, const std::string&, const std::string& password) override {
    if (password != kPassword) return Unexpected(Refuse());
    // A subject per sign-in: two sign-ins within a second differ.
    auto token =
        utils::SignJWT(fmt::format("user-{}", logins_++), std::getenv("JWT_SECRET"), std::chrono::system_clock::now());
    models::Auth record;
    if (auto got = auth_->Get(ctx); got && *got) record = **got;
    record.LocalAccessToken = token;
    if (auto saved = auth_->Save(ctx, record); !saved) return Unexpected(saved.error());
    return token;
  }
  Status VerifyCredentials(const Ctx&, const std::string&, const std::string& password) override {
    if (password != kPassword) return Unexpected(Refuse());
    return Ok();
  }
  Status SendPasswordResetEmail(const Ctx&, const std::string&) override {
    ++resets;
    return Ok();
  }
  Status ChangePassword(const Ctx&, const std::string&, const std::string& next) override {
    if (next.size() < 8) return Unexpected(Error(services::ErrNewPasswordRefused, "password too short"));
    return Ok();
  }

  void Hold(bool held) {
    std::lock_guard lock(mu_);
    held_ = held;
    cv_.notify_all();
  }
  // Wrong passwords being checked now, and the most at once so far.
  int Checking() {
    std::lock_guard lock(mu_);
    return checking_;
  }
  int MostAtOnce() {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  Error Refuse() {
    std::unique_lock lock(mu_);
    most_ = std::max(most_, ++checking_);
    cv_.wait(lock, [&] { return !held_; });
    --checking_;
    return Error("invalid credentials");
  }

  repositories::AuthRepository* auth_;
  std::atomic<int> logins_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int checking_ = 0;
  int most_ = 0;

 public:
  // Reset e-mails asked of the cloud.
  std::atomic<int> resets{0};
};

// An ONVIF camera: password "wrong" is refused, host "unreachable" cannot
// be reached (the error names the address with its password).
class FakeOnvif : public services::onvif::OnvifServiceInterface {
 public:
  Result<models::Device> GetDevice(const Ctx&, const services::onvif::OnvifDeviceDTO& dto) override {
    if (dto.Password == "wrong") return Unexpected(Error(services::onvif::ErrInvalidCredentials));
    if (dto.Hostname == "unreachable") {
      return Unexpected(
          Errorf("dial http://{}:{}@10.9.9.9:80/onvif/device_service: connection refused", dto.Username, dto.Password));
    }
    models::Device d = services::MakeCamera("Queried", 1, dto.Password);
    d.Host = dto.Hostname;
    return d;
  }
  bool CheckDeviceStatus(const Ctx&, const models::Device&) override { return true; }
};

class ApiHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("BRISOL_DATA_DIR", dir_.Path().c_str(), 1);
    ::setenv("JWT_SECRET", "test-signing-key-for-the-api", 1);
    store_.Open(dir_.Path());
    services_ = std::make_unique<services::DataServices>(store_, nullptr);
    channels_ = std::make_unique<services::ChannelService>(store_.session.get(), store_.repos.Channels.get());
    profiles_ = std::make_unique<services::ProfileService>(store_.session.get(), store_.repos.Profiles.get(),
                                                           store_.repos.Channels.get(), store_.repos.Devices.get());
    hub_channels_ =
        std::make_unique<services::HubChannelService>(store_.session.get(), store_.repos.HubChannels.get(), nullptr);
    hub_profiles_ =
        std::make_unique<services::HubProfileService>(store_.session.get(), store_.repos.HubProfiles.get(), nullptr);
    auth_ = std::make_unique<FakeAuthService>(store_.repos.Auth.get());
    groups_ = std::make_unique<services::GroupService>(store_.session.get(), store_.repos.Layouts.get(),
                                                       store_.repos.Channels.get());
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }

  api::Deps Deps() {
    api::Deps d;
    d.AuthRepo = store_.repos.Auth.get();
    d.CliTokenRepo = store_.repos.CliTokens.get();
    d.StoreVersion = [db = store_.db] { return db->Version(); };
    d.AuthService = auth_.get();
    d.DeviceService = &services_->devices;
    d.HubService = &services_->hubs;
    d.OnvifService = &onvif_;
    d.ChannelService = channels_.get();
    d.ProfileService = profiles_.get();
    d.HubChannelService = hub_channels_.get();
    d.HubProfileService = hub_profiles_.get();
    d.GroupService = groups_.get();
    d.Files = &utils::GetFileManager();
    return d;
  }
  // `handler_threads`: of the ordinary routes (0: one per CPU).
  void Start(api::Deps deps, size_t handler_threads = 0) {
    api::Config config;
    config.Listen = {"127.0.0.1:0"};
    config.Server.AccessLog = false;
    config.Server.HandlerThreads = handler_threads;
    server_ = api::NewLocalServer(std::move(deps), std::move(config));
    ASSERT_TRUE(server_->Start());
    port_ = server_->Port();
  }
  void Start() { Start(Deps()); }

  ::apitest::Reply Call(const std::string& method, const std::string& target, const std::string& body = {},
                        const std::string& token = {}, ::apitest::Headers headers = {}) {
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return ::apitest::Fetch(port_, method, target, headers, body);
  }
  std::string Login() {
    auto r = Call("POST", "/api/v1/auth/login", fmt::format(R"({{"email":"a@b.example","password":"{}"}})", kPassword));
    EXPECT_EQ(r.status, 200) << r.body;
    return nlohmann::json::parse(r.body).value("accessToken", "");
  }
  // A hub for this installation.
  std::string MakeHub() {
    services::SaveInstallation(store_);
    auto hub = services_->hubs.CreateHub(Ctx::Background(), "Home");
    EXPECT_TRUE(hub) << hub.error().Message();
    return hub ? hub->ID : "";
  }
  std::string Dump() { return store_.Sql(".dump"); }

  testing::TempDir dir_;
  services::HubStore store_;
  std::unique_ptr<services::DataServices> services_;
  std::unique_ptr<services::ChannelService> channels_;
  std::unique_ptr<services::ProfileService> profiles_;
  std::unique_ptr<services::HubChannelService> hub_channels_;
  std::unique_ptr<services::HubProfileService> hub_profiles_;
  std::unique_ptr<FakeAuthService> auth_;
  std::unique_ptr<services::GroupService> groups_;
  FakeOnvif onvif_;
  std::unique_ptr<api::LocalServer> server_;
  int port_ = 0;
};

}  // namespace brisol::apitest
