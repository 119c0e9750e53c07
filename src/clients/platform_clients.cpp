/*
 * Wraps the platform API client in typed calls for models, results, streams, tools, assets,
 * workflows and configurations. A method that takes ids parses them before anything is sent, makes
 * one request, then sorts the reply in a set order: transport failure, unexpected status, absent
 * body, and last the conversion to the caller's own structs. The helpers in the unnamed namespace
 * do that conversion, turning absent text into empty strings and absent flags into false. The
 * methods are const and work through client_, so they need no particular order of calls.
 */
#include "clients/platform_clients.h"

#include <time.h>

#include <nlohmann/json.hpp>

#include "base/gotext.h"
#include "base/json_limits.h"
#include "base/url.h"
#include "clients/call_support.h"
#include "clients/platform_api/client.h"
#include "clients/platform_api/records_json.h"

namespace brisol::clients {
namespace {

using httpclient::Uuid;
using support::RequestFailed;
using support::RequireUUID;
using support::StatusFailed;

// Quoting keeps an empty or space-padded id visible in the message: "asset" with the text 12x
// reads invalid asset ID "12x".
Error InvalidID(std::string_view what, const std::string& text) {
  return Errorf("invalid {} ID {}", what, GoQuote(text));
}

// An absent id becomes an empty string, so code that uses the converted structs tests for empty
// text rather than for an unset optional.
std::string Text(const std::optional<Uuid>& id) { return id ? id->String() : std::string(); }

// The whole 2xx range, so 204 passes and 304 does not. Only DeleteAsset uses it; the other calls
// name the exact codes they accept.
bool Success(int status) { return status >= 200 && status < 300; }

// The six ASCII space characters are spelled out, so the result does not depend on the locale as
// std::isspace does. The view is narrowed from both ends before one copy is made. Text of nothing
// but spaces gives an empty string, which RejectionFrom and ExecuteWorkflow test for.
std::string Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// A Unix-millisecond instant as a time in the local zone.
httpclient::DateTime LocalTime(int64_t unix_ms) {
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(unix_ms));
  // Whole seconds are enough for localtime_r, since only the zone offset is taken from its result;
  // the milliseconds survive in `t`.
  const time_t seconds = std::chrono::system_clock::to_time_t(t);
  tm local{};
  localtime_r(&seconds, &local);
  // tm_gmtoff counts seconds east of UTC, so 19800 gives 330 minutes, or +05:30. It is the offset
  // in force at that instant, not today's, so a summer and a winter date can carry different ones.
  return httpclient::DateTime::FromTime(t, std::chrono::minutes(local.tm_gmtoff / 60));
}

// ---- workflows ----

IngestSettings IngestFromDto(const std::optional<platform_api::IngestSettingsDto>& dto) {
  IngestSettings out;
  if (!dto) return out;
  // Each flag has two optional layers: the section may be absent, or present without its Enabled
  // field. Both read as false; only an explicit true turns a source on.
  out.Video = dto->Video && dto->Video->Enabled.value_or(false);
  out.Image = dto->Image && dto->Image->Enabled.value_or(false);
  out.Stream = dto->Stream && dto->Stream->Enabled.value_or(false);
  return out;
}

// Builds the body that both CreateWorkflow and UpdateWorkflow send. The error it returns is for a
// trigger whose webhook id does not parse, and both callers stop on it before any request is made.
Result<platform_api::WorkflowDto> WorkflowToDto(const Workflow& w) {
  platform_api::WorkflowDto dto;
  dto.ConfigurationId = RequireUUID(w.ConfigurationID);
  dto.Id = RequireUUID(w.ID);
  // All three sections are filled in, false ones included, so a source that is off is stated as
  // off rather than left out.
  dto.Ingest.emplace();
  dto.Ingest->Video = platform_api::VideoIngestDto{w.Ingest.Video};
  dto.Ingest->Image = platform_api::ImageIngestDto{w.Ingest.Image};
  dto.Ingest->Stream = platform_api::StreamIngestDto{w.Ingest.Stream};
  dto.Name = w.Name;
  // An empty list leaves the optional unset instead of setting it to an empty vector.
  if (!w.TriggerConditions.empty()) {
    std::vector<platform_api::TriggerConditionDto> triggers;
    for (size_t i = 0; i < w.TriggerConditions.size(); ++i) {
      const TriggerCondition& t = w.TriggerConditions[i];
      auto webhook = Uuid::Parse(t.WebhookID);
      // The index in the message counts from 0, so a bad second trigger is reported as trigger
      // condition 1.
      if (!webhook) return Unexpected(Errorf("invalid webhook ID {} in trigger condition {}", GoQuote(t.WebhookID), i));
      triggers.push_back({.Condition = t.Condition, .WebhookId = *webhook});
    }
    dto.TriggerConditions = std::move(triggers);
  }
  return dto;
}

// Has no error path, unlike WorkflowToDto: the ids arrive already parsed as UUIDs, and absent ones
// turn into empty strings.
Workflow WorkflowFromDto(const platform_api::WorkflowDto& dto) {
  Workflow w;
  w.ID = Text(dto.Id);
  w.ConfigurationID = Text(dto.ConfigurationId);
  w.Name = dto.Name.value_or("");
  w.Ingest = IngestFromDto(dto.Ingest);
  if (dto.TriggerConditions) {
    for (const auto& t : *dto.TriggerConditions) w.TriggerConditions.push_back({t.Condition, t.WebhookId.String()});
  }
  return w;
}

// Flattens the nested record: the configuration's id, prompt and JSON schema move up beside the
// workflow's own fields. When the platform sends no configuration, those three keep their
// defaults.
GeneratedWorkflow GeneratedWorkflowFromDto(const platform_api::GeneratedWorkflowDto& dto) {
  GeneratedWorkflow g;
  g.ID = Text(dto.Id);
  g.Name = dto.Name.value_or("");
  g.IsActive = dto.IsActive.value_or(false);
  g.Ingest = IngestFromDto(dto.Ingest);
  if (dto.Configuration) {
    g.ConfigurationID = Text(dto.Configuration->Id);
    g.Prompt = dto.Configuration->Prompt.value_or("");
    g.Schema = dto.Configuration->JsonSchema.value_or("");
  }
  if (dto.TriggerConditions) {
    // A trigger is kept even when it has no webhook, so the list keeps the length and order of the
    // platform's. Its Webhook then stays at the defaults.
    for (const auto& t : *dto.TriggerConditions) {
      GeneratedTrigger trigger;
      trigger.Condition = t.Condition.value_or("");
      if (t.Webhook) {
        trigger.Webhook = {.ID = Text(t.Webhook->Id),
                           .Name = t.Webhook->Name.value_or(""),
                           .Title = t.Webhook->Title.value_or(""),
                           .Body = t.Webhook->Body.value_or(""),
                           .IsEnabled = t.Webhook->IsEnabled.value_or(false)};
      }
      g.TriggerConditions.push_back(std::move(trigger));
    }
  }
  return g;
}

// The platform's refusal of a generation: a 400 error record with a
// non-blank message.
std::optional<Error> RejectionFrom(int status, const std::optional<platform_api::ErrorDto>& error) {
  // Nullopt sends the caller on to the plain StatusFailed error. The status itself is not tested
  // here: GenerateWorkflow and UpdateGeneratedWorkflow ask only after they have seen a 400.
  if (!error || !error->ErrorMessage) return std::nullopt;
  // Trimmed before the test, so a message of spaces alone counts as none, and " too vague\n" is
  // passed on as "too vague".
  std::string reason = Trim(*error->ErrorMessage);
  if (reason.empty()) return std::nullopt;
  return PlatformRejectionError::Make(status, std::move(reason));
}

// ---- configurations ----

platform_api::WorkflowConfigurationDto ConfigToDto(const WorkflowConfiguration& c) {
  // SourcePrompt is not put in the body; it only travels the other way, through ConfigFromDto.
  platform_api::WorkflowConfigurationDto dto;
  dto.Id = RequireUUID(c.ID);
  dto.AiModelId = RequireUUID(c.AiModelID);
  dto.Name = c.Name;
  dto.Prompt = c.Prompt;
  dto.JsonSchema = c.JsonSchema;
  // Copied only when set, so an unset limit stays unset in the body and is not mistaken for a
  // limit of 0.
  if (c.MaxTokens) dto.MaxTokens = static_cast<int32_t>(*c.MaxTokens);
  if (c.TopK) dto.TopK = static_cast<int32_t>(*c.TopK);
  dto.Temperature = c.Temperature;
  dto.TopP = c.TopP;
  return dto;
}

// Text and numbers treat absence differently. An absent Prompt and an empty one both end as an
// empty string, while an absent MaxTokens is left unassigned and can still be told from 0.
WorkflowConfiguration ConfigFromDto(const platform_api::WorkflowConfigurationDto& dto) {
  WorkflowConfiguration c;
  c.ID = Text(dto.Id);
  c.AiModelID = Text(dto.AiModelId);
  c.Name = dto.Name.value_or("");
  c.Prompt = dto.Prompt.value_or("");
  c.SourcePrompt = dto.SourcePrompt.value_or("");
  c.JsonSchema = dto.JsonSchema.value_or("");
  if (dto.MaxTokens) c.MaxTokens = dto.MaxTokens;
  if (dto.TopK) c.TopK = dto.TopK;
  c.Temperature = dto.Temperature;
  c.TopP = dto.TopP;
  return c;
}

// ---- execution ----

// The reply of a workflow execution: "sessionId" (UUID), "status", "error".
Result<ExecuteWorkflowResult> DecodeExecuteReply(const std::string& body) {
  // The limits are checked on the raw text, before the parser builds a tree from it, so a body
  // that breaks them is refused without being parsed.
  if (auto st = CheckJsonLimits(body, kCloudAnswerLimits); !st) return Unexpected(Wrap(st.error(), "invalid JSON"));
  // The last argument turns parse exceptions off; a syntax error gives a discarded value instead,
  // which has to be tested before any other use.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return Unexpected(Error("invalid JSON"));
  // Without this test a reply of [] would pass as an empty result: find() gives end() on anything
  // but an object, so each field would count as absent.
  if (!j.is_object()) return Unexpected(Errorf("cannot read a JSON {} as the execution reply", j.type_name()));
  ExecuteWorkflowResult out;
  // Reads one optional text field. An absent key or a null succeeds and leaves `into` as it was;
  // any other type is an error that names the key, so {"status": 5} fails with "status: not a
  // string".
  auto text = [&](const char* key, std::string& into) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return Unexpected(Errorf("{}: not a string", key));
    into = it->get<std::string>();
    return {};
  };
  std::string session;
  if (auto st = text("sessionId", session); !st) return Unexpected(st.error());
  // An empty id passes as no session. A non-empty one has to be a UUID and is stored in the form
  // String() gives, not as it was received.
  if (!session.empty()) {
    auto id = Uuid::Parse(session);
    if (!id) return Unexpected(Errorf("sessionId: invalid UUID {}", GoQuote(session)));
    out.SessionID = id->String();
  }
  if (auto st = text("status", out.Status); !st) return Unexpected(st.error());
  if (auto st = text("error", out.Error); !st) return Unexpected(st.error());
  return out;
}

