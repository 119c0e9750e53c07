/*
 * Decides whether a request may go on to the handlers behind it, and limits sign-in attempts per
 * address. A bearer token with a command-line prefix is hashed and looked up among the stored
 * hashes; any other must pass the JWT signature and time checks and then match the session token
 * in the store. Store answers are cached per store version, so a check at an unchanged version can
 * skip the read. A refusal ends the request with 401 and goes through a log limiter shared by the
 * process. The sign-in limiter is separate: Take comes before an attempt and Succeeded after a
 * good one.
 */
#include "api/middlewares/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cmath>
#include <exception>
#include <memory>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "api/middlewares/middlewares.h"
#include "base/encoding.h"
#include "base/gotext.h"
#include "base/json_limits.h"
#include "base/repeat_limiter.h"
#include "logger/logger.h"
#include "repositories/account_repositories.h"
#include "utils/jwt.h"

namespace brisol::api::middlewares {

namespace {

constexpr std::string_view kTag = "auth_middleware";

// Refused requests are counted, not logged one by one: each kind of refusal
// is logged the first time, then at most once a minute with the count held
// back and the peers they came from. One for the process, shared by the
// check of every guarded group.
RepeatLimiter& Refusals() {
  // A function-local static is built on first use, and C++ makes that safe when several requests
  // arrive at once.
  static RepeatLimiter limiter;
  return limiter;
}

// Logs a refusal of the kind `key` (its fixed text) through Refusals():
// "<message>, from <peer>" and the count held back since the last line.
// Nothing is formatted for a line held back.
template <typename... Args>
void LogRefusal(logger::Level level, const api::Context& c, std::string_view key, fmt::format_string<Args...> message,
                Args&&... args) {
  // With the level switched off the refusal is not counted either, so a later line's held-back
  // count leaves it out.
  if (!logger::Enabled(level)) return;
  // Counting goes by `key`, not by the formatted message, so lines that differ only in their error
  // text share one count.
  const auto v = Refusals().Note(key, c.ClientIP());
  if (!v.emit) return;
  const std::string text = fmt::format(message, std::forward<Args>(args)...);
  const std::string held_back = RepeatLimiter::Suffix(v, Refusals().Period());
  if (level == logger::Level::kError) {
    logger::Error(kTag, "{}, from {}{}", text, c.ClientIP(), held_back);
  } else {
    logger::Warning(kTag, "{}, from {}{}", text, c.ClientIP(), held_back);
  }
}

// Ends the handler chain with a 401. It does not leave the calling function, so callers return at
// once after it.
void Refuse(api::Context& c, std::string_view text) {
  nlohmann::ordered_json body;
  body["error"] = text;
  c.AbortWithJSON(401, body);
}

// Accepts the unpadded URL alphabet only: "+", "/" and "=" fail. An empty string passes.
bool IsBase64URL(std::string_view s) {
  for (char ch : s) {
    const bool ok =
        (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
    if (!ok) return false;
  }
  return true;
}

// The alphabet is checked first so that what counts as a valid segment does not depend on how
// lenient Base64Decode is.
std::optional<std::string> DecodeSegment(std::string_view s) {
  if (!IsBase64URL(s)) return std::nullopt;
  return Base64Decode(s);
}

// What the store said about tokens at one version of it: the stored session
// token (its SHA-256: the token itself is not kept) and the command-line
// token hashes found. A token check then reads the store (and decrypts the
// stored tokens) only after a write. Answers are kept for the newest
// version seen and used only at exactly that version.
class KnownTokens {
 public:
  // kNoRecord and kNoToken are answers worth keeping too, and each has its own log line. "Not
  // asked yet" is a different thing: FindSession then returns nullopt.
  enum class Stored { kNoRecord, kNoToken, kToken };
  struct Session {
    Stored state = Stored::kNoRecord;
    std::string token_hash;  // with kToken
  };

  // Nullopt sends the caller to the store: either the version differs or no session has been kept
  // at this one. Initially version_ is 0 with no session, so a first lookup at version 0 also
  // misses.
  std::optional<Session> FindSession(uint64_t version) {
    MutexLock lock(mu_);
    if (version != version_) return std::nullopt;
    return session_;
  }
  void KeepSession(uint64_t version, Session session) {
    MutexLock lock(mu_);
    if (Advance(version)) session_ = std::move(session);
  }
  // False means "not known here", not "invalid": the caller must still ask the store.
  bool HasCLIHash(uint64_t version, const std::string& hash) {
    MutexLock lock(mu_);
    return version == version_ && cli_hashes_.contains(hash);
  }
  // Once the set is full, further hashes are not kept and their tokens are looked up on each
  // request until a newer version clears the set.
  void KeepCLIHash(uint64_t version, const std::string& hash) {
    MutexLock lock(mu_);
    if (Advance(version) && cli_hashes_.size() < kMaxCLIHashes) cli_hashes_.insert(hash);
  }

 private:
  static constexpr size_t kMaxCLIHashes = 1024;
  // Moves to `version` when it is newer (forgetting the older answers);
  // false for an older one, whose answer is not kept.
  bool Advance(uint64_t version) REQUIRES(mu_) {
    // A slow request may bring an answer read at version 7 after another has moved the cache to 8;
    // dropping it keeps the older answer from being served as version 8.
    if (version < version_) return false;
    if (version > version_) {
      version_ = version;
      // Session and hashes are dropped together, because a single version covers both kinds of
      // answer.
      session_.reset();
      cli_hashes_.clear();
    }
    return true;
  }

  Mutex mu_;
  uint64_t version_ GUARDED_BY(mu_) = 0;
  std::optional<Session> session_ GUARDED_BY(mu_);
  std::unordered_set<std::string> cli_hashes_ GUARDED_BY(mu_);
};

}  // namespace

// Looks at the prefix alone, which picks the path a token takes; whether it is valid is decided by
// the hash lookup.
bool IsCLIToken(std::string_view token) { return token.starts_with("brsc_") || token.starts_with("brsh_"); }

// The 32-byte digest becomes 64 characters. Stored command-line hashes are compared with this
// exact text, so a change of its form would stop existing tokens from matching.
std::string SHA256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// CRYPTO_memcmp needs equal lengths, hence the early return. That return reveals a length
// difference, which matters little for digests, whose length is fixed by the algorithm.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string> BearerToken(const api::Context& c) {
  const std::string_view header = c.Header("Authorization");
  // "Bearer " is 7 characters, so a header of just that has no token. The match is case-sensitive,
  // and further spaces stay part of the token.
  if (header.size() <= 7 || !header.starts_with("Bearer ")) return std::nullopt;
  return std::string(header.substr(7));
}

// Order matters: split, decode, choose the algorithm, check the signature, and only then parse the
// claims, so that claims are read from signed text alone.
Result<std::string> VerifyJWT(std::string_view token, std::string_view key, std::chrono::system_clock::time_point now) {
  // For "a.b.c", d1 is 1 and d2 is 3, giving the segments "a", "b" and "c". A missing dot or a
  // third one is refused.
  const size_t d1 = token.find('.');
  const size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d1 == std::string_view::npos || d2 == std::string_view::npos ||
      token.find('.', d2 + 1) != std::string_view::npos) {
    return Unexpected(Error("token is malformed: token contains an invalid number of segments"));
  }
  auto header_text = DecodeSegment(token.substr(0, d1));
  auto claims_text = DecodeSegment(token.substr(d1 + 1, d2 - d1 - 1));
  auto signature = DecodeSegment(token.substr(d2 + 1));
  if (!header_text || !claims_text || !signature) {
    return Unexpected(Error("token is malformed: could not base64 decode a segment"));
  }
  // Read before the signature is checked: anyone may have written it.
  if (!CheckJsonLimits(*header_text)) return Unexpected(Error("token is malformed: bad header"));
  auto header = nlohmann::json::parse(*header_text, nullptr, false);
  if (header.is_discarded() || !header.is_object()) return Unexpected(Error("token is malformed: bad header"));
  const auto alg_it = header.find("alg");
  const std::string alg = alg_it != header.end() && alg_it->is_string() ? alg_it->get<std::string>() : "";
  // The token chooses only among these three HMAC digests; "none", a public-key method or a
  // missing "alg" ends in the error branch.
  const EVP_MD* md = nullptr;
  if (alg == "HS256") {
    md = EVP_sha256();
  } else if (alg == "HS384") {
    md = EVP_sha384();
  } else if (alg == "HS512") {
    md = EVP_sha512();
  } else {
    // The method named by whoever sent the token: quoted and cut short,
    // since the error ends up in a log line.
    return Unexpected(
        Errorf("token is unverifiable: unexpected signing method: {}", GoQuote(std::string_view(alg).substr(0, 32))));
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  // The MAC covers the encoded text "header.claims" as received, not the decoded JSON.
  const std::string_view signed_part = token.substr(0, d2);
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(signed_part.data()),
       signed_part.size(), mac, &mac_len);
  // The MAC is 32, 48 or 64 bytes for HS256, HS384 and HS512; a signature of another length fails
  // on size.
  if (!ConstantTimeEqual(std::string_view(reinterpret_cast<const char*>(mac), mac_len), *signature)) {
    return Unexpected(Error("token signature is invalid: signature is invalid"));
  }
  auto claims = nlohmann::json::parse(*claims_text, nullptr, false);
  if (claims.is_discarded()) return Unexpected(Error("token is malformed: bad claims"));
  // Claims that are not an object skip the time rules and are still returned; AuthMiddleware
  // refuses them with its own text.
  if (claims.is_object()) {
    const double t = std::chrono::duration<double>(now.time_since_epoch()).count();
    // A claim that is absent or not a number gives nullopt and its rule is skipped. AuthMiddleware
    // separately insists on a numeric "exp".
    auto number = [&](const char* name) -> std::optional<double> {
      auto it = claims.find(name);
      if (it == claims.end() || !it->is_number()) return std::nullopt;
      return it->get<double>();
    };
    // The bounds differ: a token is already expired at the very instant of "exp", but is valid at
    // the very instant of "nbf" or "iat".
    if (auto exp = number("exp"); exp && t >= *exp)
      return Unexpected(Error("token has invalid claims: token is expired"));
    if (auto nbf = number("nbf"); nbf && t < *nbf) {
      return Unexpected(Error("token has invalid claims: token is not valid yet"));
    }
    if (auto iat = number("iat"); iat && t < *iat) {
      return Unexpected(Error("token has invalid claims: token used before issued"));
    }
  }
  return claims.dump();
}

