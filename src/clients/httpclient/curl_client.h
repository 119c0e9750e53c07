// The HTTP client of the hub's cloud calls, on libcurl.
//
// TLS peers are always verified. Proxy settings of the environment are never
// read; a proxy is used only when the options name one. Redirects are followed
// (at most `max_redirects`) only to the scheme of the request, so an https
// request never continues over plain http; one that leads to another host
// (or port) takes none of the caller's headers but the plain content ones
// along, so no token ever reaches a host the request did not name. A request is bounded by its
// context (cancellation ends the transfer at once) and by the optional
// time-outs below. Transport failures read "METHOD "address": reason", the
// address without its query; the reason alone is the error's cause. Connections are kept open and reused between
// requests.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "clients/httpclient/http.h"

namespace brisol::httpclient {

struct CurlClientOptions {
  // Limit for the connection set-up (TCP and TLS); zero leaves libcurl's own.
  std::chrono::milliseconds connect_timeout{0};
  // Limit for the whole exchange; zero means none.
  std::chrono::milliseconds timeout{0};
  // Ends a transfer that moves fewer than `low_speed_limit` bytes a second
  // for `low_speed_time` (whole seconds, rounded up), waiting for the reply
  // included: a peer that accepts the connection and then goes silent
  // cannot hold the caller. Zero time means no such check.
  std::chrono::milliseconds low_speed_time{0};
  long low_speed_limit = 1;
  // Proxy for every request, for example "http://127.0.0.1:9090"; empty for
  // none.
  std::string proxy;
  // PEM file of the certificate authorities to trust in place of the
  // system's (a test cloud's own CA); empty for the system's.
  std::string ca_file;
  int max_redirects = 10;
};

// Thread-safe: each request takes an idle transfer of the pool, guarded by the pool's lock.
class CurlClient final : public HttpRequestDoer {
 public:
  explicit CurlClient(CurlClientOptions options = {});
  ~CurlClient() override;
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  Result<Response> Do(const Request& request) override;

 private:
  // One exchange without following redirects; a redirect's resolved target
  // goes to `redirect_to` when given.
  Result<Response> Exchange(const Request& request, const std::string& what, std::string* redirect_to);
  struct Pool;
  CurlClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

// A process-wide client with default options.
std::shared_ptr<HttpRequestDoer> DefaultClient();

}  // namespace brisol::httpclient
