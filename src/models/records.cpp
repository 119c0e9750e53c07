/*
 * Works out the addresses of a camera, splits a layout's channel order, switches a hub channel's
 * analysis, and converts the records to and from JSON. DeviceAddress gives the one "host:port"
 * form that the other address functions write or compare with. Each to_json starts a new object
 * and writes the shared base members first. Each from_json reads over the record it is given, so a
 * partial object changes just the members it names.
 */
#include "models/records.h"

#include <unordered_set>

#include "base/url.h"
#include "models/json_fields.h"

namespace brisol::models {

// The colon is what tells an IPv6 host. Without brackets its last group would run into the port:
// "fe80::1" with no port gives "[fe80::1]:80".
std::string DeviceAddress(const Device& device) {
  std::string host = device.Host.value_or("");
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(device.Port.value_or(80));
}

// The device must already hold its new host and port, since they are read from it here. A URL that
// does not parse, or that names another host, stays as it is.
void FollowDeviceURL(Device& device, std::string_view old_host) {
  auto u = Url::Parse(device.URL);
  if (!u || u->Hostname() != old_host) return;
  u->SetHost(DeviceAddress(device));
  device.URL = u->String();
}

// Channels and their Profiles must have been loaded by the caller: with empty lists the answer is
// the device's own URL, whatever the store holds. Deleted profiles are passed over.
std::string StreamCameraAddress(const Device& device) {
  for (const Channel& channel : device.Channels) {
    for (const Profile& profile : channel.Profiles) {
      if (!profile.Deleted && !profile.URL.empty()) return profile.URL;
    }
  }
  return device.URL;
}

// The addresses are compared as text, so UserAddress must be in the form DeviceAddress writes:
// "cam" would not match "cam:80".
bool ClearTextCredentialsAllowed(const Device& device) {
  return !device.UserAddress || *device.UserAddress == DeviceAddress(device);
}

using namespace json_fields;

std::vector<std::string> Layout::ChannelOrderIDs() const {
  std::vector<std::string> ids;
  if (!ChannelOrder || ChannelOrder->empty()) return ids;
  std::unordered_set<std::string> seen;
  std::string_view rest = *ChannelOrder;
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    // The set refuses an id it already holds, so the first place of a repeat counts: "b,,a,b"
    // gives "b", "a".
    if (!piece.empty() && seen.emplace(piece).second) ids.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    // After a comma at the end, `rest` is empty; the next turn finds no comma, adds nothing and
    // ends the loop.
    rest.remove_prefix(comma + 1);
  }
  return ids;
}

void HubChannel::LinkAnalysis(const std::string& workflow_id, bool ingest_video) {
  ExternalWorkflowId = workflow_id;
  IsEventAnalysisNotificationEnabled = true;
  if (ingest_video) {
    IsDeviceRecordingEnabled = true;
    IsMotionDetectionEnabled = true;
  }
}

// Not an exact undo of LinkAnalysis: a channel linked with `ingest_video` whose recording was off
// before keeps it on.
void HubChannel::UnlinkAnalysis() {
  ExternalWorkflowId.clear();
  IsEventAnalysisNotificationEnabled = false;
}

// The relations and the addresses marked local in the header are left out on purpose. The password
// is written as memory holds it, in plain text, so the result needs care wherever it goes.
void to_json(json& j, const Device& v) {
  j = json::object();
  PutBase(j, v);
  Put(j, "name", v.Name);
  Put(j, "url", v.URL);
  Put(j, "scheme", v.Scheme);
  Put(j, "host", v.Host);
  Put(j, "port", v.Port);
  Put(j, "path", v.Path);
  Put(j, "model", v.Model);
  Put(j, "manufacturer", v.Manufacturer);
  Put(j, "firmware", v.Firmware);
  Put(j, "hardwareId", v.HardwareID);
  Put(j, "urn", v.URN);
  Put(j, "mac", v.MAC);
  Put(j, "serialNumber", v.SerialNumber);
  Put(j, "username", v.Username);
  Put(j, "password", v.Password);
  Put(j, "deviceType", v.DeviceType);
  // Left out when absent, where the other optional members are written as null.
  PutOmitEmpty(j, "isDemo", v.IsDemo);
  Put(j, "color", v.Color);
  Put(j, "icon", v.Icon);
}

