// The AI workflow routes: the platform's models, the prompt tools,
// workflow configurations, workflows (create from a description, list,
// read, edit with a hub channel link, regenerate, delete with the links)
// and the analysis of an uploaded file; and the results and assets routes:
// one page of analysis results passed through as the platform sent it, an
// asset's download address and its deletion.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "api/router.h"
#include "base/ctx.h"
#include "base/error.h"
#include "models/records.h"
#include "services/account/ai_workflow_service.h"

namespace brisol::clients {
class ModelsClientInterface;
class ToolsClientInterface;
class WorkflowConfigurationClientInterface;
class WorkflowConfigurationReaderInterface;
class WorkflowCRUDClientInterface;
}  // namespace brisol::clients
namespace brisol::repositories {
class HubChannelsRepository;
}
namespace brisol::session {
class Session;
}
namespace brisol::services {
class WorkflowAnalyzeServiceInterface;
class ResultServiceInterface;
class AppConfigServiceInterface;
class WorkflowAssetServiceInterface;
}  // namespace brisol::services

namespace brisol::controllers {

// The workflow created from a description comes from the AI workflow
// service: its errors ErrHubChannelNotFound and ErrNoHubChannelAvailable
// (found by Is), or a platform refusal carrying
// clients::PlatformRejectionError.
using services::AIWorkflowResult;
using services::AIWorkflowServiceInterface;
using services::AIWorkflowTrigger;
using services::ErrHubChannelNotFound;
using services::ErrNoHubChannelAvailable;

// The media type of a file name's extension: /etc/mime.types first, then
// a built-in table of common picture and video types; empty when unknown.
std::string MediaTypeByExtension(std::string_view file_name);

// The largest analysed upload (the whole request body).
inline constexpr size_t kMaxAnalyzeBody = size_t{512} << 20;

// Thread-safe: no state of its own beyond its services; handlers run on any request thread.
class ModelsController {
 public:
  explicit ModelsController(const clients::ModelsClientInterface* client) : client_(client) {}
  void HandleGetModels(api::Context& c);

 private:
  const clients::ModelsClientInterface* client_;
};

// Thread-safe: no state of its own beyond its services; handlers run on any request thread.
class ToolsController {
 public:
  explicit ToolsController(const clients::ToolsClientInterface* client) : tools_client_(client) {}
  void HandleGeneratePromptAndSchema(api::Context& c);
  void HandleGenerateSchema(api::Context& c);
  void HandleGenerateUserPrompt(api::Context& c);

 private:
  const clients::ToolsClientInterface* tools_client_;
};

// Thread-safe: no state of its own beyond its services; handlers run on any request thread.
class WorkflowConfigurationController {
 public:
  explicit WorkflowConfigurationController(const clients::WorkflowConfigurationClientInterface* client)
      : config_client_(client) {}
  void HandleCreateConfiguration(api::Context& c);
  void HandleGetConfigurations(api::Context& c);
  void HandleGetConfiguration(api::Context& c);
  void HandleUpdateConfiguration(api::Context& c);
  void HandleDeleteConfiguration(api::Context& c);

 private:
  const clients::WorkflowConfigurationClientInterface* config_client_;
};

struct WorkflowControllerDeps {
  AIWorkflowServiceInterface* AIService = nullptr;  // may be null: POST answers 500
  const clients::WorkflowCRUDClientInterface* WorkflowClient = nullptr;
  const clients::WorkflowConfigurationReaderInterface* ConfigClient = nullptr;  // may be null
  repositories::HubChannelsRepository* HubChannelRepo = nullptr;
  // Link writes run in a unit of work with the origin "user".
  session::Session* Session = nullptr;
};

// Thread-safe: no state of its own beyond its services; handlers run on any request thread.
class WorkflowController {
 public:
  explicit WorkflowController(WorkflowControllerDeps deps) : deps_(deps) {}
  void HandleCreateWorkflow(api::Context& c);
  void HandleGetWorkflows(api::Context& c);
  void HandleGetWorkflow(api::Context& c);
  void HandleUpdateWorkflow(api::Context& c);
  void HandleRegenerateWorkflow(api::Context& c);
  void HandleDeleteWorkflow(api::Context& c);

 private:
  std::map<std::string, std::string> SourcePromptsByConfigID(const Ctx& ctx);
  Status SaveChannel(const Ctx& ctx, models::HubChannel& hc);
  WorkflowControllerDeps deps_;
};

// Thread-safe: no state of its own beyond its services; handlers run on any request thread.
class WorkflowAnalyzeController {
 public:
  explicit WorkflowAnalyzeController(services::WorkflowAnalyzeServiceInterface* s) : analyze_service_(s) {}
  void HandleAnalyze(api::Context& c);

 private:
  services::WorkflowAnalyzeServiceInterface* analyze_service_;
};

// Thread-safe: no state of its own beyond its services; handlers run on any request thread.
class ResultController {
 public:
  ResultController(services::ResultServiceInterface* results, services::AppConfigServiceInterface* app_config)
      : result_service_(results), app_config_service_(app_config) {}
  void HandleGetRecordingsPaged(api::Context& c);

 private:
  services::ResultServiceInterface* result_service_;
  services::AppConfigServiceInterface* app_config_service_;
};

// Thread-safe: no state of its own beyond its services; handlers run on any request thread.
class AssetController {
 public:
  explicit AssetController(services::WorkflowAssetServiceInterface* s) : asset_service_(s) {}
  void HandleGetDownloadURL(api::Context& c);
  void HandleDeleteAsset(api::Context& c);

 private:
  services::WorkflowAssetServiceInterface* asset_service_;
};

// A UUID in any of its text forms: 36 characters, the same in braces (any
// one character each side), behind "urn:uuid:", or 32 hexadecimal digits.
bool IsUUIDText(std::string_view s);

}  // namespace brisol::controllers
