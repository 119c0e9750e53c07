/*
 * Sends SOAP requests to one camera through a single libcurl handle. Create sets up libcurl,
 * builds the client and runs Connect, which learns the clock offset and the media service URL that
 * later calls depend on. The Get methods only choose URL, action and body; Post takes the lock and
 * repeats a request once when Digest is first asked for, and Perform builds the envelope and makes
 * the transfer. A failed transfer comes back as an error, while an HTTP answer of whatever status
 * comes back as a reply for the caller to judge.
 */
#include "lib/onvif/device_client.h"

#include <curl/curl.h>

#include <mutex>
#include <optional>

#include "base/curl_cloexec.h"
#include "base/gotext.h"
#include "base/thread_annotations.h"
#include "base/url.h"
#include "lib/onvif/soap.h"

namespace brisol::onvif {
namespace {

// Runs the process-wide libcurl setup once, however many clients are created and from whichever
// threads, and before the first curl_easy_init.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl may deliver one body in several pieces, so each is appended. Returning another number
// than size * n would make libcurl fail the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A non-zero return makes curl_easy_perform stop with an error, which Perform then reports as the
// context's own error.
int Abort(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Ctx*>(ctx)->Done() ? 1 : 0;
}

class CurlDeviceClient : public DeviceClient {
 public:
  // Members are initialised in declaration order, so host_port_ must stay declared before
  // device_url_, and device_url_ before media_url_. The media URL starts as the device URL and
  // stays so unless Connect learns a usable one.
  CurlDeviceClient(std::string host_port, std::string username, std::string password, ClientOptions options)
      : host_port_(std::move(host_port)),
        username_(std::move(username)),
        password_(std::move(password)),
        options_(std::move(options)),
        device_url_("http://" + host_port_ + std::string(kDeviceServicePath)),
        media_url_(device_url_),
        curl_(curl_easy_init()) {}
  ~CurlDeviceClient() override {
    if (curl_ != nullptr) curl_easy_cleanup(curl_);
  }

  // The clock is asked first because the GetCapabilities token is already dated with offset_.
  // Failing to read the clock is tolerated; failing to get the capabilities ends Create.
  Status Connect() {
    // The camera's clock dates every token; a camera that does not tell it
    // is taken to run on ours.
    if (auto reply = Post(device_url_, "GetSystemDateAndTime",
                          fmt::format(R"(<GetSystemDateAndTime xmlns="{}"/>)", kDeviceNamespace), false);
        reply && reply->Status == 200) {
      // Two checks: the reply decoded, and it carried a valid UTC time. Otherwise offset_ stays 0.
      if (auto t = DecodeSystemDateAndTime(reply->Body); t && *t) {
        // Camera minus ours: a camera at 12:05:00 while we are at 12:00:30 gives +270 s. The cast
        // cuts fractions of a second towards zero.
        offset_ = std::chrono::duration_cast<std::chrono::seconds>(**t - std::chrono::system_clock::now());
      }
    }
    auto reply =
        Post(device_url_, "GetCapabilities",
             fmt::format(R"(<GetCapabilities xmlns="{}"><Category>All</Category></GetCapabilities>)", kDeviceNamespace),
             true);
    if (!reply || reply->Status != 200) {
      std::string text = fmt::format("camera is not available at {} or it does not support ONVIF services", host_port_);
      if (!reply) return Unexpected(Error(kErrNoAnswer, std::move(text)));
      return Unexpected(Error(kErrRefused, std::move(text)));
    }
    // The camera names its services by its own idea of its address; we keep
    // the path and reach them where we reached the camera.
    if (auto xaddr = DecodeMediaXAddr(reply->Body); xaddr && !xaddr->empty()) {
      // An address that does not parse or has another scheme is ignored, which leaves media calls
      // going to the device service URL.
      if (auto u = Url::Parse(*xaddr); u && (u->Scheme() == "http" || u->Scheme() == "https")) {
        // Perform allows plain http only, so an https address is rewritten as well. User info is
        // dropped because the URL is quoted in Perform's error texts.
        u->SetScheme("http");
        u->SetHost(host_port_);
        u->ClearUser();
        media_url_ = u->String();
      }
    }
    return Ok();
  }

  Result<HttpReply> GetDeviceInformation() override {
    return Post(device_url_, "GetDeviceInformation",
                fmt::format(R"(<GetDeviceInformation xmlns="{}"/>)", kDeviceNamespace), true);
  }
  Result<HttpReply> GetProfiles() override {
    return Post(media_url_, "GetProfiles", fmt::format(R"(<GetProfiles xmlns="{}"/>)", kMediaNamespace), true);
  }
  Result<HttpReply> GetStreamUri(std::string_view profile_token) override {
    // The token is escaped because BuildEnvelope inserts the body as it is; a bare ampersand in it
    // would make the request malformed XML.
    return Post(media_url_, "GetStreamUri",
                fmt::format(R"(<GetStreamUri xmlns="{}"><StreamSetup>)"
                            R"(<Stream xmlns="http://www.onvif.org/ver10/schema">RTP-Unicast</Stream>)"
                            R"(<Transport xmlns="http://www.onvif.org/ver10/schema">)"
                            R"(<Protocol>RTSP</Protocol></Transport></StreamSetup>)"
                            R"(<ProfileToken>{}</ProfileToken></GetStreamUri>)",
                            kMediaNamespace, XmlEscape(profile_token)),
                true);
  }
  Result<HttpReply> GetSnapshotUri(std::string_view profile_token) override {
    return Post(media_url_, "GetSnapshotUri",
                fmt::format(R"(<GetSnapshotUri xmlns="{}"><ProfileToken>{}</ProfileToken></GetSnapshotUri>)",
                            kMediaNamespace, XmlEscape(profile_token)),
                true);
  }
  // Needs no lock: the offset does not change once Connect has returned.
  std::chrono::seconds ClockOffset() const override { return offset_; }

