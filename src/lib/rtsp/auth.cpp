/*
 * Implements both ends of RTSP Basic and Digest authentication. The server side issues challenges
 * and recomputes the digest a client should have sent; the client side turns a challenge into an
 * Authenticator that then produces a header value for each request. Both sides read headers
 * through the same parameter parser and build digests from the same two hashes, one over the
 * credentials and realm, one over the method and address. The Authenticator keeps the nonce and
 * its use count between requests, so it has to stay with the connection's challenge.
 */
#include "lib/rtsp/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>

#include "base/strings.h"
#include "base/uuid.h"
#include "lib/rtp/base64.h"

namespace brisol::rtsp {

namespace {

// Returns the digest as hex text, 32 characters for MD5 and 64 for SHA-256. Digest authentication
// feeds this text, not the raw bytes, into the next hash.
std::string HashHex(std::string_view data, bool sha256) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, sha256 ? EVP_sha256() : EVP_md5(), nullptr);
  return rtp::HexEncode(std::span<const uint8_t>(md, len));
}

// Compares secrets without leaking where they first differ.
bool SecretEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::vector<std::string> ServerChallenges(const ServerCredentials& creds, std::string_view nonce) {
  std::vector<std::string> out;
  // No qop is offered here, so a client normally answers with the shorter digest form;
  // VerifyAuthorization accepts the qop=auth form as well.
  out.push_back("Digest realm=\"" + creds.realm + "\", nonce=\"" + std::string(nonce) + "\", algorithm=MD5");
  if (creds.allow_basic) out.push_back("Basic realm=\"" + creds.realm + "\"");
  return out;
}

bool VerifyAuthorization(const ServerCredentials& creds, std::string_view nonce, std::string_view method,
                         std::string_view request_url, std::string_view authorization) {
  std::string scheme;
  auto params = ParseAuthParams(authorization, scheme);
  if (scheme == "basic") {
    if (!creds.allow_basic) return false;
    // Works on the raw header because the parsed parameters are of no use for Basic: the parser
    // lower-cases names and splits at '=', which would spoil case-sensitive Base64 and its
    // padding.
    std::string_view rest = authorization;
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    rest.remove_prefix(std::min(rest.size(), size_t{5}));  // "Basic"
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
    auto decoded = Base64Decode(rest);
    if (!decoded) return false;
    return SecretEqual(*decoded, creds.user + ":" + creds.password);
  }
  if (scheme != "digest") return false;
  auto get = [&](std::string_view key) -> std::string {
    for (auto& [k, v] : params) {
      if (k == key) return v;
    }
    return {};
  };
  const std::string algorithm = ToLower(get("algorithm"));
  // A missing algorithm means MD5, the one the server's challenge names.
  if (!algorithm.empty() && algorithm != "md5") return false;
  if (get("username") != creds.user || get("realm") != creds.realm) return false;
  // Ties the answer to the nonce the caller passes in; a digest made for another nonce is refused
  // before any hashing.
  if (!SecretEqual(get("nonce"), nonce)) return false;
  // The digest covers the address the client names; it must be this
  // request's, or an answer to one request would open every other address.
  if (get("uri") != request_url) return false;
  const std::string ha1 = HashHex(creds.user + ":" + creds.realm + ":" + creds.password, false);
  const std::string ha2 = HashHex(std::string(method) + ":" + std::string(request_url), false);
  std::string expected;
  const std::string qop = ToLower(get("qop"));
  if (qop == "auth") {
    const std::string nc = get("nc");
    const std::string cnonce = get("cnonce");
    // Both values go into the hash below, and qop=auth requires the client to send them.
    if (nc.empty() || cnonce.empty()) return false;
    expected = HashHex(ha1 + ":" + std::string(nonce) + ":" + nc + ":" + cnonce + ":auth:" + ha2, false);
  } else if (qop.empty()) {
    expected = HashHex(ha1 + ":" + std::string(nonce) + ":" + ha2, false);
  } else {
    return false;
  }
  return SecretEqual(ToLower(get("response")), expected);
}

