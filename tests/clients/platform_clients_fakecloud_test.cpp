// The platform API wrappers against the fake cloud, in the order the hub's
// services use them: configurations and workflows, their generation and
// refusals, assets with an execution and its results, tools, streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "base/url.h"
#include "base/uuid.h"
#include "clients/cloud_fixture.h"
#include "clients/platform_clients.h"

namespace brisol::clients {
namespace {

using nlohmann::json;

// Runs the platform wrappers against the fake cloud and checks both what they return and what they
// put on the wire. The fixture builds the workflow, configuration and asset clients over the
// shared platform client; tests make the model, result, tool and stream clients themselves. A call
// goes through a wrapper to the fake, and the journal then gives back the body or query that was
// sent, while Script forces a chosen status or body. Steps within a test depend on order: later
// reads, updates and deletes use the IDs and state that earlier calls left behind.
class PlatformClientsIntegration : public CloudIntegration {
 protected:
  // A fatal failure inside the base SetUp only returns from that function, so it has to be checked
  // here before clients_ is dereferenced.
  void SetUp() override {
    CloudIntegration::SetUp();
    if (HasFatalFailure()) return;
    workflows_.emplace(clients_->Platform());
    configs_.emplace(clients_->Platform());
    assets_.emplace(clients_->Platform());
  }

  void ExpectNoRequest(const std::string& op) { EXPECT_TRUE(Journal(op).empty()) << op; }

  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  // With no recorded request the test is marked failed and a null json comes back, so the caller's
  // comparisons fail too instead of reading back() of an empty list.
  json LastBody(const std::string& op) {
    auto entries = Journal(op);
    EXPECT_FALSE(entries.empty()) << op;
    return entries.empty() ? json() : json::parse(entries.back().body);
  }

