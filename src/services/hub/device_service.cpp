#include "services/hub/device_service.h"

#include <set>

#include "base/gotext.h"
#include "base/url.h"
#include "logger/logger.h"
#include "models/field_checks.h"
#include "repositories/channels_repository.h"
#include "repositories/device_repository.h"
#include "repositories/hub_channels_repository.h"
#include "repositories/hub_profiles_repository.h"
#include "repositories/profiles_repository.h"
#include "services/hub/device_events.h"
#include "services/hub/edited_revision.h"
#include "services/hub/hub_service.h"
#include "session/session.h"
#include "utils/stream_url.h"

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

// Where the body of an ONVIF camera's update puts it. A body that carries a
// host says it by its host and port, and its address (URL) follows them
// unless it names that same place: the address beside them may be the one
// read with the record before an earlier save moved it, and one body has one
// meaning however often it is sent. A body without a host says it by its
// address: a new one moves the camera there, the stored one keeps it where
// it is. A host or port the body changes must be one; a port it leaves out
// (or sends as null) is the stored one.
Status PlaceOnvifCamera(models::Device& device, const models::Device& stored) {
  if (!device.Host) {
    if (device.URL == stored.URL) {
      device.Host = stored.Host;
      if (!device.Port) device.Port = stored.Port;
      return Ok();
    }
    auto reached = models::CheckOnvifAddress("url", device.URL);
    if (!reached) return Unexpected(reached.error());
    device.Host = reached->Host;
    device.Port = reached->Port;
    return Ok();
  }
  if (!device.Port) device.Port = stored.Port;
  if (*device.Host != stored.Host.value_or("")) {
    if (auto s = models::CheckHost("host", *device.Host); !s) return s;
  }
  if (device.Port && device.Port != stored.Port) {
    if (auto s = models::CheckPort("port", *device.Port); !s) return s;
  }
  auto named = models::CheckOnvifAddress("url", device.URL);
  if (!named || named->Host != *device.Host || named->Port != device.Port.value_or(80)) device.URL = stored.URL;
  return Ok();
}

// The profiles of a stream camera pulled from `from`, given `to` instead (a
// camera pulled from more than one address has no one address to change).
Result<std::vector<models::Profile>> Restream(const models::Device& stored, const std::string& from,
                                              const std::string& to) {
  if (auto s = models::CheckStreamAddress("url", to); !s) return Unexpected(s.error());
  std::set<std::string> pulled;
  std::vector<models::Profile> changed;
  for (const models::Channel& channel : stored.Channels) {
    for (const models::Profile& profile : channel.Profiles) {
      if (profile.Deleted || profile.URL.empty()) continue;
      pulled.insert(profile.URL);
      if (profile.URL != from) continue;
      models::Profile p = profile;
      p.URL = to;
      p.ModifiedAt = models::Timestamp::Now();
      changed.push_back(std::move(p));
    }
  }
  if (pulled.size() > 1) {
    return Unexpected(Error(ErrInvalidDeviceUpdate,
                            fmt::format("camera {} is pulled from {} addresses, one per stream: give each stream its "
                                        "address on its own",
                                        GoQuote(stored.Name), pulled.size())));
  }
  return changed;
}

// Where a camera's login goes: a stream camera's stream address (given,
// as the stored camera's profiles may not be read with the record), an
// ONVIF camera's scheme, host and port.
std::string LoginAddress(const models::Device& device, const std::string& stream_address) {
  if (device.DeviceType == models::kDeviceTypeStream) return stream_address;
  if (device.DeviceType != models::kDeviceTypeOnvif) return device.URL;
  auto url = Url::Parse(device.URL);
  const std::string scheme = url && url->Scheme() == "https" ? "https" : "http";
  return scheme + "://" + models::DeviceAddress(device);
}

