// DeviceClient: signed-in SOAP calls to one ONVIF camera over HTTP.
//
//   auto client = onvif::DeviceClient::Create("192.168.1.20:80", user, password);
//   if (!client) ...   // "camera is not available at 192.168.1.20:80 or ..."
//   auto reply = (*client)->GetDeviceInformation();     // the raw answer
//   auto info = onvif::DecodeDeviceInformation(reply->Body);
//
// Create reads the camera's clock (GetSystemDateAndTime, unauthenticated) and
// its capabilities. Every later call carries a WS-Security UsernameToken with
// a PasswordDigest dated by the camera's clock, so a camera whose clock is
// off still accepts it. When the camera challenges with HTTP Digest, the
// request is answered with Digest credentials. The password is never sent in
// clear: neither a PasswordText token nor HTTP Basic is ever used, and
// redirects are not followed.
//
// One client serves one task at a time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"

namespace brisol::onvif {

struct ClientOptions {
  // Limit of each request, connection included.
  std::chrono::milliseconds Timeout{15000};
  // Ends requests in progress when it ends.
  Ctx Context;
};

// One HTTP answer, whatever its status.
struct HttpReply {
  long Status = 0;
  std::string Body;
};

// The kinds of Create's failure, beside its text: nothing answered at the
// address (no connection, no HTTP answer in time), or an HTTP server answered
// with another status than 200 (a challenge, a SOAP fault at 400 from a
// camera that wants credentials or other ones, an error page): something
// answers there either way. A failure of neither kind happened before any
// request was made.
inline constexpr ErrorKind kErrNoAnswer{"no answer"};
inline constexpr ErrorKind kErrRefused{"refused"};

// The camera's fixed device-service path.
inline constexpr std::string_view kDeviceServicePath = "/onvif/device_service";

// Thread: its caller's, one request at a time (one client per question).
class DeviceClient {
 public:
  virtual ~DeviceClient() = default;

  // `host_port` is "host:port" (an IPv6 host in brackets). Fails with "camera
  // is not available at <host_port> or it does not support ONVIF services"
  // when the capabilities request fails or does not answer 200 (of kind
  // kErrNoAnswer or kErrRefused, see there). Without a user name no
  // credentials are sent at all.
  static Result<std::unique_ptr<DeviceClient>> Create(const std::string& host_port, const std::string& username,
                                                      const std::string& password, ClientOptions options = {});

  virtual Result<HttpReply> GetDeviceInformation() = 0;
  virtual Result<HttpReply> GetProfiles() = 0;
  // Stream setup "RTP-Unicast" over "RTSP".
  virtual Result<HttpReply> GetStreamUri(std::string_view profile_token) = 0;
  virtual Result<HttpReply> GetSnapshotUri(std::string_view profile_token) = 0;
  // The camera's clock minus ours, as learned by Create (0 when unknown).
  virtual std::chrono::seconds ClockOffset() const = 0;
};

}  // namespace brisol::onvif
