// The account and synchronisation records of the local store: the local
// user, the stored tokens, command-line tokens, the user settings row, this
// installation, and the synchronisation bookkeeping.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "models/base.h"

namespace brisol::models {

using TimeFormat = std::string;
using InstallationPlatform = std::string;

// Cloud storage figures of the account, in megabytes; stored inside the
// users row with the column prefix "storage_".
struct Storage {
  std::optional<double> UsedMB;
  std::optional<double> LimitMB;
  std::optional<double> AvailableMB;
};

// Table "users": the single local user.
struct User : Base {
  std::string Email;
  // bcrypt hash of the local password, never the password itself.
  std::optional<std::string> Password;
  std::optional<std::string> Name;
  std::optional<std::string> FirstName;
  std::optional<std::string> LastName;
  std::optional<std::string> ProfileImage;
  std::optional<std::string> Country;
  std::optional<std::string> City;
  std::optional<std::string> Address;
  std::optional<std::string> PhoneNumber;
  models::Storage Storage;
};

// Table "auths": the signed-in user's tokens, one row. All three are
// encrypted at rest.
struct Auth : Base {
  std::optional<std::string> AccessToken;
  std::optional<std::string> RefreshToken;
  // The local session token last issued.
  std::optional<std::string> LocalAccessToken;
};

// Table "cli_tokens": a command-line client's token, kept as its digest.
struct CliToken : Base {
  // Never written to or read from JSON.
  std::string TokenHash;
  std::string UserID;
  std::string Name;
};

// Table "configs": the user settings, one row.
struct Config : Base {
  bool IsOnboardingCompleted = false;
  bool AutoUpdateEnabled = false;
  // "HH:MM".
  std::string AutoUpdateTime;
  std::string UpdateChannel;
  models::TimeFormat TimeFormat;
  bool AnalyticsOptOut = false;
  std::string AnalyticsDeviceID;
  std::string LastRunVersion;
};

// The defaults of a new settings row, which also stand in for a stored
// value that is not valid (an older store could hold any text).
inline constexpr std::string_view kDefaultAutoUpdateTime = "03:00";
inline constexpr std::string_view kDefaultTimeFormat = "24h";

// Hours and minutes of an "HH:MM" time of day on the 24-hour clock (two
// digits each, 00:00 to 23:59); none for any other text.
std::optional<std::pair<int, int>> ParseAutoUpdateTime(std::string_view text);
// Whether the text is a clock format of the interface: "24h" or "12h".
bool IsTimeFormat(std::string_view text);

// Table "installations": this installation, one row; its id is the hub's.
struct Installation : Base {
  InstallationPlatform Platform;
  std::optional<std::string> Language;
  std::optional<std::string> Locale;
  std::optional<std::string> OSVersion;
  std::optional<std::string> DeviceModel;
  std::optional<std::string> AppVersion;
  std::optional<std::string> UDID;
  std::optional<std::string> UserID;
};

// Table "sync_items": a locally changed record waiting for the next push.
// It has no JSON form.
struct SyncItem : Base {
  std::string ObjectId;
  models::ObjectType ObjectType;
  // Exchanges in a row that did not take the object's latest version (0
  // once one took it), and when it goes out again; none while it waits for
  // nothing (sent with the next round, or taken).
  int RetryCount = 0;
  std::optional<Timestamp> RetryAt;
};

// Table "sync_states": the synchronisation watermarks, one row.
struct SyncState : Base {
  // The cloud's time stamp of its last answer, Unix milliseconds.
  int64_t LastUpdateTime = 0;
  // The newest local change already pushed, Unix nanoseconds.
  int64_t LastLocalSyncedTime = 0;
};

void to_json(nlohmann::json& j, const Storage& v);
void from_json(const nlohmann::json& j, Storage& v);
void to_json(nlohmann::json& j, const User& v);
void from_json(const nlohmann::json& j, User& v);
void to_json(nlohmann::json& j, const Auth& v);
void from_json(const nlohmann::json& j, Auth& v);
void to_json(nlohmann::json& j, const CliToken& v);
void from_json(const nlohmann::json& j, CliToken& v);
void to_json(nlohmann::json& j, const Config& v);
void from_json(const nlohmann::json& j, Config& v);
void to_json(nlohmann::json& j, const Installation& v);
void from_json(const nlohmann::json& j, Installation& v);
void to_json(nlohmann::json& j, const SyncState& v);
void from_json(const nlohmann::json& j, SyncState& v);

}  // namespace brisol::models
