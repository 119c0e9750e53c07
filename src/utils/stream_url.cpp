#include "utils/stream_url.h"

#include <cctype>
#include <optional>
#include <utility>

#include "base/url.h"

namespace brisol::utils {

Result<std::string> BuildStreamURL(std::string_view stream_url, std::string_view username, std::string_view password) {
  auto u = Url::Parse(stream_url);
  if (!u) return Unexpected(u.error());
  if (u->Scheme() != "rtsp" && u->Scheme() != "rtsps") return std::string(stream_url);
  if (!username.empty() && !password.empty()) u->SetUserPassword(std::string(username), std::string(password));
  return u->String();
}

Result<std::string> TransformURL(std::string_view local, std::string_view remote) {
  if (local.empty() || remote.empty()) return std::string(local);
  auto l = Url::Parse(local);
  if (!l) return Unexpected(Wrap(l.error(), "failed to parse local URL"));
  auto r = Url::Parse(remote);
  if (!r) return Unexpected(Wrap(r.error(), "failed to parse remote URL"));
  if (l->Hostname() != r->Hostname() && !r->Port().empty()) {
    std::string host = r->Hostname();
    if (host.find(':') != std::string::npos) host = "[" + host + "]";  // IPv6 keeps its brackets
    l->SetHost(host + ":" + r->Port());
    return l->String();
  }
  return std::string(local);
}

namespace {

// Where the password of one address stands: from after the first ":" of
// its user name up to the last "@" (so a password pasted unencoded, with
// "/", "?" or "@" in it, is taken whole, as the log redaction does); none
// for an address without a password.
std::optional<std::pair<size_t, size_t>> PasswordSpan(std::string_view address) {
  const size_t sep = address.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme(address.substr(0, sep));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "rtsp" && scheme != "rtsps" && scheme != "http" && scheme != "https") return std::nullopt;
  const size_t start = sep + 3;
  size_t colon = start;
  while (colon < address.size() && std::string_view("/?#@:").find(address[colon]) == std::string_view::npos) ++colon;
  if (colon == address.size() || address[colon] != ':') return std::nullopt;
  const size_t at = address.rfind('@');
  if (at == std::string_view::npos || at < colon || colon + 1 == at) return std::nullopt;
  return std::pair{colon + 1, at};
}

}  // namespace

std::string MaskAddressPassword(std::string_view address) {
  auto span = PasswordSpan(address);
  if (!span) return std::string(address);
  std::string out(address.substr(0, span->first));
  out += kMaskedPassword;
  out += address.substr(span->second);
  return out;
}

std::string UnmaskAddressPassword(std::string_view given, std::string_view stored) {
  auto shown = PasswordSpan(given);
  if (!shown || given.substr(shown->first, shown->second - shown->first) != kMaskedPassword) {
    return std::string(given);
  }
  auto kept = PasswordSpan(stored);
  if (!kept) return std::string(given);
  std::string out(given.substr(0, shown->first));
  out += stored.substr(kept->first, kept->second - kept->first);
  out += given.substr(shown->second);
  return out;
}

std::string RedactURLCredentials(std::string_view text) { return RedactUserinfoPasswords(text); }

}  // namespace brisol::utils
