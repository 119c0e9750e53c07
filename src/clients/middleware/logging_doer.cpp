/*
 * Wraps another client and logs the request before the call and the reply after it. Query
 * parameters are turned into JSON and take the same path as bodies: redaction, an attempt to
 * parse, then an indented or a shortened line. The request and the response themselves pass
 * through unchanged.
 */
#include "clients/middleware/logging_doer.h"

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_limits.h"
#include "base/url.h"
#include "logger/logger.h"
#include "logger/redact.h"

namespace brisol::middleware {
namespace {

constexpr std::string_view kTag = "http_request";
constexpr size_t kMaxTextBodyBytes = 1000;

// Redacted, then indented when it is JSON; error bodies are capped.
void LogBody(std::string_view label, std::string_view body, bool error_reply) {
  // Leaves early so that redaction and parsing cost nothing when debug lines are off.
  if (!logger::Enabled(logger::Level::kDebug)) return;
  std::string text = logger::Redact(body);
  // The limits are checked before parsing, and the parser is told not to throw: text that is over
  // the limits or malformed becomes a discarded value and is logged as plain text below.
  auto json = CheckJsonLimits(text, kCloudAnswerLimits)
                  ? nlohmann::ordered_json::parse(text, nullptr, false)
                  : nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
  if (!json.is_discarded()) {
    // The replace handler keeps dump from throwing on invalid UTF-8.
    std::string indented = json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    if (error_reply) indented = Truncated(indented, kMaxBodyTextBytes);
    logger::Debug(kTag, "{}: {}", label, indented);
    return;
  }
  logger::Debug(kTag, "{}: {}", label, Truncated(text, kMaxTextBodyBytes));
}

void LogQuery(const Url& url) {
  if (url.RawQuery().empty() || !logger::Enabled(logger::Level::kDebug)) return;
  std::map<std::string, std::vector<std::string>> params;
  // Collects repeated names under one key: "a=1&a=2" is logged as {"a": ["1", "2"]}.
  for (auto& [name, value] : ParseQuery(url.RawQuery())) params[name].push_back(value);
  LogBody("Request params", nlohmann::json(params).dump(), false);
}

}  // namespace

Result<httpclient::Response> LoggingDoer::Do(const httpclient::Request& request) {
  logger::Info(kTag, "API Request: {} {}", request.method,
               logger::Redact(RedactUserinfoPasswords(request.url.String())));
  LogQuery(request.url);
  if (request.body) LogBody("Request body", *request.body, false);

  auto response = inner_->Do(request);
  if (!response) return response;

  // Logs the path without the query.
  logger::Info(kTag, "API Response: {} {} -> {} {}", request.method, request.url.EscapedPath(), response->status_code,
               httpclient::StatusText(response->status_code));
  if (!response->body.empty()) LogBody("Response body", response->body, response->status_code >= 400);
  return response;
}

std::shared_ptr<LoggingDoer> NewLoggingDoer(std::shared_ptr<httpclient::HttpRequestDoer> inner) {
  return std::make_shared<LoggingDoer>(std::move(inner));
}

std::shared_ptr<LoggingDoer> NewLoggingHTTPDoer(const HTTPClientOptions& options) {
  return NewLoggingDoer(NewHTTPClient(options));
}

}  // namespace brisol::middleware
