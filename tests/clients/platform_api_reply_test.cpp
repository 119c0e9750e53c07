// How the generated platform API client reads replies served on loopback:
// typed members by status and content type, raw bytes, empty bodies, problem
// details, unexpected statuses, and decoding failures that name the
// operation. A reply is a value whatever its status; an error status never
// fills a success member.
#include <gtest/gtest.h>

#include <functional>

#include "clients/api_client_cases.h"
#include "clients/platform_api/client.h"
#include "support/http_test_server.h"

namespace brisol::platform_api {
namespace {

using httpclient::Uuid;
using testing::CannedReply;
using testing::HttpTestServer;
using testing::Json;
using testing::StatusOf;

// The replies below spell these two ids out as text, sometimes in capitals, and the checks compare
// parsed values. Changing a constant means changing each reply that repeats it.
const Uuid kA = *Uuid::Parse("0b9e4a52-6f3c-4d2b-9a71-2f5c8e1d3a40");
const Uuid kB = *Uuid::Parse("7d4f1e2a-3b5c-4e6d-8f90-a1b2c3d4e5f6");

// A reply of another content type, named first.
CannedReply Typed(int status, std::string type, std::string body) {
  // `Json` takes the body before the content type, and both are strings, so swapping them would
  // still compile. Keep the order of the two moves when changing this.
  return Json(status, std::move(body), std::move(type));
}

using ReplyCase = testing::ReplyCase<ClientWithResponses>;

// One results page as the platform writes it: spacing, escapes and member
// order of its own, which the hub passes on byte for byte.
const std::string kResultsPage =
    "{\"items\": [{\"id\": \"r-1\", \"resultId\": \"r/1\", \"metadata\": \"{\\\"cameraId\\\":\\\"c\\\"}\",\n"
    "  \"sessionId\": null, \"time\": 1718000000123, \"duration\": 4, \"status\": \"Completed\",\n"
    "  \"assets\": [{\"assetId\": \"0b9e4a52-6f3c-4d2b-9a71-2f5c8e1d3a40\", \"metadata\": {\"k\": [1]},"
    " \"size\": 12}],\n"
    "  \"streams\": [{\"streamId\": \"7d4f1e2a-3b5c-4e6d-8f90-a1b2c3d4e5f6\", \"metadata\": {}}],\n"
    "  \"analysisResultJson\": \"{\\\"cars\\\": 3}\", \"note\": \"caf\\u00e9\"}],\n"
    " \"page\": 1, \"totalItems\": 1}";

// Builds the table for the first test. An entry holds a label, the reply to serve and a check that
// makes the call itself and inspects the result. Because the replies are canned, the requests are
// mostly empty records, and an id passed in a path, such as `kA`, does not affect what comes back.
std::vector<ReplyCase> ReplyCases() {
  std::vector<ReplyCase> cases;
  auto add = [&](ReplyCase c) { cases.push_back(std::move(c)); };

  // Models and streams.
  add({"models: members in any letter case, unknown members ignored",
       Json(200,
            R"([{"ID":"0B9E4A52-6F3C-4D2B-9A71-2F5C8E1D3A40","name":"m","capabilities":["vision"],)"
            R"("supportsVideo":true,"maxContextLength":128000,"pricing":{"currency":"USD","inputTokensPrice":0.5},)"
            R"("requestHeaders":{"x":"y"},"futureField":{"a":1}}])"),
       [](auto& c, auto& ctx) {
         // The reply spells the key "ID" and the id itself in capitals, yet it must equal `kA`.
         // Members that the reply leaves out, such as the image support flag and the output price,
         // stay empty instead of turning into false or 0.
         REPLY_OR_RETURN(r, c.GetV1ApiModelsWithResponse(ctx));
         ASSERT_TRUE(r->JSON200);
         ASSERT_EQ(r->JSON200->size(), 1u);
         const AiModelDto& m = r->JSON200->at(0);
         EXPECT_EQ(m.Id, kA);
         EXPECT_EQ(m.Capabilities, (std::vector<std::string>{"vision"}));
         EXPECT_EQ(m.SupportsVideo, true);
         EXPECT_FALSE(m.SupportsImage);
         EXPECT_EQ(m.MaxContextLength, 128000);
         EXPECT_EQ(m.Pricing->InputTokensPrice, 0.5);
         EXPECT_FALSE(m.Pricing->OutputTokensPrice);
         EXPECT_EQ(m.RequestHeaders->at("x"), "y");
       }});
  add({"models: null is an empty list", Json(200, "null"), [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.GetV1ApiModelsWithResponse(ctx));
         // The optional is filled and holds an empty list. A caller can therefore tell a 200 with
         // no models from a reply that was not typed at all.
         ASSERT_TRUE(r->JSON200);
         EXPECT_TRUE(r->JSON200->empty());
       }});
  add({"models: an untyped status is a reply, not an error", Json(401, R"({"errorMessage":"no"})"),
       [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.GetV1ApiModelsWithResponse(ctx));
         EXPECT_EQ(r->StatusCode(), 401);
         EXPECT_EQ(r->Status(), "401 Unauthorized");
         // This operation has no typed member for 401, so the JSON body is left undecoded and can
         // only be read from `Body`. The caller must look at the status to learn that the call was
         // refused.
         EXPECT_FALSE(r->JSON200 || r->JSON500);
         EXPECT_EQ(r->Body, R"({"errorMessage":"no"})");
       }});
  add({"stream registration: publish addresses with only RTSP",
       Json(201, R"({"streamId":"7d4f1e2a-3b5c-4e6d-8f90-a1b2c3d4e5f6","publishUrls":{"rtsp":"rtsp://r/x"},)"
                 R"("lastSeenAt":"2024-05-01T10:00:00.5-03:30","metadata":{"a":{"b":null}}})"),
       [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.PostV1ApiStreamsWithResponse(ctx, CreateStreamRequest{}));
         // An address that was not sent stays empty on its own, while a missing `playbackUrls`
         // leaves the whole group empty. The time keeps its half second and its -03:30 offset when
         // formatted, with no shift to UTC. Metadata values are held as JSON text, so the inner
         // object comes back as {"b":null} with its null member intact.
         ASSERT_TRUE(r->JSON201);
         EXPECT_EQ(r->JSON201->StreamId, kB);
         ASSERT_TRUE(r->JSON201->PublishUrls);
         EXPECT_EQ(r->JSON201->PublishUrls->Rtsp, "rtsp://r/x");
         EXPECT_FALSE(r->JSON201->PublishUrls->WebRtc || r->JSON201->PublishUrls->Hls || r->JSON201->PublishUrls->Rtmp);
         EXPECT_FALSE(r->JSON201->PlaybackUrls);
         EXPECT_EQ(r->JSON201->LastSeenAt->Format().value(), "2024-05-01T10:00:00.5-03:30");
         EXPECT_EQ(r->JSON201->Metadata->at("a").text, R"({"b":null})");
       }});
  add({"stream registration refused", Json(400, R"({"errorCode":12,"errorMessage":"name taken"})"),
       [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.PostV1ApiStreamsWithResponse(ctx, CreateStreamRequest{}));
         // The same operation as in the case before: the 400 fills the error record, and the
         // member for the created stream stays empty.
         EXPECT_FALSE(r->JSON201);
         ASSERT_TRUE(r->JSON400);
         EXPECT_EQ(r->JSON400->ErrorCode, 12);
       }});

  // Workflows.
  add({"workflow read",
       Json(200, R"({"id":"0b9e4a52-6f3c-4d2b-9a71-2f5c8e1d3a40","name":"Cars",)"
                 R"("ingest":{"video":{"enabled":true},"image":{}},)"
                 R"("triggerConditions":[{"condition":"cars > 2","webhookId":null}]})"),
       [](auto& c, auto& ctx) {
         // Shows three depths of absence. Video is present with a value, image is an empty object
         // and so is present without its flag, and stream is missing altogether. Code that reads
         // the flag must test the outer optional before the inner one.
         REPLY_OR_RETURN(r, c.GetV1ApiWorkflowsWorkflowIdWithResponse(ctx, kA));
         ASSERT_TRUE(r->JSON200);
         EXPECT_EQ(r->JSON200->Name, "Cars");
         EXPECT_EQ(r->JSON200->Ingest->Video->Enabled, true);
         EXPECT_FALSE(r->JSON200->Ingest->Image->Enabled);
         EXPECT_FALSE(r->JSON200->Ingest->Stream);
         EXPECT_FALSE(r->JSON200->ConfigurationId);
         ASSERT_EQ(r->JSON200->TriggerConditions->size(), 1u);
         EXPECT_TRUE(r->JSON200->TriggerConditions->at(0).WebhookId.IsNil());  // null leaves a plain member
       }});
  add({"a 404 with a workflow-shaped body fills only the error member",
       Json(404, R"({"id":"0b9e4a52-6f3c-4d2b-9a71-2f5c8e1d3a40","errorMessage":"gone"})"), [](auto& c, auto& ctx) {
         // The status chooses the record to decode, not the shape of the body. The "id" in this
         // reply would fit a workflow, but nothing reads it as one.
         REPLY_OR_RETURN(r, c.GetV1ApiWorkflowsWorkflowIdWithResponse(ctx, kA));
         EXPECT_FALSE(r->JSON200);
         ASSERT_TRUE(r->JSON404);
         EXPECT_EQ(r->JSON404->ErrorMessage, "gone");
       }});
  add({"workflow list", Json(200, R"([{"name":"a"},{"name":null,"id":"7d4f1e2a-3b5c-4e6d-8f90-a1b2c3d4e5f6"}])"),
       [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.GetV1ApiWorkflowsWithResponse(ctx));
         ASSERT_EQ(r->JSON200->size(), 2u);
         // The first entry has no id and the second a null name; a null and a missing member both
         // read as empty.
         EXPECT_EQ(r->JSON200->at(1).Id, kB);
         EXPECT_FALSE(r->JSON200->at(1).Name);
       }});
  add({"workflow creation: the new id as a JSON string", Json(201, R"("7D4F1E2A-3B5C-4E6D-8F90-A1B2C3D4E5F6")"),
       [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.PostV1ApiWorkflowsWithResponse(ctx, WorkflowDto{}));
         // Comparing the optional with the id covers two things at once, since an empty optional
         // is not equal to any id. The text was sent in capitals and still matches `kB`.
         EXPECT_EQ(r->JSON201, kB);
       }});
  add({"workflow creation: a 201 without a JSON content type is only bytes",
       Typed(201, "text/plain", "7d4f1e2a-3b5c-4e6d-8f90-a1b2c3d4e5f6"), [](auto& c, auto& ctx) {
         // The body is a bare id without quotes and so is not valid JSON. It causes no error
         // because the content type is checked before any decoding. A caller that needs the new id
         // must test `JSON201` and not just the status.
         REPLY_OR_RETURN(r, c.PostV1ApiWorkflowsWithResponse(ctx, WorkflowDto{}));
         EXPECT_FALSE(r->JSON201);
         EXPECT_EQ(r->Body, "7d4f1e2a-3b5c-4e6d-8f90-a1b2c3d4e5f6");
       }});
  add({"workflow change: an empty 204", CannedReply{.status = 204}, [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.PatchV1ApiWorkflowsWithResponse(ctx, WorkflowDto{}));
         // With no body there is nothing to decode: success is visible in the status alone, and
         // each typed error member checked here stays empty.
         EXPECT_EQ(r->StatusCode(), 204);
         EXPECT_EQ(r->Body, "");
         EXPECT_FALSE(r->JSON400 || r->JSON404 || r->JSON500);
       }});
  add({"workflow deletion: a JSON 200 stays untyped", Json(200, R"({"deleted":true})"), [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.DeleteV1ApiWorkflowsWorkflowIdWithResponse(ctx, kA));
         // The reply has a JSON content type, but a 200 has no record in this operation, so the
         // content remains available only as bytes.
         EXPECT_EQ(r->StatusCode(), 200);
         EXPECT_EQ(r->Body, R"({"deleted":true})");
       }});
  add({"generated workflow with its configuration and a push webhook",
       Json(201, R"({"id":"0b9e4a52-6f3c-4d2b-9a71-2f5c8e1d3a40","isActive":false,"name":"Cars",)"
                 R"("configuration":{"id":"7d4f1e2a-3b5c-4e6d-8f90-a1b2c3d4e5f6","prompt":"count","jsonSchema":"{}",)"
                 R"("mediaResolution":"high","topP":0.9},)"
                 R"("triggerConditions":[{"condition":"c","webhook":{"title":"T","body":"B","isEnabled":true}},{}]})"),
       [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.PostV1ApiWorkflowsGenerateWithResponse(ctx, GenerateWorkflowRequest{"count cars"}));
         ASSERT_TRUE(r->JSON201);
         const GeneratedWorkflowDto& g = *r->JSON201;
         // Compared with false on purpose: EXPECT_FALSE on an optional would also pass if the
         // member were missing. This form requires that the false was really read from the reply.
         EXPECT_EQ(g.IsActive, false);
         EXPECT_EQ(g.Configuration->Id, kB);
         EXPECT_EQ(g.Configuration->MediaResolution, "high");
         EXPECT_EQ(g.Configuration->TopP, 0.9);
         ASSERT_EQ(g.TriggerConditions->size(), 2u);
         // The first trigger has a webhook without an id, the second trigger is an empty object.
         // Both must decode, so readers have to check for the webhook and then for its id.
         EXPECT_EQ(g.TriggerConditions->at(0).Webhook->Title, "T");
         EXPECT_FALSE(g.TriggerConditions->at(0).Webhook->Id);
         EXPECT_FALSE(g.TriggerConditions->at(1).Webhook);
       }});
  add({"generation refused with a reason", Json(400, R"({"errorMessage":"  not a camera task  "})"),
       [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.PostV1ApiWorkflowsGenerateWithResponse(ctx, GenerateWorkflowRequest{}));
         EXPECT_FALSE(r->JSON201);
         ASSERT_TRUE(r->JSON400);
         // The surrounding spaces are kept. Trimming the reason for display is left to the caller.
         EXPECT_EQ(r->JSON400->ErrorMessage, "  not a camera task  ");
       }});
  add({"regeneration: problem details on 401",
       Typed(401, "application/problem+json", R"({"type":"t","title":"Unauthorized","status":401,"detail":"d"})"),
       [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.PatchV1ApiWorkflowsGenerateWithResponse(ctx, UpdateGeneratedWorkflowRequest{}));
         // Content type "application/problem+json" counts as JSON here, and the 401 has a record
         // of its own, apart from the error record used for 400.
         EXPECT_FALSE(r->JSON200 || r->JSON400);
         ASSERT_TRUE(r->JSON401);
         EXPECT_EQ(r->JSON401->Status, 401);
         EXPECT_EQ(r->JSON401->Detail, "d");
         // The body has only type, title, status and detail, all of them fixed members, so the
         // container for additional members is not even created.
         EXPECT_FALSE(r->JSON401->AdditionalProperties);
       }});
  add({"execution started",
       Json(200, R"({"sessionId":"0b9e4a52-6f3c-4d2b-9a71-2f5c8e1d3a40","status":"running","mode":"Once",)"
                 R"("startedAt":"2024-05-01T10:00:00Z","intervalSeconds":null})"),
       [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.PostV1ApiWorkflowsWorkflowIdExecuteWithResponse(ctx, kA, ExecuteWorkflowRequest{}));
         ASSERT_TRUE(r->JSON200);
         // The null interval reads as empty and not as 0, so "no interval" and an interval of zero
         // seconds stay distinct.
         EXPECT_EQ(r->JSON200->SessionId, kA);
         EXPECT_EQ(r->JSON200->Status, "running");
         EXPECT_EQ(r->JSON200->Mode, "Once");
         EXPECT_FALSE(r->JSON200->IntervalSeconds);
       }});
  add({"execution accepted: an empty 202 is untyped", Typed(202, "application/json", ""), [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.PostV1ApiWorkflowsWorkflowIdExecuteWithResponse(ctx, kA, ExecuteWorkflowRequest{}));
         EXPECT_EQ(r->StatusCode(), 202);
         // The empty body comes with a JSON content type but is not an error, because 202 has no
         // record to decode. An empty 201 on workflow creation, where a record is expected, fails
         // the call instead; the table of malformed replies covers that.
         EXPECT_FALSE(r->JSON200);
         EXPECT_EQ(r->Body, "");
       }});
  for (int status : {403, 502, 504}) {
    // The check captures `status` by value, since it runs only after this loop and this function
    // have ended; a reference would dangle by then.
    add({"execution failure " + std::to_string(status) + " is typed", Json(status, R"({"errorCode":1})"),
         [status](auto& c, auto& ctx) {
           REPLY_OR_RETURN(r, c.PostV1ApiWorkflowsWorkflowIdExecuteWithResponse(ctx, kA, ExecuteWorkflowRequest{}));
           EXPECT_EQ(r->StatusCode(), status);
           EXPECT_FALSE(r->JSON200);
           // For each status one of the three members is filled and the other two are empty. With
           // 502, for example, the comparisons expect false, true, false, and the conditional
           // below then picks `JSON502`.
           EXPECT_EQ(r->JSON403.has_value(), status == 403);
           EXPECT_EQ(r->JSON502.has_value(), status == 502);
           EXPECT_EQ(r->JSON504.has_value(), status == 504);
           const auto& typed = status == 403 ? r->JSON403 : status == 502 ? r->JSON502 : r->JSON504;
           ASSERT_TRUE(typed);
           EXPECT_EQ(typed->ErrorCode, 1);
         }});
  }
  add({"workflow results: decoded, and the bytes exactly as sent", Json(200, kResultsPage), [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.GetV1ApiWorkflowsWorkflowIdResultsWithResponse(ctx, kA, nullptr));
         // One call must give both forms of the reply: the untouched bytes, which are passed on,
         // and the decoded page, from which the total is read. The null pointer means that no
         // query parameters are given. The page sends no page size, so that member is empty.
         EXPECT_EQ(r->Body, kResultsPage);
         ASSERT_TRUE(r->JSON200);
         EXPECT_EQ(r->JSON200->TotalItems, 1);
         EXPECT_FALSE(r->JSON200->PageSize);
       }});

  // Assets.
  add({"upload address",
       Json(200, R"({"uploadUrl":"https://s3.example/up?X-Amz-Signature=abc",)"
                 R"("assetId":"0b9e4a52-6f3c-4d2b-9a71-2f5c8e1d3a40","expiresAt":"2024-05-01T10:10:00Z"})"),
       [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.PostV1ApiAssetsUploadUrlWithResponse(ctx, UploadAssetRequest{}));
         ASSERT_TRUE(r->JSON200);
         // The address must survive complete with its query string, since the signature in it is
         // part of what the upload needs.
         EXPECT_EQ(r->JSON200->UploadUrl, "https://s3.example/up?X-Amz-Signature=abc");
         EXPECT_EQ(r->JSON200->AssetId, kA);
       }});
  add({"upload address without a JSON content type", Typed(200, "text/plain", R"({"uploadUrl":"u"})"),
       [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.PostV1ApiAssetsUploadUrlWithResponse(ctx, UploadAssetRequest{}));
         EXPECT_EQ(r->StatusCode(), 200);
         // The body is well-formed and would decode, but without a JSON content type it is left
         // alone. A 200 status is therefore no proof that `JSON200` is filled.
         EXPECT_FALSE(r->JSON200);
         EXPECT_EQ(r->Body, R"({"uploadUrl":"u"})");
       }});
  add({"download address", Json(200, R"({"url":"https://s3.example/dl"})"), [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.GetV1ApiAssetsAssetIdDownloadUrlWithResponse(ctx, kA));
         EXPECT_EQ(r->JSON200->Url, "https://s3.example/dl");
         // The expiry was not sent, so it is empty; the address alone is enough for a typed reply.
         EXPECT_FALSE(r->JSON200->ExpiresAt);
       }});
  add({"download address of a missing asset", Json(404, R"({"errorMessage":"asset not found"})"),
       [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.GetV1ApiAssetsAssetIdDownloadUrlWithResponse(ctx, kA));
         EXPECT_FALSE(r->JSON200);
         EXPECT_EQ(r->StatusCode(), 404);
         // The missing asset is a successful call with a 404 in it. Only the typed error member is
         // filled, so the caller can tell it from a failure to connect.
         ASSERT_TRUE(r->JSON404);
       }});
  add({"a 500 with a success-shaped body fills no member", Json(500, R"({"url":"https://s3.example/dl"})"),
       [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.GetV1ApiAssetsAssetIdDownloadUrlWithResponse(ctx, kA));
         EXPECT_EQ(r->StatusCode(), 500);
         // The body would decode as a download address, but 500 has no member that could take it.
         // Deciding by shape would hand the caller an address from a failed request.
         EXPECT_FALSE(r->JSON200 || r->JSON401 || r->JSON404);
       }});
  add({"asset deletion accepted", CannedReply{.status = 202}, [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.DeleteV1ApiAssetsAssetIdWithResponse(ctx, kA));
         EXPECT_EQ(r->StatusCode(), 202);
       }});
  add({"a thumbnail's bytes come through unchanged",
       Typed(200, "image/jpeg", std::string("\xff\xd8\xff\xe0\0\x10JFIF\0\x01\xff\xd9", 14)), [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.GetV1ApiAssetsAssetIdThumbnailWithResponse(ctx, kA));
         // The length is given because the data has zero bytes at the fifth and eleventh places.
         // Building the string from the literal alone would stop after four bytes, and the
         // comparison would no longer cover the rest.
         EXPECT_EQ(r->Body, std::string("\xff\xd8\xff\xe0\0\x10JFIF\0\x01\xff\xd9", 14));
         EXPECT_EQ(r->HTTPResponse->header.Get("Content-Type"), "image/jpeg");
       }});

  // Workflow configurations.
  add({"configuration list: empty array", Json(200, "[]"), [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.GetV1ApiConfigurationsWithResponse(ctx));
         // An empty array and a null both give a filled optional with an empty list; the null form
         // is checked with the models above.
         ASSERT_TRUE(r->JSON200);
         EXPECT_TRUE(r->JSON200->empty());
       }});
  add({"configuration read",
       Json(200, R"({"id":"0b9e4a52-6f3c-4d2b-9a71-2f5c8e1d3a40","maxTokens":256,)"
                 R"("topK":null,"temperature":1,"sourcePrompt":"s"})"),
       [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.GetV1ApiConfigurationsConfigurationIdWithResponse(ctx, kA));
         ASSERT_TRUE(r->JSON200);
         // "temperature" is sent as the whole number 1 and read as 1.0, so a number without a
         // fraction is accepted for a floating-point member. The null `topK` stays empty and does
         // not become 0.
         EXPECT_EQ(r->JSON200->MaxTokens, 256);
         EXPECT_FALSE(r->JSON200->TopK);
         EXPECT_EQ(r->JSON200->Temperature, 1.0);
         EXPECT_EQ(r->JSON200->SourcePrompt, "s");
       }});
  add({"configuration creation answered 200 fills nothing", Json(200, R"("0b9e4a52-6f3c-4d2b-9a71-2f5c8e1d3a40")"),
       [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.PostV1ApiConfigurationsWithResponse(ctx, WorkflowConfigurationDto{}));
         // Creation is typed for 201 only. The body is a valid id, but under a 200 it is not
         // decoded, so the caller gets no id even though the status looks like success.
         EXPECT_FALSE(r->JSON201);
       }});
  add({"configuration creation answered 201", Json(201, R"("0b9e4a52-6f3c-4d2b-9a71-2f5c8e1d3a40")"),
       [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.PostV1ApiConfigurationsWithResponse(ctx, WorkflowConfigurationDto{}));
         // The same id text as in the case before, now with the status that the operation is typed
         // for; only the status makes the difference.
         EXPECT_EQ(r->JSON201, kA);
       }});
  add({"configuration deletion: an empty 204", CannedReply{.status = 204}, [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.DeleteV1ApiConfigurationsConfigurationIdWithResponse(ctx, kA));
         EXPECT_EQ(r->StatusCode(), 204);
         // As with the workflow change, an empty 204 is complete in itself, and none of the error
         // members may be filled.
         EXPECT_FALSE(r->JSON400 || r->JSON404 || r->JSON500);
       }});
  add({"configuration change: an unexpected status",
       CannedReply{
           .status = 503, .reason = "Busy", .headers = {{"Content-Type", "text/html"}}, .body = "<h1>down</h1>"},
       [](auto& c, auto& ctx) {
         // A 503 with an HTML body is what a gateway might send in place of the service. It must
         // come through as a value with its status and text, and not end in a decoding error.
         REPLY_OR_RETURN(r, c.PatchV1ApiConfigurationsWithResponse(ctx, WorkflowConfigurationDto{}));
         EXPECT_EQ(r->Status(), "503 Busy");  // the reason phrase as sent
         EXPECT_EQ(r->Body, "<h1>down</h1>");
       }});

  // Results.
  add({"results page: decoded, and the bytes exactly as sent", Json(200, kResultsPage), [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.GetV1ApiResultsWithResponse(ctx, nullptr));
         EXPECT_EQ(r->Body, kResultsPage);
         ASSERT_TRUE(r->JSON200 && r->JSON200->Items);
         const AnalysisResultDto& item = r->JSON200->Items->at(0);
         EXPECT_EQ(item.ResultId, "r/1");
         // Two kinds of metadata meet here. On the result it is a text that happens to contain
         // JSON, returned with its escapes resolved; on an asset it is an object whose values are
         // kept as JSON text, such as [1] under "k". The time, 1718000000123, is far above the
         // 32-bit limit and needs a 64-bit member.
         EXPECT_EQ(item.Metadata, R"({"cameraId":"c"})");
         EXPECT_FALSE(item.SessionId);
         EXPECT_EQ(item.Time, 1718000000123);
         EXPECT_EQ(item.Assets->at(0).Size, 12);
         EXPECT_EQ(item.Assets->at(0).Metadata->at("k").text, "[1]");
         EXPECT_EQ(item.Streams->at(0).StreamId, kB);
         EXPECT_EQ(r->JSON200->Page, 1);
         EXPECT_FALSE(r->JSON200->TotalPages);
       }});
  add({"results page with null items", Json(200, R"({"items":null})"), [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.GetV1ApiResultsWithResponse(ctx, nullptr));
         ASSERT_TRUE(r->JSON200);
         // Inside a record, null leaves the list empty as an optional, whereas a null in place of
         // a whole list reply gives a filled, empty list. Code that walks the items must test the
         // optional first.
         EXPECT_FALSE(r->JSON200->Items);
       }});
  add({"results without a JSON content type are not decoded",
       Typed(200, "text/plain", R"({"items":[{"metadata":{"not":"text"}}]})"), [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.GetV1ApiResultsWithResponse(ctx, nullptr));
         // With a JSON content type this body would fail the call, because the metadata is an
         // object where a text is expected; the table of malformed replies has that very case. As
         // plain text it is not looked at, so the call succeeds without a record.
         EXPECT_FALSE(r->JSON200);
         EXPECT_EQ(r->Body, R"({"items":[{"metadata":{"not":"text"}}]})");
       }});
  add({"bulk deletion", Json(200, R"({"deleted":1,"requested":2,"failed":[{"resultId":"x","reason":"locked"}]})"),
       [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.PostV1ApiResultsBulkDeleteWithResponse(ctx, BulkDeleteResultsRequest{}));
         // One of the two requested results was deleted and the other is listed with its reason. A
         // 200 here does not mean that everything was deleted, so callers need the counts or the
         // failed list.
         EXPECT_EQ(r->JSON200->Deleted, 1);
         EXPECT_EQ(r->JSON200->Failed->at(0).Reason, "locked");
       }});

  // Tools: the hub reads the plain reply itself, whatever its content type.
  add({"schema tool, plain call: the whole reply as it came", Typed(200, "text/plain", R"("{\"type\":\"object\"}")"),
       [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.PostV1ApiToolsGenerateSchema(ctx, GenerateSchemaRequest{}));
         // The body keeps its outer quotes and backslashes, since the plain call removes no layer
         // of encoding. Whoever uses this form has to decode the text before treating it as a
         // schema.
         EXPECT_EQ(r->status_code, 200);
         EXPECT_EQ(r->body, R"("{\"type\":\"object\"}")");
       }});
  add({"schema tool, parsing call: one JSON text", Json(200, R"("{\"type\":\"object\"}")"), [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.PostV1ApiToolsGenerateSchemaWithResponse(ctx, GenerateSchemaRequest{}));
         // The parsing call takes off exactly one layer: the reply is a JSON text, and its content
         // is the schema, itself still JSON in text form.
         EXPECT_EQ(r->JSON200, R"({"type":"object"})");
       }});
  add({"prompt and schema with a member the record lacks",
       Json(200, R"({"workflowName":"Cars","outputSchema":"{}","triggerCondition":null,"extra":1})"),
       [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.PostV1ApiToolsGeneratePromptAndSchemaWithResponse(ctx, GenerateSchemaRequest{}));
         // The unknown "extra" member is skipped and the null condition is empty, so a service
         // that adds members does not break this reader.
         EXPECT_EQ(r->JSON200->WorkflowName, "Cars");
         EXPECT_FALSE(r->JSON200->TriggerCondition);
       }});
  add({"user prompt tool: a 401 is problem details, not an error record",
       Typed(401, "application/problem+json", R"({"title":"Unauthorized","errorMessage":{"x":1}})"),
       [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.PostV1ApiToolsGenerateUserPromptWithResponse(ctx, GenerateSchemaRequest{}));
         // In an error record "errorMessage" is a text, so the object sent here would not fit.
         // Read as problem details, it is an additional member and is found by `Get`, whose second
         // value says whether the name exists.
         ASSERT_TRUE(r->JSON401);
         EXPECT_EQ(r->JSON401->Title, "Unauthorized");
         EXPECT_TRUE(r->JSON401->Get("errorMessage").second);
       }});

  // Webhooks, relay hooks, sessions, cloud storage.
  add({"webhook events with their times",
       Json(200, R"([{"id":"0b9e4a52-6f3c-4d2b-9a71-2f5c8e1d3a40","createdAt":"2024-05-01T10:00:00.000000001Z",)"
                 R"("nextRetryAt":null,"retryCount":3,"status":"Failed"}])"),
       [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.GetV1ApiWebhookEventsWithResponse(ctx, nullptr));
         const WebhookEventDto& e = r->JSON200->at(0);
         // The fraction has nine digits and its last one is kept, giving 1 nanosecond; rounding to
         // microseconds or milliseconds would give 0.
         EXPECT_EQ(e.CreatedAt->nanos, 1);
         EXPECT_FALSE(e.NextRetryAt);
         EXPECT_EQ(e.RetryCount, 3);
         EXPECT_EQ(e.Status, "Failed");
       }});
  add({"secret rotation", Json(200, R"({"secret":"whsec_x","webhookId":"7d4f1e2a-3b5c-4e6d-8f90-a1b2c3d4e5f6"})"),
       [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.PostV1ApiWebhooksWebhookIdRotateSecretWithResponse(ctx, kB));
         // The reply carries both the new secret and the webhook's id, and the id must match the
         // one in the request path.
         EXPECT_EQ(r->JSON200->WebhookId, kB);
       }});
  add({"relay authentication refused with problem details", Typed(401, "application/problem+json", R"({"status":401})"),
       [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.PostV1ApiMediamtxAuthWithResponse(ctx, MediaMtxAuthRequest{}));
         // Problem details with nothing but a status are enough to fill the record; the other
         // members are not required.
         EXPECT_EQ(r->JSON401->Status, 401);
       }});
  add({"session with messages of any result",
       Json(200, R"({"sessionId":"0b9e4a52-6f3c-4d2b-9a71-2f5c8e1d3a40","messages":[{"messageIndex":0,)"
                 R"("result":{"cars":3,"labels":["a"]},"assets":[{"type":"Image","fileName":"s.jpg"}]}]})"),
       [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.GetV1ApiSessionsSessionIdWithResponse(ctx, kA));
         // The message's result has no fixed shape, so its members are reached by name and hold
         // JSON text. "labels" gives ["a"] as text, which the reader must decode further if it
         // needs the list.
         const SessionMessageDto& m = r->JSON200->Messages->at(0);
         EXPECT_EQ(m.MessageIndex, 0);
         EXPECT_EQ(m.Result->at("labels").text, R"(["a"])");
         EXPECT_EQ(m.Assets->at(0).Type, "Image");
       }});
  add({"upload notification: a 200 sets nothing, a 400 is problem details", Json(200, R"({"ok":true})"),
       [](auto& c, auto& ctx) {
         REPLY_OR_RETURN(r, c.PostV1ApiCloudStorageAssetFileUploadWithResponse(ctx, {}));
         // This operation has no record for success. The 200 is recognised by its status, the
         // bytes stay in `Body`, and the 400 member must not pick up a body that belongs to
         // another status. The problem details themselves are tested further down.
         EXPECT_FALSE(r->JSON400);
         EXPECT_EQ(r->Body, R"({"ok":true})");
       }});
  return cases;
}