// ---- tools ----

platform_api::GenerateSchemaRequest ToolRequest(const std::string& description,
                                                const std::optional<std::string>& user_prompt,
                                                const std::optional<std::string>& system_prompt) {
  platform_api::GenerateSchemaRequest body;
  // The user prompt replaces the description rather than adding to it, and an empty one counts as
  // not given. With the description "count cars", a user prompt of "" sends "count cars", while
  // "count red cars" sends only that.
  body.UserPrompt = user_prompt && !user_prompt->empty() ? *user_prompt : description;
  // Passed on as given: an empty system prompt stays present, unlike an empty user prompt.
  body.SystemPrompt = system_prompt;
  return body;
}

// Checks the raw reply of a tool and decodes its 200 body into `out`.
template <typename T>
Status ToolReply(std::string_view name, const Result<httpclient::Response>& reply, T& out) {
  // The order matters: the reply may be dereferenced only once a transport error is ruled out, and
  // a body is decoded into T only for a 200. Any other body goes to StatusFailed as text.
  if (!reply) return Unexpected(RequestFailed(name, reply.error()));
  if (reply->status_code != 200) return Unexpected(StatusFailed(name, reply->status_code, reply->body));
  // The type of `out` selects the expected shape: a response record for two of the tools, a plain
  // string for GenerateSchema.
  if (auto decoded = platform_api::DecodeReplyBody(reply->body, out); !decoded) {
    return Unexpected(Wrapf(decoded.error(), "{} response decode failed", name));
  }
  return {};
}

}  // namespace

