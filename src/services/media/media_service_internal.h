// Helpers shared by the media service's source files; not for other users.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "logger/stream_names.h"
#include "models/records.h"

namespace brisol::services::media_internal {

inline constexpr std::string_view kTag = "media_service";

// A stream as log lines name it: its path and its camera's name.
inline logger::StreamLabel Label(const std::string& path) { return {path}; }

// The error's text with every address's password hidden.
std::string Redacted(const Error& err);

// The hub channel id (before the first "/") and the camera profile id
// (after it); none for a path without "/".
std::optional<std::pair<std::string, std::string>> SplitStreamPath(const std::string& path);

// The hub channels of the paths.
std::set<std::string> HubChannelIds(const std::vector<std::string>& paths);

// Whether the path is the hub channel's main stream (true when the channel
// has none).
bool IsMainStream(const models::HubChannel& hub_channel, const std::string& path);

}  // namespace brisol::services::media_internal
