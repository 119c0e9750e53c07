// The platform API wrappers: AI models, analysis results, streams, prompt
// tools, workflow assets, workflows and workflow configurations.
//
//   clients::WorkflowClient workflows(cloud.Platform());
//   auto wf = workflows.GetWorkflow(ctx, id);   // std::optional<Workflow>: none on 404
//
// Each method makes exactly one call through the platform client with its
// middleware, checks the status and returns plain records. Identifiers are
// checked as UUID text before any request ("invalid workflow ID %q" and the
// like). Common wordings, with the method's lower-case operation name: "<name>
// request failed: %w" when the call itself fails (transport, context,
// middleware, or a reply the platform client cannot decode), "<name> failed
// with status %d: %s" for a status the method does not accept (the body
// through ErrorBodyText). The consumers hold the wrappers through the small
// interfaces below. No wrapper logs, retries or keeps state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "clients/errors.h"

namespace brisol::platform_api {
class ClientWithResponses;
}

namespace brisol::clients {

// ---- records ----

struct AIModel {
  std::string ID, Name, Provider, Description;
  std::vector<std::string> Capabilities;
  bool SupportsImage = false, SupportsStream = false, SupportsVideo = false;
  int MaxContextLength = 0;
};

struct ResultPagedParams {
  int PageNumber = 0;
  int PageSize = 0;
  bool OrderAsc = false;
  std::string AssetID;  // empty: no asset filter
  std::vector<std::string> CameraIDs;
  std::optional<int64_t> DateFrom;  // Unix milliseconds
  std::optional<int64_t> DateTo;
  std::optional<std::string> Status;
};

struct AssetURLs {
  std::string WebRTC, RTSP, HLS;
};

struct StreamInfo {
  std::string StreamID;
  AssetURLs URLs;
};

struct AssetUploadInfo {
  std::string AssetID;
  std::string UploadURL;
};

enum AssetType : int { AssetTypeVideo = 0, AssetTypeImage = 1 };

struct GeneratePromptAndSchemaResult {
  std::string WorkflowName, UserPrompt, OutputSchema, TriggerCondition, NotificationTitle, NotificationBody;
};

struct GenerateUserPromptResult {
  std::string WorkflowName, Prompt, TriggerCondition, NotificationTitle, NotificationBody;
};

struct IngestSettings {
  bool Video = false, Image = false, Stream = false;
  bool operator==(const IngestSettings&) const = default;
};

struct TriggerCondition {
  std::string Condition;
  std::string WebhookID;
  bool operator==(const TriggerCondition&) const = default;
};

struct Workflow {
  std::string ID, Name, ConfigurationID, SourcePrompt;
  IngestSettings Ingest;
  std::vector<TriggerCondition> TriggerConditions;
  bool operator==(const Workflow&) const = default;
};

struct PushWebhookSummary {
  std::string ID, Name, Title, Body;
  bool IsEnabled = false;
};

struct GeneratedTrigger {
  std::string Condition;
  PushWebhookSummary Webhook;
};

struct GeneratedWorkflow {
  std::string ID, Name;
  bool IsActive = false;
  std::string ConfigurationID, Prompt, Schema;
  IngestSettings Ingest;
  std::vector<GeneratedTrigger> TriggerConditions;
};

struct WorkflowConfiguration {
  std::string ID, Name, Prompt, SourcePrompt, JsonSchema, AiModelID;
  std::optional<int> MaxTokens, TopK;
  std::optional<double> Temperature, TopP;
  bool operator==(const WorkflowConfiguration&) const = default;
};

struct ExecuteWorkflowResult {
  std::string SessionID, Status, Error;
};

// ---- the consumers' interfaces ----

// Workflow asset service.
// Thread-safe: implementations serve every task at once.
class WorkflowAssetClientInterface {
 public:
  virtual ~WorkflowAssetClientInterface() = default;
  virtual Status DeleteAsset(const Ctx& ctx, const std::string& asset_id) const = 0;
  virtual Result<std::string> GetDownloadURL(const Ctx& ctx, const std::string& asset_id) const = 0;
  virtual Result<AssetUploadInfo> GetUploadURL(const Ctx& ctx, const std::string& file_name,
                                               const std::string& metadata, int64_t size_bytes) const = 0;
  virtual Result<AssetUploadInfo> GetUploadURLForType(const Ctx& ctx, const std::string& file_name,
                                                      const std::string& metadata, AssetType type,
                                                      int64_t size_bytes) const = 0;
};

// Workflow asset service.
// Thread-safe: implementations serve every task at once.
class WorkflowClientInterface {
 public:
  virtual ~WorkflowClientInterface() = default;
  virtual Result<ExecuteWorkflowResult> ExecuteWorkflow(const Ctx& ctx, const std::string& workflow_id,
                                                        const std::vector<std::string>& asset_ids) const = 0;
  virtual Result<std::optional<Workflow>> GetWorkflow(const Ctx& ctx, const std::string& workflow_id) const = 0;
};

// AI workflow service.
// Thread-safe: implementations serve every task at once.
class WorkflowGenerationClientInterface {
 public:
  virtual ~WorkflowGenerationClientInterface() = default;
  virtual Status DeleteWorkflow(const Ctx& ctx, const std::string& workflow_id) const = 0;
  virtual Result<GeneratedWorkflow> GenerateWorkflow(const Ctx& ctx, const std::string& user_prompt) const = 0;
  virtual Result<GeneratedWorkflow> UpdateGeneratedWorkflow(const Ctx& ctx, const std::string& workflow_id,
                                                            const std::string& user_prompt) const = 0;
};

// Local API.
// Thread-safe: implementations serve every task at once.
class WorkflowCRUDClientInterface {
 public:
  virtual ~WorkflowCRUDClientInterface() = default;
  virtual Status DeleteWorkflow(const Ctx& ctx, const std::string& workflow_id) const = 0;
  virtual Result<std::optional<Workflow>> GetWorkflow(const Ctx& ctx, const std::string& workflow_id) const = 0;
  virtual Result<std::vector<Workflow>> GetWorkflows(const Ctx& ctx) const = 0;
  virtual Result<GeneratedWorkflow> UpdateGeneratedWorkflow(const Ctx& ctx, const std::string& workflow_id,
                                                            const std::string& user_prompt) const = 0;
  virtual Status UpdateWorkflow(const Ctx& ctx, const Workflow& workflow) const = 0;
};

// Remote stream publisher.
// Thread-safe: implementations serve every task at once.
class StreamClientInterface {
 public:
  virtual ~StreamClientInterface() = default;
  virtual Result<StreamInfo> CreateStream(const Ctx& ctx, const std::string& name,
                                          const std::optional<std::string>& metadata) const = 0;
};

// Local API.
// Thread-safe: implementations serve every task at once.
class ModelsClientInterface {
 public:
  virtual ~ModelsClientInterface() = default;
  virtual Result<std::vector<AIModel>> GetModels(const Ctx& ctx) const = 0;
};

// Local API.
// Thread-safe: implementations serve every task at once.
class ToolsClientInterface {
 public:
  virtual ~ToolsClientInterface() = default;
  virtual Result<GeneratePromptAndSchemaResult> GeneratePromptAndSchema(
      const Ctx& ctx, const std::string& description, const std::optional<std::string>& user_prompt,
      const std::optional<std::string>& system_prompt) const = 0;
  virtual Result<std::string> GenerateSchema(const Ctx& ctx, const std::string& description,
                                             const std::optional<std::string>& user_prompt,
                                             const std::optional<std::string>& system_prompt) const = 0;
  virtual Result<GenerateUserPromptResult> GenerateUserPrompt(
      const Ctx& ctx, const std::string& description, const std::optional<std::string>& user_prompt,
      const std::optional<std::string>& system_prompt) const = 0;
};

// Local API (reading only).
// Thread-safe: implementations serve every task at once.
class WorkflowConfigurationReaderInterface {
 public:
  virtual ~WorkflowConfigurationReaderInterface() = default;
  virtual Result<std::vector<WorkflowConfiguration>> List(const Ctx& ctx) const = 0;
};

// Local API.
// Thread-safe: implementations serve every task at once.
class WorkflowConfigurationClientInterface : public WorkflowConfigurationReaderInterface {
 public:
  virtual Result<std::string> Create(const Ctx& ctx, const WorkflowConfiguration& config) const = 0;
  virtual Status Delete(const Ctx& ctx, const std::string& configuration_id) const = 0;
  virtual Result<std::optional<WorkflowConfiguration>> Get(const Ctx& ctx,
                                                           const std::string& configuration_id) const = 0;
  virtual Status Update(const Ctx& ctx, const WorkflowConfiguration& config) const = 0;
};

// ---- the wrappers ----

class PlatformClientBase {
 protected:
  explicit PlatformClientBase(const platform_api::ClientWithResponses& client);
  std::shared_ptr<platform_api::ClientWithResponses> client_;
};

// Thread-safe: no mutable state; the client under it serves every task.
class ModelsClient : public ModelsClientInterface, PlatformClientBase {
 public:
  explicit ModelsClient(const platform_api::ClientWithResponses& client) : PlatformClientBase(client) {}
  // GET /v1/api/models; a 200 without a parsed list gives an empty list.
  Result<std::vector<AIModel>> GetModels(const Ctx& ctx) const override;
};

// Thread-safe: no mutable state; the client under it serves every task.
class ResultClient : PlatformClientBase {
 public:
  explicit ResultClient(const platform_api::ClientWithResponses& client) : PlatformClientBase(client) {}
  // GET /v1/api/results: the page body exactly as received. "invalid asset
  // ID %q", "invalid camera ID %q" before any request. Camera ids go out as
  // repeated "metadata.cameraId" values, in order, in lower case.
  Result<std::string> GetResultsPaged(const Ctx& ctx, const ResultPagedParams& params) const;
  // GET /v1/api/workflows/{id}/results (no order, no camera filter).
  // "invalid workflow ID %q" first, then "invalid asset ID %q".
  Result<std::string> GetResultsByWorkflowPaged(const Ctx& ctx, const std::string& workflow_id,
                                                const ResultPagedParams& params) const;
};

// Thread-safe: no mutable state; the client under it serves every task.
class StreamClient : public StreamClientInterface, PlatformClientBase {
 public:
  explicit StreamClient(const platform_api::ClientWithResponses& client) : PlatformClientBase(client) {}
  // POST /v1/api/streams; 201 with a body. "create stream response missing
  // body".
  Result<StreamInfo> CreateStream(const Ctx& ctx, const std::string& name,
                                  const std::optional<std::string>& metadata) const override;
};

// Thread-safe: no mutable state; the client under it serves every task.
class ToolsClient : public ToolsClientInterface, PlatformClientBase {
 public:
  explicit ToolsClient(const platform_api::ClientWithResponses& client) : PlatformClientBase(client) {}
  // The user prompt sent is `user_prompt` when given and not empty, else the
  // description; the system prompt only when given. Further errors: "<name>
  // reading response: %w", "<name> response decode failed: %w".
  Result<GeneratePromptAndSchemaResult> GeneratePromptAndSchema(
      const Ctx& ctx, const std::string& description, const std::optional<std::string>& user_prompt,
      const std::optional<std::string>& system_prompt) const override;
  // The schema: the 200 body read as one JSON string.
  Result<std::string> GenerateSchema(const Ctx& ctx, const std::string& description,
                                     const std::optional<std::string>& user_prompt,
                                     const std::optional<std::string>& system_prompt) const override;
  Result<GenerateUserPromptResult> GenerateUserPrompt(const Ctx& ctx, const std::string& description,
                                                      const std::optional<std::string>& user_prompt,
                                                      const std::optional<std::string>& system_prompt) const override;
};

// Thread-safe: no mutable state; the clients under it serve every task.
class WorkflowAssetClient : public WorkflowAssetClientInterface, PlatformClientBase {
 public:
  explicit WorkflowAssetClient(const platform_api::ClientWithResponses& client) : PlatformClientBase(client) {}
  // A video upload.
  Result<AssetUploadInfo> GetUploadURL(const Ctx& ctx, const std::string& file_name, const std::string& metadata,
                                       int64_t size_bytes) const override;
  // POST /v1/api/assets/upload-url; "get upload URL response missing
  // uploadUrl or assetId".
  Result<AssetUploadInfo> GetUploadURLForType(const Ctx& ctx, const std::string& file_name, const std::string& metadata,
                                              AssetType type, int64_t size_bytes) const override;
  // 404: "asset %s not found: asset not found" (ErrAssetNotFound).
  Result<std::string> GetDownloadURL(const Ctx& ctx, const std::string& asset_id) const override;
  // Any 2xx is success; 404 as above.
  Status DeleteAsset(const Ctx& ctx, const std::string& asset_id) const override;
};

// Thread-safe: no mutable state; the client under it serves every task.
class WorkflowClient : public WorkflowClientInterface,
                       public WorkflowGenerationClientInterface,
                       public WorkflowCRUDClientInterface,
                       PlatformClientBase {
 public:
  explicit WorkflowClient(const platform_api::ClientWithResponses& client) : PlatformClientBase(client) {}

  // POST /v1/api/workflows; the new id ("create workflow: ID is required"
  // without an ID, before any request).
  Result<std::string> CreateWorkflow(const Ctx& ctx, const Workflow& workflow) const;
  // A refusal (400 with a non-blank reason) is "generate workflow: platform
  // rejected..." carrying PlatformRejectionError.
  Result<GeneratedWorkflow> GenerateWorkflow(const Ctx& ctx, const std::string& user_prompt) const override;
  Result<GeneratedWorkflow> UpdateGeneratedWorkflow(const Ctx& ctx, const std::string& workflow_id,
                                                    const std::string& user_prompt) const override;
  // A 200 without a parsed list gives an empty list.
  Result<std::vector<Workflow>> GetWorkflows(const Ctx& ctx) const override;
  // 200 or 202; an empty 202 reads Status "accepted".
  Result<ExecuteWorkflowResult> ExecuteWorkflow(const Ctx& ctx, const std::string& workflow_id,
                                                const std::vector<std::string>& asset_ids) const override;
  // None (and no error) on 404.
  Result<std::optional<Workflow>> GetWorkflow(const Ctx& ctx, const std::string& workflow_id) const override;
  // PATCH /v1/api/workflows; 200 or 204. A trigger condition whose webhook
  // id is not a UUID fails the update before any request ("update workflow:
  // invalid webhook ID %q in trigger condition %d") rather than being left
  // out, which would drop the user's condition silently.
  Status UpdateWorkflow(const Ctx& ctx, const Workflow& workflow) const override;
  Status DeleteWorkflow(const Ctx& ctx, const std::string& workflow_id) const override;
};

// Thread-safe: no mutable state; the client under it serves every task.
class WorkflowConfigurationClient : public WorkflowConfigurationClientInterface, PlatformClientBase {
 public:
  explicit WorkflowConfigurationClient(const platform_api::ClientWithResponses& client) : PlatformClientBase(client) {}
  // 201 with the new id; 200, or 201 without one: "create configuration
  // succeeded (status %d) but response missing ID". SourcePrompt is never
  // sent.
  Result<std::string> Create(const Ctx& ctx, const WorkflowConfiguration& config) const override;
  // None (and no error) on 404.
  Result<std::optional<WorkflowConfiguration>> Get(const Ctx& ctx, const std::string& configuration_id) const override;
  Status Update(const Ctx& ctx, const WorkflowConfiguration& config) const override;
  Status Delete(const Ctx& ctx, const std::string& configuration_id) const override;
  Result<std::vector<WorkflowConfiguration>> List(const Ctx& ctx) const override;
};

}  // namespace brisol::clients
