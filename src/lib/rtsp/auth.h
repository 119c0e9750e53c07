// Client side of RTSP authentication: Basic (RFC 7617) and Digest
// (RFC 7616, MD5 and SHA-256, with or without qop=auth), answering the
// challenge of a 401 response with the credentials of the address.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brisol::rtsp {

class Authenticator {
 public:
  // Picks the strongest challenge among the WWW-Authenticate values.
  static Result<Authenticator> FromChallenges(const std::vector<std::string_view>& challenges, std::string user,
                                              std::string password);
  // The Authorization value for one request.
  std::string Authorize(std::string_view method, std::string_view url);

 private:
  enum class Scheme { kBasic, kDigest };
  Scheme scheme_ = Scheme::kBasic;
  std::string user_;
  std::string password_;
  std::string realm_;
  std::string nonce_;
  std::string opaque_;
  std::string algorithm_;
  bool sha256_ = false;
  bool qop_auth_ = false;
  uint32_t nc_ = 0;
};

// Parses the parameters of a challenge ("Digest realm=\"x\", nonce=\"y\"")
// into name/value pairs (names lower-cased); the scheme goes to `scheme`.
std::vector<std::pair<std::string, std::string>> ParseAuthParams(std::string_view header, std::string& scheme);

}  // namespace brisol::rtsp