// The handler keeps the two raw repository pointers, so the repositories must outlive it. A null
// one counts as finding nothing, which leads to a refusal.
api::Handler AuthMiddleware(repositories::CliTokenRepository* cli_tokens, repositories::AuthRepository* auth,
                            AuthOptions options) {
  if (!options.Key) options.Key = [] { return utils::LocalJWTSecret(); };
  if (!options.Now) options.Now = [] { return std::chrono::system_clock::now(); };
  // Held by shared_ptr so that copies of the handler use one cache.
  auto known = std::make_shared<KnownTokens>();
  return [cli_tokens, auth, options, known](api::Context& c) {
    try {
      logger::Debug(kTag, "Processing request: {} {}", c.Method(), c.Path());
      const auto token = BearerToken(c);
      if (!token) {
        LogRefusal(logger::Level::kWarning, c, "missing", "Missing or malformed Authorization header");
        return Refuse(c, kMissingToken);
      }
      // Taken before the store is read: a write while it is read moves the
      // version on, so that answer is not reused past the write.
      const bool versioned = static_cast<bool>(options.StoreVersion);
      // Without StoreVersion the 0 is just a placeholder: every use of the cache below tests
      // `versioned` first.
      const uint64_t version = versioned ? options.StoreVersion() : 0;
      if (IsCLIToken(*token)) {
        const std::string hash = SHA256Hex(*token);
        if (!versioned || !known->HasCLIHash(version, hash)) {
          auto found = cli_tokens ? cli_tokens->FindByHash(c.RequestCtx(), hash)
                                  : Result<std::optional<models::CliToken>>(std::nullopt);
          if (!found) {
            LogRefusal(logger::Level::kError, c, "cli store", "Failed to look up CLI token: {}",
                       found.error().Message());
            return Refuse(c, kInvalidCLIToken);
          }
          if (!found->has_value() || !ConstantTimeEqual((*found)->TokenHash, hash)) {
            LogRefusal(logger::Level::kWarning, c, "cli", "Unknown or revoked CLI token");
            return Refuse(c, kInvalidCLIToken);
          }
          // Only hashes that were found are kept, so an unknown token is looked up again each
          // time.
          if (versioned) known->KeepCLIHash(version, hash);
        }
        TagSource(c, "cli");
        // Source tag and authenticated mark are set before Next, so that later handlers can see
        // them.
        c.MarkAuthenticated();
        c.Next();
        return;
      }
      auto key = options.Key();
      if (!key) {
        // The installation's own fault, not the token's.
        LogRefusal(logger::Level::kError, c, "key", "JWT parsing failed: {}", key.error().Message());
        return Refuse(c, kInvalidToken);
      }
      auto claims_text = VerifyJWT(*token, *key, options.Now());
      if (!claims_text) {
        LogRefusal(logger::Level::kWarning, c, "jwt", "JWT parsing failed: {}", claims_text.error().Message());
        return Refuse(c, kInvalidToken);
      }
      const auto claims = nlohmann::json::parse(*claims_text);
      if (!claims.is_object()) {
        LogRefusal(logger::Level::kWarning, c, "claims", "Invalid token claims type");
        return Refuse(c, kInvalidClaims);
      }
      const auto exp = claims.find("exp");
      if (exp == claims.end()) {
        LogRefusal(logger::Level::kWarning, c, "no exp", "No exp claim found in token");
        return Refuse(c, kMissingExpiration);
      }
      if (!exp->is_number()) {
        LogRefusal(logger::Level::kWarning, c, "exp format", "Invalid exp claim format");
        return Refuse(c, kInvalidExpiration);
      }
      // The fraction is dropped, which makes this check stricter than VerifyJWT's: with "exp"
      // 1000.9 and a time of 1000.5, VerifyJWT accepts the token, but 1000 is before 1000.5 and it
      // is refused here.
      const auto exp_seconds = static_cast<int64_t>(std::trunc(exp->get<double>()));
      const auto exp_time = std::chrono::system_clock::time_point(std::chrono::seconds(exp_seconds));
      if (exp_time < options.Now()) {
        LogRefusal(logger::Level::kWarning, c, "expired", "Token is expired: {}", exp_seconds);
        return Refuse(c, kTokenExpired);
      }
      // A good signature is not enough: a token signed earlier stops working once the record holds
      // a different one.
      std::optional<KnownTokens::Session> stored = versioned ? known->FindSession(version) : std::nullopt;
      if (!stored) {
        auto record = auth ? auth->Get(c.RequestCtx()) : Result<std::optional<models::Auth>>(std::nullopt);
        if (!record) {
          LogRefusal(logger::Level::kError, c, "auth store", "Failed to get auth record: {}", record.error().Message());
          return Refuse(c, kTokenNotFound);
        }
        stored = KnownTokens::Session{};
        if (record->has_value() && (*record)->LocalAccessToken) {
          stored->state = KnownTokens::Stored::kToken;
          stored->token_hash = SHA256Hex(*(*record)->LocalAccessToken);
        } else {
          stored->state = record->has_value() ? KnownTokens::Stored::kNoToken : KnownTokens::Stored::kNoRecord;
        }
        // Reached only after a successful read, so a store failure is never cached and the next
        // request tries again.
        if (versioned) known->KeepSession(version, *stored);
      }
      if (stored->state == KnownTokens::Stored::kNoRecord) {
        LogRefusal(logger::Level::kWarning, c, "no record", "No auth record found in database");
        return Refuse(c, kTokenNotFound);
      }
      if (stored->state == KnownTokens::Stored::kNoToken) {
        LogRefusal(logger::Level::kWarning, c, "no token", "Auth record found but LocalAccessToken is nil");
        return Refuse(c, kTokenNotFound);
      }
      // Equal hashes for equal tokens: the stored token itself is not kept.
      if (!ConstantTimeEqual(stored->token_hash, SHA256Hex(*token))) {
        LogRefusal(logger::Level::kWarning, c, "mismatch", "Token mismatch with stored token");
        return Refuse(c, kTokenNotFound);
      }
      logger::Debug(kTag, "Authentication successful for {} {}", c.Method(), c.Path());
      TagSource(c, "ui");
      c.MarkAuthenticated();
      c.Next();
    } catch (const std::exception& e) {
      logger::Error(kTag, "Middleware panicked: {}", e.what());
      c.Abort();
      // A response already streaming or hijacked gets no JSON body; the chain is only aborted.
      if (!c.Streaming() && !c.Hijacked()) {
        nlohmann::ordered_json body;
        body["error"] = "Internal server error";
        c.JSON(500, body);
      }
    } catch (...) {
      logger::Error(kTag, "Middleware panicked: {}", "unknown failure");
      c.Abort();
      if (!c.Streaming() && !c.Hijacked()) {
        nlohmann::ordered_json body;
        body["error"] = "Internal server error";
        c.JSON(500, body);
      }
    }
  };
}