  // Optional because the platform client they are built from is available only once the base SetUp
  // has run.
  std::optional<WorkflowClient> workflows_;
  std::optional<WorkflowConfigurationClient> configs_;
  std::optional<WorkflowAssetClient> assets_;
};

TEST_F(PlatformClientsIntegration, ConfigurationsAndModels) {
  // TopK and the ID are left unset on purpose: the first shows up below as an explicit null, the
  // second is assigned by the create call.
  WorkflowConfiguration config{.Name = "Cars",
                               .Prompt = "Count the cars",
                               .SourcePrompt = "cars please",
                               .JsonSchema = R"({"type":"object"})",
                               .MaxTokens = 256,
                               .Temperature = 0.2};
  auto id = configs_->Create(ctx_, config);
  ASSERT_TRUE(id) << id.error().Message();
  const json sent = LastBody("PostV1ApiConfigurations");
  EXPECT_TRUE(sent["sourcePrompt"].is_null()) << sent;  // the source prompt never reaches the platform
  EXPECT_EQ(sent["maxTokens"], 256);
  // Two kinds of unset member: topK is written as null, while mediaResolution is left out of the
  // body altogether.
  EXPECT_TRUE(sent["topK"].is_null());
  EXPECT_FALSE(sent.contains("mediaResolution"));

  // The result has two layers: the outer one says whether the call worked, the inner one whether
  // the configuration exists. Both must hold before the double dereference below.
  auto read = configs_->Get(ctx_, *id);
  ASSERT_TRUE(read && *read) << (read ? "none" : read.error().Message());
  EXPECT_EQ((*read)->ID, *id);
  EXPECT_EQ((*read)->MaxTokens, 256);
  EXPECT_EQ((*read)->Temperature, 0.2);
  // Update finds its target by the ID inside the record, so the ID from Create is copied in first.
  // The list of exactly one entry afterwards shows that the update changed the record rather than
  // adding another.
  config.ID = *id;
  config.Prompt = "Count the red cars";
  ASSERT_TRUE(configs_->Update(ctx_, config));
  auto list = configs_->List(ctx_);
  ASSERT_TRUE(list && list->size() == 1u);
  EXPECT_EQ(list->at(0).Prompt, "Count the red cars");
  ASSERT_TRUE(configs_->Delete(ctx_, *id));
  // Reading a deleted configuration is a successful call with an empty inner value, not an error.
  auto gone = configs_->Get(ctx_, *id);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_EQ(configs_->Get(ctx_, "c-1").error().Message(), "invalid configuration ID \"c-1\"");
  EXPECT_EQ(configs_->Delete(ctx_, "c-1").error().Message(), "invalid configuration ID \"c-1\"");
  // A success status alone is not enough for Create: a 200 whose object carries no ID must become
  // an error, or the caller would be left without a handle to the new record.
  ASSERT_TRUE(cloud_->Script(
      {.op = "PostV1ApiConfigurations", .status = 200, .body = "{}", .content_type = "application/json"}));
  EXPECT_EQ(configs_->Create(ctx_, config).error().Message(),
            "create configuration succeeded (status 200) but response missing ID");

  ModelsClient models(clients_->Platform());
  auto all = models.GetModels(ctx_);
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_TRUE(IsUUID(all->at(0).ID));
  EXPECT_FALSE(all->at(0).Name.empty());
  // An empty 200 body counts as an empty model list here, not as a decoding failure.
  ASSERT_TRUE(cloud_->Script({.op = "GetV1ApiModels", .status = 200, .body = "", .content_type = "text/plain"}));
  auto empty = models.GetModels(ctx_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(PlatformClientsIntegration, WorkflowsTheirGenerationAndRefusals) {
  auto generated = workflows_->GenerateWorkflow(ctx_, "look for delivery vans");
  ASSERT_TRUE(generated) << generated.error().Message();
  EXPECT_TRUE(IsUUID(generated->ID));
  EXPECT_TRUE(generated->IsActive);
  EXPECT_TRUE(generated->Ingest.Video && generated->Ingest.Image && !generated->Ingest.Stream);
  EXPECT_FALSE(generated->Schema.empty());
  ASSERT_EQ(generated->TriggerConditions.size(), 1u);
  EXPECT_TRUE(IsUUID(generated->TriggerConditions[0].Webhook.ID));
  EXPECT_TRUE(generated->TriggerConditions[0].Webhook.IsEnabled);

  // One refused generation: the body the fake answers with, the exact message expected, and
  // whether the error must be the typed PlatformRejectionError or a plain status failure.
  struct Refusal {
    std::string body;
    std::string error;
    bool rejection;
  };
  // The reason is trimmed before it is judged. "  too vague  " becomes "too vague" and yields a
  // typed rejection; "   " trims to nothing, so the error falls back to the status and the raw
  // body, as it does for text that is not JSON.
  for (const Refusal& r : std::vector<Refusal>{
           {R"({"errorMessage":"  too vague  "})",
            "generate workflow: platform rejected the request with status 400: too vague", true},
           {R"({"errorMessage":"   "})", R"(generate workflow failed with status 400: {"errorMessage":"   "})", false},
           {"bad request", "generate workflow failed with status 400: bad request", false},
       }) {
    SCOPED_TRACE(r.body);
    ASSERT_TRUE(cloud_->Script({.op = "PostV1ApiWorkflowsGenerate",
                                .status = 400,
                                .body = r.body,
                                .content_type = r.body.starts_with("{") ? "application/json" : "text/plain"}));
    auto refused = workflows_->GenerateWorkflow(ctx_, "vans");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), r.error);
    // As gives null when the error is of another type, so the pointer is compared with the
    // expected flag first and its members are read only when it is set.
    const auto* rejection = As<PlatformRejectionError>(refused.error());
    ASSERT_EQ(rejection != nullptr, r.rejection);
    if (rejection) {
      EXPECT_EQ(rejection->Status, 400);
      EXPECT_EQ(rejection->Reason, "too vague");
    }
  }
  // An empty prompt surfaces as the same typed rejection, whereas a malformed workflow ID gives a
  // message naming the bad value.
  auto empty_prompt = workflows_->UpdateGeneratedWorkflow(ctx_, generated->ID, "");
  ASSERT_FALSE(empty_prompt);
  EXPECT_TRUE(As<PlatformRejectionError>(empty_prompt.error()));
  EXPECT_EQ(workflows_->UpdateGeneratedWorkflow(ctx_, "w", "x").error().Message(), "invalid workflow ID \"w\"");

  auto read = workflows_->GetWorkflow(ctx_, generated->ID);
  ASSERT_TRUE(read && *read);
  // A copy of the stored workflow, edited below and sent back through UpdateWorkflow.
  Workflow workflow = **read;
  EXPECT_EQ(workflow.ConfigurationID, generated->ConfigurationID);
  ASSERT_EQ(workflow.TriggerConditions.size(), 1u);
  // A fresh UUID is well formed but belongs to no workflow, so the call succeeds with an empty
  // inner value.
  auto missing = workflows_->GetWorkflow(ctx_, NewUUID());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  // A condition that names no webhook by UUID fails the update; nothing is sent.
  workflow.Name = "Vans";
  // The message counts conditions from zero: the generated workflow already holds one at index 0,
  // so this one is reported as condition 1.
  workflow.TriggerConditions.push_back({.Condition = "count > 2", .WebhookID = "not-a-webhook"});
  auto bad = workflows_->UpdateWorkflow(ctx_, workflow);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "update workflow: invalid webhook ID \"not-a-webhook\" in trigger condition 1");
  // Has to come before the valid update below, which does record a PATCH.
  ExpectNoRequest("PatchV1ApiWorkflows");
  // Drops the bad condition so that the same workflow can now be accepted.
  workflow.TriggerConditions.pop_back();
  ASSERT_TRUE(workflows_->UpdateWorkflow(ctx_, workflow));
  const json patched = LastBody("PatchV1ApiWorkflows");
  // The ingest flags go out as nested objects with an enabled member, and they match what
  // generation returned: video and image on, stream off. Comparing the whole object also catches
  // extra members.
  EXPECT_EQ(patched["ingest"],
            (json{{"image", {{"enabled", true}}}, {"stream", {{"enabled", false}}}, {"video", {{"enabled", true}}}}));
  // A single entry shows that the refused generations above stored nothing.
  auto list = workflows_->GetWorkflows(ctx_);
  ASSERT_TRUE(list && list->size() == 1u);
  EXPECT_EQ(list->at(0).Name, "Vans");

