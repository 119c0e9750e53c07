// What the sync round's two source files share. Included by them only.
#pragma once

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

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

}  // namespace brisol::services::sync_internal