TEST(PlatformApiReplyIntegration, RepliesBecomeTypedRecords) {
  HttpTestServer server;
  auto client = NewClientWithResponses(server.BaseUrl());
  ASSERT_TRUE(client.has_value());
  // One server and one client serve the whole table, so a case must not leave anything behind that
  // the next one depends on. New operations are covered by adding an entry to `ReplyCases`.
  testing::ExpectReplies(server, *client, ReplyCases());
}

// A typed reply that does not decode fails the call with an error that names
// the operation and the status; the caller gets no record, so a reply that
// cannot be read is never taken for a success.
TEST(PlatformApiReplyIntegration, MalformedTypedRepliesFailNamingTheOperation) {
  HttpTestServer server;
  auto client = NewClientWithResponses(server.BaseUrl());
  ASSERT_TRUE(client.has_value());
  const Ctx ctx = Ctx::Background();
  // The calls are wrapped in lambdas so that they run only once the matching reply is being
  // served. `StatusOf` reduces results of different reply types to one type, which is what lets
  // them share a table. They refer to `client` and `ctx`, so both must outlive the table.
  auto results = [&] { return StatusOf(client->GetV1ApiResultsWithResponse(ctx, nullptr)); };
  auto create_workflow = [&] { return StatusOf(client->PostV1ApiWorkflowsWithResponse(ctx, WorkflowDto{})); };
  // An entry has the reply, the call and the expected error text. The text goes from the outside
  // in: operation, status, then record and member by its JSON name where there is one, then the
  // reason. One bad element fails a whole list, even after a good one, and a malformed error reply
  // fails the same way as a malformed success. The final entry announces 40 bytes and sends 7, so
  // it fails before decoding begins.
  const std::vector<testing::FailingCase> cases = {
      {Json(201, ""), create_workflow, "PostV1ApiWorkflows: decode 201 reply: invalid JSON"},
      {Json(201, "{}"), create_workflow, "PostV1ApiWorkflows: decode 201 reply: cannot read object as a UUID"},
      {Json(201, R"("workflow-1")"), create_workflow, "PostV1ApiWorkflows: decode 201 reply: invalid UUID"},
      // Null would read as the nil UUID, an id that was never sent.
      {Json(201, "null"), create_workflow, "PostV1ApiWorkflows: decode 201 reply: cannot read null as a UUID string"},
      {Json(201, "null"), [&] { return StatusOf(client->PostV1ApiConfigurationsWithResponse(ctx, {})); },
       "PostV1ApiConfigurations: decode 201 reply: cannot read null as a UUID string"},
      {Json(201, R"("not-an-id")"),
       [&] { return StatusOf(client->PostV1ApiWebhooksPushNotificationsWithResponse(ctx, {})); },
       "PostV1ApiWebhooksPushNotifications: decode 201 reply: invalid UUID"},
      {Json(200, R"({"items":[{"metadata":{"cameraId":"c"}}]})"), results,
       "GetV1ApiResults: decode 200 reply: AnalysisResultDto.metadata: cannot read object as a string"},
      {Json(200, R"({"items":[{"sessionId":"s-1"}]})"), results,
       "GetV1ApiResults: decode 200 reply: AnalysisResultDto.sessionId: invalid UUID"},
      {Json(200, R"({"items":[{"errorCode":"7"}]})"), results,
       "GetV1ApiResults: decode 200 reply: AnalysisResultDto.errorCode: cannot read string as an int32"},
      {Json(200, R"({"items":[{"time":1.5}]})"), results,
       "GetV1ApiResults: decode 200 reply: AnalysisResultDto.time: number 1.5 is not a whole number"},
      {Json(200, R"([{"name":"ok"},{"maxTokens":"many"}])"),
       [&] { return StatusOf(client->GetV1ApiConfigurationsWithResponse(ctx)); },
       "GetV1ApiConfigurations: decode 200 reply: WorkflowConfigurationDto.maxTokens: cannot read string as an int32"},
      {Json(200, R"([{"size":"12"}])"), [&] { return StatusOf(client->GetV1ApiAssetsWithResponse(ctx, nullptr)); },
       "GetV1ApiAssets: decode 200 reply: FileAssetDto.size: cannot read string as an int64"},
      {Json(200, R"({"type":"object"})"),
       [&] { return StatusOf(client->PostV1ApiToolsGenerateSchemaWithResponse(ctx, {})); },
       "PostV1ApiToolsGenerateSchema: decode 200 reply: cannot read object as a string"},
      {Json(400, "[]"), [&] { return StatusOf(client->PostV1ApiWorkflowsGenerateWithResponse(ctx, {})); },
       "PostV1ApiWorkflowsGenerate: decode 400 reply: cannot read array as an object (ErrorDto)"},
      {Json(200, R"({"startedAt":"yesterday"})"),
       [&] { return StatusOf(client->PostV1ApiWorkflowsWorkflowIdExecuteWithResponse(ctx, kA, {})); },
       "PostV1ApiWorkflowsWorkflowIdExecute: decode 200 reply: StreamExecutionStartedDto.startedAt: invalid RFC 3339 "
       "time"},
      // A reply cut short is a transport failure, not a short success.
      {CannedReply{.raw = std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n"
                                      "{\"url\":")},
       [&] { return StatusOf(client->GetV1ApiAssetsAssetIdDownloadUrlWithResponse(ctx, kA)); }, ""},
  };
  // The table is complete before the first call is made; each call then reaches the server when it
  // already has that entry's reply.
  testing::ExpectFailures(server, cases);
}

