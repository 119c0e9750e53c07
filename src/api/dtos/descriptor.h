// The descriptor machinery behind dtos.h: a record's fields, each with its
// key, member, presence and binding rules, and the value traits that encode,
// decode and describe a member type. Only dtos.cpp includes it.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/dtos/dtos.h"
#include "base/encoding.h"
#include "models/field_checks.h"

namespace brisol::dtos::internal {

using OJ = nlohmann::ordered_json;
using J = nlohmann::json;

enum class Presence { kAlways, kOptional, kNonEmpty, kNullable };

inline std::string_view PresenceName(Presence p) {
  switch (p) {
    case Presence::kAlways:
      return "always";
    case Presence::kOptional:
      return "optional";
    case Presence::kNonEmpty:
      return "non-empty";
    case Presence::kNullable:
      return "nullable";
  }
  return "always";
}

// Parsed binding rules ("required,max=64", "required,dive,uuid").
struct RuleSet {
  bool required = false;
  bool email = false;
  bool uuid = false;
  std::optional<int64_t> max;
  std::optional<int64_t> min;
  std::vector<std::string> oneof;
  bool dive = false;
};
struct Rules {
  RuleSet top;
  RuleSet elem;  // after "dive"
  std::string text;
};
Rules ParseRules(std::string_view text);

// The member path of `key` inside `path` ("motionDetection.history").
inline std::string MemberPath(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return fmt::format("{}.{}", path, key);
}
// A refusal that names the member: "<path> <rule>", with its code and
// values (models::FieldProblem).
inline Error MemberError(std::string_view path, std::string_view rule, std::string_view code,
                         models::FieldValues values = {}) {
  return models::FieldError(path, rule, code, std::move(values));
}

template <typename R>
struct Descriptor;
template <typename R>
const Descriptor<R>& Describe();

template <typename T>
struct IsRecord : std::false_type {};

// ---- value traits
// Get reads the value of the member at `path`; a value of the wrong JSON type
// is refused naming the member ("port must be an integer").
template <typename T, typename Enable = void>
struct Traits;

template <>
struct Traits<std::string> {
  static constexpr const char* kType = "string";
  static void Write(std::string& out, const std::string& v) { AppendJSONString(out, v); }
  static bool Empty(const std::string& v) { return v.empty(); }
  static brisol::Status Get(const J& j, std::string& out, std::string_view path) {
    if (!j.is_string()) return Unexpected(MemberError(path, "must be a string", "not_string"));
    out = j.get<std::string>();
    return {};
  }
};

template <>
struct Traits<int64_t> {
  static constexpr const char* kType = "integer";
  static void Write(std::string& out, int64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }
  static bool Empty(int64_t v) { return v == 0; }
  static brisol::Status Get(const J& j, int64_t& out, std::string_view path) {
    if (j.is_number_integer() && !j.is_number_unsigned()) {
      out = j.get<int64_t>();
      return {};
    }
    if (j.is_number_unsigned() && j.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(j.get<uint64_t>());
      return {};
    }
    // Past 64 bits, a fraction or no number at all.
    return Unexpected(MemberError(path, "must be an integer", "not_integer"));
  }
};

// A member held in an int (a port, a picture size, a count the store keeps
// as an int): read as a 64-bit integer, then checked against the rules and
// the int's range before it is narrowed (see F).
template <>
struct Traits<int> {
  static constexpr const char* kType = "integer";
  static void Write(std::string& out, int v) { fmt::format_to(std::back_inserter(out), "{}", v); }
  static bool Empty(int v) { return v == 0; }
};

template <>
struct Traits<double> {
  static constexpr const char* kType = "number";
  // Whole numbers are written without a fraction ("1024", not "1024.0");
  // the rest in their shortest exact form.
  static void Write(std::string& out, double v) {
    if (!std::isfinite(v)) {
      out += "null";
    } else if (std::trunc(v) == v && std::fabs(v) < 1e15) {
      fmt::format_to(std::back_inserter(out), "{}", static_cast<int64_t>(v));
    } else {
      fmt::format_to(std::back_inserter(out), "{}", v);
    }
  }
  static bool Empty(double v) { return v == 0; }
  static brisol::Status Get(const J& j, double& out, std::string_view path) {
    if (!j.is_number()) return Unexpected(MemberError(path, "must be a number", "not_number"));
    out = j.get<double>();
    return {};
  }
};

template <>
struct Traits<bool> {
  static constexpr const char* kType = "boolean";
  static void Write(std::string& out, bool v) { out += v ? "true" : "false"; }
  static bool Empty(bool v) { return !v; }
  static brisol::Status Get(const J& j, bool& out, std::string_view path) {
    if (!j.is_boolean()) return Unexpected(MemberError(path, "must be a boolean", "not_boolean"));
    out = j.get<bool>();
    return {};
  }
};

// A free-form object; its numbers are read as floating point.
template <>
struct Traits<J> {
  static constexpr const char* kType = "object";
  static void Write(std::string& out, const J& v) { out += v.dump(-1, ' ', false, J::error_handler_t::replace); }
  static bool Empty(const J& v) { return v.is_null() || v.empty(); }
  static void FloatNumbers(J& j) {
    if (j.is_number()) {
      j = j.get<double>();
    } else if (j.is_structured()) {
      for (auto& e : j) FloatNumbers(e);
    }
  }
  static brisol::Status Get(const J& j, J& out, std::string_view path) {
    if (!j.is_object()) return Unexpected(MemberError(path, "must be an object", "not_object"));
    out = j;
    FloatNumbers(out);
    return {};
  }
};

template <typename R>
brisol::Status DecodeRecord(const J& j, R& out, std::string_view path);
template <typename R>
void EncodeRecord(std::string& out, const R& r);
template <typename R>
brisol::Status ValidateRecord(const R& r, std::string_view path);

template <typename R>
struct Traits<R, std::enable_if_t<IsRecord<R>::value>> {
  static constexpr const char* kType = "object";
  static void Write(std::string& out, const R& v) { EncodeRecord(out, v); }
  static bool Empty(const R&) { return false; }
  static brisol::Status Get(const J& j, R& out, std::string_view path) { return DecodeRecord(j, out, path); }
};

template <typename E>
struct Traits<std::vector<E>> {
  static constexpr const char* kType = "array";
  static void Write(std::string& out, const std::vector<E>& v) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      Traits<E>::Write(out, v[i]);
    }
    out += ']';
  }
  static bool Empty(const std::vector<E>& v) { return v.empty(); }
  static brisol::Status Get(const J& j, std::vector<E>& out, std::string_view path) {
    if (!j.is_array()) return Unexpected(MemberError(path, "must be a list", "not_list"));
    out.clear();
    out.reserve(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      E e{};
      if (!j[i].is_null()) {
        auto st = Traits<E>::Get(j[i], e, fmt::format("{}[{}]", path, i));
        if (!st) return st;
      }
      out.push_back(std::move(e));
    }
    return {};
  }
};

