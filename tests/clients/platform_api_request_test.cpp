// What the generated platform API client puts on the wire, checked at a
// loopback server: method, path with escaped parameters, query, headers and
// body. Every operation the hub calls is here, and one or more of each area.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "base/url.h"
#include "clients/api_client_cases.h"
#include "clients/platform_api/client.h"
#include "support/http_test_server.h"

namespace brisol::platform_api {
namespace {

using namespace std::chrono;
using httpclient::DateTime;
using httpclient::Uuid;
using testing::HttpTestServer;
using testing::RecordedRequest;
using testing::Replied;

// Parse gives an optional-like result that is dereferenced here unchecked, while statics are set
// up, so the literal must stay a well-formed id. The upper-case spelling is deliberate input: the
// expected texts use the lower-case form below.
const Uuid kA = *Uuid::Parse("0B9E4A52-6F3C-4D2B-9A71-2F5C8E1D3A40");  // read in any case, sent in lower case
const Uuid kB = *Uuid::Parse("7d4f1e2a-3b5c-4e6d-8f90-a1b2c3d4e5f6");
// Must spell the same id as kA, in lower case. The expected paths and bodies are built from this
// text and not from kA, so a change to one needs the same change to the other.
const std::string kAText = "0b9e4a52-6f3c-4d2b-9a71-2f5c8e1d3a40";
const std::string kBText = "7d4f1e2a-3b5c-4e6d-8f90-a1b2c3d4e5f6";
// What an id that was not set looks like on the wire when its member is not optional; the trigger
// condition case expects it.
const std::string kNil = "00000000-0000-0000-0000-000000000000";

// 1 May 2024, 10:00:00.120 at +02:00, and 10:00:00 UTC.
const DateTime kMayOffset = DateTime::FromTime(sys_days{year{2024} / May / 1} + 8h + 120ms, minutes(120));
// FromTime takes the instant in UTC, and the second argument sets the zone it is written in: 8h
// shown at +120 minutes reads 10:00 at +02:00 above. Without that argument the time is written
// with "Z", so the two constants share a clock hour but lie almost two hours apart.
const DateTime kMayUtc = DateTime::FromTime(sys_days{year{2024} / May / 1} + 10h);

// A configuration body with nothing filled: only "id" and "mediaResolution"
// are ever left out.
const std::string kEmptyConfiguration =
    R"({"aiModelId":null,"includeThoughts":null,"jsonSchema":null,"maxTokens":null,"name":null,"prompt":null,)"
    R"("sourcePrompt":null,"sourceSystemPromptOverride":null,"sourceToolName":null,"temperature":null,)"
    R"("thinking":null,"thinkingBudgetTokens":null,"topK":null,"topP":null})";

// Uses EXPECT because the ASSERT macros return without a value and so can't stand in a function
// that returns one. Callers must pass an address and options that the client's constructor
// accepts, since the result is moved out straight after the check.
ClientWithResponses MakeClient(const std::string& server, std::vector<ClientOptionFn> options = {}) {
  auto client = NewClientWithResponses(server, options);
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

using WireCase = testing::WireCase<ClientWithResponses>;

// Each case gives a name, the call, then the expected method, target with query, content type and
// body; two empty texts at the end stand for a request without a body. The calls are stored and
// not made here. Replied brings the differently typed responses to one type, so all of them fit
// one table.
std::vector<WireCase> WireCases() {
  std::vector<WireCase> cases;
  // The parameter is a WireCase rather than auto, so that a plain braced list can be passed; auto
  // could not deduce a type from it.
  auto add = [&](WireCase c) { cases.push_back(std::move(c)); };

  // Workflows.
  add({"workflow list", [](auto& c, auto& ctx) { return Replied(c.GetV1ApiWorkflowsWithResponse(ctx)); }, "GET",
       "/v1/api/workflows", "", ""});
  // The lambda needs no capture, since kA has namespace scope. That holds for the constants in the
  // other cases too, so the stored calls hold no references to locals of this function.
  add({"workflow read", [](auto& c, auto& ctx) { return Replied(c.GetV1ApiWorkflowsWorkflowIdWithResponse(ctx, kA)); },
       "GET", "/v1/api/workflows/" + kAText, "", ""});
  // Three ways to be unset meet here: the id is left out, the configuration id and name are sent
  // as null, and the ingest kinds are left out of their object.
  add({"workflow without id and name; an empty ingest record is an empty object",
       [](auto& c, auto& ctx) {
         WorkflowDto w;
         // emplace makes the optional record present with its members still unset. Without it
         // "ingest" would have no object to show as {}.
         w.Ingest.emplace();
         return Replied(c.PostV1ApiWorkflowsWithResponse(ctx, w));
       },
       "POST", "/v1/api/workflows", "application/json",
       R"({"configurationId":null,"ingest":{},"name":null,"triggerConditions":null})"});
  add({"workflow change with every ingest kind and an unset trigger",
       [](auto& c, auto& ctx) {
         WorkflowDto w;
         w.Id = kA;
         w.ConfigurationId = kB;
         // A set but empty text is a value: it goes out as "" and not as the null that an unset
         // name gives.
         w.Name = "";
         w.Ingest.emplace();
         w.Ingest->Video = VideoIngestDto{true};
         w.Ingest->Image = ImageIngestDto{false};
         w.Ingest->Stream = StreamIngestDto{false};
         // The inner braces are one default element, not an empty list. Its members are not
         // optional, so the body shows an empty condition and the nil id.
         w.TriggerConditions = std::vector<TriggerConditionDto>{{}};
         return Replied(c.PatchV1ApiWorkflowsWithResponse(ctx, w));
       },
       "PATCH", "/v1/api/workflows", "application/json",
       R"({"configurationId":")" + kBText + R"(","id":")" + kAText +
           R"(","ingest":{"image":{"enabled":false},"stream":{"enabled":false},"video":{"enabled":true}},)"
           R"("name":"","triggerConditions":[{"condition":"","webhookId":")" +
           kNil + R"("}]})"});
  add({"workflow deletion",
       [](auto& c, auto& ctx) { return Replied(c.DeleteV1ApiWorkflowsWorkflowIdWithResponse(ctx, kB)); }, "DELETE",
       "/v1/api/workflows/" + kBText, "", ""});
  // The {} is a default request body. Its prompt is a plain text and not an optional, so it can't
  // be left out or null.
  add({"generation always sends the prompt",
       [](auto& c, auto& ctx) { return Replied(c.PostV1ApiWorkflowsGenerateWithResponse(ctx, {})); }, "POST",
       "/v1/api/workflows/generate", "application/json", R"({"userPrompt":""})"});
  add({"regeneration",
       [](auto& c, auto& ctx) {
         // The values follow the order in which the struct declares its members, prompt first and
         // then workflow id.
         return Replied(c.PatchV1ApiWorkflowsGenerateWithResponse(ctx, UpdateGeneratedWorkflowRequest{"more", kA}));
       },
       "PATCH", "/v1/api/workflows/generate", "application/json",
       R"({"userPrompt":"more","workflowId":")" + kAText + R"("})"});
  // The other unset members go out as null, but unset stream options are dropped from the object
  // altogether. The expected body would differ if they were written as null.
  add({"execution with only asset ids; no stream options member",
       [](auto& c, auto& ctx) {
         ExecuteWorkflowRequest e;
         // The two ids keep the order they have in the list; sorting applies to member names, not
         // to array elements.
         e.AssetIds = std::vector<Uuid>{kA, kB};
         return Replied(c.PostV1ApiWorkflowsWorkflowIdExecuteWithResponse(ctx, kB, e));
       },
       "POST", "/v1/api/workflows/" + kBText + "/execute", "application/json",
       R"({"assetIds":[")" + kAText + R"(",")" + kBText +
           R"("],"executionMetadata":null,"sessionId":null,"streamIds":null,"userMessage":null,"videoSampleFps":null})"});
  add({"stream execution, +json, with options and metadata in key order",
       [](auto& c, auto& ctx) {
         ExecuteWorkflowRequest e;
         // "z" is given before "a" to show that the order of insertion is lost: std::map iterates
         // by key, so the body has "a" first.
         e.ExecutionMetadata = std::map<std::string, std::string>{{"z", "1"}, {"a", "2"}};
         // Once the options are present, their own unset members are written as null, unlike the
         // unset kinds inside an ingest record.
         e.StreamOptions.emplace();
         e.StreamOptions->Mode = "interval";
         // 0.5 has an exact binary form, so its shortest text is also its exact value and the
         // comparison does not hang on rounding.
         e.VideoSampleFps = 0.5;
         return Replied(
             c.PostV1ApiWorkflowsWorkflowIdExecuteStreamWithApplicationWildcardPlusJSONBodyWithResponse(ctx, kA, e));
       },
       "POST", "/v1/api/workflows/" + kAText + "/execute/stream", "application/*+json",
       R"({"assetIds":null,"executionMetadata":{"a":"2","z":"1"},"sessionId":null,"streamIds":null,)"
       R"("streamOptions":{"intervalSeconds":null,"maxDurationSeconds":null,"mode":"interval"},)"
       R"("userMessage":null,"videoSampleFps":0.5})"});
  add({"aggregation with a filter of any value and times in their own zone",
       [](auto& c, auto& ctx) {
         AggregationQueryDto q;
         // The 120 milliseconds are written as ".12", with the trailing zero dropped, and the
         // offset stays +02:00 instead of being turned into UTC.
         q.DateFrom = kMayOffset;
         // RawJson is put into the body as JSON, so the value appears as an array and not as a
         // quoted text. The second filter is empty: its field and value become null, while its
         // operator is left out.
         q.Filters = std::vector<QueryFilterDto>{{"f", "eq", httpclient::RawJson{"[1,\"x\"]"}}, {}};
         return Replied(c.PostV1ApiWorkflowsWorkflowIdAnalyticsAggregateWithResponse(ctx, kA, q));
       },
       "POST", "/v1/api/workflows/" + kAText + "/analytics/aggregate", "application/json",
       R"({"dateFrom":"2024-05-01T10:00:00.12+02:00","fieldPath":null,"filters":[{"field":"f","operator":"eq",)"
       R"("value":[1,"x"]},{"field":null,"value":null}],"groupByField":null,"limit":null,"timezone":null})"});
  // A query differs from a body in how it treats unset members: they are left out, so only the two
  // set here appear.
  add({"workflow results: page and size",
       [](auto& c, auto& ctx) {
         GetV1ApiWorkflowsWorkflowIdResultsParams p;
         p.Page = 2;
         p.PageSize = 50;
         return Replied(c.GetV1ApiWorkflowsWorkflowIdResultsWithResponse(ctx, kA, &p));
       },
       "GET", "/v1/api/workflows/" + kAText + "/results?page=2&pageSize=50", "", ""});
  // The members are set as page, pageSize, metadata, status, dateTo, yet the target lists dateTo
  // first. The map entry is named metadata[cameraId], and its brackets are escaped as %5B and %5D,
  // as are the colons of the time as %3A.
  add({"workflow results: pairs sorted by name, metadata as a deep object",
       [](auto& c, auto& ctx) {
         GetV1ApiWorkflowsWorkflowIdResultsParams p;
         p.Page = 2;
         p.PageSize = 50;
         p.Metadata = std::map<std::string, std::string>{{"cameraId", "x"}};
         p.Status = "Completed";
         p.DateTo = kMayUtc;
         return Replied(c.GetV1ApiWorkflowsWorkflowIdResultsWithResponse(ctx, kA, &p));
       },
       "GET",
       "/v1/api/workflows/" + kAText +
           "/results?dateTo=2024-05-01T10%3A00%3A00Z&metadata%5BcameraId%5D=x&page=2&pageSize=50&status=Completed",
       "", ""});
  add({"workflow sessions",
       [](auto& c, auto& ctx) {
         GetV1ApiWorkflowsWorkflowIdSessionsParams p;
         p.Status = "Active";
         return Replied(c.GetV1ApiWorkflowsWorkflowIdSessionsWithResponse(ctx, kA, &p));
       },
       "GET", "/v1/api/workflows/" + kAText + "/sessions?status=Active", "", ""});
  // Both path parameters are of the same type, so swapped arguments would still compile. Two
  // different ids make such a swap show up in the path.
  add({"session results: workflow id first",
       [](auto& c, auto& ctx) {
         GetV1ApiWorkflowsWorkflowIdSessionsSessionIdResultsParams p;
         p.Expand = "assets";
         return Replied(c.GetV1ApiWorkflowsWorkflowIdSessionsSessionIdResultsWithResponse(ctx, kA, kB, &p));
       },
       "GET", "/v1/api/workflows/" + kAText + "/sessions/" + kBText + "/results?expand=assets", "", ""});

  // Models and streams.
  add({"models", [](auto& c, auto& ctx) { return Replied(c.GetV1ApiModelsWithResponse(ctx)); }, "GET", "/v1/api/models",
       "", ""});
  add({"stream registration with a name and no metadata",
       [](auto& c, auto& ctx) {
         CreateStreamRequest s;
         s.Name = "Porch";
         return Replied(c.PostV1ApiStreamsWithResponse(ctx, s));
       },
       "POST", "/v1/api/streams", "application/json", R"({"metadata":null,"name":"Porch"})"});
  // Whether a pair is sent depends on the optional being set, not on its value. If false were
  // taken for unset, a caller could not ask for streams that are not streaming.
  add({"stream list: a false flag is sent",
       [](auto& c, auto& ctx) {
         GetV1ApiStreamsParams p;
         p.IsStreaming = false;
         return Replied(c.GetV1ApiStreamsWithResponse(ctx, &p));
       },
       "GET", "/v1/api/streams?isStreaming=false", "", ""});
  // Zero and -1 go out as given: the client does no range check on paging values and leaves them
  // to the server.
  add({"stream list: zero is sent",
       [](auto& c, auto& ctx) {
         GetV1ApiStreamsParams p;
         p.Page = 0;
         p.PageSize = -1;
         return Replied(c.GetV1ApiStreamsWithResponse(ctx, &p));
       },
       "GET", "/v1/api/streams?page=0&pageSize=-1", "", ""});
  add({"stream deletion", [](auto& c, auto& ctx) { return Replied(c.DeleteV1ApiStreamsStreamIdWithResponse(ctx, kA)); },
       "DELETE", "/v1/api/streams/" + kAText, "", ""});

  // Assets.
  add({"upload address without metadata; required members always present",
       [](auto& c, auto& ctx) { return Replied(c.PostV1ApiAssetsUploadUrlWithResponse(ctx, UploadAssetRequest{})); },
       "POST", "/v1/api/assets/upload-url", "application/json",
       R"({"expectedSizeBytes":0,"fileName":"","metadata":null,"type":""})"});
  add({"upload address of an image with an empty metadata text",
       [](auto& c, auto& ctx) {
         UploadAssetRequest u;
         // Above 4,294,967,295, the largest unsigned 32-bit number, so the size has to stay 64
         // bits wide from the struct to the body. It must also be written in plain digits, without
         // an exponent.
         u.ExpectedSizeBytes = 5'000'000'000;
         u.FileName = "snapshot.jpg";
         u.Metadata = "";
         u.Type = "Image";
         return Replied(c.PostV1ApiAssetsUploadUrlWithResponse(ctx, u));
       },
       "POST", "/v1/api/assets/upload-url", "application/json",
       R"({"expectedSizeBytes":5000000000,"fileName":"snapshot.jpg","metadata":"","type":"Image"})"});
  // An unset list is null, while the next case has a list that is set but empty and gives []. The
  // two must stay distinct on the wire.
  add({"batch upload without a list",
       [](auto& c, auto& ctx) {
         return Replied(c.PostV1ApiAssetsUploadUrlsWithResponse(ctx, BatchUploadAssetRequest{}));
       },
       "POST", "/v1/api/assets/upload-urls", "application/json", R"({"assets":null})"});
  add({"batch upload with an empty list",
       [](auto& c, auto& ctx) {
         BatchUploadAssetRequest b;
         b.Assets.emplace();
         return Replied(c.PostV1ApiAssetsUploadUrlsWithResponse(ctx, b));
       },
       "POST", "/v1/api/assets/upload-urls", "application/json", R"({"assets":[]})"});
  add({"download address",
       [](auto& c, auto& ctx) { return Replied(c.GetV1ApiAssetsAssetIdDownloadUrlWithResponse(ctx, kA)); }, "GET",
       "/v1/api/assets/" + kAText + "/download-url", "", ""});
  add({"asset deletion", [](auto& c, auto& ctx) { return Replied(c.DeleteV1ApiAssetsAssetIdWithResponse(ctx, kB)); },
       "DELETE", "/v1/api/assets/" + kBText, "", ""});
  // The pointer is valid but nothing in the record is set, and the target then ends without a "?".
  // A null pointer gives the same kind of target, as the results case further down shows.
  add({"asset list: a record with nothing set sends no query",
       [](auto& c, auto& ctx) {
         GetV1ApiAssetsParams p;
         return Replied(c.GetV1ApiAssetsWithResponse(ctx, &p));
       },
       "GET", "/v1/api/assets", "", ""});

  // Workflow configurations.
  add({"configuration list", [](auto& c, auto& ctx) { return Replied(c.GetV1ApiConfigurationsWithResponse(ctx)); },
       "GET", "/v1/api/configurations", "", ""});
  // The body is the shared constant, which has no "id" member at all; a default configuration must
  // not send a null or nil id.
  add({"configuration creation with nothing set",
       [](auto& c, auto& ctx) {
         return Replied(c.PostV1ApiConfigurationsWithResponse(ctx, WorkflowConfigurationDto{}));
       },
       "POST", "/v1/api/configurations", "application/json", kEmptyConfiguration});
  // The PATCH path names no configuration, so the id in the body is what tells which one to
  // change. Members left unset are still sent, as null.
  add({"configuration change carries its id in the body",
       [](auto& c, auto& ctx) {
         WorkflowConfigurationDto w;
         w.Id = kA;
         w.Name = "n";
         w.Prompt = "p";
         // The schema is a text that holds JSON, not RawJson, so it is quoted in the body as "{}"
         // and does not become an object.
         w.JsonSchema = "{}";
         w.MaxTokens = 512;
         w.Temperature = 0.25;
         return Replied(c.PatchV1ApiConfigurationsWithResponse(ctx, w));
       },
       "PATCH", "/v1/api/configurations", "application/json",
       R"({"aiModelId":null,"id":")" + kAText +
           R"(","includeThoughts":null,"jsonSchema":"{}","maxTokens":512,"name":"n","prompt":"p",)"
           R"("sourcePrompt":null,"sourceSystemPromptOverride":null,"sourceToolName":null,"temperature":0.25,)"
           R"("thinking":null,"thinkingBudgetTokens":null,"topK":null,"topP":null})"});
  add({"configuration read",
       [](auto& c, auto& ctx) { return Replied(c.GetV1ApiConfigurationsConfigurationIdWithResponse(ctx, kB)); }, "GET",
       "/v1/api/configurations/" + kBText, "", ""});
  add({"configuration deletion",
       [](auto& c, auto& ctx) { return Replied(c.DeleteV1ApiConfigurationsConfigurationIdWithResponse(ctx, kA)); },
       "DELETE", "/v1/api/configurations/" + kAText, "", ""});

  // Results.
  add({"results as the hub asks for them: a false order flag is sent",
       [](auto& c, auto& ctx) {
         GetV1ApiResultsParams p;
         p.Page = 1;
         p.PageSize = 20;
         p.OrderAsc = false;
         return Replied(c.GetV1ApiResultsWithResponse(ctx, &p));
       },
       "GET", "/v1/api/results?orderAsc=false&page=1&pageSize=20", "", ""});
  // An unescaped "x&page=9" would end the metadata value and add a second page pair, so it must
  // become x%26page%3D9. The "+" of the offset becomes %2B, because a bare "+" reads as a space in
  // a query, which is just how the space in "In Progress" is written.
  add({"results with every filter: offsets kept, values escaped, keys sorted",
       [](auto& c, auto& ctx) {
         GetV1ApiResultsParams p;
         p.Page = 3;
         p.PageSize = 10;
         p.OrderAsc = true;
         p.AssetId = kA;
         p.DateFrom = kMayOffset;
         p.DateTo = kMayUtc;
         p.Status = "In Progress";
         p.Metadata = std::map<std::string, std::string>{{"b", "x&page=9"}, {"a", "1"}};
         p.Expand = "assets";
         return Replied(c.GetV1ApiResultsWithResponse(ctx, &p));
       },
       "GET",
       "/v1/api/results?assetId=" + kAText +
           "&dateFrom=2024-05-01T10%3A00%3A00.12%2B02%3A00&dateTo=2024-05-01T10%3A00%3A00Z&expand=assets"
           "&metadata%5Ba%5D=1&metadata%5Bb%5D=x%26page%3D9&orderAsc=true&page=3&pageSize=10&status=In+Progress",
       "", ""});
  // A null pointer is allowed for the query record and means no query. The cast-free nullptr works
  // because the parameter is a pointer, as the &p in the other cases shows.
  add({"results without a query record",
       [](auto& c, auto& ctx) { return Replied(c.GetV1ApiResultsWithResponse(ctx, nullptr)); }, "GET",
       "/v1/api/results", "", ""});
  // In a path a space becomes %20, not the "+" used in queries. The slash, "?" and "#" must be
  // escaped too, or they would split the segment, start the query or start the fragment.
  add({"a result id with a slash stays one path segment",
       [](auto& c, auto& ctx) { return Replied(c.DeleteV1ApiResultsResultIdWithResponse(ctx, "r/1 ?#")); }, "DELETE",
       "/v1/api/results/r%2F1%20%3F%23", "", ""});
  add({"result read",
       [](auto& c, auto& ctx) {
         GetV1ApiResultsResultIdParams p;
         p.Expand = "streams";
         return Replied(c.GetV1ApiResultsResultIdWithResponse(ctx, "res-1", &p));
       },
       "GET", "/v1/api/results/res-1?expand=streams", "", ""});
  // As with the batch upload, a list that was not set stays null and is not turned into an empty
  // one; the next case has the empty list.
  add({"bulk deletion without a list",
       [](auto& c, auto& ctx) {
         return Replied(c.PostV1ApiResultsBulkDeleteWithResponse(ctx, BulkDeleteResultsRequest{}));
       },
       "POST", "/v1/api/results/bulk-delete", "application/json", R"({"resultIds":null})"});
  add({"bulk deletion with an empty list",
       [](auto& c, auto& ctx) {
         BulkDeleteResultsRequest b;
         b.ResultIds.emplace();
         return Replied(c.PostV1ApiResultsBulkDeleteWithResponse(ctx, b));
       },
       "POST", "/v1/api/results/bulk-delete", "application/json", R"({"resultIds":[]})"});

  // Tools, called as the hub calls them: the plain call, its reply unparsed.
  add({"prompt and schema without a system prompt",
       [](auto& c, auto& ctx) {
         // The name lacks the WithResponse ending: this call hands back the raw reply, and Replied
         // accepts that as well as the parsed kind. The nullopt in first place is the system
         // prompt, sent as null.
         return Replied(
             c.PostV1ApiToolsGeneratePromptAndSchema(ctx, GenerateSchemaRequest{std::nullopt, "count cars"}));
       },
       "POST", "/v1/api/tools/generate-prompt-and-schema", "application/json",
       R"({"systemPrompt":null,"userPrompt":"count cars"})"});
  add({"schema with an empty user prompt",
       [](auto& c, auto& ctx) {
         // The user prompt is sent even when empty, as "", whereas a missing system prompt would
         // be null.
         return Replied(c.PostV1ApiToolsGenerateSchema(ctx, GenerateSchemaRequest{"sys", ""}));
       },
       "POST", "/v1/api/tools/generate-schema", "application/json", R"({"systemPrompt":"sys","userPrompt":""})"});
  add({"user prompt",
       [](auto& c, auto& ctx) {
         return Replied(c.PostV1ApiToolsGenerateUserPrompt(ctx, GenerateSchemaRequest{std::nullopt, "p"}));
       },
       "POST", "/v1/api/tools/generate-user-prompt", "application/json", R"({"systemPrompt":null,"userPrompt":"p"})"});

  // Webhooks and webhook events.
  add({"webhook creation with a time and text map",
       [](auto& c, auto& ctx) {
         WebhookDto w;
         w.Url = "https://hooks.example/x";
         w.DynamicMetadata = std::map<std::string, std::string>{{"k", "v"}};
         // The time has no fraction and no offset, so it is written in its shortest form, ending
         // in "Z". In a JSON body its colons stay as they are, unlike in a query.
         w.LastTriggeredAt = kMayUtc;
         return Replied(c.PostV1ApiWebhooksWithResponse(ctx, w));
       },
       "POST", "/v1/api/webhooks", "application/json",
       R"({"description":null,"dynamicMetadata":{"k":"v"},"eventTypes":null,"isEnabled":null,)"
       R"("lastTriggeredAt":"2024-05-01T10:00:00Z","name":null,"secretPreview":null,"thumbnail":null,)"
       R"("url":"https://hooks.example/x"})"});
  // Having no body is different from having an empty object: here neither a content type nor any
  // bytes are expected, although the method is POST.
  add({"secret rotation: a POST without body or content type",
       [](auto& c, auto& ctx) { return Replied(c.PostV1ApiWebhooksWebhookIdRotateSecretWithResponse(ctx, kA)); },
       "POST", "/v1/api/webhooks/" + kAText + "/rotate-secret", "", ""});
  add({"test delivery without an event type",
       [](auto& c, auto& ctx) {
         return Replied(c.PostV1ApiWebhooksWebhookIdTestWithResponse(ctx, kB, WebhookTestRequestDto{}));
       },
       "POST", "/v1/api/webhooks/" + kBText + "/test", "application/json", R"({"eventType":null})"});
  // The path ends in a fixed word where other webhook calls have an id, and the body is a record
  // of its own, with title and body texts.
  add({"push-notification webhook",
       [](auto& c, auto& ctx) {
         PushNotificationWebhookDto p;
         p.Title = "Motion";
         p.IsEnabled = true;
         return Replied(c.PatchV1ApiWebhooksPushNotificationsWithResponse(ctx, p));
       },
       "PATCH", "/v1/api/webhooks/push-notifications", "application/json",
       R"({"body":null,"description":null,"isEnabled":true,"name":null,"title":"Motion"})"});
  add({"event change without webhook or workflow",
       [](auto& c, auto& ctx) { return Replied(c.PatchV1ApiWebhookEventsWithResponse(ctx, WebhookEventDto{})); },
       "PATCH", "/v1/api/webhook-events", "application/json",
       R"({"deliveredAt":null,"errorMessage":null,"eventType":null,"lastHttpStatusCode":null,"nextRetryAt":null,)"
       R"("payload":null,"trigger":null,"updatedAt":null,"workflowId":null})"});
  // Offset is assigned first, but the pairs are sorted by name, so limit comes first in the
  // target.
  add({"events of a workflow: limit before offset",
       [](auto& c, auto& ctx) {
         GetV1ApiWebhookEventsWorkflowsWorkflowIdParams p;
         p.Offset = 20;
         p.Limit = 10;
         return Replied(c.GetV1ApiWebhookEventsWorkflowsWorkflowIdWithResponse(ctx, kA, &p));
       },
       "GET", "/v1/api/webhook-events/workflows/" + kAText + "?limit=10&offset=20", "", ""});
  add({"event replay: no body",
       [](auto& c, auto& ctx) { return Replied(c.PostV1ApiWebhookEventsEventIdReplayWithResponse(ctx, kB)); }, "POST",
       "/v1/api/webhook-events/" + kBText + "/replay", "", ""});

  // Media relay hooks, sessions and cloud storage.
  add({"relay authentication with only user and password",
       [](auto& c, auto& ctx) {
         // The seven members not set here are all sent as null, so the receiver can tell that they
         // were not given.
         MediaMtxAuthRequest a;
         a.User = "u";
         a.Password = "p";
         return Replied(c.PostV1ApiMediamtxAuthWithResponse(ctx, a));
       },
       "POST", "/v1/api/mediamtx/auth", "application/json",
       R"({"action":null,"id":null,"ip":null,"password":"p","path":null,"protocol":null,"query":null,"token":null,)"
       R"("user":"u"})"});
  // The path of the hook request is not optional, so a default record sends it as an empty text.
  add({"publish hook with an empty path",
       [](auto& c, auto& ctx) {
         return Replied(c.PostV1ApiMediamtxHookOnPublishWithResponse(ctx, MediaMtxHookRequestDto{}));
       },
       "POST", "/v1/api/mediamtx/hook/on-publish", "application/json", R"({"path":""})"});
  add({"sessions: three members in name order",
       [](auto& c, auto& ctx) {
         GetV1ApiSessionsParams p;
         p.Status = "Done";
         p.PageSize = 5;
         p.Page = 1;
         return Replied(c.GetV1ApiSessionsWithResponse(ctx, &p));
       },
       "GET", "/v1/api/sessions?page=1&pageSize=5&status=Done", "", ""});
  add({"session deletion",
       [](auto& c, auto& ctx) { return Replied(c.DeleteV1ApiSessionsSessionIdWithResponse(ctx, kA)); }, "DELETE",
       "/v1/api/sessions/" + kAText, "", ""});
  add({"upload notification, the caller's own body and content type",
       [](auto& c, auto& ctx) {
         // The length 3 is needed: built from the literal alone, the string would end at the NUL
         // and hold just "a". The bytes must arrive unchanged, NUL included, since this variant
         // does no JSON encoding.
         return Replied(
             c.PostV1ApiCloudStorageAssetFileUploadWithBodyWithResponse(ctx, "text/x-custom", std::string("a\0b", 3)));
       },
       "POST", "/v1/api/cloud-storage-asset/file-upload", "text/x-custom", std::string("a\0b", 3)});
  return cases;
}

// One client and one server serve the whole table, so the cases also show that a call leaves
// nothing behind that alters the next. The expected targets in the table do not contain the
// "/base" prefix used here.
TEST(PlatformApiRequestIntegration, OperationsPutTheirRequestOnTheWire) {
  HttpTestServer server;
  // A base path without the trailing "/" behaves as with it.
  ClientWithResponses client = MakeClient(server.BaseUrl() + "base");
  testing::ExpectOnTheWire(server, client, WireCases());
}

// The results wrapper filters by camera with a per-call editor that adds
// query pairs after the builder; client-wide editors (token, headers) run
// before it, and a failing one stops the call before anything is sent.
TEST(PlatformApiRequestIntegration, EditorsRunInOrderAndMayRewriteTheQuery) {
  // Both clients below talk to this server, so its request count at the end covers the accepted
  // call and the refused one together.
  HttpTestServer server;
  auto append = testing::AddOrderMark;
  // The two editors are registered in the order A, B, and the mark each adds to X-Order records
  // when it ran.
  ClientWithResponses client =
      MakeClient(server.BaseUrl(), {WithRequestEditorFn(append("A")), WithRequestEditorFn(append("B"))});
  // Works on the query that the builder has already written: it is parsed into pairs, extended and
  // put back whole, so the pairs already there survive. The same name is added twice, c2 before
  // c1, to show that repeated names are kept and hold their order.
  auto camera_filter = [](const Ctx&, httpclient::Request& r) -> Status {
    auto pairs = ParseQuery(r.url.RawQuery());
    pairs.emplace_back("metadata.cameraId", "c2");
    pairs.emplace_back("metadata.cameraId", "c1");
    r.url.SetRawQuery(EncodeQuery(pairs));
    r.header.Add("X-Order", "C");
    return {};
  };
  GetV1ApiResultsParams p;
  p.Page = 1;
  p.PageSize = 20;
  p.OrderAsc = false;
  // The third argument holds the editors for this call alone. They run after the client-wide ones,
  // so C must come last.
  auto ok = client.GetV1ApiResultsWithResponse(Ctx::Background(), &p, {camera_filter});
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  RecordedRequest got = server.LastRequest();
  EXPECT_EQ(got.HeaderValues("X-Order"), (std::vector<std::string>{"A", "B", "C"}));
  // The camera pairs were appended last but stand first, because encoding sorts by name. The sort
  // leaves equal names in place: c2 stays before c1.
  EXPECT_EQ(got.query, "metadata.cameraId=c2&metadata.cameraId=c1&orderAsc=false&page=1&pageSize=20");

  // The check below compares the address of this object, so it must be one object that outlives
  // the error. Being static, it can also be used in the lambda without a capture.
  static constexpr ErrorKind kRefused{"refused"};
  bool later_ran = false;
  // A second client, whose client-wide editor refuses each call; the first client is not affected
  // by it.
  ClientWithResponses failing = MakeClient(
      server.BaseUrl(),
      {WithRequestEditorFn([](const Ctx&, httpclient::Request&) -> Status { return Unexpected(kRefused); })});
  // The per-call editor would succeed, so the error can come only from the client-wide one. It
  // notes whether it was reached by writing to later_ran through the reference.
  auto refused =
      failing.GetV1ApiModelsWithResponse(Ctx::Background(), {[&](const Ctx&, httpclient::Request&) -> Status {
                                           later_ran = true;
                                           return {};
                                         }});
  ASSERT_FALSE(refused.has_value());
  // Compares identity rather than text: an error wrapped under another kind would fail here even
  // with the same message.
  EXPECT_EQ(refused.error().Kind(), &kRefused);  // returned as it was
  EXPECT_FALSE(later_ran);
  // The one request is the earlier accepted call. A refused call that still reached the server
  // would make it 2.
  EXPECT_EQ(server.RequestCount(), 1u);
}

// Each call here must fail in the client. The server is there so that the count at the end can
// prove that no request arrived.
TEST(PlatformApiRequestIntegration, InvalidInputStopsTheCallBeforeSending) {
  HttpTestServer server;
  ClientWithResponses client = MakeClient(server.BaseUrl());
  const Ctx ctx = Ctx::Background();
  // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
  // The tail of the message is left free to change.
  auto starts_with = [](const Error& e, std::string_view head) { return e.Message().rfind(head, 0) == 0; };

  // A text result id must stay one segment of its own: "." and ".." would
  // address the result list or the API root instead.
  for (const char* id : {"", ".", ".."}) {
    // The null query record is valid, so the id is the sole reason for the failure. An empty id is
    // refused as well, since it would leave the segment blank.
    auto read = client.GetV1ApiResultsResultIdWithResponse(ctx, id, nullptr);
    // ASSERT is needed before error() is read: a call that succeeded would have no error to look
    // at.
    ASSERT_FALSE(read.has_value()) << id;
    EXPECT_TRUE(starts_with(read.error(), "GetV1ApiResultsResultId: path parameter resultId"))
        << read.error().Message();
    // Deletion needs the same guard as reading, because a dot segment that was resolved away would
    // aim the DELETE at another resource.
    auto deletion = client.DeleteV1ApiResultsResultIdWithResponse(ctx, id);
    ASSERT_FALSE(deletion.has_value()) << id;
  }

  // RFC 3339 cannot write a year beyond 9999, in a body or in a query.
  const DateTime far{sys_days{year{9999} / December / 31} + 24h, 0, minutes(0)};
  WebhookDto hook;
  // The time is 31 December 9999 plus 24 hours, which is midnight on 1 January 10000, the first
  // moment whose year needs five digits.
  hook.LastTriggeredAt = far;
  auto body = client.PostV1ApiWebhooksWithResponse(ctx, hook);
  ASSERT_FALSE(body.has_value());
  // The message names the operation, the step and the type with its JSON member, so the caller can
  // find the bad value in a large body.
  EXPECT_TRUE(starts_with(body.error(), "PostV1ApiWebhooks: encode body: WebhookDto.lastTriggeredAt"))
      << body.error().Message();
  GetV1ApiResultsParams query;
  // The same time in a query fails in another step, while the target is built, and the message
  // names the query parameter instead of a struct member.
  query.DateFrom = far;
  auto results = client.GetV1ApiResultsWithResponse(ctx, &query);
  ASSERT_FALSE(results.has_value());
  EXPECT_TRUE(starts_with(results.error(), "GetV1ApiResults: query parameter dateFrom")) << results.error().Message();

  // Covers all the calls above: six with bad ids, one with a bad body and one with a bad query.
  EXPECT_EQ(server.RequestCount(), 0u);
}

// Operations lie below the base address, its path kept; how options and an
// empty base behave is the generator's, checked once with the core client.
TEST(PlatformApiRequestIntegration, OperationsLieBelowTheBaseAddress) {
  HttpTestServer server;
  // Pairs a base address with the full target the server must see, so a lost path or a doubled
  // slash would show.
  struct Case {
    std::string base;
    std::string target;
  };
  // The first base has a path without a closing slash, which must be kept and not replaced by the
  // operation's path. The last is written out by hand with no slash after the port and must give
  // the same target as BaseUrl().
  const Case cases[] = {
      {server.BaseUrl() + "api", "/api/v1/api/models"},
      {server.BaseUrl(), "/v1/api/models"},
      {"http://127.0.0.1:" + std::to_string(server.Port()), "/v1/api/models"},
  };
  for (const Case& c : cases) {
    ClientWithResponses client = MakeClient(c.base);
    ASSERT_TRUE(client.GetV1ApiModelsWithResponse(Ctx::Background()).has_value()) << c.base;
    // The call above has returned by now and the cases run one after another, so the last recorded
    // request belongs to this base.
    EXPECT_EQ(server.LastRequest().target, c.target) << c.base;
  }
}

}  // namespace
}  // namespace brisol::platform_api
