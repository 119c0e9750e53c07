// AppConfigService: the user settings row, the analytics opt-out, the update
// channels, and the update requests of the settings endpoints, passed on to
// the self-updater.
//
//   services::AppConfigService settings(config_repo, analytics);   // analytics may be null
//   settings.SetUpdaterService(&updater);                          // once the updater exists
//   auto row = settings.GetConfig(ctx);
//   row->AutoUpdateEnabled = false;
//   settings.UpdateConfig(ctx, *row);   // tracks "automatic_update_disabled"
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "models/account.h"
#include "services/hub/hub_service.h"
#include "services/updater/updater.h"

namespace brisol::repositories {
class ConfigRepository;
}
namespace brisol::analytics {
class AnalyticsServiceInterface;
}

namespace brisol::services {

inline constexpr ErrorKind kErrResetNotSupported{"resetting the hub is not supported"};

// What the settings service needs of the self-updater.
// Thread-safe: implementations are called from any request thread.
class AppUpdater {
 public:
  virtual ~AppUpdater() = default;
  // The status after the check (the updater's status holds it also when
  // the check fails). An empty channel means the build's.
  virtual Result<updater::UpdateInfo> CheckForUpdate(const Ctx& ctx, const std::string& channel) = 0;
  virtual Status Download(const Ctx& ctx) = 0;
  virtual Status Install(const Ctx& ctx) = 0;
  virtual Status DownloadAndInstall(const Ctx& ctx) = 0;
  virtual updater::UpdateInfo GetStatus() const = 0;
};

// The settings endpoints of the local API.
// Thread-safe: implementations serve any request thread.
class AppConfigServiceInterface {
 public:
  virtual ~AppConfigServiceInterface() = default;
  // None without an updater.
  virtual Result<std::optional<updater::UpdateInfo>> CheckForUpdates(const Ctx& ctx, const std::string& channel) = 0;
  virtual Status DownloadUpdate(const Ctx& ctx) = 0;
  virtual Result<models::Config> GetConfig(const Ctx& ctx) = 0;
  virtual Result<std::vector<std::string>> GetUpdateChannels(const Ctx& ctx) = 0;
  virtual updater::UpdateInfo GetUpdateStatus(const Ctx& ctx) = 0;
  virtual Status InstallUpdate(const Ctx& ctx) = 0;
  virtual Status ResetHub(const Ctx& ctx) = 0;
  virtual Status SetAnalyticsEnabled(const Ctx& ctx, bool enabled) = 0;
  // On success `config` holds the stored row.
  virtual Status UpdateConfig(const Ctx& ctx, models::Config& config) = 0;
};

// Thread-safe: the updater is atomic; the rest is set once.
class AppConfigService final : public AppConfigServiceInterface, public AppConfigAccess {
 public:
  // `config_repo` must outlive the service; `analytics` may be null.
  AppConfigService(repositories::ConfigRepository* config_repo, analytics::AnalyticsServiceInterface* analytics);

  // The self-updater, once the shell has built it; may be null.
  void SetUpdaterService(AppUpdater* updater);

  Result<std::optional<updater::UpdateInfo>> CheckForUpdates(const Ctx& ctx, const std::string& channel) override;
  // Nothing without an updater.
  Status DownloadUpdate(const Ctx& ctx) override;
  // The settings row, created with its defaults on first use.
  Result<models::Config> GetConfig(const Ctx& ctx) override;
  // The build's channel alone; never fails.
  Result<std::vector<std::string>> GetUpdateChannels(const Ctx& ctx) override;
  // Status "idle" without an updater.
  updater::UpdateInfo GetUpdateStatus(const Ctx& ctx) override;
  // Installs what is downloaded ("ready"), else downloads and installs.
  Status InstallUpdate(const Ctx& ctx) override;
  // kErrResetNotSupported: the hub has no reset of its own (the `brisol
  // reset` command deletes the store itself).
  Status ResetHub(const Ctx& ctx) override;
  // Stores the opt-out ("saving analytics setting: %w") and applies it to
  // the analytics sender at once.
  Status SetAnalyticsEnabled(const Ctx& ctx, bool enabled) override;
  // Stores every field of `config` by its id; tracks
  // "automatic_update_disabled", "automatic_update_enabled" (with
  // "channel") and "onboarding_completed" when those switches turn.
  Status UpdateConfig(const Ctx& ctx, models::Config& config) override;

 private:
  repositories::ConfigRepository* config_repo_;
  analytics::AnalyticsServiceInterface* analytics_;
  std::atomic<AppUpdater*> updater_{nullptr};
};

}  // namespace brisol::services
