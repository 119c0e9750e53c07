/*
 * Answers the settings requests: the configuration row travels to and from the repository, while
 * update requests are handed to an updater that is attached later through SetUpdaterService.
 * Saving a row compares the old and new switches to decide which usage events to send. The update
 * methods load the atomic updater pointer once into a local, so the null check and the call after
 * it see the same pointer even when another thread swaps it.
 */
#include "services/support/app_config_service.h"

#include "analytics/analytics.h"
#include "buildinfo/buildinfo.h"
#include "repositories/account_repositories.h"

namespace brisol::services {

AppConfigService::AppConfigService(repositories::ConfigRepository* config_repo,
                                   analytics::AnalyticsServiceInterface* analytics)
    : config_repo_(config_repo), analytics_(analytics) {}

void AppConfigService::SetUpdaterService(AppUpdater* updater) { updater_ = updater; }

Result<models::Config> AppConfigService::GetConfig(const Ctx& ctx) { return config_repo_->GetConfig(ctx); }

// Reads the old row before writing, because after the write a turned switch could no longer be
// told. A row without an id, or a failed read, leaves `before` empty: the save still goes ahead,
// but no event is sent.
Status AppConfigService::UpdateConfig(const Ctx& ctx, models::Config& config) {
  std::optional<models::Config> before;
  if (!config.ID.empty()) {
    if (auto stored = config_repo_->GetConfig(ctx); stored) before = *stored;
  }
  config.ModifiedAt = models::Timestamp::Now();
  if (auto st = config_repo_->UpdateConfig(ctx, config); !st) return st;
  if (analytics_ != nullptr && before) {
    if (before->AutoUpdateEnabled && !config.AutoUpdateEnabled) {
      analytics_->Track(ctx, "automatic_update_disabled", {});
    } else if (!before->AutoUpdateEnabled && config.AutoUpdateEnabled) {
      analytics_->Track(ctx, "automatic_update_enabled",
                        {{"channel", updater::BuildChannel(buildinfo::UpdateChannel())}});
    }
    if (!before->IsOnboardingCompleted && config.IsOnboardingCompleted) {
      analytics_->Track(ctx, "onboarding_completed", {});
    }
  }
  return Ok();
}

Status AppConfigService::SetAnalyticsEnabled(const Ctx& ctx, bool enabled) {
  // Stored first, so a failed save leaves the sender in its present state. The repository keeps an
  // opt-out, hence the negation: enabled = true is stored as false.
  if (auto st = config_repo_->SetAnalyticsOptOut(ctx, !enabled); !st) {
    return Unexpected(Wrap(st.error(), "saving analytics setting"));
  }
  if (analytics_ != nullptr) analytics_->SetEnabled(enabled);
  return Ok();
}

Result<std::vector<std::string>> AppConfigService::GetUpdateChannels(const Ctx&) {
  return std::vector<std::string>{updater::BuildChannel(buildinfo::UpdateChannel())};
}

Status AppConfigService::ResetHub(const Ctx&) { return Unexpected(kErrResetNotSupported); }

Result<std::optional<updater::UpdateInfo>> AppConfigService::CheckForUpdates(const Ctx& ctx,
                                                                             const std::string& channel) {
  AppUpdater* u = updater_;
  if (u == nullptr) return std::optional<updater::UpdateInfo>();
  auto info = u->CheckForUpdate(ctx, channel);
  if (!info) return Unexpected(info.error());
  return std::optional<updater::UpdateInfo>(std::move(*info));
}

Status AppConfigService::DownloadUpdate(const Ctx& ctx) {
  AppUpdater* u = updater_;
  return u == nullptr ? Ok() : u->Download(ctx);
}

Status AppConfigService::InstallUpdate(const Ctx& ctx) {
  AppUpdater* u = updater_;
  if (u == nullptr) return Ok();
  if (u->GetStatus().Status == updater::kStatusReady) return u->Install(ctx);
  return u->DownloadAndInstall(ctx);
}

updater::UpdateInfo AppConfigService::GetUpdateStatus(const Ctx&) {
  AppUpdater* u = updater_;
  return u == nullptr ? updater::UpdateInfo{.Status = std::string(updater::kStatusIdle)} : u->GetStatus();
}

}  // namespace brisol::services
