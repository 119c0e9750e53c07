// The platform client against the fake cloud: the operations the hub calls,
// over verified TLS with the cloud's own certificate authority, in the order
// the hub's services use them.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "base/url.h"
#include "clients/api_client_cases.h"
#include "clients/httpclient/curl_client.h"
#include "clients/platform_api/client.h"
#include "support/fakecloud.h"

namespace brisol::platform_api {
namespace {

using httpclient::Uuid;

// The same address is registered with the fake cloud and then used to ask for tokens, so both
// steps in SetUp must keep using this constant.
constexpr char kEmail[] = "owner@example.com";

// Each test gets a fresh fixture, and so its own cloud with no stored records. That is why the
// tests can expect exact list sizes. Every client call goes through `client_`, which adds the
// bearer token; the signed-style upload and download addresses are called directly on `doer_`,
// which shares the certificate setting but adds no token.
class PlatformApiFakeCloudIntegration : public ::testing::Test {
 protected:
  // The steps depend on one another: the running cloud supplies the tokens, the certificate
  // authority file and the base address that the client needs. A failed ASSERT here is fatal, and
  // gtest then skips the test body, so the bodies may assume that all three members are filled.
  void SetUp() override {
    auto cloud = testing::FakeCloud::Start({.users = {{kEmail, "secret"}}});
    ASSERT_TRUE(cloud) << cloud.error().Message();
    cloud_ = std::move(*cloud);
    auto tokens = cloud_->IssueTokens(kEmail);
    ASSERT_TRUE(tokens) << tokens.error().Message();
    // The fake cloud's certificate is signed by its own authority, so the HTTP client must be
    // given that file. Without it each call would end in a certificate error, as the last test
    // shows for a client built without options.
    doer_ = std::make_shared<httpclient::CurlClient>(
        httpclient::CurlClientOptions{.timeout = std::chrono::seconds(15), .ca_file = cloud_->Endpoints().ca_file});
    // The editor captures the access token by value because `tokens` is gone once SetUp returns.
    // The token is then fixed for the client's life: nothing here renews it, which is what lets a
    // later test expire it and see a 401.
    auto client = NewClientWithResponses(
        cloud_->Endpoints().platform,
        {WithHTTPClient(doer_), WithRequestEditorFn([token = tokens->access](const Ctx&, httpclient::Request& r) {
           r.header.Set("Authorization", "Bearer " + token);
           return Status{};
         })});
    ASSERT_TRUE(client) << client.error().Message();
    client_.emplace(std::move(*client));
  }

  // Dereferences the optional without a check, which holds only after SetUp has run to its end.
  ClientWithResponses& C() { return *client_; }

