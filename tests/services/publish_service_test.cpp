// The endpoint service stores the cloud's stream addresses on the hub
// channel's hub profiles as a user's change, and returns them whatever
// storing gave.
#include "services/media/publish_service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "database/init_db.h"
#include "notifications/change_notifier.h"
#include "repositories/hub_channels_repository.h"
#include "repositories/hub_profiles_repository.h"
#include "repositories/hub_repository.h"
#include "session/session.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace brisol::services {
namespace {

class FakeStreamClient : public clients::StreamClientInterface {
 public:
  Result<clients::StreamInfo> CreateStream(const Ctx&, const std::string& name,
                                           const std::optional<std::string>& metadata) const override {
    calls.push_back(name + " " + metadata.value_or("(none)"));
    if (fail) return Unexpected(Error("create stream request failed: connection refused"));
    return clients::StreamInfo{"7d0c4f4e-8f0c-4a4b-9a55-2f3b1e0c9b11", urls};
  }
  clients::AssetURLs urls;
  bool fail = false;
  mutable std::vector<std::string> calls;
};

class PublishEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = database::InitDBAt(dir_.Join("default.db"), {.key_dir = dir_.Join("keys")});
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    session_ = session::NewDbSession(db_);
    notifier_ = notifications::NewChangeNotifier();
    hubs_ = repositories::NewHubRepository(db_, *session_, notifier_);
    hub_channels_ = repositories::NewHubChannelRepository(db_, *session_, notifier_);
    hub_profiles_ = repositories::NewHubProfileRepository(db_, *session_, notifier_);
    models::Hub hub;
    hub.ID = "h1";
    models::HubChannel hc;
    hc.ID = "hc-1";
    for (const char* id : {"hp-1", "hp-2"}) {
      models::HubProfile hp;
      hp.ID = id;
      hp.ProfileID = std::string("p-") + id;
      hp.RtspUrl = "rtsps://old.example/" + std::string(id);
      hp.WebRtcUrl = "https://old.example/" + std::string(id);
      hc.HubProfiles.push_back(hp);
    }
    hub.HubChannels.push_back(hc);
    ASSERT_TRUE(hubs_->CreateOrUpdate(Ctx::Background(), hub));
    notifier_->Subscribe("hubProfile", "*", changes_);
  }

  std::vector<std::string> Changes() {
    std::vector<std::string> out;
    while (auto got = changes_->TryRecv()) {
      out.push_back(got->Change.Operation + " " + got->Change.Origin + " " + got->Change.ObjectID);
    }
    return out;
  }

  testing::TempDir dir_;
  std::shared_ptr<database::Database> db_;
  std::unique_ptr<session::Session> session_;
  std::shared_ptr<notifications::ChangeNotifier> notifier_;
  std::unique_ptr<repositories::HubRepository> hubs_;
  std::unique_ptr<repositories::HubChannelsRepository> hub_channels_;
  std::unique_ptr<repositories::HubProfilesRepository> hub_profiles_;
  notifications::ChangeQueue changes_ = std::make_shared<notifications::ChangeFeed>(100);
};

TEST_F(PublishEndpoint, StoresTheCloudAddressesOnEveryHubProfileAsAUserChange) {
  auto client = std::make_shared<FakeStreamClient>();
  client->urls = {.WebRTC = "", .RTSP = "", .HLS = "https://cdn.example/s.m3u8"};
  PublishService service(client, hub_channels_.get(), hub_profiles_.get(), session_.get());
  nlohmann::json metadata = {{"quality", "main"}};
  auto got = service.GetPublishEndpoint(Ctx::Background(), "hc-1", &metadata);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->HLS, "https://cdn.example/s.m3u8");
  EXPECT_EQ(client->calls, std::vector<std::string>{R"(hc-1 {"quality":"main"})"});
  // An empty WebRTC address is stored; an empty RTSP address leaves the old.
  for (const char* id : {"hp-1", "hp-2"}) {
    auto hp = hub_profiles_->GetByID(Ctx::Background(), id);
    ASSERT_TRUE(hp);
    EXPECT_EQ(hp->WebRtcUrl.value_or("(absent)"), "") << id;
    EXPECT_EQ(hp->RtspUrl.value_or("(absent)"), "rtsps://old.example/" + std::string(id)) << id;
    EXPECT_EQ(hp->HlsUrl.value_or("(absent)"), "https://cdn.example/s.m3u8") << id;
  }
  EXPECT_EQ(Changes(), (std::vector<std::string>{"UPDATE user hp-1", "UPDATE user hp-2"}));

  // The same answer again changes nothing.
  ASSERT_TRUE(service.GetPublishEndpoint(Ctx::Background(), "hc-1", nullptr));
  EXPECT_EQ(client->calls.back(), "hc-1 (none)");
  EXPECT_TRUE(Changes().empty());
}

TEST_F(PublishEndpoint, CloudFailureIsReturnedAndAMissingChannelOnlyLogged) {
  testing::LogCapture log;
  auto client = std::make_shared<FakeStreamClient>();
  client->urls = {.WebRTC = "https://w.example/s", .RTSP = "rtsps://stream.example/s", .HLS = ""};
  PublishService service(client, hub_channels_.get(), hub_profiles_.get(), session_.get());
  auto missing = service.GetPublishEndpoint(Ctx::Background(), "hc-unknown", nullptr);
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_EQ(missing->RTSP, "rtsps://stream.example/s");
  EXPECT_TRUE(log.Contains("Failed to get hub channel: record not found"));
  EXPECT_TRUE(Changes().empty());
  client->fail = true;
  auto failed = service.GetPublishEndpoint(Ctx::Background(), "hc-1", nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "create stream request failed: connection refused");
  EXPECT_TRUE(Changes().empty());
}

}  // namespace
}  // namespace brisol::services
