/*
 * Turns JSON text into C++ values and keeps the first reason why that failed. ParseJsonText checks
 * limits and builds the tree; each ReadValue overload then takes one node and either returns true
 * or records a failure in the shared DecodeState and returns false. DecodeState also follows the
 * record and key being read, so that a message can name the place.
 */
#include "clients/httpclient/json_reader.h"

#include <limits>

#include "base/json_limits.h"
#include "base/strings.h"

namespace brisol::httpclient {
namespace {

// Deeper nesting than this is refused, as no reply of the cloud nests so far
// and the readers recurse.
constexpr size_t kMaxRecordDepth = 1000;

// The unsigned test must come first, because is_number_integer() is true for unsigned numbers too,
// and a value above the int64 maximum would turn negative in the signed branch. For an int32,
// 3000000000 is compared with 2147483647 and refused, while -5 takes the signed branch and fits.
// Both compare in 64 bits before narrowing.
template <typename Int>
bool ReadInteger(const Json& j, Int& out, DecodeState& st, std::string_view expected) {
  if (j.is_null()) return true;
  if (j.is_number_unsigned()) {
    auto v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
      return st.Fail(fmt::format("number {} overflows {}", v, expected));
    }
    out = static_cast<Int>(v);
    return true;
  }
  if (j.is_number_integer()) {
    auto v = j.get<int64_t>();
    if (v < static_cast<int64_t>(std::numeric_limits<Int>::min()) ||
        v > static_cast<int64_t>(std::numeric_limits<Int>::max())) {
      return st.Fail(fmt::format("number {} overflows {}", v, expected));
    }
    out = static_cast<Int>(v);
    return true;
  }
  // A number written with a fraction or an exponent is parsed as a float, so 1.0 and 1e3 are
  // refused just as 1.5 is.
  if (j.is_number_float()) return st.Fail(fmt::format("number {} is not a whole number ({})", j.dump(), expected));
  return st.Mismatch(j, expected);
}

}  // namespace

// Returns false in every case, so a reader can end with "return st.Fail(...)". Only the innermost
// record is named: record "User" with key "id" gives "User.id: message", and with neither set the
// message stands alone. Later failures are dropped, as the first one is the cause.
bool DecodeState::Fail(std::string_view message) {
  if (!error_) {
    std::string where;
    if (!records_.empty()) where = std::string(records_.back());
    if (!key_.empty()) where += (where.empty() ? "" : ".") + std::string(key_);
    error_ = Error(where.empty() ? std::string(message) : where + ": " + std::string(message));
  }
  return false;
}

bool DecodeState::FailAs(std::string message) {
  if (!error_) error_ = Error(std::move(message));
  return false;
}

bool DecodeState::Mismatch(const Json& j, std::string_view expected) {
  return Fail(fmt::format("cannot read {} as {}", JsonTypeName(j), expected));
}

// Nothing is pushed on failure, so LeaveRecord() belongs only to a call that returned true;
// otherwise it would pop the enclosing record. The name is kept as a view and must outlive the
// record's reading.
bool DecodeState::EnterRecord(std::string_view record) {
  if (records_.size() >= kMaxRecordDepth) return Fail("records nested too deeply");
  records_.push_back(record);
  // Without this the outer record's key would appear behind the inner record's name.
  key_ = {};
  return true;
}

// Two passes let an exact match win wherever it stands: with keys "ID" and "id", the key "id"
// gives 1, although "ID" at 0 already matches without case.
int FindMember(std::span<const std::string_view> keys, std::string_view key) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    if (EqualFold(keys[i], key)) return static_cast<int>(i);
  }
  return -1;
}

std::string_view JsonTypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::null:
      return "null";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

bool ReadValue(const Json& j, std::string& out, DecodeState& st) {
  if (j.is_null()) return true;
  if (!j.is_string()) return st.Mismatch(j, "a string");
  out = j.get_ref<const std::string&>();
  return true;
}

bool ReadValue(const Json& j, bool& out, DecodeState& st) {
  if (j.is_null()) return true;
  if (!j.is_boolean()) return st.Mismatch(j, "a bool");
  out = j.get<bool>();
  return true;
}

