/*
 * Turns records into JSON text and JSON bodies back into checked records, driven by one descriptor
 * table per record type. Rule strings are parsed into RuleSets when a field is built, and the
 * field's encode, decode and validate functions then do the work member by member. Decoding runs
 * in a fixed order: size limits, parsing, filling the record, then the rules over the filled
 * record. The same tables also yield the schema list, so what is described and what is enforced
 * share one source.
 */
#include "api/dtos/dtos.h"

#include <algorithm>

#include <fmt/ranges.h>

#include "api/dtos/descriptor.h"
#include "base/json_limits.h"

namespace brisol::dtos {
namespace internal {

#include "api/dtos/record_list.inc"

// Must stand before anything uses Traits of a record: the record version of Traits is chosen
// through IsRecord, and a specialisation after the first use is ill-formed.
#define BRISOL_DTO_IS_RECORD(R) \
  template <>                   \
  struct IsRecord<R> : std::true_type {};
BRISOL_DTO_RECORDS(BRISOL_DTO_IS_RECORD)

#define BRISOL_DTO_NAME(R)        \
  template <>                     \
  std::string RecordNameOf<R>() { \
    return #R;                    \
  }
BRISOL_DTO_RECORDS(BRISOL_DTO_NAME)

#define BRISOL_DTO_DECLARE(R) \
  template <>                 \
  const Descriptor<R>& Describe<R>();
BRISOL_DTO_RECORDS(BRISOL_DTO_DECLARE)

#include "api/dtos/records.inc"

Rules ParseRules(std::string_view text) {
  Rules r;
  r.text = std::string(text);
  // Rules go to the value itself until "dive" moves the target to its elements:
  // "required,dive,uuid" sets top.required and top.dive, then elem.uuid.
  RuleSet* cur = &r.top;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    std::string_view tok = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const size_t eq = tok.find('=');
    const std::string_view name = tok.substr(0, eq);
    const std::string_view arg = eq == std::string_view::npos ? std::string_view() : tok.substr(eq + 1);
    int64_t n = 0;
    if (name == "required") {
      cur->required = true;
    } else if (name == "email") {
      cur->email = true;
    } else if (name == "uuid") {
      cur->uuid = true;
    } else if (name == "dive") {
      // Validation walks a list's elements only when top.dive is set; without it, the elements'
      // own rules and nested records are not checked.
      cur->dive = true;
      cur = &r.elem;
    } else if (name == "max") {
      // An argument that does not parse as a number leaves n at 0, so the limit becomes 0.
      std::from_chars(arg.data(), arg.data() + arg.size(), n);
      cur->max = n;
    } else if (name == "min") {
      std::from_chars(arg.data(), arg.data() + arg.size(), n);
      cur->min = n;
    } else if (name == "oneof") {
      std::string_view words = arg;
      while (!words.empty()) {
        const size_t sp = words.find(' ');
        // A space at the very start means an empty word, so doubled spaces add no empty choice.
        if (sp != 0) cur->oneof.emplace_back(words.substr(0, sp));
        words = sp == std::string_view::npos ? std::string_view() : words.substr(sp + 1);
      }
    }
  }
  return r;
}

// The first broken rule is the one reported. Without "required" an empty text still has to pass
// the rest: a plain string member left out of the body stays "" and fails email or uuid, while an
// unset optional never gets here.
brisol::Status CheckText(const RuleSet& rules, std::string_view value, std::string_view where) {
  if (rules.required && value.empty()) return Unexpected(MemberError(where, "is required", "required"));
  if (rules.email && !IsEmail(value)) return Unexpected(MemberError(where, "must be a valid e-mail address", "email"));
  if (rules.uuid && !IsLowerUUID(value)) return Unexpected(MemberError(where, "must be a UUID", "uuid"));
  // Limits count code points rather than bytes, so five two-byte letters fit max=5.
  if (rules.max && static_cast<int64_t>(CodePoints(value)) > *rules.max) {
    return Unexpected(MemberError(where, fmt::format("must be at most {} characters", *rules.max), "max_length",
                                  {{"max", std::to_string(*rules.max)}}));
  }
  if (rules.min && static_cast<int64_t>(CodePoints(value)) < *rules.min) {
    return Unexpected(MemberError(where, fmt::format("must be at least {} characters", *rules.min), "min_length",
                                  {{"min", std::to_string(*rules.min)}}));
  }
  if (!rules.oneof.empty() && std::find(rules.oneof.begin(), rules.oneof.end(), value) == rules.oneof.end()) {
    return Unexpected(MemberError(where, fmt::format("must be one of {}", fmt::join(rules.oneof, ", ")), "one_of",
                                  {{"choices", fmt::format("{}", fmt::join(rules.oneof, ", "))}}));
  }
  return {};
}

// "required" on a number is its presence, checked while decoding: 0 is a
// value like any other.
brisol::Status CheckInt(const RuleSet& rules, int64_t value, std::string_view where) {
  // Both bounds are inclusive. Decoding an int member also relies on this check to refuse a number
  // outside the int's range, having first tightened the bounds to that range.
  if (rules.min && value < *rules.min)
    return Unexpected(MemberError(where, fmt::format("must be at least {}", *rules.min), "min",
                                  {{"min", std::to_string(*rules.min)}}));
  if (rules.max && value > *rules.max)
    return Unexpected(MemberError(where, fmt::format("must be at most {}", *rules.max), "max",
                                  {{"max", std::to_string(*rules.max)}}));
  return {};
}

}  // namespace internal

