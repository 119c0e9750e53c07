#include "clients/httpclient/curl_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <istream>
#include <mutex>
#include <optional>
#include <vector>

#include "base/cloexec.h"
#include "base/curl_cloexec.h"
#include "base/gotext.h"
#include "base/strings.h"
#include "base/thread_annotations.h"

namespace brisol::httpclient {
namespace {

constexpr size_t kMaxIdleHandles = 8;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if (c == '\r' || c == '\n' || c == 0) return false;
  }
  return true;
}

// A header line as curl hands it over: blanks around it, its CRLF after it.
std::string_view TrimHeaderLine(std::string_view s) { return TrimRight(TrimLeft(s, " \t"), " \t\r\n"); }

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The reader of a streamed request body.
struct BodyReader {
  std::istream* in = nullptr;
  int64_t left = 0;
  std::optional<std::string> failure;
};

size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  auto* reader = static_cast<BodyReader*>(user);
  const size_t want = static_cast<size_t>(std::min<int64_t>(reader->left, static_cast<int64_t>(size * count)));
  if (want == 0) return 0;
  reader->in->read(buffer, static_cast<std::streamsize>(want));
  const auto got = static_cast<size_t>(reader->in->gcount());
  if (got == 0) {
    reader->failure = reader->in->bad() ? "reading the request body failed" : "the request body ended early";
    return CURL_READFUNC_ABORT;
  }
  reader->left -= static_cast<int64_t>(got);
  return got;
}

struct HeaderState {
  Response* response;
  std::string last_name;
};

// Called once per header line of every reply received, redirects and interim
// replies included; a status line starts a new reply.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<HeaderState*>(user);
  Response& rsp = *state->response;
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    rsp.header = Header();
    state->last_name.clear();
    size_t sp = line.find(' ');
    rsp.proto = std::string(line.substr(0, sp));
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    size_t sp2 = rest.find(' ');
    std::string_view reason = sp2 == std::string_view::npos ? std::string_view() : TrimHeaderLine(rest.substr(sp2 + 1));
    rsp.status = std::string(rest.substr(0, sp2));
    if (!reason.empty()) rsp.status += " " + std::string(reason);
  } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // An obsolete folded line continues the previous field.
    if (!state->last_name.empty()) {
      auto* values = rsp.header.Values(state->last_name);
      if (values != nullptr && !values->empty()) {
        std::string joined = values->back() + " " + std::string(TrimHeaderLine(line));
        std::vector<std::string> copy = *values;
        copy.back() = std::move(joined);
        rsp.header.Del(state->last_name);
        for (auto& v : copy) rsp.header.Add(state->last_name, std::move(v));
      }
    }
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    state->last_name = std::string(TrimHeaderLine(line.substr(0, colon)));
    rsp.header.Add(state->last_name, std::string(TrimHeaderLine(line.substr(colon + 1))));
  }
  return size * count;
}

