#include "lib/rtc/ice_server.h"

#include <cctype>

namespace brisol::rtc {

std::string EscapeUserInfo(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Result<GstICEAddress> ToGstICEAddress(std::string_view url, std::string_view username, std::string_view credential) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return Unexpected(Errorf("ICE server address without a scheme"));
  std::string scheme(url.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = url.substr(colon + 1);
  // Some servers hand out "stun://h:p" already.
  if (rest.starts_with("//")) rest.remove_prefix(2);
  if (rest.empty() || rest.front() == '?' || rest.front() == ':') {
    return Unexpected(Errorf("ICE server address of scheme {} without a host", scheme));
  }
  if (scheme == "stun" || scheme == "stuns") {
    const size_t query = rest.find('?');
    return GstICEAddress{.turn = false, .address = "stun://" + std::string(rest.substr(0, query))};
  }
  if (scheme == "turn" || scheme == "turns") {
    std::string address = scheme + "://";
    address += EscapeUserInfo(username);
    address += ':';
    address += EscapeUserInfo(credential);
    address += '@';
    address += rest;
    return GstICEAddress{.turn = true, .address = std::move(address)};
  }
  return Unexpected(Errorf("ICE server address of unknown scheme {}", scheme));
}

}  // namespace brisol::rtc