// A save without a password keeps the stored one only for the place and
// user it was saved with: sent anywhere else, it would tell whoever answers
// there.
void KeepStoredPassword(models::Device& device, const models::Device& stored) {
  const std::string from = LoginAddress(stored, models::StreamCameraAddress(stored));
  const std::string to = LoginAddress(device, device.URL.empty() ? models::StreamCameraAddress(stored) : device.URL);
  const bool same_place = from == to || utils::SameEndpoint(from, to);
  device.Password =
      same_place && device.Username.value_or("") == stored.Username.value_or("") ? stored.Password : std::nullopt;
}

// What a check asks with, as one key.
std::string CheckInputs(std::initializer_list<std::string_view> parts) {
  std::string key;
  for (std::string_view part : parts) {
    key += part;
    key += '\0';
  }
  return key;
}

}  // namespace

Result<std::vector<models::Device>> DeviceService::GetDevices(const Ctx& ctx) { return deps_.Devices->GetAll(ctx); }

Result<models::Device> DeviceService::GetDevice(const Ctx& ctx, const std::string& id) {
  return deps_.Devices->GetByID(ctx, id);
}

Result<DeviceUpdate> DeviceService::UpdateDevice(const Ctx& ctx, models::Device device,
                                                 std::optional<int64_t> edited_revision) {
  const Ctx user_ctx = deps_.Session->WithUserOrigin(ctx);
  if (device.ID.empty()) {
    if (auto s = deps_.Devices->Update(user_ctx, device); !s) return Unexpected(s.error());
    return DeviceUpdate{.Device = std::move(device)};
  }
  auto stored = deps_.Devices->GetByID(user_ctx, device.ID);
  if (!stored) {
    return Unexpected(Wrapf(stored.error(), "device_service: loading device {} to preserve password", device.ID));
  }
  // An address read with its password masked and sent back keeps the
  // stored password while it names the same place and user.
  device.URL = utils::UnmaskAddressPassword(
      device.URL, stored->DeviceType == models::kDeviceTypeStream ? models::StreamCameraAddress(*stored) : stored->URL);
  // The creation time is the stored one; the change is the user's, now.
  device.StampUpdateOf(*stored);
  const bool onvif = stored->DeviceType == models::kDeviceTypeOnvif;
  const bool stream = stored->DeviceType == models::kDeviceTypeStream;

  // An ONVIF camera is reached at its host and port, which its address (URL)
  // names.
  if (onvif) {
    if (auto s = PlaceOnvifCamera(device, *stored); !s) return Unexpected(s.error());
  }
  if (device.Password.value_or("").empty()) KeepStoredPassword(device, *stored);
  const bool moved = models::DeviceAddress(device) != models::DeviceAddress(*stored);
  const bool login_changed = device.Username.value_or("") != stored->Username.value_or("") ||
                             device.Password.value_or("") != stored->Password.value_or("");
  // An address the user gives is the user's, whatever the hub found
  // before; an unchanged one stays as it was.
  device.UserAddress = stored->UserAddress;
  if (device.UserAddress && moved) device.UserAddress.reset();
  // A body that carries the device's address (URL) as it was read moves it
  // along with the host and port.
  if (moved && device.URL == stored->URL) models::FollowDeviceURL(device, stored->Host.value_or(""));

  // A camera added by its stream address is pulled from its profile's copy
  // of that address: the camera's new address is its stream's.
  std::string stream_url = stream ? models::StreamCameraAddress(*stored) : std::string();
  std::vector<models::Profile> restreamed;
  if (stream && !device.URL.empty() && device.URL != stream_url) {
    auto changed = Restream(*stored, stream_url, device.URL);
    if (!changed) return Unexpected(changed.error());
    restreamed = std::move(*changed);
    stream_url = device.URL;
  }

  auto written = StoreUpdate(user_ctx, device, *stored, edited_revision, moved, restreamed);
  if (!written) return Unexpected(written.error());

  DeviceUpdate update{.Device = std::move(device)};
  // The camera is asked about what changed on it, once it is stored, so
  // that the change stays saved whatever the camera answers. A save that
  // changed neither its address nor its login answers as the last question
  // of the same address and login did when that one failed (the camera is
  // asked again, or the running question joined), so that sending the same
  // save twice never turns "not reached" into a bare success.
  const CameraChecks::When when =
      moved || login_changed || !restreamed.empty() ? CameraChecks::When::kAlways : CameraChecks::When::kAfterFailure;
  Status answer = Ok();
  if (onvif) {
    answer = AskONVIFCamera(user_ctx, update.Device, when);
  } else if (stream) {
    answer = AskStreamCamera(user_ctx, update.Device, stream_url, when);
  }
  if (!answer) update.Unconfirmed = answer.error();
  return update;
}

