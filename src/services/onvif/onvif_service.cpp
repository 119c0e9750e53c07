/*
 * Turns a camera's SOAP answers into a Device record and tells which camera sits at an address.
 * GetDevice makes one signed-in client through factory_, reads the device information, then the
 * media profiles with their stream and snapshot addresses, moves those onto the queried host and
 * groups them into channels. The identity calls ask without credentials, with them, or one after
 * the other, and sort failures into no camera, identity withheld, bad credentials or the failing
 * step. Each query builds its own client, so factory_ is all the calls share.
 */
#include "services/onvif/onvif_service.h"

#include <charconv>
#include <map>

#include "base/url.h"
#include "logger/logger.h"
#include "utils/stream_url.h"

namespace brisol::services::onvif {

using brisol::onvif::DecodeDeviceInformation;
using brisol::onvif::DecodeMediaUri;
using brisol::onvif::DecodeProfiles;
using brisol::onvif::DeviceClient;
using brisol::onvif::DeviceInformation;
using brisol::onvif::HttpReply;
using brisol::onvif::kErrNoAnswer;
using brisol::onvif::kErrRefused;
using brisol::onvif::MediaProfile;
namespace {

constexpr std::string_view kTag = "onvif_service";
constexpr std::chrono::seconds kQueryTimeout{15};

// The reply of one call decoded, with the failing step named: "call: ..."
// when the request failed, "reply: decode: ..." when the answer is not a
// SOAP envelope.
template <typename Decode>
auto CallAndDecode(const Result<HttpReply>& reply, Decode decode) -> decltype(decode(std::string_view())) {
  if (!reply) return Unexpected(Wrap(reply.error(), "call"));
  auto decoded = decode(reply->Body);
  if (!decoded) return Unexpected(Wrap(decoded.error(), "reply: decode"));
  return decoded;
}

std::string DefaultPort(const std::string& scheme) {
  if (scheme == "rtsp") return "554";
  if (scheme == "rtsps") return "322";
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  return "";
}

// The address a camera reported, moved onto the host we reach it through
// when it names another one. The reported port stays: the camera's RTSP and
// snapshot servers do not listen on the port of its ONVIF service.
Result<std::string> MoveToQueriedHost(const std::string& reported, const std::string& host) {
  std::string port;
  if (auto u = Url::Parse(reported)) port = u->Port().empty() ? DefaultPort(u->Scheme()) : u->Port();
  std::string authority = JoinHostPort(host, port);
  if (port.empty()) authority.pop_back();  // no port: TransformURL leaves the address as it is
  return utils::TransformURL(reported, "http://" + authority);
}

// Takes the text only when all of it is a number: "8080" gives 8080, while "", "80a" and a value
// too large for an int give the fallback.
int PortNumber(const std::string& text, int fallback) {
  int v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && ptr == text.data() + text.size() ? v : fallback;
}

}  // namespace

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // A colon in the host marks IPv6: "::1" and "80" give "[::1]:80". The host must come without
  // brackets, or it would get a second pair.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::vector<models::Channel> GroupIntoChannels(const std::vector<QueriedProfile>& profiles) {
  std::vector<models::Channel> channels;
  // Source token to the channel's index in `channels`. An index stays valid when the vector grows;
  // a pointer or reference would not.
  std::map<std::string, size_t> by_source;
  for (const QueriedProfile& p : profiles) {
    models::Profile profile;
    profile.Name = p.Media.Name;
    profile.URL = p.StreamURL;
    profile.Token = p.Media.Token;
    profile.SnapshotURL = p.SnapshotURL;
    profile.Width = p.Media.Width;
    profile.Height = p.Media.Height;
    if (p.Media.VideoSourceToken) {
      // emplace adds only a token not seen yet, with the index its channel is about to get.
      // Sources A, B, A give channel 0 the first and third profile and channel 1 the second: the
      // third finds index 0 and makes no channel.
      auto [it, added] = by_source.emplace(*p.Media.VideoSourceToken, channels.size());
      if (!added) {
        channels[it->second].Profiles.push_back(std::move(profile));
        continue;
      }
    }
    models::Channel channel;
    channel.SourceToken = p.Media.VideoSourceToken;
    channel.Profiles.push_back(std::move(profile));
    channels.push_back(std::move(channel));
  }
  for (size_t i = 0; i < channels.size(); ++i) channels[i].Name = fmt::format("Camera {}", i + 1);
  return channels;
}

OnvifService::OnvifService(DeviceClientFactory factory) : factory_(std::move(factory)) {}

