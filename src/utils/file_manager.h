// FileManager: the only source of the daemon's on-disk locations. Every
// getter but GetBasePath creates the directory it returns (or the directory
// of the file it returns).
//
// Linux locations: data in $BRISOL_DATA_DIR, else $BRISOL_HUB_DATA_DIR, else
// $XDG_DATA_HOME/BrisolHub (~/.local/share/BrisolHub), created 0700 (an
// existing one is left as it is, with a warning when others may read it:
// it holds camera video); logs in
// $XDG_STATE_HOME/BrisolHub/logs (~/.local/state/BrisolHub/logs), which the
// variables do not move; cache in $XDG_CACHE_HOME/BrisolHub.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace brisol::utils {

// "data", "database", "logs", "cache", "events", "segments", "snapshots", "recordings".
using PathType = std::string_view;

// Thread-safe: implementations hold no state that changes.
class FileManager {
 public:
  virtual ~FileManager() = default;
  virtual Status EnsureDirectoryExists(const std::string& path) const = 0;
  virtual Result<std::string> GetBasePath(PathType kind) const = 0;
  virtual Result<std::string> GetCachePath() const = 0;
  virtual Result<std::string> GetCrashLogPath() const = 0;
  virtual Result<std::string> GetDatabasePath() const = 0;
  virtual Result<std::string> GetEventsPath(std::string_view sub_path) const = 0;
  virtual Result<std::string> GetLogPath() const = 0;
  virtual Result<std::string> GetRecordingsPath(std::string_view sub_path) const = 0;
  virtual Result<std::string> GetSegmentsPath(std::string_view sub_path) const = 0;
  virtual Result<std::string> GetSnapshotsPath(std::string_view sub_path) const = 0;
};

// Thread-safe: no state; each call reads the environment and the file system.
class DefaultFileManager : public FileManager {
 public:
  Status EnsureDirectoryExists(const std::string& path) const override;
  Result<std::string> GetBasePath(PathType kind) const override;
  Result<std::string> GetCachePath() const override;
  Result<std::string> GetCrashLogPath() const override;
  Result<std::string> GetDatabasePath() const override;
  Result<std::string> GetEventsPath(std::string_view sub_path) const override;
  Result<std::string> GetLogPath() const override;
  Result<std::string> GetRecordingsPath(std::string_view sub_path) const override;
  Result<std::string> GetSegmentsPath(std::string_view sub_path) const override;
  Result<std::string> GetSnapshotsPath(std::string_view sub_path) const override;

 private:
  Result<std::string> Folder(PathType kind, std::string_view sub_path) const;
};

// The one file manager of the process.
const FileManager& GetFileManager();

}  // namespace brisol::utils
