// How the generated core API client reads replies served on loopback: typed
// members by status and content type, untyped and unexpected statuses, error
// bodies, and decoding failures that name the operation.
#include <gtest/gtest.h>

#include <functional>

#include "clients/api_client_cases.h"
#include "clients/core_api/client.h"
#include "support/http_test_server.h"

namespace brisol::core_api {
namespace {

using httpclient::Uuid;
using testing::CannedReply;
using testing::HttpTestServer;
using testing::Json;
using testing::StatusOf;

using ReplyCase = testing::ReplyCase<ClientWithResponses>;

// Each entry pairs a canned reply with the check of what one call makes of it. ExpectReplies sets
// the reply anew before each check and uses the same client for all, so entries do not depend on
// their order.
std::vector<ReplyCase> ReplyCases() {
  std::vector<ReplyCase> cases;
  auto add = [&](ReplyCase c) { cases.push_back(std::move(c)); };

  // "extra" has no member in the record and does not disturb decoding, while the absent "email"
  // stays unset. Only the member for the status received is filled.
  add({"sign-in 200 decodes the tokens", Json(200, R"({"accessToken":"at","refreshToken":"rt","extra":[1,2]})"),
       [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.PostApiAuthSigninWithResponse(ctx, UserSignInDto{}));
         EXPECT_EQ(r->StatusCode(), 200);
         EXPECT_EQ(r->Status(), "200 OK");
         ASSERT_TRUE(r->JSON200);
         EXPECT_EQ(r->JSON200->AccessToken, "at");
         EXPECT_EQ(r->JSON200->RefreshToken, "rt");
         EXPECT_FALSE(r->JSON200->Email);
         EXPECT_FALSE(r->JSON401);
       }});
  // The body is the JSON of an ordinary sign-in, so only the content type keeps it from being
  // decoded. The text is still available in `Body`.
  add({"a content type without json sets no member",
       CannedReply{.status = 200, .headers = {{"Content-Type", "text/plain"}}, .body = R"({"accessToken":"at"})"},
       [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.PostApiAuthSigninWithResponse(ctx, UserSignInDto{}));
         EXPECT_FALSE(r->JSON200);
         EXPECT_EQ(r->Body, R"({"accessToken":"at"})");
         EXPECT_EQ(r->HTTPResponse->header.Get("Content-Type"), "text/plain");
       }});
  // "APPLICATION/JSON" does not contain "json" in small letters, so the reply is treated like one
  // of another type: the call succeeds and JSON200 stays unset.
  add({"\"json\" is matched with its letter case", Json(200, R"({"accessToken":"at"})", "APPLICATION/JSON"),
       [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.PostApiAuthSigninWithResponse(ctx, UserSignInDto{}));
         EXPECT_FALSE(r->JSON200);
       }});
  // The call fails only when there is no reply to hand over or a typed one cannot be decoded. A
  // caller therefore has to look at the status or the typed members; a returned record does not
  // mean success.
  add({"an untyped status is a reply, not an error", Json(500, R"({"errorMessage":"boom"})"), [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.PostApiAuthSigninWithResponse(ctx, UserSignInDto{}));
         EXPECT_EQ(r->Status(), "500 Internal Server Error");
         EXPECT_FALSE(r->JSON200 || r->JSON401 || r->JSON429);
         EXPECT_EQ(r->Body, R"({"errorMessage":"boom"})");
       }});
  // The further details are kept as raw JSON text for each key, so the string "x" keeps its quotes
  // and the array comes back as [1].
  add({"error record with further details",
       Json(401, R"({"errorCode":7,"errorMessage":"no","additionalInfo":{"b":[1],"a":"x"}})"), [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.PostApiAuthSigninWithResponse(ctx, UserSignInDto{}));
         ASSERT_TRUE(r->JSON401);
         EXPECT_EQ(r->JSON401->ErrorCode, 7);
         ASSERT_TRUE(r->JSON401->AdditionalInfo);
         EXPECT_EQ(r->JSON401->AdditionalInfo->at("a").text, R"("x")");
         EXPECT_EQ(r->JSON401->AdditionalInfo->at("b").text, "[1]");
       }});
  // A caller that wants the new tokens has to decode `Body` itself, as done here with
  // UnmarshalJSON; the record offers only the typed error members.
  add({"refresh 200 is untyped; the pair stays in the body", Json(200, R"({"accessToken":"new"})"),
       [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.PostApiAuthRefreshTokenWithResponse(ctx, RefreshTokenRequestDto{}));
         EXPECT_FALSE(r->JSON400);
         EXPECT_EQ(r->StatusCode(), 200);
         TokenAuthenticationResultDto pair;
         ASSERT_TRUE(UnmarshalJSON(r->Body, pair).has_value());
         EXPECT_EQ(pair.AccessToken, "new");
       }});
  // The success shows in the status alone. The typed members belong to error statuses, and a 200
  // must leave all five checked here unset.
  add({"approve: a JSON 200 stays untyped", Json(200, R"({"ok":true})"), [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.PostApiAuthDeviceUserCodeApproveWithResponse(ctx, "X"));
         EXPECT_FALSE(r->JSON401 || r->JSON403 || r->JSON404 || r->JSON410 || r->JSON429);
       }});
  // This endpoint's 400 carries its code as a text in "error", unlike the records with errorCode
  // and errorMessage used by sign-in.
  add({"device token 400 has a record of its own", Json(400, R"({"error":"authorization_pending"})"),
       [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.PostApiAuthDeviceTokenWithResponse(ctx, DeviceTokenRequestDto{}));
         ASSERT_TRUE(r->JSON400);
         EXPECT_EQ(r->JSON400->Error, "authorization_pending");
       }});
  // "application/problem+json" contains "json" too, so it is decoded. All the members sent are
  // fixed ones, which leaves AdditionalProperties unset.
  add({"problem details with the five fixed members",
       Json(401, R"({"type":"t","title":"Unauthorized","status":401,"detail":"d","instance":"/i"})",
            "application/problem+json"),
       [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.GetApiAuthDeviceUserCodeWithResponse(ctx, "X"));
         ASSERT_TRUE(r->JSON401);
         EXPECT_EQ(r->JSON401->Status, 401);
         EXPECT_EQ(r->JSON401->Title, "Unauthorized");
         EXPECT_EQ(r->JSON401->Instance, "/i");
         EXPECT_FALSE(r->JSON401->AdditionalProperties);
       }});
  // `WebRTC` is a plain member that exists even when the reply has no "webRTC"; the list inside it
  // is what tells whether servers were sent.
  add({"configuration without WebRTC settings", Json(200, R"({"aiAnalysis":{"systemPrompt":"p"}})"),
       [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.GetApiConfigWithResponse(ctx));
         ASSERT_TRUE(r->JSON200);
         EXPECT_EQ(r->JSON200->AiAnalysis.SystemPrompt, "p");
         EXPECT_FALSE(r->JSON200->WebRTC.IceServers);
       }});
  add({"ICE server with only addresses", Json(200, R"({"webRTC":{"iceServers":[{"urls":["stun:a:3478","turn:b"]}]}})"),
       [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.GetApiConfigWithResponse(ctx));
         ASSERT_TRUE(r->JSON200 && r->JSON200->WebRTC.IceServers);
         // Refers into the record held by `r`, so it is valid only as long as `r` is.
         const IceServer& s = r->JSON200->WebRTC.IceServers->at(0);
         EXPECT_EQ(s.Urls, (std::vector<std::string>{"stun:a:3478", "turn:b"}));
         EXPECT_FALSE(s.Username || s.Credential);
       }});
  add({"key set: any reply is only the body", Json(200, R"({"keys":[]})"), [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.GetJwksWithResponse(ctx));
         EXPECT_EQ(r->Body, R"({"keys":[]})");
       }});
  // A JSON null counts as absent and is not parsed as a UUID. An empty text is different: the
  // malformed-reply test below expects "hubId":"" to fail the call.
  add({"a null UUID member stays absent; unknown members are dropped",
       Json(200, R"([{"id":null,"hubId":null,"name":"cam","somethingNew":{"x":1}}])"), [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.GetApiDevicesWithResponse(ctx));
         ASSERT_TRUE(r->JSON200);
         ASSERT_EQ(r->JSON200->size(), 1u);
         EXPECT_FALSE(r->JSON200->at(0).Id);
         EXPECT_FALSE(r->JSON200->at(0).HubId);
         EXPECT_EQ(r->JSON200->at(0).Name, "cam");
       }});
  // The server keeps giving the same 404 to the three calls. What differs is the operation: the
  // channel and user calls have a typed 404, the device call shows it only in its status code.
  add({"a 404 is typed for one operation and not for another", Json(404, R"({"errorMessage":"gone"})"),
       [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(channel, c.GetApiChannelIdWithResponse(ctx, Uuid{}));
         ASSERT_TRUE(channel->JSON404);
         EXPECT_EQ(channel->JSON404->ErrorMessage, "gone");
         REPLY_OR_RETURN(device, c.GetApiDeviceIdWithResponse(ctx, Uuid{}));
         EXPECT_FALSE(device->JSON200);
         EXPECT_EQ(device->StatusCode(), 404);
         REPLY_OR_RETURN(user, c.DeleteApiDevicesDeviceIdUsersUserIdWithResponse(ctx, Uuid{}, Uuid{}));
         ASSERT_TRUE(user->JSON404);  // an ErrorDto here, where its 401 is a ProblemDetails
       }});
  add({"log upload address as a JSON string", Json(200, R"("https://s3.example/up?sig=a\u0026b")"),
       [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.GetApiLogsUploadUrlWithResponse(ctx, nullptr));
         EXPECT_EQ(r->JSON200, "https://s3.example/up?sig=a&b");
       }});
  // JSON200 compares equal to "", so a caller has to test for an empty address as well as for a
  // missing one.
  add({"a JSON null address is the empty text", Json(200, "null"), [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.GetApiThumbnailsUploadUrlWithResponse(ctx, nullptr));
         EXPECT_EQ(r->JSON200, "");
       }});
  // Nothing is trimmed or unquoted: the leading space, the quotes and the line break all remain,
  // and cleaning them up is left to the caller.
  add({"a plain-text address stays in the body",
       CannedReply{.status = 200, .headers = {{"Content-Type", "text/plain"}}, .body = " \"https://x\"\n"},
       [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.GetApiThumbnailsDownloadUrlWithResponse(ctx, nullptr));
         EXPECT_FALSE(r->JSON200);
         EXPECT_EQ(r->Body, " \"https://x\"\n");
       }});
  // The JSON string is Base64 and arrives decoded: "aGVsbG8=" becomes "hello". This reply gives no
  // file name, so that field is empty.
  add({"thumbnail file from Base64", Json(200, R"("aGVsbG8=")"), [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.GetApiThumbnailsFileWithResponse(ctx, nullptr));
         ASSERT_TRUE(r->JSON200);
         EXPECT_EQ(r->JSON200->content, "hello");
         EXPECT_EQ(r->JSON200->file_name, "");
       }});
  // JSON200 is set but holds no elements, so callers can loop over it without treating null
  // separately.
  add({"pending invitations: null is an empty list", Json(200, "null"), [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.GetApiInvitationsPendingWithResponse(ctx));
         ASSERT_TRUE(r->JSON200);
         EXPECT_TRUE(r->JSON200->empty());
       }});
  // The offset is kept and not folded into UTC: +02:00 is read as 120 minutes, and Format gives
  // back the same text, including the two-digit fraction.
  add({"organization with its time and offset",
       Json(201, R"({"id":"0b9e4a52-6f3c-4d2b-9a71-2f5c8e1d3a40","createdAt":"2024-05-01T10:00:00.12+02:00",)"
                 R"("userRole":"Owner"})"),
       [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.PostApiOrganizationsWithResponse(ctx, CreateOrganizationDto{}));
         ASSERT_TRUE(r->JSON201 && r->JSON201->CreatedAt);
         EXPECT_EQ(r->JSON201->CreatedAt->offset, std::chrono::minutes(120));
         EXPECT_EQ(r->JSON201->CreatedAt->Format().value(), "2024-05-01T10:00:00.12+02:00");
         EXPECT_EQ(r->JSON201->UserRole, "Owner");
       }});
  // The "id" is no UUID, so decoding this body as an organization or invitation record with a UUID
  // would fail. The call still succeeds, because a body is decoded only for a status that has a
  // type.
  add({"a 200 where only 201 is typed", Json(200, R"({"id":"not checked"})"), [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(
             r, c.PostApiOrganizationsOrgIdInvitationsWithResponse(ctx, Uuid{}, InviteMemberDto{"a@b.c", "Member"}));
         EXPECT_FALSE(r->JSON201);
       }});
  // "ID" and "Email" fill Id and Email in spite of their capitals. 9007199254740993 is 2^53 + 1,
  // which a double cannot hold: read through one, it would end in 992.
  add({"profile: members matched ignoring letter case, e-mail kept as plain text",
       Json(200, R"({"ID":"0b9e4a52-6f3c-4d2b-9a71-2f5c8e1d3a40","Email":"not an address","storage":)"
                 R"({"storageUsedCapacityMB":12.5,"usedBytes":9007199254740993}})"),
       [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.GetApiUsersProfileWithResponse(ctx));
         ASSERT_TRUE(r->JSON200);
         EXPECT_EQ(r->JSON200->Id, Uuid::Parse("0b9e4a52-6f3c-4d2b-9a71-2f5c8e1d3a40"));
         EXPECT_EQ(r->JSON200->Email, "not an address");
         ASSERT_TRUE(r->JSON200->Storage);
         EXPECT_EQ(r->JSON200->Storage->StorageUsedCapacityMB, 12.5);
         EXPECT_EQ(r->JSON200->Storage->UsedBytes, 9007199254740993);  // every digit of an int64
       }});
  // The record gives the caller the text alone, so judging the returned id is up to the caller.
  add({"installation replies carry only the body", Json(200, R"({"installationId":"bad"})"), [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.PostApiUsersInstallationWithResponse(ctx, InstallationDto{}));
         EXPECT_EQ(r->Body, R"({"installationId":"bad"})");
       }});
  // The timestamp, 1718000000999, is far beyond an int32. The two channels contrast a workflow
  // list of one entry with a null one, which stays unset and does not become an empty list.
  add({"sync reply with version 2 records",
       Json(200, R"({"timestamp":1718000000999,"hubChannels":[{"id":"7d4f1e2a-3b5c-4e6d-8f90-a1b2c3d4e5f6",)"
                 R"("externalWorkflowIds":["0b9e4a52-6f3c-4d2b-9a71-2f5c8e1d3a40"]},{"externalWorkflowIds":null}],)"
                 R"("errors":[{"errorCode":3}]})"),
       [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.PostApiV2SyncWithResponse(ctx, SyncRequestModelV2{}));
         ASSERT_TRUE(r->JSON200);
         EXPECT_EQ(r->JSON200->Timestamp, 1718000000999);
         // Stops the check here when a channel is missing, since at(1) would throw.
         ASSERT_EQ(r->JSON200->HubChannels->size(), 2u);
         EXPECT_EQ(r->JSON200->HubChannels->at(0).ExternalWorkflowIds->size(), 1u);
         EXPECT_FALSE(r->JSON200->HubChannels->at(1).ExternalWorkflowIds);
         EXPECT_EQ(r->JSON200->Errors->at(0).ErrorCode, 3);
       }});
  return cases;
}

