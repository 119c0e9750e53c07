/*
 * Checks how the API's records turn into JSON and back, with no server or store. Models go through
 * the mappers to Encode, and the exact text is compared; request bodies go through Decode, which
 * gives either a filled record or an error whose message names the broken rule. The tests share no
 * state, so they can run in any order. Clients depend on the key names, on which keys are left out
 * and on the refusal texts, so a change to a record or its rules shows up here. The last test
 * reads the same kind of rules as data, through Schemas.
 */
#include "api/dtos/dtos.h"

#include <gtest/gtest.h>

#include "api/mappers/mappers.h"

namespace brisol::dtos {
namespace {

// Most checks compare the full text, so a moved, added or missing key fails even when the JSON
// would mean the same.
TEST(Records, KeysInOrderWithTheirPresence) {
  // A stored device with a password and a channel without profiles.
  models::Device d;
  d.ID = "d1";
  d.Name = "Porch";
  d.URL = "rtsp://10.0.0.5/stream1";
  d.Host = "10.0.0.5";
  // Set so that its absence counts: the expected text below has no password key.
  d.Password = "secret";
  d.DeviceType = "onvif";
  // The 123 milliseconds must survive into createdAt. The timestamps left unset are still written,
  // as -62135596800000, not left out.
  d.CreatedAt = models::Timestamp::FromUnixMilli(1700000000123);
  models::Channel ch;
  ch.ID = "c1";
  ch.DeviceID = "d1";
  ch.Name = "Camera 1";
  d.Channels.push_back(ch);
  EXPECT_EQ(Encode(mappers::ToDeviceDTO(d)),
            R"({"id":"d1","name":"Porch","url":"rtsp://10.0.0.5/stream1","host":"10.0.0.5","deviceType":"onvif",)"
            R"("isDemo":false,"isOnline":false,"channels":[{"id":"c1","name":"Camera 1","deviceId":"d1",)"
            R"("createdAt":-62135596800000,"modifiedAt":-62135596800000,"revision":0,"deleted":false}],)"
            R"("createdAt":1700000000123,"updatedAt":-62135596800000,"revision":0})");

  // An empty Code leaves its key out, while the next case shows it written once set.
  EXPECT_EQ(Encode(ResponseDTO{.Message = "ok", .Status = "success"}), R"({"message":"ok","status":"success"})");
  EXPECT_EQ(Encode(ResponseDTO{.Message = "x", .Status = "error", .Code = "hub_required"}),
            R"({"message":"x","status":"error","code":"hub_required"})");
  // An always-written list never set is null; a set empty one is [].
  EXPECT_EQ(Encode(GroupDTO{.ID = "g"}),
            R"({"id":"g","name":"","icon":"","color":"","preferHDStream":false,"channelIds":null,"isDemo":false})");
  EXPECT_EQ(Encode(GroupDTO{.ID = "g", .ChannelIDs = std::vector<std::string>{}}),
            R"({"id":"g","name":"","icon":"","color":"","preferHDStream":false,"channelIds":[],"isDemo":false})");
  // A hub channel without hub profiles or loaded channel leaves those keys out.
  const std::string hc = Encode(mappers::ToHubChannelDTO(models::HubChannel{}));
  // Only presence matters here, so the text is searched instead of compared whole.
  EXPECT_EQ(hc.find("hubProfiles"), std::string::npos);
  EXPECT_EQ(hc.find("channels"), std::string::npos);
  EXPECT_EQ(hc.find("deviceId"), std::string::npos);
  // A false switch is still written, unlike the unset members above.
  EXPECT_NE(hc.find(R"("deleted":false)"), std::string::npos);

  // The configuration records share their members; each keeps its own keys.
  ConfigurationResponseDTO config;
  // TopK stays unset and its key is left out, whereas the empty prompt, jsonSchema and aiModelId
  // are written as "".
  config.ID = "c";
  config.Name = "n";
  config.SourcePrompt = "s";
  config.MaxTokens = 5;
  config.TopP = 0.5;
  EXPECT_EQ(Encode(config),
            R"({"id":"c","name":"n","prompt":"","sourcePrompt":"s","jsonSchema":"","aiModelId":"","maxTokens":5,)"
            R"("topP":0.5})");
  // The update accepts a sourcePrompt key, but the text encoded from it below no longer has one:
  // that member belongs to the response record.
  auto update = Decode<UpdateConfigurationRequestDTO>(R"({"id":"c","name":"n","sourcePrompt":"s","topK":3})");
  ASSERT_TRUE(update);
  EXPECT_EQ(update->Name, "n");
  EXPECT_EQ(update->TopK, 3);
  EXPECT_EQ(Encode(*update), R"({"id":"c","name":"n","prompt":"","jsonSchema":"","aiModelId":"","topK":3})");
}

// Checks only whether a body is accepted; the wording of refusals has its own test. Most refused
// rows differ from an accepted one in a single point, so a failure points at one rule.
TEST(Records, BindingTable) {
  // Lower-case hexadecimal. The same id in capitals is in the table as refused, so the UUID rule
  // is strict about case.
  const std::string kId = "0b9a2f0e-4c7d-4e4b-9a51-6f1f8d2c1a3b";
  const std::string name64(64, 'n');
  // 64 characters but 128 bytes in UTF-8. The row using it is accepted and the one with a 65th
  // character is not, so the limit on name counts characters, not bytes.
  std::string multi64;
  for (int i = 0; i < 64; ++i) multi64 += "\xC3\xA9";  // é
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {R"({"name":"A","icon":"i","color":"iconBlueLight","channelIds":[]})", true},
      {R"({"name":"A","icon":"i","color":"iconBlueLight","channelIds":null})", false},
      {R"({"name":"A","icon":"i","color":"iconBlueLight"})", false},
      {R"({"name":"A","icon":"i","color":"iconBlueLight","channelIds":[")" + kId + R"("]})", true},
      {R"({"name":"A","icon":"i","color":"iconBlueLight","channelIds":["0B9A2F0E-4C7D-4E4B-9A51-6F1F8D2C1A3B"]})",
       false},
      {R"({"name":"A","icon":"i","color":"IconBlueLight","channelIds":[]})", false},
      {R"({"name":")" + name64 + R"(","icon":"i","color":"iconTealLight","channelIds":[]})", true},
      {R"({"name":")" + name64 + R"(n","icon":"i","color":"iconTealLight","channelIds":[]})", false},
      {R"({"name":")" + multi64 + R"(","icon":"i","color":"iconTealLight","channelIds":[]})", true},
      {R"({"name":")" + multi64 + "\xC3\xA9" + R"(","icon":"i","color":"iconTealLight","channelIds":[]})", false},
      {R"({"name":"","icon":"i","color":"iconBlueLight","channelIds":[]})", false},
      {R"({"name":"A","icon":"i","color":"iconBlueLight","channelIds":[],"unknown":{"x":1}})", true},
      {R"({"name":5,"icon":"i","color":"iconBlueLight","channelIds":[]})", false},
      {R"({"name":"A","icon":"i","color":"iconBlueLight","channelIds":[)", false},
      {"", false},
      // A body that is no object is no record, null included.
      {"null", false},
      {"[]", false},
      {R"("A")", false},
  };
  // The body and any refusal are printed, because the rows have no names of their own.
  for (const auto& tc : cases) {
    auto r = Decode<GroupInputDTO>(tc.body);
    EXPECT_EQ(r.has_value(), tc.ok) << tc.body << (r ? "" : " -> " + r.error().Message());
  }
  // Integers: 5.0 is not one; null leaves the field unset.
  EXPECT_FALSE(Decode<DeviceDTO>(R"({"port":5.0})"));
  EXPECT_EQ(Decode<DeviceDTO>(R"({"port":554})")->Port, 554);
  // Null on an optional member means not given, whereas null for a required one, such as
  // channelIds above, is refused.
  EXPECT_FALSE(Decode<DeviceDTO>(R"({"port":null})")->Port.has_value());
  // This is 2^64 - 1, which would turn into -1 in a signed 64-bit integer; it has to be refused,
  // not wrapped.
  EXPECT_FALSE(Decode<DeviceDTO>(R"({"port":18446744073709551615})"));
  // Zones: every zone's own rules; a missing x is 0.
  EXPECT_TRUE(Decode<SetMaskRequestDTO>(R"({"zones":[{"y":1,"width":1,"height":1}]})"));
  EXPECT_FALSE(Decode<SetMaskRequestDTO>(R"({"zones":[{"x":0,"y":0,"width":0,"height":1}]})"));
  // The two sides of the limit: 4000 characters pass and 4001 do not.
  EXPECT_TRUE(Decode<ReportLogsRequestDTO>(R"({"note":")" + std::string(4000, 'x') + R"("})"));
  EXPECT_FALSE(Decode<ReportLogsRequestDTO>(R"({"note":")" + std::string(4001, 'x') + R"("})"));
  auto config = Decode<ConfigDTO>(R"({"isOnboardingCompleted":true,"autoUpdateEnabled":false,"timeFormat":"24h"})");
  ASSERT_TRUE(config) << config.error().Message();
  // A switch that was not sent stays unset instead of becoming false, so it can be told from one
  // turned off, like autoUpdateEnabled in this body.
  EXPECT_FALSE(config->AnalyticsEnabled.has_value());
  for (const char* email : {"a@b.example", "first.last+tag@mail.example.org"}) {
    EXPECT_TRUE(Decode<ForgotPasswordDTO>(fmt::format(R"({{"email":"{}"}})", email))) << email;
  }
  // Each has one fault: nothing at all, no part before the @, none after it, no @, and a space.
  for (const char* email : {"", "@b.example", "a@", "ab.example", "a b@c.example"}) {
    EXPECT_FALSE(Decode<ForgotPasswordDTO>(fmt::format(R"({{"email":"{}"}})", email))) << email;
  }
  // Numbers of a free-form object are floating point.
  auto ev = Decode<AnalyticsEventDTO>(R"({"event":"page_viewed","properties":{"n":3}})");
  ASSERT_TRUE(ev);
  // The 3 was sent without a fraction and still arrives as floating point, so code reading these
  // properties must not expect an integer type.
  EXPECT_TRUE(ev->Properties["n"].is_number_float());
  // Refused because event is missing; the empty properties object is not the fault.
  EXPECT_FALSE(Decode<AnalyticsEventDTO>(R"({"properties":{}})"));
}

// A refusal names the member by its path and the rule it broke, so that a
// route's fixed message can carry it: "Invalid request body: name is
// required". "required" on a number, switch or list is its presence: 0,
// false and [] are values, an absent key or null is not.
TEST(Records, RefusalsNameTheMemberAndTheRule) {
  struct Case {
    std::string body, want;
  };
  // Decode gives one message per body. "{}" lacks several members but only name is reported, and
  // {"name":5} is answered with its type, not with the members missing after it. A number too
  // large for a double, such as 1e999, counts as invalid JSON.
  const Case groups[] = {
      {"", "the body is empty"},
      {"{", "the body is not valid JSON"},
      {R"({"n":1e999})", "the body is not valid JSON"},
      {"null", "the body must be a JSON object"},
      {"[]", "the body must be a JSON object"},
      {"{}", "name is required"},
      {R"({"name":null})", "name is required"},
      {R"({"name":"","icon":"i","color":"iconRedDark","channelIds":[]})", "name is required"},
      {R"({"name":5})", "name must be a string"},
      {R"({"name":")" + std::string(65, 'n') + R"(","icon":"i","color":"iconRedDark","channelIds":[]})",
       "name must be at most 64 characters"},
      {R"({"name":"A","icon":"i","color":"red","channelIds":[]})",
       "color must be one of iconBlueLight, iconCyanLight, iconIndigoLight, iconPurpleLight, iconPinkLight, "
       "iconBrownDark, iconRedDark, iconOrangeDark, iconYellowDark, iconGreenLight, iconMintLight, iconTealLight"},
      {R"({"name":"A","icon":"i","color":"iconRedDark"})", "channelIds is required"},
      {R"({"name":"A","icon":"i","color":"iconRedDark","channelIds":{}})", "channelIds must be a list"},
      {R"({"name":"A","icon":"i","color":"iconRedDark","channelIds":["x"]})", "channelIds[0] must be a UUID"},
      {R"({"name":"A","icon":"i","color":"iconRedDark","channelIds":[7]})", "channelIds[0] must be a string"},
  };
  for (const auto& c : groups) {
    auto r = Decode<GroupInputDTO>(c.body);
    // Must stop the test here, since there is no error to read from a body that was accepted.
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().Message(), c.want) << c.body;
  }
  // Generic because each record type has its own result type. An accepted body becomes a text that
  // matches no expected message, so it fails with a readable difference.
  auto refusal = [](const auto& decoded) { return decoded ? std::string("(accepted)") : decoded.error().Message(); };
  // The decoding happens while this array is built; the loop after it only compares. Indexes in a
  // path start at 0, so the second zone is zones[1]. The large ports show why the range is checked
  // before the value is stored in an int: 4294967850 is 2^32 + 554 and would narrow to the valid
  // port 554, and -4294967296 would narrow to 0.
  const std::pair<std::string, std::string> others[] = {
      {refusal(Decode<ForgotPasswordDTO>(R"({"email":"nope"})")), "email must be a valid e-mail address"},
      {refusal(Decode<SetMaskRequestDTO>(R"({"zones":[{"x":0,"y":0,"width":0,"height":1}]})")),
       "zones[0].width must be at least 1"},
      {refusal(Decode<SetMaskRequestDTO>(R"({"zones":[{"width":1,"height":1},{"x":-1,"width":1,"height":1}]})")),
       "zones[1].x must be at least 0"},
      {refusal(Decode<SetMaskRequestDTO>(R"({"zones":[{"width":18446744073709551616}]})")),
       "zones[0].width must be an integer"},
      {refusal(Decode<SetMaskRequestDTO>(R"({"zones":[{"width":1.5}]})")), "zones[0].width must be an integer"},
      {refusal(Decode<HubChannelConfigDTO>(
           R"({"motionDetection":{"maxProcessingTimeMs":1,"frameSkipCount":0,"history":50}})")),
       "motionDetection.varThreshold is required"},
      {refusal(Decode<HubChannelConfigDTO>(R"({"motionDetection":[]})")), "motionDetection must be an object"},
      {refusal(Decode<DeviceDTO>(R"({"channels":[{"profiles":[{"height":2147483648}]}]})")),
       "channels[0].profiles[0].height must be at most 2147483647"},
      {refusal(Decode<DeviceDTO>(R"({"port":65536})")), "port must be at most 65535"},
      // Members held in an int: a number past its range is refused by the
      // member's own rule, never narrowed into range.
      {refusal(Decode<DeviceDTO>(R"({"port":4294967850})")), "port must be at most 65535"},
      {refusal(Decode<DeviceDTO>(R"({"port":-4294967296})")), "port must be at least 0"},
      {refusal(Decode<CreateConfigurationRequestDTO>(R"({"name":"n","maxTokens":4294967296})")),
       "maxTokens must be at most 2147483647"},
      {refusal(Decode<UpdateConfigurationRequestDTO>(R"({"id":"i","topK":-1})")), "topK must be at least 0"},
      {refusal(Decode<FrameProcessingConfigDTO>(R"({"enablePerformanceMonitoring":false,"useGPU":null})")),
       "useGPU is required"},
      {refusal(Decode<SetMaskRequestDTO>("{}")), "zones is required"},
  };
  for (const auto& [got, want] : others) EXPECT_EQ(got, want);