struct CurlList {
  curl_slist* list = nullptr;
  ~CurlList() { curl_slist_free_all(list); }
  bool Append(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

// Lets the context's end wake a transfer that waits on the network; cleared
// before the multi handle goes back to the pool.
struct Waker {
  explicit Waker(CURLM* m) : multi(m) {}
  Mutex mu;
  CURLM* multi GUARDED_BY(mu);
  void Wake() {
    MutexLock lock(mu);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
  void Clear() {
    MutexLock lock(mu);
    multi = nullptr;
  }
};

// Adds the request's header fields to `headers`; refuses a field that cannot
// be sent as it is.
Status AppendHeaders(const Header& header, CurlList& headers) {
  for (const auto& [name, values] : header.Fields()) {
    if (!ValidHeaderName(name)) return Unexpected(Errorf("invalid header field name {}", GoQuote(name)));
    for (const std::string& value : values) {
      if (!ValidHeaderValue(value)) return Unexpected(Errorf("invalid header field value for {}", GoQuote(name)));
      // "Name;" is libcurl's way of sending a field with an empty value.
      std::string field = name;
      if (value.empty()) {
        field += ';';
      } else {
        field.append(": ").append(value);
      }
      if (!headers.Append(field)) return Unexpected(Error("out of memory"));
    }
  }
  // Leave out what libcurl would add on its own: a default content type for
  // bodies, "Accept: */*" and "Expect: 100-continue".
  if (!header.Has("Content-Type")) headers.Append("Content-Type:");
  if (!header.Has("Accept")) headers.Append("Accept:");
  if (!header.Has("Expect")) headers.Append("Expect:");
  return Ok();
}

// How the transfer connects: protocols, TLS checks, proxy, time-outs, the
// shared caches.
void SetConnectionOptions(CURL* easy, const CurlClientOptions& options, CURLSH* share, bool decode_gzip) {
  UseCloexecSockets(easy);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file.c_str());
  // An empty proxy also keeps libcurl from reading the proxy variables.
  curl_easy_setopt(easy, CURLOPT_PROXY, options.proxy.c_str());
  if (options.connect_timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  }
  if (options.timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  }
  if (options.low_speed_time.count() > 0) {
    const long seconds = static_cast<long>((options.low_speed_time.count() + 999) / 1000);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, std::max(options.low_speed_limit, 1L));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, seconds);
  }
  if (decode_gzip) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  if (share != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, share);
}

// The request's method and body; a streamed body is read through `reader`.
Status SetMethodAndBody(CURL* easy, const Request& request, BodyReader& reader) {
  const std::string& method = request.method;
  // POST, PUT and PATCH always carry a body ("Content-Length: 0" when empty);
  // other methods only when the request has one.
  const bool send_body = request.body.has_value() || method == "POST" || method == "PUT" || method == "PATCH";
  if (request.body_stream != nullptr) {
    if (request.body_length < 0) return Unexpected(Error("negative body length"));
    // Read piece by piece as libcurl sends; only its upload buffer is held.
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body_length));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &OnRead);
    curl_easy_setopt(easy, CURLOPT_READDATA, &reader);
    if (method != "PUT") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (send_body) {
    // libcurl reads the bytes in place during the transfer; the request
    // outlives it.
    static constexpr char kNoBytes[] = "";
    const char* data = request.body ? request.body->data() : kNoBytes;
    size_t size = request.body ? request.body->size() : 0;
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, data);
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  return Ok();
}

// Fills in the status of a finished transfer and the target of a redirect
// (when asked for); a body libcurl decompressed loses its encoding and
// length fields.
void ReadStatus(CURL* easy, Response& response, bool decoded_gzip, std::string* redirect_to) {
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  if (redirect_to != nullptr) {
    // The Location of a redirect, resolved against the request's address.
    char* target = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target != nullptr) {
      *redirect_to = target;
    }
  }
  response.status_code = static_cast<int>(code);
  // Without a reason phrase (HTTP/2) the status reads like "200 OK" anyway.
  if (response.status.find(' ') == std::string::npos) {
    response.status = std::to_string(code);
    if (auto text = StatusText(response.status_code); !text.empty()) response.status += " " + std::string(text);
  }
  if (decoded_gzip && response.header.Get("Content-Encoding") == "gzip") {
    response.header.Del("Content-Encoding");
    response.header.Del("Content-Length");
  }
}

