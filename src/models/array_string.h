// ArrayString: a list of texts kept in one column as the JSON text of the
// list. An absent list is stored as the JSON text null and written as null
// in a record's JSON; an empty list is "[]".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace brisol::models {

struct ArrayString {
  ArrayString() = default;
  ArrayString(std::vector<std::string> values) : Values(std::move(values)) {}  // implicit: a list is an ArrayString

  bool IsNull() const { return !Values.has_value(); }

  // The stored form: the JSON text of the list, "null" when absent.
  std::string Value() const;
  // Reads the stored form; the text must be null or an array of strings.
  static Result<ArrayString> Parse(std::string_view json_text);

  friend bool operator==(const ArrayString&, const ArrayString&) = default;

  std::optional<std::vector<std::string>> Values;
};

void to_json(nlohmann::json& j, const ArrayString& a);
void from_json(const nlohmann::json& j, ArrayString& a);

}  // namespace brisol::models
