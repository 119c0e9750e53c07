// Values bound to statement parameters and read from result rows.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3_stmt;

namespace brisol::database {

// Bytes stored as a blob (a plain std::string is stored as text).
struct Blob {
  std::string bytes;
  friend bool operator==(const Blob&, const Blob&) = default;
};

// SQL NULL, integer, real, text or blob.
using Value = std::variant<std::monostate, int64_t, double, std::string, Blob>;

inline Value Null() { return Value{}; }
inline Value Int(int64_t v) { return Value{v}; }
inline Value Bool(bool v) { return Value{int64_t{v ? 1 : 0}}; }
inline Value Real(double v) { return Value{v}; }
inline Value Text(std::string v) { return Value{std::move(v)}; }

// The name of a value's kind in error texts: "nil", "int64", "float64",
// "string", "[]byte".
std::string_view KindName(const Value& v);

// One row of a running query; valid only inside the row callback.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  int ColumnCount() const;
  // The column's value, copied out of the statement.
  Value Get(int column) const;
  bool IsNull(int column) const;
  int64_t Int(int column) const;
  std::string Text(int column) const;

 private:
  sqlite3_stmt* stmt_;
};

using Args = std::vector<Value>;

}  // namespace brisol::database
