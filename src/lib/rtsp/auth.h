// RTSP authentication. Client side: Basic (RFC 7617) and Digest (RFC 7616,
// MD5 and SHA-256, with or without qop=auth), answering the challenge of a
// 401 response with the credentials of the address. Server side: the
// challenges of a 401 answer and the check of a request's Authorization
// value against one user name and password.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brisol::rtsp {

// Thread: its client's, one request at a time (the nonce count moves).
class Authenticator {
 public:
  // Picks the strongest challenge among the WWW-Authenticate values. Without
  // `allow_basic` a Basic challenge is never taken: Basic sends the password
  // itself.
  static Result<Authenticator> FromChallenges(const std::vector<std::string_view>& challenges, const std::string& user,
                                              const std::string& password, bool allow_basic = true);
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

// The one user a server accepts. An empty user name turns the check off.
struct ServerCredentials {
  std::string user;
  std::string password;
  std::string realm = "brisol";
  // Offer Basic beside Digest (MD5). Basic sends the password itself, so it
  // suits loopback and TLS connections only.
  bool allow_basic = true;
};

// The WWW-Authenticate values of a 401 answer, strongest first.
std::vector<std::string> ServerChallenges(const ServerCredentials& creds, std::string_view nonce);

// Whether `authorization` (the request's Authorization value) proves the
// credentials for this request: Basic with the user name and password, or
// Digest (MD5, with or without qop=auth) over the server's `nonce`, the
// request's method and its address as written in the request line.
bool VerifyAuthorization(const ServerCredentials& creds, std::string_view nonce, std::string_view method,
                         std::string_view request_url, std::string_view authorization);

// Parses the parameters of a challenge ("Digest realm=\"x\", nonce=\"y\"")
// into name/value pairs (names lower-cased); the scheme goes to `scheme`.
std::vector<std::pair<std::string, std::string>> ParseAuthParams(std::string_view header, std::string& scheme);

}  // namespace brisol::rtsp
