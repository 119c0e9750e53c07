/*
 * Checks the fields of records and turns the first thing wrong into an error that carries the
 * field, a code and the values its words name. The public checks share a few steps: CheckText
 * counts characters, HostProblem judges a host, PortOf reads a port, and CheckAddress takes an
 * address apart by the AddressRule for its kind. FieldError builds the errors; RefusedField and
 * RefusalOf read them back. The record checks at the end combine these and stop at the first
 * failure. Nothing is kept between calls.
 */
#include "models/field_checks.h"

#include <arpa/inet.h>

#include <charconv>
#include <memory>
#include <optional>

#include <fmt/core.h>

#include "base/gotext.h"
#include "base/url.h"

namespace brisol::models {

namespace {

// An address as a refusal names it: its password hidden, cut after 80
// characters.
std::string ShownText(std::string_view value) {
  // The password is hidden before the cut. The other way round, a long login could lose the "@"
  // that ends it, and with it the sign that it holds a password.
  constexpr size_t kShown = 80;
  std::string text = RedactAddressPassword(value);
  if (CharacterCount(text) > kShown) {
    size_t cut = 0;
    // Each turn takes one character with its continuation bytes (10xxxxxx), so the cut never
    // splits one: 80 letters of two bytes end at byte 160.
    for (size_t n = 0; cut < text.size() && n < kShown; ++n) {
      ++cut;
      while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    }
    text = text.substr(0, cut) + "\u2026";
  }
  return text;
}

// ... and quoted.
std::string Shown(std::string_view value) { return GoQuote(ShownText(value)); }

// Takes an unsigned char because a plain char may be signed: the bytes of "é" would then be
// negative and pass as below 0x20.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool IsHex(char c) { return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9'); }

// The character of `text` that starts at `at`, whole (a UTF-8 sequence).
std::string_view CharAt(std::string_view text, size_t at) {
  size_t end = at + 1;
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  return text.substr(at, end - at);
}

// An IPv6 address as written in a host: hex digits, ":" and "." (an IPv4
// tail), at least two ":", and a zone after "%".
bool IsIPv6Text(std::string_view host) {
  // "fe80::1%eth0" splits into "fe80::1" and the zone "eth0"; without a "%" the address is the
  // whole host.
  const size_t zone = host.find('%');
  const std::string_view address = host.substr(0, zone);
  if (zone != std::string_view::npos) {
    const std::string_view name = host.substr(zone + 1);
    if (name.empty()) return false;
    for (char c : name) {
      if (!IsAlnum(c) && c != '.' && c != '-' && c != '_') return false;
    }
  }
  size_t colons = 0;
  for (char c : address) {
    if (c == ':') {
      ++colons;
    } else if (!IsHex(c) && c != '.') {
      return false;
    }
  }
  // One colon is not enough: "ab:80" is all hex digits and a colon too, and is left for
  // HostProblem to report as a port.
  return colons >= 2;
}

// What is wrong with a host (never empty here): words that follow the
// host's own quote, and as a code ("problem") with the values it names.
struct HostFault {
  std::string text;
  FieldValues values;
};
HostFault Fault(std::string text, std::string problem, FieldValues more = {}) {
  FieldValues values{{"problem", std::move(problem)}};
  values.insert(values.end(), more.begin(), more.end());
  return {std::move(text), std::move(values)};
}

// None when the host is one.
std::optional<HostFault> HostProblem(std::string_view host) {
  // Both callers rule out an empty host beforehand, which front() and back() below rely on.
  if (host.size() > kMaxHostLength) {
    return Fault(fmt::format("is longer than {} characters", kMaxHostLength), "too_long",
                 {{"max", std::to_string(kMaxHostLength)}});
  }
  if (host.front() == '[') {
    // One character cannot be both "[" and "]", so size() - 2 does not wrap for a lone "[". For
    // "[]" the inside has no colons and is refused.
    if (host.back() == ']' && IsIPv6Text(host.substr(1, host.size() - 2))) return std::nullopt;
    return Fault("is not an IPv6 address in brackets", "brackets");
  }
  if (IsIPv6Text(host)) return std::nullopt;
  if (host.find_first_of("/@") != std::string_view::npos) return Fault("is an address, not a host", "address");
  for (size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    if (IsSpace(c)) return Fault("holds a space", "space");
    if (IsControl(static_cast<unsigned char>(c))) return Fault("holds a control character", "control");
    if (c == ':') return Fault("holds a port (the port has a field of its own)", "port");
    if (!IsAlnum(c) && c != '.' && c != '-' && c != '_') {
      return Fault(fmt::format("holds {}, which no IP address or host name has", GoQuote(CharAt(host, i))), "character",
                   {{"character", std::string(CharAt(host, i))}});
    }
  }
  // Only the placing is left to judge: ".cam", "-cam" and "cam..local" are refused, while a dot at
  // the end, as in "cam.local.", passes.
  if (host.front() == '.' || host.front() == '-' || host.find("..") != std::string_view::npos) {
    return Fault("is not an IP address or host name", "invalid");
  }
  return std::nullopt;
}

// `first` followed by `rest`.
FieldValues With(FieldValues first, const FieldValues& rest) {
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

// A port as written after a host's ":"; none when it is not 1 to 65535.
std::optional<int> PortOf(std::string_view text) {
  // from_chars skips no white space and takes no "+", and its end pointer shows leftovers, so "
  // 80", "+80" and "80a" are all refused. A number too large for an int comes back as an error in
  // ec. Leading zeros are read: "0554" gives 554.
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

// An address of one of two schemes, its host and port.
struct AddressRule {
  // Which address it is, as a refusal's values name it ("kind").
  std::string_view kind;
  // In lower case, because CheckAddress lowers the scheme before it compares. The index is shared
  // with default_ports: "rtsps" at 1 goes with 322 at 1.
  std::string_view schemes[2];
  int default_ports[2];
  // What is accepted, after "give ": "the rtsp:// or rtsps:// address the
  // camera's stream is pulled from".
  std::string_view wanted;
  // An example of one.
  std::string_view example;
  // Why another scheme will not do.
  std::string_view why;
};

constexpr AddressRule kStreamRule{.kind = "stream",
                                  .schemes = {"rtsp", "rtsps"},
                                  .default_ports = {554, 322},
                                  .wanted = "the rtsp:// or rtsps:// address the camera's stream is pulled from",
                                  .example = "rtsp://192.168.1.20:554/stream1",
                                  .why = "the hub pulls a camera's stream over RTSP"};
constexpr AddressRule kOnvifRule{
    .kind = "onvif",
    .schemes = {"http", "https"},
    .default_ports = {80, 443},
    .wanted = "the http:// or https:// address the ONVIF camera is asked at (its streams are the ones it gives)",
    .example = "http://192.168.1.20:80/onvif/device_service",
    .why = "an ONVIF camera is asked over HTTP"};
constexpr AddressRule kSnapshotRule{.kind = "snapshot",
                                    .schemes = {"http", "https"},
                                    .default_ports = {80, 443},
                                    .wanted = "the http:// or https:// address of the camera's snapshot picture",
                                    .example = "http://192.168.1.20/snapshot.jpg",
                                    .why = "a snapshot is fetched over HTTP"};

// Whether `text` is an IPv6 address written without the brackets an address
// puts around it.
bool IsBareIPv6(std::string_view text) {
  // inet_pton needs a null-terminated string, hence the copy. It parses strictly, where IsIPv6Text
  // looks only at the characters.
  in6_addr addr{};
  return text.find(':') != std::string_view::npos && ::inet_pton(AF_INET6, std::string(text).c_str(), &addr) == 1;
}

// Whether every "%" of `text` starts a %XX escape.
bool EscapesRead(std::string_view text) {
  // Two characters must follow each sign: in "a%2" it stands at 1, and 1 + 2 reaches the size 3,
  // so the answer is false.
  for (size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 1)) {
    if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) return false;
  }
  return true;
}

// Tests presence, length, scheme, host, port, characters, the password's escapes and last a full
// parse; later steps count on the earlier ones. On success it gives the host without brackets and
// the port, the scheme's own when the address names none.
Result<WebHostPort> CheckAddress(std::string_view field, std::string_view url, const AddressRule& rule) {
  // Each refusal's code starts "address_"; its values name the kind of
  // address and, from the third on, the address as shown.
  const FieldValues kind{{"kind", std::string(rule.kind)}};
  auto refuse = [&](std::string_view why, std::string_view code, const FieldValues& values) {
    return Unexpected(FieldError(field, why, fmt::format("address_{}", code), values));
  };
  auto give = [&] { return fmt::format("give {}, such as {}", rule.wanted, rule.example); };
  if (url.empty()) return refuse(fmt::format("is required: {}", give()), "required", kind);
  if (url.size() > kMaxAddressLength) {
    return refuse(fmt::format("is {} bytes long: an address is at most {}", url.size(), kMaxAddressLength), "too_long",
                  With(kind, {{"length", std::to_string(url.size())}, {"max", std::to_string(kMaxAddressLength)}}));
  }
  const std::string shown = Shown(url);
  const FieldValues named = With(kind, {{"value", ShownText(url)}});
  // Read as the parser and the redaction read it: what a refusal quotes of
  // the host or port is never a piece of the password.
  const auto parts = SplitAddress(url);
  if (!parts) return refuse(fmt::format("{} is not an address: {}", shown, give()), "not_address", named);
  std::string scheme(parts->scheme);
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  size_t which = 0;
  if (scheme == rule.schemes[1]) {
    which = 1;
  } else if (scheme != rule.schemes[0]) {
    return refuse(fmt::format("{} uses {}://: {}; {}", shown, scheme, rule.why, give()), "scheme",
                  With(named, {{"scheme", scheme}}));
  }
  const std::string_view host = parts->host;
  if (host.empty()) return refuse(fmt::format("{} names no host: {}", shown, give()), "no_host", named);
  // A bare IPv6 host has colons of its own, so its last group can be split off as if it were a
  // port. Joined again, "fe80:" and "1" make "fe80::1", which inet_pton reads. This has to precede
  // HostProblem, which would accept a remainder such as "2001:db8::1" and let the last group pass
  // for a port.
  if (parts->port && IsBareIPv6(fmt::format("{}:{}", host, *parts->port))) {
    const std::string written = fmt::format("{}:{}", host, *parts->port);
    return refuse(fmt::format("{}: its host {} is an IPv6 address: write it in brackets, such as [{}]", shown,
                              Shown(written), written),
                  "host", With(named, {{"host", written}, {"problem", "ipv6"}}));
  }
  if (auto problem = HostProblem(host)) {
    return refuse(fmt::format("{}: its host {} {}", shown, Shown(host), problem->text), "host",
                  With(With(named, {{"host", ShownText(host)}}), problem->values));
  }
  WebHostPort out{.Host = std::string(host), .Port = rule.default_ports[which]};
  // HostProblem has passed the host, so an opening bracket has its closing one: "[::1]" becomes
  // "::1".
  if (out.Host.front() == '[') out.Host = out.Host.substr(1, out.Host.size() - 2);
  // A port that is present but empty leaves the scheme's default in place.
  if (parts->port && !parts->port->empty()) {
    auto port = PortOf(*parts->port);
    if (!port) {
      return refuse(fmt::format("{}: its port {} is not a number from 1 to 65535", shown, Shown(*parts->port)), "port",
                    With(named, {{"port", ShownText(*parts->port)}}));
    }
    out.Port = *port;
  }
  // White space in a pasted password is the password's.
  const std::string_view password = parts->password.value_or(std::string_view());
  // The password is found by comparing pointers, which needs `password` to be a view into `url`.
  // With a copy, its spaces would be refused like the others.
  for (size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    const bool in_password =
        !password.empty() && url.data() + i >= password.data() && url.data() + i < password.data() + password.size();
    if (IsSpace(c) && !in_password) {
      return refuse(fmt::format("{} holds a space: write a space in its path as %20", shown), "space", named);
    }
    // The password is not exempt here: a tab inside it is refused as a control character.
    if (IsControl(static_cast<unsigned char>(c))) {
      return refuse(fmt::format("{} holds a control character", shown), "control", named);
    }
  }
  // Comes before the full parse so that a password such as "50%off" gets advice of its own;
  // written "50%25off" it passes.
  if (!EscapesRead(password)) {
    return refuse(fmt::format("{}: its password holds a % that starts no %XX escape: write % in it as %25", shown),
                  "password_escape", named);
  }
  if (auto parsed = Url::Parse(url); !parsed) {
    return refuse(fmt::format("{} cannot be read: {}", shown, parsed.error().Message()), "unreadable",
                  With(named, {{"reason", parsed.error().Message()}}));
  }
  return out;
}

Status WithoutValue(const Result<WebHostPort>& r) {
  if (!r) return Unexpected(r.error());
  return Ok();
}

}  // namespace

// The same facts go into the message and into a FieldProblem, so a caller can learn the field
// without taking the text apart.
Error FieldError(std::string_view field, std::string_view why, std::string_view code, FieldValues values) {
  return Error::WithDetail(fmt::format("{} {}", field, why),
                           std::make_shared<FieldProblem>(std::string(field), std::string(code), std::move(values)),
                           &ErrInvalidField);
}

std::string RefusedField(const Error& err) {
  const FieldProblem* problem = As<FieldProblem>(err);
  return problem == nullptr ? std::string() : problem->Field;
}

const FieldProblem* RefusalOf(const Error& err) { return As<FieldProblem>(err); }

// Counts the bytes that do not continue a character: "é" is two bytes and counts once.
size_t CharacterCount(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The limit is in characters: 64 letters of two bytes pass a limit of 64. Length is tested first,
// so a text that is too long and also holds a tab is refused as "too_long".
Status CheckText(std::string_view field, std::string_view text, size_t max) {
  if (const size_t n = CharacterCount(text); n > max) {
    return Unexpected(FieldError(field, fmt::format("must be at most {} characters (it has {})", max, n), "too_long",
                                 {{"max", std::to_string(max)}, {"length", std::to_string(n)}}));
  }
  for (unsigned char c : text) {
    if (IsControl(c)) {
      return Unexpected(FieldError(field, "must not hold control characters (a line break, a tab)", "control"));
    }
  }
  return Ok();
}

// find_first_not_of gives npos for an empty name as well as a blank one. When the name is not
// required, an empty one passes CheckText too.
Status CheckName(std::string_view field, std::string_view name, bool required) {
  if (required && name.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Unexpected(FieldError(field, "is required", "required"));
  }
  return CheckText(field, name, kMaxNameLength);
}

Status CheckHost(std::string_view field, std::string_view host) {
  if (host.empty()) {
    return Unexpected(FieldError(field, "is required: give the camera's IP address or host name", "host_required"));
  }
  // What comes before an "@" may be a password: not quoted.
  if (host.find('@') != std::string_view::npos && host.find("://") == std::string_view::npos) {
    return Unexpected(FieldError(
        field, "holds a login before \"@\": give the camera's IP address or host name alone, such as 192.168.1.20",
        "host_login"));
  }
  if (auto problem = HostProblem(host)) {
    return Unexpected(
        FieldError(field,
                   fmt::format("{} {}: give the camera's IP address or host name alone, such as 192.168.1.20",
                               Shown(host), problem->text),
                   "host", With({{"value", ShownText(host)}}, problem->values)));
  }
  return Ok();
}

// The wide type lets 4294967376 arrive as it is and be refused; narrowed to 32 bits it would read
// as 80.
Status CheckPort(std::string_view field, int64_t port) {
  if (port < 1 || port > 65535) {
    return Unexpected(FieldError(field, fmt::format("must be a number from 1 to 65535 (it is {})", port), "port_range",
                                 {{"value", std::to_string(port)}}));
  }
  return Ok();
}

Status CheckPortText(std::string_view field, std::string_view port) {
  if (PortOf(port)) return Ok();
  return Unexpected(FieldError(field, fmt::format("{} is not a number from 1 to 65535", Shown(port)), "port_text",
                               {{"value", ShownText(port)}}));
}

Status CheckStreamAddress(std::string_view field, std::string_view url) {
  return WithoutValue(CheckAddress(field, url, kStreamRule));
}

Result<WebHostPort> CheckOnvifAddress(std::string_view field, std::string_view url) {
  return CheckAddress(field, url, kOnvifRule);
}

Status CheckSnapshotAddress(std::string_view field, std::string_view url) {
  return WithoutValue(CheckAddress(field, url, kSnapshotRule));
}

// Members that are unset or empty pass, and so does the URL of a device that is neither a stream
// nor an ONVIF camera.
Status CheckDevice(const Device& device) {
  if (auto s = CheckName("name", device.Name, false); !s) return s;
  if (device.Host && !device.Host->empty()) {
    if (auto s = CheckHost("host", *device.Host); !s) return s;
  }
  // 0 is how a record says it names no port.
  if (device.Port && *device.Port != 0) {
    if (auto s = CheckPort("port", *device.Port); !s) return s;
  }
  if (!device.URL.empty() && device.DeviceType == kDeviceTypeStream) return CheckStreamAddress("url", device.URL);
  if (!device.URL.empty() && device.DeviceType == kDeviceTypeOnvif) {
    // The address of an ONVIF camera is where it is asked, or, in records
    // made elsewhere, one of its streams.
    std::string scheme = device.URL.substr(0, 4);
    // Four letters cover both stream schemes, since "rtsps" starts with "rtsp" too. A URL shorter
    // than that just gives a shorter string.
    for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (scheme == "rtsp") return CheckStreamAddress("url", device.URL);
    return WithoutValue(CheckOnvifAddress("url", device.URL));
  }
  return Ok();
}

Status CheckChannel(const Channel& channel) { return CheckName("name", channel.Name, false); }

// The field names passed here are the keys Profile's to_json writes, and have to change together
// with them.
Status CheckProfile(const Profile& profile) {
  if (auto s = CheckName("name", profile.Name, false); !s) return s;
  if (!profile.URL.empty()) {
    if (auto s = CheckStreamAddress("url", profile.URL); !s) return s;
  }
  if (profile.SnapshotURL && !profile.SnapshotURL->empty()) {
    if (auto s = CheckSnapshotAddress("snapshotUrl", *profile.SnapshotURL); !s) return s;
  }
  return Ok();
}

Status CheckLayout(const Layout& layout) { return CheckName("name", layout.Name, false); }

Status CheckHub(const Hub& hub) { return CheckName("name", hub.Name, false); }

Status CheckHubChannel(const HubChannel& hub_channel) { return CheckName("name", hub_channel.Name, false); }

// An empty name passes, as `required` is false; the record's own URLs are not looked at.
Status CheckHubProfile(const HubProfile& hub_profile) { return CheckName("name", hub_profile.Name, false); }

}  // namespace brisol::models
