/*
 * Brings the application up in two stages joined by the event bus. RunStartupTasks refreshes the
 * installation, starts capture and processing and publishes the start event; the handler
 * subscribed in the constructor then does the slower work of synchronising, repairing profiles,
 * loading streams and starting sockets. A login event runs nearly the same sequence again.
 * StartHubSockets can be reached from both handlers and from the sync callback, so it has to
 * tolerate being called when the sockets already run.
 */
#include "services/support/app_start_service.h"

#include "framecapture/frame_capture_service.h"
#include "frameprocessing/frame_processing_service.h"
#include "logger/logger.h"
#include "notifications/notifier.h"
#include "repositories/account_repositories.h"

namespace brisol::services {
namespace {

constexpr std::string_view kTag = "app_start_service";

}  // namespace

// The callbacks capture `this`, so the service must stay alive for as long as the event bus or the
// syncer can still call them. Without an event bus neither handler is subscribed, and the socket
// start then hangs on completed sync rounds or direct calls.
AppStartService::AppStartService(AppStartDeps deps) : deps_(std::move(deps)) {
  if (deps_.Events) {
    deps_.Events->Subscribe({std::string(notifications::kEventAppStarted)},
                            [this](const notifications::Event&) { OnAppStarted(); });
    deps_.Events->Subscribe({std::string(notifications::kEventUserLoggedIn)},
                            [this](const notifications::Event&) { OnUserLoggedIn(); });
  }
  if (deps_.Sync != nullptr) deps_.Sync->SetOnSyncCompleted([this](const Ctx& ctx) { StartHubSockets(ctx); });
}

Status AppStartService::RunStartupTasks(const Ctx& ctx) {
  logger::Info(kTag, "Running startup tasks");
  if (auto saved = deps_.Installations->EnsureInstallationUpToDate(ctx); !saved) {
    logger::Error(kTag, "Failed to ensure installation is up to date: {}", saved.error());
    return Unexpected(saved.error());
  }
  // Capture comes before processing, which receives the capture service as its source. A failure
  // of either is logged and passed over, so the start event below still goes out.
  if (auto st = deps_.Capture->Start(ctx); !st) {
    logger::Error(kTag, "Failed to start frame capture service: {}", st.error());
  } else {
    logger::Info(kTag, "Frame capture service started successfully");
  }
  if (auto st = deps_.Processing->Start(ctx, deps_.Capture); !st) {
    logger::Error(kTag, "Failed to start frame processing service: {}", st.error());
  } else {
    logger::Info(kTag, "Frame processing service started successfully");
  }
  if (deps_.Events) deps_.Events->Publish({.Type = std::string(notifications::kEventAppStarted)});
  return Ok();
}

// Works with the context from the dependencies, since the event carries none. The result of the
// sync is dropped: after a failed round the hub profiles and streams already stored locally are
// still handled.
void AppStartService::OnAppStarted() {
  logger::Info(kTag, "Handling AppStarted event");
  const Ctx ctx = deps_.Context;
  (void)deps_.Sync->Sync(ctx, false);
  AddMissingHubProfiles(ctx);
  if (auto st = deps_.Media->LoadCurrentHubStreams(); !st) {
    logger::Error(kTag, "Failed to load current hub streams on app start: {}", st.error());
  }
  if (HasAccessToken(ctx)) {
    StartHubSockets(ctx);
  } else {
    logger::Info(kTag, "No valid access token found, skipping WebSocket service startup");
  }
  logger::Info(kTag, "App started");
}

// Differs from OnAppStarted in going to StartHubSockets without looking for an access token first,
// as the event itself reports a login.
void AppStartService::OnUserLoggedIn() {
  logger::Info(kTag, "Handling UserLoggedIn event");
  const Ctx ctx = deps_.Context;
  (void)deps_.Sync->Sync(ctx, false);
  AddMissingHubProfiles(ctx);
  if (auto st = deps_.Media->LoadCurrentHubStreams(); !st) {
    logger::Error(kTag, "Failed to load current hub streams on user login: {}", st.error());
  }
  StartHubSockets(ctx);
  logger::Info(kTag, "User logged in");
}

void AppStartService::AddMissingHubProfiles(const Ctx& ctx) {
  if (deps_.Hubs == nullptr) return;
  auto hub = deps_.Hubs->GetCurrentHub(ctx);
  if (!hub) {
    logger::Error(kTag, "Not adding missing hub profiles: reading the current hub: {}", hub.error());
    return;
  }
  // With no current hub a null pointer is passed, which the repairer answers by adding nothing.
  auto added = deps_.Hubs->AddMissingHubProfiles(ctx, hub->has_value() ? &**hub : nullptr);
  if (!added) {
    logger::Error(kTag, "Failed to add missing hub profiles: {}", added.error());
  } else if (*added > 0) {
    logger::Info(kTag, "Added {} missing hub profiles", *added);
  }
}

// Tests for presence alone: a missing record, a null token and an empty token all give false, and
// so does a failed read. Expiry is not looked at.
bool AppStartService::HasAccessToken(const Ctx& ctx) {
  auto auth = deps_.Auth->Get(ctx);
  if (!auth) {
    logger::Debug(kTag, "Failed to get auth record: {}", auth.error());
    return false;
  }
  if (!auth->has_value()) {
    logger::Debug(kTag, "No auth record found");
    return false;
  }
  if ((*auth)->AccessToken.value_or("").empty()) {
    logger::Debug(kTag, "No access token found");
    return false;
  }
  logger::Debug(kTag, "Valid access token found");
  return true;
}

void AppStartService::StartHubSockets(const Ctx& ctx) {
  // Read before the lock: a call only ever starts the sockets, so which of
  // two calls read first changes nothing.
  auto synced = deps_.Sync->CurrentHubSynced(ctx);
  // Held across both starts, so that two callers cannot interleave them.
  MutexLock lock(sockets_mu_);
  if (!synced) {
    logger::Error(kTag, "Cannot tell whether the hub is synced, not starting hub sockets: {}", synced.error());
    return;
  }
  if (!*synced) {
    logger::Info(kTag, "Hub not paired with the backend yet, hub sockets will start after its first sync");
    return;
  }
  // A missing or refusing command socket does not end the function; live view is attempted either
  // way.
  if (deps_.Socket == nullptr) {
    logger::Error(kTag, "WebSocket service is not initialized");
  } else if (auto st = deps_.Socket->Start(); !st) {
    logger::Debug(kTag, "WebSocket service not started: {}", st.error());
  } else {
    logger::Info(kTag, "WebSocket service started");
  }
  if (deps_.StartLiveView) {
    if (auto st = deps_.StartLiveView(); !st) {
      logger::Debug(kTag, "P2P WebRTC service not started: {}", st.error());
    } else {
      logger::Info(kTag, "P2P WebRTC service started");
    }
  }
}

}  // namespace brisol::services
