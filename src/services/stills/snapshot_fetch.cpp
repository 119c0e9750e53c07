// The camera snapshot fetch of still_frame.h on libcurl.
#include <curl/curl.h>

#include <algorithm>

#include "base/curl_cloexec.h"
#include "base/strings.h"
#include "base/url.h"
#include "services/stills/jpeg_check.h"
#include "services/stills/still_frame.h"

namespace brisol::services {

namespace {

// One GET and what it brought back.
struct Exchange {
  const Ctx* ctx = nullptr;
  // Get sets this before the transfer, because OnBody needs the handle to read the reply's status,
  // and clears it once the transfer has ended.
  CURL* easy = nullptr;
  // Headers of the latest reply (a new status line starts a new list).
  std::vector<std::string> www_authenticate;
  // Whether the latest request sent carried an Authorization header.
  bool sent_authorization = false;
  // Holds bytes of 2xx replies alone, at most kMaxSnapshotBytes + 1 of them.
  std::string body;
  int64_t discarded = 0;
  bool too_large = false;
  // The final reply's status; 0 without one.
  long status = 0;
};

long Status(CURL* easy) {
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

// curl hands over one header line per call, without a terminating zero. Returning anything but the
// full size would abort the transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  // A Digest exchange brings several replies within one transfer. Clearing here leaves the
  // challenges of the last reply, which FetchSnapshot judges.
  if (line.starts_with("HTTP/")) ex->www_authenticate.clear();
  constexpr std::string_view kName = "www-authenticate:";
  if (line.size() > kName.size() && HasPrefixFold(line, kName)) {
    std::string_view value = line.substr(kName.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // The line still carries its CRLF. After trimming both ends, a value such as Basic realm="cam"
    // starts with its scheme, as HasBasicChallenge expects.
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
      value.remove_suffix(1);
    }
    ex->www_authenticate.emplace_back(value);
  }
  return size * n;
}

// A return value below `len` makes curl stop with CURLE_WRITE_ERROR; Get recognises that stop by
// `too_large` or `discarded`.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  const long status = Status(ex->easy);
  if (status >= 200 && status <= 299) {
    // One byte past the limit is enough to know the picture is too large.
    const size_t room = static_cast<size_t>(kMaxSnapshotBytes + 1) - ex->body.size();
    // With 10485000 bytes held and 16384 arriving, room is 761: the body grows to 10485761, one
    // over the limit, and the transfer stops. The body never passes that size, so the subtraction
    // cannot wrap.
    ex->body.append(data, std::min(len, room));
    if (ex->body.size() > static_cast<size_t>(kMaxSnapshotBytes)) {
      ex->too_large = true;
      return 0;
    }
    return len;
  }
  // Anything else is drained, up to the same limit, and thrown away.
  ex->discarded += static_cast<int64_t>(len);
  return ex->discarded > kMaxSnapshotBytes ? 0 : len;
}

// Watches the request headers curl really sends, since only they show whether Digest credentials
// went out. Everything else curl reports is dropped here.
int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  if (type != CURLINFO_HEADER_OUT) return 0;
  auto* ex = static_cast<Exchange*>(user);
  std::string_view head(data, size);
  // Each request's header block arrives whole; the request line comes first.
  if (head.find(" HTTP/") != std::string_view::npos) ex->sent_authorization = false;
  for (size_t at = 0; at < head.size();) {
    size_t end = head.find('\n', at);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(at, end - at);
    constexpr std::string_view kName = "authorization:";
    if (HasPrefixFold(line, kName)) {
      ex->sent_authorization = true;
    }
    at = end + 1;
  }
  return 0;
}

// A nonzero result makes curl abort, which is how a cancelled context ends a transfer that is
// still waiting for data.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(user)->ctx->Done() ? 1 : 0;
}

enum class Auth { kNone, kDigest, kBasic };