// The client is copied into shared ownership, so this object does not hold on to the reference it
// was given.
PlatformClientBase::PlatformClientBase(const platform_api::ClientWithResponses& client)
    : client_(std::make_shared<platform_api::ClientWithResponses>(client)) {}

// ---- ModelsClient ----

Result<std::vector<AIModel>> ModelsClient::GetModels(const Ctx& ctx) const {
  // One name serves both the transport and the status error, so the two always report the same
  // operation. The other methods follow the same pattern.
  constexpr std::string_view kName = "get models";
  auto reply = client_->GetV1ApiModelsWithResponse(ctx);
  if (!reply) return Unexpected(RequestFailed(kName, reply.error()));
  if (reply->StatusCode() != 200) return Unexpected(StatusFailed(kName, reply->StatusCode(), reply->Body));
  std::vector<AIModel> models;
  // A 200 without a decoded list counts as no models, not as an error; the calls that fetch a
  // single record treat an absent body as a failure.
  if (!reply->JSON200) return models;
  for (const auto& m : *reply->JSON200) {
    // Absent fields fall back to neutral values, so a MaxContextLength of 0 can mean that the
    // platform gave no figure.
    models.push_back({.ID = Text(m.Id),
                      .Name = m.Name.value_or(""),
                      .Provider = m.Provider.value_or(""),
                      .Description = m.Description.value_or(""),
                      .Capabilities = m.Capabilities.value_or(std::vector<std::string>{}),
                      .SupportsImage = m.SupportsImage.value_or(false),
                      .SupportsStream = m.SupportsStream.value_or(false),
                      .SupportsVideo = m.SupportsVideo.value_or(false),
                      .MaxContextLength = m.MaxContextLength.value_or(0)});
  }
  return models;
}

// ---- ResultClient ----

