/*
 * Checks two settings texts and converts the account records to and from JSON. The JSON library
 * finds these overloads by argument-dependent lookup, so they must stay in the namespace of their
 * types. Each writer starts from an empty object, and each reader calls RequireObject before it
 * takes any field; records built on Base handle the shared fields before their own. A key is
 * spelled once in the writer and once in the reader, and the two must match or the field is lost
 * on a round trip.
 */
#include "models/account.h"

#include "models/json_fields.h"

namespace brisol::models {

using namespace json_fields;

std::optional<std::pair<int, int>> ParseAutoUpdateTime(std::string_view text) {
  // Indexes without a bounds check, so it may run only after the size test that leads the
  // condition below.
  auto digit = [&](size_t i) { return text[i] >= '0' && text[i] <= '9'; };
  if (text.size() != 5 || text[2] != ':' || !digit(0) || !digit(1) || !digit(3) || !digit(4)) return std::nullopt;
  const int hour = (text[0] - '0') * 10 + (text[1] - '0');
  const int minute = (text[3] - '0') * 10 + (text[4] - '0');
  // The digits alone would let "24:00" or "12:60" through. "03:00" passes and gives the pair 3 and
  // 0.
  if (hour > 23 || minute > 59) return std::nullopt;
  return std::pair{hour, minute};
}

// An exact match: "24H" or an empty text is refused.
bool IsTimeFormat(std::string_view text) { return text == "24h" || text == "12h"; }

void to_json(json& j, const Storage& v) {
  // Starting from an object keeps the result an object even when no figure is added.
  j = json::object();
  PutOmitEmpty(j, "usedMB", v.UsedMB);
  PutOmitEmpty(j, "limitMB", v.LimitMB);
  PutOmitEmpty(j, "availableMB", v.AvailableMB);
}

void from_json(const json& j, Storage& v) {
  RequireObject(j, "storage");
  Get(j, "usedMB", v.UsedMB);
  Get(j, "limitMB", v.LimitMB);
  Get(j, "availableMB", v.AvailableMB);
}

// Password holds the bcrypt hash, and that hash is part of this form in both directions.
void to_json(json& j, const User& v) {
  j = json::object();
  PutBase(j, v);
  Put(j, "email", v.Email);
  PutOmitEmpty(j, "password", v.Password);
  PutOmitEmpty(j, "name", v.Name);
  PutOmitEmpty(j, "firstName", v.FirstName);
  PutOmitEmpty(j, "lastName", v.LastName);
  PutOmitEmpty(j, "profileImage", v.ProfileImage);
  PutOmitEmpty(j, "country", v.Country);
  PutOmitEmpty(j, "city", v.City);
  PutOmitEmpty(j, "address", v.Address);
  PutOmitEmpty(j, "phoneNumber", v.PhoneNumber);
  // The nested figures go through the Storage overloads above, under one key of their own rather
  // than the column prefix the table uses.
  Put(j, "storage", v.Storage);
}

void from_json(const json& j, User& v) {
  RequireObject(j, "user");
  GetBase(j, v);
  Get(j, "email", v.Email);
  Get(j, "password", v.Password);
  Get(j, "name", v.Name);
  Get(j, "firstName", v.FirstName);
  Get(j, "lastName", v.LastName);
  Get(j, "profileImage", v.ProfileImage);
  Get(j, "country", v.Country);
  Get(j, "city", v.City);
  Get(j, "address", v.Address);
  Get(j, "phoneNumber", v.PhoneNumber);
  Get(j, "storage", v.Storage);
}

// The tokens are optional too, but they use Put where User's optional fields use PutOmitEmpty;
// switching helpers would change the JSON form.
void to_json(json& j, const Auth& v) {
  j = json::object();
  PutBase(j, v);
  Put(j, "accessToken", v.AccessToken);
  Put(j, "refreshToken", v.RefreshToken);
  Put(j, "localAccessToken", v.LocalAccessToken);
}

void from_json(const json& j, Auth& v) {
  RequireObject(j, "auth");
  GetBase(j, v);
  Get(j, "accessToken", v.AccessToken);
  Get(j, "refreshToken", v.RefreshToken);
  Get(j, "localAccessToken", v.LocalAccessToken);
}

// TokenHash is left out on purpose; a new field that must stay local needs the same treatment here
// and in the reader.
void to_json(json& j, const CliToken& v) {
  j = json::object();
  PutBase(j, v);
  Put(j, "userId", v.UserID);
  Put(j, "name", v.Name);
}

// Doesn't set TokenHash, so code that needs the digest has to get it another way.
void from_json(const json& j, CliToken& v) {
  RequireObject(j, "cli token");
  GetBase(j, v);
  Get(j, "userId", v.UserID);
  Get(j, "name", v.Name);
}

void to_json(json& j, const Config& v) {
  j = json::object();
  PutBase(j, v);
  Put(j, "isOnboardingCompleted", v.IsOnboardingCompleted);
  Put(j, "autoUpdateEnabled", v.AutoUpdateEnabled);
  Put(j, "autoUpdateTime", v.AutoUpdateTime);
  Put(j, "updateChannel", v.UpdateChannel);
  Put(j, "timeFormat", v.TimeFormat);
  Put(j, "analyticsOptOut", v.AnalyticsOptOut);
  Put(j, "analyticsDeviceId", v.AnalyticsDeviceID);
  Put(j, "lastRunVersion", v.LastRunVersion);
}

// The update time and clock format are taken as plain text; neither ParseAutoUpdateTime nor
// IsTimeFormat runs here, so a caller that needs valid values must check them itself.
void from_json(const json& j, Config& v) {
  RequireObject(j, "config");
  GetBase(j, v);
  Get(j, "isOnboardingCompleted", v.IsOnboardingCompleted);
  Get(j, "autoUpdateEnabled", v.AutoUpdateEnabled);
  Get(j, "autoUpdateTime", v.AutoUpdateTime);
  Get(j, "updateChannel", v.UpdateChannel);
  Get(j, "timeFormat", v.TimeFormat);
  Get(j, "analyticsOptOut", v.AnalyticsOptOut);
  Get(j, "analyticsDeviceId", v.AnalyticsDeviceID);
  Get(j, "lastRunVersion", v.LastRunVersion);
}

void to_json(json& j, const Installation& v) {
  j = json::object();
  PutBase(j, v);
  Put(j, "platform", v.Platform);
  Put(j, "language", v.Language);
  Put(j, "locale", v.Locale);
  Put(j, "osVersion", v.OSVersion);
  Put(j, "deviceModel", v.DeviceModel);
  Put(j, "appVersion", v.AppVersion);
  Put(j, "udid", v.UDID);
  Put(j, "userId", v.UserID);
}

void from_json(const json& j, Installation& v) {
  RequireObject(j, "installation");
  GetBase(j, v);
  Get(j, "platform", v.Platform);
  Get(j, "language", v.Language);
  Get(j, "locale", v.Locale);
  Get(j, "osVersion", v.OSVersion);
  Get(j, "deviceModel", v.DeviceModel);
  Get(j, "appVersion", v.AppVersion);
  Get(j, "udid", v.UDID);
  Get(j, "userId", v.UserID);
}

// The two numbers differ in unit, milliseconds and nanoseconds: one second is 1000 in the first
// and 1000000000 in the second, so they can't be compared directly.
void to_json(json& j, const SyncState& v) {
  j = json::object();
  PutBase(j, v);
  Put(j, "lastUpdateTime", v.LastUpdateTime);
  Put(j, "lastLocalSyncedTime", v.LastLocalSyncedTime);
}

void from_json(const json& j, SyncState& v) {
  RequireObject(j, "sync state");
  GetBase(j, v);
  Get(j, "lastUpdateTime", v.LastUpdateTime);
  Get(j, "lastLocalSyncedTime", v.LastLocalSyncedTime);
}

}  // namespace brisol::models
