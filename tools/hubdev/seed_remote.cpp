/*
 * Fills a hub's store with test records that would otherwise come from elsewhere: the cameras and
 * profiles another hub serves, read from that hub's own store, or a phone acting as a camera. Both
 * functions write through the caller's open HubStore and print the IDs they used. They stop at the
 * first failed write, and nothing here undoes the records written before it.
 */
#include "seed_remote.h"

#include <fmt/core.h>

#include <algorithm>
#include <set>

#include "base/uuid.h"
#include "models/records.h"

namespace hubdev {

using namespace brisol;

Status SeedRemoteHub(HubStore& store, const std::string& other_dir, const std::string& key_dir) {
  const Ctx ctx = Ctx::Background();
  auto other = OpenHubStore(other_dir, key_dir);
  if (!other) return Unexpected(Wrapf(other.error(), "remote hub {}", other_dir));
  auto installation = other->installations->Get(ctx);
  if (!installation) return Unexpected(installation.error());
  // The installation's ID serves as the other hub's ID below, so without one its rows could not be
  // told apart.
  if (!*installation || (*installation)->ID.empty()) return Unexpected(Errorf("{} has no installation", other_dir));
  const std::string hub_id = (*installation)->ID;
  // Kept when the hubs cannot be read or none matches; the name is only a label, so that is no
  // failure.
  std::string hub_name = "remote hub";
  if (auto hubs = other->hubs->GetAll(ctx)) {
    auto it = std::find_if(hubs->begin(), hubs->end(), [&](const models::Hub& h) { return h.ID == hub_id; });
    if (it != hubs->end()) hub_name = it->Name;
  }
  auto all = other->hub_channels->GetAll(ctx);
  if (!all) return Unexpected(all.error());
  // A set, so a channel with several hub channel rows is handled once.
  std::set<std::string> camera_channels;
  for (const auto& hc : *all) {
    if (hc.HubID == hub_id) camera_channels.insert(hc.ChannelID);
  }
  for (const auto& channel_id : camera_channels) {
    auto channel = other->channels->GetByIDWithDeviceAndProfiles(ctx, channel_id);
    if (!channel) return Unexpected(channel.error());
    // A hub channel whose channel or device is gone is skipped, not reported.
    if (!*channel || !(*channel)->Device) continue;
    models::Device device = *(*channel)->Device;
    // The camera, as this hub's store knows the account's cameras.
    auto known = store.channels->GetByIDWithDeviceAndProfiles(ctx, channel_id);
    if (!known) return Unexpected(known.error());
    // Created only when this store lacks the channel, so a camera both hubs know keeps its record
    // here.
    if (!*known) {
      models::Channel copy = **channel;
      // The channel's link back to its device is dropped, and the device carries just this channel
      // and none of the other store's hubs.
      copy.Device.reset();
      device.Channels = {copy};
      device.Hubs.clear();
      if (auto st = store.devices->Create(ctx, device); !st) return st;
    }
    auto served = other->hub_channels->GetAllByChannelIdWithProfiles(ctx, channel_id);
    if (!served) return Unexpected(served.error());
    for (const auto& hc : *served) {
      // The lookup is by channel, so rows of other hubs have to be filtered out again.
      if (hc.HubID != hub_id) continue;
      for (const auto& hp : hc.HubProfiles) {
        models::RemoteHubProfile remote;
        // Reuses the other hub's profile ID, so a second run upserts under the same ID instead of
        // adding a new one.
        remote.ID = hp.ID;
        remote.HubID = hub_id;
        remote.HubName = hub_name;
        remote.HubChannelID = hc.ID;
        remote.ChannelID = channel_id;
        remote.CameraName = device.Name;
        if (hp.Profile) {
          // A width or height that is not set is stored as 0, as are both when the hub profile has
          // no profile attached.
          remote.Width = hp.Profile->Width.value_or(0);
          remote.Height = hp.Profile->Height.value_or(0);
        }
        if (auto st = store.remote_hub_profiles->Upsert(ctx, remote); !st) return st;
        fmt::print("remote hub profile {} of hub {} for channel {} {}x{}\n", remote.ID, hub_id, channel_id,
                   remote.Width, remote.Height);
      }
    }
  }
  return Ok();
}

Status SeedPhone(HubStore& store, const std::string& peer_id) {
  // Checked first because the peer ID becomes the device's ID and the channel's DeviceID.
  if (!IsUUID(peer_id)) return Unexpected(Errorf("--phone wants the phone's peer id (a UUID)"));
  models::Channel channel;
  // New on each call, unlike the device ID, so the line printed below is where the caller learns
  // it.
  channel.ID = NewUUID();
  channel.Name = "phone";
  channel.DeviceID = peer_id;
  models::Device device;
  device.ID = peer_id;
  device.Name = "phone";
  device.DeviceType = std::string(models::kDeviceTypeMobileCamera);
  device.Channels.push_back(channel);
  if (auto st = store.devices->Create(Ctx::Background(), device); !st) return st;
  fmt::print("phone channel {} (device {})\n", channel.ID, peer_id);
  return Ok();
}

}  // namespace hubdev
