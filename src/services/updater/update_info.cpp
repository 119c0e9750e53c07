/*
 * Turns the updater's status record into JSON and reduces channel spellings to three names, with
 * BuildChannel running the build's own setting through NormalizeChannel and falling back to
 * "stable" on failure.
 */
#include "services/updater/update_info.h"

#include <cctype>

#include <nlohmann/json.hpp>

#include "base/gotext.h"
#include "buildinfo/buildinfo.h"

namespace brisol::updater {

void to_json(nlohmann::json& j, const UpdateInfo& info) {
  j = nlohmann::json{{"status", info.Status}, {"currentVersion", info.CurrentVersion}};
  if (!info.NewVersion.empty()) j["newVersion"] = info.NewVersion;
  j["channel"] = info.Channel;
  if (!info.ReleasedAt.empty()) j["releasedAt"] = info.ReleasedAt;
  if (!info.Error.empty()) j["error"] = info.Error;
  if (info.Progress != 0) j["progress"] = info.Progress;
  if (!info.ManagedBy.empty()) j["managedBy"] = info.ManagedBy;
}

Result<std::string> NormalizeChannel(std::string_view channel) {
  std::string c(channel);
  c.erase(0, c.find_first_not_of(" \t\r\n\v\f"));
  // For blank input the line above has already emptied the string; find_last_not_of then gives
  // npos, npos + 1 wraps to 0, and erase(0) removes nothing.
  c.erase(c.find_last_not_of(" \t\r\n\v\f") + 1);
  // std::tolower is undefined for negative values, hence the cast for bytes above 127.
  for (auto& ch : c) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (c == "dev" || c == "development") return std::string("development");
  if (c == "stable" || c == "production") return std::string("stable");
  if (c == "internal") return std::string("internal");
  return Unexpected(Error(ErrUnknownUpdateChannel,
                          fmt::format("{} {}", ErrUnknownUpdateChannel.Text(), GoQuote(channel))));
}

std::string BuildChannel() {
  auto channel = NormalizeChannel(buildinfo::UpdateChannel());
  return channel ? *channel : std::string("stable");
}

}  // namespace brisol::updater