// An HTTP error status alone is no failure here, only a failed request or a body that does not
// decode. GetDevice therefore looks at the fields as well.
Result<DeviceInformation> OnvifService::GetDeviceInformation(DeviceClient& client) {
  return CallAndDecode(client.GetDeviceInformation(), DecodeDeviceInformation);
}

Result<models::Device> OnvifService::GetDevice(const Ctx& ctx, const OnvifDeviceDTO& dto) {
  auto client = factory_(JoinHostPort(dto.Hostname, dto.Port), dto.Username, dto.Password,
                         {.Timeout = kQueryTimeout, .Context = ctx});
  if (!client) return Unexpected(client.error());
  auto info = GetDeviceInformation(**client);
  if (!info) return Unexpected(info.error());
  // Tested before any profile is asked for, so a refused sign-in is reported as such and not as a
  // failure of a later call.
  if (*info == DeviceInformation{}) return Unexpected(ErrInvalidCredentials);
  auto channels = GetAllChannels(**client, dto.Hostname);
  if (!channels) return Unexpected(channels.error());

  models::Device device;
  device.Name = dto.Name;
  device.URL = "http://" + JoinHostPort(dto.Hostname, dto.Port);
  device.Host = dto.Hostname;
  device.Port = PortNumber(dto.Port, 80);
  device.Path = dto.Path;
  device.URN = dto.URN;
  device.MAC = dto.MAC;
  device.Username = dto.Username;
  device.Password = dto.Password;
  device.Model = info->Model;
  device.Manufacturer = info->Manufacturer;
  device.Firmware = info->FirmwareVersion;
  device.HardwareID = info->HardwareId;
  device.SerialNumber = info->SerialNumber;
  device.DeviceType = std::string(models::kDeviceTypeOnvif);
  device.Channels = std::move(*channels);
  return device;
}

namespace {

// The identity the camera behind `client` tells; none when it answers
// without telling (a SOAP fault, a challenge, empty information).
Result<std::optional<DeviceIdentity>> ReadIdentity(DeviceClient& client, bool signed_in) {
  auto reply = client.GetDeviceInformation();
  if (!reply) return Unexpected(Wrap(reply.error(), "call"));
  auto info = DecodeDeviceInformation(reply->Body);
  // The outer Result fails only when no reply came. A reply that tells nothing gives an empty
  // optional, which the anonymous caller turns into ErrIdentityWithheld and the signed one into
  // ErrInvalidCredentials.
  if (reply->Status != 200 || !info || *info == DeviceInformation{}) return std::optional<DeviceIdentity>();
  return std::optional<DeviceIdentity>(
      DeviceIdentity{.SerialNumber = info->SerialNumber, .HardwareId = info->HardwareId, .SignedIn = signed_in});
}

}  // namespace

Result<DeviceIdentity> OnvifService::GetDeviceIdentity(const Ctx& ctx, const OnvifDeviceDTO& dto) {
  auto told = GetAnonymousDeviceIdentity(ctx, dto);
  // Only a withheld identity leads to the signed request. A told identity, an absent camera or
  // another failure is returned as it is, so no signed request goes to a place that did not
  // answer.
  if (told || !Is(told.error(), ErrIdentityWithheld)) return told;
  // Something answered without telling: a later failure is that camera's,
  // not its absence.
  return AskSignedIdentity(ctx, dto, true);
}

Result<DeviceIdentity> OnvifService::GetSignedDeviceIdentity(const Ctx& ctx, const OnvifDeviceDTO& dto) {
  // False: nothing has answered within this call yet, so kErrNoAnswer still means that no camera
  // is there.
  return AskSignedIdentity(ctx, dto, false);
}

Result<DeviceIdentity> OnvifService::GetAnonymousDeviceIdentity(const Ctx& ctx, const OnvifDeviceDTO& dto) {
  auto anonymous = factory_(JoinHostPort(dto.Hostname, dto.Port), "", "", {.Timeout = kQueryTimeout, .Context = ctx});
  if (!anonymous) {
    // The client's error kinds become this service's and keep their message: no answer means
    // absence, a refusal means something is there and withholds. Other errors pass unchanged.
    if (Is(anonymous.error(), kErrNoAnswer)) return Unexpected(Error(ErrNoCameraThere, anonymous.error().Message()));
    if (Is(anonymous.error(), kErrRefused)) {
      return Unexpected(Error(ErrIdentityWithheld, anonymous.error().Message()));
    }
    return Unexpected(anonymous.error());
  }
  auto identity = ReadIdentity(**anonymous, false);
  if (!identity) return Unexpected(identity.error());
  if (!*identity) return Unexpected(ErrIdentityWithheld);
  return **identity;
}

