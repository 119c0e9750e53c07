/*
 * Serves a prompt by one of two paths. A channel that already carries an external workflow id has
 * that workflow rewritten in the cloud, with no local save; otherwise a workflow is generated
 * first, since the link needs its id, and then saved on the channel. Both paths turn the client's
 * reply into the same result, which the JSON writer prints.
 */
#include "services/account/ai_workflow_service.h"

#include <nlohmann/json.hpp>

#include "analytics/analytics.h"
#include "clients/platform_clients.h"
#include "logger/logger.h"
#include "models/records.h"
#include "repositories/hub_channels_repository.h"
#include "session/origin.h"

namespace brisol::services {

namespace {

constexpr std::string_view kTag = "ai_workflow_service";

// The channel id comes from the caller, while each trigger's nested webhook is flattened into the
// trigger itself.
AIWorkflowResult ResultOf(const clients::GeneratedWorkflow& w, const std::string& hub_channel_id) {
  AIWorkflowResult r{.WorkflowID = w.ID,
                     .Name = w.Name,
                     .Prompt = w.Prompt,
                     .Schema = w.Schema,
                     .TriggerConditions = {},
                     .HubChannelID = hub_channel_id};
  for (const clients::GeneratedTrigger& t : w.TriggerConditions) {
    r.TriggerConditions.push_back({.Condition = t.Condition,
                                   .WebhookID = t.Webhook.ID,
                                   .NotificationTitle = t.Webhook.Title,
                                   .NotificationBody = t.Webhook.Body});
  }
  return r;
}

}  // namespace

Result<AIWorkflowResult> AIWorkflowService::CreateWorkflowFromPrompt(const Ctx& ctx, const std::string& prompt,
                                                                     const std::optional<std::string>& hub_channel_id) {
  models::HubChannel hc;
  // An empty id counts as none given and leads to the automatic choice, not to a failed lookup.
  if (hub_channel_id && !hub_channel_id->empty()) {
    auto found = hub_channels_->GetByID(ctx, *hub_channel_id);
    if (!found) {
      if (Is(found.error(), kRecordNotFound)) return Unexpected(ErrHubChannelNotFound);
      return Unexpected(Wrap(found.error(), "looking up hub channel"));
    }
    hc = std::move(*found);
    // This path returns early: the channel already holds the workflow's id, so there is no link to
    // save and nothing to roll back.
    if (!hc.ExternalWorkflowId.empty()) {
      auto updated = client_->UpdateGeneratedWorkflow(ctx, hc.ExternalWorkflowId, prompt);
      if (!updated) return Unexpected(Wrap(updated.error(), "updating generated workflow"));
      if (analytics_ != nullptr) analytics_->Track(ctx, "ai_workflow_updated", {{"channel_id", hc.ChannelID}});
      return ResultOf(*updated, hc.ID);
    }
  } else {
    auto best = hub_channels_->GetBestResolutionWithoutWorkflow(ctx);
    if (!best) return Unexpected(Wrap(best.error(), "finding available hub channel"));
    // The outer result tells of a failed query, the inner optional of a query that found no
    // fitting channel.
    if (!*best) return Unexpected(ErrNoHubChannelAvailable);
    hc = std::move(**best);
  }

  auto workflow = client_->GenerateWorkflow(ctx, prompt);
  if (!workflow) return Unexpected(Wrap(workflow.error(), "generating workflow"));
  // This changes only the local copy; the link lasts once the update below has stored it.
  hc.LinkAnalysis(workflow->ID, workflow->Ingest.Video);
  // Saved as the user's change: the link must reach the cloud, or the next
  // sync answer (which always wins) would take it away again.
  if (auto saved = hub_channels_->Update(session::WithOrigin(ctx, std::string(session::kOriginUser)), hc); !saved) {
    // The save may have failed because the caller's context was cancelled, so the deletion runs on
    // a detached one, held to 10 seconds of its own.
    auto [cleanup, cancel] = WithTimeout(WithoutCancel(ctx), std::chrono::seconds(10));
    auto rolled = client_->DeleteWorkflow(cleanup, workflow->ID);
    cancel();
    // A failed deletion is only logged, so the caller still gets the save error that began it.
    if (!rolled) {
      logger::Error(kTag, "Failed to rollback workflow {}: {}", workflow->ID, rolled.error());
    }
    return Unexpected(Wrap(saved.error(), "updating hub channel"));
  }
  if (analytics_ != nullptr) analytics_->Track(ctx, "ai_workflow_created", {{"channel_id", hc.ChannelID}});
  return ResultOf(*workflow, hc.ID);
}

std::string AIWorkflowResultJSON(const AIWorkflowResult& r) {
  nlohmann::ordered_json j;
  j["workflowId"] = r.WorkflowID;
  j["name"] = r.Name;
  j["prompt"] = r.Prompt;
  j["schema"] = r.Schema;
  j["hubChannelId"] = r.HubChannelID;
  // Set up front so that a workflow without triggers gives an empty list, not a missing key.
  j["triggerConditions"] = nlohmann::ordered_json::array();
  for (const AIWorkflowTrigger& t : r.TriggerConditions) {
    j["triggerConditions"].push_back({{"condition", t.Condition},
                                      {"webhookId", t.WebhookID},
                                      {"notificationTitle", t.NotificationTitle},
                                      {"notificationBody", t.NotificationBody}});
  }
  return j.dump(2);
}

}  // namespace brisol::services
