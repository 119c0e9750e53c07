// Camera addresses in the local API's answers show their passwords masked;
// a save that sends a masked address back keeps the stored password while
// the address names the same place, and one that brings a new password
// stores it.
#include "api_harness.h"

namespace brisol::apitest {
namespace {

class MaskedAddresses : public ApiHarness {};

TEST_F(MaskedAddresses, ListingsMaskThePasswordAndSavesKeepTheStoredOne) {
  Start();
  const std::string token = Login();
  MakeHub();
  // Nothing listens there: the saves are stored and said unconfirmed.
  const std::string stored = "rtsp://admin:s3cret@127.0.0.1:1/main";
  const std::string shown = "rtsp://admin:******@127.0.0.1:1/main";
  auto added = Call("POST", "/api/v1/devices",
                    nlohmann::json{{"name", "Gate"}, {"url", stored}, {"deviceType", "stream"}}.dump(), token);
  ASSERT_EQ(added.status, 201) << added.body;
  const std::string id = nlohmann::json::parse(added.body);
  auto device = nlohmann::json::parse(Call("GET", "/api/v1/devices/" + id, {}, token).body);
  const std::string profile_id = device["channels"][0]["profiles"][0]["id"];

  for (const std::string& path :
       std::vector<std::string>{"/api/v1/devices", "/api/v1/devices/" + id, "/api/v1/profiles",
                                "/api/v1/profiles/" + profile_id, "/api/v1/hub-channels"}) {
    auto r = Call("GET", path, {}, token);
    ASSERT_EQ(r.status, 200) << path << ": " << r.body;
    EXPECT_EQ(r.body.find("s3cret"), std::string::npos) << path << ": " << r.body;
    EXPECT_NE(r.body.find(shown), std::string::npos) << path << ": " << r.body;
  }
  auto stored_urls = [&] {
    return store_.Sql("SELECT url FROM devices WHERE id = '" + id + "'") + " " +
           store_.Sql("SELECT url FROM profiles WHERE id = '" + profile_id + "'");
  };

  struct Save {
    const char* what;
    std::string path;  // the record saved as read, with its url set
    std::string url;
    std::string want;  // both stored addresses afterwards
  };
  const Save saves[] = {
      {"the device as read", "/api/v1/devices/" + id, shown, stored + " " + stored},
      {"the profile as read", "/api/v1/profiles/" + profile_id, shown, stored + " " + stored},
      // The stored password stays with the address it was saved for.
      {"the profile at another port, its password still masked", "/api/v1/profiles/" + profile_id,
       "rtsp://admin:******@127.0.0.1:2/main", stored + " rtsp://admin@127.0.0.1:2/main"},
      {"the profile with a new password", "/api/v1/profiles/" + profile_id, "rtsp://admin:n3w@127.0.0.1:1/main",
       stored + " rtsp://admin:n3w@127.0.0.1:1/main"},
      {"the device with a new password", "/api/v1/devices/" + id, "rtsp://admin:fr3sh@127.0.0.1:1/main",
       "rtsp://admin:fr3sh@127.0.0.1:1/main rtsp://admin:fr3sh@127.0.0.1:1/main"},
      {"the device as read again", "/api/v1/devices/" + id, shown,
       "rtsp://admin:fr3sh@127.0.0.1:1/main rtsp://admin:fr3sh@127.0.0.1:1/main"},
  };
  for (const Save& save : saves) {
    SCOPED_TRACE(save.what);
    auto record = nlohmann::json::parse(Call("GET", save.path, {}, token).body);
    record["url"] = save.url;
    auto r = Call("PUT", save.path, record.dump(), token);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body.find("fr3sh"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("n3w@"), std::string::npos) << r.body;
    EXPECT_EQ(stored_urls(), save.want);
  }
}

}  // namespace
}  // namespace brisol::apitest
