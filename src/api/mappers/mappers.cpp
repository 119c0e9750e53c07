/*
 * Converts between the store's records and the API's, in both directions. Towards the API a hub
 * nests its hub channels, hub profiles and devices, and each level calls the mapper of the level
 * below, so the masking in ToProfileDTO and ToDeviceDTO also covers nested records. Towards the
 * store only what a client may set is carried: timestamps and revisions are left at their
 * defaults, and a caller that needs them takes them from elsewhere. The functions are stateless
 * and build new values.
 */
#include "api/mappers/mappers.h"

#include <algorithm>

#include "base/strings.h"
#include "base/url.h"
#include "models/field_checks.h"
#include "utils/stream_url.h"

namespace brisol::mappers {

int64_t ToMillis(const models::Timestamp& t) { return t.UnixMilli(); }

dtos::ProfileDTO ToProfileDTO(const models::Profile& p) {
  dtos::ProfileDTO d;
  // Copies the members both types inherit in one assignment, so a member added to ProfileFields
  // travels without a change here. It must come before the masking, which overwrites two of them.
  static_cast<models::ProfileFields&>(d) = p;
  d.ID = p.ID;
  // Answers show addresses without their passwords; a save that sends the
  // masked text back keeps the stored one (utils::UnmaskAddressPassword).
  d.URL = utils::MaskAddressPassword(p.URL);
  if (p.SnapshotURL) d.SnapshotURL = utils::MaskAddressPassword(*p.SnapshotURL);
  d.CreatedAt = ToMillis(p.CreatedAt);
  d.ModifiedAt = ToMillis(p.ModifiedAt);
  d.Revision = p.Revision;
  d.Deleted = p.Deleted;
  return d;
}

std::vector<dtos::ProfileDTO> ToProfileDTOs(const std::vector<models::Profile>& ps) {
  std::vector<dtos::ProfileDTO> out;
  out.reserve(ps.size());
  for (const auto& p : ps) out.push_back(ToProfileDTO(p));
  return out;
}

dtos::ChannelDTO ToChannelDTO(const models::Channel& c) {
  dtos::ChannelDTO d;
  static_cast<models::ChannelFields&>(d) = c;
  d.ID = c.ID;
  d.Profiles = ToProfileDTOs(c.Profiles);
  d.CreatedAt = ToMillis(c.CreatedAt);
  d.ModifiedAt = ToMillis(c.ModifiedAt);
  d.Revision = c.Revision;
  d.Deleted = c.Deleted;
  return d;
}

std::vector<dtos::ChannelDTO> ToChannelDTOs(const std::vector<models::Channel>& cs) {
  std::vector<dtos::ChannelDTO> out;
  out.reserve(cs.size());
  for (const auto& c : cs) out.push_back(ToChannelDTO(c));
  return out;
}

// The reverse of ToChannelDTO without CreatedAt, ModifiedAt, Revision and Deleted, which stay at
// the model's defaults. Profiles keep their order.
models::Channel ToChannelModel(const dtos::ChannelDTO& c) {
  models::Channel m;
  static_cast<models::ChannelFields&>(m) = c;
  m.ID = c.ID;
  for (const auto& p : c.Profiles) m.Profiles.push_back(ToProfileModel(p));
  return m;
}

// The addresses are copied as sent, so a masked one is still masked in the result; it has to be
// unmasked against the stored record before it is saved.
models::Profile ToProfileModel(const dtos::ProfileDTO& p) {
  models::Profile mp;
  static_cast<models::ProfileFields&>(mp) = p;
  mp.ID = p.ID;
  return mp;
}

// The nested Profile of the request is dropped; only the shared fields and the ID go through.
models::HubProfile ToHubProfileModel(const dtos::HubProfileDTO& hp) {
  models::HubProfile p;
  static_cast<models::HubProfileFields&>(p) = hp;
  p.ID = hp.ID;
  return p;
}

std::vector<models::Channel> ToChannels(const std::optional<std::vector<dtos::ChannelDTO>>& cs) {
  std::vector<models::Channel> out;
  // A list never sent and an empty one both give an empty vector; a caller that must tell them
  // apart has to look at the DTO.
  if (!cs) return out;
  for (const auto& c : *cs) out.push_back(ToChannelModel(c));
  return out;
}

// A null device gives a default record, not an error. IsOnline and StreamStatus are not filled in
// here and stay false and empty until a caller sets them.
dtos::DeviceDTO ToDeviceDTO(const models::Device* d) {
  dtos::DeviceDTO out;
  if (!d) return out;
  static_cast<models::DeviceFields&>(out) = *d;
  out.ID = d->ID;
  // The assignment above brought the stored password along with the other fields, so this has to
  // follow it.
  out.Password.reset();
  // A camera added by its stream address reads as the address it is pulled
  // from, whatever edit (its own or its stream's) gave it.
  out.URL =
      utils::MaskAddressPassword(d->DeviceType == models::kDeviceTypeStream ? models::StreamCameraAddress(*d) : d->URL);
  out.IsDemo = d->IsDemo.value_or(false);
  // Said only of the address stored now (one saved since, or synchronised
  // from elsewhere, has not been asked yet).
  if (d->UnreachedAddress != models::DeviceAddress(*d)) out.UnreachedAddress.reset();
  out.Deleted = d->Deleted;
  // Set even when there are no channels, so the answer holds an empty list and not the null of one
  // never set.
  out.Channels = ToChannelDTOs(d->Channels);
  out.CreatedAt = ToMillis(d->CreatedAt);
  out.UpdatedAt = ToMillis(d->ModifiedAt);
  out.Revision = d->Revision;
  return out;
}

std::vector<dtos::DeviceDTO> ToDeviceDTOs(const std::vector<models::Device>& ds) {
  std::vector<dtos::DeviceDTO> out;
  out.reserve(ds.size());
  for (const auto& d : ds) out.push_back(ToDeviceDTO(&d));
  return out;
}

// None when ID, name and URL are all empty; any one of them is enough. This is no full check: a
// record with only an ID passes.
std::optional<models::Device> ToDeviceModel(const dtos::DeviceDTO& d) {
  if (d.ID.empty() && d.Name.empty() && d.URL.empty()) return std::nullopt;
  models::Device m;
  static_cast<models::DeviceFields&>(m) = d;
  m.ID = d.ID;
  // Unlike the channel and profile mappers, this one takes the Deleted flag from the request.
  m.Deleted = d.Deleted;
  // What the hub found out about the camera's addresses is its own, never
  // taken from a request.
  m.ClaimedAddress.reset();
  m.UnreachedAddress.reset();
  m.IsDemo = d.IsDemo.value_or(false);
  m.Channels = ToChannels(d.Channels);
  return m;
}

// The record's own host, port and path win; the URL only fills those left empty. A URL that does
// not parse is ignored, and the call fails only when no host is found.
Result<dtos::OnvifDeviceDTO> ToOnvifDeviceDTO(const dtos::DeviceDTO& d) {
  std::string host = d.Host.value_or("");
  // A port of zero or less counts as not given.
  std::string port = d.Port && *d.Port > 0 ? std::to_string(*d.Port) : std::string();
  std::string path = d.Path.value_or("");
  if ((host.empty() || port.empty() || path.empty()) && !d.URL.empty()) {
    if (auto u = Url::Parse(d.URL)) {
      if (host.empty()) {
        // Host() may include the port, so when there is one the bare Hostname() replaces it:
        // cam:8080 becomes hostname cam and port 8080.
        host = u->Host();
        const std::string split_port = u->Port();
        if (!split_port.empty()) {
          host = u->Hostname();
          if (port.empty()) port = split_port;
        }
      }
      if (port.empty()) {
        const std::string& scheme = u->Scheme();
        if (scheme == "https" || scheme == "rtsps") {
          port = "443";
        } else if (scheme == "rtsp") {
          port = "554";
        } else {
          port = "80";
        }
      }
      if (path.empty()) path = u->EscapedPath();
    }
  }
  if (host.empty()) return Unexpected(Error("hostname is required for onvif devices"));
  dtos::OnvifDeviceDTO out;
  out.Name = d.Name;
  out.Hostname = host;
  // Still empty when there was no usable URL to consult, for example a record with only a host; 80
  // is then assumed.
  out.Port = port.empty() ? "80" : port;
  out.URN = d.URN.value_or("");
  out.MAC = d.MAC.value_or("");
  out.Username = d.Username.value_or("");
  out.Password = d.Password.value_or("");
  out.Path = path;
  return out;
}

dtos::HubProfileDTO ToHubProfileDTO(const models::HubProfile& hp) {
  dtos::HubProfileDTO d;
  static_cast<models::HubProfileFields&>(d) = hp;
  d.ID = hp.ID;
  d.CreatedAt = ToMillis(hp.CreatedAt);
  d.ModifiedAt = ToMillis(hp.ModifiedAt);
  d.Revision = hp.Revision;
  d.Deleted = hp.Deleted;
  // Through ToProfileDTO and not a plain copy, so the addresses are masked here too.
  if (hp.Profile) d.Profile = ToProfileDTO(*hp.Profile);
  return d;
}

std::vector<dtos::HubProfileDTO> ToHubProfileDTOs(const std::vector<models::HubProfile>& hps) {
  std::vector<dtos::HubProfileDTO> out;
  out.reserve(hps.size());
  for (const auto& hp : hps) out.push_back(ToHubProfileDTO(hp));
  return out;
}

// Copied member by member, as HubChannelDTO shares no fields record with the store. A new member
// has to be added here and, if clients may set it, in ToHubChannelModel.
dtos::HubChannelDTO ToHubChannelDTO(const models::HubChannel& hc) {
  dtos::HubChannelDTO d;
  d.ID = hc.ID;
  d.Name = hc.Name;
  d.HubID = hc.HubID;
  d.ChannelID = hc.ChannelID;
  d.IsDeviceRecordingEnabled = hc.IsDeviceRecordingEnabled;
  d.IsMotionDetectionEnabled = hc.IsMotionDetectionEnabled;
  d.AllowRemoteAccess = hc.AllowRemoteAccess;
  d.ExternalWorkflowID = hc.ExternalWorkflowId;
  d.IsEventAnalysisNotificationEnabled = hc.IsEventAnalysisNotificationEnabled;
  d.IsMotionDetectionNotificationEnabled = hc.IsMotionDetectionNotificationEnabled;
  d.SnapshotAnalysisEnabled = hc.SnapshotAnalysisEnabled;
  d.SnapshotIntervalSeconds = hc.SnapshotIntervalSeconds;
  d.CreatedAt = ToMillis(hc.CreatedAt);
  d.ModifiedAt = ToMillis(hc.ModifiedAt);
  d.Revision = hc.Revision;
  d.Deleted = hc.Deleted;
  d.HubProfiles = ToHubProfileDTOs(hc.HubProfiles);
  // Channels holds a single record despite its name. Without a loaded channel it stays absent and
  // DeviceID stays empty, since the device is known only through the channel.
  if (hc.Channel) {
    d.Channels = ToChannelDTO(*hc.Channel);
    d.DeviceID = hc.Channel->DeviceID;
  }
  return d;
}

std::vector<dtos::HubChannelDTO> ToHubChannelDTOs(const std::vector<models::HubChannel>& hcs) {
  std::vector<dtos::HubChannelDTO> out;
  out.reserve(hcs.size());
  for (const auto& hc : hcs) out.push_back(ToHubChannelDTO(hc));
  return out;
}

// The nested channel and DeviceID are not taken back; the link to the camera is ChannelID alone.
models::HubChannel ToHubChannelModel(const dtos::HubChannelDTO& hc) {
  models::HubChannel m;
  m.ID = hc.ID;
  m.Name = hc.Name;
  m.HubID = hc.HubID;
  m.ChannelID = hc.ChannelID;
  m.IsDeviceRecordingEnabled = hc.IsDeviceRecordingEnabled;
  m.IsMotionDetectionEnabled = hc.IsMotionDetectionEnabled;
  m.AllowRemoteAccess = hc.AllowRemoteAccess;
  m.ExternalWorkflowId = hc.ExternalWorkflowID;
  m.IsEventAnalysisNotificationEnabled = hc.IsEventAnalysisNotificationEnabled;
  m.IsMotionDetectionNotificationEnabled = hc.IsMotionDetectionNotificationEnabled;
  m.SnapshotAnalysisEnabled = hc.SnapshotAnalysisEnabled;
  m.SnapshotIntervalSeconds = hc.SnapshotIntervalSeconds;
  for (const auto& hp : hc.HubProfiles) m.HubProfiles.push_back(ToHubProfileModel(hp));
  return m;
}

dtos::HubDTO ToHubDTO(const models::Hub* h) {
  dtos::HubDTO d;
  if (!h) return d;
  d.ID = h->ID;
  d.Name = h->Name;
  d.HubChannels = ToHubChannelDTOs(h->HubChannels);
  d.Devices = ToDeviceDTOs(h->Devices);
  return d;
}

std::vector<dtos::HubDTO> ToHubDTOs(const std::vector<models::Hub>& hs) {
  std::vector<dtos::HubDTO> out;
  out.reserve(hs.size());
  for (const auto& h : hs) out.push_back(ToHubDTO(&h));
  return out;
}

// Builds a layout whose channels carry nothing but their IDs. Name and icon are trimmed; the
// colour is kept as given.
models::Layout ToGroupModel(const std::string& id, const std::string& name, const std::string& icon,
                            const std::string& color, bool prefer_hd, const std::vector<std::string>& channel_ids) {
  models::Layout l;
  l.ID = id;
  l.Name = models::Trimmed(name);
  l.Icon = models::Trimmed(icon);
  l.Color = color;
  l.PreferHDStream = prefer_hd;
  std::vector<models::Channel> channels;
  std::vector<std::string> seen;
  for (const auto& cid : channel_ids) {
    // Skips empty and repeated IDs and keeps the order of first appearance: a, empty, b, a gives
    // a, b. The search is linear, which suits short lists.
    if (cid.empty() || std::find(seen.begin(), seen.end(), cid) != seen.end()) continue;
    seen.push_back(cid);
    models::Channel c;
    c.ID = cid;
    channels.push_back(std::move(c));
  }
  l.Channels = std::move(channels);
  return l;
}

dtos::UserDTO ToUserDTO(const models::User& u) {
  dtos::UserDTO d;
  d.ID = u.ID;
  d.Email = u.Email;
  d.Name = u.Name;
  d.AvatarURL = u.ProfileImage;
  d.Address = u.Address;
  d.City = u.City;
  d.PhoneNumber = u.PhoneNumber;
  d.Country = u.Country;
  d.CreatedAt = ToMillis(u.CreatedAt);
  d.UpdatedAt = ToMillis(u.ModifiedAt);
  // The nested record is created only when at least one figure is there, so a user without any has
  // no storage member instead of one with three gaps.
  if (u.Storage.UsedMB || u.Storage.LimitMB || u.Storage.AvailableMB) {
    d.Storage = dtos::StorageDTO{
        .UsedMB = u.Storage.UsedMB, .LimitMB = u.Storage.LimitMB, .AvailableMB = u.Storage.AvailableMB};
  }
  return d;
}

}  // namespace brisol::mappers
