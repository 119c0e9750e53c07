// The bearer check of every guarded route group, and the limiter of failed
// sign-ins.
//
// Session tokens are HS256 JSON Web Tokens signed with LocalJWTSecret and
// valid only while they equal the auth record's stored session token;
// command-line tokens ("brsc_" + 64 hex digits, "brsh_" read the same way)
// are found by the SHA-256 of their text. A refusal is 401 {"error": text}.
// Refusals are counted, not logged one by one: each kind is logged the first
// time, then at most once a minute with the count and the peers held back.
// Nothing here logs a token or the Authorization header.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "api/router.h"
#include "base/error.h"
#include "base/thread_annotations.h"

namespace brisol::repositories {
class AuthRepository;
class CliTokenRepository;
}  // namespace brisol::repositories

namespace brisol::api::middlewares {

// The eight refusal texts.
inline constexpr std::string_view kMissingToken = "Unauthorized: missing or malformed token";
inline constexpr std::string_view kInvalidCLIToken = "Unauthorized: invalid CLI token";
inline constexpr std::string_view kInvalidToken = "Unauthorized: invalid token";
inline constexpr std::string_view kInvalidClaims = "Unauthorized: invalid token claims";
inline constexpr std::string_view kMissingExpiration = "Unauthorized: token missing expiration";
inline constexpr std::string_view kInvalidExpiration = "Unauthorized: invalid token expiration";
inline constexpr std::string_view kTokenExpired = "Unauthorized: token expired";
inline constexpr std::string_view kTokenNotFound = "Unauthorized: token not found in system";

// Where the check reads the signing key and the time; tests replace them.
struct AuthOptions {
  std::function<Result<std::string>()> Key;                    // default LocalJWTSecret
  std::function<std::chrono::system_clock::time_point()> Now;  // default the system clock
  // The store's version: the stored session token and the command-line
  // tokens found are kept while it stays the same. Empty: read every time.
  std::function<uint64_t()> StoreVersion;
};

api::Handler AuthMiddleware(repositories::CliTokenRepository* cli_tokens, repositories::AuthRepository* auth,
                            AuthOptions options = {});

// Whether the token is a command-line token ("brsc_" or "brsh_").
bool IsCLIToken(std::string_view token);
// Lower-case hexadecimal SHA-256 of the text.
std::string SHA256Hex(std::string_view text);
// Equal in constant time (for equal lengths).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// The bearer token of "Authorization: Bearer <token>"; none unless the
// header is longer than 7 characters and starts with exactly "Bearer ".
std::optional<std::string> BearerToken(const api::Context& c);

// Verifies an HS256/HS384/HS512 token with `key` and the standard time
// rules of the numeric claims present; the claims object as JSON text on
// success.
Result<std::string> VerifyJWT(std::string_view token, std::string_view key, std::chrono::system_clock::time_point now);

// Attempts per peer address: after `limit` counted attempts within
// `window` an address is refused until the oldest of them leaves the
// window. A sign-in is counted from its start (Take), so that a burst of
// concurrent ones cannot all reach the password check, and taken back when
// it succeeds (Succeeded): what stays counted are its failures. The
// password reset e-mail, which reaches the cloud, counts every request.
// Thread-safe: the failures under `mu_`.
class LoginLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit LoginLimiter(size_t limit = 5, std::chrono::seconds window = std::chrono::seconds(60), Clock clock = {});
  // Seconds to wait before the next attempt; none when allowed.
  std::optional<int64_t> RetryAfter(const std::string& address);
  // Checks and counts one attempt at once (so that concurrent requests
  // cannot all pass the check): none when allowed, else the seconds to wait.
  std::optional<int64_t> Take(const std::string& address);
  // Takes back one attempt Take counted for `address`: it succeeded.
  void Succeeded(const std::string& address);

 private:
  void Prune(std::deque<std::chrono::steady_clock::time_point>& q, std::chrono::steady_clock::time_point now);
  std::optional<int64_t> RetryAfterLocked(const std::string& address, std::chrono::steady_clock::time_point now)
      REQUIRES(mu_);
  void CountLocked(const std::string& address, std::chrono::steady_clock::time_point now) REQUIRES(mu_);
  // Set by the constructor; read-only afterwards.
  size_t limit_;
  std::chrono::seconds window_;
  Clock clock_;
  Mutex mu_;
  std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> failures_ GUARDED_BY(mu_);
};

}  // namespace brisol::api::middlewares
