// The wire rules shared by the API clients: value texts, record JSON in both
// directions, open-ended error records, and how an operation's address is
// formed below the base address.
#include <gtest/gtest.h>

#include <cmath>

#include "clients/core_api/records.h"
#include "clients/httpclient/api_call.h"
#include "clients/httpclient/json_writer.h"
#include "clients/httpclient/wire_types.h"

namespace brisol::httpclient {
namespace {

using namespace std::chrono;

TEST(WireValues, MailAddresses) {
  struct Case {
    const char* text;
    std::optional<std::string> bare;
  };
  const Case cases[] = {
      {"ann@example.com", "ann@example.com"},
      {"  ann@example.com  ", "ann@example.com"},
      {"Ann Example <ann@example.com>", "ann@example.com"},
      {"\"Example, Ann\" <ann@example.com>", "ann@example.com"},
      {"<ann@example.com>", "ann@example.com"},
      {"ann@example.com (Ann)", "ann@example.com"},
      {"first.last+tag@sub.example.org", "first.last+tag@sub.example.org"},
      {"ann@[192.0.2.1]", "ann@[192.0.2.1]"},
      {"", std::nullopt},
      {"ann", std::nullopt},
      {"ann@", std::nullopt},
      {"@example.com", std::nullopt},
      {"ann..x@example.com", std::nullopt},
      {"ann@example..com", std::nullopt},
      {"Ann <ann@example.com", std::nullopt},
      {"a@b.c, d@e.f", std::nullopt},
      {"ann@example.com\r\nBcc: x@y.z", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseMailAddress(c.text), c.bare) << GoQuote(c.text);
}

TEST(WireValues, TimesKeepTheirOffset) {
  // The cases are built from this one instant. An offset changes the written clock time, not the
  // instant: 08:00 at +120 minutes is written 10:00, and at -330 minutes 02:30. Fractions drop
  // trailing zeros, so 120 ms becomes ".12", but keep nine digits where 1 ns needs them.
  const SysTime t = sys_days{year{2024} / May / 1} + 8h;  // 08:00 UTC
  struct Case {
    DateTime value;
    const char* text;
  };
  const Case cases[] = {
      {DateTime::FromTime(t), "2024-05-01T08:00:00Z"},
      {DateTime::FromTime(t + 120ms, minutes(120)), "2024-05-01T10:00:00.12+02:00"},
      {DateTime::FromTime(t + 1ns, minutes(-330)), "2024-05-01T02:30:00.000000001-05:30"},
      // Far outside SysTime's range, as services write "never".
      {DateTime{sys_days{year{1} / January / 1}, 0, minutes(0)}, "0001-01-01T00:00:00Z"},
      {DateTime{sys_days{year{9999} / December / 31} + 23h + 59min + 59s, 999999999, minutes(0)},
       "9999-12-31T23:59:59.999999999Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value.Format().value(), c.text);
    // The text is read back as well, so formatting and parsing have to agree on the offset and the
    // fraction.
    auto back = DateTime::Parse(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.value) << c.text;
  }
  // Time() takes the offset off again: 10:00:00.12 at +02:00 is 08:00:00.12 UTC, which is t +
  // 120ms.
  EXPECT_EQ(DateTime::Parse("2024-05-01T10:00:00.12+02:00")->Time(), t + 120ms);
  // Parsing succeeds for such a date, but turning it into a SysTime gives nothing, so callers must
  // check the result of Time().
  EXPECT_FALSE(DateTime::Parse("0001-01-01T00:00:00Z")->Time().has_value());
  // The stored time is UTC: 23:30 on the last day of 9999 plus 60 minutes would be 00:30 in year
  // 10000, which does not fit a four-digit year, so formatting fails.
  EXPECT_FALSE((DateTime{sys_days{year{9999} / December / 31} + 23h + 30min, 0, minutes(60)}).Format().has_value());
  // In turn: a day that does not exist, a space for the "T", no offset, hour 24, a point without
  // digits, a one-digit offset hour, and no date at all.
  for (const char* bad : {"2024-02-30T00:00:00Z", "2024-05-01 08:00:00Z", "2024-05-01T08:00:00", "2024-05-01T24:00:00Z",
                          "2024-05-01T08:00:00.Z", "2024-05-01T08:00:00+2:00", "yesterday"}) {
    EXPECT_FALSE(DateTime::Parse(bad).has_value()) << bad;
  }
}

TEST(WireValues, NumbersInTheirShortestExactForm) {
  struct Case {
    double value;
    const char* text;
  };
  // The text is the shortest that reads back as the same double. 123456789012345678 has no exact
  // double; neighbours there are 16 apart and the nearest is ...680, which is what gets written.
  // Small numbers change to an exponent between 0.000001 and 1e-7, and exponents are not padded to
  // two digits.
  const Case cases[] = {{1, "1"},
                        {0.1, "0.1"},
                        {-2.5, "-2.5"},
                        {1e-7, "1e-7"},
                        {1e21, "1e+21"},
                        {123456789012345678.0, "123456789012345680"},
                        {0.000001, "0.000001"},
                        {1.5e300, "1.5e+300"}};
  for (const Case& c : cases) EXPECT_EQ(FormatJsonNumber(c.value), c.text);
}

TEST(WireValues, UuidsAndBase64) {
  auto id = Uuid::Parse("0B9E4A52-6F3C-4D2B-9A71-2F5C8E1D3A40");
  ASSERT_TRUE(id.has_value());
  // Either letter case is read, but lower case is written, so a round trip may change the text.
  EXPECT_EQ(id->String(), "0b9e4a52-6f3c-4d2b-9a71-2f5c8e1d3a40");
  EXPECT_TRUE(Uuid{}.IsNil());
  // Only the plain hyphenated form counts: an empty text, one without hyphens, one in braces and
  // one with the non-hex digit "g" are refused.
  for (const char* bad : {"", "0b9e4a526f3c4d2b9a712f5c8e1d3a40", "{0b9e4a52-6f3c-4d2b-9a71-2f5c8e1d3a40}",
                          "0b9e4a52-6f3c-4d2b-9a71-2f5c8e1d3a4g"}) {
    EXPECT_FALSE(Uuid::Parse(bad).has_value()) << bad;
  }
  EXPECT_EQ(DecodeBase64("aGVsbG8="), "hello");
  EXPECT_EQ(DecodeBase64("aGVs\r\nbG8="), "hello");
  EXPECT_EQ(EncodeBase64("hello"), "aGVsbG8=");
  // In turn: padding missing, padding in the middle, leftover bits not zero, a character outside
  // the alphabet, and padding alone. For the third, "8" is 60 (111100) and "9" is 61 (111101); the
  // last two bits belong to no byte and must be 00.
  for (const char* bad : {"aGVsbG8", "aGV=bG8=", "aGVsbG9=", "a!==", "===="}) {
    EXPECT_FALSE(DecodeBase64(bad).has_value()) << bad;
  }
}

TEST(OperationAddress, ResolvedBelowTheBase) {
  struct Case {
    const char* server;
    const char* path;
    const char* want;
  };
  // The operation's path is added below the base path although it starts with a slash, which in
  // ordinary URL resolution would replace the base path. User info and port are kept, the base's
  // own query and fragment are dropped, and "/a/../b/" is reduced to "/b/". An encoded slash (%2F)
  // stays encoded, so it is not taken for a path separator.
  const Case cases[] = {
      {"https://cloud.example/", "/api/auth/signin", "https://cloud.example/api/auth/signin"},
      {"https://cloud.example", "/api/config", "https://cloud.example/api/config"},
      {"https://cloud.example/base/", "/api/auth/signin", "https://cloud.example/base/api/auth/signin"},
      {"https://u:p@cloud.example:8443/v/?q=1#frag", "/jwks", "https://u:p@cloud.example:8443/v/jwks"},
      {"https://cloud.example/a/../b/", "/api/x", "https://cloud.example/b/api/x"},
      {"https://cloud.example/", "/api/auth/device/AB%2FCD", "https://cloud.example/api/auth/device/AB%2FCD"},
      {"/", "/api/config", "/api/config"},
  };
  for (const Case& c : cases) {
    auto url = OperationUrl(c.server, c.path, nullptr);
    ASSERT_TRUE(url.has_value()) << c.server;
    EXPECT_EQ(url->String(), c.want) << c.server;
  }
  // Parameters are sorted by name, while values of a repeated name keep their order: channelId
  // comes first, then "a b" before "c&d". In a query the space becomes "+".
  QueryPairs query = {{"status", "a b"}, {"channelId", "x"}, {"status", "c&d"}};
  EXPECT_EQ(OperationUrl("https://h/", "/p", &query)->String(), "https://h/p?channelId=x&status=a+b&status=c%26d");
  QueryPairs none;
  // An empty set of parameters adds no "?", the same as passing none.
  EXPECT_EQ(OperationUrl("https://h/", "/p", &none)->String(), "https://h/p");
  EXPECT_FALSE(OperationUrl("http://[::1", "/p", nullptr).has_value());

  QueryPairs deep;
  // A map is spread over one parameter per entry, named metadata[a] and metadata[b], with the
  // brackets percent-encoded.
  ASSERT_TRUE(AddQueryParam(deep, "metadata", std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}}));
  EXPECT_EQ(OperationUrl("https://h/", "/p", &deep)->String(), "https://h/p?metadata%5Ba%5D=1&metadata%5Bb%5D=2");
  // Path values follow other rules than query values: the space becomes %20, not "+", and the
  // slash is encoded so that the value stays one path segment.
  EXPECT_EQ(PathParam("id", "a/b;c,d?e f").value(), "a%2Fb%3Bc%2Cd%3Fe%20f");
}

}  // namespace
}  // namespace brisol::httpclient