Result<std::string> ResultClient::GetResultsPaged(const Ctx& ctx, const ResultPagedParams& p) const {
  constexpr std::string_view kName = "get results paged";
  platform_api::GetV1ApiResultsParams params;
  params.Page = p.PageNumber;
  params.PageSize = p.PageSize;
  params.OrderAsc = p.OrderAsc;
  // An empty asset id means no filter, while a non-empty one that is not a UUID fails the call
  // before anything is sent.
  if (!p.AssetID.empty()) {
    auto asset = Uuid::Parse(p.AssetID);
    if (!asset) return Unexpected(InvalidID("asset", p.AssetID));
    params.AssetId = *asset;
  }
  // Parsed up front and kept as text, so the editor below only has to append. One bad id fails the
  // whole call: dropping it quietly would change the filter, and if it were the only camera the
  // filter would vanish and the results would cover them all.
  std::vector<std::string> cameras;
  for (const std::string& camera : p.CameraIDs) {
    auto id = Uuid::Parse(camera);
    if (!id) return Unexpected(InvalidID("camera", camera));
    cameras.push_back(id->String());
  }
  // The two bounds are independent, so a range may be open at either end. The test is for
  // presence, not value: a bound of 0 is still sent, as the Unix epoch.
  if (p.DateFrom) params.DateFrom = LocalTime(*p.DateFrom);
  if (p.DateTo) params.DateTo = LocalTime(*p.DateTo);
  params.Status = p.Status;

  std::vector<httpclient::RequestEditorFn> editors;
  // With no cameras no editor is added, and the query is left as the client built it. The editor
  // captures its own copy of the list and so does not depend on this frame.
  if (!cameras.empty()) {
    // One "metadata.cameraId" value per camera, which the operation's own
    // parameters cannot express.
    editors.push_back([cameras](const Ctx&, httpclient::Request& request) -> Status {
      // Starts from the query already on the request, so that its other parameters survive.
      // Cameras A and B add two separate pairs, metadata.cameraId=A and metadata.cameraId=B, not
      // one joined value.
      auto query = ParseQuery(request.url.RawQuery());
      for (const std::string& camera : cameras) query.emplace_back("metadata.cameraId", camera);
      request.url.SetRawQuery(EncodeQuery(std::move(query)));
      return {};
    });
  }
  auto reply = client_->GetV1ApiResultsWithResponse(ctx, &params, editors);
  if (!reply) return Unexpected(RequestFailed(kName, reply.error()));
  if (reply->StatusCode() != 200) return Unexpected(StatusFailed(kName, reply->StatusCode(), reply->Body));
  // The body goes back as raw text; its JSON is not interpreted here, so the caller has to parse
  // it.
  return reply->Body;
}

// The workflow id is part of the request path and has to parse, whereas an empty p.AssetID only
// drops that filter. p.OrderAsc and p.CameraIDs are not read by this call. As in GetResultsPaged,
// the result is the unparsed body.
Result<std::string> ResultClient::GetResultsByWorkflowPaged(const Ctx& ctx, const std::string& workflow_id,
                                                            const ResultPagedParams& p) const {
  constexpr std::string_view kName = "get results by workflow paged";
  auto workflow = Uuid::Parse(workflow_id);
  if (!workflow) return Unexpected(InvalidID("workflow", workflow_id));
  platform_api::GetV1ApiWorkflowsWorkflowIdResultsParams params;
  params.Page = p.PageNumber;
  params.PageSize = p.PageSize;
  if (!p.AssetID.empty()) {
    auto asset = Uuid::Parse(p.AssetID);
    if (!asset) return Unexpected(InvalidID("asset", p.AssetID));
    params.AssetId = *asset;
  }
  if (p.DateFrom) params.DateFrom = LocalTime(*p.DateFrom);
  if (p.DateTo) params.DateTo = LocalTime(*p.DateTo);
  params.Status = p.Status;
  auto reply = client_->GetV1ApiWorkflowsWorkflowIdResultsWithResponse(ctx, *workflow, &params);
  if (!reply) return Unexpected(RequestFailed(kName, reply.error()));
  if (reply->StatusCode() != 200) return Unexpected(StatusFailed(kName, reply->StatusCode(), reply->Body));
  return reply->Body;
}

// ---- StreamClient ----

Result<StreamInfo> StreamClient::CreateStream(const Ctx& ctx, const std::string& name,
                                              const std::optional<std::string>& metadata) const {
  constexpr std::string_view kName = "create stream";
  platform_api::CreateStreamRequest body{.Metadata = metadata, .Name = name};
  auto reply = client_->PostV1ApiStreamsWithResponse(ctx, body);
  if (!reply) return Unexpected(RequestFailed(kName, reply.error()));
  // Only 201 counts as created here; a 200 is reported as a failure.
  if (reply->StatusCode() != 201) return Unexpected(StatusFailed(kName, reply->StatusCode(), reply->Body));
  // Without a body there is no stream id to hand back, so this is an error in spite of the 201. An
  // id absent from a body that is present comes through as an empty StreamID instead.
  if (!reply->JSON201) return Unexpected(Error("create stream response missing body"));
  StreamInfo info;
  info.StreamID = Text(reply->JSON201->StreamId);
  // Optional twice over: without the group, URLs keeps its defaults, and within it each absent
  // address becomes an empty string. A stream can therefore be returned with only some of its
  // addresses.
  if (const auto& urls = reply->JSON201->PublishUrls) {
    info.URLs = {.WebRTC = urls->WebRtc.value_or(""), .RTSP = urls->Rtsp.value_or(""), .HLS = urls->Hls.value_or("")};
  }
  return info;
}