// One server and one client serve the whole table. The server is created first because the client
// needs its address, and it is destroyed last.
TEST(CoreApiReplyIntegration, RepliesBecomeTypedRecords) {
  HttpTestServer server;
  auto client = NewClientWithResponses(server.BaseUrl());
  ASSERT_TRUE(client.has_value());
  testing::ExpectReplies(server, *client, ReplyCases());
}

// A typed reply that does not decode fails the call with an error that names
// the operation and the status; the caller gets no record.
TEST(CoreApiReplyIntegration, MalformedTypedRepliesFailNamingTheOperation) {
  HttpTestServer server;
  auto client = NewClientWithResponses(server.BaseUrl());
  ASSERT_TRUE(client.has_value());
  const Ctx ctx = Ctx::Background();
  // StatusOf drops the reply type, so calls of different operations fit in one table. Each
  // expected text is only the start of the message, so whatever the JSON parser adds after
  // "invalid JSON" is not compared. Some bodies sit just past a limit: 2147483648 is one more than
  // the largest int32, 1.5 is not whole, and 30 February does not exist. Errors inside a record
  // also name the type and member, as in "DeviceDto.hubId".
  const std::vector<testing::FailingCase> cases = {
      {Json(429, "[1,2]"), [&] { return StatusOf(client->PostApiAuthSigninWithResponse(ctx, UserSignInDto{})); },
       "PostApiAuthSignin: decode 429 reply: cannot read array as an object (ErrorDto)"},
      {Json(200, ""), [&] { return StatusOf(client->GetApiConfigWithResponse(ctx)); },
       "GetApiConfig: decode 200 reply: invalid JSON: parse error"},
      {Json(400, "{\"error\":"), [&] { return StatusOf(client->PostApiAuthDeviceTokenWithResponse(ctx, {})); },
       "PostApiAuthDeviceToken: decode 400 reply: invalid JSON"},
      {Json(200, R"([{"hubId":""}])"), [&] { return StatusOf(client->GetApiDevicesWithResponse(ctx)); },
       "GetApiDevices: decode 200 reply: DeviceDto.hubId: invalid UUID \"\""},
      {Json(200, R"({"pairedDevice":{"devices":[{"port":1.5}]}})"),
       [&] { return StatusOf(client->PostApiInvitationsIdAcceptMobileCameraWithResponse(ctx, Uuid{}, {})); },
       "PostApiInvitationsIdAcceptMobileCamera: decode 200 reply: DeviceDtoV2.port: number 1.5 is not a whole number"},
      {Json(200, R"({"interval":2147483648})"),
       [&] { return StatusOf(client->PostApiAuthDeviceCodeWithResponse(ctx, {})); },
       "PostApiAuthDeviceCode: decode 200 reply: DeviceCodeResponseDto.interval: number 2147483648 overflows an int32"},
      {Json(200, R"({"emailExists":"yes"})"),
       [&] { return StatusOf(client->PostApiAuthEmailExistsWithResponse(ctx, {})); },
       "PostApiAuthEmailExists: decode 200 reply: EmailExistsDto.emailExists: cannot read string as a bool"},
      {Json(200, R"({"a":1})"), [&] { return StatusOf(client->PostApiUsersProfileImageWithResponse(ctx)); },
       "PostApiUsersProfileImage: decode 200 reply: cannot read object as a string"},
      {Json(200, R"({"a":1})"), [&] { return StatusOf(client->GetApiInvitationsPendingWithResponse(ctx)); },
       "GetApiInvitationsPending: decode 200 reply: cannot read object as an array"},
      {Json(200, R"("not base64!")"), [&] { return StatusOf(client->GetApiThumbnailsFileWithResponse(ctx, nullptr)); },
       "GetApiThumbnailsFile: decode 200 reply: illegal Base64 data"},
      {Json(200, R"([{"joinedAt":"2024-02-30T00:00:00Z"}])"),
       [&] { return StatusOf(client->GetApiOrganizationsOrgIdMembersWithResponse(ctx, Uuid{})); },
       "GetApiOrganizationsOrgIdMembers: decode 200 reply: OrganizationMemberDto.joinedAt: invalid RFC 3339 time"},
  };
  // The lambdas refer to `client` and `ctx` of this test, so the table has to be run while both
  // exist.
  testing::ExpectFailures(server, cases);
}

