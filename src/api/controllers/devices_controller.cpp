#include "api/controllers/devices_controller.h"

#include <map>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "api/mappers/mappers.h"
#include "api/respond.h"
#include "base/url.h"
#include "logger/logger.h"
#include "models/field_checks.h"
#include "services/account/account_camera_service.h"
#include "services/discovery/discovery_service.h"
#include "services/hub/device_service.h"
#include "services/hub/hub_service.h"
#include "services/onvif/onvif_service.h"
#include "utils/stream_url.h"

namespace brisol::controllers {

namespace {

constexpr std::string_view kDevicesTag = "devices_controller";
constexpr std::string_view kHubsTag = "hubs_controller";
constexpr std::string_view kOnvifTag = "onvif_controller";
// The codes of a device update that is stored while the camera, asked about
// its new address or login, did not take it: it refused the login, or could
// not be asked at all.
constexpr std::string_view kCameraLoginRefused = "camera_login_refused";
constexpr std::string_view kCameraNotReached = "camera_not_reached";

// The connect failure: the cause reaches the client, camera passwords in
// addresses and the password the query was sent with hidden.
void HandleError(api::Context& c, const std::string& message, std::string_view password = {}) {
  const std::string text = utils::RedactCredentials(message, password);
  logger::Error(kOnvifTag, "{}", text);
  api::RespondError(c, 400, text);
}

services::onvif::OnvifDeviceDTO ToQuery(const dtos::OnvifDeviceDTO& d) {
  return services::onvif::OnvifDeviceDTO{.Name = d.Name,
                                         .Hostname = d.Hostname,
                                         .Port = d.Port,
                                         .URN = d.URN,
                                         .MAC = d.MAC,
                                         .SerialNumber = d.SerialNumber,
                                         .Username = d.Username,
                                         .Password = d.Password,
                                         .Path = d.Path,
                                         .Hardware = d.Hardware};
}

// What a new camera's body must hold: a name of its bound and, for a
// camera added by its stream, the rtsp:// or rtsps:// address it is pulled
// from (anything else, file: or http: or a bare host, would reach ffmpeg);
// for an ONVIF camera, a host and port it can be asked at.
Status CheckNewDevice(const dtos::DeviceDTO& d) {
  const bool stream = d.DeviceType == dtos::DeviceTypeStream;
  if (auto s = models::CheckName("name", d.Name, stream); !s) return s;
  if (stream) return models::CheckStreamAddress("url", d.URL);
  if (d.Host) {
    if (auto s = models::CheckHost("host", *d.Host); !s) return s;
  } else if (!d.URL.empty()) {
    if (auto where = models::CheckOnvifAddress("url", d.URL); !where) return Unexpected(where.error());
  }
  if (d.Port && *d.Port != 0) return models::CheckPort("port", *d.Port);
  return Ok();
}

// What an ONVIF query's body must hold: a host and a port it can be asked
// at, and a name of its bound.
Status CheckQuery(const dtos::OnvifDeviceDTO& d) {
  if (auto s = models::CheckName("name", d.Name, false); !s) return s;
  if (auto s = models::CheckHost("hostname", d.Hostname); !s) return s;
  if (d.Port.empty()) return Ok();
  return models::CheckPortText("port", d.Port);
}

// The states of a stream in the order in which they speak for a device
// (one live stream makes it live; else the one that got furthest), with
// their words in its record.
struct StateText {
  services::StreamState state;
  std::string_view text;
};
constexpr StateText kStatesBestFirst[] = {
    {services::StreamState::kLive, dtos::StreamStatusLive},
    {services::StreamState::kUnsupportedCodec, dtos::StreamStatusUnsupportedCodec},
    {services::StreamState::kNoVideo, dtos::StreamStatusNoVideo},
    {services::StreamState::kConnecting, dtos::StreamStatusConnecting},
    {services::StreamState::kLoginRefused, dtos::StreamStatusLoginRefused},
    {services::StreamState::kNoStream, dtos::StreamStatusNoStream},
    {services::StreamState::kNotReached, dtos::StreamStatusNotReached},
    {services::StreamState::kFailed, dtos::StreamStatusFailed},
    {services::StreamState::kNotPulled, {}},
};

const StateText& Entry(services::StreamState state) {
  for (const StateText& e : kStatesBestFirst) {
    if (e.state == state) return e;
  }
  return kStatesBestFirst[std::size(kStatesBestFirst) - 1];
}

}  // namespace

std::vector<OnlineProbe> OnlineProbes(const std::vector<models::Device>& devices, const models::Hub* current_hub) {
  std::unordered_map<std::string_view, const models::HubChannel*> on_hub;  // by camera channel id
  if (current_hub != nullptr) {
    on_hub.reserve(current_hub->HubChannels.size());
    for (const models::HubChannel& hc : current_hub->HubChannels) {
      if (!hc.Deleted) on_hub[hc.ChannelID] = &hc;
    }
  }
  std::vector<OnlineProbe> probes(devices.size());
  for (size_t i = 0; i < devices.size(); ++i) {
    const models::Device& d = devices[i];
    OnlineProbe& probe = probes[i];
    for (const models::Channel& channel : d.Channels) {
      auto hc = on_hub.find(channel.ID);
      if (hc == on_hub.end()) continue;
      probe.Served = true;
      // The account camera list's rule (IngestStatus): a channel without a
      // main stream is never online.
      const models::HubProfile* main = hc->second->MainHubProfile();
      if (main != nullptr && !main->ProfileID.empty()) probe.Streams.emplace_back(hc->second->ID, main->ProfileID);
    }
    if (!probe.Served && d.DeviceType == models::kDeviceTypeOnvif && d.Host && !d.Host->empty()) {
      probe.Discover = true;
      probe.Host = *d.Host;
      probe.URN = d.URN;
      probe.MAC = d.MAC;
    }
  }
  return probes;
}

std::vector<LiveStatus> OnlineStatus(const std::vector<OnlineProbe>& probes, const OnlineRule& rule) {
  std::vector<LiveStatus> out(probes.size());
  for (size_t i = 0; i < probes.size(); ++i) {
    const OnlineProbe& probe = probes[i];
    if (probe.Served) {
      if (rule.Ingest == nullptr) continue;
      const StateText* best = &Entry(services::StreamState::kNotPulled);
      for (const auto& [hub_channel_id, profile_id] : probe.Streams) {
        const StateText* e = &Entry(rule.Ingest->GetStreamState(hub_channel_id, profile_id));
        if (e < best) best = e;
        if (best->state == services::StreamState::kLive) break;
      }
      // Online while the hub pulls a main stream (the rule of the account
      // camera list), whether or not live view can show its video.
      out[i].Online = best->state == services::StreamState::kLive ||
                      best->state == services::StreamState::kUnsupportedCodec ||
                      best->state == services::StreamState::kNoVideo;
      out[i].Stream = best->text;
    } else if (probe.Discover && rule.Discovery != nullptr) {
      out[i].Online = rule.Discovery->IsDeviceOnline(probe.Host, probe.URN, probe.MAC);
    }
  }
  return out;
}

void FillOnlineStatus(std::vector<dtos::DeviceDTO>& out, const std::vector<models::Device>& stored,
                      const OnlineRule& rule) {
  // Each mapped device from the stored record with its id.
  std::unordered_map<std::string_view, size_t> by_id;
  by_id.reserve(stored.size());
  for (size_t i = 0; i < stored.size(); ++i) by_id.emplace(stored[i].ID, i);
  const std::vector<LiveStatus> live = OnlineStatus(OnlineProbes(stored, rule.CurrentHub), rule);
  for (auto& dto : out) {
    auto it = by_id.find(dto.ID);
    const LiveStatus status = it != by_id.end() ? live[it->second] : LiveStatus{};
    dto.IsOnline = status.Online;
    dto.StreamStatus = std::string(status.Stream);
  }
}

bool DevicesController::ReadCurrentHub(api::Context& c, std::optional<models::Hub>& hub) {
  if (ingest_ == nullptr) return true;
  auto current = hub_service_->GetCurrentHub(c.RequestCtx());
  if (!current) {
    logger::Warning(kDevicesTag, "Failed to get current hub for the online status: {}", current.error().Message());
    return false;
  }
  hub = std::move(*current);
  return true;
}

void DevicesController::FillOnline(api::Context& c, std::vector<dtos::DeviceDTO>& out,
                                   const std::vector<models::Device>& stored) {
  std::optional<models::Hub> hub;
  ReadCurrentHub(c, hub);
  FillOnlineStatus(out, stored,
                   {.Discovery = discovery_service_, .Ingest = ingest_, .CurrentHub = hub ? &*hub : nullptr});
}

// The stored devices mapped for the list, with the current hub read for
// their online status, as the store held them at one version. The answer
// written last is kept beside them with the online status it was written
// with: the status is live (the pulls, discovery), so it is worked out for
// every request, and the answer is written again only when it changed.
struct DevicesController::Listing {
  uint64_t version = 0;
  bool keep = true;  // false: a read failed in part (the hub), not to be reused
  std::vector<models::Device> devices;
  std::optional<models::Hub> hub;
  std::vector<dtos::DeviceDTO> dtos;  // "isOnline" and "streamStatus" unset
  std::vector<OnlineProbe> probes;    // of `devices`, in the order of `dtos`
  // The fields above are set before the listing is shared; read-only then.