// The object test has to come first: find() on an array or a number finds no key, so such input
// would pass as a record that changes nothing. For members, {"port": null} clears the port, while
// {"name": null} keeps the name, which is not optional.
void from_json(const json& j, Device& v) {
  RequireObject(j, "device");
  GetBase(j, v);
  Get(j, "name", v.Name);
  Get(j, "url", v.URL);
  Get(j, "scheme", v.Scheme);
  Get(j, "host", v.Host);
  Get(j, "port", v.Port);
  Get(j, "path", v.Path);
  Get(j, "model", v.Model);
  Get(j, "manufacturer", v.Manufacturer);
  Get(j, "firmware", v.Firmware);
  Get(j, "hardwareId", v.HardwareID);
  Get(j, "urn", v.URN);
  Get(j, "mac", v.MAC);
  Get(j, "serialNumber", v.SerialNumber);
  Get(j, "username", v.Username);
  Get(j, "password", v.Password);
  Get(j, "deviceType", v.DeviceType);
  Get(j, "isDemo", v.IsDemo);
  Get(j, "color", v.Color);
  Get(j, "icon", v.Icon);
}

void to_json(json& j, const Channel& v) {
  j = json::object();
  PutBase(j, v);
  Put(j, "name", v.Name);
  Put(j, "sourceToken", v.SourceToken);
  Put(j, "deviceId", v.DeviceID);
  Put(j, "defaultProfileId", v.DefaultProfileID);
}

void from_json(const json& j, Channel& v) {
  RequireObject(j, "channel");
  GetBase(j, v);
  Get(j, "name", v.Name);
  Get(j, "sourceToken", v.SourceToken);
  Get(j, "deviceId", v.DeviceID);
  Get(j, "defaultProfileId", v.DefaultProfileID);
}

void to_json(json& j, const Profile& v) {
  j = json::object();
  PutBase(j, v);
  Put(j, "name", v.Name);
  Put(j, "url", v.URL);
  Put(j, "token", v.Token);
  Put(j, "snapshotUrl", v.SnapshotURL);
  Put(j, "width", v.Width);
  Put(j, "height", v.Height);
  Put(j, "channelId", v.ChannelID);
  Put(j, "transport", v.Transport);
}

void from_json(const json& j, Profile& v) {
  RequireObject(j, "profile");
  GetBase(j, v);
  Get(j, "name", v.Name);
  Get(j, "url", v.URL);
  Get(j, "token", v.Token);
  Get(j, "snapshotUrl", v.SnapshotURL);
  Get(j, "width", v.Width);
  Get(j, "height", v.Height);
  Get(j, "channelId", v.ChannelID);
  Get(j, "transport", v.Transport);
}

void to_json(json& j, const Layout& v) {
  j = json::object();
  PutBase(j, v);
  Put(j, "name", v.Name);
  Put(j, "channelOrder", v.ChannelOrder);
  Put(j, "isDemo", v.IsDemo);
  Put(j, "color", v.Color);
  Put(j, "icon", v.Icon);
  Put(j, "role", v.Role);
  Put(j, "resourceUsers", v.ResourceUsers);
  Put(j, "preferHDStream", v.PreferHDStream);
  // Absent channels are written as null and read back as absent, so the difference from an empty
  // list, which would unlink them all, survives the trip.
  Put(j, "channels", v.Channels);
}

void from_json(const json& j, Layout& v) {
  RequireObject(j, "layout");
  GetBase(j, v);
  Get(j, "name", v.Name);
  Get(j, "channelOrder", v.ChannelOrder);
  Get(j, "isDemo", v.IsDemo);
  Get(j, "color", v.Color);
  Get(j, "icon", v.Icon);
  Get(j, "role", v.Role);
  // Read without Get, which would skip a null: here null reaches the conversion of ResourceUsers
  // itself.
  if (auto it = j.find("resourceUsers"); it != j.end()) it->get_to(v.ResourceUsers);
  Get(j, "preferHDStream", v.PreferHDStream);
  Get(j, "channels", v.Channels);
}

void to_json(json& j, const Hub& v) {
  j = json::object();
  PutBase(j, v);
  Put(j, "name", v.Name);
  Put(j, "hubChannelOrder", v.HubChannelOrder);
  Put(j, "role", v.Role);
}

