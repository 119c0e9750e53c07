// Reads the cloud APIs' JSON into records. Included only by .cpp files: it
// pulls in nlohmann-json.
//
// The rules: members are matched by key, an exact match first, else one that
// ignores letter case; keys a record does not have are ignored; null leaves an
// optional member absent and a plain member as it was; a value of the wrong
// JSON type, an integer that is not whole or does not fit, an invalid UUID,
// time or e-mail address fails the whole reading.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "clients/httpclient/wire_types.h"

namespace brisol::httpclient {

// Objects keep their members in document order, so that of two members that
// match one key the later one wins.
using Json = nlohmann::ordered_json;

// Thread: the decoding caller's, for one reply.
class DecodeState {
 public:
  // In reply bodies, members of an open-ended record that cannot be kept are
  // skipped rather than failing the reply.
  bool lenient_extras = false;

  // Keeps the first failure, prefixed with the record and member being read.
  bool Fail(std::string_view message);
  // Keeps the first failure with exactly this message.
  bool FailAs(std::string message);
  // "cannot read <JSON type> into <record>.<key> (<expected>)"
  bool Mismatch(const Json& j, std::string_view expected);
  std::optional<Error>& Failure() { return error_; }

  // Entered around each record; fails beyond a nesting depth no real reply
  // reaches.
  bool EnterRecord(std::string_view record);
  void LeaveRecord() {
    records_.pop_back();
    key_ = {};
  }
  void SetKey(std::string_view key) { key_ = key; }

 private:
  std::vector<std::string_view> records_;
  std::string_view key_;
  std::optional<Error> error_;
};

// Index of the member whose key equals `key`, else the first whose key equals
// it ignoring ASCII letter case, else -1.
int FindMember(std::span<const std::string_view> keys, std::string_view key);

// "object", "array", "string", "number", "bool", "null"
std::string_view JsonTypeName(const Json& j);

bool ReadValue(const Json& j, std::string& out, DecodeState& st);
bool ReadValue(const Json& j, bool& out, DecodeState& st);
bool ReadValue(const Json& j, int32_t& out, DecodeState& st);
bool ReadValue(const Json& j, int64_t& out, DecodeState& st);
bool ReadValue(const Json& j, double& out, DecodeState& st);
bool ReadValue(const Json& j, Uuid& out, DecodeState& st);
bool ReadValue(const Json& j, DateTime& out, DecodeState& st);
bool ReadValue(const Json& j, RawJson& out, DecodeState& st);
// A JSON string of Base64 text.
bool ReadValue(const Json& j, File& out, DecodeState& st);
// An e-mail address member; the bare address is kept.
bool ReadEmail(const Json& j, std::string& out, DecodeState& st);
bool ReadEmail(const Json& j, std::optional<std::string>& out, DecodeState& st);

template <typename T>
bool ReadValue(const Json& j, std::optional<T>& out, DecodeState& st) {
  if (j.is_null()) {
    out.reset();
    return true;
  }
  return ReadValue(j, out.emplace(), st);
}

template <typename T>
bool ReadValue(const Json& j, Box<T>& out, DecodeState& st) {
  if (j.is_null()) {
    out.reset();
    return true;
  }
  return ReadValue(j, out.emplace(), st);
}

template <typename T>
bool ReadValue(const Json& j, std::vector<T>& out, DecodeState& st) {
  if (j.is_null()) return true;
  if (!j.is_array()) return st.Mismatch(j, "an array");
  out.clear();
  out.reserve(j.size());
  for (const auto& item : j) {
    if (!ReadValue(item, out.emplace_back(), st)) return false;
  }
  return true;
}

template <typename T>
bool ReadValue(const Json& j, std::map<std::string, T>& out, DecodeState& st) {
  if (j.is_null()) return true;
  if (!j.is_object()) return st.Mismatch(j, "an object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    T item{};
    if (!ReadValue(it.value(), item, st)) return false;
    out[it.key()] = std::move(item);
  }
  return true;
}

// Parses `text` and reads it into `out`; a JSON null leaves `out` as it is.
Status ParseJsonText(std::string_view text, Json& out);

template <typename T>
Status DecodeJsonText(std::string_view text, T& out, bool lenient_extras) {
  Json j;
  if (auto st = ParseJsonText(text, j); !st) return st;
  DecodeState state;
  state.lenient_extras = lenient_extras;
  try {
    if (!ReadValue(j, out, state)) {
      return Unexpected(state.Failure() ? *state.Failure() : Error("invalid JSON value"));
    }
  } catch (const std::exception& e) {
    return Unexpected(Errorf("reading JSON failed: {}", e.what()));
  }
  return {};
}

// A reply body that is one UUID (the id of something new). Null, which as a
// member means "absent", is refused here: read as the nil UUID it would pass
// for an id the service never sent.
Status DecodeUuidText(std::string_view text, Uuid& out);

}  // namespace brisol::httpclient