// Splits a header into its scheme and parameters, keeping their order and any duplicates. The
// header Digest realm="a, b", nonce=xyz gives scheme "digest" and the pairs realm/"a, b" and
// nonce/"xyz": a comma inside quotes belongs to the value, one outside ends it.
std::vector<std::pair<std::string, std::string>> ParseAuthParams(std::string_view h, std::string& scheme) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  while (i < h.size() && h[i] == ' ') i++;
  size_t s = i;
  while (i < h.size() && h[i] != ' ') i++;
  scheme = ToLower(h.substr(s, i - s));
  while (i < h.size()) {
    while (i < h.size() && (h[i] == ' ' || h[i] == ',')) i++;
    size_t ks = i;
    while (i < h.size() && h[i] != '=' && h[i] != ',') i++;
    std::string key = ToLower(h.substr(ks, i - ks));
    while (!key.empty() && key.back() == ' ') key.pop_back();
    // A word without '=' is dropped; the next round skips the comma it stopped at.
    if (i >= h.size() || h[i] != '=') continue;
    i++;
    while (i < h.size() && h[i] == ' ') i++;
    std::string value;
    if (i < h.size() && h[i] == '"') {
      i++;
      while (i < h.size() && h[i] != '"') {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value.
        if (h[i] == '\\' && i + 1 < h.size()) i++;
        value += h[i++];
      }
      // Steps over the closing quote. If the quote was never closed, i ends one past the size,
      // which the bounds tests treat as the end.
      i++;
    } else {
      size_t vs = i;
      while (i < h.size() && h[i] != ',') i++;
      value = std::string(h.substr(vs, i - vs));
      while (!value.empty() && value.back() == ' ') value.pop_back();
    }
    if (!key.empty()) out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

// Builds one candidate per challenge and keeps at most one Basic and one Digest. Digest wins
// whatever the order of the headers, and the first Digest stays unless a later one brings SHA-256
// where it had MD5.
Result<Authenticator> Authenticator::FromChallenges(const std::vector<std::string_view>& challenges,
                                                    const std::string& user, const std::string& password,
                                                    bool allow_basic) {
  std::optional<Authenticator> basic;
  std::optional<Authenticator> digest;
  for (std::string_view c : challenges) {
    std::string scheme;
    auto params = ParseAuthParams(c, scheme);
    Authenticator a;
    a.user_ = user;
    a.password_ = password;
    for (auto& [k, v] : params) {
      if (k == "realm")
        a.realm_ = v;
      else if (k == "nonce")
        a.nonce_ = v;
      else if (k == "opaque")
        a.opaque_ = v;
      else if (k == "algorithm")
        a.algorithm_ = v;
      else if (k == "qop") {
        // qop may be a list: "auth, auth-int" is split at the commas and stripped of spaces, and
        // the entry "auth" sets the flag.
        std::string q = ToLower(v);
        for (size_t p = 0; p < q.size();) {
          size_t comma = q.find(',', p);
          std::string item = q.substr(p, comma == std::string::npos ? std::string::npos : comma - p);
          item.erase(std::remove(item.begin(), item.end(), ' '), item.end());
          if (item == "auth") a.qop_auth_ = true;
          p = comma == std::string::npos ? q.size() : comma + 1;
        }
      }
    }
    if (scheme == "basic") {
      a.scheme_ = Scheme::kBasic;
      basic = a;
    } else if (scheme == "digest") {
      // A Digest challenge without a nonce, or with an unsupported algorithm, is skipped rather
      // than treated as an error, so another challenge can still be used.
      if (a.nonce_.empty()) continue;
      std::string alg = ToLower(a.algorithm_);
      if (!alg.empty() && alg != "md5" && alg != "sha-256") continue;
      a.sha256_ = alg == "sha-256";
      a.scheme_ = Scheme::kDigest;
      // Prefer SHA-256 when the server offers both.
      if (!digest || (a.sha256_ && !digest->sha256_)) digest = a;
    }
  }
  if (digest) return *digest;
  if (basic && allow_basic) return *basic;
  // Tells a Basic offer refused by the caller's setting apart from having no usable offer at all.
  if (basic) return Unexpected(Error("the server asks for Basic authentication, which is not sent to this address"));
  return Unexpected(Error("no supported authentication method offered"));
}

// The method and address must be exactly those of the request line, since the server hashes its
// own view of them. With qop=auth each call uses up one nonce count, so call it once per request
// sent.
std::string Authenticator::Authorize(std::string_view method, std::string_view url) {
  if (scheme_ == Scheme::kBasic) {
    std::string cred = user_ + ":" + password_;
    return "Basic " +
           rtp::Base64Encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(cred.data()), cred.size()));
  }
  const std::string ha1 = HashHex(user_ + ":" + realm_ + ":" + password_, sha256_);
  const std::string ha2 = HashHex(std::string(method) + ":" + std::string(url), sha256_);
  std::string out = "Digest username=\"" + user_ + "\", realm=\"" + realm_ + "\", nonce=\"" + nonce_ + "\", uri=\"" +
                    std::string(url) + "\"";
  if (qop_auth_) {
    uint8_t rnd[8];
    SecureRandom(rnd, sizeof rnd);
    const std::string cnonce = rtp::HexEncode(rnd);
    char nc[9];
    // The count is eight hex digits, starting at 00000001 for each new Authenticator; the ninth
    // byte holds the terminator. The same text must go into both the hash and the header.
    std::snprintf(nc, sizeof nc, "%08x", ++nc_);
    const std::string response = HashHex(ha1 + ":" + nonce_ + ":" + nc + ":" + cnonce + ":auth:" + ha2, sha256_);
    out += ", response=\"" + response + "\", qop=auth, nc=" + nc + ", cnonce=\"" + cnonce + "\"";
  } else {
    // The older form without qop: neither count nor client nonce, so the same request gives the
    // same response for as long as the nonce stays.
    out += ", response=\"" + HashHex(ha1 + ":" + nonce_ + ":" + ha2, sha256_) + "\"";
  }
  // The opaque value and algorithm are echoed back as the challenge gave them, and left out if it
  // had none.
  if (!opaque_.empty()) out += ", opaque=\"" + opaque_ + "\"";
  if (!algorithm_.empty()) out += ", algorithm=" + algorithm_;
  return out;
}

}  // namespace brisol::rtsp
