/*
 * Builds the SOAP requests sent to a camera and decodes its replies with pugixml. On the way out,
 * NewUsernameToken makes the credentials through PasswordDigest and BuildEnvelope wraps them and
 * the body. On the way in, each decoder parses the text with ParseBody, walks down by local name
 * with Child and Path, and copies what it finds into plain values. Lookups on an empty node give
 * an empty node again, so a missing element at any depth ends as an empty string, 0 or no value,
 * while broken XML or a wrong root is an error.
 */
#include "lib/onvif/soap.h"

#include <openssl/sha.h>

#include <charconv>
#include <pugixml.hpp>

#include "base/encoding.h"
#include "base/gotext.h"
#include "base/uuid.h"
#include "lib/onvif/xml.h"

namespace brisol::onvif {
namespace {

constexpr std::string_view kWsseNamespace =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
constexpr std::string_view kWsuNamespace =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
constexpr std::string_view kDigestType =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
constexpr std::string_view kBase64Encoding =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary";

using xml::Child;
using xml::LocalName;
using xml::Text;

// The child reached through a path of local names; empty when any step is
// missing.
pugi::xml_node Path(pugi::xml_node node, std::initializer_list<std::string_view> steps) {
  for (std::string_view step : steps) {
    // Takes the first matching child at each step and does not go back to try a later sibling of
    // the same name.
    node = Child(node, step);
    if (!node) return {};
  }
  return node;
}

// The whole text must be a number that fits an int: "1920" gives 1920, while "1920px", " 1920", an
// empty text and an overflowing number give 0.
int Int(const pugi::xml_node& n) {
  std::string text = Text(n);
  int v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && ptr == text.data() + text.size() ? v : 0;
}

// The Body of a reply; an error when the text is not XML or its root is not
// an Envelope.
Result<pugi::xml_node> ParseBody(pugi::xml_document& doc, std::string_view body) {
  // The nodes are only handles into `doc`, which is why the caller supplies it and must keep it
  // alive while reading the returned Body.
  auto parsed = doc.load_buffer(body.data(), body.size());
  if (!parsed) return Unexpected(Errorf("XML syntax error: {}", parsed.description()));
  pugi::xml_node root = doc.document_element();
  if (LocalName(root) != "Envelope") {
    return Unexpected(Errorf("expected element type <Envelope> but have <{}>", LocalName(root)));
  }
  // A missing Body is not an error here: the empty node passes through the decoders and yields
  // empty values.
  return Child(root, "Body");
}

}  // namespace

// Hashes the three parts in this order with nothing between them. The 20 raw digest bytes, not
// their hex form, are encoded, which gives 28 base64 characters.
std::string PasswordDigest(std::string_view nonce, std::string_view created, std::string_view password) {
  std::string input;
  input.append(nonce).append(created).append(password);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The camera repeats the hash from what it receives, so Created must be hashed as the very text
// that is sent.
UsernameToken NewUsernameToken(std::string_view username, std::string_view password,
                               std::chrono::system_clock::time_point created) {
  std::string nonce(16, '\0');
  SecureRandom(nonce.data(), nonce.size());
  UsernameToken t;
  t.Username = std::string(username);
  t.Created = FormatRFC3339UTC(created);
  t.Nonce = Base64Encode(nonce);
  // Hashes the 16 raw nonce bytes, while the token carries their 24-character base64 form; hashing
  // the encoded form would give a digest the camera cannot reproduce.
  t.PasswordDigest = PasswordDigest(nonce, t.Created, password);
  return t;
}

// Works in one pass over the input, so the ampersands it writes are not escaped a second time.
// Other bytes, UTF-8 sequences included, pass unchanged.
std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Without a token the Header element is left out altogether. Only the user name is escaped: the
// digest and nonce are base64 and Created is a formatted time, none of which contain characters
// special to XML.
std::string BuildEnvelope(std::string_view body, const std::optional<UsernameToken>& token) {
  std::string out = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                    R"(<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope">)";
  if (token) {
    out += fmt::format(R"(<s:Header><wsse:Security s:mustUnderstand="1" xmlns:wsse="{}" xmlns:wsu="{}">)"
                       R"(<wsse:UsernameToken><wsse:Username>{}</wsse:Username>)"
                       R"(<wsse:Password Type="{}">{}</wsse:Password>)"
                       R"(<wsse:Nonce EncodingType="{}">{}</wsse:Nonce>)"
                       R"(<wsu:Created>{}</wsu:Created></wsse:UsernameToken></wsse:Security></s:Header>)",
                       kWsseNamespace, kWsuNamespace, XmlEscape(token->Username), kDigestType, token->PasswordDigest,
                       kBase64Encoding, token->Nonce, token->Created);
  }
  out += "<s:Body>";
  // Inserted as it is, so the caller must already have escaped any values inside it.
  out += body;
  out += "</s:Body></s:Envelope>";
  return out;
}

// A fault or a missing field leaves the strings empty, so success alone does not show that the
// camera told anything. The texts are copied out before `doc` is destroyed.
Result<DeviceInformation> DecodeDeviceInformation(std::string_view body) {
  pugi::xml_document doc;
  auto b = ParseBody(doc, body);
  if (!b) return Unexpected(b.error());
  pugi::xml_node r = Child(*b, "GetDeviceInformationResponse");
  return DeviceInformation{Text(Child(r, "Manufacturer")), Text(Child(r, "Model")), Text(Child(r, "FirmwareVersion")),
                           Text(Child(r, "SerialNumber")), Text(Child(r, "HardwareId"))};
}

// Profiles keep the order of the reply. A reply without the response element gives an empty list.
Result<std::vector<MediaProfile>> DecodeProfiles(std::string_view body) {
  pugi::xml_document doc;
  auto b = ParseBody(doc, body);
  if (!b) return Unexpected(b.error());
  std::vector<MediaProfile> out;
  pugi::xml_node r = Child(*b, "GetProfilesResponse");
  // Walks the siblings by hand because Child would return only the first Profiles element. With an
  // empty node the loop does not run.
  for (pugi::xml_node p = r.first_child(); p; p = p.next_sibling()) {
    if (p.type() != pugi::node_element || LocalName(p) != "Profiles") continue;
    MediaProfile m;
    m.Token = p.attribute("token").value();
    m.Name = Text(Child(p, "Name"));
    // Tells two cases apart: no configuration leaves the optional unset, while a configuration
    // without a token attribute sets it to an empty string.
    if (pugi::xml_node vsc = Child(p, "VideoSourceConfiguration")) m.VideoSourceToken = vsc.attribute("token").value();
    // A profile without an encoder configuration or resolution ends up with 0 for both sizes and
    // is still listed.
    pugi::xml_node res = Path(p, {"VideoEncoderConfiguration", "Resolution"});
    m.Width = Int(Child(res, "Width"));
    m.Height = Int(Child(res, "Height"));
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::string> DecodeMediaUri(std::string_view body) {
  pugi::xml_document doc;
  auto b = ParseBody(doc, body);
  if (!b) return Unexpected(b.error());
  // One decoder serves both calls. The first response element found decides the result, even when
  // its Uri is empty.
  for (std::string_view response : {"GetStreamUriResponse", "GetSnapshotUriResponse"}) {
    if (pugi::xml_node r = Child(*b, response)) return Text(Path(r, {"MediaUri", "Uri"}));
  }
  return std::string();
}

// Has three outcomes: an error for a reply that cannot be parsed, no value when the UTC date or
// time is missing or the date is invalid, and otherwise the time. Connect uses the last one only.
Result<std::optional<std::chrono::system_clock::time_point>> DecodeSystemDateAndTime(std::string_view body) {
  pugi::xml_document doc;
  auto b = ParseBody(doc, body);
  if (!b) return Unexpected(b.error());
  pugi::xml_node utc = Path(*b, {"GetSystemDateAndTimeResponse", "SystemDateAndTime", "UTCDateTime"});
  pugi::xml_node date = Child(utc, "Date");
  pugi::xml_node time = Child(utc, "Time");
  if (!date || !time) return std::optional<std::chrono::system_clock::time_point>();
  std::chrono::year_month_day ymd{std::chrono::year(Int(Child(date, "Year"))),
                                  std::chrono::month(static_cast<unsigned>(Int(Child(date, "Month")))),
                                  std::chrono::day(static_cast<unsigned>(Int(Child(date, "Day"))))};
  // Also catches absent or unreadable fields, since Int gives 0 and neither month 0 nor day 0
  // exists; 30 February is turned down too.
  if (!ymd.ok()) return std::optional<std::chrono::system_clock::time_point>();
  // Counts from midnight UTC of the date: 05:06:07 adds 18000 + 360 + 7 = 18367 seconds. An absent
  // Hour, Minute or Second counts as 0.
  auto t = std::chrono::sys_days(ymd) + std::chrono::hours(Int(Child(time, "Hour"))) +
           std::chrono::minutes(Int(Child(time, "Minute"))) + std::chrono::seconds(Int(Child(time, "Second")));
  return std::optional<std::chrono::system_clock::time_point>(t);
}

// Connect takes an empty result as a reason to keep using the device service URL.
Result<std::string> DecodeMediaXAddr(std::string_view body) {
  pugi::xml_document doc;
  auto b = ParseBody(doc, body);
  if (!b) return Unexpected(b.error());
  return Text(Path(*b, {"GetCapabilitiesResponse", "Capabilities", "Media", "XAddr"}));
}

}  // namespace brisol::onvif