// ---- ToolsClient ----

Result<GeneratePromptAndSchemaResult> ToolsClient::GeneratePromptAndSchema(
    const Ctx& ctx, const std::string& description, const std::optional<std::string>& user_prompt,
    const std::optional<std::string>& system_prompt) const {
  platform_api::GeneratePromptAndSchemaResponse r;
  // The tools use the raw calls, which return an undecoded response, so that ToolReply can do the
  // transport, status and decoding checks in one place for all three.
  auto reply =
      client_->PostV1ApiToolsGeneratePromptAndSchema(ctx, ToolRequest(description, user_prompt, system_prompt));
  if (auto st = ToolReply("generate prompt and schema", reply, r); !st) return Unexpected(st.error());
  // Absent parts are not an error: a decoded reply that leaves everything out gives a result of
  // six empty strings, so the caller has to check the parts it relies on.
  return GeneratePromptAndSchemaResult{.WorkflowName = r.WorkflowName.value_or(""),
                                       .UserPrompt = r.UserPrompt.value_or(""),
                                       .OutputSchema = r.OutputSchema.value_or(""),
                                       .TriggerCondition = r.TriggerCondition.value_or(""),
                                       .NotificationTitle = r.NotificationTitle.value_or(""),
                                       .NotificationBody = r.NotificationBody.value_or("")};
}

// Decodes the reply straight into a string, because this tool answers with the schema itself and
// not with a record around it.
Result<std::string> ToolsClient::GenerateSchema(const Ctx& ctx, const std::string& description,
                                                const std::optional<std::string>& user_prompt,
                                                const std::optional<std::string>& system_prompt) const {
  std::string schema;
  auto reply = client_->PostV1ApiToolsGenerateSchema(ctx, ToolRequest(description, user_prompt, system_prompt));
  if (auto st = ToolReply("generate schema", reply, schema); !st) return Unexpected(st.error());
  return schema;
}

Result<GenerateUserPromptResult> ToolsClient::GenerateUserPrompt(
    const Ctx& ctx, const std::string& description, const std::optional<std::string>& user_prompt,
    const std::optional<std::string>& system_prompt) const {
  // Takes the same path as GeneratePromptAndSchema; the result has a single prompt and no schema.
  platform_api::GenerateUserPromptResponse r;
  auto reply = client_->PostV1ApiToolsGenerateUserPrompt(ctx, ToolRequest(description, user_prompt, system_prompt));
  if (auto st = ToolReply("generate user prompt", reply, r); !st) return Unexpected(st.error());
  return GenerateUserPromptResult{.WorkflowName = r.WorkflowName.value_or(""),
                                  .Prompt = r.Prompt.value_or(""),
                                  .TriggerCondition = r.TriggerCondition.value_or(""),
                                  .NotificationTitle = r.NotificationTitle.value_or(""),
                                  .NotificationBody = r.NotificationBody.value_or("")};
}

// ---- WorkflowAssetClient ----

Result<AssetUploadInfo> WorkflowAssetClient::GetUploadURL(const Ctx& ctx, const std::string& file_name,
                                                          const std::string& metadata, int64_t size_bytes) const {
  // Settles the type as video; images have to go through GetUploadURLForType.
  return GetUploadURLForType(ctx, file_name, metadata, AssetTypeVideo, size_bytes);
}

Result<AssetUploadInfo> WorkflowAssetClient::GetUploadURLForType(const Ctx& ctx, const std::string& file_name,
                                                                 const std::string& metadata, AssetType type,
                                                                 int64_t size_bytes) const {
  constexpr std::string_view kName = "get upload URL";
  // No file content passes through here: the body only announces the name, metadata, expected size
  // and kind, and the upload itself goes to the returned address. Any type other than
  // AssetTypeImage is sent as "Video".
  platform_api::UploadAssetRequest body{.ExpectedSizeBytes = size_bytes,
                                        .FileName = file_name,
                                        .Metadata = metadata,
                                        .Type = type == AssetTypeImage ? "Image" : "Video"};
  auto reply = client_->PostV1ApiAssetsUploadUrlWithResponse(ctx, body);
  if (!reply) return Unexpected(RequestFailed(kName, reply.error()));
  if (reply->StatusCode() != 200) return Unexpected(StatusFailed(kName, reply->StatusCode(), reply->Body));
  // The two values are useful only together: an address without the asset id would leave the
  // uploaded file with no handle, and an id without the address would leave nowhere to upload to.
  if (!reply->JSON200 || !reply->JSON200->UploadUrl || !reply->JSON200->AssetId) {
    return Unexpected(Error("get upload URL response missing uploadUrl or assetId"));
  }
  return AssetUploadInfo{.AssetID = reply->JSON200->AssetId->String(), .UploadURL = *reply->JSON200->UploadUrl};
}

