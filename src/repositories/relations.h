// Loading the relations of the camera and hub records, one statement per
// level whatever the number of records. Included by the repositories' .cpp
// files only.
#pragma once

#include <vector>

#include "database/tables.h"
#include "repositories/repository_support.h"

namespace brisol::repositories::relations {

using database::Conn;

inline auto DeviceChannels() {
  return [](models::Device& d) -> std::vector<models::Channel>& { return d.Channels; };
}
inline auto ChannelProfiles() {
  return [](models::Channel& c) -> std::vector<models::Profile>& { return c.Profiles; };
}
inline auto HubChannelProfiles() {
  return [](models::HubChannel& c) -> std::vector<models::HubProfile>& { return c.HubProfiles; };
}

// Inserts a channel and its profiles, each given the channel's id.
inline Status InsertChannelTree(const Conn& conn, models::Channel& channel) {
  if (auto r = database::Insert(conn, database::ChannelTable(), channel); !r) return r;
  for (models::Profile& profile : channel.Profiles) {
    profile.ChannelID = channel.ID;
    if (auto r = database::Insert(conn, database::ProfileTable(), profile); !r) return r;
  }
  return Ok();
}

// Inserts a hub channel and its hub profiles, each given the hub channel's id.
inline Status InsertHubChannelTree(const Conn& conn, models::HubChannel& hub_channel) {
  if (auto r = database::Insert(conn, database::HubChannelTable(), hub_channel); !r) return r;
  for (models::HubProfile& hub_profile : hub_channel.HubProfiles) {
    hub_profile.HubChannelID = hub_channel.ID;
    if (auto r = database::Insert(conn, database::HubProfileTable(), hub_profile); !r) return r;
  }
  return Ok();
}

// The creation events of a channel's profiles.
inline void PublishProfilesCreated(const support::ChangePublisher& publisher, const Ctx& ctx,
                                   const models::Channel& channel) {
  for (const models::Profile& profile : channel.Profiles) {
    publisher.PublishAs(ctx, profile.ID, notifications::kOperationCreate, models::kObjectTypeProfile);
  }
}

// Channels.Profiles of the devices.
inline Status LoadDeviceTree(const Conn& conn, const std::vector<models::Device*>& devices, bool live_channels,
                             bool live_profiles) {
  if (auto s = support::PreloadMany(
          conn, devices, database::ChannelTable(), "device_id",
          [](const models::Channel& c) -> const std::string& { return c.DeviceID; }, DeviceChannels(), live_channels);
      !s) {
    return s;
  }
  return support::PreloadMany(
      conn, support::Children(devices, DeviceChannels()), database::ProfileTable(), "channel_id",
      [](const models::Profile& p) -> const std::string& { return p.ChannelID; }, ChannelProfiles(), live_profiles);
}

// Profiles of the channels.
inline Status LoadChannelProfiles(const Conn& conn, const std::vector<models::Channel*>& channels, bool live) {
  return support::PreloadMany(
      conn, channels, database::ProfileTable(), "channel_id",
      [](const models::Profile& p) -> const std::string& { return p.ChannelID; }, ChannelProfiles(), live);
}

// Device of the channels.
inline Status LoadChannelDevice(const Conn& conn, const std::vector<models::Channel*>& channels, bool live) {
  return support::PreloadOne(
      conn, channels, database::DeviceTable(),
      [](const models::Channel& c) -> const std::string& { return c.DeviceID; },
      [](models::Channel& c) -> std::optional<models::Device>& { return c.Device; }, live);
}

// HubProfiles of the hub channels, with each one's camera Profile.
inline Status LoadHubProfiles(const Conn& conn, const std::vector<models::HubChannel*>& hub_channels,
                              bool live_hub_profiles, bool with_profile, bool live_profile) {
  if (auto s = support::PreloadMany(
          conn, hub_channels, database::HubProfileTable(), "hub_channel_id",
          [](const models::HubProfile& p) -> const std::string& { return p.HubChannelID; }, HubChannelProfiles(),
          live_hub_profiles);
      !s || !with_profile) {
    return s;
  }
  return support::PreloadOne(
      conn, support::Children(hub_channels, HubChannelProfiles()), database::ProfileTable(),
      [](const models::HubProfile& p) -> const std::string& { return p.ProfileID; },
      [](models::HubProfile& p) -> std::optional<models::Profile>& { return p.Profile; }, live_profile);
}

// The live camera Channel of the hub channels, with, when asked, its live
// Profiles and its live Device.
inline Status LoadHubChannelChannel(const Conn& conn, const std::vector<models::HubChannel*>& hub_channels,
                                    bool with_profiles, bool with_device) {
  auto slot = [](models::HubChannel& c) -> std::optional<models::Channel>& { return c.Channel; };
  if (auto s = support::PreloadOne(
          conn, hub_channels, database::ChannelTable(),
          [](const models::HubChannel& c) -> const std::string& { return c.ChannelID; }, slot, true);
      !s) {
    return s;
  }
  auto channels = support::Slots(hub_channels, slot);
  if (with_profiles) {
    if (auto s = LoadChannelProfiles(conn, channels, true); !s) return s;
  }
  if (!with_device) return Ok();
  return LoadChannelDevice(conn, channels, true);
}

}  // namespace brisol::repositories::relations
