// The camera and hub records of the local store.
//
// Camera side: Device (a camera or other video source), its Channels, their
// Profiles (one stream each) and Layouts (named groups of channels).
// Hub side: Hub, HubChannel (a camera channel assigned to a hub, with its
// switches), HubProfile (a camera profile a hub channel serves) and
// RemoteHubProfile (a cached stream of another hub of the account).
//
// The records refer to each other through relations that only the reads
// naming them fill in, so they are declared together. Member initialisers
// carry the declared defaults: a record built in code, or read from JSON
// that lacks a member, holds them; a value a caller sets is stored as given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "models/array_string.h"
#include "models/base.h"

namespace brisol::models {

// A device's kind: "onvif", "stream" or "mobileCamera".
using DeviceType = std::string;
inline constexpr std::string_view kDeviceTypeOnvif = "onvif";
inline constexpr std::string_view kDeviceTypeStream = "stream";
inline constexpr std::string_view kDeviceTypeMobileCamera = "mobileCamera";

// A profile's stream transport ("udp" for plain streams).
using TransportType = std::string;
inline constexpr std::string_view kTransportUDP = "udp";

struct Channel;
struct Profile;
struct Layout;
struct Hub;
struct HubChannel;
struct HubProfile;

// The members of a device that its API record (dtos::DeviceDTO) shares: one
// list, so that the two cannot drift apart.
struct DeviceFields {
  std::string Name;
  std::string URL;
  std::optional<std::string> Scheme;
  std::optional<std::string> Host;
  std::optional<int> Port;
  std::optional<std::string> Path;
  std::optional<std::string> Model;
  std::optional<std::string> Manufacturer;
  std::optional<std::string> Firmware;
  std::optional<std::string> HardwareID;
  std::optional<std::string> URN;
  std::optional<std::string> MAC;
  std::optional<std::string> SerialNumber;
  std::optional<std::string> Username;
  // Encrypted at rest; always plain in memory.
  std::optional<std::string> Password;
  models::DeviceType DeviceType;
  // Absent until stored; the store writes false for an absent value.
  std::optional<bool> IsDemo;
  std::optional<std::string> Color;
  std::optional<std::string> Icon;
  // The address ("host:port") of a host that answered discovery as this
  // camera while nothing answered where it is stored, and that tells who it
  // is only to a signed request: the hub does not follow the camera there by
  // itself (the user's address edit does). None once the camera moved or
  // answered where it is stored. Local: never synchronised.
  std::optional<std::string> ClaimedAddress;
  // The address ("host:port") the user gave the camera, where nothing
  // answered as a camera when it was asked there for its streams, which
  // keep the addresses they had. None once they follow it, or the camera
  // answered there. Meant only while it is the stored address. Local: never
  // synchronised.
  std::optional<std::string> UnreachedAddress;
};

// Table "devices".
struct Device : SyncedBase, DeviceFields {
  // The address ("host:port", see DeviceAddress) that the user gave, kept
  // once the hub moved the camera to an address it found by itself; none
  // while the stored address is the user's. Local: never synchronised.
  std::optional<std::string> UserAddress;

  // Relations, filled only by the reads that name them.
  std::vector<models::Channel> Channels;
  std::vector<models::Hub> Hubs;
};

// The device's ONVIF address as text: its host (an IPv6 one in brackets),
// ":" and its port (80 when it has none).
std::string DeviceAddress(const Device& device);

// After the device's host or port changed from `old_host`: its address
// (URL), when it named that host, names the new host and port.
void FollowDeviceURL(Device& device, std::string_view old_host);

// What a camera added by its stream address (type "stream") is pulled
// from: the address of its first profile that has one, in stored order (the
// device's own URL, its copy, when no profile has one). What the device's
// URL reads wherever it is shown.
std::string StreamCameraAddress(const Device& device);

// Whether the device's credentials may go out in clear text (HTTP or RTSP
// Basic) to its addresses: not while the hub has moved the camera on its own
// to an address the user never gave, whose host may be anyone answering
// discovery. Digest is allowed everywhere.
bool ClearTextCredentialsAllowed(const Device& device);

// The members of a channel that its API record (dtos::ChannelDTO) shares.
struct ChannelFields {
  std::string Name;
  std::optional<std::string> SourceToken;
  std::string DeviceID;
  std::optional<std::string> DefaultProfileID;
};

// Table "channels": one video channel of a device.
struct Channel : SyncedBase, ChannelFields {
  std::optional<models::Device> Device;
  std::vector<models::Profile> Profiles;
  std::vector<models::Layout> Layouts;
};

// The members of a profile that its API record (dtos::ProfileDTO) shares.
struct ProfileFields {
  std::string Name;
  // The stream address (RTSP for cameras); empty when the profile has none.
  std::string URL;
  std::optional<std::string> Token;
  std::optional<std::string> SnapshotURL;
  std::optional<int> Width;
  std::optional<int> Height;
  std::string ChannelID;
  TransportType Transport;
};

// Table "profiles": one stream of a channel.
struct Profile : SyncedBase, ProfileFields {
  std::optional<models::Channel> Channel;
};

// Table "layouts": a named group of channels shown together.
struct Layout : SyncedBase {
  std::string Name;
  // Channel ids separated by commas, in display order.
  std::optional<std::string> ChannelOrder;
  bool IsDemo = false;
  std::optional<std::string> Color;
  std::optional<std::string> Icon;
  std::optional<std::string> Role;
  ArrayString ResourceUsers;
  bool PreferHDStream = false;

