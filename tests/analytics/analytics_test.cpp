// The analytics sender against the fake cloud's analytics sink: what an
// event carries, the opt-out, the drain on close, the bounded queue.
#include "analytics/analytics.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/uuid.h"
#include "config/config.h"
#include "support/fakecloud.h"
#include "support/log_capture.h"

namespace brisol::analytics {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class AnalyticsIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cloud = testing::FakeCloud::Start();
    ASSERT_TRUE(cloud) << cloud.error().Message();
    cloud_ = std::move(*cloud);
    cfg_.MixpanelToken = "proj-token";
    cfg_.MixpanelEnabled = true;
    cfg_.AnalyticsURL = cloud_->Endpoints().analytics;
    options_.HTTP.CAFile = cloud_->Endpoints().ca_file;
  }

  std::shared_ptr<AnalyticsService> Service(bool opted_out = false, std::string user = "") {
    return NewAnalyticsService(cfg_, "device-1", std::move(user), opted_out,
                               {{"app_version", "1.2.3"}, {"environment", "local"}}, options_);
  }

  // What the sink received: {"endpoint", "record"} each.
  std::vector<json> Received() {
    auto text = cloud_->Analytics();
    EXPECT_TRUE(text) << text.error().Message();
    return text ? json::parse(*text)["events"].get<std::vector<json>>() : std::vector<json>{};
  }

  // Waits until the sink's listener has read a /track request.
  void WaitForSend(size_t count) {
    EXPECT_TRUE(testing::WaitUntil([&] {
      auto sent = cloud_->Journal({.service = "analytics", .op = "Track"});
      return sent && sent->size() >= count;
    }));
  }

  testing::LogCapture log_;
  std::unique_ptr<testing::FakeCloud> cloud_;
  config::Config cfg_;
  AnalyticsOptions options_;
  const Ctx ctx_ = Ctx::Background();
};

TEST_F(AnalyticsIntegration, EventsCarryTheirPropertiesAndQueuedOnesAreSentByTheDrain) {
  auto analytics = Service();
  ASSERT_TRUE(analytics->Active());
  EXPECT_TRUE(log_.Contains("Analytics enabled (EU residency: false, opted out: false)"));
  analytics->Track(WithSource(ctx_, "ui"), "device_added",
                   {{"environment", "override"}, {"source", "spoofed"}, {"channels_count", int64_t{2}}});
  analytics->Identify(ctx_, "user-1", {{"$email", "owner@example.com"}});
  analytics->SetSuperProperty("hub_id", "hub-9");
  analytics->Track(ctx_, "user_login", {{"login_mode", "online"}});
  WaitForSend(2);
  ASSERT_TRUE(cloud_->Script({.service = "analytics", .op = "Track", .status = 500, .body = "0"}));
  analytics->Reset();
  analytics->SetUserProperties(ctx_, {{"city", "Oslo"}});  // nobody signed in: nothing
  analytics->Track(ctx_, "user_logout", {});
  // The drain on close sends what is queued, in order.
  analytics->Close(3s);

  auto got = Received();
  ASSERT_EQ(got.size(), 3u) << json(got).dump();
  const json& added = got[0]["record"];
  EXPECT_EQ(got[0]["endpoint"], "/track");
  EXPECT_EQ(added["event"], "device_added");
  const json& p = added["properties"];
  EXPECT_EQ(p["token"], "proj-token");
  EXPECT_EQ(p["distinct_id"], "device-1");
  EXPECT_EQ(p["$device_id"], "device-1");
  EXPECT_FALSE(p.contains("$user_id"));
  EXPECT_EQ(p["environment"], "override");  // the call's property wins over the super property
  EXPECT_EQ(p["source"], "ui");             // always the context's
  EXPECT_EQ(p["app_version"], "1.2.3");
  EXPECT_EQ(p["channels_count"], 2);
  EXPECT_TRUE(p["time"].is_number_integer());
  EXPECT_TRUE(IsUUID(p["$insert_id"].get<std::string>()));

  EXPECT_EQ(got[1]["endpoint"], "/engage");
  EXPECT_EQ(got[1]["record"],
            (json{{"$distinct_id", "user-1"}, {"$set", {{"$email", "owner@example.com"}}}, {"$token", "proj-token"}}));
  const json& login = got[2]["record"]["properties"];
  EXPECT_EQ(got[2]["record"]["event"], "user_login");
  EXPECT_EQ(login["distinct_id"], "user-1");
  EXPECT_EQ(login["$user_id"], "user-1");
  EXPECT_EQ(login["hub_id"], "hub-9");
  EXPECT_EQ(login["source"], "hub");
  // The logout event met a refusing sink: logged, lost, not retried.
  EXPECT_TRUE(log_.Contains("[analytics]: Send failed: track failed with status 500: 0"));
  EXPECT_EQ(cloud_->Journal({.service = "analytics", .op = "Track"})->size(), 3u);

  // Closed: nothing more is taken; a second close returns at once.
  analytics->Track(ctx_, "app_heartbeat", {});
  analytics->Close(3s);
  EXPECT_EQ(analytics->Dropped(), 0u);
  EXPECT_EQ(Received().size(), 3u);
}

