#include "clients/sync_client.h"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "clients/core_api/client.h"
#include "clients/httpclient/api_call.h"
#include "clients/middleware/http_client.h"
#include "clients/sync_mapping.h"

namespace brisol::clients {
namespace {

// A JSON value in the plain text form a map of arbitrary values prints
// with: text as it is, whole numbers without a fraction, lists "[a b]",
// objects "map[k:v]" with sorted keys, null "<nil>".
std::string ValueText(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "<nil>";
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: {
      const double d = v.get<double>();
      if (std::trunc(d) == d && std::fabs(d) < 1e21) return fmt::format("{:.0f}", d);
      return fmt::format("{}", d);
    }
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ' ';
        out += ValueText(v[i]);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [key, item] : v.items()) {  // nlohmann::json keeps keys sorted
        if (!first) out += ' ';
        first = false;
        out += key + ":" + ValueText(item);
      }
      return out + "]";
    }
    default:
      return v.dump();
  }
}

}  // namespace

std::string SyncError::String() const {
  const std::string message = Message.empty() ? "unknown error" : Message;
  if (!AdditionalInfo || AdditionalInfo->empty()) return fmt::format("{} (code {})", message, Code);
  std::string entries;
  for (const auto& [key, raw] : *AdditionalInfo) {  // the map keeps keys sorted
    if (!entries.empty()) entries += ", ";
    auto value = raw.text.empty() ? nlohmann::json() : nlohmann::json::parse(raw.text, nullptr, false);
    entries += key + "=" + (value.is_discarded() ? raw.text : ValueText(value));
  }
  return fmt::format("{} (code {}): {}", message, Code, entries);
}

SyncClient::SyncClient(const core_api::ClientWithResponses& client)
    : client_(std::make_shared<core_api::ClientWithResponses>(client)) {}

Result<SyncResponse> SyncClient::Sync(const Ctx& ctx, const SyncRequest& request) const {
  auto reply = client_->PostApiV2Sync(ctx, SyncRequestToDto(request));
  if (!reply) return Unexpected(Wrap(reply.error(), "sync request failed"));
  if (reply->status_code != 200) {
    return Unexpected(
        Errorf("sync failed with status {}: {}", reply->status_code, middleware::ErrorBodyText(reply->body)));
  }
  if (!httpclient::HasJsonContentType(*reply)) return Unexpected(Error("sync response missing body"));
  // Read record by record: one record the hub cannot read never costs the
  // others (or the round).
  return SyncAnswerFromJSON(reply->body);
}

}  // namespace brisol::clients
