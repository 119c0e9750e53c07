/*
 * Manages the hub record of this installation and fills the hub with cameras. The hub takes the
 * installation's ID, which is how GetCurrentHub finds it and why UpdateHub needs no ID from its
 * caller. AddDeviceToHub links a device and creates a hub channel for each channel not yet on the
 * hub, with hub profiles for its recording and sub streams. AddMissingHubProfiles later fills gaps
 * in those profiles, and both write them through CreateHubProfiles. Analytics events follow only
 * after the writes have succeeded.
 */
#include "services/hub/hub_service.h"

#include <time.h>

#include <map>

#include "eventmanager/recording_manager.h"
#include "logger/logger.h"
#include "logger/stream_names.h"
#include "models/stream_choice.h"
#include "repositories/account_repositories.h"
#include "repositories/hub_channels_repository.h"
#include "repositories/hub_profiles_repository.h"
#include "repositories/hub_repository.h"
#include "services/hub/device_events.h"
#include "session/session.h"

namespace brisol::services {

namespace {

constexpr char kTag[] = "hub_service";

// Lets the recording manager ask for the current hub through its own interface. It keeps only a
// reference, so the reader passed in must outlive it.
class RecordingManagerHubReader : public eventmanager::CurrentHubSource {
 public:
  explicit RecordingManagerHubReader(CurrentHubReader& hubs) : hubs_(hubs) {}
  Result<std::optional<models::Hub>> GetCurrentHub(const Ctx& ctx) override { return hubs_.GetCurrentHub(ctx); }

 private:
  CurrentHubReader& hubs_;
};

// Forwards to the config repository, which it does not own and which must outlive it.
class RepositoryAppConfig : public AppConfigAccess {
 public:
  explicit RepositoryAppConfig(repositories::ConfigRepository* repo) : repo_(repo) {}
  Result<models::Config> GetConfig(const Ctx& ctx) override { return repo_->GetConfig(ctx); }
  Status UpdateConfig(const Ctx& ctx, models::Config& config) override { return repo_->UpdateConfig(ctx, config); }

 private:
  repositories::ConfigRepository* repo_;
};

}  // namespace

// Hands the logger the camera names keyed by hub channel ID, all in one map.
void TellCameraNames(const models::Hub& hub) {
  std::map<std::string, std::string> names;
  for (const auto& hub_channel : hub.HubChannels) names[hub_channel.ID] = hub_channel.CameraName();
  logger::SetStreamNames(names);
}

std::shared_ptr<eventmanager::CurrentHubSource> NewRecordingManagerHubReader(CurrentHubReader& hubs) {
  return std::make_shared<RecordingManagerHubReader>(hubs);
}

std::unique_ptr<AppConfigAccess> NewRepositoryAppConfig(repositories::ConfigRepository* repo) {
  return std::make_unique<RepositoryAppConfig>(repo);
}

// Formats local time with its UTC offset. At 3.5 hours behind UTC, tm_gmtoff is -12600, which
// gives 210 minutes and the suffix "-03:30"; an offset of zero gives "+00:00".
std::string LocalDateText(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local{};
  ::localtime_r(&secs, &local);
  char text[40];
  size_t n = ::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &local);
  const long offset = local.tm_gmtoff;
  // The sign is dropped here and printed separately, so an offset of less than an hour behind UTC
  // still shows its minus although its hour part is 0.
  const long abs_minutes = (offset < 0 ? -offset : offset) / 60;
  return fmt::format("{}{}{:02d}:{:02d}", std::string_view(text, n), offset < 0 ? '-' : '+', abs_minutes / 60,
                     abs_minutes % 60);
}

Result<std::vector<models::Hub>> HubService::GetHubs(const Ctx& ctx) { return deps_.Hubs->GetAll(ctx); }

Result<models::Hub> HubService::GetHub(const Ctx& ctx, const std::string& id) { return deps_.Hubs->GetByID(ctx, id); }

// An empty optional means there is no hub yet, either because no installation is stored or because
// no hub has its ID. Other read failures stay errors, so callers can tell the two apart.
Result<std::optional<models::Hub>> HubService::GetCurrentHub(const Ctx& ctx) {
  auto installation = deps_.Installations->Get(ctx);
  if (!installation) return Unexpected(installation.error());
  if (!*installation) return std::optional<models::Hub>();
  auto hub = deps_.Hubs->GetByID(ctx, (*installation)->ID);
  if (!hub) {
    if (Is(hub.error(), kRecordNotFound)) return std::optional<models::Hub>();
    return Unexpected(hub.error());
  }
  return std::optional<models::Hub>(std::move(*hub));
}

