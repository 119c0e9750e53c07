// The HTTP client that every cloud chain shares, and the text of a reply
// body as it may appear in an error or a log line.
//
//   auto http = middleware::NewHTTPClient({.ProxymanEnabled = cfg.ProxymanEnabled, .CAFile = ca});
//
// Certificates are always verified (a test cloud's authority is trusted
// through `CAFile`, never by turning verification off). The environment's
// proxy variables are not read. There is no overall time-out, because
// uploads can be large; a request is bounded by its context, by the connect
// time-out and by the low-speed abort, so a peer that accepts and then goes
// silent cannot hold a sync round, a job or shutdown.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "clients/httpclient/http.h"

namespace brisol::middleware {

struct HTTPClientOptions {
  // Send every request through the HTTP debugging proxy at ProxyAddress.
  bool ProxymanEnabled = false;
  std::string ProxyAddress = "http://127.0.0.1:9090";
  // PEM file of further authorities to trust in place of the system's; empty
  // for the system's.
  std::string CAFile;
  // TCP and TLS set-up.
  std::chrono::milliseconds ConnectTimeout = std::chrono::seconds(10);
  // A transfer moving fewer than LowSpeedBytesPerSecond for this long (the
  // wait for the reply included) ends with an error.
  std::chrono::milliseconds LowSpeedTime = std::chrono::seconds(30);
  long LowSpeedBytesPerSecond = 1;
  // Limit for the whole exchange; zero (the cloud chains' value) means none.
  std::chrono::milliseconds OverallTimeout{0};
};

// A client with these settings. With the proxy switch on it logs a warning
// naming the proxy (tag "http_request").
std::shared_ptr<httpclient::HttpRequestDoer> NewHTTPClient(const HTTPClientOptions& options);

// The most bytes of a reply body that an error text or an error reply's log
// line carries.
inline constexpr size_t kMaxBodyTextBytes = 4096;

// A reply body for an error text: redacted (sensitive JSON members, signed
// address parameters, signature elements of XML errors), then cut to
// kMaxBodyTextBytes with "... (truncated)".
std::string ErrorBodyText(std::string_view body);

// `text` cut to `max` bytes (at a UTF-8 character boundary) followed by
// "... (truncated)"; unchanged when it is not longer.
std::string Truncated(std::string_view text, size_t max);

}  // namespace brisol::middleware
