// The hub administration routes: usage events from the clients, the user
// settings and the self-update controls, the signed-in user's profile, a
// synchronisation now, the events folder (statistics, opening it on the
// hub's desktop), the clips waiting for their render, the daemon's shutdown
// and the support log upload.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "api/controllers/task_runner.h"
#include "api/router.h"
#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "eventmanager/render_backlog.h"

namespace brisol::analytics {
class AnalyticsServiceInterface;
}
namespace brisol::services {
class AppConfigServiceInterface;
class UserServiceInterface;
class SyncServiceInterface;
class LogReportServiceInterface;
class EventStorageService;
}  // namespace brisol::services

namespace brisol::controllers {

// The first problem of a client event's properties (a JSON object), or
// none; at most 20 properties, names by the property pattern and not the
// hub's own, texts of at most 256 bytes, no objects or lists.
std::optional<std::string> ValidateClientProps(const nlohmann::json& properties);

// Thread-safe: no state of its own beyond its services; handlers run on any request thread.
class AnalyticsController {
 public:
  explicit AnalyticsController(analytics::AnalyticsServiceInterface* analytics) : analytics_(analytics) {}
  void TrackEvent(api::Context& c);

 private:
  analytics::AnalyticsServiceInterface* analytics_;
};

// Thread-safe: no state of its own beyond its services; handlers run on any request thread.
class AppConfigController {
 public:
  explicit AppConfigController(services::AppConfigServiceInterface* s) : app_config_service_(s) {}
  void GetConfig(api::Context& c);
  void UpdateConfig(api::Context& c);
  void GetUpdateChannels(api::Context& c);
  void ResetHub(api::Context& c);
  void CheckForUpdate(api::Context& c);
  void DownloadUpdate(api::Context& c);
  void InstallUpdate(api::Context& c);
  void GetUpdateStatus(api::Context& c);
  void GetBuildInfo(api::Context& c);

 private:
  services::AppConfigServiceInterface* app_config_service_;
};

// Thread-safe: no state of its own beyond its services; handlers run on any request thread.
class UserController {
 public:
  explicit UserController(services::UserServiceInterface* s) : user_service_(s) {}
  void HandleUserProfile(api::Context& c);
  void HandleUpdateUserProfile(api::Context& c);

 private:
  services::UserServiceInterface* user_service_;
};

// Thread-safe: no state of its own beyond its services; handlers run on any request thread.
class SyncController {
 public:
  explicit SyncController(services::SyncServiceInterface* s) : sync_service_(s) {}
  void HandleSyncNow(api::Context& c);

 private:
  services::SyncServiceInterface* sync_service_;
};

// Thread-safe: no state of its own beyond its services; handlers run on any request thread.
class SystemController {
 public:
  // `act` (the quit, or the restart) runs through `run`, `delay` after the
  // answer.
  SystemController(std::function<void()> act, TaskRunner run,
                   std::chrono::milliseconds delay = std::chrono::milliseconds(200))
      : act_(std::move(act)), run_(std::move(run)), delay_(delay) {}
  void HandleShutdown(api::Context& c);
  void HandleRestart(api::Context& c);

 private:
  // Answers `message`, then acts.
  void AnswerThenAct(api::Context& c, const char* message);

  std::function<void()> act_;
  TaskRunner run_;
  std::chrono::milliseconds delay_;
};

// Thread-safe: no state of its own beyond its services; handlers run on any request thread.
class StorageController {
 public:
  StorageController(services::EventStorageService* storage, std::function<bool()> has_display)
      : storage_(storage), has_display_(std::move(has_display)) {}
  void HandleGetEventStorage(api::Context& c);
  void HandleOpenEventStorage(api::Context& c);

 private:
  services::EventStorageService* storage_;
  std::function<bool()> has_display_;
};

// The event clips waiting for their render.
// Thread-safe: no state of its own beyond its services; handlers run on any request thread.
class RendersController {
 public:
  explicit RendersController(std::function<eventmanager::RenderBacklog()> backlog, Clock* clock = nullptr)
      : backlog_(std::move(backlog)), clock_(clock != nullptr ? clock : &RealClock()) {}
  void HandleGetRenders(api::Context& c);

 private:
  std::function<eventmanager::RenderBacklog()> backlog_;
  Clock* clock_;
};

// Whether the request comes from this computer (127.0.0.0/8 or ::1);
// forwarding headers are not read.
bool IsLoopbackPeer(const api::Context& c);

// Whether the request comes over loopback from a process of the hub's own
// user: the kernel's socket tables name the user that owns the peer's
// socket. Not found, or another user's: false.
bool IsOwnUserPeer(const api::Context& c);

// Thread-safe: no state of its own beyond its services; handlers run on any request thread.
class SupportController {
 public:
  explicit SupportController(services::LogReportServiceInterface* s) : log_report_service_(s) {}
  void HandleReportLogs(api::Context& c);

 private:
  services::LogReportServiceInterface* log_report_service_;
};

}  // namespace brisol::controllers
