// `hubdev cloud` run as a program against the fake cloud: sign in,
// pull through an expired token, refresh, track; nothing secret printed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "clients/cloud_fixture.h"

namespace brisol::clients {
namespace {

class HubdevCloudIntegration : public CloudIntegration {
 protected:
  int Hubdev(const std::string& args, std::string* out, const std::string& input = "") {
    const testing::FakeCloudEndpoints& e = cloud_->Endpoints();
    std::string command = std::string(BRISOL_BINARY_DIR) + "/tools/hubdev/hubdev cloud " + args;
    if (args.find("track") != 0) {
      command += " --core " + e.core + " --ca " + e.ca_file + " --store " + store_.Path() + " --key-dir " +
                 store_.Join("keys");
    }
    if (!input.empty()) command = "printf '%s\\n' '" + input + "' | " + command;
    const int rc = testing::RunCommand(command + " 2>&1", out);
    output_ += *out;
    return rc;
  }

  std::optional<models::Auth> StoredByHubdev() {
    auto db = database::InitDBAt(store_.Join("default.db"), {.key_dir = store_.Join("keys")});
    if (!db) return std::nullopt;
    auto auth = repositories::NewAuthRepository(*db)->Get(ctx_);
    return auth ? *auth : std::nullopt;
  }

  testing::TempDir store_;
  std::string output_;
};

TEST_F(HubdevCloudIntegration, SigninPullRefreshAndTrack) {
  std::string out;
  ASSERT_EQ(Hubdev("signin owner@example.com --log-level debug", &out, kPassword), 0) << out;
  auto signed_in = StoredByHubdev();
  ASSERT_TRUE(signed_in && signed_in->AccessToken) << out;
  AddSecret(*signed_in->AccessToken);
  AddSecret(signed_in->RefreshToken.value_or(""));

  ASSERT_TRUE(cloud_->ScriptSync(R"({"omitIdLists": ["hubIds"]})"));
  ASSERT_TRUE(cloud_->ExpireTokens());
  ASSERT_EQ(Hubdev("sync-pull", &out), 0) << out;
  auto answer = nlohmann::json::parse(out.substr(out.find("\n{") + 1), nullptr, false);
  ASSERT_TRUE(answer.is_object()) << out;
  EXPECT_GT(answer["timestamp"].get<int64_t>(), 0);
  EXPECT_TRUE(answer["hubIds"].is_null());
  EXPECT_EQ(answer["deviceIds"], nlohmann::json::array());
  EXPECT_NE(out.find("Token refresh successful, retrying original request"), std::string::npos) << out;
  auto pulled = StoredByHubdev();
  ASSERT_TRUE(pulled && pulled->AccessToken);
  EXPECT_NE(pulled->AccessToken, signed_in->AccessToken);
  AddSecret(*pulled->AccessToken);
  AddSecret(pulled->RefreshToken.value_or(""));

  ASSERT_EQ(Hubdev("refresh", &out), 0) << out;
  EXPECT_NE(out.find("tokens refreshed"), std::string::npos);
  auto refreshed = StoredByHubdev();
  ASSERT_TRUE(refreshed && refreshed->AccessToken);
  AddSecret(*refreshed->AccessToken);
  AddSecret(refreshed->RefreshToken.value_or(""));

  ASSERT_EQ(Hubdev("track app_started --analytics " + cloud_->Endpoints().analytics + " --ca " +
                       cloud_->Endpoints().ca_file + " --prop previous_version=0.9.0",
                   &out),
            0)
      << out;
  auto events = cloud_->Analytics();
  ASSERT_TRUE(events);
  auto sent = nlohmann::json::parse(*events)["events"];
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["record"]["event"], "app_started");
  EXPECT_EQ(sent[0]["record"]["properties"]["previous_version"], "0.9.0");

  // Whatever hubdev printed, no token or password was among it.
  for (const std::string& secret : {std::string(kPassword), *signed_in->AccessToken, *pulled->AccessToken,
                                    *refreshed->AccessToken, refreshed->RefreshToken.value_or("-")}) {
    EXPECT_EQ(output_.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace brisol::clients
