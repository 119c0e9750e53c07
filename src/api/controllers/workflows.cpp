/*
 * Answers the HTTP requests for models, prompt tools, configurations, workflows, upload analysis,
 * recordings and assets. A handler checks its path, query or body, calls a client, repository or
 * service, and turns the outcome into a status and an encoded DTO; detail of an internal failure
 * goes to the log while the caller gets a fixed text. Workflows live on the platform, but hub
 * channels refer to them locally, so update and delete touch both sides in a deliberate order. The
 * upload path finds the file part inside a multipart body spooled to disk and streams it on from
 * there. The state the functions share is the media type table, built once on first use.
 */
#include "api/controllers/workflows.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <istream>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/dtos/dtos.h"
#include "api/respond.h"
#include "base/gotext.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "clients/errors.h"
#include "clients/platform_clients.h"
#include "logger/logger.h"
#include "models/date_bound.h"
#include "repositories/hub_channels_repository.h"
#include "services/support/app_config_service.h"
#include "services/uploads/result_service.h"
#include "services/uploads/workflow_asset_service.h"
#include "session/origin.h"
#include "session/session.h"

namespace brisol::controllers {

namespace {

constexpr std::string_view kModelsTag = "models_controller";
constexpr std::string_view kToolsTag = "tools_controller";
constexpr std::string_view kConfigTag = "config_controller";
constexpr std::string_view kWorkflowTag = "workflow_controller";
constexpr std::string_view kAnalyzeTag = "workflow_analyze_controller";

// Decodes the request body into `out`. On failure the 400 has already been sent and `out` is
// untouched, so the caller must return at once without writing a second response.
template <typename T>
bool BindBody(api::Context& c, std::string_view tag, T& out) {
  auto body = dtos::Decode<T>(c.Body());
  if (!body) {
    logger::Error(tag, "Invalid request body: {}", body.error().Message());
    api::RespondError(c, 400, "Invalid request body: " + body.error().Message());
    return false;
  }
  out = std::move(*body);
  return true;
}

// A workflow id must be a UUID before it reaches the platform.
bool CheckWorkflowID(api::Context& c) {
  if (IsUUIDText(c.Param("id"))) return true;
  api::RespondError(c, 400, "Invalid workflow ID format");
  return false;
}

// Passes the platform's own reason on to the caller as a 400, but only when the error holds a
// platform rejection. For other errors it sends nothing and returns false, which leaves the
// response to the caller.
bool RespondWithRejection(api::Context& c, const Error& err) {
  if (auto* r = As<clients::PlatformRejectionError>(err)) {
    api::RespondError(c, 400, r->Reason);
    return true;
  }
  return false;
}

dtos::ConfigurationResponseDTO ToConfigurationDTO(const clients::WorkflowConfiguration& w) {
  dtos::ConfigurationResponseDTO d;
  d.ID = w.ID;
  d.Name = w.Name;
  d.Prompt = w.Prompt;
  d.SourcePrompt = w.SourcePrompt;
  d.JSONSchema = w.JsonSchema;
  d.AIModelID = w.AiModelID;
  d.MaxTokens = w.MaxTokens;
  d.TopK = w.TopK;
  d.Temperature = w.Temperature;
  d.TopP = w.TopP;
  return d;
}

// What a create or an update asks for; a created configuration's source
// prompt is not sent.
clients::WorkflowConfiguration ToConfiguration(const dtos::ConfigurationFields& b, std::string id) {
  clients::WorkflowConfiguration w;
  // Create passes an empty id and fills it in from the platform's answer; update passes the id
  // taken from the body.
  w.ID = std::move(id);
  w.Name = b.Name;
  w.Prompt = b.Prompt;
  w.JsonSchema = b.JSONSchema;
  w.AiModelID = b.AIModelID;
  w.MaxTokens = b.MaxTokens;
  w.TopK = b.TopK;
  w.Temperature = b.Temperature;
  w.TopP = b.TopP;
  return w;
}

// The source prompt belongs to the configuration, not to the workflow, so the caller looks it up
// and hands it in; an empty string means none was found or looked up.
dtos::WorkflowResponseDTO ToWorkflowDTO(const clients::Workflow& w, std::string source_prompt) {
  dtos::WorkflowResponseDTO d;
  d.ID = w.ID;
  d.Name = w.Name;
  d.ConfigurationID = w.ConfigurationID;
  d.SourcePrompt = std::move(source_prompt);
  d.Ingest = {w.Ingest.Video, w.Ingest.Image, w.Ingest.Stream};
  // The two empty members are the notification title and body, which only the overload for
  // generated workflows fills in.
  for (const auto& t : w.TriggerConditions) d.TriggerConditions.push_back({t.Condition, t.WebhookID, {}, {}});
  return d;
}

// A generated workflow carries its webhook as a nested object, so the id, title and body are
// flattened into the trigger entry here. The prompt is the one the user just sent, so no
// configuration lookup is needed.
dtos::WorkflowResponseDTO ToWorkflowDTO(const clients::GeneratedWorkflow& w, std::string user_prompt) {
  dtos::WorkflowResponseDTO d;
  d.ID = w.ID;
  d.Name = w.Name;
  d.ConfigurationID = w.ConfigurationID;
  d.SourcePrompt = std::move(user_prompt);
  d.Ingest = {w.Ingest.Video, w.Ingest.Image, w.Ingest.Stream};
  for (const auto& t : w.TriggerConditions) {
    d.TriggerConditions.push_back({t.Condition, t.Webhook.ID, t.Webhook.Title, t.Webhook.Body});
  }
  return d;
}

}  // namespace

// Picks the accepted form by length alone: 32 bare hex digits, 36 with dashes, 38 with one
// enclosing character at each end, or 45 with a "urn:uuid:" prefix. Other lengths, the empty
// string among them, are refused. Hex digits may be in either case. The text is only checked, not
// normalised, so callers go on with the form they were given.
bool IsUUIDText(std::string_view s) {
  auto hex = [](std::string_view t) {
    for (char ch : t) {
      // The cast matters: isxdigit is undefined for a negative char, which a byte above 127 is
      // where char is signed.
      if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
    }
    return true;
  };
  auto dashed = [&](std::string_view t) {
    // The length test has to come first, because the index reads after it rely on 36 characters.
    // The dashes at 8, 13, 18 and 23 split the text into groups of 8, 4, 4, 4 and 12 digits.
    if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return false;
    return hex(t.substr(0, 8)) && hex(t.substr(9, 4)) && hex(t.substr(14, 4)) && hex(t.substr(19, 4)) &&
           hex(t.substr(24));
  };
  if (s.size() == 32) return hex(s);
  if (s.size() == 36) return dashed(s);
  if (s.size() == 38) return dashed(s.substr(1, 36));
  if (s.size() == 45) {
    // The prefix has 9 characters, and 9 + 36 = 45, so what follows it is exactly the dashed form.
    // It is lowered first so that "URN:UUID:" passes too.
    std::string prefix(s.substr(0, 9));
    for (auto& ch : prefix) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return prefix == "urn:uuid:" && dashed(s.substr(9));
  }
  return false;
}

// ---------------------------------------------------------------- models, tools

void ModelsController::HandleGetModels(api::Context& c) {
  auto models = client_->GetModels(c.RequestCtx());
  if (!models) {
    logger::Error(kModelsTag, "Failed to get models: {}", models.error().Message());
    return api::RespondError(c, 500, "Failed to get models");
  }
  std::vector<dtos::AIModelDTO> out;
  for (const auto& m : *models) {
    dtos::AIModelDTO d;
    d.ID = m.ID;
    d.Name = m.Name;
    d.Provider = m.Provider;
    d.Description = m.Description;
    d.Capabilities = m.Capabilities;
    d.SupportsImage = m.SupportsImage;
    d.SupportsStream = m.SupportsStream;
    d.SupportsVideo = m.SupportsVideo;
    d.MaxContextLength = m.MaxContextLength;
    out.push_back(std::move(d));
  }
  c.RawJSON(200, dtos::EncodeList(out));
}

void ToolsController::HandleGeneratePromptAndSchema(api::Context& c) {
  dtos::GenerateRequestDTO b;
  if (!BindBody(c, kToolsTag, b)) return;
  // The three generate handlers take the same request DTO and differ in the client call and in
  // which parts of its result they return.
  auto r = tools_client_->GeneratePromptAndSchema(c.RequestCtx(), b.Description, b.UserPrompt, b.SystemPrompt);
  if (!r) {
    logger::Error(kToolsTag, "Failed to generate prompt and schema: {}", r.error().Message());
    return api::RespondError(c, 500, "Failed to generate prompt and schema");
  }
  c.RawJSON(200,
            dtos::Encode(dtos::GeneratePromptAndSchemaResponseDTO{r->WorkflowName, r->UserPrompt, r->OutputSchema}));
}

void ToolsController::HandleGenerateSchema(api::Context& c) {
  dtos::GenerateRequestDTO b;
  if (!BindBody(c, kToolsTag, b)) return;
  auto r = tools_client_->GenerateSchema(c.RequestCtx(), b.Description, b.UserPrompt, b.SystemPrompt);
  if (!r) {
    logger::Error(kToolsTag, "Failed to generate schema: {}", r.error().Message());
    return api::RespondError(c, 500, "Failed to generate schema");
  }
  c.RawJSON(200, dtos::Encode(dtos::GenerateSchemaResponseDTO{*r}));
}

void ToolsController::HandleGenerateUserPrompt(api::Context& c) {
  dtos::GenerateRequestDTO b;
  if (!BindBody(c, kToolsTag, b)) return;
  auto r = tools_client_->GenerateUserPrompt(c.RequestCtx(), b.Description, b.UserPrompt, b.SystemPrompt);
  if (!r) {
    logger::Error(kToolsTag, "Failed to generate user prompt: {}", r.error().Message());
    return api::RespondError(c, 500, "Failed to generate user prompt");
  }
  c.RawJSON(200, dtos::Encode(dtos::GenerateUserPromptResponseDTO{r->WorkflowName, r->Prompt}));
}

// ---------------------------------------------------------------- configurations

void WorkflowConfigurationController::HandleCreateConfiguration(api::Context& c) {
  dtos::CreateConfigurationRequestDTO b;
  if (!BindBody(c, kConfigTag, b)) return;
  auto config = ToConfiguration(b, "");
  auto id = config_client_->Create(c.RequestCtx(), config);
  if (!id) {
    logger::Error(kConfigTag, "Failed to create configuration: {}", id.error().Message());
    return api::RespondError(c, 500, "Failed to create configuration");
  }
  // The answer is built from the request plus the new id, without reading the configuration back.
  // ToConfiguration sets no source prompt, so the one in this answer is left at its default.
  config.ID = *id;
  c.RawJSON(201, dtos::Encode(ToConfigurationDTO(config)));
}

void WorkflowConfigurationController::HandleGetConfigurations(api::Context& c) {
  auto list = config_client_->List(c.RequestCtx());
  if (!list) {
    logger::Error(kConfigTag, "Failed to list configurations: {}", list.error().Message());
    return api::RespondError(c, 500, "Failed to list configurations");
  }
  std::vector<dtos::ConfigurationResponseDTO> out;
  for (const auto& w : *list) out.push_back(ToConfigurationDTO(w));
  c.RawJSON(200, dtos::EncodeList(out));
}

void WorkflowConfigurationController::HandleGetConfiguration(api::Context& c) {
  const std::string& id = c.Param("id");
  auto got = config_client_->Get(c.RequestCtx(), id);
  if (!got) {
    logger::Error(kConfigTag, "Failed to get configuration {}: {}", id, got.error().Message());
    return api::RespondError(c, 500, "Failed to get configuration");
  }
  // The result has two layers: the outer one says whether the call worked (500 if not), the inner
  // one whether the configuration exists (404 if not). The outer must be tested before the inner
  // is read, and the DTO needs both unwrapped, hence the double dereference.
  if (!*got) return api::RespondError(c, 404, "Configuration not found");
  c.RawJSON(200, dtos::Encode(ToConfigurationDTO(**got)));
}

void WorkflowConfigurationController::HandleUpdateConfiguration(api::Context& c) {
  dtos::UpdateConfigurationRequestDTO b;
  if (!BindBody(c, kConfigTag, b)) return;
  // The configuration to change is named by the id in the body; no path parameter is read here.
  if (auto s = config_client_->Update(c.RequestCtx(), ToConfiguration(b, b.ID)); !s) {
    logger::Error(kConfigTag, "Failed to update configuration {}: {}", b.ID, s.error().Message());
    return api::RespondError(c, 500, "Failed to update configuration");
  }
  api::RespondSuccess(c, 200, "Configuration updated");
}

void WorkflowConfigurationController::HandleDeleteConfiguration(api::Context& c) {
  const std::string& id = c.Param("id");
  if (auto s = config_client_->Delete(c.RequestCtx(), id); !s) {
    logger::Error(kConfigTag, "Failed to delete configuration {}: {}", id, s.error().Message());
    return api::RespondError(c, 500, "Failed to delete configuration");
  }
  api::RespondSuccess(c, 200, "Configuration deleted");
}

// ---------------------------------------------------------------- workflows

std::map<std::string, std::string> WorkflowController::SourcePromptsByConfigID(const Ctx& ctx) {
  // Source prompts are an extra, so this lookup does not fail its caller: without a configuration
  // client, or when listing fails, the map comes back empty and the workflows are still shown,
  // with empty prompts.
  std::map<std::string, std::string> out;
  if (!deps_.ConfigClient) return out;
  auto list = deps_.ConfigClient->List(ctx);
  if (!list) {
    logger::Warning(kWorkflowTag, "Could not load configurations for source prompts: {}", list.error().Message());
    return out;
  }
  for (const auto& w : *list) {
    // Leaving out empty prompts changes nothing for the callers, since they treat a missing id as
    // an empty string.
    if (!w.SourcePrompt.empty()) out[w.ID] = w.SourcePrompt;
  }
  return out;
}

// Saves a channel with the change marked as the user's, whichever way it goes: through a
// transaction when there is a session, or by a direct repository update with the origin put on the
// context when there is none. The update and delete handlers both write channels through here, so
// the mark is not forgotten in either.
Status WorkflowController::SaveChannel(const Ctx& ctx, models::HubChannel& hc) {
  // A user's change: the synchronisation pushes it like any other.
  if (!deps_.Session)
    return deps_.HubChannelRepo->Update(session::WithOrigin(ctx, std::string(session::kOriginUser)), hc);
  // The repository must be given `tx`, not the outer `ctx`, so that its write belongs to this
  // transaction.
  return deps_.Session->Transaction(deps_.Session->WithUserOrigin(ctx),
                                    [&](const Ctx& tx) { return deps_.HubChannelRepo->Update(tx, hc); });
}

void WorkflowController::HandleCreateWorkflow(api::Context& c) {
  dtos::AICreateWorkflowRequestDTO b;
  if (!BindBody(c, kWorkflowTag, b)) return;
  // The AI service is optional; without it creation answers 500 after the body has been checked.
  if (!deps_.AIService) return api::RespondError(c, 500, "Failed to create workflow");
  auto r = deps_.AIService->CreateWorkflowFromPrompt(c.RequestCtx(), b.Description, b.HubChannelID);
  if (!r) {
    // The order runs from specific to general: no channel available gives 400, an unknown channel
    // 404, a platform refusal 400 with its reason, and whatever is left 500 with a fixed text. A
    // refusal is logged as a warning because it is an answer, not a breakdown.
    const Error& err = r.error();
    if (Is(err, ErrNoHubChannelAvailable)) return api::RespondError(c, 400, ErrNoHubChannelAvailable.Text());
    if (Is(err, ErrHubChannelNotFound)) return api::RespondError(c, 404, ErrHubChannelNotFound.Text());
    if (As<clients::PlatformRejectionError>(err)) {
      logger::Warning(kWorkflowTag, "Platform refused to create a workflow: {}", err.Message());
      // The test just above guarantees that this sends the response, so its return value needs no
      // check.
      RespondWithRejection(c, err);
      return;
    }
    logger::Error(kWorkflowTag, "Failed to create workflow: {}", err.Message());
    return api::RespondError(c, 500, "Failed to create workflow");
  }
  dtos::AICreateWorkflowResponseDTO d;
  d.WorkflowID = r->WorkflowID;
  d.Name = r->Name;
  d.Prompt = r->Prompt;
  d.Schema = r->Schema;
  for (const auto& t : r->TriggerConditions) {
    d.TriggerConditions.push_back({t.Condition, t.WebhookID, t.NotificationTitle, t.NotificationBody});
  }
  c.RawJSON(201, dtos::Encode(d));
}

void WorkflowController::HandleGetWorkflows(api::Context& c) {
  auto list = deps_.WorkflowClient->GetWorkflows(c.RequestCtx());
  if (!list) {
    logger::Error(kWorkflowTag, "Failed to get workflows: {}", list.error().Message());
    return api::RespondError(c, 500, "Failed to get workflows");
  }
  // One listing serves the whole loop, instead of a configuration request for each workflow.
  auto prompts = SourcePromptsByConfigID(c.RequestCtx());
  std::vector<dtos::WorkflowResponseDTO> out;
  for (const auto& w : *list) {
    auto it = prompts.find(w.ConfigurationID);
    out.push_back(ToWorkflowDTO(w, it == prompts.end() ? std::string() : it->second));
  }
  c.RawJSON(200, dtos::EncodeList(out));
}

void WorkflowController::HandleGetWorkflow(api::Context& c) {
  if (!CheckWorkflowID(c)) return;
  const std::string& id = c.Param("id");
  auto w = deps_.WorkflowClient->GetWorkflow(c.RequestCtx(), id);
  if (!w) {
    logger::Error(kWorkflowTag, "Failed to get workflow {}: {}", id, w.error().Message());
    return api::RespondError(c, 500, "Failed to get workflow");
  }
  if (!*w) return api::RespondError(c, 404, "Workflow not found");
  // Reads the same full map as the list handler, so a failed configuration lookup costs only the
  // prompt and not the workflow.
  auto prompts = SourcePromptsByConfigID(c.RequestCtx());
  auto it = prompts.find((*w)->ConfigurationID);
  c.RawJSON(200, dtos::Encode(ToWorkflowDTO(**w, it == prompts.end() ? std::string() : it->second)));
}

void WorkflowController::HandleUpdateWorkflow(api::Context& c) {
  if (!CheckWorkflowID(c)) return;
  const std::string id = c.Param("id");
  dtos::UpdateWorkflowRequestDTO b;
  if (!BindBody(c, kWorkflowTag, b)) return;
  // Every member is optional; a body with none would change nothing.
  if (!b.Name && !b.Ingest && !b.HubChannelID) {
    return api::RespondError(c, 400, "Invalid request body: give at least one of name, ingest, hubChannelId");
  }
  // The workflow is read first because the update sends a whole workflow, while the body may name
  // only some members. This read also gives the 404 for an unknown id before anything is written.
  auto got = deps_.WorkflowClient->GetWorkflow(c.RequestCtx(), id);
  if (!got) {
    logger::Error(kWorkflowTag, "Failed to get workflow {} for update: {}", id, got.error().Message());
    return api::RespondError(c, 500, "Failed to get workflow for update");
  }
  if (!*got) return api::RespondError(c, 404, "Workflow not found");
  // Starts from a copy of the stored workflow and lays the given members over it, so the
  // configuration id and trigger conditions go back as they were. With only a name in the body,
  // for example, the ingest flags keep their stored values. The id comes from the path.
  clients::Workflow w = **got;
  w.ID = id;
  if (b.Name) w.Name = *b.Name;
  if (b.Ingest) w.Ingest = {b.Ingest->Video, b.Ingest->Image, b.Ingest->Stream};
  // The channel is loaded and checked before the platform is updated, so an unknown or already
  // taken channel is refused with nothing changed on either side. An empty optional means that no
  // assignment was asked for.
  std::optional<models::HubChannel> channel;
  if (b.HubChannelID) {
    auto hc = deps_.HubChannelRepo->GetByID(c.RequestCtx(), *b.HubChannelID);
    if (!hc) return api::RespondError(c, 404, "Hub channel not found");
    // An empty workflow id means the channel is free. A channel that already has this same
    // workflow passes too, so repeating a request is no conflict.
    if (!hc->ExternalWorkflowId.empty() && hc->ExternalWorkflowId != id) {
      return api::RespondError(c, 400, "Hub channel already has a different workflow assigned");
    }
    channel = std::move(*hc);
  }
  if (auto s = deps_.WorkflowClient->UpdateWorkflow(c.RequestCtx(), w); !s) {
    logger::Error(kWorkflowTag, "Failed to update workflow {}: {}", id, s.error().Message());
    return api::RespondError(c, 500, "Failed to update workflow");
  }
  // A channel already linked to this workflow is not written again. A new link comes only after
  // the platform has accepted the update.
  if (channel && channel->ExternalWorkflowId != id) {
    // The video flag is read from the merged workflow: the body's value if it gave ingest,
    // otherwise the stored one.
    channel->LinkAnalysis(id, w.Ingest.Video);
    if (auto s = SaveChannel(c.RequestCtx(), *channel); !s) {
      logger::Error(kWorkflowTag, "Failed to assign workflow to hub channel: {}", s.error().Message());
      return api::RespondError(c, 500, "Failed to assign workflow to hub channel");
    }
  }
  // The source prompt is left empty here; this handler does not look up the configurations.
  c.RawJSON(200, dtos::Encode(ToWorkflowDTO(w, {})));
}

void WorkflowController::HandleRegenerateWorkflow(api::Context& c) {
  if (!CheckWorkflowID(c)) return;
  const std::string id = c.Param("id");
  auto b = dtos::Decode<dtos::RegenerateWorkflowRequestDTO>(c.Body());
  if (!b) {
    logger::Error(kWorkflowTag, "Invalid request body: {}", b.error().Message());
    return api::RespondError(c, 400, "Invalid request body: " + b.error().Message());
  }
  // Stays true only while each character so far is white space, so an empty prompt counts as blank
  // as well. For " a " it goes true, false, false: once a visible character is seen, later spaces
  // cannot turn it back.
  bool blank = true;
  for (char ch : b->UserPrompt) blank = blank && std::isspace(static_cast<unsigned char>(ch));
  if (blank) return api::RespondError(c, 400, "Description is required");
  auto r = deps_.WorkflowClient->UpdateGeneratedWorkflow(c.RequestCtx(), id, b->UserPrompt);
  if (!r) {
    // A refusal, such as a prompt the platform will not accept, goes back as a 400 with the
    // platform's reason; other failures become a 500.
    if (As<clients::PlatformRejectionError>(r.error())) {
      logger::Warning(kWorkflowTag, "Platform refused to regenerate workflow {}: {}", id, r.error().Message());
      RespondWithRejection(c, r.error());
      return;
    }
    logger::Error(kWorkflowTag, "Failed to regenerate workflow {}: {}", id, r.error().Message());
    return api::RespondError(c, 500, "Failed to regenerate workflow");
  }
  c.RawJSON(200, dtos::Encode(ToWorkflowDTO(*r, b->UserPrompt)));
}

void WorkflowController::HandleDeleteWorkflow(api::Context& c) {
  if (!CheckWorkflowID(c)) return;
  const std::string id = c.Param("id");
  // Local links are cleared before the platform is asked to delete. If finding or saving a channel
  // fails, the handler stops there, so the workflow is not deleted while a channel still refers to
  // it. Channels saved earlier in the loop stay unlinked.
  auto linked = deps_.HubChannelRepo->FindAllByExternalWorkflowId(c.RequestCtx(), id);
  if (!linked) {
    logger::Error(kWorkflowTag, "Failed to find hub channels for workflow {}: {}", id, linked.error().Message());
    return api::RespondError(c, 500, "Failed to find hub channels for workflow");
  }
  for (auto& hc : *linked) {
    hc.UnlinkAnalysis();
    if (auto s = SaveChannel(c.RequestCtx(), hc); !s) {
      logger::Error(kWorkflowTag, "Failed to clear workflow {} from hub channel {}: {}", id, hc.ID,
                    s.error().Message());
      return api::RespondError(c, 500, "Failed to clear hub channel workflow assignment");
    }
  }
  if (auto s = deps_.WorkflowClient->DeleteWorkflow(c.RequestCtx(), id); !s) {
    logger::Warning(kWorkflowTag, "Failed to delete workflow {} from platform (local cleared): {}", id,
                    s.error().Message());
    // A workflow the platform no longer has is deleted all the same.
    auto still = deps_.WorkflowClient->GetWorkflow(c.RequestCtx(), id);
    // Only a lookup that works and finds nothing proves that the workflow is gone, and then the
    // request counts as done. If the lookup fails or still finds it, the answer is 502, which
    // tells the caller that the local half was carried out.
    if (!still || *still) {
      return api::RespondError(c, 502, "Workflow unlinked locally; deleting it on the platform failed");
    }
  }
  api::RespondSuccess(c, 200, "Workflow deleted");
}

// ---------------------------------------------------------------- media types

namespace {

// Builds the table of extensions on the first call and keeps it for the life of the process;
// initialisation of a local static is thread-safe, so request threads may race to it. Later edits
// to the system file are not seen. If the file cannot be opened, the first getline fails and the
// table is simply empty.
const std::unordered_map<std::string, std::string>& SystemMediaTypes() {
  static const auto table = [] {
    std::unordered_map<std::string, std::string> m;
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      // A line holds a type followed by its extensions: "image/jpeg jpeg jpg" adds two entries,
      // and a type with no extension adds none. As emplace does not overwrite, the first type
      // listed for an extension wins.
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string type;
      std::string ext;
      if (!(words >> type)) continue;
      while (words >> ext) m.emplace(ToLower(ext), type);
    }
    return m;
  }();
  return table;
}

}  // namespace

