/*
 * Converts between record members, the Value variant that rows are read from and written to, and
 * the SQL text that describes columns. Table<T> picks these overloads by member type: SqlTypeOf
 * while a column is declared, ToValue on the way to a row, FromValue on the way back. FromValue
 * reports a mismatch as an error. LiteralValue turns a declared column default into a Value that
 * the same FromValue overloads can read.
 */
#include "database/table.h"

#include <charconv>
#include <nlohmann/json.hpp>

namespace brisol::database {
namespace {

Error CannotScan(const Value& v, std::string_view into) { return Errorf("cannot scan {} into {}", KindName(v), into); }

// Succeeds only when the whole text is one number: "5" passes, while "", "5s" and " 5" fail.
// Ignore out after a false result, as "5s" has already put 5 in it.
template <typename N>
bool ParseNumber(std::string_view text, N& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

// The pointer only selects an overload and is not read, so Table can pass a null one without
// having a record.
std::string_view SqlTypeOf(const std::string*) { return "text"; }
std::string_view SqlTypeOf(const int*) { return "integer"; }
std::string_view SqlTypeOf(const int64_t*) { return "integer"; }
std::string_view SqlTypeOf(const bool*) { return "numeric"; }
std::string_view SqlTypeOf(const double*) { return "real"; }
std::string_view SqlTypeOf(const models::Timestamp*) { return "datetime"; }
std::string_view SqlTypeOf(const models::ArrayString*) { return "blob"; }

Value ToValue(const std::string& v) { return Value{v}; }
Value ToValue(int v) { return Value{int64_t{v}}; }
Value ToValue(int64_t v) { return Value{v}; }
Value ToValue(bool v) { return Bool(v); }
Value ToValue(double v) { return Value{v}; }
Value ToValue(const models::Timestamp& v) { return Value{v.Value()}; }
Value ToValue(const models::ArrayString& v) { return Value{Blob{v.Value()}}; }

Status FromValue(std::string& out, Value&& v) {
  if (auto* s = std::get_if<std::string>(&v)) {
    out = std::move(*s);
  } else if (auto* b = std::get_if<Blob>(&v)) {
    out = std::move(b->bytes);
  } else if (auto* n = std::get_if<int64_t>(&v)) {
    out = std::to_string(*n);
  } else if (auto* d = std::get_if<double>(&v)) {
    out = fmt::format("{}", *d);
  }
  return Ok();
}

// A real loses its fraction (2.9 becomes 2), but text must be a whole integer, so "2.9" held as
// text is an error.
Status FromValue(int64_t& out, Value&& v) {
  if (auto* n = std::get_if<int64_t>(&v)) {
    out = *n;
  } else if (auto* d = std::get_if<double>(&v)) {
    out = static_cast<int64_t>(*d);
  } else if (auto* s = std::get_if<std::string>(&v)) {
    if (!ParseNumber(*s, out)) return Unexpected(CannotScan(v, "int64"));
  } else if (!std::holds_alternative<std::monostate>(v)) {
    return Unexpected(CannotScan(v, "int64"));
  }
  return Ok();
}

// Goes through the int64_t overload, so the same kinds of value are accepted and an error names
// int64.
Status FromValue(int& out, Value&& v) {
  if (std::holds_alternative<std::monostate>(v)) return Ok();
  int64_t wide = out;
  if (auto s = FromValue(wide, std::move(v)); !s) return s;
  out = static_cast<int>(wide);
  return Ok();
}

Status FromValue(bool& out, Value&& v) {
  if (auto* n = std::get_if<int64_t>(&v)) {
    out = *n != 0;
  } else if (auto* d = std::get_if<double>(&v)) {
    out = *d != 0;
  } else if (auto* s = std::get_if<std::string>(&v)) {
    if (*s == "1" || *s == "true" || *s == "TRUE" || *s == "t") {
      out = true;
    } else if (*s == "0" || *s == "false" || *s == "FALSE" || *s == "f") {
      out = false;
    } else {
      return Unexpected(CannotScan(v, "bool"));
    }
  } else if (!std::holds_alternative<std::monostate>(v)) {
    return Unexpected(CannotScan(v, "bool"));
  }
  return Ok();
}

Status FromValue(double& out, Value&& v) {
  if (auto* d = std::get_if<double>(&v)) {
    out = *d;
  } else if (auto* n = std::get_if<int64_t>(&v)) {
    out = static_cast<double>(*n);
  } else if (auto* s = std::get_if<std::string>(&v)) {
    if (!ParseNumber(*s, out)) return Unexpected(CannotScan(v, "float64"));
  } else if (!std::holds_alternative<std::monostate>(v)) {
    return Unexpected(CannotScan(v, "float64"));
  }
  return Ok();
}

Status FromValue(models::Timestamp& out, Value&& v) {
  if (std::holds_alternative<std::monostate>(v)) return Ok();
  auto* s = std::get_if<std::string>(&v);
  if (s == nullptr) return Unexpected(CannotScan(v, "Timestamp"));
  auto t = models::Timestamp::Parse(*s);
  if (!t) return Unexpected(t.error());
  out = *t;
  return Ok();
}

Status FromValue(models::ArrayString& out, Value&& v) {
  // NULL clears Values here, where the other overloads leave the member alone.
  if (std::holds_alternative<std::monostate>(v)) {
    out.Values.reset();
    return Ok();
  }
  // Becomes a view into v, which therefore must not be moved from before Parse has run.
  std::string_view text;
  if (auto* b = std::get_if<Blob>(&v)) {
    text = b->bytes;
  } else if (auto* s = std::get_if<std::string>(&v)) {
    text = *s;
  } else {
    return Unexpected(CannotScan(v, "ArrayString"));
  }
  auto parsed = models::ArrayString::Parse(text);
  if (!parsed) return Unexpected(parsed.error());
  out = std::move(*parsed);
  return Ok();
}

Value LiteralValue(std::string_view sql) {
  if (sql == "true") return Bool(true);
  if (sql == "false") return Bool(false);
  // The length check keeps a lone quote, which is both front and back, from being read as an empty
  // string.
  if (sql.size() >= 2 && sql.front() == '\'' && sql.back() == '\'') {
    return Value{std::string(sql.substr(1, sql.size() - 2))};
  }
  // Integer goes first so that "5" stays an integer; "16.0" stops at the dot, fails here and
  // becomes a double below.
  int64_t n = 0;
  if (ParseNumber(sql, n)) return Value{n};
  double d = 0;
  if (ParseNumber(sql, d)) return Value{d};
  return Value{std::string(sql)};
}

std::string JsonStringArray(const std::vector<std::string>& values) { return nlohmann::json(values).dump(); }

std::string Quote(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // An inner quote is doubled so that it cannot end the identifier: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace brisol::database