  Mutex mu;
  std::vector<LiveStatus> online GUARDED_BY(mu);  // of `body`
  std::shared_ptr<const std::string> body GUARDED_BY(mu);
};

std::shared_ptr<DevicesController::Listing> DevicesController::ReadListing(api::Context& c) {
  // The version is taken before the reads: a write that lands while they run
  // moves it on, so what they read is not reused past that write.
  const bool versioned = static_cast<bool>(store_version_);
  const uint64_t version = versioned ? store_version_() : 0;
  if (versioned) {
    MutexLock lock(listing_mu_);
    if (listing_ && listing_->version == version) return listing_;
  }
  auto devices = device_service_->GetDevices(c.RequestCtx());
  if (!devices) {
    logger::Error(kDevicesTag, "Failed to get devices: {}", devices.error().Message());
    return nullptr;
  }
  auto listing = std::make_shared<Listing>();
  listing->version = version;
  listing->keep = versioned;
  listing->devices = std::move(*devices);
  listing->dtos = mappers::ToDeviceDTOs(listing->devices);
  if (!ReadCurrentHub(c, listing->hub)) listing->keep = false;
  listing->probes = OnlineProbes(listing->devices, listing->hub ? &*listing->hub : nullptr);
  if (listing->keep) {
    MutexLock lock(listing_mu_);
    if (!listing_ || listing_->version <= listing->version) listing_ = listing;
  }
  return listing;
}

void DevicesController::HandleGetDevices(api::Context& c) {
  const std::shared_ptr<Listing> listing = ReadListing(c);
  if (!listing) return api::RespondError(c, 500, "Failed to get devices");
  const std::vector<LiveStatus> online =
      OnlineStatus(listing->probes, {.Discovery = discovery_service_, .Ingest = ingest_});
  std::shared_ptr<const std::string> body;
  {
    MutexLock lock(listing->mu);
    if (listing->body && listing->online == online) body = listing->body;
  }
  if (!body) {
    std::vector<dtos::DeviceDTO> out = listing->dtos;
    for (size_t i = 0; i < out.size(); ++i) {
      out[i].IsOnline = online[i].Online;
      out[i].StreamStatus = std::string(online[i].Stream);
    }
    body = std::make_shared<const std::string>(dtos::EncodeList(out));
    MutexLock lock(listing->mu);
    listing->online = online;
    listing->body = body;
  }
  c.RawJSON(200, *body);
}

void DevicesController::HandleGetDevice(api::Context& c) {
  auto device = device_service_->GetDevice(c.RequestCtx(), c.Param("id"));
  if (!device) {
    logger::Error(kDevicesTag, "Failed to get device: {}", device.error().Message());
    return api::RespondError(c, 500, "Failed to get device");
  }
  std::vector<dtos::DeviceDTO> out{mappers::ToDeviceDTO(*device)};
  FillOnline(c, out, {*device});
  c.RawJSON(200, dtos::Encode(out.front()));
}

bool DevicesController::QueryCamera(api::Context& c, const dtos::OnvifDeviceDTO& dto, models::Device& out) {
  if (!onvif_service_) {
    HandleError(c, "Could not connect to device: ONVIF queries are not available");
    return false;
  }
  auto found = onvif_service_->GetDevice(c.RequestCtx(), ToQuery(dto));
  if (!found) {
    if (Is(found.error(), services::onvif::ErrInvalidCredentials)) {
      api::RespondError(c, 400, "Device authentication failed", "device_auth_required");
    } else {
      HandleError(c, "Could not connect to device: " + found.error().Message(), dto.Password);
    }
    return false;
  }
  out = std::move(*found);
  return true;
}

std::optional<models::Hub> DevicesController::HubToAddTo(api::Context& c) {
  auto hub = hub_service_->GetCurrentHub(c.RequestCtx());
  if (!hub) {
    logger::Error(kHubsTag, "Failed to get hub: {}", hub.error().Message());
    api::RespondError(c, 500, "Failed to assign device to hub");
    return std::nullopt;
  }
  if (!hub->has_value()) {
    logger::Error(kHubsTag, "Hub not found");
    api::RespondError(c, 400, "No hub configured", "hub_required");
    return std::nullopt;
  }
  return std::move(*hub);
}

void DevicesController::CreateOnHub(api::Context& c, models::Device device, const models::Hub& hub) {
  auto created = device_service_->CreateDeviceAndAddToHub(c.RequestCtx(), std::move(device), hub);
  if (!created) {
    logger::Error(kDevicesTag, "Failed to create device and add to hub: {}", created.error().Message());
    return api::RespondError(c, 500, "Failed to create device and assign to hub");
  }
  c.JSON(201, nlohmann::json(created->ID));
}

void DevicesController::HandleAddDevice(api::Context& c) {
  auto body = dtos::Decode<dtos::DeviceDTO>(c.Body());
  if (!body) {
    logger::Error(kDevicesTag, "Invalid add request: {}", body.error().Message());
    return api::RespondRefused(c, body.error(), "Invalid add request: ");
  }
  if (auto s = CheckNewDevice(*body); !s) return api::RespondRefused(c, s.error());
  auto hub = HubToAddTo(c);
  if (!hub) return;
  models::Device device;
  if (body->DeviceType == dtos::DeviceTypeOnvif) {
    auto query = mappers::ToOnvifDeviceDTO(*body);
    if (!query) return api::RespondError(c, 400, query.error().Message());
    if (!QueryCamera(c, *query, device)) return;
  } else if (body->DeviceType == dtos::DeviceTypeStream) {
    device = mappers::ToDeviceModel(*body).value_or(models::Device{});
    device.DeviceType = std::string(models::kDeviceTypeStream);
    models::Profile profile;
    profile.Name = "Profile 1";
    profile.URL = body->URL;
    profile.Transport = std::string(dtos::TransportTypeUDP);
    models::Channel channel;
    channel.Name = "Channel 1";
    channel.Profiles.push_back(std::move(profile));
    device.Channels.clear();
    device.Channels.push_back(std::move(channel));
  } else {
    return api::RespondError(c, 400, "unsupported deviceType: deviceType must be one of onvif, stream");
  }
  CreateOnHub(c, std::move(device), *hub);
}

void DevicesController::HandleAddNewDevice(api::Context& c) {
  auto body = dtos::Decode<dtos::OnvifDeviceDTO>(c.Body());
  Status checked = body ? CheckQuery(*body) : Unexpected(body.error());
  if (!checked) {
    logger::Error(kOnvifTag, "Invalid add new ONVIF device request: {}", checked.error().Message());
    return api::RespondRefused(c, checked.error(), "Invalid add new ONVIF device request: ");
  }
  models::Device device;
  if (!QueryCamera(c, *body, device)) return;
  auto hub = HubToAddTo(c);
  if (!hub) return;
  CreateOnHub(c, std::move(device), *hub);
}

void DevicesController::HandleUpdateDevice(api::Context& c) {
  auto body = dtos::Decode<dtos::DeviceDTO>(c.Body());
  Status checked = body ? Ok() : Unexpected(body.error());
  // The update writes the whole device: without these it would blank it.
  if (checked) {
    if (auto key = dtos::MissingMember({{"id", body->ID}, {"name", body->Name}, {"deviceType", body->DeviceType}})) {
      checked = Unexpected(models::FieldError(*key, "is required", "required"));
    }
  }
  auto device = body ? mappers::ToDeviceModel(*body) : std::nullopt;
  if (checked && device) checked = models::CheckDevice(*device);
  if (!checked) {
    logger::Error(kDevicesTag, "Invalid update request: {}", checked.error().Message());
    return api::RespondRefused(c, checked.error(), "Invalid update request: ");
  }
  if (!device) {
    // Nothing names a device: the store refuses an update without id.
    logger::Error(kDevicesTag, "Failed to update device: {}", "the request names no device");
    return api::RespondError(c, 500, "Failed to update device");
  }
  auto updated = device_service_->UpdateDevice(c.RequestCtx(), std::move(*device));
  if (!updated) {
    if (Is(updated.error(), services::ErrInvalidDeviceUpdate) || Is(updated.error(), models::ErrInvalidField)) {
      return api::RespondRefused(c, updated.error(), "Invalid update request: ");
    }
    logger::Error(kDevicesTag, "Failed to update device: {}", updated.error().Message());
    return api::RespondError(c, 500, "Failed to update device");
  }
  // Stored, but the camera asked about its new address or login did not
  // take it: the code lets the client say so.
  std::string_view code;
  if (updated->Unconfirmed) {
    code = Is(*updated->Unconfirmed, services::ErrCameraLoginRefused) ? kCameraLoginRefused : kCameraNotReached;
  }
  api::RespondMessage(c, 200, "Device updated successfully", true, code);
}

void DevicesController::HandleDeleteDevice(api::Context& c) {
  if (auto st = device_service_->DeleteDevice(c.RequestCtx(), c.Param("id")); !st) {
    logger::Error(kDevicesTag, "Failed to delete device: {}", st.error().Message());
    return api::RespondError(c, 500, "Failed to delete device");
  }
  api::RespondSuccess(c, 200, "Device deleted successfully");
}

void DevicesController::HandleAssignDeviceToHub(api::Context& c) {
  auto device = device_service_->GetDevice(c.RequestCtx(), c.Param("id"));
  if (!device) {
    logger::Error(kHubsTag, "Failed to get device: {}", device.error().Message());
    return api::RespondError(c, 404, "Device not found");
  }
  auto hub = hub_service_->GetCurrentHub(c.RequestCtx());
  if (!hub) {
    logger::Error(kHubsTag, "Failed to get hub: {}", hub.error().Message());
    return api::RespondError(c, 500, "Failed to assign device to hub");
  }
  if (!hub->has_value()) {
    logger::Error(kHubsTag, "Hub not found");
    return api::RespondError(c, 404, "Hub not found");
  }
  if (auto st = hub_service_->AddDeviceToHub(c.RequestCtx(), **hub, *device); !st) {
    logger::Error(kHubsTag, "Failed to add device to hub: {}", st.error().Message());
    return api::RespondError(c, 500, "Failed to assign device to hub");
  }
  api::RespondSuccess(c, 200, "Device added to hub successfully");
}

// ---------------------------------------------------------------- hubs

void HubsController::HandleGetHubs(api::Context& c) {
  auto hubs = hub_service_->GetHubs(c.RequestCtx());
  if (!hubs) {
    logger::Error(kHubsTag, "Failed to get hubs: {}", hubs.error().Message());
    return api::RespondError(c, 500, "Failed to get hubs");
  }
  c.RawJSON(200, dtos::EncodeList(mappers::ToHubDTOs(*hubs)));
}

void HubsController::HandleGetCurrentHub(api::Context& c) {
  auto hub = hub_service_->GetCurrentHub(c.RequestCtx());
  if (!hub) {
    logger::Error(kHubsTag, "Failed to get current hub: {}", hub.error().Message());
    return api::RespondError(c, 500, "Failed to get current hub");
  }
  if (!hub->has_value()) return api::RespondError(c, 404, "No hub found for this installation");
  c.RawJSON(200, dtos::Encode(mappers::ToHubDTO(**hub)));
}

void HubsController::HandleGetCurrentHubDevices(api::Context& c) {
  auto hub = hub_service_->GetCurrentHub(c.RequestCtx());
  if (!hub) {
    logger::Error(kHubsTag, "Failed to get current hub devices: {}", hub.error().Message());
    return api::RespondError(c, 500, "Failed to get current hub devices");
  }
  if (!hub->has_value()) return api::RespondError(c, 404, "No hub found for this installation");
  auto out = mappers::ToDeviceDTOs((*hub)->Devices);
  FillOnlineStatus(out, (*hub)->Devices, {.Discovery = discovery_service_, .Ingest = ingest_, .CurrentHub = &**hub});
  c.RawJSON(200, dtos::EncodeList(out));
}

void HubsController::HandleUpdateHub(api::Context& c) {
  auto body = dtos::Decode<dtos::HubDTO>(c.Body());
  Status checked = body ? models::CheckName("name", body->Name, false) : Unexpected(body.error());
  if (!checked) {
    logger::Error(kHubsTag, "Invalid update request: {}", checked.error().Message());
    return api::RespondRefused(c, checked.error(), "Invalid update request: ");
  }
  if (dtos::MissingMember({{"name", body->Name}})) {
    logger::Error(kHubsTag, "Hub name is required");
    return api::RespondMessage(c, 400, "Hub name is required", false, "required", "name");
  }
  models::Hub hub;
  hub.ID = body->ID;
  hub.Name = body->Name;
  auto updated = hub_service_->UpdateHub(c.RequestCtx(), hub);
  if (!updated) {
    logger::Error(kHubsTag, "Failed to update hub: {}", updated.error().Message());
    return api::RespondError(c, 500, "Failed to update hub");
  }
  c.RawJSON(200, dtos::Encode(mappers::ToHubDTO(*updated)));
}

void HubsController::HandleAddHub(api::Context& c) {
  auto body = dtos::Decode<dtos::HubCreateDTO>(c.Body());
  Status checked = body ? models::CheckName("name", body->Name, false) : Unexpected(body.error());
  if (!checked) {
    logger::Error(kHubsTag, "Invalid request: {}", checked.error().Message());
    return api::RespondRefused(c, checked.error(), "Invalid request: ");
  }
  if (dtos::MissingMember({{"name", body->Name}})) {
    logger::Error(kHubsTag, "Hub name is required");
    return api::RespondMessage(c, 400, "Hub name is required", false, "required", "name");
  }
  auto hub = hub_service_->CreateHub(c.RequestCtx(), body->Name);
  if (!hub) {
    logger::Error(kHubsTag, "Failed to create hub: {}", hub.error().Message());
    return api::RespondError(c, 500, "Failed to create hub");
  }
  c.RawJSON(200, dtos::Encode(mappers::ToHubDTO(*hub)));
}

void HubsController::HandleGetHub(api::Context& c) {
  auto hub = hub_service_->GetHub(c.RequestCtx(), c.Param("id"));
  if (!hub) {
    logger::Error(kHubsTag, "Failed to get hub: {}", hub.error().Message());
    return api::RespondError(c, 500, "Failed to get hub");
  }
  c.RawJSON(200, dtos::Encode(mappers::ToHubDTO(*hub)));
}

}  // namespace brisol::controllers
