// Writes the cloud APIs' JSON: compact, members in the order the record
// writer gives them, numbers in their shortest exact form.
//
// The generated record writers call WriteValue() for each member; the first
// failure (a number JSON cannot hold, an invalid e-mail address, a time out
// of range) is kept with the record and member it happened in, and the text
// is then discarded by the caller.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "clients/httpclient/wire_types.h"

namespace brisol::httpclient {

// Thread: the encoding caller's, for one body.
class JsonWriter {
 public:
  // Objects; the record name, when given, names failures inside it.
  void BeginObject(std::string_view record = {});
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);

  void Null();
  void Bool(bool v);
  void Int(int64_t v);
  void Double(double v);
  void String(std::string_view v);
  // A value that is already JSON text; it is checked, not trusted.
  void Raw(std::string_view json);
  // A value this writer produced itself.
  void RawUnchecked(std::string_view json);

  // Keeps the first failure, prefixed with the record and member being
  // written ("ResetPasswordDto.email: <message>").
  void Fail(std::string_view message);
  // Keeps the first failure with exactly this message.
  void FailAs(std::string message);
  bool Ok() const { return !error_.has_value(); }
  const std::optional<Error>& Failure() const { return error_; }

  // The text written so far.
  std::string Take() { return std::move(out_); }

 private:
  void Separate();

  std::string out_;
  // One entry per open object or array: whether a value was written in it.
  std::vector<bool> has_items_;
  std::vector<std::string_view> records_;
  std::string key_;
  bool after_key_ = false;
  std::optional<Error> error_;
};

// Go-compatible number text: shortest form that reads back exactly, plain
// digits between 1e-6 and 1e21, else exponent form ("1e-7", "1.5e+21").
std::string FormatJsonNumber(double v);

void WriteValue(JsonWriter& w, const std::string& v);
void WriteValue(JsonWriter& w, bool v);
void WriteValue(JsonWriter& w, int32_t v);
void WriteValue(JsonWriter& w, int64_t v);
void WriteValue(JsonWriter& w, double v);
void WriteValue(JsonWriter& w, const Uuid& v);
void WriteValue(JsonWriter& w, const DateTime& v);
void WriteValue(JsonWriter& w, const RawJson& v);
// Base64 text of the file's bytes.
void WriteValue(JsonWriter& w, const File& v);
// An e-mail address member: the bare address of `v`, which must hold one.
void WriteEmail(JsonWriter& w, const std::string& v);
void WriteEmail(JsonWriter& w, const std::optional<std::string>& v);

// An absent optional value is written as null.
template <typename T>
void WriteValue(JsonWriter& w, const std::optional<T>& v) {
  if (v) {
    WriteValue(w, *v);
  } else {
    w.Null();
  }
}

template <typename T>
void WriteValue(JsonWriter& w, const Box<T>& v) {
  if (v) {
    WriteValue(w, *v);
  } else {
    w.Null();
  }
}

template <typename T>
void WriteValue(JsonWriter& w, const std::vector<T>& v) {
  w.BeginArray();
  for (const auto& item : v) WriteValue(w, item);
  w.EndArray();
}

// Keys in ascending byte order.
template <typename T>
void WriteValue(JsonWriter& w, const std::map<std::string, T>& v) {
  w.BeginObject();
  for (const auto& [key, item] : v) {
    w.Key(key);
    WriteValue(w, item);
  }
  w.EndObject();
}

// The whole text of one value, or the first failure.
template <typename T>
Result<std::string> EncodeJsonText(const T& value) {
  JsonWriter w;
  WriteValue(w, value);
  if (!w.Ok()) return Unexpected(*w.Failure());
  return w.Take();
}

}  // namespace brisol::httpclient