  EXPECT_EQ(workflows_->CreateWorkflow(ctx_, Workflow{.Name = "no id"}).error().Message(),
            "create workflow: ID is required");
  const std::string own = NewUUID();
  // value_or turns a failed call into an empty string, which cannot equal the generated ID, so one
  // check covers both failure and a wrong ID.
  EXPECT_EQ(workflows_->CreateWorkflow(ctx_, Workflow{.ID = own, .Name = "Own"}).value_or(""), own);
  EXPECT_TRUE(workflows_->DeleteWorkflow(ctx_, own));
  EXPECT_EQ(workflows_->DeleteWorkflow(ctx_, "x").error().Message(), "invalid workflow ID \"x\"");
}

TEST_F(PlatformClientsIntegration, AssetsExecutionAndResults) {
  auto workflow = workflows_->GenerateWorkflow(ctx_, "look for cars");
  ASSERT_TRUE(workflow) << workflow.error().Message();
  const std::string camera = NewUUID();
  auto image = assets_->GetUploadURLForType(ctx_, "still.jpg", "", AssetTypeImage, 10);
  ASSERT_TRUE(image) << image.error().Message();
  EXPECT_EQ(LastBody("PostV1ApiAssetsUploadUrl"),
            (json{{"expectedSizeBytes", 10}, {"fileName", "still.jpg"}, {"metadata", ""}, {"type", "Image"}}));
  // The variant without a type argument sends Video. The camera ID travels as JSON text inside
  // metadata, and the result filter further down finds the clip's result by it.
  auto clip = assets_->GetUploadURL(ctx_, "clip.mp4", json{{"cameraId", camera}}.dump(), 5);
  ASSERT_TRUE(clip) << clip.error().Message();
  EXPECT_EQ(LastBody("PostV1ApiAssetsUploadUrl")["type"], "Video");
  // Signatures in the presigned URLs are passed to AddSecret before the URLs are put to use.
  for (const std::string& url : {image->UploadURL, clip->UploadURL}) {
    for (const auto& [name, value] : ParseQuery(Url::Parse(url)->RawQuery())) {
      if (name == "X-Amz-Signature") AddSecret(value);
    }
  }
  // The body "clip!" is 5 bytes long, the size declared when the upload URL was requested.
  ASSERT_EQ(testing::HttpExchange("PUT", clip->UploadURL, cloud_->Endpoints().ca_file, "clip!").status, 200);

  // The run is already Completed when the call returns, so the results can be queried later in the
  // test without polling.
  auto run = workflows_->ExecuteWorkflow(ctx_, workflow->ID, {clip->AssetID});
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_TRUE(IsUUID(run->SessionID));
  EXPECT_EQ(run->Status, "Completed");
  // Only the asset ids are set; the record writes its other members as null.
  const json executed = LastBody("PostV1ApiWorkflowsWorkflowIdExecute");
  EXPECT_EQ(executed["assetIds"], json::array({clip->AssetID}));
  for (const char* unset : {"executionMetadata", "sessionId", "streamIds", "userMessage", "videoSampleFps"}) {
    EXPECT_TRUE(executed[unset].is_null()) << unset;
  }
  EXPECT_EQ(workflows_->ExecuteWorkflow(ctx_, workflow->ID, {"a"}).error().Message(),
            "invalid asset ID \"a\": invalid UUID length: 1");
  // One scripted answer to an execution; a non-empty error means the call must fail with exactly
  // that message, otherwise session and state are compared.
  struct Reply {
    int status;
    std::string body;
    std::string session, state, error;
  };
  const std::string session = NewUUID();
  // A 202 may have no body: the state becomes "accepted" and the session stays empty unless the
  // body names one. A 200 must be valid JSON, so an empty body and "busy" both fail to decode,
  // while {"status":"Running"} passes with an empty session. A 500 reports its status and body.
  for (const Reply& r : std::vector<Reply>{{202, "", "", "accepted", ""},
                                           {202, R"({"sessionId":")" + session + R"("})", session, "accepted", ""},
                                           {200, R"({"status":"Running"})", "", "Running", ""},
                                           {200, "", "", "", "decoding execute workflow response: invalid JSON"},
                                           {200, "busy", "", "", "decoding execute workflow response: invalid JSON"},
                                           {500, "down", "", "", "execute workflow failed with status 500: down"}}) {
    SCOPED_TRACE(r.body);
    ASSERT_TRUE(cloud_->Script({.op = "PostV1ApiWorkflowsWorkflowIdExecute",
                                .status = r.status,
                                .body = r.body,
                                .content_type = "application/json"}));
    auto got = workflows_->ExecuteWorkflow(ctx_, workflow->ID, {clip->AssetID});
    if (!r.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), r.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->SessionID, r.session);
    EXPECT_EQ(got->Status, r.state);
  }

