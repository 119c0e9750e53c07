/*
 * Builds the curl transport from the options and shortens reply bodies for error texts and log
 * lines.
 */
#include "clients/middleware/http_client.h"

#include "clients/httpclient/curl_client.h"
#include "logger/logger.h"
#include "logger/redact.h"

namespace brisol::middleware {

std::shared_ptr<httpclient::HttpRequestDoer> NewHTTPClient(const HTTPClientOptions& options) {
  httpclient::CurlClientOptions curl{
      .connect_timeout = options.ConnectTimeout,
      .timeout = options.OverallTimeout,
      .low_speed_time = options.LowSpeedTime,
      .low_speed_limit = options.LowSpeedBytesPerSecond,
      .ca_file = options.CAFile,
  };
  if (options.ProxymanEnabled) {
    // The address is passed on only when the switch is on, so a filled-in ProxyAddress has no
    // effect by itself.
    curl.proxy = options.ProxyAddress;
    logger::Warning("http_request",
                    "Proxy switch on: every cloud API request goes through the debugging proxy at {}; TLS "
                    "certificates are still verified, so the proxy's authority must be in the trusted CA file",
                    options.ProxyAddress);
  }
  return std::make_shared<httpclient::CurlClient>(std::move(curl));
}

std::string Truncated(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  // Looks at the first byte to be dropped and steps back while it continues a character: "aé" cut
  // to 2 bytes becomes "a". The marker comes on top of max.
  size_t cut = max;
  // Do not end inside a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "... (truncated)";
}

// Redaction runs before the cut, so Redact sees the whole body.
std::string ErrorBodyText(std::string_view body) { return Truncated(logger::Redact(body), kMaxBodyTextBytes); }

}  // namespace brisol::middleware