// `answered` decides how kErrNoAnswer is read: false gives ErrNoCameraThere, true passes the
// client's error on. Without a name and a password there is nothing to sign with, so the call
// fails before a client is made.
Result<DeviceIdentity> OnvifService::AskSignedIdentity(const Ctx& ctx, const OnvifDeviceDTO& dto, bool answered) {
  // Only a place where nothing answers at all has no camera: once anything
  // answered (a fault, a challenge, any status), a later failure is that
  // camera's, not its absence.
  if (dto.Username.empty() && dto.Password.empty()) return Unexpected(ErrInvalidCredentials);
  auto client = factory_(JoinHostPort(dto.Hostname, dto.Port), dto.Username, dto.Password,
                         {.Timeout = kQueryTimeout, .Context = ctx});
  if (!client) {
    if (Is(client.error(), kErrRefused)) return Unexpected(ErrInvalidCredentials);
    if (!answered && Is(client.error(), kErrNoAnswer)) {
      return Unexpected(Error(ErrNoCameraThere, client.error().Message()));
    }
    return Unexpected(client.error());
  }
  auto identity = ReadIdentity(**client, true);
  if (!identity) return Unexpected(identity.error());
  if (!*identity) return Unexpected(ErrInvalidCredentials);
  return **identity;
}

Result<std::vector<models::Channel>> OnvifService::GetAllChannels(DeviceClient& client, const std::string& host) {
  // Kept undecoded, because the status and the raw body must be checked before the decoder turns a
  // refusal into a plain decoding error.
  const Result<HttpReply> reply = client.GetProfiles();
  // A camera that tells anyone who it is refuses a wrong login first here:
  // its fault is a refusal, not a camera without profiles.
  if (reply && reply->Status != 200 &&
      (reply->Status == 401 || reply->Status == 403 || reply->Body.find("NotAuthorized") != std::string::npos)) {
    return Unexpected(ErrInvalidCredentials);
  }
  auto media = CallAndDecode(reply, DecodeProfiles);
  if (!media) return Unexpected(media.error());
  std::vector<QueriedProfile> profiles;
  // Not const: each profile is moved out below, once its token has served both address requests.
  // One address that cannot be read fails the whole query, so no partial channel list is returned.
  for (MediaProfile& m : *media) {
    auto stream = CallAndDecode(client.GetStreamUri(m.Token), DecodeMediaUri);
    if (!stream) return Unexpected(stream.error());
    auto snapshot = CallAndDecode(client.GetSnapshotUri(m.Token), DecodeMediaUri);
    if (!snapshot) return Unexpected(snapshot.error());
    QueriedProfile p{std::move(m), *stream, *snapshot};
    // An address that cannot be moved does not fail the query: the reported one stays, and the
    // warning shows it with its password redacted.
    if (auto moved = MoveToQueriedHost(p.StreamURL, host)) {
      p.StreamURL = *moved;
    } else {
      logger::Warning(kTag, "Failed to transform stream URL {}: {}", RedactAddressPassword(p.StreamURL), moved.error());
    }
    if (auto moved = MoveToQueriedHost(p.SnapshotURL, host)) {
      p.SnapshotURL = *moved;
    } else {
      logger::Warning(kTag, "Failed to transform snapshot URL {}: {}", RedactAddressPassword(p.SnapshotURL),
                      moved.error());
    }
    profiles.push_back(std::move(p));
  }
  return GroupIntoChannels(profiles);
}

bool OnvifService::CheckDeviceStatus(const Ctx& ctx, const models::Device& device) {
  // These fields are optional; the checks for empty values are what allow the dereferences below.
  // A record without credentials gives false without any request.
  if (device.DeviceType != models::kDeviceTypeOnvif || device.Host.value_or("").empty() ||
      device.Username.value_or("").empty() || device.Password.value_or("").empty()) {
    return false;
  }
  const std::string port = device.Port ? std::to_string(*device.Port) : "80";
  auto client = factory_(JoinHostPort(*device.Host, port), *device.Username, *device.Password,
                         {.Timeout = kQueryTimeout, .Context = ctx});
  // A client that could not be made, a failed request and a reply that does not decode all give
  // false, so the caller cannot tell them apart.
  return client && GetDeviceInformation(**client).has_value();
}

}  // namespace brisol::services::onvif
