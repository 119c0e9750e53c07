/*
 * Turns what a cloud reply holds into plain values and errors for the client wrappers. On success,
 * PresignedURLFromResponse picks the address out of the reply; on a bad status, StatusFailed
 * builds the message and, for a 4xx, adds what RefusalWords finds in the same body. The functions
 * keep no state, so their order of use does not matter.
 */
#include "clients/call_support.h"

#include <nlohmann/json.hpp>

#include "base/json_limits.h"
#include "clients/errors.h"
#include "clients/middleware/http_client.h"
#include "logger/redact.h"

namespace brisol::clients::support {

Result<httpclient::Uuid> ParseUUID(std::string_view text) {
  if (auto id = httpclient::Uuid::Parse(text)) return *id;
  // The length is looked at only after the parse has failed, so it selects the wording and never
  // rejects a text by itself.
  if (text.size() != 36) return Unexpected(Errorf("invalid UUID length: {}", text.size()));
  return Unexpected(Error("invalid UUID format"));
}

std::optional<httpclient::Uuid> RequireUUID(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return httpclient::Uuid::Parse(text);
}

std::string PresignedURLFromResponse(const std::optional<std::string>& parsed, std::string_view body) {
  if (parsed && !parsed->empty()) return *parsed;
  // White space goes first: in a body ending in a quote and a newline, the quote only becomes the
  // last character once the newline is gone. White space inside the quotes stays.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!body.empty() && space(body.front())) body.remove_prefix(1);
  while (!body.empty() && space(body.back())) body.remove_suffix(1);
  while (!body.empty() && body.front() == '"') body.remove_prefix(1);
  while (!body.empty() && body.back() == '"') body.remove_suffix(1);
  return std::string(body);
}

Error RequestFailed(std::string_view name, Error cause) { return Wrapf(std::move(cause), "{} request failed", name); }

Error StatusFailed(std::string_view name, int status, std::string_view body) {
  std::string text = fmt::format("{} failed with status {}: {}", name, status, middleware::ErrorBodyText(body));
  if (status >= 400 && status < 500) return CloudRefusalError::Make(std::move(text), status, RefusalWords(body));
  return httpclient::StatusFailure(status, std::move(text));
}

std::string RefusalWords(std::string_view body) {
  constexpr size_t kMaxBytes = 300;
  if (!CheckJsonLimits(body)) return {};
  // With exceptions off, a body that is not JSON gives a discarded value, which is not an object
  // and so ends as empty words.
  const nlohmann::json j = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (!j.is_object()) return {};
  std::string words;
  for (const char* key : {"errorMessage", "detail", "title"}) {
    auto it = j.find(key);
    if (it != j.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      words = it->get<std::string>();
      break;
    }
  }
  words = logger::Redact(words);
  for (char& ch : words) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = ' ';
  }
  const size_t first = words.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  words = words.substr(first, words.find_last_not_of(' ') - first + 1);
  if (words.size() > kMaxBytes) {
    // The size check guarantees that words[300] exists. If a three-byte character fills bytes 299
    // to 301, cut steps from 300 back to 299 and the whole character is dropped.
    size_t cut = kMaxBytes;
    // Never in the middle of a character.
    while (cut > 0 && (static_cast<unsigned char>(words[cut]) & 0xC0) == 0x80) --cut;
    words.resize(cut);
  }
  return words;
}

Error TransportCause(const Error& err) { return err.Cause() != nullptr ? *err.Cause() : err; }

}  // namespace brisol::clients::support
