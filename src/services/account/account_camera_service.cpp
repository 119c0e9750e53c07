/*
 * Builds one flat list of an account's cameras by joining devices, the current hub's channels,
 * remote hub profiles and layouts on the channel id. Each device channel gives one row, whose kind
 * decides where its name, status and height come from. A source that fails to load fails the whole
 * call, whereas a null presence or ingest reader only turns statuses into "unknown". The rows are
 * then put in the hub's own order, and a separate function writes them as JSON.
 */
#include "services/account/account_camera_service.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "logger/logger.h"
#include "models/records.h"
#include "repositories/device_repository.h"
#include "repositories/layout_repository.h"
#include "repositories/remote_hub_profile_repository.h"
#include "services/account/group_service.h"
#include "services/hub/hub_service.h"

namespace brisol::services {

namespace {

constexpr std::string_view kTag = "account_camera_service";

// Profiles without a height are passed over; the result is 0 when none has a positive one.
int MaxProfileHeight(const models::Channel& channel) {
  int best = 0;
  for (const models::Profile& p : channel.Profiles) {
    if (p.Height && *p.Height > best) best = *p.Height;
  }
  return best;
}

// "offline" is reported only for a peer the reader knows; a null reader or an unknown peer gives
// "unknown".
std::string PresenceStatus(PresenceReader* presence, const std::string& peer_id) {
  if (presence == nullptr) return "unknown";
  auto [online, known] = presence->Online(peer_id);
  if (!known) return "unknown";
  return online ? "online" : "offline";
}

// This hub's rows in the hub's channel order (ids compared without case),
// then its other rows, then every other row, each part in its own order.
std::vector<AccountCamera> OrderByHub(std::vector<AccountCamera> rows, const std::optional<models::Hub>& hub) {
  if (!hub) {
    logger::Debug(kTag, "no hub record; keeping existing camera order");
    return rows;
  }
  std::vector<AccountCamera> mine, others;
  for (auto& row : rows) (row.Kind == kCameraKindHub ? mine : others).push_back(std::move(row));
  if (mine.empty()) return others;
  std::vector<AccountCamera> out;
  std::vector<bool> taken(mine.size(), false);
  std::string_view order = hub->HubChannelOrder;
  // Walks the comma-separated ids, trimming blanks and skipping empty pieces. For " b2, ,A1" and
  // rows a1, b2, c3 it places b2, then a1; c3 is not named and is added by the loop below. Ids
  // that match no row are ignored.
  while (!order.empty()) {
    const size_t comma = order.find(',');
    std::string_view piece = order.substr(0, comma);
    order = comma == std::string_view::npos ? std::string_view() : order.substr(comma + 1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
    if (piece.empty()) continue;
    const std::string id = ToLower(std::string(piece));
    for (size_t i = 0; i < mine.size(); ++i) {
      // The taken flag keeps an id listed twice from placing the same row twice. A row without a
      // hub channel id compares as empty and never matches, since empty pieces were skipped.
      if (!taken[i] && ToLower(mine[i].HubChannelID.value_or("")) == id) {
        taken[i] = true;
        out.push_back(mine[i]);
        break;
      }
    }
  }
  for (size_t i = 0; i < mine.size(); ++i) {
    if (!taken[i]) out.push_back(std::move(mine[i]));
  }
  for (auto& row : others) out.push_back(std::move(row));
  return out;
}

}  // namespace

// Only the main profile counts: a channel whose other profiles are ingesting is still "offline" if
// the main one is not. Without a main profile or its id there is nothing to ask about, hence
// "unknown".
std::string IngestStatus(IngestReader* ingest, const models::HubChannel& hc) {
  if (ingest == nullptr) return "unknown";
  const models::HubProfile* main = hc.MainHubProfile();
  if (main == nullptr || main->ProfileID.empty()) return "unknown";
  return ingest->IsIngesting(hc.ID, main->ProfileID) ? "online" : "offline";
}

Result<std::vector<AccountCamera>> AccountCameraService::GetAccountCameras(const Ctx& ctx) {
  auto devices = deps_.Devices->GetAll(ctx);
  if (!devices) return Unexpected(devices.error());
  auto hub = deps_.Hubs->GetCurrentHub(ctx);
  if (!hub) return Unexpected(hub.error());
  // Holds pointers into the hub record, as remote_by_channel does into its list, so neither source
  // may be changed or released before the rows are built.
  std::map<std::string, const models::HubChannel*> on_hub;
  // Having no hub record is not an error; the map stays empty and no row becomes a hub camera.
  if (*hub) {
    for (const models::HubChannel& hc : (*hub)->HubChannels) {
      // A deleted hub channel is left out, so its camera falls through to the remote or plain case
      // below. If two share a channel id, the later one wins.
      if (!hc.Deleted) on_hub[hc.ChannelID] = &hc;
    }
  }
  auto remote = deps_.RemoteHubProfiles->ListAll(ctx);
  if (!remote) return Unexpected(remote.error());
  std::map<std::string, const models::RemoteHubProfile*> remote_by_channel;
  // emplace keeps the first profile of a channel and ignores later ones, so the order of the list
  // decides which hub is shown.
  for (const models::RemoteHubProfile& r : *remote) remote_by_channel.emplace(r.ChannelID, &r);
  auto layouts = deps_.Layouts->GetAll(ctx);
  if (!layouts) return Unexpected(layouts.error());
  std::map<std::string, std::vector<std::string>> groups_of;
  for (const models::Layout& layout : *layouts) {
    // A channel in several layouts collects their ids in the order the layouts were loaded.
    for (const std::string& id : EffectiveChannelOrder(layout)) groups_of[id].push_back(layout.ID);
  }

  std::vector<AccountCamera> rows;
  for (const models::Device& device : *devices) {
    for (const models::Channel& channel : device.Channels) {
      AccountCamera row;
      row.ChannelID = channel.ID;
      row.DeviceID = device.ID;
      row.Icon = device.Icon.value_or("");
      row.Color = device.Color.value_or("");
      row.Name = channel.Name.empty() ? device.Name : channel.Name;
      // The order of these cases matters: a mobile device stays mobile even if its channel is also
      // on this hub, and this hub wins over a remote one.
      if (device.DeviceType == kCameraKindMobile) {
        row.Kind = kCameraKindMobile;
        row.Status = PresenceStatus(deps_.Presence, device.ID);
        row.MaxHeight = MaxProfileHeight(channel);
        if (row.Status == "online") {
          // Presence cannot be null here, because PresenceStatus returns "online" only after
          // asking it. For other statuses the battery and viewer fields stay unset.
          if (auto [status, known] = deps_.Presence->Status(device.ID); known) {
            row.BatteryPercentage = status.BatteryPercentage;
            row.IsCharging = status.IsCharging;
            row.ViewerCount = status.ViewsCount;
          }
        }
      } else if (auto hc = on_hub.find(channel.ID); hc != on_hub.end()) {
        const models::HubChannel& h = *hc->second;
        row.Kind = kCameraKindHub;
        // Replaces the device's name even when the hub's is empty, unlike the remote case, which
        // keeps the device's name then.
        row.Name = h.Name;
        row.HubID = (*hub)->ID;
        row.HubName = (*hub)->Name;
        row.HubChannelID = h.ID;
        row.Recording = h.IsDeviceRecordingEnabled;
        row.MotionEnabled = h.IsMotionDetectionEnabled;
        row.AIEnabled = !h.ExternalWorkflowId.empty();
        row.Status = IngestStatus(deps_.Ingest, h);
        row.MaxHeight = MaxProfileHeight(channel);
      } else if (auto r = remote_by_channel.find(channel.ID); r != remote_by_channel.end()) {
        const models::RemoteHubProfile& p = *r->second;
        row.Kind = kCameraKindRemoteHub;
        row.HubID = p.HubID;
        row.HubName = p.HubName;
        row.HubChannelID = p.HubChannelID;
        // Asks about the remote hub, not the camera, so all cameras of one hub share its status.
        row.Status = PresenceStatus(deps_.Presence, p.HubID);
        row.MaxHeight = p.Height;
        if (!p.CameraName.empty()) row.Name = p.CameraName;
      } else {
        // Neither mobile nor on a known hub: the device type serves as the kind, and there is no
        // reader to ask for a status.
        row.Kind = device.DeviceType;
        row.Status = "unknown";
        row.MaxHeight = MaxProfileHeight(channel);
      }
      // Events are keyed by the hub channel where there is one, local or remote, and otherwise by
      // the device, so several channels of such a device share one id.
      row.EventsCameraID = row.HubChannelID.value_or(device.ID);
      if (auto g = groups_of.find(channel.ID); g != groups_of.end()) row.GroupIDs = g->second;
      rows.push_back(std::move(row));
    }
  }
  return OrderByHub(std::move(rows), *hub);
}

// The ordered JSON type keeps keys in the order they are assigned here. Unset optional fields are
// left out rather than written as null, while an empty group list still appears.
std::string AccountCamerasJSON(const std::vector<AccountCamera>& cameras) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const AccountCamera& c : cameras) {
    nlohmann::ordered_json j;
    j["channelId"] = c.ChannelID;
    j["deviceId"] = c.DeviceID;
    j["name"] = c.Name;
    j["kind"] = c.Kind;
    if (c.HubID) j["hubId"] = *c.HubID;
    if (c.HubName) j["hubName"] = *c.HubName;
    if (c.HubChannelID) j["hubChannelId"] = *c.HubChannelID;
    j["eventsCameraId"] = c.EventsCameraID;
    j["status"] = c.Status;
    j["recording"] = c.Recording;
    j["motionEnabled"] = c.MotionEnabled;
    j["aiEnabled"] = c.AIEnabled;
    j["groupIds"] = c.GroupIDs;
    j["maxHeight"] = c.MaxHeight;
    j["icon"] = c.Icon;
    j["color"] = c.Color;
    if (c.BatteryPercentage) j["batteryPercentage"] = *c.BatteryPercentage;
    if (c.IsCharging) j["isCharging"] = *c.IsCharging;
    if (c.ViewerCount) j["viewerCount"] = *c.ViewerCount;
    out.push_back(std::move(j));
  }
  // Indents by two spaces. Strings must be valid UTF-8, or dump throws.
  return out.dump(2);
}

}  // namespace brisol::services
