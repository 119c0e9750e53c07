// Table<T>: one record kind declared once, driving its table's DDL, its
// column lists and the mapping between rows and the record.
//
//   Table<Device> t("devices");
//   AddBaseColumns(t);
//   t.Col("name", &Device::Name);
//   t.Col("password", &Device::Password, {.encrypted = true});
//   t.Col("is_demo", &Device::IsDemo, {.default_sql = "false"});
//
// The SQL type follows the member's type (text, integer, numeric for
// switches, real, datetime for Timestamp, blob for ArrayString); an optional
// member may hold SQL NULL. Generic reads and writes over a Table are in
// database/store.h.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "database/credential_cipher.h"
#include "database/value.h"
#include "models/array_string.h"
#include "models/base.h"
#include "models/timestamp.h"

namespace brisol::database {

struct ColumnSchema {
  std::string name;
  std::string type;
  // SQL literal of the column default; empty for none.
  std::string default_sql;
  // Table whose id this column refers to; empty for none.
  std::string references;
  // A credential column: its values are sealed at rest.
  bool encrypted = false;
};

struct IndexSchema {
  std::string name;
  std::string column;
  bool unique = false;
};

struct TableSchema {
  std::string name;
  std::vector<ColumnSchema> columns;
  std::vector<std::string> primary_key;
  std::vector<IndexSchema> indexes;
};

struct ColumnOptions {
  // Overrides the type that follows from the member ("uuid" for ids).
  std::string type;
  std::string default_sql;
  bool encrypted = false;
  bool index = false;
  bool unique = false;
  std::string references;
  // The record's revision (models::SyncedBase::Revision): the store moves it
  // on every local write of the row (see store.h).
  bool revision = false;
};

// Conversions between member types and stored values. Reading SQL NULL into
// a plain (non-optional) member leaves the member as it was.
std::string_view SqlTypeOf(const std::string*);
std::string_view SqlTypeOf(const int*);
std::string_view SqlTypeOf(const int64_t*);
std::string_view SqlTypeOf(const bool*);
std::string_view SqlTypeOf(const double*);
std::string_view SqlTypeOf(const models::Timestamp*);
std::string_view SqlTypeOf(const models::ArrayString*);
template <typename M>
std::string_view SqlTypeOf(const std::optional<M>*) {
  return SqlTypeOf(static_cast<const M*>(nullptr));
}

Value ToValue(const std::string& v);
Value ToValue(int v);
Value ToValue(int64_t v);
Value ToValue(bool v);
Value ToValue(double v);
Value ToValue(const models::Timestamp& v);
Value ToValue(const models::ArrayString& v);
template <typename M>
Value ToValue(const std::optional<M>& v) {
  return v ? ToValue(*v) : Value{};
}

Status FromValue(std::string& out, Value&& v);
Status FromValue(int& out, Value&& v);
Status FromValue(int64_t& out, Value&& v);
Status FromValue(bool& out, Value&& v);
Status FromValue(double& out, Value&& v);
Status FromValue(models::Timestamp& out, Value&& v);
Status FromValue(models::ArrayString& out, Value&& v);
template <typename M>
Status FromValue(std::optional<M>& out, Value&& v) {
  if (std::holds_alternative<std::monostate>(v)) {
    out.reset();
    return Ok();
  }
  M value{};
  if (auto s = FromValue(value, std::move(v)); !s) return s;
  out = std::move(value);
  return Ok();
}

// The value of an SQL literal used as a column default ("true", "5",
// "'./event_clips'", "16.0").
Value LiteralValue(std::string_view sql);

// A JSON array of the texts, for "IN (SELECT value FROM json_each(?))".
std::string JsonStringArray(const std::vector<std::string>& values);

// Double-quoted SQL identifier.
std::string Quote(std::string_view name);

// Thread-safe: const after construction.
template <typename T>
class Table {
 public:
  struct Field {
    std::function<Value(const T&)> get;
    std::function<Status(T&, Value&&)> set;
    // For an optional member with a declared default: fills an absent value
    // before an insert.
    std::function<void(T&)> fill_default;
    bool encrypted = false;
  };

  explicit Table(std::string name) { schema_.name = std::move(name); }

  // A column over a member (`&Device::Name`, or a member of Base).
  template <typename P>
    requires std::is_member_object_pointer_v<P>
  Table& Col(const std::string& name, P member, const ColumnOptions& options = {}) {
    return ColWith(name, [member](auto& rec) -> auto& { return rec.*member; }, options);
  }