// One transaction: the device, the address it was given or lost, and the
// stream addresses of its restreamed profiles; refused when the revision
// the save edits is no longer the stored one.
Status DeviceService::StoreUpdate(const Ctx& ctx, models::Device& device, const models::Device& stored,
                                  std::optional<int64_t> edited_revision, bool moved,
                                  std::vector<models::Profile>& restreamed) {
  return deps_.Session->Transaction(ctx, [&](const Ctx& tx) -> Status {
    if (edited_revision) {
      auto current = deps_.Devices->GetByID(tx, device.ID);
      if (!current) return Unexpected(current.error());
      if (auto s = CheckEditedRevision("device", *current, edited_revision); !s) return s;
    }
    if (auto s = deps_.Devices->Update(tx, device); !s) return s;
    if (device.UserAddress != stored.UserAddress) {
      if (auto s = deps_.Devices->SetUserAddress(tx, device.ID, device.UserAddress); !s) return s;
    }
    // Another host's claim on the camera is over once the user moved it.
    if (moved && stored.ClaimedAddress) {
      if (auto s = deps_.Devices->SetClaimedAddress(tx, device.ID, std::nullopt); !s) return s;
    }
    for (models::Profile& profile : restreamed) {
      if (auto s = deps_.Profiles->Update(tx, profile); !s) {
        return Unexpected(Wrapf(s.error(), "device_service: updating the stream address of profile {}", profile.ID));
      }
    }
    return Ok();
  });
}

Status DeviceService::AskONVIFCamera(const Ctx& ctx, const models::Device& device, CameraChecks::When when) {
  CameraAddressFollower* follower = follower_.load();
  if (follower == nullptr) return Ok();
  const std::string inputs =
      CheckInputs({models::DeviceAddress(device), device.Username.value_or(""), device.Password.value_or("")});
  return checks_.Run(
      ctx, device.ID, inputs, [&](const Ctx& check_ctx) { return follower->FollowUserAddress(check_ctx, device.ID); },
      when);
}

Status DeviceService::AskStreamCamera(const Ctx& ctx, const models::Device& device, const std::string& stream_url,
                                      CameraChecks::When when) {
  if (deps_.StreamLogins == nullptr) return Ok();
  const std::string username = device.Username.value_or("");
  const std::string password = device.Password.value_or("");
  const bool allow_basic = models::ClearTextCredentialsAllowed(device);
  return checks_.Run(
      ctx, device.ID, CheckInputs({stream_url, username, password}),
      [&](const Ctx& check_ctx) {
        return deps_.StreamLogins->CheckStreamLogin(check_ctx, stream_url, username, password, allow_basic);
      },
      when);
}

Status DeviceService::DeleteDevice(const Ctx& ctx, const std::string& id) {
  const Ctx user_ctx = deps_.Session->WithUserOrigin(ctx);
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
  const Ctx user_ctx = deps_.Session->WithUserOrigin(ctx);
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
  if (auto s = deps_.Devices->Create(deps_.Session->WithUserOrigin(ctx), device); !s) {
    return Unexpected(s.error());
  }
  return device;
}

}  // namespace brisol::services
