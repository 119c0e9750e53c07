/*
 * Builds the two fixed client records and turns one WebSocket message into a list of records. Each
 * piece between separators is trimmed, checked against the JSON limits, parsed, and read member by
 * member. Decoding failures inside the loop are exceptions, caught there and returned as errors,
 * so the first bad piece also discards the records already gathered.
 */
#include "lib/ws/hub_protocol.h"

#include <cctype>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/json_limits.h"

namespace brisol::ws {
namespace {

using json = nlohmann::json;

// A record of the wrong shape.
struct Bad : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())) != 0) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())) != 0) s.remove_suffix(1);
  return s;
}

// A missing or null member gives an empty string, while a member of another type makes get throw,
// which DecodeRecords turns into a failure of the whole message.
std::string OptString(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  return it->get<std::string>();
}

}  // namespace

std::string DecoderError(std::string_view what) {
  // The parser's text goes on after the quoted input, so cutting at the marker drops that tail
  // too.
  std::string text(what);
  // nlohmann quotes what it last read; that may be a secret.
  if (const size_t pos = text.find("; last read:"); pos != std::string::npos) text.resize(pos);
  if (text.starts_with("[json.exception.")) {
    if (const size_t close = text.find("] "); close != std::string::npos) text.erase(0, close + 2);
  }
  return text;
}

std::string EncodeHandshake() { return std::string(R"({"protocol":"json","version":1})") + kRecordSeparator; }

std::string EncodePing() { return std::string(R"({"type":6})") + kRecordSeparator; }

Result<std::vector<HubRecord>> DecodeRecords(std::string_view message, std::string_view what) {
  std::vector<HubRecord> out;
  while (!message.empty()) {
    const size_t sep = message.find(kRecordSeparator);
    // With no separator left, substr takes all the rest, so a last record without its terminator
    // is decoded as well.
    std::string_view piece = Trim(message.substr(0, sep));
    message = sep == std::string_view::npos ? std::string_view{} : message.substr(sep + 1);
    if (piece.empty()) continue;
    // Whoever is at the other end may send any text: bounded before a tree
    // is built of it.
    if (auto st = CheckJsonLimits(piece); !st) {
      return Unexpected(Errorf("unmarshal {} ({} bytes): {}", what, piece.size(), st.error().Message()));
    }
    try {
      json j = json::parse(piece);
      if (!j.is_object()) throw Bad("record must be an object");
      HubRecord r;
      if (auto t = j.find("type"); t != j.end() && !t->is_null()) r.type = t->get<int>();
      r.target = OptString(j, "target");
      r.invocationId = OptString(j, "invocationId");
      r.error = OptString(j, "error");
      if (auto it = j.find("arguments"); it != j.end() && !it->is_null()) {
        if (!it->is_array()) throw Bad("arguments must be a list");
        // A string argument keeps its JSON quotes, and spacing is not kept: {"a": 1} is stored as
        // {"a":1}.
        for (const auto& a : *it) r.arguments.push_back(a.dump());
      }
      out.push_back(std::move(r));
    } catch (const json::exception& e) {
      return Unexpected(Errorf("unmarshal {} ({} bytes): {}", what, piece.size(), DecoderError(e.what())));
    } catch (const Bad& e) {
      return Unexpected(Errorf("unmarshal {} ({} bytes): {}", what, piece.size(), e.what()));
    }
  }
  return out;
}

}  // namespace brisol::ws
