// The self-updater's status record, as the settings endpoints return it and
// the push socket sends it ("updateStatus"), and the update channel names.
//
//   auto channel = updater::NormalizeChannel(" Production ");   // "stable"
//   nlohmann::json j = info;   // {"status":"available","currentVersion":"1.2.0",...}
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace brisol::updater {

// "idle", "checking", "up_to_date", "available", "downloading", "verifying",
// "ready", "installing", "restart_required" or "error".
using UpdateStatus = std::string;
inline constexpr std::string_view kStatusIdle = "idle";
inline constexpr std::string_view kStatusReady = "ready";

struct UpdateInfo {
  UpdateStatus Status{kStatusIdle};
  std::string CurrentVersion;  // empty in a development build
  std::string NewVersion;
  std::string Channel;
  std::string ReleasedAt;      // the manifest's text as it came
  std::string Error;           // in status "error"
  int Progress = 0;            // download percentage, 0 to 100
  std::string ManagedBy;       // "homebrew" for a Homebrew install
  bool operator==(const UpdateInfo&) const = default;
};

// Keys "status", "currentVersion", "newVersion", "channel", "releasedAt",
// "error", "progress", "managedBy"; "newVersion", "releasedAt", "error",
// "managedBy" left out when empty, "progress" when 0.
void to_json(nlohmann::json& j, const UpdateInfo& info);

inline constexpr ErrorKind ErrUnknownUpdateChannel{"unknown update channel"};

// Trimmed and lower-cased: "dev" and "development" give "development",
// "stable" and "production" give "stable", "internal" gives "internal";
// anything else fails with `unknown update channel "<input>"`.
Result<std::string> NormalizeChannel(std::string_view channel);

// The build's own channel after NormalizeChannel, "stable" when it does not
// normalise.
std::string BuildChannel();

}  // namespace brisol::updater
