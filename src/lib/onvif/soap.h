// SOAP 1.2 messages of the ONVIF device and media services: request
// envelopes with a WS-Security UsernameToken, and decoders of the replies.
//
// Replies are read by element local name (prefixes are not checked). A reply
// whose root is not an Envelope fails to decode; a SOAP fault, or a reply
// without the expected response element, decodes to empty values, so a
// caller sees a refused sign-in as a camera that reports nothing.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brisol::onvif {

inline constexpr std::string_view kDeviceNamespace = "http://www.onvif.org/ver10/device/wsdl";
inline constexpr std::string_view kMediaNamespace = "http://www.onvif.org/ver10/media/wsdl";

// A WS-Security UsernameToken with a PasswordDigest: Base64(SHA-1(nonce +
// created + password)). The password itself never travels.
struct UsernameToken {
  std::string Username;
  std::string PasswordDigest;
  std::string Nonce;    // base64
  std::string Created;  // "2025-03-04T05:06:07Z"
};

// `nonce` is the raw bytes; `created` the time text as sent.
std::string PasswordDigest(std::string_view nonce, std::string_view created, std::string_view password);
// A token with a fresh 16-byte nonce, dated `created`.
UsernameToken NewUsernameToken(std::string_view username, std::string_view password,
                               std::chrono::system_clock::time_point created);

// The request envelope around `body` (one element, namespaces declared by
// the caller); with a token, its Security header.
std::string BuildEnvelope(std::string_view body, const std::optional<UsernameToken>& token);

// "&<>\"'" escaped for element text and attribute values.
std::string XmlEscape(std::string_view text);

struct DeviceInformation {
  std::string Manufacturer;
  std::string Model;
  std::string FirmwareVersion;
  std::string SerialNumber;
  std::string HardwareId;
  bool operator==(const DeviceInformation&) const = default;
};

struct MediaProfile {
  std::string Token;
  std::string Name;
  // The "token" of the profile's video source configuration; none when the
  // profile has no such configuration.
  std::optional<std::string> VideoSourceToken;
  // The encoder resolution; 0 when absent.
  int Width = 0;
  int Height = 0;
};

Result<DeviceInformation> DecodeDeviceInformation(std::string_view body);
Result<std::vector<MediaProfile>> DecodeProfiles(std::string_view body);
// The MediaUri/Uri of a GetStreamUri or GetSnapshotUri reply.
Result<std::string> DecodeMediaUri(std::string_view body);
// The camera's UTC clock; none when the reply does not carry it.
Result<std::optional<std::chrono::system_clock::time_point>> DecodeSystemDateAndTime(std::string_view body);
// The media service address of a GetCapabilities reply; empty when absent.
Result<std::string> DecodeMediaXAddr(std::string_view body);

}  // namespace brisol::onvif