  // Results of the camera, the filter sent as one value per camera.
  ResultClient results(clients_->Platform());
  // The camera ID is sent in upper case, yet the query expected below holds the original spelling,
  // so the client has to normalise UUIDs. The lambda takes unsigned char because toupper is
  // undefined for negative values.
  std::string upper = camera;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  const std::string other = NewUUID(), third = NewUUID();
  auto page = results.GetResultsPaged(ctx_, {.PageNumber = 1, .PageSize = 10, .CameraIDs = {upper, other, third}});
  ASSERT_TRUE(page) << page.error().Message();
  // The filter matches results from any of the listed cameras: the two fresh UUIDs have none, and
  // the one item belongs to the first. The total also shows that the scripted executions added no
  // results.
  EXPECT_EQ(json::parse(*page)["totalItems"], 1);
  auto asked = Journal("GetV1ApiResults");
  ASSERT_EQ(asked.size(), 1u);
  // The filter key is repeated once per camera in the order given, and orderAsc=false is sent even
  // though the caller did not set it.
  EXPECT_EQ(asked[0].query, fmt::format("metadata.cameraId={}&metadata.cameraId={}&metadata.cameraId={}&orderAsc=false"
                                        "&page=1&pageSize=10",
                                        camera, other, third));
  EXPECT_EQ(results.GetResultsPaged(ctx_, {.AssetID = "a-1"}).error().Message(), "invalid asset ID \"a-1\"");
  // One malformed entry fails the whole call, even after a valid one. The journal still holding a
  // single request shows that neither bad filter reached the cloud.
  EXPECT_EQ(results.GetResultsPaged(ctx_, {.CameraIDs = {camera, "cam"}}).error().Message(),
            "invalid camera ID \"cam\"");
  EXPECT_EQ(Journal("GetV1ApiResults").size(), 1u);
  // Both IDs are malformed here; the workflow ID is the one reported.
  EXPECT_EQ(results.GetResultsByWorkflowPaged(ctx_, "w", {.AssetID = "a-1"}).error().Message(),
            "invalid workflow ID \"w\"");
  auto by_workflow =
      results.GetResultsByWorkflowPaged(ctx_, workflow->ID, {.PageNumber = 1, .PageSize = 5, .AssetID = clip->AssetID});
  ASSERT_TRUE(by_workflow) << by_workflow.error().Message();
  EXPECT_EQ(json::parse(*by_workflow)["items"].size(), 1u);
  // Unlike the general result query, the one scoped to a workflow carries no orderAsc parameter.
  EXPECT_EQ(Journal("GetV1ApiWorkflowsWorkflowIdResults").at(0).query.find("orderAsc"), std::string::npos);

