/*
 * Converts a text list to and from its stored JSON text; Value and Parse both go through the
 * to_json and from_json below, so the column and a record's JSON share one form.
 */
#include "models/array_string.h"

#include <nlohmann/json.hpp>

namespace brisol::models {

std::string ArrayString::Value() const {
  nlohmann::json j = *this;
  return j.dump();
}

Result<ArrayString> ArrayString::Parse(std::string_view json_text) {
  // Without exceptions, bad syntax comes back as a discarded value, tested next.
  nlohmann::json j = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Unexpected(Error("text list is not valid JSON"));
  // Valid JSON of the wrong shape, such as [1] or {}, still throws here and becomes an error
  // result.
  try {
    return j.get<ArrayString>();
  } catch (const nlohmann::json::exception& e) {
    return Unexpected(Errorf("text list: {}", e.what()));
  }
}

void to_json(nlohmann::json& j, const ArrayString& a) {
  if (a.Values) {
    j = *a.Values;
  } else {
    j = nullptr;
  }
}

void from_json(const nlohmann::json& j, ArrayString& a) {
  if (j.is_null()) {
    a.Values.reset();
    return;
  }
  a.Values = j.get<std::vector<std::string>>();
}

}  // namespace brisol::models