// "POST "https://host/path"": the address without its query, which may hold
// signatures, and with any password hidden.
std::string DescribeRequest(const Request& request) {
  Url url = request.url;
  url.SetRawQuery("");
  return fmt::format("{} {}", request.method, GoQuote(RedactUserinfoPasswords(url.String())));
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The fields a request keeps when a redirect leads to another host: none
// that could carry a credential (Authorization, cookies, the cloud's token
// header, or any other the caller added).
bool KeptAcrossHosts(std::string_view canonical_name) {
  static constexpr std::string_view kKept[] = {"Accept",       "Accept-Encoding",  "Accept-Language",
                                               "Content-Type", "Content-Encoding", "User-Agent"};
  return std::find(std::begin(kKept), std::end(kKept), canonical_name) != std::end(kKept);
}

std::string EffectivePort(const Url& url) {
  std::string port = url.Port();
  if (port.empty()) port = url.Scheme() == "https" ? "443" : "80";
  return port;
}

bool SameHost(const Url& a, const Url& b) {
  std::string ha = a.Hostname(), hb = b.Hostname();
  for (auto* h : {&ha, &hb}) {
    for (char& ch : *h) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  return ha == hb && EffectivePort(a) == EffectivePort(b);
}

// The request a redirect asks for, as browsers and Go's client make it:
// 303 (and 301 or 302 after a POST) becomes a GET without a body; 307 and
// 308 repeat the method and the body. None for a streamed body, which
// cannot be sent again.
std::optional<Request> FollowRedirect(const Request& from, int status, Url target) {
  Request next = from;
  const bool to_get = status == 303 ? from.method != "HEAD" : (status == 301 || status == 302) && from.method == "POST";
  if (to_get) {
    next.method = "GET";
    next.body.reset();
    next.body_stream = nullptr;
    next.body_length = 0;
    next.header.Del("Content-Type");
    next.header.Del("Content-Length");
    next.header.Del("Content-Encoding");
  } else if (from.body_stream != nullptr) {
    return std::nullopt;
  }
  if (!SameHost(from.url, target)) {
    std::vector<std::string> dropped;
    for (const auto& [name, values] : next.header.Fields()) {
      if (!KeptAcrossHosts(name)) dropped.push_back(name);
    }
    for (const auto& name : dropped) next.header.Del(name);
  }
  next.url = std::move(target);
  return next;
}

}  // namespace

struct CurlClient::Pool {
  Mutex mu;
  std::vector<CURLM*> idle GUARDED_BY(mu);
  CURLSH* share = nullptr;
  // libcurl's locks of the data the handles share, taken and released by
  // its callbacks below.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Pool() {
    share = curl_share_init();
    if (share != nullptr) {
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::Lock);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::Unlock);
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }
  ~Pool() {
    for (CURLM* m : idle) curl_multi_cleanup(m);
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<size_t>(data)].unlock();
  }

  // A multi handle keeps its own cache of open connections, so each one is
  // used by one request at a time and reused by later ones.
  CURLM* Take() {
    {
      MutexLock lock(mu);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    CURLM* m = curl_multi_init();
    // The handle's wake-up socket pair is made without close-on-exec, out of
    // our reach, and lives as long as the handle waits in the pool.
    SetCloseOnExecFrom(3);
    return m;
  }
  void Give(CURLM* m) {
    MutexLock lock(mu);
    if (idle.size() < kMaxIdleHandles) {
      idle.push_back(m);
      return;
    }
    curl_multi_cleanup(m);
  }

  // Runs the transfer on a multi handle of the pool until it ends (its
  // result) or `ctx` does.
  Result<CURLcode> Run(CURL* easy, const Ctx& ctx) {
    CURLM* multi = Take();
    if (multi == nullptr) return Unexpected(Error("cannot create a transfer"));
    curl_multi_add_handle(multi, easy);
    auto waker = std::make_shared<Waker>(multi);
    CtxRegistration on_done = ctx.OnDone([waker] { waker->Wake(); });
    Result<CURLcode> result = Drive(multi, easy, ctx);
    on_done.Reset();
    waker->Clear();
    curl_multi_remove_handle(multi, easy);
    Give(multi);
    return result;
  }

  static Result<CURLcode> Drive(CURLM* multi, CURL* easy, const Ctx& ctx) {
    while (true) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) return Unexpected(Error(curl_multi_strerror(mc)));
      int queued = 0;
      std::optional<CURLcode> result;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
      }
      if (result) return *result;
      if (ctx.Done()) return Unexpected(ctx.Err());
      mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) return Unexpected(Error(curl_multi_strerror(mc)));
    }
  }
};