// Accepts only the 36-character hyphenated form; upper-case digits are refused, and the version
// and variant digits are not looked at.
bool IsLowerUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool IsEmail(std::string_view s) {
  const size_t at = s.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 >= s.size() || s.size() > 254) return false;
  const std::string_view local = s.substr(0, at);
  const std::string_view domain = s.substr(at + 1);
  if (local.size() > 64) return false;
  for (char c : local) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '@' || c == '(' || c == ')' || c == ',' || c == ':' || c == ';' ||
        c == '<' || c == '>' || c == '[' || c == ']' || c == '\\' || c == '"' ||
        static_cast<unsigned char>(c) == 0x7f) {
      return false;
    }
  }
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) return false;
  // The domain: dot-separated labels of letters, digits and hyphens.
  size_t start = 0;
  // A trailing dot leaves start equal to the domain's size, which substr still accepts; the label
  // is then empty and refused. A single label such as "localhost" passes.
  for (;;) {
    const size_t dot = domain.find('.', start);
    const std::string_view label = domain.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      static_cast<unsigned char>(c) >= 0x80;
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

// Returns the first key, in the caller's order, whose value is empty or only whitespace. The
// result views the caller's text and must not outlive it.
std::optional<std::string_view> MissingMember(
    std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  for (const auto& [key, value] : members) {
    if (value.find_first_not_of(" \t\r\n") == std::string_view::npos) return key;
  }
  return std::nullopt;
}

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped: "é" is C3 A9 and counts as
    // 1.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

template <typename T>
std::string Encode(const T& record) {
  std::string out;
  out.reserve(256);
  internal::EncodeRecord(out, record);
  return out;
}

// Going through the text keeps the presence rules and key order of Encode; a double of 1024.0 is
// written "1024" and so comes back as an integer.
template <typename T>
nlohmann::ordered_json ToJSON(const T& record) {
  return nlohmann::ordered_json::parse(Encode(record));
}

template <typename T>
std::string EncodeList(const std::vector<T>& records) {
  std::string out;
  out.reserve(256 * (records.size() + 1));
  out += '[';
  for (size_t i = 0; i < records.size(); ++i) {
    if (i) out += ',';
    internal::EncodeRecord(out, records[i]);
  }
  out += ']';
  return out;
}

template <typename T>
Result<T> Decode(std::string_view body) {
  // Before any tree is built: a deep or huge body is refused for the cost
  // of one pass over its text.
  if (auto st = CheckJsonLimits(body); !st) return Unexpected(Errorf("the body is {}", st.error().Message()));
  // The last argument turns exceptions off: bad text gives a discarded value, tested next.
  nlohmann::json j = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (j.is_discarded()) {
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Unexpected(Error("the body is empty"));
    // Numbers past what a double holds land here too.
    return Unexpected(Error("the body is not valid JSON"));
  }
  // A body of null is no record at all: refused like any other body that
  // is not an object, never read as an empty record.
  T out{};
  // Decoding refuses wrong types and missing required keys; keys the descriptor does not list are
  // ignored. Validation must follow, since it also checks members the body left out, at their
  // default values.
  auto st = internal::DecodeRecord(j, out, "");
  if (!st) return Unexpected(st.error());
  auto valid = internal::ValidateRecord(out, "");
  if (!valid) return Unexpected(valid.error());
  return out;
}

// The template bodies live in this source file, so other sources can link only against the records
// instantiated here.
#define BRISOL_DTO_INSTANTIATE(R)                            \
  template nlohmann::ordered_json ToJSON<R>(const R&);       \
  template std::string Encode<R>(const R&);                  \
  template std::string EncodeList<R>(const std::vector<R>&); \
  template Result<R> Decode<R>(std::string_view);
using namespace internal;
BRISOL_DTO_RECORDS(BRISOL_DTO_INSTANTIATE)

namespace {

template <typename R>
void AddSchema(std::vector<RecordSchema>& out) {
  RecordSchema s;
  s.Name = internal::Describe<R>().name;
  for (const auto& f : internal::Describe<R>().fields) s.Fields.push_back(f.schema);
  out.push_back(std::move(s));
}

}  // namespace

const std::vector<RecordSchema>& Schemas() {
  // Built once, on the first call, and thread-safe as a local static; the returned reference stays
  // valid until the program exits.
  static const std::vector<RecordSchema> all = [] {
    std::vector<RecordSchema> out;
#define BRISOL_DTO_SCHEMA(R) AddSchema<R>(out);
    BRISOL_DTO_RECORDS(BRISOL_DTO_SCHEMA)
    return out;
  }();
  return all;
}

}  // namespace brisol::dtos
