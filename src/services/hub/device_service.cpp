#include "services/hub/device_service.h"

#include "base/gotext.h"
#include "logger/logger.h"
#include "repositories/channels_repository.h"
#include "repositories/device_repository.h"
#include "repositories/hub_channels_repository.h"
#include "repositories/hub_profiles_repository.h"
#include "repositories/profiles_repository.h"
#include "services/hub/device_events.h"
#include "services/hub/hub_service.h"
#include "session/session.h"

namespace brisol::services {

namespace {
constexpr char kTag[] = "device_service";

// A camera the user adds: it and everything below it are made and changed
// now, unless the caller brought times of its own.
void StampNew(models::Device& device) {
  const auto now = models::Timestamp::Now();
  auto stamp = [&](models::Base& r) {
    if (r.CreatedAt.IsZero()) r.CreatedAt = now;
    if (r.ModifiedAt.IsZero()) r.ModifiedAt = now;
  };
  stamp(device);
  for (models::Channel& channel : device.Channels) {
    stamp(channel);
    for (models::Profile& profile : channel.Profiles) stamp(profile);
  }
}
}  // namespace

Result<std::vector<models::Device>> DeviceService::GetDevices(const Ctx& ctx) { return deps_.Devices->GetAll(ctx); }

Result<models::Device> DeviceService::GetDevice(const Ctx& ctx, const std::string& id) {
  return deps_.Devices->GetByID(ctx, id);
}

Result<DeviceUpdate> DeviceService::UpdateDevice(const Ctx& ctx, models::Device device) {
  const Ctx user_ctx = deps_.Session->WithOrigin(ctx, std::string(session::kOriginUser));
  if (device.ID.empty()) {
    if (auto s = deps_.Devices->Update(user_ctx, device); !s) return Unexpected(s.error());
    return DeviceUpdate{.Device = std::move(device)};
  }
  auto stored = deps_.Devices->GetByID(user_ctx, device.ID);
  if (!stored) {
    return Unexpected(Wrapf(stored.error(), "device_service: loading device {} to preserve password", device.ID));
  }
  if (device.Password.value_or("").empty()) device.Password = stored->Password;
  // The creation time is the stored one; the change is the user's, now.
  device.StampUpdateOf(*stored);
  const bool moved = models::DeviceAddress(device) != models::DeviceAddress(*stored);
  // An address the user gives is the user's, whatever the hub found
  // before; an unchanged one stays as it was.
  device.UserAddress = stored->UserAddress;
  if (device.UserAddress && moved) device.UserAddress.reset();
  // A body that carries the device's address (URL) as it was read moves it
  // along with the host and port.
  if (moved && device.URL == stored->URL) models::FollowDeviceURL(device, stored->Host.value_or(""));
  if (auto s = deps_.Devices->Update(user_ctx, device); !s) return Unexpected(s.error());
  if (device.UserAddress != stored->UserAddress) {
    if (auto s = deps_.Devices->SetUserAddress(user_ctx, device.ID, device.UserAddress); !s) {
      return Unexpected(s.error());
    }
  }
  // A camera added by its stream address is pulled from its profile's copy
  // of that address: the camera's new address is its stream's.
  if (device.DeviceType == models::kDeviceTypeStream && !device.URL.empty() && device.URL != stored->URL) {
    for (const models::Channel& channel : stored->Channels) {
      for (models::Profile profile : channel.Profiles) {
        if (profile.URL != stored->URL) continue;
        profile.URL = device.URL;
        profile.ModifiedAt = models::Timestamp::Now();
        if (auto s = deps_.Profiles->Update(user_ctx, profile); !s) {
          return Unexpected(Wrapf(s.error(), "device_service: updating the stream address of profile {}", profile.ID));
        }
      }
    }
  }
  DeviceUpdate update{.Device = std::move(device)};
  // The camera's stream addresses are the ones it gave at its old address:
  // it is asked at the new one (the user's) once the address is stored, so
  // that the address stays saved whatever the camera answers.
  CameraAddressFollower* follower = follower_.load();
  if (follower != nullptr && update.Device.DeviceType == models::kDeviceTypeOnvif) {
    if (auto s = follower->FollowUserAddress(user_ctx, update.Device.ID, moved); !s) update.NotFollowed = s.error();
  }
  return update;
}

Status DeviceService::DeleteDevice(const Ctx& ctx, const std::string& id) {
  const Ctx user_ctx = deps_.Session->WithOrigin(ctx, std::string(session::kOriginUser));
  auto device = deps_.Devices->GetByID(user_ctx, id);
  if (!device) {
    if (Is(device.error(), kRecordNotFound)) return Unexpected(Error(kRecordNotFound, "device not found"));
    return Unexpected(device.error());
  }
  for (const models::Channel& channel : device->Channels) {
    auto hub_channels = deps_.HubChannels->GetAllByChannelId(user_ctx, channel.ID);
    if (!hub_channels) {
      return Unexpected(
          Wrapf(hub_channels.error(), "device_service: Failed to get hub channels for channel {}", channel.ID));
    }
    for (const models::HubChannel& hc : *hub_channels) {
      for (const models::HubProfile& hp : hc.HubProfiles) {
        if (auto s = deps_.HubProfiles->SoftDelete(user_ctx, hp.ID); !s) {
          return Unexpected(Wrapf(s.error(), "device_service: Failed to delete hub profile {}", hp.ID));
        }
      }
      if (auto s = deps_.HubChannels->SoftDelete(user_ctx, hc.ID); !s) {
        return Unexpected(Wrapf(s.error(), "device_service: Failed to delete hub channel {}", hc.ID));
      }
    }
    for (const models::Profile& profile : channel.Profiles) {
      if (auto s = deps_.Profiles->SoftDelete(user_ctx, profile.ID); !s) {
        return Unexpected(Errorf("device_service: Failed to delete profile {}: {}", profile.ID, s.error()));
      }
    }
    if (auto s = deps_.Channels->SoftDelete(user_ctx, channel.ID); !s) {
      return Unexpected(Errorf("device_service: Failed to delete channel {}: {}", channel.ID, s.error()));
    }
  }
  if (auto s = deps_.Devices->SoftDelete(user_ctx, id); !s) return s;
  if (deps_.Analytics != nullptr) {
    deps_.Analytics->Track(ctx, "device_removed", {{"device_id", device->ID}, {"device_name", device->Name}});
  }
  return Ok();
}

Result<models::Device> DeviceService::CreateDeviceAndAddToHub(const Ctx& ctx, models::Device device,
                                                              const models::Hub& hub) {
  const Ctx user_ctx = deps_.Session->WithOrigin(ctx, std::string(session::kOriginUser));
  StampNew(device);
  auto s = deps_.Session->Transaction(user_ctx, [&](const Ctx& tx) -> Status {
    if (auto created = deps_.Devices->Create(tx, device); !created) return created;
    return deps_.Hubs->AddDeviceToHub(tx, hub, device);
  });
  if (!s) return Unexpected(s.error());
  if (deps_.Analytics != nullptr) {
    deps_.Analytics->Track(ctx, "device_added", DeviceAddedProperties("discovery", device));
  }
  return device;
}

Result<models::Device> DeviceService::CreateDevice(const Ctx& ctx, models::Device device) {
  logger::Info(kTag, "Creating device: id={} name={} type={}", device.ID.empty() ? "(new)" : device.ID,
               GoQuote(device.Name), device.DeviceType);
  StampNew(device);
  if (auto s = deps_.Devices->Create(deps_.Session->WithOrigin(ctx, std::string(session::kOriginUser)), device); !s) {
    return Unexpected(s.error());
  }
  return device;
}

}  // namespace brisol::services