// Looks up the lowered text after the last dot, without the dot: "Clip.MP4" is looked up as "mp4".
// Returns an empty string when there is no extension or no table knows it, so the caller must
// supply its own default.
std::string MediaTypeByExtension(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  // A slash after the last dot means that the dot belongs to a directory: "dir.v1/clip" has no
  // extension.
  if (dot == std::string_view::npos || file_name.find('/', dot) != std::string_view::npos) return {};
  const std::string ext = ToLower(file_name.substr(dot + 1));
  if (ext.empty()) return {};
  // The system's table is asked first, so the host's configuration can override the built-in
  // types. Those cover common image and video files where the host has no entry.
  const auto& sys = SystemMediaTypes();
  if (auto it = sys.find(ext); it != sys.end()) return it->second;
  static const std::unordered_map<std::string, std::string> kBuiltIn = {
      {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"}, {"png", "image/png"},       {"gif", "image/gif"},
      {"webp", "image/webp"},      {"bmp", "image/bmp"},   {"heic", "image/heic"},     {"tif", "image/tiff"},
      {"tiff", "image/tiff"},      {"mp4", "video/mp4"},   {"m4v", "video/x-m4v"},     {"mov", "video/quicktime"},
      {"mkv", "video/x-matroska"}, {"webm", "video/webm"}, {"avi", "video/x-msvideo"}, {"ts", "video/mp2t"},
  };
  if (auto it = kBuiltIn.find(ext); it != kBuiltIn.end()) return it->second;
  return {};
}

// ---------------------------------------------------------------- analysis upload

namespace {

// Reads [offset, offset + length) of an open file.
class RangeBuf : public std::streambuf {
 public:
  // The descriptor is borrowed: it must stay open as long as this buffer is read, and it is not
  // closed here.
  RangeBuf(int fd, int64_t offset, int64_t length) : fd_(fd), pos_(offset), end_(offset + length) {}

 protected:
  // The stream calls this when its buffer has been used up. It refills from the file at `pos_` and
  // never reads at or beyond `end_`, so the delimiter after the file part does not leak into the
  // content.
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (pos_ >= end_) return traits_type::eof();
    // Asks for a full buffer or what is left, whichever is smaller. A part of 100000 bytes is read
    // as 65536 and then 34464.
    const auto want = static_cast<size_t>(std::min<int64_t>(sizeof buf_, end_ - pos_));
    ssize_t n;
    do {
      // pread takes its own offset and leaves the descriptor's position alone, so this does not
      // depend on earlier reads. A read interrupted by a signal is tried again.
      n = ::pread(fd_, buf_, want, pos_);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return traits_type::eof();
    // Advances by what was really read, so a short read loses nothing: the next refill goes on
    // from there.
    pos_ += n;
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  int fd_;
  int64_t pos_;
  int64_t end_;
  char buf_[1 << 16];
};

// Describes the file's content, not its surroundings: `Offset` counts from the start of the spool
// file, and `Length` leaves out the part's headers and the line break before the next delimiter.
struct FilePart {
  std::string FileName;
  std::string ContentType;
  int64_t Offset = 0;
  int64_t Length = 0;
};

// Only the header's side is lowered, so `name` must be given in lower case. A parameter that is
// present but empty returns an empty string, which differs from nullopt for an absent one. Text
// before the first ';', such as "form-data", is never taken for a parameter.
std::optional<std::string> HeaderParam(std::string_view header, std::string_view name) {
  // name="value" or name=value, after a ';'.
  size_t pos = 0;
  while ((pos = header.find(';', pos)) != std::string_view::npos) {
    ++pos;
    while (pos < header.size() && header[pos] == ' ') ++pos;
    // The comparison starts right after the ';' and its spaces, so "name" does not match the end
    // of "filename". Requiring '=' next keeps it from matching a longer parameter that merely
    // begins the same way.
    if (ToLower(header.substr(pos, name.size())) != name || pos + name.size() >= header.size() ||
        header[pos + name.size()] != '=') {
      continue;
    }
    size_t v = pos + name.size() + 1;
    if (v < header.size() && header[v] == '"') {
      std::string out;
      for (++v; v < header.size() && header[v] != '"'; ++v) {
        // A backslash is dropped and the character after it is taken as it is, so an escaped quote
        // becomes part of the value and does not end it.
        if (header[v] == '\\' && v + 1 < header.size()) ++v;
        out.push_back(header[v]);
      }
      return out;
    }
    auto e = header.find(';', v);
    return std::string(header.substr(v, e == std::string_view::npos ? std::string_view::npos : e - v));
  }
  return std::nullopt;
}

// Finds the part named "file" (with a file name) of a multipart body held in
// the file `fd` of `size` bytes, reading it in pieces.
Result<FilePart> FindFilePart(int fd, int64_t size, const std::string& boundary) {
  // The line break before the dashes belongs to the delimiter, not to the content in front of it.
  // Including it here is what keeps it out of the file's bytes.
  const std::string delim = "\r\n--" + boundary;
  // Every delimiter's position (the body may start with "--boundary").
  std::vector<int64_t> marks;
  {
    std::string head(boundary.size() + 2, '\0');
    if (::pread(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) && head == "--" + boundary) {
      // A delimiter at the very start has no line break before it, so it is recorded as if one
      // stood just ahead of the file. With boundary "X" the delimiter has 5 bytes, and -2 + 5 = 3
      // is the offset right after "--X", the same sum as for other marks.
      marks.push_back(-2);
    }
    // `window` holds the tail of the previous piece plus the new one, and `window_start` is the
    // file offset of its first byte. Matches are turned into file offsets with it, so the two must
    // change together.
    std::string window;
    int64_t window_start = 0;
    std::vector<char> chunk(1 << 20);
    int64_t pos = 0;
    while (pos < size) {
      ssize_t n = ::pread(fd, chunk.data(), chunk.size(), pos);
      if (n < 0 && errno == EINTR) continue;
      // Reading nothing before `size` is reached means the file is shorter than stated, so it
      // fails like a read error instead of looping forever.
      if (n <= 0) return Unexpected(Error("reading the upload failed"));
      window.append(chunk.data(), static_cast<size_t>(n));
      pos += n;
      size_t from = 0;
      while (true) {
        auto at = window.find(delim, from);
        if (at == std::string::npos) break;
        marks.push_back(window_start + static_cast<int64_t>(at));
        from = at + delim.size();
      }
      // Keep what could start a delimiter cut by the piece's end.
      const size_t keep = std::min(window.size(), delim.size() - 1);
      // The tail kept is one byte shorter than a delimiter, so a delimiter already recorded cannot
      // be found in it again. With a 5-byte delimiter and a first piece of 1048576 bytes, 4 bytes
      // stay and `window_start` becomes 1048572.
      window_start += static_cast<int64_t>(window.size() - keep);
      window.erase(0, window.size() - keep);
    }
  }
  // A part lies between two marks, so fewer than two hold none. The closing "--boundary--" also
  // begins with the delimiter and provides the end of the last part.
  if (marks.size() < 2) return Unexpected(Error("multipart: NextPart: EOF"));
  for (size_t i = 0; i + 1 < marks.size(); ++i) {
    const int64_t part_start = marks[i] + static_cast<int64_t>(delim.size());
    // The headers must fit in this many bytes after the delimiter. The read may run on into the
    // content or even into later parts, which the length check further down allows for.
    std::string head(16384, '\0');
    ssize_t n = ::pread(fd, head.data(), head.size(), part_start);
    if (n <= 0) break;
    head.resize(static_cast<size_t>(n));
    // A delimiter that opens a part is followed by a line break. One followed by anything else,
    // such as the "--" of the closing form, is passed over.
    if (!head.starts_with("\r\n")) continue;
    auto end = head.find("\r\n\r\n");
    if (end == std::string::npos) return Unexpected(Error("multipart: header too long"));
    // `end` is the index in `head` of the break before the blank line. The view starts after the
    // first break and runs to `end` + 2, so the last header line keeps its break and the loop
    // stops exactly at the end. A part without headers has `end` 0 and gives an empty view.
    std::string_view headers(head.data() + 2, end - 2 + 2);
    std::string disposition;
    std::string type;
    size_t p = 0;
    while (p < headers.size()) {
      auto e = headers.find("\r\n", p);
      if (e == std::string_view::npos) e = headers.size();
      auto line = headers.substr(p, e - p);
      auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        auto key = ToLower(line.substr(0, colon));
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (key == "content-disposition") disposition = std::string(value);
        if (key == "content-type") type = std::string(value);
      }
      p = e + 2;
    }
    // An absent name compares unequal to "file", so such parts are skipped along with the other
    // fields.
    if (HeaderParam(disposition, "name") != "file") continue;
    auto name = HeaderParam(disposition, "filename");
    // A field called "file" without a file name is an ordinary form value, so the search goes on
    // to the next part.
    if (!name) continue;
    FilePart part;
    part.FileName = *name;
    part.ContentType = type;
    // For the body "--X\r\nA: b\r\n\r\nhi\r\n--X--" the part starts at 3 and `end` is 6, so the
    // content starts at 3 + 6 + 4 = 13, the 4 being the two line breaks. The next mark is at 15,
    // which gives a length of 2: "hi".
    part.Offset = part_start + static_cast<int64_t>(end) + 4;
    part.Length = marks[i + 1] - part.Offset;
    // Negative when a part has no blank line of its own and the search found one beyond the next
    // delimiter.
    if (part.Length < 0) return Unexpected(Error("multipart: malformed part"));
    return part;
  }
  return Unexpected(Error("http: no such file"));
}

// Returns the boundary only for a content type that begins with multipart/form-data, in either
// case, and has a boundary of 1 to 70 characters, 70 being the limit RFC 2046 sets. Without a ';'
// the whole text is compared, and the missing parameter then gives nullopt.
std::optional<std::string> Boundary(std::string_view content_type) {
  auto semi = content_type.find(';');
  if (ToLower(content_type.substr(0, semi)).find("multipart/form-data") != 0) return std::nullopt;
  auto b = HeaderParam(content_type, "boundary");
  if (!b || b->empty() || b->size() > 70) return std::nullopt;
  return b;
}

}  // namespace

void WorkflowAnalyzeController::HandleAnalyze(api::Context& c) {
  if (!CheckWorkflowID(c)) return;
  const std::string id = c.Param("id");
  // The body lies in a private spool file that goes when the request ends.
  const std::string spool = c.BodyFile();
  // Releases the spool file on each way out of the handler. It is declared before the guard that
  // closes the descriptor, and locals are destroyed in reverse order, so the file is closed before
  // it is released.
  struct Drop {
    api::Context& c;
    ~Drop() { c.ReleaseBodyFile(); }
  } drop{c};
  // Problems with the form itself are reported through this one 400 text with a reason; trouble
  // opening the spool file is the server's and gives a 500.
  auto missing = [&](std::string_view reason) {
    api::RespondError(c, 400, fmt::format("Missing multipart file field 'file': {}", reason));
  };
  auto boundary = Boundary(c.Header("Content-Type"));
  if (!boundary) return missing("request Content-Type isn't multipart/form-data");
  if (spool.empty()) return missing("no request body");
  const int fd = ::open(spool.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    logger::Error(kAnalyzeTag, "open uploaded file: {}", std::strerror(errno));
    return api::RespondError(c, 500, "Failed to read uploaded file");
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Starts zeroed, so without a size from fstat the scan reads no pieces, finds fewer than two
  // delimiters and the request ends in a 400.
  struct stat st{};
  ::fstat(fd, &st);
  auto part = FindFilePart(fd, st.st_size, *boundary);
  if (!part) return missing(part.error().Message());
  if (part->Length <= 0) return api::RespondError(c, 400, "Uploaded file must not be empty");
  std::string type = part->ContentType;
  // A specific type sent by the client is kept. A missing or generic one is replaced by the type
  // of the file's extension if that is known, and the generic type is the last resort, so the
  // service never gets an empty one.
  if (type.empty() || type == "application/octet-stream") {
    if (auto by_ext = MediaTypeByExtension(part->FileName); !by_ext.empty()) type = by_ext;
  }
  if (type.empty()) type = "application/octet-stream";
  nlohmann::ordered_json meta;
  meta["source"] = "cli-analyze";
  meta["workflowId"] = id;
  // The content is streamed from the spool file in pieces, so a large video is never held in
  // memory whole. The stream uses the buffer and the buffer uses the descriptor, so the order of
  // these declarations matters for their destruction.
  RangeBuf buf(fd, part->Offset, part->Length);
  std::istream in(&buf);
  auto r = analyze_service_->AnalyzeUpload(c.RequestCtx(), id, part->FileName, type, meta.dump(), in, part->Length);
  if (!r) {
    logger::Error(kAnalyzeTag, "analyze upload failed: {}", r.error().Message());
    return api::RespondError(c, 500, "Failed to analyze upload");
  }
  c.RawJSON(201, dtos::Encode(dtos::AnalyzeWorkflowResponseDTO{r->AssetID, r->SessionID, r->Status}));
}

// ---------------------------------------------------------------- results

namespace {

// All values of a query parameter, decoded, in order.
std::vector<std::string> QueryAll(const api::Context& c, std::string_view key) {
  // Collects repeated parameters: "cameraId=a&x=1&cameraId=b" gives "a" and "b". Keys are decoded
  // before they are compared, and a pair whose key or value does not decode is skipped. A key
  // without '=' counts as having an empty value, which the recordings handler then refuses as an
  // invalid id.
  std::vector<std::string> out;
  std::string_view q = c.RawQuery();
  while (!q.empty()) {
    auto amp = q.find('&');
    auto pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    auto eq = pair.find('=');
    auto k = api::QueryUnescape(pair.substr(0, eq));
    if (!k || *k != key) continue;
    auto v = api::QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (v) out.push_back(*v);
  }
  return out;
}

// Accepts an optional sign and decimal digits, and returns a value from 1 to the largest int, or
// nothing. "+5" gives 5; "", "+", "0", "-5", "5a" and " 5" give nothing.
std::optional<int> PositiveInt(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i >= s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
    v = v * 10 + (s[i] - '0');
    // Checked after each digit, so `v` never grows past ten times the largest int plus 9, which 64
    // bits hold easily. However long the input is, the sum cannot overflow.
    if (v > std::numeric_limits<int>::max()) return std::nullopt;
  }
  if (neg || v < 1) return std::nullopt;
  return static_cast<int>(v);
}

}  // namespace

void ResultController::HandleGetRecordingsPaged(api::Context& c) {
  constexpr std::string_view tag = "result_controller";
  const std::string page_number = c.Query("pageNumber");
  const std::string page_size = c.Query("pageSize");
  if (page_number.empty() || page_size.empty()) {
    logger::Error(tag, "Missing required query parameters");
    return api::RespondError(c, 400, "Missing required query parameters: pageNumber, pageSize");
  }
  auto number = PositiveInt(page_number);
  if (!number) {
    logger::Error(tag, "Invalid pageNumber: {}", page_number);
    return api::RespondError(c, 400, "Invalid pageNumber parameter");
  }
  auto size = PositiveInt(page_size);
  if (!size) {
    logger::Error(tag, "Invalid pageSize: {}", page_size);
    return api::RespondError(c, 400, "Invalid pageSize parameter");
  }
  // Decides how the date bounds below are read. Without a config service, or when the config
  // cannot be read, the 24-hour form is assumed and the request goes on.
  bool twelve = false;
  if (app_config_service_) {
    if (auto cfg = app_config_service_->GetConfig(c.RequestCtx()); cfg) {
      twelve = cfg->TimeFormat == "12h";
    } else {
      logger::Warning(tag, "Failed to get config, defaulting to 24h format: {}", cfg.error().Message());
    }
  }
  // An absent bound and an unreadable one both mean no limit on that side; the unreadable one is
  // only logged, so a bad date widens the result instead of failing the request. The flag tells
  // the parser which end of the range is wanted: false for `dateFrom`, true for `dateTo`.
  auto bound = [&](std::string_view key, bool end_of_day) -> std::optional<int64_t> {
    const std::string text = c.Query(key);
    if (text.empty()) return std::nullopt;
    auto v = models::ParseDateBound(text, twelve, end_of_day);
    if (!v) logger::Warning(tag, "Invalid {} format, skipping: parsing time {}", key, GoQuote(text));
    return v;
  };
  const auto from = bound("dateFrom", false);
  const auto to = bound("dateTo", true);
  const std::string hub_channel = c.Query("hubChannelId");
  const std::string workflow = c.Query("workflowId");
  const std::string asset = c.Query("assetId");
  // The pairs hold references to the strings above, so no value is copied. An empty value means
  // the filter was not given and is not checked.
  for (const auto& [name, value] : {std::pair<std::string_view, const std::string&>{"hubChannelId", hub_channel},
                                    {"workflowId", workflow},
                                    {"assetId", asset}}) {
    if (!value.empty() && !IsUUIDText(value)) return api::RespondError(c, 400, fmt::format("Invalid {} format", name));
  }
  auto cameras = QueryAll(c, "cameraId");
  for (const auto& id : cameras) {
    if (!IsUUIDText(id)) return api::RespondError(c, 400, "Invalid cameraId format");
  }
  // The hub channel joins the camera ids as one more entry of the same filter, already checked
  // above.
  if (!hub_channel.empty()) cameras.push_back(hub_channel);
  // Stays empty when no status was given, so the service can tell that apart from a status to
  // filter by.
  std::optional<std::string> status;
  if (auto s = c.Query("status"); !s.empty()) status = s;
  auto page =
      result_service_->GetResultsPaged(c.RequestCtx(), *number, *size, from, to, cameras, workflow, asset, status);
  if (!page) {
    // The service refuses this combination itself. It is the caller's mistake, so it becomes a 400
    // with a code of its own that a client can test for.
    if (Is(page.error(), services::kWorkflowWithCameraFilter)) {
      return api::RespondError(c, 400, "workflowId cannot be combined with cameraId or hubChannelId filters",
                               "invalid_filter");
    }
    logger::Error(tag, "Failed to get recordings paged: {}", page.error().Message());
    return api::RespondError(c, 500, "Failed to get recordings");
  }
  // The service returns the body as finished JSON, and an empty string is not a JSON document, so
  // it is treated as a failure and not as a page without results.
  if (page->empty()) {
    logger::Error(tag, "Failed to get recordings");
    return api::RespondError(c, 500, "Failed to get recordings");
  }
  c.Data(200, "application/json", std::move(*page));
}

// ---------------------------------------------------------------- assets

void AssetController::HandleGetDownloadURL(api::Context& c) {
  constexpr std::string_view tag = "asset_controller";
  const std::string id = c.Query("assetId");
  if (id.empty()) {
    logger::Error(tag, "Missing required query parameter: assetId");
    return api::RespondError(c, 400, "Missing required query parameter: assetId");
  }
  // Checked before the service is called, so a malformed id gives a 400 and not a failed lookup.
  if (!IsUUIDText(id)) return api::RespondError(c, 400, "Invalid asset ID format");
  auto url = asset_service_->GetDownloadURL(c.RequestCtx(), id);
  if (!url) {
    logger::Error(tag, "Failed to get download URL: {}", url.error().Message());
    // Only the service's own not-found error becomes a 404; other failures stay a 500 so that a
    // caller does not take an outage for a missing asset.
    if (Is(url.error(), services::ErrWorkflowAssetNotFound)) return api::RespondError(c, 404, "Asset not found");
    return api::RespondError(c, 500, "Failed to get download URL");
  }
  // The URL is sent as bare text, not as a JSON string, so clients must use the body as it is.
  c.Data(200, "text/plain; charset=utf-8", std::move(*url));
}

void AssetController::HandleDeleteAsset(api::Context& c) {
  const std::string& id = c.Param("assetId");
  if (id.empty()) return api::RespondError(c, 400, "Missing required path parameter: assetId");
  if (!IsUUIDText(id)) return api::RespondError(c, 400, "Invalid asset ID format");
  if (auto s = asset_service_->DeleteAsset(c.RequestCtx(), id); !s) {
    logger::Error("asset_controller", "Failed to delete asset: {}", s.error().Message());
    // Deleting an unknown asset is reported as a 404, not as success, unlike deleting a workflow
    // that the platform no longer has.
    if (Is(s.error(), services::ErrWorkflowAssetNotFound)) return api::RespondError(c, 404, "Asset not found");
    return api::RespondError(c, 500, "Failed to delete asset");
  }
  api::RespondSuccess(c, 200, "Asset deleted successfully");
}

}  // namespace brisol::controllers