  // Presence, not value: zeros, false and an empty list are given values.
  for (const auto& got :
       {refusal(Decode<HubChannelConfigDTO>(
            R"({"motionDetection":{"maxProcessingTimeMs":0,"frameSkipCount":0,"history":0,"varThreshold":0}})")),
        refusal(Decode<FrameProcessingConfigDTO>(R"({"enablePerformanceMonitoring":false,"useGPU":false})")),
        refusal(Decode<SetMaskRequestDTO>(R"({"zones":[]})"))}) {
    // Zero passes here because these members are only required to be present. A zone's width of 0
    // is refused above by a different rule, its minimum of 1.
    EXPECT_EQ(got, "(accepted)");
  }
}

TEST(Records, EverySchemaNamesItsKeys) {
  // Without this flag the test would pass when GroupInputDTO is not in the list at all, as the
  // checks on it would simply never run.
  bool found = false;
  for (const auto& s : Schemas()) {
    // Holds for every record listed, not only the one examined below.
    EXPECT_FALSE(s.Fields.empty()) << s.Name;
    if (s.Name != "GroupInputDTO") continue;
    found = true;
    // Stops the test before index 4 is read from a shorter list.
    ASSERT_EQ(s.Fields.size(), 5u);
    EXPECT_EQ(s.Fields[4].Key, "channelIds");
    EXPECT_EQ(s.Fields[4].Type, "array");
    // What stands before "dive" applies to the list and what follows it to each element. This
    // matches the two refusals above, "channelIds is required" and "channelIds[0] must be a UUID".
    EXPECT_EQ(s.Fields[4].Rules, "required,dive,uuid");
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace brisol::dtos
