/*
 * Rewrites camera addresses and decides when a login may travel with them. The masking functions
 * find the password with WrittenPassword and cut the original text around it, so the rest of the
 * address keeps its exact spelling. SameEndpoint compares places, and SameLogin adds the user
 * name; the functions that restore or drop a stored password rest on these two. Nothing here keeps
 * state between calls.
 */
#include "utils/stream_url.h"

#include <cctype>
#include <optional>
#include <utility>

#include "base/strings.h"
#include "base/url.h"

namespace brisol::utils {

Result<std::string> BuildStreamURL(std::string_view stream_url, std::string_view username, std::string_view password) {
  auto u = Url::Parse(stream_url);
  if (!u) return Unexpected(u.error());
  if (u->Scheme() != "rtsp" && u->Scheme() != "rtsps") return std::string(stream_url);
  // Both parts are needed: with only one given, the address keeps whatever user information it
  // had.
  if (!username.empty() && !password.empty()) u->SetUserPassword(std::string(username), std::string(password));
  return u->String();
}

Result<std::string> TransformURL(std::string_view local, std::string_view remote) {
  if (local.empty() || remote.empty()) return std::string(local);
  auto l = Url::Parse(local);
  if (!l) return Unexpected(Wrap(l.error(), "failed to parse local URL"));
  auto r = Url::Parse(remote);
  if (!r) return Unexpected(Wrap(r.error(), "failed to parse remote URL"));
  // Only host and port move; scheme, path and user information stay those of `local`. A local
  // cam:554 reached through gate:8554 becomes gate:8554. With equal hosts the local port stays,
  // even if the remote one differs.
  if (l->Hostname() != r->Hostname() && !r->Port().empty()) {
    std::string host = r->Hostname();
    if (host.find(':') != std::string::npos) host = "[" + host + "]";  // IPv6 keeps its brackets
    l->SetHost(host + ":" + r->Port());
    return l->String();
  }
  return std::string(local);
}

namespace {

// The port a connection to `u` goes to.
std::string EffectivePort(const Url& u) {
  if (std::string port = u.Port(); !port.empty()) return port;
  static constexpr std::pair<std::string_view, std::string_view> kDefaults[] = {
      {"rtsp", "554"}, {"rtsps", "322"}, {"http", "80"}, {"https", "443"}};
  for (const auto& [scheme, port] : kDefaults) {
    if (u.Scheme() == scheme) return std::string(port);
  }
  // An unknown scheme without a port yields an empty string, so two such addresses of the same
  // scheme and host still compare equal.
  return "";
}

// Where an address's password stands in its text, when it has one.
std::optional<std::string_view> WrittenPassword(std::string_view address) {
  auto parts = SplitAddress(address);
  if (!parts || !parts->password || parts->password->empty()) return std::nullopt;
  return parts->password;
}

}  // namespace

bool SameEndpoint(std::string_view a, std::string_view b) {
  auto x = Url::Parse(a);
  auto y = Url::Parse(b);
  return x && y && !x->Host().empty() && x->Scheme() == y->Scheme() && EqualFold(x->Hostname(), y->Hostname()) &&
         EffectivePort(*x) == EffectivePort(*y);
}

std::string MaskAddressPassword(std::string_view address) {
  auto password = WrittenPassword(address);
  if (!password) return std::string(address);
  const auto at = static_cast<size_t>(password->data() - address.data());
  std::string out(address.substr(0, at));
  out += kMaskedPassword;
  out += address.substr(at + password->size());
  return out;
}

namespace {

// Whether addresses `a` and `b` name the same scheme, host, port and user.
bool SameLogin(std::string_view a, std::string_view b) {
  auto x = Url::Parse(a);
  auto y = Url::Parse(b);
  // User names must match exactly, while SameEndpoint ignores case in the host name.
  return x && y && SameEndpoint(a, b) && x->Username() == y->Username();
}

// `address` with `password` (a view into it), written in its place, or left
// out with its ":" when `put` is empty.
std::string ReplacePassword(std::string_view address, std::string_view password, std::string_view put) {
  const auto at = static_cast<size_t>(password.data() - address.data());
  std::string out(address.substr(0, put.empty() ? at - 1 : at));
  out += put;
  out += address.substr(at + password.size());
  return out;
}

}  // namespace

bool MovesLogin(std::string_view from, std::string_view to) {
  // Equal texts are checked first because SameEndpoint is false for an address it cannot parse,
  // even against itself. A changed user name alone is no move.
  return !to.empty() && to != from && !SameEndpoint(from, to);
}

std::string UnmaskAddressPassword(std::string_view given, std::string_view stored) {
  auto shown = WrittenPassword(given);
  auto kept = WrittenPassword(stored);
  if (!shown || *shown != kMaskedPassword || !kept) return std::string(given);
  return ReplacePassword(given, *shown, SameLogin(given, stored) ? *kept : std::string_view());
}

std::string WithoutCarriedPassword(std::string_view given, std::string_view stored) {
  auto shown = WrittenPassword(given);
  auto kept = WrittenPassword(stored);
  if (!shown || !kept || *shown != *kept || SameLogin(given, stored)) return std::string(given);
  return ReplacePassword(given, *shown, {});
}

std::string RedactURLCredentials(std::string_view text) { return RedactUserinfoPasswords(text); }

std::string RedactCredentials(std::string_view text, std::string_view password) {
  std::string out = RedactURLCredentials(text);
  // An empty search text matches at every position, so the loop below would insert forever.
  if (password.empty()) return out;
  constexpr std::string_view kHidden = "REDACTED";
  for (const std::string& written : {std::string(password), QueryEscape(password)}) {
    // The search resumes behind the inserted word; otherwise a password such as "RED" would be
    // found again inside its own replacement, without end.
    for (size_t at = out.find(written); at != std::string::npos; at = out.find(written, at + kHidden.size())) {
      out.replace(at, written.size(), kHidden);
    }
  }
  return out;
}

}  // namespace brisol::utils
