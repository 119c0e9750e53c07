/*
 * Defines the periodic jobs: synchronising, uploading crash reports, refreshing the installation
 * record and updating the application. Each class hands a task to BasicScheduler, and the task's
 * Status goes back to it. The sync and update jobs first decide whether to act at all, from stored
 * state and the clock, and a deliberate skip returns Ok rather than an error. The services and
 * repositories are passed as plain pointers and must outlive the schedulers that use them.
 */
#include "schedulers/jobs.h"

#include <ctime>

#include "base/gotext.h"
#include "logger/logger.h"
#include "models/account.h"
#include "repositories/account_repositories.h"
#include "repositories/sync_repositories.h"
#include "services/support/app_config_service.h"
#include "services/support/app_start_service.h"
#include "services/support/log_report_service.h"
#include "services/sync/sync_service.h"

namespace brisol::schedulers {

namespace {
// Lets callers pass null for the real clock, so the tasks can use their own clock_ without a null
// check.
Clock* OrReal(Clock* clock) { return clock != nullptr ? clock : &RealClock(); }

std::string Or(std::string name, std::string_view fallback) {
  return name.empty() ? std::string(fallback) : std::move(name);
}

// Used for log output only. Rounds to the nearest second, with halves going to the even one: 1.5 s
// and 2.5 s both give 2 s.
std::chrono::seconds Rounded(std::chrono::nanoseconds d) { return std::chrono::round<std::chrono::seconds>(d); }
}  // namespace

// ---------------------------------------------------------------------------
// sync

SyncScheduler::SyncScheduler(SchedulerID id, std::string name, services::SyncServiceInterface* sync_service,
                             repositories::SyncStateRepository* sync_states,
                             std::chrono::nanoseconds minimum_sync_interval, Clock* clock)
    : BasicScheduler(std::move(id), Or(std::move(name), "SyncScheduler"), nullptr, clock),
      sync_service_(sync_service),
      sync_states_(sync_states),
      minimum_sync_interval_(minimum_sync_interval),
      clock_(OrReal(clock)) {
  // The base is built with a null task and gets the real one here, once the members that Task
  // reads are set. The lambda captures `this`, so the object must stay at its address.
  SetTask([this](const Ctx& ctx) { return Task(ctx); });
}

// An unreadable state does not stop the job: the failure is logged and the sync goes ahead without
// the interval check.
Status SyncScheduler::Task(const Ctx& ctx) {
  constexpr std::string_view kTag = "sync_scheduler";
  auto state = sync_states_->GetSyncState(ctx);
  if (!state) {
    logger::Warning(kTag, "Failed to get sync state: {}", state.error().Message());
  } else {
    const std::chrono::nanoseconds minimum = minimum_sync_interval_;
    // LastUpdateTime is in Unix milliseconds. A fresh or reset state holds 0, that is 1970, so the
    // time since then exceeds any ordinary minimum and the sync runs.
    const auto last = Clock::WallTime(std::chrono::milliseconds(state->LastUpdateTime));
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now() - last);
    // With a minimum of 5 minutes, a sync 3 minutes ago makes this run a skip, while one exactly 5
    // minutes ago lets it through.
    if (since < minimum) {
      logger::Debug(kTag, "Skipping scheduled sync - last sync was {} ago (minimum interval: {})",
                    FormatDuration(Rounded(since)), FormatDuration(minimum));
      return Ok();
    }
    logger::Debug(kTag, "Performing scheduled sync - last sync was {} ago", FormatDuration(Rounded(since)));
  }
  return sync_service_->Sync(ctx, false);
}

// ---------------------------------------------------------------------------
// crash reports and installation

CrashReportScheduler::CrashReportScheduler(SchedulerID id, std::string name, services::LogReportService* reports,
                                           Clock* clock)
    : BasicScheduler(
          std::move(id), Or(std::move(name), "CrashReportScheduler"),
          [reports](const Ctx& ctx) -> Status {
            // Needs no member of this class, so the task goes straight to the base constructor
            // with a copy of the service pointer. A failure is logged here and also returned, so
            // the base sees it.
            auto st = reports->UploadPendingCrashReport(ctx);
            if (!st) {
              logger::Warning("crash_report_scheduler", "Crash report upload failed, will retry: {}",
                              st.error().Message());
            }
            return st;
          },
          clock) {}

InstallationScheduler::InstallationScheduler(SchedulerID id, std::string name,
                                             services::InstallationUpdater* installations, Clock* clock)
    : BasicScheduler(
          std::move(id), Or(std::move(name), "InstallationScheduler"),
          [installations](const Ctx& ctx) -> Status {
            // The value of a successful call is dropped, since a task reports only a Status; an
            // error is logged and passed on.
            constexpr std::string_view kTag = "installation_scheduler";
            logger::Debug(kTag, "Performing scheduled installation update");
            auto done = installations->EnsureInstallationUpToDate(ctx);
            if (!done) {
              logger::Warning(kTag, "Failed to update installation: {}", done.error().Message());
              return Unexpected(done.error());
            }
            logger::Debug(kTag, "Installation update completed successfully");
            return Ok();
          },
          clock) {}