  bool Ready() const { return curl_ != nullptr; }

 private:
  // Holds the lock over both attempts, so a second caller waits for the whole exchange.
  // `signed_in` governs the UsernameToken only; the Digest retry depends on the 401 and on having
  // a user name.
  Result<HttpReply> Post(const std::string& url, std::string_view action, const std::string& body, bool signed_in) {
    MutexLock lock(mu_);
    auto reply = Perform(url, action, body, signed_in);
    // A camera that wants HTTP Digest says so with a 401; from then on every
    // request offers Digest (never Basic) when challenged.
    if (reply && reply->Status == 401 && !digest_ && !username_.empty()) {
      // Set before the repeat, so Perform offers Digest this time, and a second 401 is returned to
      // the caller instead of looping. The repeat builds a new envelope, with a fresh nonce and
      // time when it carries a token.
      digest_ = true;
      reply = Perform(url, action, body, signed_in);
    }
    return reply;
  }

  Result<HttpReply> Perform(const std::string& url, std::string_view action, const std::string& body, bool signed_in)
      REQUIRES(mu_) {
    std::optional<UsernameToken> token;
    if (signed_in && !username_.empty()) {
      // Adding offset_ turns our time into the camera's, as the camera compares Created with its
      // own clock.
      token = NewUsernameToken(username_, password_, std::chrono::system_clock::now() + offset_);
    }
    const std::string envelope = BuildEnvelope(body, token);
    const bool media = action == "GetProfiles" || action == "GetStreamUri" || action == "GetSnapshotUri";
    const std::string content_type = fmt::format(R"(Content-Type: application/soap+xml; charset=utf-8; action="{}/{}")",
                                                 media ? kMediaNamespace : kDeviceNamespace, action);

    // Clears the options of the previous request but keeps open connections for reuse. Whatever a
    // request needs must therefore be set again below, Digest credentials included.
    curl_easy_reset(curl_);
    HttpReply reply;
    curl_slist* headers = curl_slist_append(nullptr, content_type.c_str());
    // A header name with nothing after the colon tells libcurl to leave that header out, so a
    // larger POST does not wait for a "100 Continue" answer.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    UseCloexecSockets(curl_);
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps only the pointer, so `envelope` must live until curl_easy_perform returns. The
    // same holds for the `headers` list.
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, envelope.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(envelope.size()));
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply.Body);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.Timeout.count()));
    // Keeps libcurl from using signals for timeouts, which would be unsuitable in a process with
    // several threads.
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    // A redirect is handed back with its 3xx status, which Connect treats like other non-200
    // answers.
    curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 0L);
    // The asterisk matches all hosts, so proxy settings from the environment do not apply.
    curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, Abort);
    curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, &options_.Context);
    // Progress callbacks are off by default; without this line Abort would not be called and an
    // ended context could not stop a transfer.
    curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
    // libcurl answers the server's challenge within the one curl_easy_perform, so both round trips
    // share the one timeout.
    if (digest_) {
      curl_easy_setopt(curl_, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_DIGEST));
      curl_easy_setopt(curl_, CURLOPT_USERNAME, username_.c_str());
      curl_easy_setopt(curl_, CURLOPT_PASSWORD, password_.c_str());
    }
    CURLcode rc = curl_easy_perform(curl_);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) {
      // The context is looked at first, so a cancelled request reports the cancellation and not
      // libcurl's text for an aborted callback.
      if (options_.Context.Done()) return Unexpected(options_.Context.Err());
      return Unexpected(Errorf("Post {}: {}", GoQuote(url), curl_easy_strerror(rc)));
    }
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.Status);
    return reply;
  }

  // One request at a time on the handle.
  Mutex mu_;
  const std::string host_port_;
  const std::string username_;
  const std::string password_;
  ClientOptions options_;
  const std::string device_url_;
  // Set by Connect, before Create hands the client out; read-only afterwards.
  std::string media_url_;
  // Added to our clock when a token is dated; positive when the camera is ahead.
  std::chrono::seconds offset_{0};
  // Once true it stays true for the life of the client, which saves later requests the failed
  // first attempt.
  bool digest_ GUARDED_BY(mu_) = false;
  // Owned by the client and freed in the destructor; null when curl_easy_init failed, which Create
  // checks through Ready before any request.
  CURL* curl_ PT_GUARDED_BY(mu_);
};

}  // namespace

Result<std::unique_ptr<DeviceClient>> DeviceClient::Create(const std::string& host_port, const std::string& username,
                                                           const std::string& password, ClientOptions options) {
  GlobalInit();
  auto client = std::make_unique<CurlDeviceClient>(host_port, username, password, std::move(options));
  if (!client->Ready()) return Unexpected(Error("onvif: cannot make an HTTP client"));
  if (auto s = client->Connect(); !s) return Unexpected(s.error());
  return std::unique_ptr<DeviceClient>(std::move(client));
}

}  // namespace brisol::onvif
