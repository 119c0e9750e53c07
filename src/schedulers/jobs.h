// The hub's periodic jobs, each a BasicScheduler with its task:
//   SyncScheduler          a sync round unless the last one is recent (tag "sync_scheduler")
//   CrashReportScheduler   uploads a pending crash report (tag "crash_report_scheduler")
//   InstallationScheduler  brings the installation record up to date (tag "installation_scheduler")
//   UpdateScheduler        checks, downloads and installs updates inside the install window
//                          (tag "update_scheduler")
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "schedulers/scheduler.h"

namespace brisol::repositories {
class ConfigRepository;
class SyncStateRepository;
}  // namespace brisol::repositories
namespace brisol::services {
class AppUpdater;
class InstallationUpdater;
class LogReportService;
class SyncServiceInterface;
}  // namespace brisol::services

namespace brisol::schedulers {

// Thread-safe: as BasicScheduler; the sync interval under the scheduler's lock.
class SyncScheduler : public BasicScheduler {
 public:
  SyncScheduler(SchedulerID id, std::string name, services::SyncServiceInterface* sync_service,
                repositories::SyncStateRepository* sync_states, std::chrono::nanoseconds minimum_sync_interval,
                Clock* clock = nullptr);
  Status SyncNow(const Ctx& ctx) { return RunNow(ctx); }

 private:
  Status Task(const Ctx& ctx);
  services::SyncServiceInterface* sync_service_;
  repositories::SyncStateRepository* sync_states_;
  const std::chrono::nanoseconds minimum_sync_interval_;
  Clock* clock_;
};

class CrashReportScheduler : public BasicScheduler {
 public:
  CrashReportScheduler(SchedulerID id, std::string name, services::LogReportService* reports, Clock* clock = nullptr);
};

class InstallationScheduler : public BasicScheduler {
 public:
  InstallationScheduler(SchedulerID id, std::string name, services::InstallationUpdater* installations,
                        Clock* clock = nullptr);
};

class UpdateScheduler : public BasicScheduler {
 public:
  UpdateScheduler(SchedulerID id, std::string name, services::AppUpdater* updater,
                  repositories::ConfigRepository* config_repo, Clock* clock = nullptr);
  Status CheckNow(const Ctx& ctx) { return RunNow(ctx); }

 private:
  Status Task(const Ctx& ctx);
  services::AppUpdater* updater_;
  repositories::ConfigRepository* config_repo_;
  Clock* clock_;
};

// Whether `now` (in the local time zone) lies within 30 minutes of the
// "HH:MM" time of day `auto_update_time`, on any day. An empty or
// unreadable setting (warning) means the default time, 03:00: it never
// widens the window.
bool IsWithinUpdateWindow(std::string_view auto_update_time, Clock::WallTime now);

}  // namespace brisol::schedulers
