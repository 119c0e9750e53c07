// AIWorkflowService: turns a prompt into a cloud analysis workflow bound to
// one hub channel, or rewrites the workflow that channel already has.
//
//   services::AIWorkflowService workflows(&workflow_client, hub_channel_repo);
//   workflows.SetAnalytics(analytics);
//   auto result = workflows.CreateWorkflowFromPrompt(ctx, "people at the door", hub_channel_id);
//
// Without a hub channel id the live hub channel with the best resolution
// that has no workflow is chosen. A new workflow is linked to the channel
// (recording and motion switched on when it takes video) with the origin
// "user", so the next sync round sends the link; when that save fails the
// workflow is deleted again. Log tag "ai_workflow_service".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"

namespace brisol::analytics {
class AnalyticsServiceInterface;
}
namespace brisol::clients {
class WorkflowGenerationClientInterface;
struct GeneratedWorkflow;
}  // namespace brisol::clients
namespace brisol::repositories {
class HubChannelsRepository;
}

namespace brisol::services {

inline constexpr ErrorKind ErrHubChannelNotFound{"specified hub channel not found"};
inline constexpr ErrorKind ErrNoHubChannelAvailable{"no hub channel available for workflow assignment"};

struct AIWorkflowTrigger {
  std::string Condition;
  std::string WebhookID;
  std::string NotificationTitle;
  std::string NotificationBody;
};

struct AIWorkflowResult {
  std::string WorkflowID;
  std::string Name;
  std::string Prompt;
  std::string Schema;
  std::vector<AIWorkflowTrigger> TriggerConditions;
  // The hub channel the workflow is bound to.
  std::string HubChannelID;
};

std::string AIWorkflowResultJSON(const AIWorkflowResult& result);

// Thread-safe: implementations serve any request thread.
class AIWorkflowServiceInterface {
 public:
  virtual ~AIWorkflowServiceInterface() = default;
  virtual Result<AIWorkflowResult> CreateWorkflowFromPrompt(const Ctx& ctx, const std::string& prompt,
                                                            const std::optional<std::string>& hub_channel_id) = 0;
};

// Thread-safe: no state of its own beyond its dependencies, which serve any thread.
class AIWorkflowService : public AIWorkflowServiceInterface {
 public:
  AIWorkflowService(const clients::WorkflowGenerationClientInterface* client,
                    repositories::HubChannelsRepository* hub_channels)
      : client_(client), hub_channels_(hub_channels) {}

  // Errors: ErrHubChannelNotFound, ErrNoHubChannelAvailable, "looking up hub
  // channel: ...", "finding available hub channel: ...", "generating
  // workflow: ...", "updating hub channel: ...", "updating generated
  // workflow: ...".
  Result<AIWorkflowResult> CreateWorkflowFromPrompt(const Ctx& ctx, const std::string& prompt,
                                                    const std::optional<std::string>& hub_channel_id) override;
  // May be null: no usage events.
  void SetAnalytics(analytics::AnalyticsServiceInterface* analytics) { analytics_ = analytics; }

 private:
  const clients::WorkflowGenerationClientInterface* client_;
  repositories::HubChannelsRepository* hub_channels_;
  analytics::AnalyticsServiceInterface* analytics_ = nullptr;
};

}  // namespace brisol::services