CurlClient::CurlClient(CurlClientOptions options) : options_(std::move(options)) {
  GlobalInit();
  pool_ = std::make_unique<Pool>();
}

CurlClient::~CurlClient() = default;

Result<Response> CurlClient::Do(const Request& request) {
  const std::string what = DescribeRequest(request);
  // Redirects are followed here rather than by libcurl, which would send
  // the caller's headers (tokens among them) to whatever host one names.
  const Request* current = &request;
  std::optional<Request> next;
  for (int hops = 0;; ++hops) {
    std::string location;
    auto rsp = Exchange(*current, what, options_.max_redirects > 0 ? &location : nullptr);
    if (!rsp || location.empty() || !IsRedirect(rsp->status_code)) return rsp;
    if (hops >= options_.max_redirects) {
      return Unexpected(Wrap(Errorf("stopped after {} redirects", options_.max_redirects), what));
    }
    auto target = Url::Parse(location);
    if (!target) return Unexpected(Wrap(target.error(), what));
    if (target->Scheme() != current->url.Scheme()) {
      Url shown = *target;
      shown.SetRawQuery("");
      return Unexpected(
          Wrap(Errorf("redirect to another scheme refused ({})", RedactUserinfoPasswords(shown.String())), what));
    }
    auto followed = FollowRedirect(*current, rsp->status_code, std::move(*target));
    // A streamed body cannot be sent again: the caller gets the redirect.
    if (!followed) return rsp;
    next = std::move(*followed);
    current = &*next;
  }
}

Result<Response> CurlClient::Exchange(const Request& request, const std::string& what, std::string* redirect_to) {
  const std::string& scheme = request.url.Scheme();
  if (scheme != "http" && scheme != "https") {
    return Unexpected(Wrap(Errorf("unsupported protocol scheme {}", GoQuote(scheme)), what));
  }
  if (request.url.Host().empty()) return Unexpected(Wrap(Error("http: no Host in request URL"), what));
  if (request.ctx.Done()) return Unexpected(Wrap(request.ctx.Err(), what));

  CurlList headers;
  if (auto st = AppendHeaders(request.header, headers); !st) return Unexpected(Wrap(st.error(), what));
  const bool decode_gzip = !request.header.Has("Accept-Encoding");

  CURL* easy = curl_easy_init();
  if (easy == nullptr) return Unexpected(Wrap(Error("cannot create a transfer"), what));
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy_guard(easy, &curl_easy_cleanup);

  Response response;
  HeaderState header_state{&response, {}};
  char error_text[CURL_ERROR_SIZE] = {0};
  const std::string url_text = request.url.String();
  curl_easy_setopt(easy, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
  SetConnectionOptions(easy, options_, pool_->share, decode_gzip);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &header_state);
  BodyReader reader{request.body_stream, request.body_length, std::nullopt};
  if (auto st = SetMethodAndBody(easy, request, reader); !st) return Unexpected(Wrap(st.error(), what));

  auto result = pool_->Run(easy, request.ctx);
  if (!result) return Unexpected(Wrap(result.error(), what));
  if (reader.failure) return Unexpected(Wrap(Error(*reader.failure), what));
  if (*result != CURLE_OK) {
    std::string detail = error_text[0] != 0 ? std::string(error_text) : std::string(curl_easy_strerror(*result));
    return Unexpected(Wrap(Error(kNetworkError, detail), what));
  }
  ReadStatus(easy, response, decode_gzip, redirect_to);
  return response;
}

std::shared_ptr<HttpRequestDoer> DefaultClient() {
  static const std::shared_ptr<HttpRequestDoer> client = std::make_shared<CurlClient>();
  return client;
}

}  // namespace brisol::httpclient
