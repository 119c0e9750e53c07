/*
 * Builds JSON text by appending to one string, with commas placed by Separate() from a stack of
 * open containers. A failed value is written as null and its error kept, so writing can go on to
 * the end; the caller must check Ok() before using the text. The WriteValue overloads map each
 * type to one of the writer's calls.
 */
#include "clients/httpclient/json_writer.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/encoding.h"

namespace brisol::httpclient {
namespace {}  // namespace

// Runs before each key and value. For {"a":1,"b":2}, key "a" finds no earlier item and marks the
// object, the 1 only clears after_key_, and key "b" finds the mark and adds the comma.
void JsonWriter::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_items_.empty()) {
    if (has_items_.back()) out_ += ',';
    has_items_.back() = true;
  }
}

void JsonWriter::BeginObject(std::string_view record) {
  // Must come before the push, since the comma depends on the enclosing container's entry, not the
  // new one's.
  Separate();
  out_ += '{';
  has_items_.push_back(false);
  // Pushed even when empty, so that EndObject() can pop without a check.
  records_.push_back(record);
}

void JsonWriter::EndObject() {
  out_ += '}';
  has_items_.pop_back();
  records_.pop_back();
}

void JsonWriter::BeginArray() {
  Separate();
  out_ += '[';
  has_items_.push_back(false);
}

void JsonWriter::EndArray() {
  out_ += ']';
  has_items_.pop_back();
}

void JsonWriter::Key(std::string_view key) {
  Separate();
  AppendJSONString(out_, key);
  out_ += ':';
  after_key_ = true;
  key_ = std::string(key);
}

void JsonWriter::Null() {
  Separate();
  out_ += "null";
}

void JsonWriter::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
}

void JsonWriter::Int(int64_t v) {
  Separate();
  out_ += std::to_string(v);
}

void JsonWriter::Double(double v) {
  if (!std::isfinite(v)) {
    // Null() calls Separate() itself, so this branch returns before the call below; running both
    // would add a stray comma in an array.
    Fail(fmt::format("json: unsupported value: {}", v));
    Null();
    return;
  }
  Separate();
  out_ += FormatJsonNumber(v);
}

void JsonWriter::String(std::string_view v) {
  Separate();
  AppendJSONString(out_, v);
}

void JsonWriter::Raw(std::string_view json) {
  if (json.empty()) {
    Null();
    return;
  }
  // The ordered type is used so that members keep the order of the text.
  if (!nlohmann::ordered_json::accept(json)) {
    Fail("value is not valid JSON");
    Null();
    return;
  }
  Separate();
  // Written compactly, whatever blanks the text held.
  out_ += nlohmann::ordered_json::parse(json, nullptr, false)
              .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void JsonWriter::RawUnchecked(std::string_view json) {
  Separate();
  out_ += json;
}

void JsonWriter::FailAs(std::string message) {
  if (!error_) error_ = Error(std::move(message));
}

void JsonWriter::Fail(std::string_view message) {
  if (error_) return;
  std::string where;
  std::string_view record;
  // Unnamed objects, such as maps, are skipped: a failure at key "x" of a map inside record
  // "Camera" reads "Camera.x: message".
  for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
    if (!it->empty()) {
      record = *it;
      break;
    }
  }
  if (!record.empty()) where = std::string(record);
  if (!key_.empty()) where += (where.empty() ? "" : ".") + key_;
  error_ = Error(where.empty() ? std::string(message) : where + ": " + std::string(message));
}

std::string FormatJsonNumber(double v) {
  // Enough because huge and tiny values take exponent form; 1e300 in plain digits would need 301
  // characters.
  char buf[64];
  double abs = std::fabs(v);
  bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  auto res =
      std::to_chars(buf, buf + sizeof buf, v, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string out(buf, res.ptr);
  if (exponent) {
    // "1e-07" -> "1e-7"
    size_t n = out.size();
    // to_chars writes at least two exponent digits, so only -07 to -09 carry a zero to drop;
    // "1e-10" stays, and positive exponents here start at 21.
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') out.erase(n - 2, 1);
  }
  return out;
}

void WriteValue(JsonWriter& w, const std::string& v) { w.String(v); }
void WriteValue(JsonWriter& w, bool v) { w.Bool(v); }
void WriteValue(JsonWriter& w, int32_t v) { w.Int(v); }
void WriteValue(JsonWriter& w, int64_t v) { w.Int(v); }
void WriteValue(JsonWriter& w, double v) { w.Double(v); }
void WriteValue(JsonWriter& w, const Uuid& v) { w.String(v.String()); }

void WriteValue(JsonWriter& w, const DateTime& v) {
  auto text = v.Format();
  if (!text) {
    w.Fail(text.error().Message());
    w.Null();
    return;
  }
  w.String(*text);
}

void WriteValue(JsonWriter& w, const RawJson& v) { w.Raw(v.text); }
void WriteValue(JsonWriter& w, const File& v) { w.String(EncodeBase64(v.content)); }

void WriteEmail(JsonWriter& w, const std::string& v) {
  auto address = ParseMailAddress(v);
  if (!address) {
    w.Fail("email: failed to pass regex validation");
    w.Null();
    return;
  }
  w.String(*address);
}

void WriteEmail(JsonWriter& w, const std::optional<std::string>& v) {
  if (v) {
    WriteEmail(w, *v);
  } else {
    w.Null();
  }
}

}  // namespace brisol::httpclient