Result<std::string> WorkflowAssetClient::GetDownloadURL(const Ctx& ctx, const std::string& asset_id) const {
  constexpr std::string_view kName = "get download URL";
  auto id = Uuid::Parse(asset_id);
  if (!id) return Unexpected(InvalidID("asset", asset_id));
  auto reply = client_->GetV1ApiAssetsAssetIdDownloadUrlWithResponse(ctx, *id);
  if (!reply) return Unexpected(RequestFailed(kName, reply.error()));
  // Split off ahead of the general status check, which would otherwise turn the 404 into a plain
  // StatusFailed. Wrapping ErrAssetNotFound lets callers tell an absent asset from other failures.
  if (reply->StatusCode() == 404) return Unexpected(Wrapf(Error(ErrAssetNotFound), "asset {} not found", asset_id));
  if (reply->StatusCode() != 200) return Unexpected(StatusFailed(kName, reply->StatusCode(), reply->Body));
  if (!reply->JSON200 || !reply->JSON200->Url) return Unexpected(Error("get download URL response missing url"));
  return *reply->JSON200->Url;
}

Status WorkflowAssetClient::DeleteAsset(const Ctx& ctx, const std::string& asset_id) const {
  constexpr std::string_view kName = "delete asset";
  auto id = Uuid::Parse(asset_id);
  if (!id) return Unexpected(InvalidID("asset", asset_id));
  auto reply = client_->DeleteV1ApiAssetsAssetIdWithResponse(ctx, *id);
  if (!reply) return Unexpected(RequestFailed(kName, reply.error()));
  // An asset that is already gone is reported as ErrAssetNotFound, not as success, so a caller
  // that wants to repeat deletes has to accept that error.
  if (reply->StatusCode() == 404) return Unexpected(Wrapf(Error(ErrAssetNotFound), "asset {} not found", asset_id));
  if (!Success(reply->StatusCode())) return Unexpected(StatusFailed(kName, reply->StatusCode(), reply->Body));
  return Ok();
}

// ---- WorkflowClient ----

Result<std::string> WorkflowClient::CreateWorkflow(const Ctx& ctx, const Workflow& workflow) const {
  constexpr std::string_view kName = "create workflow";
  // The caller chooses the id, not the platform. Refusing an empty one here also ensures that the
  // fallback in the last line has an id to return.
  if (workflow.ID.empty()) return Unexpected(Error("create workflow: ID is required"));
  auto body = WorkflowToDto(workflow);
  if (!body) return Unexpected(Wrap(body.error(), kName));
  auto reply = client_->PostV1ApiWorkflowsWithResponse(ctx, *body);
  if (!reply) return Unexpected(RequestFailed(kName, reply.error()));
  if (reply->StatusCode() != 201 && reply->StatusCode() != 200) {
    return Unexpected(StatusFailed(kName, reply->StatusCode(), reply->Body));
  }
  // The platform's id wins when the reply carries one; otherwise, as with a 200, the id that was
  // sent is returned.
  return reply->JSON201 ? reply->JSON201->String() : workflow.ID;
}

Result<GeneratedWorkflow> WorkflowClient::GenerateWorkflow(const Ctx& ctx, const std::string& user_prompt) const {
  constexpr std::string_view kName = "generate workflow";
  auto reply = client_->PostV1ApiWorkflowsGenerateWithResponse(ctx, {.UserPrompt = user_prompt});
  if (!reply) return Unexpected(RequestFailed(kName, reply.error()));
  if (reply->StatusCode() != 201) {
    // A 400 goes one of two ways. With a non-blank message it becomes the platform's own refusal,
    // prefixed with the name of the call; without one it falls through to the same StatusFailed as
    // other codes.
    if (reply->StatusCode() == 400) {
      if (auto refusal = RejectionFrom(reply->StatusCode(), reply->JSON400)) return Unexpected(Wrap(*refusal, kName));
    }
    return Unexpected(StatusFailed(kName, reply->StatusCode(), reply->Body));
  }
  // There is nothing to fall back on, as CreateWorkflow has: the workflow's content exists only in
  // the reply.
  if (!reply->JSON201) return Unexpected(Error("generate workflow response missing body"));
  return GeneratedWorkflowFromDto(*reply->JSON201);
}

// Handles refusals as GenerateWorkflow does, but expects 200 rather than 201, since it changes a
// workflow that exists. The id travels in the body beside the prompt, and the whole regenerated
// workflow comes back.
Result<GeneratedWorkflow> WorkflowClient::UpdateGeneratedWorkflow(const Ctx& ctx, const std::string& workflow_id,
                                                                  const std::string& user_prompt) const {
  constexpr std::string_view kName = "update generated workflow";
  auto id = Uuid::Parse(workflow_id);
  if (!id) return Unexpected(InvalidID("workflow", workflow_id));
  auto reply = client_->PatchV1ApiWorkflowsGenerateWithResponse(ctx, {.UserPrompt = user_prompt, .WorkflowId = *id});
  if (!reply) return Unexpected(RequestFailed(kName, reply.error()));
  if (reply->StatusCode() != 200) {
    if (reply->StatusCode() == 400) {
      if (auto refusal = RejectionFrom(reply->StatusCode(), reply->JSON400)) return Unexpected(Wrap(*refusal, kName));
    }
    return Unexpected(StatusFailed(kName, reply->StatusCode(), reply->Body));
  }
  if (!reply->JSON200) return Unexpected(Error("update generated workflow response missing body"));
  return GeneratedWorkflowFromDto(*reply->JSON200);
}