template <typename T>
struct Unwrap {
  using type = T;
  static constexpr bool kOptional = false;
};
template <typename T>
struct Unwrap<std::optional<T>> {
  using type = T;
  static constexpr bool kOptional = true;
};

template <typename T>
struct ElemOf {
  using type = void;
};
template <typename E>
struct ElemOf<std::vector<E>> {
  using type = E;
};

template <typename T>
std::string RecordNameOf();

// ---- one field of record R
template <typename R>
struct Field {
  FieldSchema schema;
  // Appends `,"key":value` (the comma unless first) unless the presence
  // rule leaves the key out.
  std::function<void(const R&, std::string&, bool&)> encode;
  // The key's value, present and not null, at the member path given.
  std::function<brisol::Status(R&, const J&, std::string_view)> decode;
  // The rules, with the record's member path.
  std::function<brisol::Status(const R&, std::string_view)> validate;
  // "required": the key must be in the body and not null. Beyond that a
  // text must not be empty; a number, switch, list or record may hold any
  // value, zero and false and [] included, since only its presence tells a
  // chosen zero from a member left out.
  bool required = false;

  Field() = default;
  // A field of a record's base, whose members the record shares with others
  // (models::DeviceFields, dtos::ConfigurationFields): the same key and
  // rules, read through R. Implicit, so that a descriptor lists the members
  // of the record and of its base side by side.
  template <typename B>
    requires(std::is_base_of_v<B, R> && !std::is_same_v<B, R>)
  Field(Field<B> base)
      : schema(std::move(base.schema)),
        encode(std::move(base.encode)),
        decode(std::move(base.decode)),
        validate(std::move(base.validate)),
        required(base.required) {}
};

template <typename R>
struct Descriptor {
  std::string name;
  std::vector<Field<R>> fields;
};

brisol::Status CheckText(const RuleSet& rules, std::string_view value, std::string_view where);
brisol::Status CheckInt(const RuleSet& rules, int64_t value, std::string_view where);

template <typename V>
brisol::Status CheckValue(const RuleSet& rules, const V& value, std::string_view where) {
  if constexpr (std::is_same_v<V, std::string>) {
    return CheckText(rules, value, where);
  } else if constexpr (std::is_same_v<V, int64_t> || std::is_same_v<V, int>) {
    return CheckInt(rules, value, where);
  } else if constexpr (IsRecord<V>::value) {
    return ValidateRecord(value, where);
  } else {
    (void)rules;
    (void)value;
    (void)where;
    return {};
  }
}

