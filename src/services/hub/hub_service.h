// HubService: this hub's own data. The current hub is the hub record whose
// id is this installation's id; the media side builds its pipelines from it,
// the local API renames it and adds cameras to it.
//
//   services::HubService hubs({.Session = session, .Hubs = hub_repo, .HubChannels = hc_repo,
//                              .HubProfiles = hp_repo, .Installations = installation_repo,
//                              .AppConfig = app_config, .Analytics = analytics});
//   auto hub = hubs.GetCurrentHub(ctx);   // none without an installation or hub
//   hubs.AddDeviceToHub(ctx, *hub, device);
//
// Every write is tagged with the origin "user", so the sync round pushes it.
// The service keeps no state of its own and may be called from any task.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "models/account.h"
#include "models/records.h"

namespace brisol::analytics {
class AnalyticsServiceInterface;
}
namespace brisol::eventmanager {
class CurrentHubSource;
}
namespace brisol::repositories {
class ConfigRepository;
class HubChannelsRepository;
class HubProfilesRepository;
class HubRepository;
class InstallationRepository;
}  // namespace brisol::repositories
namespace brisol::session {
class Session;
}

namespace brisol::services {

// The current hub as its readers (the media service, snapshots, thumbnails)
// see it: the hub with its devices and hub channels, each hub channel with
// its hub profiles (camera profile loaded) and its camera channel (device
// and profiles loaded); deleted records left out. None when this
// installation has no record or no hub yet.
// Thread-safe: implementations are asked from any thread.
class CurrentHubReader {
 public:
  virtual ~CurrentHubReader() = default;
  virtual Result<std::optional<models::Hub>> GetCurrentHub(const Ctx& ctx) = 0;
};

// Tells the names of the hub's cameras to log lines (logger/stream_names.h).
// Every service that reads the current hub's cameras tells them, so a line
// names a camera as it is called now, whichever service read it first.
void TellCameraNames(const models::Hub& hub);

// The user settings row as the hub service reads and writes it. The app
// configuration service fills this in; until it exists the config
// repository does (NewRepositoryAppConfig).
// Thread-safe: implementations are asked from any thread.
class AppConfigAccess {
 public:
  virtual ~AppConfigAccess() = default;
  virtual Result<models::Config> GetConfig(const Ctx& ctx) = 0;
  virtual Status UpdateConfig(const Ctx& ctx, models::Config& config) = 0;
};

// The settings row straight from the repository; `repo` must outlive it.
std::unique_ptr<AppConfigAccess> NewRepositoryAppConfig(repositories::ConfigRepository* repo);

// What the local API and the start-up tasks use.
// Thread-safe: implementations serve any request thread.
class HubServiceInterface {
 public:
  virtual ~HubServiceInterface() = default;
  // Every live hub of the account (without relations).
  virtual Result<std::vector<models::Hub>> GetHubs(const Ctx& ctx) = 0;
  virtual Result<models::Hub> GetHub(const Ctx& ctx, const std::string& id) = 0;
  virtual Result<std::optional<models::Hub>> GetCurrentHub(const Ctx& ctx) = 0;
  // This installation's hub, named `name`; marks onboarding as completed.
  // "no installation found - cannot create hub" without an installation.
  virtual Result<models::Hub> CreateHub(const Ctx& ctx, const std::string& name) = 0;
  // Renames the current hub to `hub.Name`; every other field is ignored.
  virtual Result<models::Hub> UpdateHub(const Ctx& ctx, const models::Hub& hub) = 0;
  // Links the device to the hub and gives each of its channels that is not
  // on the hub yet a hub channel with hub profiles for its ingest streams.
  virtual Status AddDeviceToHub(const Ctx& ctx, const models::Hub& hub, const models::Device& device) = 0;
};

// The name of a new hub channel for `channel` of `device`: the device's name
// for a one-channel camera, else the device's name and the name of the
// profile the channel records ("Porch - mainStream"), or of the channel
// when profiles of several channels share that name.
std::string HubChannelName(const models::Device& device, const models::Channel& channel);

struct HubServiceDeps {
  session::Session* Session = nullptr;
  repositories::HubRepository* Hubs = nullptr;
  repositories::HubChannelsRepository* HubChannels = nullptr;
  repositories::HubProfilesRepository* HubProfiles = nullptr;
  repositories::InstallationRepository* Installations = nullptr;
  // May be null: CreateHub then leaves the onboarding flag alone.
  AppConfigAccess* AppConfig = nullptr;
  // May be null: no usage events.
  analytics::AnalyticsServiceInterface* Analytics = nullptr;
};

// Thread-safe: no state of its own beyond its dependencies, which serve any thread.
class HubService : public HubServiceInterface, public CurrentHubReader {
 public:
  // GetCurrentHub needs only the hub and installation repositories.
  explicit HubService(HubServiceDeps deps) : deps_(deps) {}

  Result<std::vector<models::Hub>> GetHubs(const Ctx& ctx) override;
  Result<models::Hub> GetHub(const Ctx& ctx, const std::string& id) override;
  Result<std::optional<models::Hub>> GetCurrentHub(const Ctx& ctx) override;
  Result<models::Hub> CreateHub(const Ctx& ctx, const std::string& name) override;
  Result<models::Hub> UpdateHub(const Ctx& ctx, const models::Hub& hub) override;
  Status AddDeviceToHub(const Ctx& ctx, const models::Hub& hub, const models::Device& device) override;

  // Gives the hub's hub channels the hub profiles they lack (the main
  // stream and its sub-stream), in one transaction; the number created. A
  // hub profile that exists in soft-deleted form counts as present, so one
  // the user removed is never made again. No hub: 0.
  Result<int> AddMissingHubProfiles(const Ctx& ctx, const models::Hub* hub);

  // Creates hub profiles on `hub_channel_id` for the present `profiles`
  // whose id is not in `skip`; the number created before any failure.
  Result<int> CreateHubProfiles(const Ctx& ctx, const std::string& hub_channel_id,
                                const std::vector<const models::Profile*>& profiles, const std::set<std::string>& skip);

 private:
  HubServiceDeps deps_;
};

// The current hub as the recording manager reads it (its own one-operation
// interface); `hubs` must outlive the result.
std::shared_ptr<eventmanager::CurrentHubSource> NewRecordingManagerHubReader(CurrentHubReader& hubs);

// Local time as RFC 3339 to the second with its offset
// ("2025-03-04T05:06:07+01:00"), the "date" of the hub events.
std::string LocalDateText(std::chrono::system_clock::time_point t);

}  // namespace brisol::services
