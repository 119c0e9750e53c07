// AppStartService: what runs once the hub has been built. RunStartupTasks
// brings this installation's record up to date, starts frame capture and
// frame processing and announces "app_started". The handlers of
// "app_started" and "user_logged_in" then synchronise, repair missing hub
// profiles, load the current hub's camera streams and, once the cloud knows
// the hub, start the command socket and then live view. Every completed
// synchronisation round starts the two sockets again when they are not
// running (a running one refuses, which is only logged).
//
//   services::AppStartService start({.Auth = auth_repo, .Hubs = &hub_profiles, .Media = &media_loader,
//                                    .Installations = &installations, .Sync = &syncer, .Capture = capture,
//                                    .Processing = processing, .CommandSocket = &ws_client,
//                                    .StartLiveView = [&] { return webrtc.Start(); }, .Events = notifier});
//   start.RunStartupTasks(app_ctx);
//
// Log tag "app_start_service".
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/ctx.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "models/account.h"
#include "models/records.h"

namespace brisol::repositories {
class AuthRepository;
}
namespace brisol::framecapture {
class FrameCaptureServiceInterface;
}
namespace brisol::frameprocessing {
class FrameProcessingServiceInterface;
}
namespace brisol::notifications {
class Notifier;
}

namespace brisol::services {

// The hub service's part in start-up.
// Thread-safe: implementations are called from the start and the event bus's tasks.
class HubProfileRepairer {
 public:
  virtual ~HubProfileRepairer() = default;
  virtual Result<std::optional<models::Hub>> GetCurrentHub(const Ctx& ctx) = 0;
  // The number of hub profiles created; a null hub adds nothing.
  virtual Result<int> AddMissingHubProfiles(const Ctx& ctx, const models::Hub* hub) = 0;
};

// The media service: the current hub's streams, all of them anew.
// Thread-safe: implementations are called from the start and the event bus's tasks.
class MediaLoader {
 public:
  virtual ~MediaLoader() = default;
  virtual Status LoadCurrentHubStreams() = 0;
};

// The installation service.
// Thread-safe: implementations are called from the start and the event bus's tasks.
class InstallationUpdater {
 public:
  virtual ~InstallationUpdater() = default;
  virtual Result<models::Installation> EnsureInstallationUpToDate(const Ctx& ctx) = 0;
};

// The synchronisation service.
// Thread-safe: implementations are called from the start and the event bus's tasks.
class HubSyncer {
 public:
  virtual ~HubSyncer() = default;
  virtual Status Sync(const Ctx& ctx, bool force) = 0;
  // Whether the current hub has been synchronised with the cloud.
  virtual Result<bool> CurrentHubSynced(const Ctx& ctx) = 0;
  // Called with each completed round's context.
  virtual void SetOnSyncCompleted(std::function<void(const Ctx&)> fn) = 0;
};

// The command socket.
// Thread-safe: implementations are called from the start and the event bus's tasks.
class CommandSocket {
 public:
  virtual ~CommandSocket() = default;
  // Refuses while running.
  virtual Status Start() = 0;
};

struct AppStartDeps {
  repositories::AuthRepository* Auth = nullptr;
  HubProfileRepairer* Hubs = nullptr;  // may be null: no repair
  MediaLoader* Media = nullptr;
  InstallationUpdater* Installations = nullptr;
  HubSyncer* Sync = nullptr;
  framecapture::FrameCaptureServiceInterface* Capture = nullptr;
  frameprocessing::FrameProcessingServiceInterface* Processing = nullptr;
  CommandSocket* Socket = nullptr;        // may be null: "WebSocket service is not initialized"
  std::function<Status()> StartLiveView;  // may be empty: no live view
  std::shared_ptr<notifications::Notifier> Events;
  // The event handlers' context: its end cuts their work short.
  Ctx Context = Ctx::Background();
};

// Thread-safe: set once; StartHubSockets runs one at a time under `sockets_mu_`.
class AppStartService {
 public:
  // Subscribes the two event handlers and registers the socket start as
  // the synchronisation service's completion callback. Every pointer must
  // outlive the service.
  explicit AppStartService(AppStartDeps deps);

  // Only a failed installation update fails it (and then nothing else
  // runs); the event handlers run on tasks of the event bus afterwards.
  Status RunStartupTasks(const Ctx& ctx);

  // Both sockets, when the cloud knows the hub (one start at a time).
  void StartHubSockets(const Ctx& ctx);

 private:
  void OnAppStarted();
  void OnUserLoggedIn();
  void AddMissingHubProfiles(const Ctx& ctx);
  bool HasAccessToken(const Ctx& ctx);

  // Set by the constructor; read-only afterwards.
  AppStartDeps deps_;
  // One StartHubSockets at a time: it orders the sockets' starts, and
  // guards no member.
  Mutex sockets_mu_;
};

}  // namespace brisol::services
