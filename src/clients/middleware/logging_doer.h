// LoggingDoer: writes every cloud request and reply to the log (tag
// "http_request") with secrets redacted, and sends it on the wrapped client.
//
//   Info  "API Request: POST https://cloud/api/v2/sync"        (address through Redact)
//   Debug "Request params: {...}"                              (query as JSON, through Redact)
//   Debug "Request body: {...}"                                (through Redact)
//   Info  "API Response: POST /api/v2/sync -> 200 OK"
//   Debug "Response body: {...}"
//
// Bodies that are JSON after redaction are logged indented (two blanks) and
// whole, except the bodies of error replies (status 400 and above), which
// are cut to kMaxBodyTextBytes; other text is cut to 1000 bytes. Header
// values are never logged. A transport failure is returned as it is,
// without a line. Logging never fails a request.
#pragma once

#include <memory>

#include "clients/httpclient/http.h"
#include "clients/middleware/http_client.h"

namespace brisol::middleware {

// Thread-safe: no state but the transport under it, which serves many threads.
class LoggingDoer final : public httpclient::HttpRequestDoer {
 public:
  explicit LoggingDoer(std::shared_ptr<httpclient::HttpRequestDoer> inner) : inner_(std::move(inner)) {}

  Result<httpclient::Response> Do(const httpclient::Request& request) override;

 private:
  std::shared_ptr<httpclient::HttpRequestDoer> inner_;
};

std::shared_ptr<LoggingDoer> NewLoggingDoer(std::shared_ptr<httpclient::HttpRequestDoer> inner);
// A LoggingDoer over NewHTTPClient(options).
std::shared_ptr<LoggingDoer> NewLoggingHTTPDoer(const HTTPClientOptions& options);

// The transport of the refresh-only core client: the shared LoggingDoer and
// nothing else, so the refresh call itself is never refreshed.
// Thread-safe: no state but the LoggingDoer under it.
class RefreshOnlyDoer final : public httpclient::HttpRequestDoer {
 public:
  explicit RefreshOnlyDoer(std::shared_ptr<LoggingDoer> inner) : inner_(std::move(inner)) {}
  Result<httpclient::Response> Do(const httpclient::Request& request) override { return inner_->Do(request); }

 private:
  std::shared_ptr<LoggingDoer> inner_;
};

}  // namespace brisol::middleware