  auto download = assets_->GetDownloadURL(ctx_, clip->AssetID);
  ASSERT_TRUE(download) << download.error().Message();
  for (const auto& [name, value] : ParseQuery(Url::Parse(*download)->RawQuery())) {
    if (name == "X-Amz-Signature") AddSecret(value);
  }
  ASSERT_TRUE(assets_->DeleteAsset(ctx_, clip->AssetID));
  // After the delete, the error can be matched as ErrAssetNotFound with Is, while its message adds
  // the asset ID in front. Deleting the asset again gives the same sentinel, so a repeated delete
  // is not silently accepted.
  auto missing = assets_->GetDownloadURL(ctx_, clip->AssetID);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrAssetNotFound));
  EXPECT_EQ(missing.error().Message(), "asset " + clip->AssetID + " not found: asset not found");
  EXPECT_TRUE(Is(assets_->DeleteAsset(ctx_, clip->AssetID).error(), ErrAssetNotFound));
  // A 202 counts as a successful delete as well.
  ASSERT_TRUE(cloud_->Script({.op = "DeleteV1ApiAssetsAssetId", .status = 202}));
  EXPECT_TRUE(assets_->DeleteAsset(ctx_, image->AssetID));
}

TEST_F(PlatformClientsIntegration, ToolsAndStreams) {
  ToolsClient tools(clients_->Platform());
  // An empty user prompt falls back to the first argument, "count cars", and a missing system
  // prompt is sent as null.
  auto both = tools.GeneratePromptAndSchema(ctx_, "count cars", std::string(), std::nullopt);
  ASSERT_TRUE(both) << both.error().Message();
  EXPECT_EQ(LastBody("PostV1ApiToolsGeneratePromptAndSchema"),
            (json{{"systemPrompt", nullptr}, {"userPrompt", "count cars"}}));
  EXPECT_FALSE(both->OutputSchema.empty());
  EXPECT_FALSE(both->NotificationTitle.empty());
  // A non-empty user prompt replaces the first argument: "count red cars" is sent and "count cars"
  // is not. The schema comes back as JSON text, hence the parse below.
  auto schema = tools.GenerateSchema(ctx_, "count cars", std::string("count red cars"), std::string("be brief"));
  ASSERT_TRUE(schema) << schema.error().Message();
  EXPECT_TRUE(json::parse(*schema).is_object());
  EXPECT_EQ(LastBody("PostV1ApiToolsGenerateSchema"),
            (json{{"systemPrompt", "be brief"}, {"userPrompt", "count red cars"}}));
  // With an empty first argument and no user prompt there is nothing to fall back on, and the call
  // ends in a 400.
  auto prompt = tools.GenerateUserPrompt(ctx_, "", std::nullopt, std::nullopt);
  ASSERT_FALSE(prompt);
  EXPECT_TRUE(prompt.error().Message().starts_with("generate user prompt failed with status 400: "));
  ASSERT_TRUE(cloud_->Script(
      {.op = "PostV1ApiToolsGenerateSchema", .status = 200, .body = "{}", .content_type = "application/json"}));
  // A 200 with an empty object is a decoding error; only the prefix is compared, leaving the
  // detail after it open.
  EXPECT_TRUE(tools.GenerateSchema(ctx_, "x", std::nullopt, std::nullopt)
                  .error()
                  .Message()
                  .starts_with("generate schema response decode failed: "));

  StreamClient streams(clients_->Platform());
  // Metadata is passed through as a string: the body below holds the JSON text itself, not a
  // nested object.
  auto stream = streams.CreateStream(ctx_, "hub-channel-1", std::string(R"({"camera":"porch"})"));
  ASSERT_TRUE(stream) << stream.error().Message();
  EXPECT_TRUE(IsUUID(stream->StreamID));
  EXPECT_NE(stream->URLs.RTSP.find(stream->StreamID), std::string::npos);
  EXPECT_FALSE(stream->URLs.WebRTC.empty());
  EXPECT_EQ(LastBody("PostV1ApiStreams"), (json{{"metadata", R"({"camera":"porch"})"}, {"name", "hub-channel-1"}}));
  // Stream creation needs a body even on success, since the ID and URLs come from it; compare the
  // model list, where an empty body is accepted.
  ASSERT_TRUE(cloud_->Script({.op = "PostV1ApiStreams", .status = 201, .body = "", .content_type = "text/plain"}));
  EXPECT_EQ(streams.CreateStream(ctx_, "x", std::nullopt).error().Message(), "create stream response missing body");
  ASSERT_TRUE(cloud_->Script({.op = "PostV1ApiStreams", .status = 409, .body = "exists"}));
  EXPECT_EQ(streams.CreateStream(ctx_, "x", std::nullopt).error().Message(),
            "create stream failed with status 409: exists");
}

}  // namespace
}  // namespace brisol::clients