namespace brisol::core_api {
namespace {

using httpclient::Uuid;

// On failure this reports the error and returns an empty text, so the caller's comparison fails as
// well instead of the test reading a missing value.
template <typename T>
std::string Marshal(const T& v) {
  auto text = MarshalJSON(v);
  EXPECT_TRUE(text.has_value()) << text.error().Message();
  return text.value_or("");
}

const Uuid kA = *Uuid::Parse("0b9e4a52-6f3c-4d2b-9a71-2f5c8e1d3a40");

TEST(RecordJson, VersionTwoChannelsLeaveOutAnAbsentWorkflowList) {
  ChannelDtoV2 channel;
  channel.Id = kA;
  // Larger than 2^53, so passing the number through a double would lose its last digits.
  channel.CreatedAt = 1718000000123456789;
  channel.Name = "Door";
  const std::string absent = Marshal(channel);
  // The whole text is compared, which fixes the member order as well. Absent members are written
  // as null, with the workflow list as the exception: it does not appear at all.
  EXPECT_EQ(
      absent,
      R"({"createdAt":1718000000123456789,"deleted":null,"deviceId":null,"id":"0b9e4a52-6f3c-4d2b-9a71-2f5c8e1d3a40",)"
      R"("isDeviceRecordingEnabled":null,"isEventAnalysisNotificationEnabled":null,"isMotionDetectionEnabled":null,)"
      R"("isMotionDetectionNotificationEnabled":null,"isSoundDetectionEnabled":null,)"
      R"("isSoundDetectionNotificationEnabled":null,"isWorkflowExecutionEnabled":null,"modifiedAt":null,)"
      R"("motionDetectionSensitivity":null,"name":"Door","password":null,"soundDetectionLabels":null,)"
      R"("soundDetectionSensitivity":null,"sourceToken":null,"username":null})");

  HubChannelDtoV2 hub_channel;
  // emplace() makes the list present but empty, which is written as [] and so differs from an
  // absent list.
  hub_channel.ExternalWorkflowIds.emplace();
  EXPECT_NE(Marshal(hub_channel).find(R"("deleted":null,"externalWorkflowIds":[],"isDeviceRecordingEnabled")"),
            std::string::npos);
  hub_channel.ExternalWorkflowIds = std::vector<Uuid>{kA};
  hub_channel.IsDeviceRecordingEnabled = false;
  EXPECT_NE(Marshal(hub_channel)
                .find(R"("externalWorkflowIds":["0b9e4a52-6f3c-4d2b-9a71-2f5c8e1d3a40"],)"
                      R"("isDeviceRecordingEnabled":false)"),
            std::string::npos);

  // Reading: missing and null are both absent.
  HubChannelDtoV2 read;
  ASSERT_TRUE(UnmarshalJSON(R"({"externalWorkflowIds":null})", read).has_value());
  EXPECT_FALSE(read.ExternalWorkflowIds);
}

TEST(RecordJson, PresenceOfMembers) {
  DeviceDtoV2 device;
  // A value of false must be written, since it says something other than absent. The id, not set
  // here, is left out altogether.
  device.IsDemo = false;
  device.PreferHDStream = false;
  std::string text = Marshal(device);
  EXPECT_NE(text.find(R"("isDemo":false)"), std::string::npos);
  EXPECT_NE(text.find(R"("preferHDStream":false)"), std::string::npos);
  EXPECT_EQ(text.find(R"("id")"), std::string::npos);

  InstallationDto installation;
  // The id is a plain member without an absent state, so an unset one is written as the nil UUID.
  EXPECT_NE(Marshal(installation).find(R"("installationId":"00000000-0000-0000-0000-000000000000")"),
            std::string::npos);
  installation.LastUsedDate = httpclient::DateTime::FromTime(std::chrono::sys_days{std::chrono::year{2025} / 3 / 4});
  EXPECT_NE(Marshal(installation).find(R"("lastUsedDate":"2025-03-04T00:00:00Z")"), std::string::npos);

  // Whether an absent member is left out or written as null depends on the member: the first
  // record comes out empty, the second keeps expirationDate as null.
  EXPECT_EQ(Marshal(AcceptMobileCameraInvitationDTO{}), "{}");
  EXPECT_EQ(Marshal(SigninInvitationDTO{}), R"({"expirationDate":null})");

  ErrorDto error;
  // Each value is raw JSON text. It is written without its white space, so "[1, 2]" becomes [1,2],
  // and an empty text becomes null.
  error.AdditionalInfo = httpclient::JsonObject{{"z", {"[1, 2]"}}, {"a", {""}}};
  EXPECT_EQ(Marshal(error), R"({"additionalInfo":{"a":null,"z":[1,2]},"errorCode":null,"errorMessage":null})");
  error.AdditionalInfo->at("z").text = "{not json";
  // Raw text is checked when written: one broken value fails the whole record instead of producing
  // broken JSON.
  EXPECT_FALSE(MarshalJSON(error).has_value());

  // Text that is not UTF-8 is written with the replacement character.
  TokenAuthenticationResultDto tokens;
  tokens.Email = std::string("a\xff\"\n");
  EXPECT_EQ(Marshal(tokens), R"({"accessToken":null,"email":"a\ufffd\"\n","refreshToken":null})");
}

TEST(RecordJson, ReadingRules) {
  UserDto user;
  // Exact key first, else any letter case; the later of two exact matches wins.
  ASSERT_TRUE(UnmarshalJSON(R"({"NAME":"loose","name":"exact","city":"a","city":"b","country":null})", user));
  EXPECT_EQ(user.Name, "exact");
  EXPECT_EQ(user.City, "b");
  EXPECT_FALSE(user.Country);

  StreamTokenRequestDto plain;
  plain.HubId = kA;
  ASSERT_TRUE(UnmarshalJSON(R"({"hubId":null})", plain));
  EXPECT_EQ(plain.HubId, kA);  // null leaves a plain member as it was

  // A whole-number member refuses 1e2 although its value is 100, and nothing is converted between
  // strings, numbers and booleans. A short UUID, an array in place of the record and a missing
  // closing brace fail too.
  const char* bad[] = {
      R"({"size":1e2})", R"({"size":"1"})", R"({"isPublic":1})", R"({"id":"0B9E"})", R"([])", R"({"size":1)",
  };
  for (const char* text : bad) {
    UserFileDtoV2 file;
    EXPECT_FALSE(UnmarshalJSON(text, file).has_value()) << text;
  }

  // E-mail members must hold an address when read, too.
  InviteMemberDto invite;
  auto st = UnmarshalJSON(R"({"email":"nobody"})", invite);
  ASSERT_FALSE(st.has_value());
  // The message names the record and its JSON member first, then the reason, so a caller can tell
  // which value was refused.
  EXPECT_EQ(st.error().Message(), "InviteMemberDto.email: email: failed to pass regex validation");
  ASSERT_TRUE(UnmarshalJSON(R"({"email":"Bo <bo@example.com>"})", invite));
  // The member holds the bare address after reading, without the display name.
  EXPECT_EQ(invite.Email, "bo@example.com");
}

TEST(RecordJson, ProblemDetailsReadAndWritten) {
  ProblemDetails p;
  // Unlike the records above, this one matches its fixed members by exact key only: "title" fills
  // Title, while "Title" is kept as a further member.
  ASSERT_TRUE(UnmarshalJSON(R"({"Title":{"x":1},"title":"T","errors":null,"status":400})", p));
  EXPECT_EQ(p.Title, "T");
  EXPECT_EQ(p.Status, 400);
  EXPECT_TRUE(p.Get("Title").second);  // another letter case is a further member
  ASSERT_TRUE(p.Get("errors").second);
  EXPECT_FALSE(p.Get("errors").first);  // null: an entry without members

  // All keys in byte order, and a further "status" replaces the fixed one.
  p.Set("status", httpclient::JsonObject{{"code", {"7"}}});
  // "Title" comes first because capitals precede small letters in byte order. The status of 400
  // read earlier gives way to the object set under the same key.
  EXPECT_EQ(Marshal(p), R"({"Title":{"x":1},"errors":null,"status":{"code":7},"title":"T"})");
  EXPECT_EQ(Marshal(ProblemDetails{}), "{}");

  struct Bad {
    const char* text;
    const char* error;
  };
  // A further member must be an object or null, so "extra" with an array fails. The messages name
  // the member at fault, or the record type when the whole text is of the wrong kind.
  const Bad bad[] = {
      {R"({"detail":5})", "error reading 'detail': cannot read number as a string"},
      {R"({"status":"400"})", "error reading 'status': cannot read string as an int32"},
      {R"({"extra":[1]})", "error unmarshaling field extra: cannot read array as an object"},
      {R"("text")", "cannot read string as an object (ProblemDetails)"},
  };
  for (const Bad& b : bad) {
    ProblemDetails q;
    auto st = UnmarshalJSON(b.text, q);
    ASSERT_FALSE(st.has_value()) << b.text;
    EXPECT_EQ(st.error().Message(), b.error);
  }
  // A bare null is accepted as a record, while the string in the last case above is not.
  ProblemDetails from_null;
  EXPECT_TRUE(UnmarshalJSON("null", from_null).has_value());
}

}  // namespace
}  // namespace brisol::core_api
