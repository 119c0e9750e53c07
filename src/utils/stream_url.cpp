#include "utils/stream_url.h"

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

std::string RedactURLCredentials(std::string_view text) { return RedactUserinfoPasswords(text); }

}  // namespace brisol::utils
