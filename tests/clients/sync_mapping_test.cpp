// The sync wire mapping against golden wire JSON, both ways: store records
// to the request the cloud receives, the cloud's answer to store records,
// and the request read back and written again.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "clients/core_api/records_json.h"
#include "clients/httpclient/json_writer.h"
#include "clients/sync_mapping.h"
#include "support/test_support.h"

namespace brisol::clients {
namespace {

using models::Timestamp;
using nlohmann::json;

// These ids are also written in the fixture files: the answer test compares what it reads from
// sync_answer.json with kD1, kC1 and others. Changing one here means changing it there too. All
// have the hyphenated UUID form, so the texts below that lack it ("not-a-uuid", "bad", "bogus")
// stand out as the malformed cases.
constexpr char kD1[] = "11111111-1111-4111-8111-111111111111";
constexpr char kC1[] = "22222222-2222-4222-8222-222222222221";
constexpr char kC2[] = "22222222-2222-4222-8222-222222222222";
constexpr char kC3[] = "22222222-2222-4222-8222-222222222223";
constexpr char kP1[] = "33333333-3333-4333-8333-333333333331";
constexpr char kL1[] = "44444444-4444-4444-8444-444444444441";
constexpr char kL2[] = "44444444-4444-4444-8444-444444444442";
constexpr char kH1[] = "55555555-5555-4555-8555-555555555551";
constexpr char kHC1[] = "66666666-6666-4666-8666-666666666661";
constexpr char kHC2[] = "66666666-6666-4666-8666-666666666662";
constexpr char kW1[] = "77777777-7777-4777-8777-777777777771";
constexpr char kHP1[] = "88888888-8888-4888-8888-888888888881";
// Unix milliseconds. The two record times, the request's 1700000200000 and the answer's
// 1700000300000 lie 100 seconds apart in turn, so a mapping that mixed up two of them would fail a
// comparison.
constexpr int64_t kCreated = 1700000000000;
constexpr int64_t kModified = 1700000100000;

// The path starts from the source directory that the build passes in as BRISOL_SOURCE_DIR, so the
// tests do not depend on the directory they are run from.
std::string Golden(const std::string& name) {
  return testing::ReadFile(std::string(BRISOL_SOURCE_DIR) + "/tests/fixtures/clients/" + name);
}

// A template, so that one helper serves each record type with these three members. With modified =
// false the record keeps its default ModifiedAt, which gives the mapping a record without a
// modification time.
template <typename T>
void Stamp(T& record, const std::string& id, bool modified = true) {
  record.ID = id;
  record.CreatedAt = Timestamp::FromUnixMilli(kCreated);
  if (modified) record.ModifiedAt = Timestamp::FromUnixMilli(kModified);
}

// A layout's links are compared by channel id alone in these tests, so the other members keep
// their defaults.
models::Channel ChannelWithID(const std::string& id) {
  models::Channel c;
  c.ID = id;
  return c;
}

// One record of every kind, with the cases the mapping must get right.
SyncRequest GoldenRequest() {
  SyncRequest r;
  r.Timestamp = 1700000200000;
  models::Device porch;
  Stamp(porch, kD1);
  porch.Name = "Porch";
  porch.URL = "rtsp://192.0.2.10:554/s1";
  porch.Scheme = "rtsp";
  porch.Host = "192.0.2.10";
  porch.Port = 554;
  porch.Path = "/s1";
  porch.Model = "M1";
  porch.Manufacturer = "Acme";
  porch.URN = "urn:uuid:abc";
  porch.MAC = "00:11:22:33:44:55";
  porch.SerialNumber = "SN1";
  porch.Username = "admin";
  porch.Password = "cam-pass";
  porch.DeviceType = "onvif";
  porch.IsDemo = false;
  porch.Icon = "camera";
  models::Device garage;  // no id, no modified time, deleted
  Stamp(garage, "", false);
  garage.Name = "Garage";
  garage.DeviceType = "stream";
  garage.Deleted = true;
  r.Devices = {porch, garage};

  models::Channel main;
  Stamp(main, kC1);
  main.Name = "Porch main";
  main.SourceToken = "vs1";
  main.DeviceID = kD1;
  models::Channel side;
  Stamp(side, kC2);
  side.Name = "Side";
  // A device link that is text but no UUID. The golden request fixes what the wire carries for it.
  side.DeviceID = "not-a-uuid";
  r.Channels = {main, side};

  models::Profile profile;
  Stamp(profile, kP1);
  profile.Name = "main";
  profile.URL = "rtsp://192.0.2.10:554/s1";
  profile.Token = "prof1";
  profile.Width = 1920;
  profile.Height = 1080;
  profile.ChannelID = kC1;
  profile.Transport = "tcp";
  r.Profiles = {profile};

  models::Layout front;
  Stamp(front, kL1);
  front.Name = "Front";
  // An order with every kind of irregularity: an empty piece, the unknown "x", kC3 twice, and kC2
  // missing although the layout has it. Read back from the wire it becomes kC3,kC1,kC2: known
  // pieces stay in their first position, the others drop out, and the missing channel goes last.
  front.ChannelOrder = std::string(kC3) + ",,x," + kC1 + "," + kC3;
  front.IsDemo = true;
  front.Color = "blue";
  front.Role = "owner";
  front.Channels = std::vector{ChannelWithID(kC1), ChannelWithID(kC2), ChannelWithID(kC3)};
  models::Layout all;
  Stamp(all, kL2);
  all.Name = "All";
  all.PreferHDStream = true;
  // This layout has links but no ChannelOrder, and its last link is not a UUID, so the golden file
  // covers both cases in one record.
  all.Channels = std::vector{ChannelWithID(kC1), ChannelWithID(kC2), ChannelWithID(kC3), ChannelWithID("bogus")};
  r.Layouts = {front, all};

  models::Hub hub;
  Stamp(hub, kH1);
  hub.Name = "Home";
  hub.Role = "owner";
  r.Hubs = {hub};

  models::HubChannel porch_hc;
  Stamp(porch_hc, kHC1);
  porch_hc.HubID = kH1;
  porch_hc.Name = "Porch";
  porch_hc.ChannelID = kC1;
  porch_hc.IsDeviceRecordingEnabled = true;
  porch_hc.IsMotionDetectionEnabled = true;
  porch_hc.ExternalWorkflowId = kW1;
  porch_hc.IsMotionDetectionNotificationEnabled = true;
  porch_hc.SnapshotAnalysisEnabled = true;  // local: never sent
  porch_hc.SnapshotIntervalSeconds = 30;
  models::HubChannel side_hc;
  Stamp(side_hc, kHC2);
  side_hc.HubID = "bad";
  side_hc.Name = "Side";
  side_hc.ChannelID = kC2;
  // Set to false on purpose, while porch_hc above keeps the default, so both forms pass through
  // the mapping.
  side_hc.AllowRemoteAccess = false;
  side_hc.ExternalWorkflowId = "not-a-workflow";
  r.HubChannels = {porch_hc, side_hc};

  models::HubProfile hub_profile;
  Stamp(hub_profile, kHP1);
  hub_profile.Name = "main";
  hub_profile.HubChannelID = kHC1;
  hub_profile.ProfileID = kP1;
  hub_profile.RtspUrl = "rtsp://127.0.0.1:8554/hc1/p1";
  r.HubProfiles = {hub_profile};
  return r;
}

// The written text is parsed again, so the tests compare JSON values: member order and white space
// make no difference, but a missing member, an extra one or a null in place of a value does. Ok()
// is asked before Take() hands over the text.
json WireOf(const core_api::SyncRequestModelV2& dto) {
  httpclient::JsonWriter w;
  core_api::WriteValue(w, dto);
  EXPECT_TRUE(w.Ok());
  return json::parse(w.Take());
}

TEST(SyncMapping, StoreRecordsBecomeTheGoldenRequest) {
  EXPECT_EQ(WireOf(SyncRequestToDto(GoldenRequest())), json::parse(Golden("sync_request.json")));
}

TEST(SyncMapping, TheGoldenRequestReadBackAndWrittenAgainIsUnchanged) {
  // Decoded as the cloud's answer (both share the seven lists), mapped to
  // store records and back to the wire.
  core_api::SyncDtoV2 dto;
  // A failed decode must stop the test here, since the rest would only compare an unfilled record.
  ASSERT_TRUE(core_api::DecodeReplyBody(Golden("sync_request.json"), dto));
  SyncResponse read = SyncDtoToResponse(dto);
  // The request is filled list by list because the answer is a type of its own, with id lists and
  // errors that have no place in a request.
  SyncRequest again{.Timestamp = read.Timestamp,
                    .Devices = read.Devices,
                    .Channels = read.Channels,
                    .Profiles = read.Profiles,
                    .Layouts = read.Layouts,
                    .Hubs = read.Hubs,
                    .HubChannels = read.HubChannels,
                    .HubProfiles = read.HubProfiles};
  json want = json::parse(Golden("sync_request.json"));
  // The one member the mapping changes on purpose: an order read from the
  // wire is normalised against the channel list.
  want["layouts"][0]["channelOrder"] = std::string(kC3) + "," + kC1 + "," + kC2;
  // Only layouts[0].channelOrder was patched in the expected value, so a loss in any other member
  // on the way in or out shows up as a difference.
  EXPECT_EQ(WireOf(SyncRequestToDto(again)), want);
}

TEST(SyncMapping, TheGoldenAnswerBecomesStoreRecords) {
  core_api::SyncDtoV2 dto;
  ASSERT_TRUE(core_api::DecodeReplyBody(Golden("sync_answer.json"), dto));
  SyncResponse r = SyncDtoToResponse(dto);
  EXPECT_EQ(r.Timestamp, 1700000300000);

  ASSERT_EQ(r.Devices.size(), 1u);
  const models::Device& d = r.Devices[0];
  EXPECT_EQ(d.ID, kD1);
  EXPECT_EQ(d.Password, "cam-pass");
  EXPECT_EQ(d.Port, 554);
  EXPECT_EQ(d.IsDemo, true);
  // An optional member the answer gives no value for stays absent, and is not turned into an empty
  // text.
  EXPECT_FALSE(d.Scheme);
  EXPECT_EQ(d.CreatedAt.UnixMilli(), kCreated);
  EXPECT_EQ(d.ModifiedAt.UnixMilli(), kModified);
  // The mapping fills CreatedAt and ModifiedAt from the wire but leaves UpdatedAt at its zero
  // time.
  EXPECT_TRUE(d.UpdatedAt.IsZero());

  ASSERT_EQ(r.Channels.size(), 1u);
  EXPECT_EQ(r.Channels[0].DeviceID, kD1);
  EXPECT_FALSE(r.Channels[0].DefaultProfileID);
  EXPECT_TRUE(r.Channels[0].CreatedAt.IsZero());

  ASSERT_EQ(r.Profiles.size(), 1u);
  // Two treatments in one record: Name comes out as an empty text, Token as absent.
  EXPECT_EQ(r.Profiles[0].Name, "");
  EXPECT_EQ(r.Profiles[0].Width, 640);
  EXPECT_FALSE(r.Profiles[0].Token);

  ASSERT_EQ(r.Layouts.size(), 3u);
  // Both channels are named in the order, and kC2 stays ahead of kC1 after normalising.
  EXPECT_EQ(r.Layouts[0].ChannelOrder, std::string(kC2) + "," + kC1);
  ASSERT_TRUE(r.Layouts[0].Channels);
  ASSERT_EQ(r.Layouts[0].Channels->size(), 2u);
  // The list of links is not sorted by ChannelOrder: it begins with kC1 although the order begins
  // with kC2.
  EXPECT_EQ(r.Layouts[0].Channels->at(0).ID, kC1);
  // An empty list: no channels, no order, whatever the order said.
  ASSERT_TRUE(r.Layouts[1].Channels);
  EXPECT_TRUE(r.Layouts[1].Channels->empty());
  EXPECT_FALSE(r.Layouts[1].ChannelOrder);
  // No list: the links are left as they are and the order as it came.
  EXPECT_FALSE(r.Layouts[2].Channels);
  // With an empty list in place of a missing one, none of these three pieces would match and the
  // order would be dropped, as for the layout before. That is why a missing list has to stay
  // distinct from an empty one.
  EXPECT_EQ(r.Layouts[2].ChannelOrder, "kept,as,is");

  ASSERT_EQ(r.HubChannels.size(), 2u);
  EXPECT_EQ(r.HubChannels[0].ExternalWorkflowId, kW1);
  EXPECT_TRUE(r.HubChannels[0].IsDeviceRecordingEnabled);
  EXPECT_FALSE(r.HubChannels[0].AllowRemoteAccess);
  // In the second hub channel the workflow id and the hub link come out as empty texts, so code
  // reading these records has to treat "" as no link.
  EXPECT_EQ(r.HubChannels[1].ExternalWorkflowId, "");
  EXPECT_EQ(r.HubChannels[1].HubID, "");
  EXPECT_EQ(r.HubProfiles[0].WebRtcUrl, "https://cloud.example/whep/hp1");
  EXPECT_FALSE(r.HubProfiles[0].RtspUrl);

  // Absent and empty id lists stay apart (a null list counts as absent).
  ASSERT_TRUE(r.DeviceIds);
  EXPECT_EQ(*r.DeviceIds, std::vector<std::string>{kD1});
  ASSERT_TRUE(r.ChannelIds);
  EXPECT_TRUE(r.ChannelIds->empty());
  EXPECT_FALSE(r.ProfileIds);
  EXPECT_FALSE(r.HubIds);
  EXPECT_EQ(r.LayoutIds->size(), 3u);

  ASSERT_EQ(r.Errors.size(), 2u);
  // The code stands in brackets after the message, then the additional members as key=value.
  // Without a message the text falls back to "unknown error", and without members the colon goes
  // too, as the next line shows.
  EXPECT_EQ(r.Errors[0].String(), "bad (code 7): a=x, b=2");
  EXPECT_EQ(r.Errors[1].String(), "unknown error (code 7)");
}

TEST(SyncMapping, AnEmptyRequestSendsSevenEmptyListsAndTheTimestamp) {
  // The comparison is exact: each list must be written as [] and not left out or null, the zero
  // timestamp must be present, and no further member may appear.
  EXPECT_EQ(WireOf(SyncRequestToDto({})), (json{{"channels", json::array()},
                                                {"devices", json::array()},
                                                {"hubChannels", json::array()},
                                                {"hubProfiles", json::array()},
                                                {"hubs", json::array()},
                                                {"layouts", json::array()},
                                                {"profiles", json::array()},
                                                {"timestamp", 0}}));
}

TEST(SyncMapping, ChannelOrdersReadFromTheWire) {
  // Traced for the first case: of "b,zz,b" with ids a and b, the first b stays, zz is unknown, the
  // second b is a repeat, and a is added at the end, giving "b,a". Without an order the ids are
  // used in list order with repeats removed, so a,b,a gives "a,b". With no ids the result is
  // absent, not an empty text. The piece " a" matches nothing because of its space, and "a" is
  // then added as missing.
  struct Case {
    std::optional<std::string> order;
    std::vector<std::string> ids;
    std::optional<std::string> want;
  } cases[] = {
      {"b,zz,b", {"a", "b"}, "b,a"}, {"c9", {}, std::nullopt}, {std::nullopt, {"a", "b", "a"}, "a,b"},
      {",a,,", {"a"}, "a"},          {" a", {"a"}, "a"},  // pieces are compared exactly
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeChannelOrder(c.order, c.ids), c.want) << c.order.value_or("(none)");
}

TEST(SyncMapping, RejectedRecordTexts) {
  // Each additional value is held as raw JSON text and printed in plain form: strings lose their
  // quotes, [1,"a"] becomes [1 a], an object becomes map[k:true], and an empty raw text prints as
  // <nil>. Keys come out sorted, so "id" precedes "kind" although it was given second.
  struct Case {
    SyncError error;
    std::string want;
  } cases[] = {
      {{.Code = 409,
        .Message = "device x was rejected",
        .AdditionalInfo = httpclient::JsonObject{{"kind", {R"("devices")"}}, {"id", {R"("x")"}}}},
       "device x was rejected (code 409): id=x, kind=devices"},
      {{.Code = 1,
        .Message = "m",
        .AdditionalInfo =
            httpclient::JsonObject{{"n", {"1.5"}}, {"l", {R"([1,"a"])"}}, {"o", {R"({"k":true})"}}, {"z", {""}}}},
       "m (code 1): l=[1 a], n=1.5, o=map[k:true], z=<nil>"},
      {{.Code = 0, .Message = "", .AdditionalInfo = httpclient::JsonObject{}}, "unknown error (code 0)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.String(), c.want);
}

}  // namespace
}  // namespace brisol::clients
