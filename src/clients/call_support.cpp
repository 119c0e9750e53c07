#include "clients/call_support.h"

#include "clients/middleware/http_client.h"

namespace brisol::clients::support {

Result<httpclient::Uuid> ParseUUID(std::string_view text) {
  if (auto id = httpclient::Uuid::Parse(text)) return *id;
  if (text.size() != 36) return Unexpected(Errorf("invalid UUID length: {}", text.size()));
  return Unexpected(Error("invalid UUID format"));
}

std::optional<httpclient::Uuid> RequireUUID(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return httpclient::Uuid::Parse(text);
}

std::string PresignedURLFromResponse(const std::optional<std::string>& parsed, std::string_view body) {
  if (parsed && !parsed->empty()) return *parsed;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!body.empty() && space(body.front())) body.remove_prefix(1);
  while (!body.empty() && space(body.back())) body.remove_suffix(1);
  while (!body.empty() && body.front() == '"') body.remove_prefix(1);
  while (!body.empty() && body.back() == '"') body.remove_suffix(1);
  return std::string(body);
}

Error RequestFailed(std::string_view name, Error cause) { return Wrapf(std::move(cause), "{} request failed", name); }

Error StatusFailed(std::string_view name, int status, std::string_view body) {
  return httpclient::StatusFailure(
      status, fmt::format("{} failed with status {}: {}", name, status, middleware::ErrorBodyText(body)));
}

Error TransportCause(const Error& err) { return err.Cause() != nullptr ? *err.Cause() : err; }

}  // namespace brisol::clients::support
