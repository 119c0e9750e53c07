/*
 * Runs one blocking HTTP GET on libcurl and hands status, length and body pieces to the caller's
 * handlers. Fetch checks the address, sets up a fresh handle and performs the transfer; libcurl
 * calls back into OnBody and OnProgress with a Transfer that lives on Fetch's stack. Callbacks can
 * only tell libcurl to stop, so the Transfer keeps a handler's error until Fetch returns it.
 */
#include "services/updater/fetch.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>

#include "base/curl_cloexec.h"
#include "base/gotext.h"
#include "base/url.h"

namespace brisol::updater {
namespace {

// call_once makes concurrent first fetches wait until libcurl is set up; it is never torn down
// here.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The address as it may appear in an error: no query (signatures), no
// password.
std::string Shown(std::string_view url) {
  auto parsed = Url::Parse(url);
  // Text that does not parse may still hold a query or a password, so it is cut at "?" and
  // redacted as plain text.
  if (!parsed) return RedactUserinfoPasswords(url.substr(0, url.find('?')));
  parsed->SetRawQuery("");
  return RedactUserinfoPasswords(parsed->String());
}

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

struct Transfer {
  const Ctx* ctx = nullptr;
  const FetchHandlers* handlers = nullptr;
  CURL* easy = nullptr;
  bool replied = false;
  std::optional<Error> failure;

  // Reports the final status and length to OnReply once, before the first body piece or after the
  // transfer when there was no body. False means the handler refused and failure holds its error.
  bool Reply() {
    if (replied) return true;
    replied = true;
    long status = 0;
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (handlers->OnReply) {
      if (auto s = handlers->OnReply(static_cast<int>(status), static_cast<int64_t>(length)); !s) {
        failure = s.error();
        return false;
      }
    }
    return true;
  }
};

// Returning anything but size * count makes libcurl abort the transfer, so 0 stands for a refusal.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->Reply()) return 0;
  if (t->handlers->OnData) {
    if (auto s = t->handlers->OnData(std::string_view(data, size * count)); !s) {
      t->failure = s.error();
      return 0;
    }
  }
  return size * count;
}

// libcurl also calls this while no data moves, so an ended context stops a stalled transfer;
// nonzero aborts.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

}  // namespace

Status CheckUpdateURL(std::string_view url, bool allow_loopback_http) {
  auto parsed = Url::Parse(url);
  if (parsed && parsed->Scheme() == "https" && !parsed->Host().empty()) return Ok();
  if (parsed && parsed->Scheme() == "http" && allow_loopback_http && IsLoopbackHost(parsed->Hostname())) return Ok();
  return Unexpected(Errorf("refusing update address {}: only https is allowed", GoQuote(Shown(url))));
}

// An HTTP error status is no failure here: a 404 returns Ok unless OnReply refuses it.
Status Fetch(const Ctx& ctx, const HTTPOptions& options, const std::string& url,
             const std::vector<std::string>& headers, const FetchHandlers& handlers) {
  const std::string what = "GET " + GoQuote(Shown(url));
  // Only the first address passes this check; redirect targets are held to https by the redirect
  // protocols set below.
  if (auto allowed = CheckUpdateURL(url, options.AllowLoopbackHTTP); !allowed) return allowed;
  if (ctx.Done()) return Unexpected(Wrap(ctx.Err(), what));
  GlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return Unexpected(Wrap(Error("cannot create a transfer"), what));
  curl_slist* list = nullptr;
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  // libcurl keeps only a pointer to the list, so it must live until the transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list_guard(list, &curl_slist_free_all);

  Transfer transfer{.ctx = &ctx, .handlers = &handlers, .easy = easy.get()};
  char error_text[CURL_ERROR_SIZE] = {0};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  UseCloexecSockets(e);
  // Keeps libcurl from using signals for its timeouts, which would disturb other threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, options.AllowLoopbackHTTP ? "http,https" : "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.CAFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options.CAFile.c_str());
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  if (options.ConnectTimeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.ConnectTimeout.count()));
  }
  if (options.Timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.Timeout.count()));
  if (options.LowSpeedTime.count() > 0) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Rounded up to whole seconds: 1500 ms gives 2, and 1 ms gives 1 rather than 0, which would
    // switch the limit off.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>((options.LowSpeedTime.count() + 999) / 1000));
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  // Progress is off by default, and OnProgress would then never be called.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &transfer);

  CURLcode rc = curl_easy_perform(e);
  // The order matters: a refusing handler and an ended context both show up in rc as a mere abort,
  // so their own errors are looked at first.
  if (transfer.failure) return Unexpected(*transfer.failure);
  if (ctx.Done()) return Unexpected(Wrap(ctx.Err(), what));
  if (rc != CURLE_OK) {
    std::string reason = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
    return Unexpected(Wrap(Error(reason), what));
  }
  // A reply without a body reaches no body callback.
  if (!transfer.Reply()) return Unexpected(*transfer.failure);
  return Ok();
}

}  // namespace brisol::updater
