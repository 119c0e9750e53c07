// OnvifService signs in to an ONVIF camera at a host and port, reads its
// device information, media profiles and each profile's stream and snapshot
// addresses, groups the profiles into channels and answers with a store
// Device (no ids yet) ready for the caller to store.
//
//   services::onvif::OnvifService service;
//   auto device = service.GetDevice(ctx, {.Name = "Porch", .Hostname = "192.168.1.20", .Port = "80",
//                                         .Username = "admin", .Password = pw});
//   if (!device && Is(device.error(), services::onvif::ErrInvalidCredentials)) ...
//
// Stream and snapshot addresses that name another host than the one queried
// are moved onto the queried host, keeping their own port: a camera behind
// address translation reports its inner address, and its RTSP server does not
// listen on the port of its web service.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "lib/onvif/device_client.h"
#include "lib/onvif/soap.h"
#include "models/records.h"

namespace brisol::services::onvif {

// Every device information field came back empty: the camera refused the
// credentials (cameras answer a refused sign-in with a SOAP fault).
inline constexpr ErrorKind ErrInvalidCredentials{"invalid username or password"};

// What the query is given (also the body of the local API's request to add
// an ONVIF camera).
struct OnvifDeviceDTO {
  std::string Name;
  std::string Hostname;
  std::string Port;  // decimal text
  std::string URN;
  std::string MAC;
  std::string SerialNumber;  // not used: the camera's own answer is taken
  std::string Username;
  std::string Password;
  std::string Path;
  std::string Hardware;  // not used
};

// Nothing answers at the address: no connection, or no HTTP answer in time.
// (Anything that answers, whatever it says, may be the camera refusing us.)
inline constexpr ErrorKind ErrNoCameraThere{"no ONVIF camera answers there"};

// Something answers at the address, and tells who it is only to a signed
// request (a fault, a challenge, empty information).
inline constexpr ErrorKind ErrIdentityWithheld{"the camera tells who it is only to a signed request"};

// What a camera says it is: the identity fields of its device information.
struct DeviceIdentity {
  std::string SerialNumber;
  std::string HardwareId;
  // Read with the credentials: the camera refused to tell without.
  bool SignedIn = false;
  bool operator==(const DeviceIdentity&) const = default;
};

// What the device address resolver uses: the query, and who a camera says
// it is (OnvifIdentityReader).
// Thread-safe: implementations serve any request thread.
class OnvifDeviceFetcher {
 public:
  virtual ~OnvifDeviceFetcher() = default;
  virtual Result<models::Device> GetDevice(const Ctx& ctx, const OnvifDeviceDTO& dto) = 0;
};

// Who a camera says it is.
// Thread-safe: implementations serve any thread.
class OnvifIdentityReader {
 public:
  virtual ~OnvifIdentityReader() = default;
  // The identity of the camera at the DTO's host and port, asked without
  // credentials first; only when the camera refuses to tell, asked again
  // with the DTO's (as every query signs in: digests, never the password
  // itself). Errors: ErrNoCameraThere when nothing answered at all (no
  // connection, no HTTP answer in time); ErrInvalidCredentials when the
  // camera refuses the credentials too (any HTTP answer but a told
  // identity); else the failing step, after something answered.
  virtual Result<DeviceIdentity> GetDeviceIdentity(const Ctx& ctx, const OnvifDeviceDTO& dto) = 0;
  // The same asked with the DTO's credentials only.
  virtual Result<DeviceIdentity> GetSignedDeviceIdentity(const Ctx& ctx, const OnvifDeviceDTO& dto) = 0;
  // The same asked without credentials only (the DTO's are not used): what
  // may be asked of a host nobody has shown to be the camera. Errors:
  // ErrNoCameraThere as above; ErrIdentityWithheld when something answered
  // without telling; else the failing step.
  virtual Result<DeviceIdentity> GetAnonymousDeviceIdentity(const Ctx& ctx, const OnvifDeviceDTO& dto) = 0;
};

// What the local API uses.
// Thread-safe: implementations serve any request thread.
class OnvifServiceInterface : public OnvifDeviceFetcher {
 public:
  // Whether the stored ONVIF camera answers a device information request
  // with its stored credentials.
  virtual bool CheckDeviceStatus(const Ctx& ctx, const models::Device& device) = 0;
};

// Makes the signed-in client of one query; tests hand in their own.
using DeviceClientFactory = std::function<Result<std::unique_ptr<brisol::onvif::DeviceClient>>(
    const std::string& host_port, const std::string& username, const std::string& password,
    brisol::onvif::ClientOptions options)>;

// Thread-safe: const after construction; each request makes its own device client.
class OnvifService : public OnvifServiceInterface, public OnvifIdentityReader {
 public:
  explicit OnvifService(DeviceClientFactory factory = brisol::onvif::DeviceClient::Create);

  Result<models::Device> GetDevice(const Ctx& ctx, const OnvifDeviceDTO& dto) override;
  Result<DeviceIdentity> GetDeviceIdentity(const Ctx& ctx, const OnvifDeviceDTO& dto) override;
  Result<DeviceIdentity> GetSignedDeviceIdentity(const Ctx& ctx, const OnvifDeviceDTO& dto) override;
  Result<DeviceIdentity> GetAnonymousDeviceIdentity(const Ctx& ctx, const OnvifDeviceDTO& dto) override;
  bool CheckDeviceStatus(const Ctx& ctx, const models::Device& device) override;

 private:
  Result<std::vector<models::Channel>> GetAllChannels(brisol::onvif::DeviceClient& client, const std::string& host);
  Result<brisol::onvif::DeviceInformation> GetDeviceInformation(brisol::onvif::DeviceClient& client);
  // Asked with the DTO's credentials; `answered`: something answered there
  // already.
  Result<DeviceIdentity> AskSignedIdentity(const Ctx& ctx, const OnvifDeviceDTO& dto, bool answered);

  DeviceClientFactory factory_;
};

// One media profile with its addresses, as the camera listed it.
struct QueriedProfile {
  brisol::onvif::MediaProfile Media;
  std::string StreamURL;
  std::string SnapshotURL;
};

// Channels from profiles: one per video source configuration token, in the
// order of first appearance, each holding its profiles in the camera's
// order, named "Camera 1", "Camera 2", ...; a profile without a video
// source configuration makes a channel of its own.
std::vector<models::Channel> GroupIntoChannels(const std::vector<QueriedProfile>& profiles);

// "host:port", with an IPv6 host in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace brisol::services::onvif