// One GET of `url` under the fetch's limit; the transport error or none.
std::optional<Error> Get(const Ctx& ctx, const SnapshotClient& client, std::chrono::steady_clock::time_point until,
                         const std::string& url, Auth auth, const std::string& user, const std::string& password,
                         Exchange& ex) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return Error("build snapshot request: invalid snapshot URL");
  CURL* h = easy.get();
  ex.ctx = &ctx;
  ex.easy = h;
  // Both requests of a fetch share one deadline: if the first took 4 s of 10 s, the second gets 6
  // s.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  // curl reads a timeout of 0 as no timeout, so a used-up limit has to end here.
  if (left.count() <= 0) return Wrap(Error(kDeadlineExceeded), "request snapshot");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  UseCloexecSockets(h);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is left unfollowed, so a 302 comes back as the final status and FetchSnapshot
  // reports it as an error.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its timeouts, which would be unsafe with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, OnDebug);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, &ex);
  // curl calls the debug function only in verbose mode; without this line `sent_authorization`
  // would stay false.
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  // Progress reporting is off by default, and OnProgress would then not be called.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  if (!client.CAFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, client.CAFile.c_str());
  if (auth != Auth::kNone) {
    // With Digest alone, curl sends the password only as a hash answering the camera's challenge.
    // Basic sends it readable with the first request.
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, auth == Auth::kDigest ? CURLAUTH_DIGEST : CURLAUTH_BASIC);
    curl_easy_setopt(h, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, password.c_str());
  }
  const CURLcode rc = curl_easy_perform(h);
  ex.status = Status(h);
  ex.easy = nullptr;
  if (rc == CURLE_OK) return std::nullopt;
  // The size limits stopped the transfer, not the network. The caller decides from the status and
  // `too_large`, so this is no transport error.
  if (rc == CURLE_WRITE_ERROR && (ex.too_large || ex.discarded > kMaxSnapshotBytes)) return std::nullopt;
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) return Wrap(ctx.Err(), "request snapshot");
  // curl's own words name no address, so none reaches a log.
  const bool got_reply = ex.status != 0;
  if (got_reply && (rc == CURLE_RECV_ERROR || rc == CURLE_PARTIAL_FILE || rc == CURLE_OPERATION_TIMEDOUT)) {
    return Wrap(Error(curl_easy_strerror(rc)), "read snapshot");
  }
  return Wrap(Error(curl_easy_strerror(rc)), "request snapshot");
}

bool HasBasicChallenge(const std::vector<std::string>& values) {
  return std::any_of(values.begin(), values.end(), [](const std::string& v) { return HasPrefixFold(v, "Basic"); });
}

// An empty host matches nothing, so the empty result of SnapshotBasicHost rules out Basic
// altogether.
bool SameHost(std::string_view a, std::string_view b) { return !a.empty() && EqualFold(a, b); }

}  // namespace

Result<std::string> FetchSnapshot(const Ctx& ctx, const SnapshotClient& client, const std::string& snapshot_url,
                                  const std::string& username, const std::string& password,
                                  const std::string& basic_host) {
  const auto until = std::chrono::steady_clock::now() + client.Timeout;
  auto parsed = Url::Parse(snapshot_url);
  // Other schemes and a missing host are refused by the transfer itself.
  if (!parsed) return Unexpected(Error("invalid snapshot URL"));
  // Credentials never travel inside the address.
  parsed->ClearUser();
  const std::string url = parsed->String();
  const bool credentials = !username.empty() || !password.empty();

  Exchange ex;
  if (auto err = Get(ctx, client, until, url, credentials ? Auth::kDigest : Auth::kNone, username, password, ex)) {
    return Unexpected(*err);
  }
  long status = ex.status;
  // Basic is tried only if Digest never answered a challenge. A 401 after an Authorization header
  // means the login itself was refused, and repeating it in clear text would only expose the
  // password.
  if (credentials && status == 401 && !ex.sent_authorization && HasBasicChallenge(ex.www_authenticate) &&
      SameHost(parsed->Hostname(), basic_host)) {
    // A fresh record keeps the first reply's headers and counters out of the second result.
    Exchange basic;
    if (auto err = Get(ctx, client, until, url, Auth::kBasic, username, password, basic)) return Unexpected(*err);
    status = basic.status;
    ex = std::move(basic);
  }
  if (status == 401 || status == 403) {
    return Unexpected(Error(ErrSnapshotRejected, fmt::format("{} (HTTP {})", ErrSnapshotRejected.Text(), status)));
  }
  if (status < 200 || status > 299) return Unexpected(Errorf("snapshot endpoint answered HTTP {}", status));
  // This comes before the JPEG check because a body cut at the limit can still begin like a proper
  // picture.
  if (ex.too_large) return Unexpected(Errorf("snapshot is larger than {} bytes", kMaxSnapshotBytes));
  if (auto ok = CheckJPEGHeader(ex.body); !ok) return Unexpected(Wrap(ok.error(), "snapshot is not an image"));
  return std::move(ex.body);
}

}  // namespace brisol::services
