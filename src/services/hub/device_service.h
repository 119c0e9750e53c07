// DeviceService: the account's cameras as the local API manages them. Adds
// what the repositories do not: the origin "user" on every write (the sync
// round pushes it), the cascade of a deletion down to the hub channels and
// hub profiles, the rule that an update without a camera password keeps the
// stored one, one address per camera (a stream camera's is the one its
// stream is pulled from, an ONVIF camera's its host and port), the camera
// asked once its address or login changed, and the atomic creation of a
// camera together with its place on a hub.
//
//   services::DeviceService devices({.Session = session, .Devices = device_repo, ..., .Hubs = &hub_service});
//   auto created = devices.CreateDeviceAndAddToHub(ctx, device, *current_hub);
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "models/records.h"
#include "services/hub/camera_checks.h"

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

// An update the store refuses before writing anything: a stream camera
// pulled from several addresses given one. The message says why. (A field
// that holds no value of its kind is refused as models::ErrInvalidField.)
inline constexpr ErrorKind ErrInvalidDeviceUpdate{"invalid device update"};
// The camera asked after a change refused its login.
inline constexpr ErrorKind ErrCameraLoginRefused{"the camera refused the login"};

// Follows an ONVIF camera to the address and login the user gave it: asks
// the camera there, with that login, for its stream addresses and takes
// them over, so that its streams are pulled from there.
// Thread-safe: implementations are called from any request thread.
class CameraAddressFollower {
 public:
  virtual ~CameraAddressFollower() = default;
  // Called once a user's change of the ONVIF camera `device_id`'s host,
  // port or login is stored: asks the camera as stored. Ok when its streams
  // follow; an error of kind ErrCameraLoginRefused when it refused the
  // login; another failure when it could not be asked (the stored address
  // stays; the camera is asked again when discovery next finds it there).
  virtual Status FollowUserAddress(const Ctx& ctx, const std::string& device_id) = 0;
};

// Asks a camera added by its stream address whether it takes a login.
// Thread-safe: implementations are called from any request thread.
class StreamLoginChecker {
 public:
  virtual ~StreamLoginChecker() = default;
  // Asks for the description of the stream at `stream_url` with the login
  // (both empty: none). Ok when the camera did not refuse it; an error of
  // kind ErrCameraLoginRefused when it did; another failure when it could
  // not be asked. `allow_basic`: the login may go in clear text.
  virtual Status CheckStreamLogin(const Ctx& ctx, const std::string& stream_url, const std::string& username,
                                  const std::string& password, bool allow_basic) = 0;
};

// A stored update of a device.
struct DeviceUpdate {
  models::Device Device;
  // Why the camera, asked because the update changed its address or its
  // login, did not take it (the update is stored all the same; an ONVIF
  // camera's streams keep the addresses they had): of kind
  // ErrCameraLoginRefused when it refused the login. None when it took it
  // or was not asked.
  std::optional<Error> Unconfirmed;
};

// Thread-safe: implementations serve any request thread.
class DeviceServiceInterface {
 public:
  virtual ~DeviceServiceInterface() = default;
  virtual Result<std::vector<models::Device>> GetDevices(const Ctx& ctx) = 0;
  virtual Result<models::Device> GetDevice(const Ctx& ctx, const std::string& id) = 0;
  // An absent or empty password keeps the stored one. The device and the
  // profile copies of its address are written in one transaction. Once it
  // is stored, a camera whose address or login changed is asked (an ONVIF
  // camera through the CameraAddressFollower, a stream camera through the
  // StreamLoginChecker), one question per camera at a time (CameraChecks);
  // a save that changed neither answers as the last question of its
  // address and login did when that one failed. An ONVIF camera's body
  // that carries a host is placed by its host and port (an address beside
  // them that names another place is not taken). An error of kind
  // ErrInvalidDeviceUpdate or models::ErrInvalidField writes nothing, and
  // so does a save whose `edited_revision` the device has moved past
  // (ErrRecordChanged, see edited_revision.h).
  virtual Result<DeviceUpdate> UpdateDevice(const Ctx& ctx, models::Device device,
                                            std::optional<int64_t> edited_revision) = 0;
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
  // May be null: a stream camera's login is not checked.
  StreamLoginChecker* StreamLogins = nullptr;
};

// Thread-safe: the follower is atomic and the checks guard their own state; the rest is set once.
class DeviceService : public DeviceServiceInterface {
 public:
  explicit DeviceService(DeviceServiceDeps deps) : deps_(deps) {}

  Result<std::vector<models::Device>> GetDevices(const Ctx& ctx) override;
  Result<models::Device> GetDevice(const Ctx& ctx, const std::string& id) override;
  Result<DeviceUpdate> UpdateDevice(const Ctx& ctx, models::Device device,
                                    std::optional<int64_t> edited_revision) override;
  // A save that names no revision.
  Result<DeviceUpdate> UpdateDevice(const Ctx& ctx, models::Device device) {
    return UpdateDevice(ctx, std::move(device), std::nullopt);
  }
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
  Status StoreUpdate(const Ctx& ctx, models::Device& device, const models::Device& stored,
                     std::optional<int64_t> edited_revision, bool moved, std::vector<models::Profile>& restreamed);
  // Ask the stored camera after a change of its address or login; the
  // error when it did not take it.
  Status AskONVIFCamera(const Ctx& ctx, const models::Device& device, CameraChecks::When when);
  Status AskStreamCamera(const Ctx& ctx, const models::Device& device, const std::string& stream_url,
                         CameraChecks::When when);

  DeviceServiceDeps deps_;
  std::atomic<CameraAddressFollower*> follower_{nullptr};
  CameraChecks checks_;
};

}  // namespace brisol::services