  // A column over whatever `access` returns a reference to, for members of
  // embedded parts (`[](auto& u) -> auto& { return u.Storage.UsedMB; }`).
  template <typename A>
  Table& ColWith(const std::string& name, A access, const ColumnOptions& options = {}) {
    using M = std::remove_cvref_t<decltype(access(std::declval<T&>()))>;
    ColumnSchema column;
    column.name = name;
    column.type = options.type.empty() ? std::string(SqlTypeOf(static_cast<const M*>(nullptr))) : options.type;
    column.default_sql = options.default_sql;
    column.references = options.references;
    column.encrypted = options.encrypted;
    schema_.columns.push_back(std::move(column));
    if (options.index || options.unique) {
      schema_.indexes.push_back({"idx_" + schema_.name + "_" + name, name, options.unique});
    }
    Field field;
    field.get = [access](const T& rec) { return ToValue(access(rec)); };
    field.set = [access](T& rec, Value&& v) { return FromValue(access(rec), std::move(v)); };
    if constexpr (requires(M m) { m.has_value(); }) {
      if (!options.default_sql.empty()) {
        Value fallback = LiteralValue(options.default_sql);
        field.fill_default = [access, fallback](T& rec) {
          if (!access(rec)) (void)FromValue(access(rec), Value(fallback));
        };
      }
    }
    field.encrypted = options.encrypted;
    if (options.revision) revision_index_ = static_cast<int>(fields_.size());
    fields_.push_back(std::move(field));
    return *this;
  }

  // An index over a column declared before (one of AddBaseColumns', say).
  Table& Index(const std::string& column) {
    schema_.indexes.push_back({"idx_" + schema_.name + "_" + column, column, false});
    return *this;
  }

  Table& PrimaryKey(std::vector<std::string> columns) {
    schema_.primary_key = std::move(columns);
    return *this;
  }

  const TableSchema& Schema() const { return schema_; }
  const std::string& Name() const { return schema_.name; }
  size_t ColumnCount() const { return fields_.size(); }
  const Field& FieldAt(size_t i) const { return fields_[i]; }
  const ColumnSchema& ColumnAt(size_t i) const { return schema_.columns[i]; }

  // The revision column's index; -1 for a table without one.
  int RevisionIndex() const { return revision_index_; }
  bool HasRevision() const { return revision_index_ >= 0; }
  // The record's revision, and setting it (for a table with one).
  int64_t RevisionOf(const T& rec) const {
    int64_t n = 0;
    (void)FromValue(n, fields_[static_cast<size_t>(revision_index_)].get(rec));
    return n;
  }
  void SetRevision(T& rec, int64_t n) const { (void)fields_[static_cast<size_t>(revision_index_)].set(rec, Value{n}); }

  int IndexOf(std::string_view name) const {
    for (size_t i = 0; i < schema_.columns.size(); ++i) {
      if (schema_.columns[i].name == name) return static_cast<int>(i);
    }
    return -1;
  }

  // "alias"."a", "alias"."b", ... (without alias when empty).
  std::string SelectList(std::string_view alias = {}) const {
    std::string out;
    for (const ColumnSchema& c : schema_.columns) {
      if (!out.empty()) out += ", ";
      if (!alias.empty()) out += Quote(alias) + ".";
      out += Quote(c.name);
    }
    return out;
  }

  // The stored value of column `i` of `rec`; credential columns sealed.
  Result<Value> WriteValue(const T& rec, size_t i, const CredentialCipher& cipher) const {
    Value v = fields_[i].get(rec);
    if (fields_[i].encrypted) {
      if (auto* text = std::get_if<std::string>(&v)) {
        auto sealed = cipher.Seal(*text, schema_.name + "." + schema_.columns[i].name);
        if (!sealed) return Unexpected(sealed.error());
        return Value{std::move(*sealed)};
      }
    }
    return v;
  }

  // Fills `rec` from the row's columns starting at `first`, in column order.
  Status ReadRow(T& rec, const Row& row, int first, const CredentialCipher& cipher) const {
    for (size_t i = 0; i < fields_.size(); ++i) {
      Value v = row.Get(first + static_cast<int>(i));
      if (fields_[i].encrypted) {
        if (auto* text = std::get_if<std::string>(&v)) {
          auto plain = cipher.Open(*text, schema_.name + "." + schema_.columns[i].name);
          if (!plain) return Unexpected(plain.error());
          v = Value{std::move(*plain)};
        }
      }
      if (auto s = fields_[i].set(rec, std::move(v)); !s) return s;
    }
    if constexpr (requires(T& r) { r.AfterFind(); }) rec.AfterFind();
    return Ok();
  }

 private:
  TableSchema schema_;
  std::vector<Field> fields_;
  int revision_index_ = -1;
};

// The columns of models::Base: id (primary key), created_at, modified_at,
// updated_at and deleted.
template <typename T>
void AddBaseColumns(Table<T>& t) {
  t.Col("id", &models::Base::ID, {.type = "uuid"});
  t.Col("created_at", &models::Base::CreatedAt);
  t.Col("modified_at", &models::Base::ModifiedAt);
  t.Col("updated_at", &models::Base::UpdatedAt);
  t.Col("deleted", &models::Base::Deleted, {.default_sql = "false"});
  t.PrimaryKey({"id"});
}

// The columns of models::SyncedBase: those of Base and revision (0 in rows
// stored before it existed).
template <typename T>
void AddSyncedBaseColumns(Table<T>& t) {
  AddBaseColumns(t);
  t.Col("revision", &models::SyncedBase::Revision, {.default_sql = "0", .revision = true});
}

}  // namespace brisol::database
