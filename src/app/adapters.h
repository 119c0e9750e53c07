// The small interfaces that consumers declare, implemented over the App's
// services. Internal to the composition root.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/live_wiring.h"
#include "base/ctx.h"
#include "base/error.h"
#include "clients/core_clients.h"
#include "clients/platform_clients.h"
#include "eventmanager/recording_manager.h"
#include "services/account/auth_service.h"
#include "services/hub/hub_service.h"
#include "services/media/media_ingest.h"
#include "services/media/media_service.h"
#include "services/media/publish_service.h"
#include "services/media/stream_supervisor.h"
#include "services/onvif/device_address_resolver.h"
#include "services/sockets/ws_client.h"
#include "services/stills/thumbnail_service.h"
#include "services/support/app_config_service.h"
#include "services/support/app_start_service.h"
#include "services/support/installation_service.h"
#include "services/support/log_report_service.h"
#include "services/sync/sync_service.h"
#include "services/updater/updater.h"
#include "webrtc/presence.h"

namespace brisol::app {

// The settings service's view of the self-updater.
class UpdaterAdapter final : public services::AppUpdater {
 public:
  // The pointer is borrowed: the App owns the updater service, which has to outlive this adapter.
  explicit UpdaterAdapter(updater::UpdaterService* updater) : updater_(updater) {}
  Result<updater::UpdateInfo> CheckForUpdate(const Ctx& ctx, const std::string& channel) override {
    auto checked = updater_->CheckForUpdate(ctx, channel);
    // An error wins over any info that came with it. With neither, the answer is the updater's
    // current status.
    if (checked.Err) return Unexpected(*checked.Err);
    if (checked.Info) return *checked.Info;
    return updater_->GetStatus();
  }
  Status Download(const Ctx& ctx) override { return updater_->Download(ctx); }
  Status Install(const Ctx& ctx) override { return updater_->Install(ctx); }
  Status DownloadAndInstall(const Ctx& ctx) override { return updater_->DownloadAndInstall(ctx); }
  updater::UpdateInfo GetStatus() const override { return updater_->GetStatus(); }

 private:
  updater::UpdaterService* updater_;
};

// The start-up service's view of the hub service. It passes calls on and adds no checks of its
// own.
class HubRepairAdapter final : public services::HubProfileRepairer {
 public:
  explicit HubRepairAdapter(services::HubService* hubs) : hubs_(hubs) {}
  Result<std::optional<models::Hub>> GetCurrentHub(const Ctx& ctx) override { return hubs_->GetCurrentHub(ctx); }
  Result<int> AddMissingHubProfiles(const Ctx& ctx, const models::Hub* hub) override {
    return hubs_->AddMissingHubProfiles(ctx, hub);
  }

 private:
  services::HubService* hubs_;
};

// One object serves two consumers: the start-up tasks load the current hub's streams through it,
// and the device address resolver reloads them.
class MediaLoaderAdapter final : public services::MediaLoader, public services::onvif::StreamReloader {
 public:
  explicit MediaLoaderAdapter(std::weak_ptr<services::MediaService> media) : media_(std::move(media)) {}
  Status LoadCurrentHubStreams() override {
    // The lock keeps the media service alive for the length of the call. Once the service is gone
    // the caller gets an error instead of a dangling pointer.
    auto media = media_.lock();
    if (!media) return Unexpected(Errorf("media service is not running"));
    return media->LoadCurrentHubStreams();
  }

 private:
  // Weak, so this adapter does not keep the media service alive after its owners let go of it.
  std::weak_ptr<services::MediaService> media_;
};

// The sync service as the start-up tasks and the command socket's client see it. Both get the same
// object, so both act on one sync service.
class SyncAdapter final : public services::HubSyncer, public services::SyncExecutor {
 public:
  explicit SyncAdapter(services::SyncService* sync) : sync_(sync) {}
  Status Sync(const Ctx& ctx, bool force) override { return sync_->Sync(ctx, force); }
  Result<bool> CurrentHubSynced(const Ctx& ctx) override { return sync_->CurrentHubSynced(ctx); }
  void SetOnSyncCompleted(std::function<void(const Ctx&)> fn) override { sync_->SetOnSyncCompleted(std::move(fn)); }

 private:
  services::SyncService* sync_;
};

// What the command socket's client may ask of the sign-in service: end the session or renew its
// token.
class AuthAdapter final : public services::AuthExecutor {
 public:
  explicit AuthAdapter(services::AuthService* auth) : auth_(auth) {}
  Status Logout(const Ctx& ctx) override { return auth_->Logout(ctx); }
  Result<models::Auth> RefreshToken(const Ctx& ctx) override { return auth_->RefreshToken(ctx); }

 private:
  services::AuthService* auth_;
};

// The log report service's view of the installation service, to read the stored installation or
// register one.
class InstallationAdapter final : public services::InstallationRegistrar {
 public:
  explicit InstallationAdapter(services::InstallationService* installations) : installations_(installations) {}
  Result<std::optional<models::Installation>> GetInstallation(const Ctx& ctx) override {
    return installations_->GetInstallation(ctx);
  }
  Result<models::Installation> RegisterInstallation(const Ctx& ctx) override {
    return installations_->RegisterInstallation(ctx);
  }

 private:
  services::InstallationService* installations_;
};

// The motion alert sender of the recording manager, over the command socket
// (shared, so that a manager built by a restart gets the same one).
class AlertAdapter final : public eventmanager::MotionAlertSender {
 public:
  explicit AlertAdapter(std::weak_ptr<services::WSClient> client) : client_(std::move(client)) {}
  Status SendMotionDetected(const std::string& device_id) override {
    // Locked for each call, as a recording manager may still hold this adapter when the socket's
    // client is gone.
    auto client = client_.lock();
    if (!client) return Unexpected(Errorf("command socket is not running"));
    return client->SendMotionDetected(device_id);
  }

 private:
  std::weak_ptr<services::WSClient> client_;
};

// Owns the adapters for the App. Several consumers hold raw pointers to them, so an entry must not
// be replaced once it has been handed out. The builder fills the entries step by step, and an
// entry stays null when the service behind it is not built.
struct Adapters {
  std::unique_ptr<UpdaterAdapter> Updater;
  std::unique_ptr<HubRepairAdapter> HubRepair;
  std::unique_ptr<MediaLoaderAdapter> Media;
  std::unique_ptr<SyncAdapter> Sync;
  std::unique_ptr<AuthAdapter> Auth;
  std::unique_ptr<InstallationAdapter> Installations;
  std::unique_ptr<services::BytesLogBundleUploader<clients::LogsClient>> LogUploader;
  std::shared_ptr<AlertAdapter> Alerts;
  // Null when live view is not available.
  std::shared_ptr<StreamCloser> Closer;
  // The media service as the thumbnails, the snapshot analysis and the
  // camera list see it.
  std::unique_ptr<services::MediaIngest> Ingest;
  // The live view service's presence table as the camera list reads it.
  std::shared_ptr<webrtc::Presence> PresenceTable;
  // Built over a reference to PresenceTable. Members are destroyed in reverse order, so this one
  // has to stay declared after the table.
  std::unique_ptr<services::PresenceAdapter<webrtc::Presence>> Presence;
  std::unique_ptr<services::ThumbnailUploadClient> ThumbnailUploads;
};

}  // namespace brisol::app
