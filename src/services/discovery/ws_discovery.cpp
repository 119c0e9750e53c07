/*
 * Builds the Probe text that goes out and turns the answers that come back into camera records,
 * keeping no state between calls. ParseSOAPMessage lifts the matches out of a datagram as plain
 * strings; DeviceFromMatch then chooses one service address, fills in its port and adds what the
 * scopes say. IsHubItself judges the finished record, so it comes after DeviceFromMatch. Addresses
 * and scopes that do not parse are dropped one at a time, while a datagram without an Envelope
 * root or a match left with no address gives an error.
 */
#include "services/discovery/ws_discovery.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <sstream>

#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "lib/onvif/xml.h"

namespace brisol::discovery {
namespace {

using onvif::xml::Child;
using onvif::xml::LocalName;
using onvif::xml::Text;

// Parts of `text` between single blanks, empty ones included.
std::vector<std::string_view> SplitBlanks(std::string_view text) {
  // The parts are views into `text`, so its buffer must outlive them. "a  b" gives "a", "" and
  // "b"; an empty text gives one empty part.
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t blank = text.find(' ', start);
    out.push_back(text.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start));
    if (blank == std::string_view::npos) return out;
    start = blank + 1;
  }
}

// The canonical text of an IP address, or none.
std::optional<std::string> CanonicalIP(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise.
  std::string s(text);
  char buf[INET6_ADDRSTRLEN];
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) return std::string(::inet_ntop(AF_INET, &v4, buf, sizeof buf));
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      std::memcpy(&v4, &v6.s6_addr[12], 4);
      return std::string(::inet_ntop(AF_INET, &v4, buf, sizeof buf));
    }
    return std::string(::inet_ntop(AF_INET6, &v6, buf, sizeof buf));
  }
  return std::nullopt;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
  // char can hold for non-ASCII bytes.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

void to_json(nlohmann::json& j, const Onvif& v) {
  j = nlohmann::json{{"hostname", v.Hostname}, {"port", v.Port}, {"path", v.Path}, {"urn", v.URN}};
  if (!v.MAC.empty()) j["mac"] = v.MAC;
  if (!v.Hardware.empty()) j["hardware"] = v.Hardware;
  if (!v.Name.empty()) j["name"] = v.Name;
  if (!v.Location.empty()) j["location"] = v.Location;
  if (!v.Types.empty()) j["types"] = v.Types;
}

// Both arguments go into the XML unescaped, so they must not contain markup characters.
std::string BuildProbe(std::string_view type, std::string_view message_id) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
      "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
      "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
      "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\">\n"
      "\t<s:Header>\n"
      "\t\t<a:Action s:mustUnderstand=\"1\">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action>\n"
      "\t\t<a:MessageID>{}</a:MessageID>\n"
      "\t\t<a:ReplyTo>\n"
      "\t\t\t<a:Address>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</a:Address>\n"
      "\t\t</a:ReplyTo>\n"
      "\t\t<a:To s:mustUnderstand=\"1\">urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To>\n"
      "\t</s:Header>\n"
      "\t<s:Body>\n"
      "\t\t<d:Probe>\n"
      "\t\t\t<d:Types>dn:{}</d:Types>\n"
      "\t\t</d:Probe>\n"
      "\t</s:Body>\n"
      "</s:Envelope>\n",
      message_id, type);
}

Result<SOAPEnvelope> ParseSOAPMessage(std::string_view datagram) {
  pugi::xml_document doc;
  auto parsed = doc.load_buffer(datagram.data(), datagram.size());
  if (!parsed) return Unexpected(Errorf("XML syntax error: {}", parsed.description()));
  pugi::xml_node root = doc.document_element();
  if (LocalName(root) != "Envelope") {
    return Unexpected(Errorf("expected element type <Envelope> but have <{}>", LocalName(root)));
  }
  SOAPEnvelope env;
  pugi::xml_node header = Child(root, "Header");
  env.MessageID = Text(Child(header, "MessageID"));
  env.RelatesTo = Text(Child(header, "RelatesTo"));
  env.Action = Text(Child(header, "Action"));
  pugi::xml_node matches = Child(Child(root, "Body"), "ProbeMatches");
  // A null `matches` has no first child, so an Envelope without matches comes back with an empty
  // list and not as an error.
  for (pugi::xml_node m = matches.first_child(); m; m = m.next_sibling()) {
    if (m.type() != pugi::node_element || LocalName(m) != "ProbeMatch") continue;
    env.ProbeMatches.push_back(ProbeMatch{Text(Child(Child(m, "EndpointReference"), "Address")),
                                          Text(Child(m, "Types")), Text(Child(m, "Scopes")), Text(Child(m, "XAddrs")),
                                          Text(Child(m, "MetadataVersion"))});
  }
  return env;
}

