// DeviceService: the account's cameras as the local API manages them. Adds
// what the repositories do not: the origin "user" on every write (the sync
// round pushes it), the cascade of a deletion down to the hub channels and
// hub profiles, the rule that an update without a camera password keeps the
// stored one, an ONVIF camera's streams following the address the user gives
// it, and the atomic creation of a camera together with its place
// on a hub.
//
//   services::DeviceService devices({.Session = session, .Devices = device_repo, ..., .Hubs = &hub_service});
//   auto created = devices.CreateDeviceAndAddToHub(ctx, device, *current_hub);
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "models/records.h"

namespace brisol::analytics {
class AnalyticsServiceInterface;
}
namespace brisol::repositories {
class ChannelsRepository;
class DeviceRepository;
class HubChannelsRepository;
class HubProfilesRepository;
class ProfilesRepository;
}  // namespace brisol::repositories
namespace brisol::session {
class Session;
}

namespace brisol::services {

class HubServiceInterface;

// Follows an ONVIF camera to the address the user gave it: asks the camera
// there, with its stored login, for its stream addresses and takes them
// over, so that its streams are pulled from there.
class CameraAddressFollower {
 public:
  virtual ~CameraAddressFollower() = default;
  // Called once a user's update of the ONVIF camera `device_id` is stored;
  // `moved` when it changed the camera's host or port. Follows the camera
  // when it moved, or when it had not been followed to its address yet (a
  // new login may be the one that lets the hub in). Ok when the streams
  // follow or there was nothing to follow; the query's failure otherwise
  // (the stored address stays; the camera is tried again when discovery
  // next finds it there).
  virtual Status FollowUserAddress(const Ctx& ctx, const std::string& device_id, bool moved) = 0;
};

// A stored update of a device.
struct DeviceUpdate {
  models::Device Device;
  // Why the camera's streams could not follow the address it has (the
  // update is stored all the same, the streams keep the addresses they
  // had); none when they follow or there was nothing to follow.
  std::optional<Error> NotFollowed;
};

class DeviceServiceInterface {
 public:
  virtual ~DeviceServiceInterface() = default;
  virtual Result<std::vector<models::Device>> GetDevices(const Ctx& ctx) = 0;
  virtual Result<models::Device> GetDevice(const Ctx& ctx, const std::string& id) = 0;
  // An absent or empty password keeps the stored one. An ONVIF camera given
  // another host or port is followed there (CameraAddressFollower) once
  // the update is stored.
  virtual Result<DeviceUpdate> UpdateDevice(const Ctx& ctx, models::Device device) = 0;
  // Soft-deletes the device with its channels, profiles, hub channels and
  // hub profiles, each on its own; the first failure stops the cascade.
  virtual Status DeleteDevice(const Ctx& ctx, const std::string& id) = 0;
  // Stores the device (with its channels and profiles) and adds it to the
  // hub in one transaction: on any failure nothing is stored.
  virtual Result<models::Device> CreateDeviceAndAddToHub(const Ctx& ctx, models::Device device,
                                                         const models::Hub& hub) = 0;
};

struct DeviceServiceDeps {
  session::Session* Session = nullptr;
  repositories::DeviceRepository* Devices = nullptr;
  repositories::ChannelsRepository* Channels = nullptr;
  repositories::ProfilesRepository* Profiles = nullptr;
  repositories::HubChannelsRepository* HubChannels = nullptr;
  repositories::HubProfilesRepository* HubProfiles = nullptr;
  HubServiceInterface* Hubs = nullptr;
  // May be null: no usage events.
  analytics::AnalyticsServiceInterface* Analytics = nullptr;
};

class DeviceService : public DeviceServiceInterface {
 public:
  explicit DeviceService(DeviceServiceDeps deps) : deps_(deps) {}

  Result<std::vector<models::Device>> GetDevices(const Ctx& ctx) override;
  Result<models::Device> GetDevice(const Ctx& ctx, const std::string& id) override;
  Result<DeviceUpdate> UpdateDevice(const Ctx& ctx, models::Device device) override;
  Status DeleteDevice(const Ctx& ctx, const std::string& id) override;
  Result<models::Device> CreateDeviceAndAddToHub(const Ctx& ctx, models::Device device,
                                                 const models::Hub& hub) override;
  // Stores the device alone; logs its id, name and type (never the record,
  // which holds the camera password).
  Result<models::Device> CreateDevice(const Ctx& ctx, models::Device device);
  // The follower of cameras the user moves; set once while the application
  // is built (the follower is made after this service).
  void SetAddressFollower(CameraAddressFollower* follower) { follower_.store(follower); }

 private:
  DeviceServiceDeps deps_;
  std::atomic<CameraAddressFollower*> follower_{nullptr};
};

}  // namespace brisol::services