TEST_F(AnalyticsIntegration, OptedOutEventsAreNeverSentQueuedOnesIncluded) {
  auto silent = Service(/*opted_out=*/true);
  silent->Track(ctx_, "app_started", {});
  silent->Close(3s);
  EXPECT_TRUE(Received().empty());

  auto analytics = Service();
  // The first send is held a while by the sink, so that the second event
  // waits in the queue when the user opts out.
  ASSERT_TRUE(cloud_->Script({.service = "analytics", .op = "Track", .delay_ms = 1000}));
  analytics->Track(ctx_, "first", {});
  WaitForSend(1);
  analytics->Track(ctx_, "second", {});
  analytics->SetEnabled(false);
  analytics->Close(3s);
  auto got = Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["record"]["event"], "first");
  EXPECT_EQ(cloud_->Journal({.service = "analytics"})->size(), 1u);
}

TEST_F(AnalyticsIntegration, AFullQueueDropsWithACountedWarningAndCloseGivesUpInTime) {
  options_.QueueCapacity = 2;
  auto analytics = Service();
  ASSERT_TRUE(cloud_->Script({.service = "analytics", .op = "Track", .times = 0, .hang = true}));
  analytics->Track(ctx_, "held", {});
  WaitForSend(1);  // in flight, out of the queue
  for (int i = 0; i < 9; ++i) analytics->Track(ctx_, "more", {});
  EXPECT_EQ(analytics->Dropped(), 7u);
  EXPECT_TRUE(log_.Contains("[WARN][analytics]: Queue full, dropping (1 dropped so far)"));
  EXPECT_EQ(log_.Count("Queue full, dropping"), 1);

  // The sink never answers: Close waits its time, warns, and leaves nothing
  // running (the held send is cut short).
  analytics->Close(500ms);
  EXPECT_TRUE(log_.Contains("[WARN][analytics]: Timed out flushing analytics queue"));
  EXPECT_EQ(cloud_->Journal({.service = "analytics"})->size(), 1u);
}

TEST(Analytics, InactiveWithoutTokenSwitchOrEndpoint) {
  testing::LogCapture log;
  config::Config with_token;
  with_token.MixpanelToken = "t";
  with_token.AnalyticsURL = "https://127.0.0.1:1";
  config::Config switched_on = with_token;
  switched_on.MixpanelEnabled = true;
  switched_on.AnalyticsURL.clear();
  config::Config no_token = switched_on;
  no_token.MixpanelToken.clear();
  no_token.AnalyticsURL = "https://127.0.0.1:1";
  for (const config::Config& cfg : {with_token, switched_on, no_token}) {
    auto analytics = NewAnalyticsService(cfg, "d", "u", false, {});
    EXPECT_FALSE(analytics->Active());
    analytics->Track(Ctx::Background(), "app_started", {});
    analytics->Close(3s);
  }
  EXPECT_EQ(log.Count("Analytics disabled (token not provided or not enabled)"), 3);
}

TEST(Analytics, SourceAndCatalogue) {
  const Ctx bg = Ctx::Background();
  EXPECT_EQ(SourceFromContext(bg), "hub");
  EXPECT_EQ(SourceFromContext(WithSource(bg, "")), "hub");
  EXPECT_EQ(SourceFromContext(WithSource(bg, "cli")), "cli");
  EXPECT_TRUE(IsAllowedClientEvent("add_camera_wizard_step"));
  EXPECT_FALSE(IsAllowedClientEvent("app_started"));
  EXPECT_TRUE(IsHubOwnedProperty("$os"));
  EXPECT_FALSE(IsHubOwnedProperty("channel"));
}

}  // namespace
}  // namespace brisol::analytics