// Servers commonly add members such as "traceId" (a text) to problem
// details. A reply with one is still read: the fixed members and the object
// members are kept, the others skipped, and the whole body stays in `Body`.
TEST(CoreApiReplyIntegration, ProblemDetailsWithNonObjectMembersKeepWhatCanBeRead) {
  HttpTestServer server;
  // Mixes the kinds of member: "title" and "status" are fixed, "errors" is an object, "traceId" is
  // a text and "n" a number.
  const std::string body =
      R"({"title":"Unauthorized","status":401,"traceId":"00-abc-01","errors":{"token":["expired"]},"n":3})";
  server.SetReply(Json(401, body, "application/problem+json; charset=utf-8"));
  auto client = NewClientWithResponses(server.BaseUrl());
  ASSERT_TRUE(client.has_value());
  auto r = client->PostApiAuthPasswordAddWithResponse(Ctx::Background(), AddPasswordDto{});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->StatusCode(), 401);
  ASSERT_TRUE(r->JSON401);
  EXPECT_EQ(r->JSON401->Title, "Unauthorized");
  EXPECT_EQ(r->JSON401->Status, 401);
  // Get returns the value together with a flag that tells whether the name was kept. The flag is
  // checked first, then the value, before it is read.
  auto [errors, found] = r->JSON401->Get("errors");
  ASSERT_TRUE(found);
  ASSERT_TRUE(errors);
  // Values inside the object stay raw JSON text, so the list keeps its brackets and quotes.
  EXPECT_EQ(errors->at("token").text, R"(["expired"])");
  // The skipped member leaves no entry behind, not even an empty one; its value can be found only
  // in `Body`.
  EXPECT_FALSE(r->JSON401->Get("traceId").second);
  EXPECT_EQ(r->Body, body);

  // Read on its own, the record keeps the strict rule.
  ProblemDetails strict;
  // The same body that the client accepted fails here, and the error names "traceId". Leniency
  // thus belongs to reading a reply through the client, and code that calls UnmarshalJSON directly
  // must expect an error for such members.
  auto st = UnmarshalJSON(body, strict);
  ASSERT_FALSE(st.has_value());
  // Position 0 means that the message starts with this text; the reason that follows is left open.
  EXPECT_EQ(st.error().Message().rfind("error unmarshaling field traceId: ", 0), 0u) << st.error().Message();
}

}  // namespace
}  // namespace brisol::core_api