std::string IndentedXML(std::string_view datagram) {
  pugi::xml_document doc;
  // Text that does not parse is returned unchanged, so the log can still show it.
  if (!doc.load_buffer(datagram.data(), datagram.size())) return std::string(datagram);
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_indent | pugi::format_no_declaration);
  return out.str();
}

std::vector<Url> ParseXAddrs(std::string_view xaddrs) {
  std::vector<Url> out;
  for (std::string_view part : SplitBlanks(xaddrs)) {
    // The order of the addresses that parse is kept; MatchXAddr falls back on the first of them.
    if (auto u = Url::Parse(part)) out.push_back(std::move(*u));
  }
  return out;
}

const Url& MatchXAddr(const std::vector<Url>& addrs, std::string_view sender) {
  for (const Url& u : addrs) {
    // Host names are not resolved: they give no address and are passed over. `sender` is compared
    // as it stands, so it must already be in canonical form. The result refers into `addrs`.
    auto ip = CanonicalIP(u.Hostname());
    if (ip && *ip == sender) return u;
  }
  return addrs.front();
}

std::string EffectivePort(const Url& u) {
  if (!u.Port().empty()) return u.Port();
  std::string scheme = Lower(u.Scheme());
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  return "";
}

Scopes ParseScopes(std::string_view text) {
  Scopes out;
  for (std::string_view part : SplitBlanks(text)) {
    if (part.empty()) continue;
    auto u = Url::Parse(part);
    if (!u) continue;
    std::string_view path = u->Path();
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    size_t slash = path.find('/');
    // Only the first slash after the leading one splits: "/location/country/china" gives key
    // "location" and value "country/china". A path with no second slash is skipped.
    if (slash == std::string_view::npos) continue;
    std::string key = Lower(path.substr(0, slash));
    std::string value(path.substr(slash + 1));
    // A value that cannot be decoded is kept as it was.
    if (auto decoded = QueryUnescape(value)) value = std::move(*decoded);
    // A repeated key overwrites the earlier value, except "type", which collects each one. Other
    // keys are ignored.
    if (key == "mac") {
      out.MAC = value;
    } else if (key == "hardware") {
      out.Hardware = value;
    } else if (key == "name") {
      out.Name = value;
    } else if (key == "location") {
      out.Location = value;
    } else if (key == "type") {
      out.Types.push_back(value);
    }
  }
  return out;
}

bool IsHubItself(const Onvif& device, const std::vector<std::string>& local_addresses,
                 const std::vector<std::string>& hub_ports) {
  // Ports are compared as text. A device on another port is never the hub, whatever its host.
  if (std::find(hub_ports.begin(), hub_ports.end(), device.Port) == hub_ports.end()) return false;
  std::string host = device.Hostname;
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost" || host == "::1" || host == "::") return true;
  // The forms a connection would reach too ("127.1").
  in_addr v4{};
  // inet_aton also takes short forms: "192.168.257" is 192.168.1.1. Rewriting the host in dotted
  // form lets it match `local_addresses` below.
  if (::inet_aton(host.c_str(), &v4) != 0) {
    const uint32_t address = ntohl(v4.s_addr);
    if ((address >> 24) == 127 || address == 0) return true;
    char text[INET_ADDRSTRLEN];
    host = ::inet_ntop(AF_INET, &v4, text, sizeof text);
  }
  return std::find(local_addresses.begin(), local_addresses.end(), host) != local_addresses.end();
}

Result<Onvif> DeviceFromMatch(const ProbeMatch& match, std::string_view sender) {
  auto addrs = ParseXAddrs(match.XAddrs);
  if (addrs.empty()) return Unexpected(Errorf("Device {} has no valid XAddrs", match.EndpointReference));
  // `chosen` refers into `addrs`, which must stay unchanged until the record is built.
  const Url& chosen = MatchXAddr(addrs, sender);
  Scopes scopes = ParseScopes(match.Scopes);
  // The values are matched to the fields by position. Most are strings, so a changed field order
  // in Onvif would still compile and mix them up.
  return Onvif{chosen.Hostname(), EffectivePort(chosen), chosen.Path(),   match.EndpointReference, scopes.MAC,
               scopes.Hardware,   scopes.Name,           scopes.Location, std::move(scopes.Types)};
}

}  // namespace brisol::discovery