// Servers commonly add members such as "traceId" (a text) to problem
// details. A reply with one is still read: the fixed members and the object
// members are kept, the others skipped, and the whole body stays in `Body`.
const std::string kLooseProblem =
    R"({"title":"Unauthorized","status":401,"traceId":"00-abc-01","errors":{"prompt":["empty"]},"n":3})";

// Shared by the three operations below. A failed ASSERT leaves only this function, so the calling
// test carries on and can report the other replies too. The empty optional has to be caught first
// because the rest dereferences it.
void ExpectKeptWhatCanBeRead(const std::optional<ProblemDetails>& p) {
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Title, "Unauthorized");
  EXPECT_EQ(p->Status, 401);
  // `Get` answers with a value and a flag. Both are asserted, since the value is itself optional
  // and is dereferenced on the next line.
  auto [errors, found] = p->Get("errors");
  ASSERT_TRUE(found && errors);
  EXPECT_EQ(errors->at("prompt").text, R"(["empty"])");
  // The text "traceId" and the number "n" are not objects and so are not kept as additional
  // members. They are not lost to the caller, who can still find them in the reply's `Body`.
  EXPECT_FALSE(p->Get("traceId").second);
  EXPECT_FALSE(p->Get("n").second);
}

TEST(PlatformApiReplyIntegration, ProblemDetailsWithNonObjectMembersKeepWhatCanBeRead) {
  HttpTestServer server;
  auto client = NewClientWithResponses(server.BaseUrl());
  ASSERT_TRUE(client.has_value());
  const Ctx ctx = Ctx::Background();

  // The charset after the content type must not stop the body from being read as JSON. The reply
  // stays in place for both calls that follow, so two operations are tested against the same
  // bytes.
  server.SetReply(Json(401, kLooseProblem, "application/problem+json; charset=utf-8"));
  auto generation = client->PostV1ApiWorkflowsGenerateWithResponse(ctx, {});
  ASSERT_TRUE(generation.has_value()) << generation.error().Message();
  EXPECT_EQ(generation->Body, kLooseProblem);
  // The extra members neither fail the call nor cost the fixed ones: title and status are still
  // there for the caller to act on.
  ExpectKeptWhatCanBeRead(generation->JSON401);
  auto tools = client->PostV1ApiToolsGeneratePromptAndSchemaWithResponse(ctx, {});
  ASSERT_TRUE(tools.has_value()) << tools.error().Message();
  ExpectKeptWhatCanBeRead(tools->JSON401);

  // For the upload notification a 400 is problem details, while workflow generation reads a 400 as
  // an error record. The same body is therefore served again under that status to reach the
  // tolerant reading by another path.
  server.SetReply(Json(400, kLooseProblem, "application/problem+json"));
  auto upload = client->PostV1ApiCloudStorageAssetFileUploadWithResponse(ctx, {});
  ASSERT_TRUE(upload.has_value()) << upload.error().Message();
  EXPECT_EQ(upload->Body, kLooseProblem);
  ExpectKeptWhatCanBeRead(upload->JSON400);

  // Read on its own, the record keeps the strict rule.
  ProblemDetails strict;
  // The tolerance belongs to the reading of replies and not to the record: the same text decoded
  // directly must fail. Anyone moving the leniency into the record's own decoding would break this
  // check.
  auto st = UnmarshalJSON(kLooseProblem, strict);
  ASSERT_FALSE(st.has_value());
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  // The field name after it is left open, since more than one member of the body is not an object.
  EXPECT_EQ(st.error().Message().rfind("error unmarshaling field ", 0), 0u) << st.error().Message();
}

}  // namespace
}  // namespace brisol::platform_api
