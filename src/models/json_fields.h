// Helpers for the records' JSON forms; included by the models' .cpp files
// only (it pulls in nlohmann/json.hpp).
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "models/base.h"

namespace brisol::models::json_fields {

using nlohmann::json;

template <typename T>
void Put(json& j, const char* key, const T& value) {
  j[key] = value;
}

// An absent optional is written as null.
template <typename T>
void Put(json& j, const char* key, const std::optional<T>& value) {
  if (value) {
    j[key] = *value;
  } else {
    j[key] = nullptr;
  }
}

// An absent optional leaves the member out.
template <typename T>
void PutOmitEmpty(json& j, const char* key, const std::optional<T>& value) {
  if (value) j[key] = *value;
}

// A missing member, or null for a plain value, keeps what the record holds.
template <typename T>
void Get(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  it->get_to(out);
}

// null clears an optional; a missing member keeps it.
template <typename T>
void Get(const json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  if (it->is_null()) {
    out.reset();
    return;
  }
  out = it->get<T>();
}

// Timestamps read null as the Unix epoch, so they always go through their
// own from_json.
inline void Get(const json& j, const char* key, Timestamp& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  it->get_to(out);
}

// The record must be a JSON object.
inline void RequireObject(const json& j, std::string_view what) {
  if (!j.is_object()) {
    throw json::type_error::create(302, std::string(what) + " must be a JSON object", &j);
  }
}

inline void PutBase(json& j, const Base& b) {
  Put(j, "id", b.ID);
  Put(j, "createdAt", b.CreatedAt);
  Put(j, "modifiedAt", b.ModifiedAt);
  Put(j, "deleted", b.Deleted);
}

inline void GetBase(const json& j, Base& b) {
  Get(j, "id", b.ID);
  Get(j, "createdAt", b.CreatedAt);
  Get(j, "modifiedAt", b.ModifiedAt);
  Get(j, "deleted", b.Deleted);
}

}  // namespace brisol::models::json_fields
