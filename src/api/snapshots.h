// Snapshot files under the data directory's "snapshots" folder: opened
// through the folder's handle with RESOLVE_BENEATH, so neither ".." nor a
// symbolic link leads outside it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "api/router.h"

namespace brisol::api {

// GET and HEAD "/snapshots/*filepath" on `group` (the caller attaches the
// bearer check).
void RegisterSnapshotRoutes(Group& group, const std::string& snapshot_dir);
// 404 {"error": "NOT_FOUND", "message": "Snapshot not found"}.
void SnapshotNotFound(Context& c);
// The file under `dir` named by the relative `path`, opened beneath it;
// none when it does not exist, is not a regular file or lies outside.
struct OpenedFile {
  std::string Data;
  std::chrono::system_clock::time_point Modified;
};
std::optional<OpenedFile> OpenBeneath(const std::string& dir, const std::string& path);

}  // namespace brisol::api