Result<std::vector<Workflow>> WorkflowClient::GetWorkflows(const Ctx& ctx) const {
  constexpr std::string_view kName = "get workflows";
  auto reply = client_->GetV1ApiWorkflowsWithResponse(ctx);
  if (!reply) return Unexpected(RequestFailed(kName, reply.error()));
  if (reply->StatusCode() != 200) return Unexpected(StatusFailed(kName, reply->StatusCode(), reply->Body));
  std::vector<Workflow> out;
  // An absent list gives an empty vector, and the platform's order is kept.
  if (reply->JSON200) {
    for (const auto& w : *reply->JSON200) out.push_back(WorkflowFromDto(w));
  }
  return out;
}

Result<ExecuteWorkflowResult> WorkflowClient::ExecuteWorkflow(const Ctx& ctx, const std::string& workflow_id,
                                                              const std::vector<std::string>& asset_ids) const {
  constexpr std::string_view kName = "execute workflow";
  // Wraps the parser's own reason into the message, where the calls built on InvalidID report only
  // the quoted text.
  auto id = support::ParseUUID(workflow_id);
  if (!id) return Unexpected(Wrapf(id.error(), "invalid workflow ID {}", GoQuote(workflow_id)));
  std::vector<Uuid> assets;
  // Order and duplicates are kept as given, and an empty list is allowed. The first id that does
  // not parse ends the call, so a run is not started with only part of its assets.
  for (const std::string& asset : asset_ids) {
    auto parsed = support::ParseUUID(asset);
    if (!parsed) return Unexpected(Wrapf(parsed.error(), "invalid asset ID {}", GoQuote(asset)));
    assets.push_back(*parsed);
  }
  platform_api::ExecuteWorkflowRequest body;
  body.AssetIds = std::move(assets);
  // The raw call: the reply is read here, whatever the platform client's
  // record of a 200 would accept.
  auto reply = client_->PostV1ApiWorkflowsWorkflowIdExecute(ctx, *id, body);
  if (!reply) return Unexpected(RequestFailed(kName, reply.error()));
  const int status = reply->status_code;
  if (status != 200 && status != 202) return Unexpected(StatusFailed(kName, status, reply->body));
  // A 202 may come without a body, and there is then nothing to decode. Trim makes a lone newline
  // count as empty too. An empty 200 goes on to the decoder and fails as invalid JSON.
  if (status == 202 && Trim(reply->body).empty()) return ExecuteWorkflowResult{.Status = "accepted"};
  auto result = DecodeExecuteReply(reply->body);
  if (!result) return Unexpected(Wrap(result.error(), "decoding execute workflow response"));
  // Fills in only an absent status: a 202 with just a sessionId ends as "accepted", while one that
  // says "queued" keeps "queued". A 200 without a status is returned with the field empty.
  if (status == 202 && result->Status.empty()) result->Status = "accepted";
  return result;
}

Result<std::optional<Workflow>> WorkflowClient::GetWorkflow(const Ctx& ctx, const std::string& workflow_id) const {
  constexpr std::string_view kName = "get workflow";
  auto id = Uuid::Parse(workflow_id);
  if (!id) return Unexpected(InvalidID("workflow", workflow_id));
  auto reply = client_->GetV1ApiWorkflowsWorkflowIdWithResponse(ctx, *id);
  if (!reply) return Unexpected(RequestFailed(kName, reply.error()));
  // Absence is a normal answer here: the result is a success that holds an empty optional, so
  // callers have to check both layers before using the workflow.
  if (reply->StatusCode() == 404) return std::optional<Workflow>();
  if (reply->StatusCode() != 200) return Unexpected(StatusFailed(kName, reply->StatusCode(), reply->Body));
  // Kept apart from the 404 case, so that a reply without a record is not mistaken for a workflow
  // that does not exist.
  if (!reply->JSON200) return Unexpected(Error("get workflow response missing body"));
  return std::optional<Workflow>(WorkflowFromDto(*reply->JSON200));
}

Status WorkflowClient::UpdateWorkflow(const Ctx& ctx, const Workflow& workflow) const {
  constexpr std::string_view kName = "update workflow";
  // Sends the same record as CreateWorkflow; the request takes no separate id, so the one in the
  // body says which workflow to change.
  auto body = WorkflowToDto(workflow);
  if (!body) return Unexpected(Wrap(body.error(), kName));
  auto reply = client_->PatchV1ApiWorkflowsWithResponse(ctx, *body);
  if (!reply) return Unexpected(RequestFailed(kName, reply.error()));
  // A 204 has no content and the body of a 200 is not read, so success says only that the platform
  // took the change; GetWorkflow has to be called to see the stored record.
  if (reply->StatusCode() != 200 && reply->StatusCode() != 204) {
    return Unexpected(StatusFailed(kName, reply->StatusCode(), reply->Body));
  }
  return Ok();
}

