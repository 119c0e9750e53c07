// AccountCameraService: the account's camera list behind the local API's
// camera screen. Every camera channel of every device the hub knows becomes
// one row, classified as a camera of this hub ("hub"), of another hub of the
// account ("remoteHub", known through that hub's cached stream profiles), a
// phone used as a camera ("mobileCamera") or, failing those, by its device
// type; with its live status, switches, largest picture height and groups.
// This hub's cameras come first, in the hub's own channel order.
//
//   services::AccountCameraService cameras({.Devices = device_repo, .Hubs = &hub_service,
//                                           .RemoteHubProfiles = remote_repo, .Layouts = layout_repo,
//                                           .Ingest = media_ingest.get(), .Presence = presence.get()});
//   auto rows = cameras.GetAccountCameras(ctx);
//
// It keeps no state; the ingest and presence readers are called from the
// caller's task. Log tag "account_camera_service".
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"

namespace brisol::models {
struct HubChannel;
}  // namespace brisol::models

namespace brisol::repositories {
class DeviceRepository;
class LayoutRepository;
class RemoteHubProfileRepository;
}  // namespace brisol::repositories

namespace brisol::services {

class HubServiceInterface;

// How the hub's pull of a stream fares: live, or why it is not.
enum class StreamState {
  kNotPulled,         // the hub pulls no such stream
  kConnecting,        // no outcome yet, or connecting again after the stream ended
  kLive,              // pulled, with video live view can show
  kNotReached,        // nothing answered at the camera's address
  kLoginRefused,      // the camera refused the user name and password
  kNoStream,          // the camera has no stream at the address's path
  kUnsupportedCodec,  // pulled, but its video is in a format live view cannot show
  kNoVideo,           // pulled, but its stream carries sound alone: no picture, no motion
  kFailed,            // any other failure
};

// Whether the hub ingests a stream path "<hub channel id>/<profile id>",
// and how its pull fares (met by the media service).
// Thread-safe: implementations are asked from any request thread.
class IngestReader {
 public:
  virtual ~IngestReader() = default;
  virtual bool IsIngesting(const std::string& hub_channel_id, const std::string& profile_id) = 0;
  // A reader that knows nothing of failures: live while ingesting, else
  // not pulled.
  virtual StreamState GetStreamState(const std::string& hub_channel_id, const std::string& profile_id) {
    return IsIngesting(hub_channel_id, profile_id) ? StreamState::kLive : StreamState::kNotPulled;
  }
};

// "online" while the hub pulls the stream that a hub channel records,
// "offline" while it does not, "unknown" without a reader or a recorded
// stream: the one rule by which every surface tells whether a camera of
// this hub is online.
std::string IngestStatus(IngestReader* ingest, const models::HubChannel& hc);

// The last status a phone used as a camera reported.
struct PhoneStatus {
  std::optional<int> BatteryPercentage;
  std::optional<bool> IsCharging;
  std::optional<int> ViewsCount;
};

// Peer presence as the signalling socket reports it (met by the live view
// service's presence table through PresenceAdapter).
// Thread-safe: implementations are asked from any request thread.
class PresenceReader {
 public:
  virtual ~PresenceReader() = default;
  // (online, known).
  virtual std::pair<bool, bool> Online(const std::string& peer_id) = 0;
  // (status, known).
  virtual std::pair<PhoneStatus, bool> Status(const std::string& peer_id) = 0;
};

// Any presence table with Online(peer) -> (online, known) and Status(peer)
// -> (status with BatteryPercentage, IsCharging, ViewsCount, known).
// Thread-safe: as safe as the table it reads, which it only forwards to.
template <typename Table>
class PresenceAdapter : public PresenceReader {
 public:
  explicit PresenceAdapter(const Table& table) : table_(table) {}
  std::pair<bool, bool> Online(const std::string& peer_id) override { return table_.Online(peer_id); }
  std::pair<PhoneStatus, bool> Status(const std::string& peer_id) override {
    auto [status, known] = table_.Status(peer_id);
    return {PhoneStatus{status.BatteryPercentage, status.IsCharging, status.ViewsCount}, known};
  }

 private:
  const Table& table_;
};

inline constexpr std::string_view kCameraKindHub = "hub";
inline constexpr std::string_view kCameraKindRemoteHub = "remoteHub";
inline constexpr std::string_view kCameraKindMobile = "mobileCamera";

// One row of the account's camera list.
struct AccountCamera {
  std::string ChannelID;
  std::string DeviceID;
  std::string Name;
  std::string Kind;
  std::optional<std::string> HubID;
  std::optional<std::string> HubName;
  std::optional<std::string> HubChannelID;
  // The hub channel id when there is one, else the device id.
  std::string EventsCameraID;
  // "online", "offline" or "unknown".
  std::string Status;
  bool Recording = false;
  bool MotionEnabled = false;
  bool AIEnabled = false;
  std::vector<std::string> GroupIDs;
  int MaxHeight = 0;
  std::string Icon;
  std::string Color;
  std::optional<int> BatteryPercentage;
  std::optional<bool> IsCharging;
  std::optional<int> ViewerCount;
};

// The list as JSON text: camelCase keys in field order, absent optional
// members left out, "groupIds" always a list.
std::string AccountCamerasJSON(const std::vector<AccountCamera>& cameras);

// Thread-safe: implementations serve any request thread.
class AccountCameraServiceInterface {
 public:
  virtual ~AccountCameraServiceInterface() = default;
  virtual Result<std::vector<AccountCamera>> GetAccountCameras(const Ctx& ctx) = 0;
};

struct AccountCameraServiceDeps {
  repositories::DeviceRepository* Devices = nullptr;
  HubServiceInterface* Hubs = nullptr;
  repositories::RemoteHubProfileRepository* RemoteHubProfiles = nullptr;
  repositories::LayoutRepository* Layouts = nullptr;
  // Either may be null: the statuses they give are then "unknown".
  IngestReader* Ingest = nullptr;
  PresenceReader* Presence = nullptr;
};

// Thread-safe: no state of its own beyond its dependencies, which serve any thread.
class AccountCameraService : public AccountCameraServiceInterface {
 public:
  explicit AccountCameraService(AccountCameraServiceDeps deps) : deps_(deps) {}
  Result<std::vector<AccountCamera>> GetAccountCameras(const Ctx& ctx) override;

 private:
  AccountCameraServiceDeps deps_;
};

}  // namespace brisol::services
