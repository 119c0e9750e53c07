// AnalyticsReporter: the start-up, update and heartbeat usage events.
//
//   services::AnalyticsReporter reporter(analytics, config_repo, hub_channel_repo, [&] { return live.PeerCount(); });
//   reporter.ReportStartup(ctx);     // "app_started", and "app_updated" after an update
//   reporter.ReportHeartbeat(ctx);   // "app_heartbeat" with the camera counts
//
// Log tag "analytics_reporter".
#pragma once

#include <functional>
#include <string>

#include "analytics/analytics.h"
#include "base/ctx.h"
#include "base/error.h"

namespace brisol::repositories {
class ConfigRepository;
class HubChannelsRepository;
}  // namespace brisol::repositories

namespace brisol::services {

// Thread-safe: const after construction; its dependencies serve any thread.
class AnalyticsReporter {
 public:
  // Every pointer must outlive the reporter; `analytics` may be null (no
  // events) and `live_viewers` empty.
  // `version` defaults to the build's ("dev" when it has none).
  AnalyticsReporter(analytics::AnalyticsServiceInterface* analytics, repositories::ConfigRepository* config_repo,
                    repositories::HubChannelsRepository* hub_channel_repo, std::function<int()> live_viewers = {},
                    std::string version = {});

  // "app_started" with "previous_version" (the last version that ran); when
  // a different version ran before, also "app_updated" with
  // "previous_version" and "new_version"; then stores the running version.
  void ReportStartup(const Ctx& ctx);
  // "app_heartbeat" with "cameras_count", "recording_enabled_count",
  // "motion_enabled_count", "ai_workflow_count", "auto_update_enabled" and
  // "live_viewers". Fails only when the hub channels cannot be listed.
  Status ReportHeartbeat(const Ctx& ctx);

 private:
  void Track(const Ctx& ctx, const std::string& event, const analytics::Properties& props);

  analytics::AnalyticsServiceInterface* analytics_;
  repositories::ConfigRepository* config_repo_;
  repositories::HubChannelsRepository* hub_channel_repo_;
  std::function<int()> live_viewers_;
  std::string version_;
};

}  // namespace brisol::services
