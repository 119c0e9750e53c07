// What the sync round's source files share. Included by them only.
#pragma once

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "clients/sync_client.h"

namespace brisol::services::sync_internal {

inline constexpr char kTag[] = "sync_service";

// Ids compare as UUIDs: without regard to letter case.
inline std::string IDKey(std::string id) {
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
  return id;
}

using IDSet = std::unordered_set<std::string>;

// The cloud's list of one kind as a set; none when the answer left it out.
inline std::optional<IDSet> IDSetOf(const std::optional<std::vector<std::string>>& ids) {
  if (!ids) return std::nullopt;
  IDSet set;
  set.reserve(ids->size());
  for (const std::string& id : *ids) set.insert(IDKey(id));
  return set;
}

// The ids of the records the answer names as rejected ("additionalInfo":
// {"id": ...}), lower-cased.
inline IDSet RejectedIDs(const clients::SyncResponse& answer) {
  IDSet ids;
  for (const clients::SyncError& rejected : answer.Errors) {
    if (!rejected.AdditionalInfo) continue;
    auto id = rejected.AdditionalInfo->find("id");
    if (id == rejected.AdditionalInfo->end()) continue;
    // A JSON string: a UUID needs no unescaping.
    const std::string& text = id->second.text;
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
      ids.insert(IDKey(text.substr(1, text.size() - 2)));
    }
  }
  return ids;
}

}  // namespace brisol::services::sync_internal
