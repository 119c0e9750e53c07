// WS-Discovery (SOAP 1.2 over UDP, April 2005) messages as the scanner uses
// them: the Probe it sends, the ProbeMatches it reads, and the turning of
// one match into the `Onvif` record that listeners and the local API see.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/url.h"

namespace brisol::discovery {

// One camera found by discovery.
struct Onvif {
  std::string Hostname;  // host of the chosen service address, without port
  std::string Port;      // its port; "80"/"443" for http/https without one
  std::string Path;
  std::string URN;  // the endpoint reference: the camera's stable identity
  std::string MAC;
  std::string Hardware;
  std::string Name;
  std::string Location;
  std::vector<std::string> Types;
  bool operator==(const Onvif&) const = default;
};

// Keys "hostname", "port", "path", "urn"; "mac", "hardware", "name",
// "location" and "types" left out when empty.
void to_json(nlohmann::json& j, const Onvif& v);

struct ProbeMatch {
  std::string EndpointReference;  // EndpointReference/Address
  std::string Types;
  std::string Scopes;  // blank-separated scope addresses
  std::string XAddrs;  // blank-separated service addresses
  std::string MetadataVersion;
};

// What is read of an answer (elements matched by local name).
struct SOAPEnvelope {
  std::string MessageID;
  std::string RelatesTo;
  std::string Action;
  std::vector<ProbeMatch> ProbeMatches;
};

inline constexpr std::string_view kTypeNetworkVideoTransmitter = "NetworkVideoTransmitter";
inline constexpr std::string_view kTypeDevice = "Device";

// The Probe datagram for "dn:<type>" with the scan's message id.
std::string BuildProbe(std::string_view type, std::string_view message_id);

// Fails when the datagram is not XML or its root is not an Envelope.
Result<SOAPEnvelope> ParseSOAPMessage(std::string_view datagram);
// The datagram as parsed, indented by two blanks (debug logging).
std::string IndentedXML(std::string_view datagram);

// The blank-separated addresses that parse (an empty part is an empty
// address).
std::vector<Url> ParseXAddrs(std::string_view xaddrs);
// The first address whose host, read as an IP address, is the sender's
// address; else the first address. `addrs` must not be empty.
const Url& MatchXAddr(const std::vector<Url>& addrs, std::string_view sender);
// The address's port, else "80" for http and "443" for https, else "".
std::string EffectivePort(const Url& u);

struct Scopes {
  std::string MAC;
  std::string Hardware;
  std::string Name;
  std::string Location;
  std::vector<std::string> Types;
};
// "onvif://www.onvif.org/<key>/<value>" scopes: keys in any case, values
// decoded once more as a query component ("+" and "%20" give blanks).
Scopes ParseScopes(std::string_view scopes);

// Whether `device` is the hub itself: its port is one the hub serves on
// (`hub_ports`, its local API) and its host an address of this machine
// (loopback in any form, "localhost", the unspecified address or one of
// `local_addresses`).
bool IsHubItself(const Onvif& device, const std::vector<std::string>& local_addresses,
                 const std::vector<std::string>& hub_ports);

// The record of one match answered from `sender`; none (with the reason)
// when the match has no usable service address.
Result<Onvif> DeviceFromMatch(const ProbeMatch& match, std::string_view sender);

}  // namespace brisol::discovery