Result<models::Hub> HubService::CreateHub(const Ctx& ctx, const std::string& name) {
  auto installation = deps_.Installations->Get(ctx);
  if (!installation) return Unexpected(installation.error());
  if (!*installation) return Unexpected(Error("no installation found - cannot create hub"));
  models::Hub hub;
  // GetCurrentHub looks the hub up by this ID; with another one the new hub would not be found as
  // the current one.
  hub.ID = (*installation)->ID;
  hub.Name = name;
  const Ctx user_ctx = deps_.Session->WithUserOrigin(ctx);
  auto s = deps_.Session->Transaction(user_ctx, [&](const Ctx& tx) -> Status {
    if (auto saved = deps_.Hubs->CreateOrUpdate(tx, hub); !saved) return saved;
    if (deps_.AppConfig == nullptr) return Ok();
    auto config = deps_.AppConfig->GetConfig(tx);
    if (!config) {
      logger::Error(kTag, "Failed to get app config: {}", config.error());
      // Returning Ok keeps the hub: a config that can't be read or written is logged but must not
      // fail the transaction. The same holds for the update below.
      return Ok();
    }
    config->IsOnboardingCompleted = true;
    if (auto updated = deps_.AppConfig->UpdateConfig(tx, *config); !updated) {
      logger::Error(kTag, "Failed to update app config: {}", updated.error());
    }
    return Ok();
  });
  if (!s) return Unexpected(s.error());
  if (deps_.Analytics != nullptr) {
    deps_.Analytics->SetSuperProperty("hub_id", hub.ID);
    deps_.Analytics->Track(
        ctx, "hub_created",
        {{"hub_id", hub.ID}, {"hub_name", hub.Name}, {"date", LocalDateText(std::chrono::system_clock::now())}});
    deps_.Analytics->SetUserProperties(ctx, {{"hub_id", hub.ID}, {"hub_name", hub.Name}});
  }
  return hub;
}

Result<models::Hub> HubService::UpdateHub(const Ctx& ctx, const models::Hub& hub) {
  const Ctx user_ctx = deps_.Session->WithUserOrigin(ctx);
  models::Hub stored;
  auto s = deps_.Session->Transaction(user_ctx, [&](const Ctx& tx) -> Status {
    // Read inside the transaction, so the name is put on the record as it stands at the time of
    // the write.
    auto current = GetCurrentHub(tx);
    if (!current) return Unexpected(current.error());
    if (!*current) return Unexpected(Error("no current hub to update: this hub has not been created yet"));
    stored = std::move(**current);
    // Only the name is taken from the caller; the ID and other fields of the hub passed in are
    // ignored.
    stored.Name = hub.Name;
    stored.ModifiedAt = models::Timestamp::Now();
    return deps_.Hubs->CreateOrUpdate(tx, stored);
  });
  if (!s) return Unexpected(s.error());
  if (deps_.Analytics != nullptr) {
    deps_.Analytics->Track(
        ctx, "hub_updated",
        {{"hub_id", stored.ID}, {"hub_name", stored.Name}, {"date", LocalDateText(std::chrono::system_clock::now())}});
  }
  return stored;
}

// A device with fewer than two channels gives its plain name. With two whose recorded profiles are
// "Left" and "Right", a device "Yard" gives "Yard - Left" and "Yard - Right"; if both profiles
// were called "Main", the channel names would be used instead.
std::string HubChannelName(const models::Device& device, const models::Channel& channel) {
  if (device.Channels.size() < 2) return device.Name;
  // A camera with several video sources: each is named after the profile
  // it records, which the camera names itself; the channels' own names are
  // numbers in whatever order the camera listed them.
  auto main_name = [](const models::Channel& c) -> std::string {
    const models::Profile* p = models::IngestProfiles(c.Profiles).first;
    return p != nullptr ? p->Name : "";
  };
  const std::string profile = main_name(channel);
  int same = 0;
  // The count includes the channel itself, so 1 means its profile name is unique on the device.
  for (const models::Channel& other : device.Channels) same += main_name(other) == profile ? 1 : 0;
  if (profile.empty() || same > 1) return fmt::format("{} - {}", device.Name, channel.Name);
  return fmt::format("{} - {}", device.Name, profile);
}