void from_json(const json& j, Hub& v) {
  RequireObject(j, "hub");
  GetBase(j, v);
  Get(j, "name", v.Name);
  Get(j, "hubChannelOrder", v.HubChannelOrder);
  Get(j, "role", v.Role);
}

void to_json(json& j, const HubChannel& v) {
  j = json::object();
  PutBase(j, v);
  Put(j, "hubId", v.HubID);
  Put(j, "name", v.Name);
  Put(j, "channelId", v.ChannelID);
  Put(j, "isDeviceRecordingEnabled", v.IsDeviceRecordingEnabled);
  Put(j, "isMotionDetectionEnabled", v.IsMotionDetectionEnabled);
  Put(j, "allowRemoteAccess", v.AllowRemoteAccess);
  Put(j, "externalWorkflowId", v.ExternalWorkflowId);
  Put(j, "isEventAnalysisNotificationEnabled", v.IsEventAnalysisNotificationEnabled);
  Put(j, "isMotionDetectionNotificationEnabled", v.IsMotionDetectionNotificationEnabled);
  Put(j, "snapshotAnalysisEnabled", v.SnapshotAnalysisEnabled);
  Put(j, "snapshotIntervalSeconds", v.SnapshotIntervalSeconds);
}

// Read into a new record, a missing "allowRemoteAccess" stays true and a missing
// "snapshotIntervalSeconds" stays 60; read into a stored one, they keep its values.
void from_json(const json& j, HubChannel& v) {
  RequireObject(j, "hub channel");
  GetBase(j, v);
  Get(j, "hubId", v.HubID);
  Get(j, "name", v.Name);
  Get(j, "channelId", v.ChannelID);
  Get(j, "isDeviceRecordingEnabled", v.IsDeviceRecordingEnabled);
  Get(j, "isMotionDetectionEnabled", v.IsMotionDetectionEnabled);
  Get(j, "allowRemoteAccess", v.AllowRemoteAccess);
  Get(j, "externalWorkflowId", v.ExternalWorkflowId);
  Get(j, "isEventAnalysisNotificationEnabled", v.IsEventAnalysisNotificationEnabled);
  Get(j, "isMotionDetectionNotificationEnabled", v.IsMotionDetectionNotificationEnabled);
  Get(j, "snapshotAnalysisEnabled", v.SnapshotAnalysisEnabled);
  Get(j, "snapshotIntervalSeconds", v.SnapshotIntervalSeconds);
}

void to_json(json& j, const HubProfile& v) {
  j = json::object();
  PutBase(j, v);
  Put(j, "name", v.Name);
  Put(j, "hubChannelId", v.HubChannelID);
  Put(j, "profileId", v.ProfileID);
  Put(j, "webRtcUrl", v.WebRtcUrl);
  Put(j, "rtspUrl", v.RtspUrl);
  Put(j, "hlsUrl", v.HlsUrl);
}

void from_json(const json& j, HubProfile& v) {
  RequireObject(j, "hub profile");
  GetBase(j, v);
  Get(j, "name", v.Name);
  Get(j, "hubChannelId", v.HubChannelID);
  Get(j, "profileId", v.ProfileID);
  Get(j, "webRtcUrl", v.WebRtcUrl);
  Get(j, "rtspUrl", v.RtspUrl);
  Get(j, "hlsUrl", v.HlsUrl);
}

void to_json(json& j, const RemoteHubProfile& v) {
  j = json::object();
  PutBase(j, v);
  Put(j, "hubId", v.HubID);
  Put(j, "hubName", v.HubName);
  Put(j, "hubChannelId", v.HubChannelID);
  Put(j, "channelId", v.ChannelID);
  Put(j, "cameraName", v.CameraName);
  Put(j, "width", v.Width);
  Put(j, "height", v.Height);
}

// Width and height are plain numbers here, so null keeps their value, where in a Profile it clears
// them.
void from_json(const json& j, RemoteHubProfile& v) {
  RequireObject(j, "remote hub profile");
  GetBase(j, v);
  Get(j, "hubId", v.HubID);
  Get(j, "hubName", v.HubName);
  Get(j, "hubChannelId", v.HubChannelID);
  Get(j, "channelId", v.ChannelID);
  Get(j, "cameraName", v.CameraName);
  Get(j, "width", v.Width);
  Get(j, "height", v.Height);
}

}  // namespace brisol::models
