#include "services/support/analytics_reporter.h"

#include "analytics/analytics.h"
#include "buildinfo/buildinfo.h"
#include "logger/logger.h"
#include "repositories/account_repositories.h"
#include "repositories/hub_channels_repository.h"

namespace brisol::services {
namespace {

constexpr std::string_view kTag = "analytics_reporter";

}  // namespace

AnalyticsReporter::AnalyticsReporter(analytics::AnalyticsServiceInterface* analytics,
                                     repositories::ConfigRepository* config_repo,
                                     repositories::HubChannelsRepository* hub_channel_repo,
                                     std::function<int()> live_viewers, std::string version)
    : analytics_(analytics),
      config_repo_(config_repo),
      hub_channel_repo_(hub_channel_repo),
      live_viewers_(std::move(live_viewers)),
      version_(std::move(version)) {
  if (version_.empty()) version_ = buildinfo::Version().empty() ? "dev" : std::string(buildinfo::Version());
}

void AnalyticsReporter::Track(const Ctx& ctx, const std::string& event, const analytics::Properties& props) {
  if (analytics_ != nullptr) analytics_->Track(ctx, event, props);
}

void AnalyticsReporter::ReportStartup(const Ctx& ctx) {
  auto config = config_repo_->GetConfig(ctx);
  if (!config) {
    logger::Warning(kTag, "Cannot read config: {}", config.error());
    Track(ctx, "app_started", {});
    return;
  }
  const std::string previous = config->LastRunVersion;
  Track(ctx, "app_started", {{"previous_version", previous}});
  if (previous == version_) return;
  if (!previous.empty()) {
    Track(ctx, "app_updated", {{"previous_version", previous}, {"new_version", version_}});
  }
  config->LastRunVersion = version_;
  if (auto st = config_repo_->UpdateConfig(ctx, *config); !st) {
    logger::Warning(kTag, "Cannot save last run version: {}", st.error());
  }
}

Status AnalyticsReporter::ReportHeartbeat(const Ctx& ctx) {
  auto channels = hub_channel_repo_->GetAll(ctx);
  if (!channels) return Unexpected(Wrap(channels.error(), "listing hub channels for analytics heartbeat"));
  int64_t recording = 0, motion = 0, workflows = 0;
  for (const auto& hc : *channels) {
    if (hc.IsDeviceRecordingEnabled) recording++;
    if (hc.IsMotionDetectionEnabled) motion++;
    if (!hc.ExternalWorkflowId.empty()) workflows++;
  }
  analytics::Properties props{
      {"cameras_count", static_cast<int64_t>(channels->size())},
      {"recording_enabled_count", recording},
      {"motion_enabled_count", motion},
      {"ai_workflow_count", workflows},
  };
  if (auto config = config_repo_->GetConfig(ctx); !config) {
    logger::Warning(kTag, "Cannot read config for heartbeat: {}", config.error());
  } else {
    props["auto_update_enabled"] = config->AutoUpdateEnabled;
  }
  if (live_viewers_) props["live_viewers"] = static_cast<int64_t>(live_viewers_());
  Track(ctx, "app_heartbeat", props);
  return Ok();
}

}  // namespace brisol::services