// Opens no transaction of its own and stops at the first failure. A caller that needs all or
// nothing must pass the ctx of a running transaction.
Status HubService::AddDeviceToHub(const Ctx& ctx, const models::Hub& hub, const models::Device& device) {
  const Ctx user_ctx = deps_.Session->WithUserOrigin(ctx);
  models::Hub linked = hub;
  models::Device member = device;
  if (auto s = deps_.Hubs->AddDevice(user_ctx, linked, member); !s) return s;

  int added = 0;
  for (const models::Channel& channel : device.Channels) {
    auto existing = deps_.HubChannels->GetAllByChannelId(user_ctx, channel.ID);
    if (!existing) return Unexpected(Wrapf(existing.error(), "loading hub channels for channel {}", channel.ID));
    bool on_hub = false;
    // A channel may have hub channels on other hubs; only one on this hub stops it from being
    // added.
    for (const models::HubChannel& hc : *existing) on_hub = on_hub || hc.HubID == hub.ID;
    if (on_hub) {
      logger::Info(kTag, "Channel {} is already on hub {}, not adding it again", channel.ID, hub.ID);
      continue;
    }
    models::HubChannel hub_channel;
    hub_channel.CreatedAt = hub_channel.ModifiedAt = models::Timestamp::Now();
    hub_channel.Name = HubChannelName(device, channel);
    hub_channel.HubID = hub.ID;
    hub_channel.ChannelID = channel.ID;
    hub_channel.IsMotionDetectionEnabled = true;
    hub_channel.AllowRemoteAccess = true;
    // The hub channel is written before its hub profiles, which refer to it by ID.
    if (auto s = deps_.HubChannels->Create(user_ctx, hub_channel); !s) return s;

    auto [recording, sub] = models::IngestProfiles(channel.Profiles);
    auto created = CreateHubProfiles(user_ctx, hub_channel.ID, {recording, sub}, {});
    if (!created) return Unexpected(created.error());
    // Both streams were null. The channel still stays on the hub and counts as added, only without
    // hub profiles.
    if (*created == 0) {
      logger::Warning(kTag, "No valid profile found for channel {}, skipping hub profile creation", channel.ID);
    }
    ++added;
  }

  // Adding a device whose channels are all on the hub already sends no event.
  if (added > 0 && deps_.Analytics != nullptr) {
    deps_.Analytics->Track(ctx, "device_added", DeviceAddedProperties("existing", device));
  }
  return Ok();
}

// Creates one hub profile per entry and returns how many were written. Null entries are passed
// over, so callers can hand in a missing stream unchecked. `skip` does not grow as profiles are
// created, so the list itself must not name a profile twice.
Result<int> HubService::CreateHubProfiles(const Ctx& ctx, const std::string& hub_channel_id,
                                          const std::vector<const models::Profile*>& profiles,
                                          const std::set<std::string>& skip) {
  int created = 0;
  for (const models::Profile* profile : profiles) {
    if (profile == nullptr || skip.contains(profile->ID)) continue;
    models::HubProfile hub_profile;
    hub_profile.CreatedAt = hub_profile.ModifiedAt = models::Timestamp::Now();
    hub_profile.Name = profile->Name;
    hub_profile.HubChannelID = hub_channel_id;
    hub_profile.ProfileID = profile->ID;
    hub_profile.Profile = *profile;
    if (auto s = deps_.HubProfiles->Create(ctx, hub_profile); !s) {
      return Unexpected(
          Wrapf(s.error(), "creating hub profile for profile {} on hub channel {}", profile->ID, hub_channel_id));
    }
    ++created;
  }
  return created;
}

// Adds the recording and sub stream hub profiles that the hub's channels lack, in one transaction,
// and returns the number created. A null hub gives 0.
Result<int> HubService::AddMissingHubProfiles(const Ctx& ctx, const models::Hub* hub) {
  if (hub == nullptr) return 0;
  // Deleted hub profiles count as present; otherwise one that was removed would come back on the
  // next run.
  auto all = deps_.HubProfiles->GetAllIncludeDeleted(ctx);
  if (!all) return Unexpected(Wrap(all.error(), "listing hub profiles"));
  std::map<std::string, std::set<std::string>> present;  // hub channel id -> profile ids
  for (const models::HubProfile& hp : *all) present[hp.HubChannelID].insert(hp.ProfileID);

  int total = 0;
  const Ctx user_ctx = deps_.Session->WithUserOrigin(ctx);
  auto s = deps_.Session->Transaction(user_ctx, [&](const Ctx& tx) -> Status {
    for (const models::HubChannel& hc : hub->HubChannels) {
      // The stream choice below reads the camera channel's profiles, so a hub channel loaded
      // without its channel can't be handled.
      if (hc.Deleted || hc.HubID != hub->ID || !hc.Channel) continue;
      const std::set<std::string>& have = present[hc.ID];
      const std::vector<models::Profile>& profiles = hc.Channel->Profiles;
      const models::Profile* recording = nullptr;
      // The profile already served as main decides what the sub stream is chosen against; the
      // general choice applies only when there is none.
      if (const models::HubProfile* main = hc.MainHubProfile(); main != nullptr && main->Profile) {
        recording = &*main->Profile;
      } else {
        recording = models::IngestProfiles(profiles).first;
        // A hub profile for this stream exists, perhaps deleted, yet none serves as main. The
        // channel is left as it is, without a sub stream being added.
        if (recording != nullptr && have.contains(recording->ID)) continue;
      }
      const models::Profile* sub = models::SubStreamProfile(profiles, recording);
      // With main profile A, sub stream B and `have` holding only A, A is skipped and B created,
      // adding 1 to the total.
      auto created = CreateHubProfiles(tx, hc.ID, {recording, sub}, have);
      if (!created) return Unexpected(created.error());
      total += *created;
    }
    return Ok();
  });
  if (!s) return Unexpected(s.error());
  return total;
}

}  // namespace brisol::services
