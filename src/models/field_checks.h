// One check per field of the records the hub keeps, for every road a record
// comes in by: the local API (which the web page and the command line both
// write through) and the answers of the sync round. A refusal is an Error of
// kind ErrInvalidField that reads "<member> <why>" ("url "http://cam/live" is
// an http:// address: ...") and carries a FieldProblem naming the member by
// its JSON key, so that an answer can be shown beside the field it is about.
//
//   if (auto s = models::CheckStreamAddress("url", body.URL); !s) return Refuse(s.error());
//   models::RefusedField(err);   // "url"
//
// Addresses quoted in a refusal have their password hidden and are cut to a
// readable length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "models/records.h"

namespace brisol::models {

inline constexpr ErrorKind ErrInvalidField{"invalid field"};

// The values a refusal's words name, by name ({"value", "hello world"}).
using FieldValues = std::vector<std::pair<std::string, std::string>>;

// The member a refusal is about, by its JSON key ("url", "host", or a path
// such as "motionDetection.history"), and what is wrong with it as a code
// with the values its words name ("address_host", {{"value", ...}, {"host",
// ...}, {"problem", "space"}}), so that a page can word it in its own
// language; the error's text is the English one.
struct FieldProblem : ErrorDetail {
  explicit FieldProblem(std::string field, std::string code = {}, FieldValues values = {})
      : Field(std::move(field)), Code(std::move(code)), Values(std::move(values)) {}
  std::string Field;
  std::string Code;
  FieldValues Values;
};

// A refusal of `field`: "<field> <why>", with its code and values.
Error FieldError(std::string_view field, std::string_view why, std::string_view code = {}, FieldValues values = {});
// The member `err` names; empty when it is no field's refusal.
std::string RefusedField(const Error& err);
// The refusal `err` carries; null when it is no field's refusal.
const FieldProblem* RefusalOf(const Error& err);

// Names (of cameras, streams, groups, hubs, people) are at most this many
// characters; addresses at most this many bytes.
inline constexpr size_t kMaxNameLength = 64;
inline constexpr size_t kMaxAddressLength = 2048;
// A host name (RFC 1035) or an IP address.
inline constexpr size_t kMaxHostLength = 253;

// Characters as a reader counts them: UTF-8 code points.
size_t CharacterCount(std::string_view text);

// A name of at most kMaxNameLength characters without control characters;
// `required`: not empty or blank either.
Status CheckName(std::string_view field, std::string_view name, bool required);
// A text of at most `max` characters without control characters.
Status CheckText(std::string_view field, std::string_view text, size_t max);

// A camera's host as the hub connects to it: an IPv4 or IPv6 address (with
// or without brackets) or a host name of letters, digits, ".", "-" and "_".
Status CheckHost(std::string_view field, std::string_view host);
// A TCP port: 1 to 65535, as a number or as the text of one.
Status CheckPort(std::string_view field, int64_t port);
Status CheckPortText(std::string_view field, std::string_view port);

// The address a camera's stream is pulled from: rtsp:// or rtsps:// with a
// host (and a port from 1 to 65535 when it names one).
Status CheckStreamAddress(std::string_view field, std::string_view url);

// Where an ONVIF camera is asked: an http:// or https:// address with a
// host; its host and port (the scheme's when it names none).
struct WebHostPort {
  std::string Host;
  int Port = 0;
};
Result<WebHostPort> CheckOnvifAddress(std::string_view field, std::string_view url);
// A camera's snapshot endpoint: an http:// or https:// address with a host.
Status CheckSnapshotAddress(std::string_view field, std::string_view url);

// Whole records as they are stored: what each member must be whenever it is
// set. A stream's address may be empty (the camera gave it none); the API's
// routes add what a user's edit needs on top (a name, an address kept).
Status CheckDevice(const Device& device);
Status CheckChannel(const Channel& channel);
Status CheckProfile(const Profile& profile);
Status CheckLayout(const Layout& layout);
Status CheckHub(const Hub& hub);
Status CheckHubChannel(const HubChannel& hub_channel);
Status CheckHubProfile(const HubProfile& hub_profile);

}  // namespace brisol::models