LoginLimiter::LoginLimiter(size_t limit, std::chrono::seconds window, Clock clock)
    : limit_(limit), window_(window), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

// Attempts are appended in time order, so the oldest is at the front and the loop can stop at the
// first one still inside the window. One exactly `window_` old is dropped.
void LoginLimiter::Prune(std::deque<std::chrono::steady_clock::time_point>& q,
                         std::chrono::steady_clock::time_point now) {
  while (!q.empty() && now - q.front() >= window_) q.pop_front();
}

std::optional<int64_t> LoginLimiter::RetryAfterLocked(const std::string& address,
                                                      std::chrono::steady_clock::time_point now) {
  auto it = failures_.find(address);
  if (it == failures_.end()) return std::nullopt;
  Prune(it->second, now);
  if (it->second.empty()) {
    failures_.erase(it);
    return std::nullopt;
  }
  if (it->second.size() < limit_) return std::nullopt;
  // The front attempt is the next to leave. With a limit of 5, a window of 60 s and the oldest
  // attempt 12.5 s ago, 47.5 s remain, rounded up to 48 so that the caller does not come back too
  // early.
  const auto wait = window_ - (now - it->second.front());
  return std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(wait).count());
}

void LoginLimiter::CountLocked(const std::string& address, std::chrono::steady_clock::time_point now) {
  // Addresses whose attempts all left the window are forgotten, so the map
  // stays small.
  if (failures_.size() > 4096) {
    for (auto it = failures_.begin(); it != failures_.end();) {
      Prune(it->second, now);
      it = it->second.empty() ? failures_.erase(it) : std::next(it);
    }
  }
  // Creates an empty queue for an address not seen before.
  auto& q = failures_[address];
  Prune(q, now);
  q.push_back(now);
}

// Asks without counting an attempt, though expired entries of the address may be removed on the
// way.
std::optional<int64_t> LoginLimiter::RetryAfter(const std::string& address) {
  MutexLock lock(mu_);
  return RetryAfterLocked(address, clock_());
}

std::optional<int64_t> LoginLimiter::Take(const std::string& address) {
  MutexLock lock(mu_);
  const auto now = clock_();
  // A refused attempt is not counted, so retrying while blocked does not lengthen the wait.
  if (auto wait = RetryAfterLocked(address, now)) return wait;
  CountLocked(address, now);
  return std::nullopt;
}

void LoginLimiter::Succeeded(const std::string& address) {
  MutexLock lock(mu_);
  auto it = failures_.find(address);
  // The attempt may have left the window and been pruned during a slow sign-in; then there is
  // nothing to take back.
  if (it == failures_.end()) return;
  // The newest: the attempts counted before it are older, and may be failures.
  if (!it->second.empty()) it->second.pop_back();
  if (it->second.empty()) failures_.erase(it);
}

}  // namespace brisol::api::middlewares