// ---------------------------------------------------------------------------
// updates

bool IsWithinUpdateWindow(std::string_view auto_update_time, Clock::WallTime now) {
  auto parsed = models::ParseAutoUpdateTime(auto_update_time);
  if (!parsed) {
    // An unreadable setting (an older store could hold any text) must not
    // let an update and its restart happen at any hour: the default window.
    logger::Warning("update_scheduler", "Invalid AutoUpdateTime format {}, using {} instead", GoQuote(auto_update_time),
                    models::kDefaultAutoUpdateTime);
    parsed = models::ParseAutoUpdateTime(models::kDefaultAutoUpdateTime);
  }
  const auto [hour, minute] = *parsed;
  const std::time_t now_t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&now_t, &local);
  std::tm target_tm = local;
  target_tm.tm_hour = hour;
  target_tm.tm_min = minute;
  target_tm.tm_sec = 0;
  // The copied flag tells whether daylight saving holds at `now`, which may differ at the target
  // hour; -1 makes mktime work it out for the target itself.
  target_tm.tm_isdst = -1;
  const auto target = std::chrono::system_clock::from_time_t(std::mktime(&target_tm));
  double d = std::abs(std::chrono::duration<double, std::ratio<60>>(now - target).count());
  // The nearer target may lie on the neighbouring day. At 23:50 with a setting of 00:10, the
  // distance to today's 00:10 is 1420 minutes, which folds to 20 and is inside the window.
  if (d > 720) d = 1440 - d;
  // The limit is inclusive and fractions count: for 03:00, 03:30:00 is inside and 03:30:30, at
  // 30.5 minutes, is outside.
  return d <= 30;
}

UpdateScheduler::UpdateScheduler(SchedulerID id, std::string name, services::AppUpdater* updater,
                                 repositories::ConfigRepository* config_repo, Clock* clock)
    : BasicScheduler(std::move(id), Or(std::move(name), "UpdateScheduler"), nullptr, clock),
      updater_(updater),
      config_repo_(config_repo),
      clock_(OrReal(clock)) {
  SetTask([this](const Ctx& ctx) { return Task(ctx); });
}

// Each run takes the update as far as it can: install an artifact that is ready, or else check,
// download and install. Installing is tied to the window, while checking and downloading may
// happen at any hour.
Status UpdateScheduler::Task(const Ctx& ctx) {
  constexpr std::string_view kTag = "update_scheduler";
  auto cfg = config_repo_->GetConfig(ctx);
  if (!cfg) {
    logger::Warning(kTag, "Failed to read config: {}", cfg.error().Message());
    return Unexpected(cfg.error());
  }
  // Comes before the look at the updater's status, so switching the setting off also holds back an
  // artifact that is already downloaded.
  if (!cfg->AutoUpdateEnabled) {
    logger::Debug(kTag, "Auto-update disabled, skipping");
    return Ok();
  }
  auto install = [&]() -> Status {
    auto st = updater_->Install(ctx);
    if (!st) logger::Error(kTag, "Update installation failed: {}", st.error().Message());
    return st;
  };
  // Picks up an artifact left by an earlier run that ended outside the window. This branch returns
  // either way, so nothing is checked or downloaded again while one is ready.
  if (updater_->GetStatus().Status == updater::kStatusReady) {
    logger::Info(kTag, "Artifact already ready, checking install window");
    if (IsWithinUpdateWindow(cfg->AutoUpdateTime, clock_->Now())) return install();
    logger::Info(kTag, "Outside install window ({}), will install later", cfg->AutoUpdateTime);
    return Ok();
  }
  auto checked = updater_->CheckForUpdate(ctx, "");
  if (!checked) {
    logger::Warning(kTag, "Update check failed: {}", checked.error().Message());
    return Unexpected(checked.error());
  }
  if (checked->Status != updater::kStatusAvailable) return Ok();
  // Something else looks after this installation, so the new version is only logged and the run
  // counts as successful.
  if (!checked->ManagedBy.empty()) {
    logger::Info(kTag, "Update {} available but install is managed by {}; not downloading", checked->NewVersion,
                 checked->ManagedBy);
    return Ok();
  }
  logger::Info(kTag, "Downloading update {}", checked->NewVersion);
  if (auto st = updater_->Download(ctx); !st) {
    logger::Error(kTag, "Update download failed: {}", st.error().Message());
    return st;
  }
  // The clock is read again because the download may have taken long enough to enter or leave the
  // window.
  if (IsWithinUpdateWindow(cfg->AutoUpdateTime, clock_->Now())) {
    logger::Info(kTag, "Proceeding with installation of {}", checked->NewVersion);
    return install();
  }
  logger::Info(kTag, "Update {} downloaded and ready, but outside configured install window ({}), will install later",
               checked->NewVersion, cfg->AutoUpdateTime);
  // Waiting is no failure. A later run installs the artifact through the ready branch above,
  // provided the updater still reports it as ready.
  return Ok();
}

}  // namespace brisol::schedulers