  // The linked channels. Absent (as opposed to empty) means "leave the
  // links as they are" when the layout is written.
  std::optional<std::vector<models::Channel>> Channels;

  // The ids of ChannelOrder in order, empty pieces and repeats dropped.
  std::vector<std::string> ChannelOrderIDs() const;
};

// Table "hubs". The current hub is the one whose id is this installation's.
struct Hub : SyncedBase {
  std::string Name;
  std::string HubChannelOrder;
  std::string Role;

  std::vector<models::HubChannel> HubChannels;
  std::vector<models::Device> Devices;
};

// Table "hub_channels": a camera channel assigned to a hub.
struct HubChannel : SyncedBase {
  std::string HubID;
  std::string Name;
  std::string ChannelID;
  bool IsDeviceRecordingEnabled = false;
  bool IsMotionDetectionEnabled = false;
  bool AllowRemoteAccess = true;
  // The linked analysis workflow; empty when none.
  std::string ExternalWorkflowId;
  bool IsEventAnalysisNotificationEnabled = false;
  bool IsMotionDetectionNotificationEnabled = false;
  bool SnapshotAnalysisEnabled = false;
  int64_t SnapshotIntervalSeconds = 60;

  std::optional<models::Hub> Hub;
  std::optional<models::Channel> Channel;
  std::vector<models::HubProfile> HubProfiles;

  bool HasAnalysis() const { return !ExternalWorkflowId.empty(); }
  // Links a workflow; `ingest_video` also turns recording and motion on.
  void LinkAnalysis(const std::string& workflow_id, bool ingest_video);
  // Unlinks the workflow; recording and motion stay as they are.
  void UnlinkAnalysis();
  bool RunsMotionDetection() const { return IsMotionDetectionEnabled; }
  bool RecordsEvents() const { return IsDeviceRecordingEnabled; }
  bool SendsMotionAlerts() const { return IsMotionDetectionEnabled && IsMotionDetectionNotificationEnabled; }
  bool NeedsSegmentRecorder() const { return IsDeviceRecordingEnabled; }
  // The main stream among HubProfiles (which must be loaded with their
  // camera profiles), or null. Points into HubProfiles.
  const models::HubProfile* MainHubProfile() const;
  // The camera's name as the pages and log lines show it: the hub
  // channel's own, else its device's (when loaded).
  std::string CameraName() const;
};

// The members of a hub profile that its API record (dtos::HubProfileDTO)
// shares.
struct HubProfileFields {
  std::string Name;
  std::string HubChannelID;
  std::string ProfileID;
  std::optional<std::string> WebRtcUrl;
  std::optional<std::string> RtspUrl;
  std::optional<std::string> HlsUrl;
};

// Table "hub_profiles": a camera profile served by a hub channel.
struct HubProfile : SyncedBase, HubProfileFields {
  std::optional<models::Profile> Profile;
  std::optional<models::HubChannel> HubChannel;
};

// Table "remote_hub_profiles": a stream of another hub, as last seen. Its id
// is that hub's hub profile id.
struct RemoteHubProfile : Base {
  std::string HubID;
  std::string HubName;
  std::string HubChannelID;
  std::string ChannelID;
  std::string CameraName;
  int Width = 0;
  int Height = 0;
};

// JSON forms (camelCase keys, times as Unix milliseconds). Reading keeps the
// member's current value for a key that is missing and throws
// nlohmann::json's exceptions for a member of the wrong type.
void to_json(nlohmann::json& j, const Device& v);
void from_json(const nlohmann::json& j, Device& v);
void to_json(nlohmann::json& j, const Channel& v);
void from_json(const nlohmann::json& j, Channel& v);
void to_json(nlohmann::json& j, const Profile& v);
void from_json(const nlohmann::json& j, Profile& v);
void to_json(nlohmann::json& j, const Layout& v);
void from_json(const nlohmann::json& j, Layout& v);
void to_json(nlohmann::json& j, const Hub& v);
void from_json(const nlohmann::json& j, Hub& v);
void to_json(nlohmann::json& j, const HubChannel& v);
void from_json(const nlohmann::json& j, HubChannel& v);
void to_json(nlohmann::json& j, const HubProfile& v);
void from_json(const nlohmann::json& j, HubProfile& v);
void to_json(nlohmann::json& j, const RemoteHubProfile& v);
void from_json(const nlohmann::json& j, RemoteHubProfile& v);

}  // namespace brisol::models
