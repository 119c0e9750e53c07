// ICE servers as the cloud hands them out ("stun:host:3478",
// "turn:host:3478?transport=udp" with a separate user name and password)
// and in the form webrtcbin takes them ("stun://host:3478",
// "turn://user:password@host:3478?transport=udp", user and password
// percent-escaped).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brisol::rtc {

struct ICEServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

// One webrtcbin address of a server address: a STUN address
// ("stun:h:p" -> "stun://h:p") or a TURN address with the credentials
// ("turn:h:p?transport=udp" -> "turn://USER:PASS@h:p?transport=udp";
// "turns:" likewise). Errors name the scheme or the missing host, never the
// credentials.
struct GstICEAddress {
  bool turn = false;
  std::string address;
};
Result<GstICEAddress> ToGstICEAddress(std::string_view url, std::string_view username, std::string_view credential);

// Percent-escapes every byte outside the unreserved set (RFC 3986), so
// ':' and '@' inside a user name or password do not end it.
std::string EscapeUserInfo(std::string_view text);

}  // namespace brisol::rtc