template <typename R, typename M>
Field<R> F(std::string_view key, M R::* member, Presence presence, std::string_view rules_text = {},
           std::string_view range = {}) {
  using V = typename Unwrap<M>::type;
  constexpr bool kOpt = Unwrap<M>::kOptional;
  using E = typename ElemOf<V>::type;
  Field<R> f;
  f.schema.Key = std::string(key);
  f.schema.Type = Traits<V>::kType;
  if constexpr (!std::is_void_v<E>) {
    f.schema.ItemType = Traits<E>::kType;
    if constexpr (IsRecord<E>::value) f.schema.Record = RecordNameOf<E>();
  } else if constexpr (IsRecord<V>::value) {
    f.schema.Record = RecordNameOf<V>();
  }
  f.schema.Presence = std::string(PresenceName(presence));
  f.schema.Rules = std::string(rules_text);
  f.schema.Range = std::string(range);
  std::string prefix;
  AppendJSONString(prefix, key);
  prefix += ':';
  f.encode = [member, presence, prefix](const R& r, std::string& out, bool& first) {
    const M& m = r.*member;
    auto write_key = [&] {
      if (!first) out += ',';
      first = false;
      out += prefix;
    };
    if constexpr (kOpt) {
      if (!m.has_value()) {
        if (presence == Presence::kAlways || presence == Presence::kNullable) {
          write_key();
          out += "null";
        }
        return;
      }
      write_key();
      Traits<V>::Write(out, *m);
    } else {
      if (presence == Presence::kNonEmpty && Traits<V>::Empty(m)) return;
      write_key();
      Traits<V>::Write(out, m);
    }
  };
  const Rules rules = ParseRules(rules_text);
  f.required = rules.top.required;
  if constexpr (std::is_same_v<V, int>) {
    // A number the int cannot hold is refused as its rules would refuse it
    // (or at the int's own bound), before it is narrowed.
    f.decode = [member, rules](R& r, const J& j, std::string_view path) -> brisol::Status {
      int64_t wide = 0;
      auto st = Traits<int64_t>::Get(j, wide, path);
      if (!st) return st;
      if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
        RuleSet bounds = rules.top;
        if (!bounds.min || *bounds.min < std::numeric_limits<int>::min()) bounds.min = std::numeric_limits<int>::min();
        if (!bounds.max || *bounds.max > std::numeric_limits<int>::max()) bounds.max = std::numeric_limits<int>::max();
        return CheckInt(bounds, wide, path);
      }
      r.*member = static_cast<int>(wide);
      return {};
    };
  } else {
    f.decode = [member](R& r, const J& j, std::string_view path) -> brisol::Status {
      V v{};
      auto st = Traits<V>::Get(j, v, path);
      if (!st) return st;
      r.*member = std::move(v);
      return {};
    };
  }
  const std::string key_text(key);
  f.validate = [member, rules, key_text](const R& r, std::string_view path) -> brisol::Status {
    const std::string where = MemberPath(path, key_text);
    const M& m = r.*member;
    const V* v = nullptr;
    if constexpr (kOpt) {
      if (!m.has_value()) {
        if (rules.top.required) return Unexpected(MemberError(where, "is required", "required"));
        return {};
      }
      v = &*m;
    } else {
      v = &m;
    }
    if constexpr (!std::is_void_v<E>) {
      if (rules.top.dive) {
        for (size_t i = 0; i < v->size(); ++i) {
          auto st = CheckValue(rules.elem, (*v)[i], fmt::format("{}[{}]", where, i));
          if (!st) return st;
        }
      }
      return {};
    } else {
      return CheckValue(rules.top, *v, where);
    }
  };
  return f;
}

template <typename R>
void EncodeRecord(std::string& out, const R& r) {
  out += '{';
  bool first = true;
  for (const auto& f : Describe<R>().fields) f.encode(r, out, first);
  out += '}';
}

// `path` is the record's member path, empty for the body itself.
template <typename R>
brisol::Status DecodeRecord(const J& j, R& out, std::string_view path) {
  if (!j.is_object()) {
    if (path.empty()) return Unexpected(Error("the body must be a JSON object"));
    return Unexpected(MemberError(path, "must be an object", "not_object"));
  }
  for (const auto& f : Describe<R>().fields) {
    const std::string member = MemberPath(path, f.schema.Key);
    auto it = j.find(f.schema.Key);
    if (it == j.end() || it->is_null()) {
      if (f.required) return Unexpected(MemberError(member, "is required", "required"));
      continue;
    }
    auto st = f.decode(out, *it, member);
    if (!st) return st;
  }
  return {};
}

template <typename R>
brisol::Status ValidateRecord(const R& r, std::string_view path) {
  for (const auto& f : Describe<R>().fields) {
    auto st = f.validate(r, path);
    if (!st) return st;
  }
  return {};
}

}  // namespace brisol::dtos::internal