bool ReadValue(const Json& j, int32_t& out, DecodeState& st) { return ReadInteger(j, out, st, "an int32"); }
bool ReadValue(const Json& j, int64_t& out, DecodeState& st) { return ReadInteger(j, out, st, "an int64"); }

// Whole numbers are accepted too; beyond 2^53 they may be rounded to the nearest double.
bool ReadValue(const Json& j, double& out, DecodeState& st) {
  if (j.is_null()) return true;
  if (!j.is_number()) return st.Mismatch(j, "a number");
  out = j.get<double>();
  return true;
}

// The text is parsed into a local first, so an invalid UUID leaves `out` as it was.
bool ReadValue(const Json& j, Uuid& out, DecodeState& st) {
  if (j.is_null()) return true;
  if (!j.is_string()) return st.Mismatch(j, "a UUID string");
  auto id = Uuid::Parse(j.get_ref<const std::string&>());
  if (!id) return st.Fail(fmt::format("invalid UUID {}", GoQuote(j.get_ref<const std::string&>())));
  out = *id;
  return true;
}

bool ReadValue(const Json& j, DateTime& out, DecodeState& st) {
  if (j.is_null()) return true;
  if (!j.is_string()) return st.Mismatch(j, "an RFC 3339 time string");
  auto t = DateTime::Parse(j.get_ref<const std::string&>());
  if (!t) return st.Fail(fmt::format("invalid RFC 3339 time {}", GoQuote(j.get_ref<const std::string&>())));
  out = *t;
  return true;
}

// Unlike the readers above, null overwrites `out`, with empty text, which JsonWriter::Raw() writes
// as null again. Other values are serialised anew, so the blanks of the source are gone.
bool ReadValue(const Json& j, RawJson& out, DecodeState&) {
  out.text = j.is_null() ? std::string() : j.dump();
  return true;
}

bool ReadValue(const Json& j, File& out, DecodeState& st) {
  if (j.is_null()) return true;
  if (!j.is_string()) return st.Mismatch(j, "a Base64 string");
  auto bytes = DecodeBase64(j.get_ref<const std::string&>());
  if (!bytes) return st.Fail("illegal Base64 data");
  out.content = std::move(*bytes);
  return true;
}

bool ReadEmail(const Json& j, std::string& out, DecodeState& st) {
  if (j.is_null()) return true;
  if (!j.is_string()) return st.Mismatch(j, "a string");
  auto address = ParseMailAddress(j.get_ref<const std::string&>());
  if (!address) return st.Fail("email: failed to pass regex validation");
  out = std::move(*address);
  return true;
}

// The optional is filled before the address is read, so after a failure it holds a string instead
// of being absent; use it only when true is returned.
bool ReadEmail(const Json& j, std::optional<std::string>& out, DecodeState& st) {
  if (j.is_null()) {
    out.reset();
    return true;
  }
  return ReadEmail(j, out.emplace(), st);
}

Status ParseJsonText(std::string_view text, Json& out) {
  // A cloud answer is checked before a tree is built of it.
  if (auto st = CheckJsonLimits(text, kCloudAnswerLimits); !st) return Unexpected(Wrap(st.error(), "invalid JSON"));
  try {
    // A parse error throws before the assignment, so `out` keeps its old value on failure.
    out = Json::parse(text);
    return {};
  } catch (const std::exception& e) {
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    std::string_view what = e.what();
    if (what.starts_with("[json.exception.")) {
      if (size_t close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    // The parser quotes the text it read last, which may be a token or a
    // password of the body; errors reach logs and callers without it.
    if (size_t quoted = what.find("; last read: "); quoted != std::string_view::npos) what = what.substr(0, quoted);
    return Unexpected(Errorf("invalid JSON: {}", what));
  }
}

Status DecodeUuidText(std::string_view text, Uuid& out) {
  Json j;
  if (auto st = ParseJsonText(text, j); !st) return st;
  DecodeState state;
  // ReadValue() takes null as success and leaves `out` alone, so null has to be caught before it
  // is called.
  bool ok = j.is_null() ? state.Mismatch(j, "a UUID string") : ReadValue(j, out, state);
  // Each false result above has passed through Fail(), so an error is there to be read.
  if (!ok) return Unexpected(*state.Failure());
  return {};
}

}  // namespace brisol::httpclient