  // Members are destroyed in reverse order, so the client and the HTTP client go first and the
  // cloud they talk to goes last. Keep `cloud_` declared above them.
  std::unique_ptr<testing::FakeCloud> cloud_;
  std::shared_ptr<httpclient::HttpRequestDoer> doer_;
  std::optional<ClientWithResponses> client_;
  const Ctx ctx_ = Ctx::Background();
};

TEST_F(PlatformApiFakeCloudIntegration, ConfigurationsWorkflowsModelsToolsAndStreams) {
  // Configuration: create, read, change, list, delete.
  WorkflowConfigurationDto config;
  config.Name = "Cars";
  config.Prompt = "Count the cars";
  config.JsonSchema = R"({"type":"object"})";
  config.MaxTokens = 256;
  REPLY_OR_RETURN(created, C().PostV1ApiConfigurationsWithResponse(ctx_, config));
  ASSERT_EQ(created->StatusCode(), 201) << created->Body;
  ASSERT_TRUE(created->JSON201);
  // The creation reply is just the new id. It is copied out because the read, the change, the
  // workflow and the deletion below all need it.
  const Uuid config_id = *created->JSON201;
  REPLY_OR_RETURN(read, C().GetV1ApiConfigurationsConfigurationIdWithResponse(ctx_, config_id));
  ASSERT_TRUE(read->JSON200) << read->Body;
  EXPECT_EQ(read->JSON200->Id, config_id);
  EXPECT_EQ(read->JSON200->MaxTokens, 256);
  // The change call takes no id argument, so the record itself must carry the id. The whole record
  // is sent again with only the prompt altered.
  config.Id = config_id;
  config.Prompt = "Count the red cars";
  REPLY_OR_RETURN(changed, C().PatchV1ApiConfigurationsWithResponse(ctx_, config));
  EXPECT_EQ(changed->StatusCode(), 204) << changed->Body;
  REPLY_OR_RETURN(configs, C().GetV1ApiConfigurationsWithResponse(ctx_));
  ASSERT_TRUE(configs->JSON200);
  // Still one entry after the change, so the PATCH altered the stored configuration and did not
  // add a second one.
  ASSERT_EQ(configs->JSON200->size(), 1u);
  EXPECT_EQ(configs->JSON200->at(0).Prompt, "Count the red cars");

  // Workflow on that configuration: create, read, change, list.
  WorkflowDto workflow;
  workflow.ConfigurationId = config_id;
  workflow.Name = "Cars";
  // `Ingest` is optional and starts empty; it must be emplaced before its `Video` member can be
  // set.
  workflow.Ingest.emplace();
  workflow.Ingest->Video = VideoIngestDto{true};
  REPLY_OR_RETURN(made, C().PostV1ApiWorkflowsWithResponse(ctx_, workflow));
  ASSERT_TRUE(made->JSON201) << made->StatusCode() << " " << made->Body;
  // As with the configuration, the id has to be put into the record before the PATCH. It is also
  // what the later read and deletion use.
  workflow.Id = *made->JSON201;
  workflow.Name = "Red cars";
  REPLY_OR_RETURN(patched, C().PatchV1ApiWorkflowsWithResponse(ctx_, workflow));
  EXPECT_EQ(patched->StatusCode(), 204) << patched->Body;
  REPLY_OR_RETURN(got, C().GetV1ApiWorkflowsWorkflowIdWithResponse(ctx_, *workflow.Id));
  ASSERT_TRUE(got->JSON200) << got->Body;
  EXPECT_EQ(got->JSON200->Name, "Red cars");
  EXPECT_EQ(got->JSON200->Ingest->Video->Enabled, true);
  // Posts the record a second time, now with its id and its current name already stored. The
  // conflict comes back as a reply with its own typed member, and the success member stays empty.
  // Nothing may be added here, since the list is counted below.
  REPLY_OR_RETURN(taken, C().PostV1ApiWorkflowsWithResponse(ctx_, workflow));
  EXPECT_EQ(taken->StatusCode(), 409);
  ASSERT_TRUE(taken->JSON409);
  EXPECT_FALSE(taken->JSON201);

  // Generation from a prompt and again from a new one.
  REPLY_OR_RETURN(generated,
                  C().PostV1ApiWorkflowsGenerateWithResponse(ctx_, GenerateWorkflowRequest{"a person at the door"}));
  ASSERT_TRUE(generated->JSON201) << generated->Body;
  // Both members are optional and both are dereferenced below, so their presence is asserted
  // first; a plain EXPECT would let the test go on into an empty optional.
  ASSERT_TRUE(generated->JSON201->Id && generated->JSON201->Configuration);
  EXPECT_TRUE(generated->JSON201->Configuration->JsonSchema);
  EXPECT_TRUE(generated->JSON201->TriggerConditions->at(0).Webhook->IsEnabled);
  REPLY_OR_RETURN(regenerated,
                  C().PatchV1ApiWorkflowsGenerateWithResponse(
                      ctx_, UpdateGeneratedWorkflowRequest{"a parcel at the door", *generated->JSON201->Id}));
  ASSERT_TRUE(regenerated->JSON200) << regenerated->Body;
  // The same id comes back, so regeneration rewrites the generated workflow in place instead of
  // making another.
  EXPECT_EQ(regenerated->JSON200->Id, generated->JSON201->Id);
  // A prompt of a single space is refused just as a reply with a reason, not as a failed call.
  REPLY_OR_RETURN(refused, C().PostV1ApiWorkflowsGenerateWithResponse(ctx_, GenerateWorkflowRequest{" "}));
  EXPECT_EQ(refused->StatusCode(), 400);
  ASSERT_TRUE(refused->JSON400 && refused->JSON400->ErrorMessage);
  REPLY_OR_RETURN(workflows, C().GetV1ApiWorkflowsWithResponse(ctx_));
  ASSERT_TRUE(workflows->JSON200);
  // Two workflows: the one created by hand and the generated one. The refused duplicate, the
  // regeneration and the blank prompt must each have added nothing.
  EXPECT_EQ(workflows->JSON200->size(), 2u);

  // Deletion, after which a read is a typed 404.
  REPLY_OR_RETURN(deleted, C().DeleteV1ApiWorkflowsWorkflowIdWithResponse(ctx_, *workflow.Id));
  EXPECT_EQ(deleted->StatusCode(), 204);
  REPLY_OR_RETURN(gone, C().GetV1ApiWorkflowsWorkflowIdWithResponse(ctx_, *workflow.Id));
  EXPECT_EQ(gone->StatusCode(), 404);
  EXPECT_TRUE(gone->JSON404);
  EXPECT_FALSE(gone->JSON200);
  // The configuration is deleted after the workflow that refers to it, the reverse of the order of
  // creation.
  REPLY_OR_RETURN(config_deleted, C().DeleteV1ApiConfigurationsConfigurationIdWithResponse(ctx_, config_id));
  EXPECT_EQ(config_deleted->StatusCode(), 204);
  REPLY_OR_RETURN(config_gone, C().GetV1ApiConfigurationsConfigurationIdWithResponse(ctx_, config_id));
  EXPECT_TRUE(config_gone->JSON404);

  REPLY_OR_RETURN(models, C().GetV1ApiModelsWithResponse(ctx_));
  ASSERT_TRUE(models->JSON200);
  ASSERT_FALSE(models->JSON200->empty());
  EXPECT_TRUE(models->JSON200->at(0).Id);

  // The tools are read from the plain reply, as the hub reads them.
  REPLY_OR_RETURN(prompt_and_schema,
                  C().PostV1ApiToolsGeneratePromptAndSchema(ctx_, GenerateSchemaRequest{{}, "cars"}));
  // The plain call gives the status and the body without filling typed members, so the test has to
  // check the status and decode the body itself.
  EXPECT_EQ(prompt_and_schema->status_code, 200);
  GeneratePromptAndSchemaResponse parts;
  ASSERT_TRUE(UnmarshalJSON(prompt_and_schema->body, parts));
  EXPECT_TRUE(parts.OutputSchema && parts.WorkflowName);
  REPLY_OR_RETURN(schema, C().PostV1ApiToolsGenerateSchemaWithResponse(ctx_, GenerateSchemaRequest{{}, "cars"}));
  ASSERT_TRUE(schema->JSON200) << schema->Body;
  EXPECT_NE(schema->JSON200->find("detected"), std::string::npos);
  REPLY_OR_RETURN(user_prompt, C().PostV1ApiToolsGenerateUserPrompt(ctx_, GenerateSchemaRequest{"sys", ""}));
  // Here the second member of the request is empty, where the calls above sent "cars". The plain
  // call still returns a value, so the 400 has to be read from `status_code`.
  EXPECT_EQ(user_prompt->status_code, 400);

  CreateStreamRequest stream;
  stream.Name = "Porch";
  REPLY_OR_RETURN(registered, C().PostV1ApiStreamsWithResponse(ctx_, stream));
  ASSERT_TRUE(registered->JSON201) << registered->Body;
  ASSERT_TRUE(registered->JSON201->StreamId && registered->JSON201->PublishUrls);
  EXPECT_TRUE(registered->JSON201->PublishUrls->Rtsp);
  // Only the RTSP address is offered. The addresses are separate optionals, so a caller has to
  // test each one before using it.
  EXPECT_FALSE(registered->JSON201->PublishUrls->Rtmp);
}

TEST_F(PlatformApiFakeCloudIntegration, AssetsExecutionAndResults) {
  // This workflow has a name and no configuration, which is enough for the run below to complete.
  WorkflowDto workflow;
  workflow.Name = "Snapshots";
  REPLY_OR_RETURN(made, C().PostV1ApiWorkflowsWithResponse(ctx_, workflow));
  ASSERT_TRUE(made->JSON201) << made->Body;
  const Uuid workflow_id = *made->JSON201;

  // An image asset: an upload address, the bytes to it, then a run on it.
  const std::string jpeg("\xff\xd8\xff\xe0 not really a picture \xff\xd9", 28);
  UploadAssetRequest upload;
  // The size announced here is 28: four bytes, 22 characters of text with its spaces, and two
  // closing bytes. The result further down must report the same number for the asset.
  upload.ExpectedSizeBytes = static_cast<int64_t>(jpeg.size());
  upload.FileName = "snapshot.jpg";
  // The metadata is a text that contains JSON, not an object. It comes back unchanged on the
  // result, and its `cameraId` is what the results are filtered by.
  upload.Metadata = R"({"cameraId":"cam-1"})";
  upload.Type = "Image";
  REPLY_OR_RETURN(grant, C().PostV1ApiAssetsUploadUrlWithResponse(ctx_, upload));
  ASSERT_TRUE(grant->JSON200 && grant->JSON200->UploadUrl && grant->JSON200->AssetId) << grant->Body;
  const Uuid asset_id = *grant->JSON200->AssetId;
  auto put_url = Url::Parse(*grant->JSON200->UploadUrl);
  ASSERT_TRUE(put_url);
  // The upload goes to the granted address through `doer_` and not through the client, so the
  // client's bearer token is not attached to it.
  httpclient::Request put("PUT", *put_url, jpeg);
  put.header.Set("Content-Type", "image/jpeg");
  REPLY_OR_RETURN(stored, doer_->Do(put));
  ASSERT_EQ(stored->status_code, 200) << stored->body;

  ExecuteWorkflowRequest run;
  run.AssetIds = std::vector<Uuid>{asset_id};
  REPLY_OR_RETURN(executed, C().PostV1ApiWorkflowsWorkflowIdExecuteWithResponse(ctx_, workflow_id, run));
  ASSERT_TRUE(executed->JSON200) << executed->StatusCode() << " " << executed->Body;
  EXPECT_TRUE(executed->JSON200->SessionId);
  // The run is already finished when the reply arrives, so the results can be read at once,
  // without polling.
  EXPECT_EQ(executed->JSON200->Status, "Completed");

  // The account's results, filtered by camera as the results wrapper does.
  auto camera = [](std::string id) {
    // The returned editor captures `id` by value because it runs after `camera` has returned. It
    // parses the existing query, appends one pair and encodes the whole again; setting only the
    // new pair would drop the paging and asset filters.
    return [id](const Ctx&, httpclient::Request& r) -> Status {
      auto pairs = ParseQuery(r.url.RawQuery());
      pairs.emplace_back("metadata.cameraId", id);
      r.url.SetRawQuery(EncodeQuery(pairs));
      return {};
    };
  };
  GetV1ApiResultsParams query;
  query.Page = 1;
  query.PageSize = 20;
  query.OrderAsc = false;
  query.AssetId = asset_id;
  REPLY_OR_RETURN(results, C().GetV1ApiResultsWithResponse(ctx_, &query, {camera("cam-1")}));
  ASSERT_TRUE(results->JSON200 && results->JSON200->Items) << results->Body;
  ASSERT_EQ(results->JSON200->Items->size(), 1u);
  const AnalysisResultDto& result = results->JSON200->Items->at(0);
  EXPECT_EQ(result.WorkflowId, workflow_id);
  EXPECT_EQ(result.Metadata, R"({"cameraId":"cam-1"})");
  EXPECT_EQ(result.Assets->at(0).AssetId, asset_id);
  EXPECT_EQ(result.Assets->at(0).Size, static_cast<int64_t>(jpeg.size()));
  EXPECT_NE(results->Body.find(R"("resultId")"), std::string::npos);  // the page's bytes, for the local API
  // The same query with only the camera changed gives an empty list, so it is the camera filter
  // that decides and not the asset filter.
  REPLY_OR_RETURN(other_camera, C().GetV1ApiResultsWithResponse(ctx_, &query, {camera("cam-2")}));
  ASSERT_TRUE(other_camera->JSON200);
  EXPECT_TRUE(other_camera->JSON200->Items->empty());

  GetV1ApiWorkflowsWorkflowIdResultsParams by_workflow;
  by_workflow.Page = 1;
  by_workflow.PageSize = 5;
  // The filter word differs from the run's own status: the run reports "Completed", while its
  // result is found here under "Success".
  by_workflow.Status = "Success";
  REPLY_OR_RETURN(workflow_results,
                  C().GetV1ApiWorkflowsWorkflowIdResultsWithResponse(ctx_, workflow_id, &by_workflow));
  ASSERT_TRUE(workflow_results->JSON200) << workflow_results->Body;
  EXPECT_EQ(workflow_results->JSON200->TotalItems, 1);

  REPLY_OR_RETURN(link, C().GetV1ApiAssetsAssetIdDownloadUrlWithResponse(ctx_, asset_id));
  ASSERT_TRUE(link->JSON200 && link->JSON200->Url) << link->Body;
  auto get_url = Url::Parse(*link->JSON200->Url);
  ASSERT_TRUE(get_url);
  REPLY_OR_RETURN(fetched, doer_->Do(httpclient::Request("GET", *get_url)));
  // Compares all 28 bytes, among them values such as 0xff that are not valid UTF-8, so any
  // treatment of the body as text would show up here.
  EXPECT_EQ(fetched->body, jpeg);

  // The deletion has to come last, since the results and the download above still need the asset.
  REPLY_OR_RETURN(deleted, C().DeleteV1ApiAssetsAssetIdWithResponse(ctx_, asset_id));
  EXPECT_EQ(deleted->StatusCode(), 204);
  REPLY_OR_RETURN(missing, C().GetV1ApiAssetsAssetIdDownloadUrlWithResponse(ctx_, asset_id));
  EXPECT_EQ(missing->StatusCode(), 404);
  EXPECT_TRUE(missing->JSON404);
  EXPECT_FALSE(missing->JSON200);
}

// A refused token is a reply for the caller to judge; a cloud whose
// certificate the system does not trust is an error, never a reply.
TEST_F(PlatformApiFakeCloudIntegration, RefusedTokenAndUntrustedCertificate) {
  // The client keeps sending the token it was given in SetUp, so from here on its calls carry an
  // expired one.
  ASSERT_TRUE(cloud_->ExpireTokens());
  REPLY_OR_RETURN(expired, C().GetV1ApiModelsWithResponse(ctx_));
  EXPECT_EQ(expired->StatusCode(), 401);
  EXPECT_FALSE(expired->JSON200 || expired->JSON500);

  // Built without options, this client has neither the fake authority's file nor a token. The
  // missing token plays no part: the TLS handshake fails before any request is sent, so the result
  // holds an error instead of a 401 reply.
  auto system_trust = NewClientWithResponses(cloud_->Endpoints().platform);
  ASSERT_TRUE(system_trust);
  auto untrusted = system_trust->GetV1ApiModelsWithResponse(ctx_);
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_NE(untrusted.error().Message().find("certificate"), std::string::npos) << untrusted.error().Message();
}

}  // namespace
}  // namespace brisol::platform_api
