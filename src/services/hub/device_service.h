// DeviceService: the account's cameras as the local API manages them. Adds
// what the repositories do not: the origin "user" on every write (the sync
// round pushes it), the cascade of a deletion down to the hub channels and
// hub profiles, the rule that an update without a camera password keeps the
// stored one, and the atomic creation of a camera together with its place
// on a hub.
//
//   services::DeviceService devices({.Session = session, .Devices = device_repo, ..., .Hubs = &hub_service});
//   auto created = devices.CreateDeviceAndAddToHub(ctx, device, *current_hub);
#pragma once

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

class DeviceServiceInterface {
 public:
  virtual ~DeviceServiceInterface() = default;
  virtual Result<std::vector<models::Device>> GetDevices(const Ctx& ctx) = 0;
  virtual Result<models::Device> GetDevice(const Ctx& ctx, const std::string& id) = 0;
  // An absent or empty password keeps the stored one.
  virtual Result<models::Device> UpdateDevice(const Ctx& ctx, models::Device device) = 0;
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
  Result<models::Device> UpdateDevice(const Ctx& ctx, models::Device device) override;
  Status DeleteDevice(const Ctx& ctx, const std::string& id) override;
  Result<models::Device> CreateDeviceAndAddToHub(const Ctx& ctx, models::Device device,
                                                 const models::Hub& hub) override;
  // Stores the device alone; logs its id, name and type (never the record,
  // which holds the camera password).
  Result<models::Device> CreateDevice(const Ctx& ctx, models::Device device);

 private:
  DeviceServiceDeps deps_;
};

}  // namespace brisol::services