Status WorkflowClient::DeleteWorkflow(const Ctx& ctx, const std::string& workflow_id) const {
  constexpr std::string_view kName = "delete workflow";
  auto id = Uuid::Parse(workflow_id);
  if (!id) return Unexpected(InvalidID("workflow", workflow_id));
  auto reply = client_->DeleteV1ApiWorkflowsWorkflowIdWithResponse(ctx, *id);
  if (!reply) return Unexpected(RequestFailed(kName, reply.error()));
  // A 404 is an ordinary failure here, with no special case as in GetWorkflow, so a caller cannot
  // count on a repeated delete succeeding.
  if (reply->StatusCode() != 200 && reply->StatusCode() != 204) {
    return Unexpected(StatusFailed(kName, reply->StatusCode(), reply->Body));
  }
  return Ok();
}

// ---- WorkflowConfigurationClient ----

Result<std::string> WorkflowConfigurationClient::Create(const Ctx& ctx, const WorkflowConfiguration& config) const {
  constexpr std::string_view kName = "create configuration";
  auto reply = client_->PostV1ApiConfigurationsWithResponse(ctx, ConfigToDto(config));
  if (!reply) return Unexpected(RequestFailed(kName, reply.error()));
  const int status = reply->StatusCode();
  // The id has to come from the platform: unlike CreateWorkflow, there is no fallback to the id in
  // `config`.
  if (status == 201 && reply->JSON201) return reply->JSON201->String();
  // Either code means that the configuration may already exist on the platform, so the message
  // says that the call succeeded but gave no ID. A blind retry could create a second one. A 200
  // ends here whatever its body holds.
  if (status == 200 || status == 201) {
    return Unexpected(Errorf("create configuration succeeded (status {}) but response missing ID", status));
  }
  return Unexpected(StatusFailed(kName, status, reply->Body));
}

Result<std::optional<WorkflowConfiguration>> WorkflowConfigurationClient::Get(
    const Ctx& ctx, const std::string& configuration_id) const {
  constexpr std::string_view kName = "get configuration";
  auto id = Uuid::Parse(configuration_id);
  if (!id) return Unexpected(InvalidID("configuration", configuration_id));
  auto reply = client_->GetV1ApiConfigurationsConfigurationIdWithResponse(ctx, *id);
  if (!reply) return Unexpected(RequestFailed(kName, reply.error()));
  // As in GetWorkflow, an unknown id is a success with an empty optional, while a 200 without a
  // record is an error.
  if (reply->StatusCode() == 404) return std::optional<WorkflowConfiguration>();
  if (reply->StatusCode() != 200) return Unexpected(StatusFailed(kName, reply->StatusCode(), reply->Body));
  if (!reply->JSON200) return Unexpected(Error("get configuration response missing body"));
  return std::optional<WorkflowConfiguration>(ConfigFromDto(*reply->JSON200));
}

Status WorkflowConfigurationClient::Update(const Ctx& ctx, const WorkflowConfiguration& config) const {
  constexpr std::string_view kName = "update configuration";
  // ConfigToDto returns a plain record and not a Result, so there is no conversion error to test
  // before sending, as UpdateWorkflow has. The id inside the body selects the configuration.
  auto reply = client_->PatchV1ApiConfigurationsWithResponse(ctx, ConfigToDto(config));
  if (!reply) return Unexpected(RequestFailed(kName, reply.error()));
  if (reply->StatusCode() != 200 && reply->StatusCode() != 204) {
    return Unexpected(StatusFailed(kName, reply->StatusCode(), reply->Body));
  }
  return Ok();
}

Status WorkflowConfigurationClient::Delete(const Ctx& ctx, const std::string& configuration_id) const {
  constexpr std::string_view kName = "delete configuration";
  auto id = Uuid::Parse(configuration_id);
  if (!id) return Unexpected(InvalidID("configuration", configuration_id));
  auto reply = client_->DeleteV1ApiConfigurationsConfigurationIdWithResponse(ctx, *id);
  if (!reply) return Unexpected(RequestFailed(kName, reply.error()));
  // Only these two codes count as deleted; a 404 for a configuration that is already gone is
  // returned as an error.
  if (reply->StatusCode() != 200 && reply->StatusCode() != 204) {
    return Unexpected(StatusFailed(kName, reply->StatusCode(), reply->Body));
  }
  return Ok();
}

Result<std::vector<WorkflowConfiguration>> WorkflowConfigurationClient::List(const Ctx& ctx) const {
  constexpr std::string_view kName = "list configurations";
  auto reply = client_->GetV1ApiConfigurationsWithResponse(ctx);
  if (!reply) return Unexpected(RequestFailed(kName, reply.error()));
  if (reply->StatusCode() != 200) return Unexpected(StatusFailed(kName, reply->StatusCode(), reply->Body));
  std::vector<WorkflowConfiguration> out;
  // An absent list is treated as no configurations, the same rule as in GetWorkflows and
  // GetModels.
  if (reply->JSON200) {
    for (const auto& c : *reply->JSON200) out.push_back(ConfigFromDto(c));
  }
  return out;
}

}  // namespace brisol::clients
