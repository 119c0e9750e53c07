// EventStorageService: how many clips the events folder holds, how many
// bytes they take and where it is (cached for 30 s, since the walk touches
// every clip file), and opening the folder in the desktop's file manager.
//
//   services::EventStorageService storage(&utils::GetFileManager(), services::OpenInFileManager);
//   auto stats = storage.Stats(ctx);   // {Count, TotalBytes, Path}
//   storage.OpenFolder(ctx);
//
// Log tag "event_storage".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/thread_annotations.h"

namespace brisol::utils {
class FileManager;
}

namespace brisol::services {

struct EventStorageStats {
  int Count = 0;           // clip files
  int64_t TotalBytes = 0;  // their summed sizes
  std::string Path;        // the events folder
};

using OpenFolderFunc = std::function<Status(const std::string& path)>;

// Opens `path` with xdg-open and returns once it started: the opener runs
// detached from the hub (own session, its output not inherited) and outlives
// it; the process's child reaper reaps it and logs an error exit ("File
// manager exited with error: %v", warning).
Status OpenInFileManager(const std::string& path);
// The same with another opener program (tests).
Status OpenWith(const std::string& program, const std::string& path);

// Thread-safe: the cache under `mu_`; concurrent callers wait for one walk.
class EventStorageService {
 public:
  // `files` must outlive the service; `clock` defaults to RealClock().
  EventStorageService(const utils::FileManager* files, OpenFolderFunc open_folder, Clock* clock = nullptr);

  // The cached result when it is younger than 30 s; else a walk of the
  // events folder and every folder below it (10 s at most), counting the
  // regular files whose extension is ".mp4" in any case. A missing events
  // folder counts zero and is not created. Concurrent callers wait for one
  // walk. A failed walk ("scanning events directory %s: %w") leaves the
  // cache as it was.
  Result<EventStorageStats> Stats(const Ctx& ctx);
  // Creates the events folder when missing and opens it.
  Status OpenFolder(const Ctx& ctx);

  // Walks made so far.
  int Scans() const;

 private:
  const utils::FileManager* files_;
  OpenFolderFunc open_folder_;
  Clock& clock_;
  mutable Mutex mu_;
  std::optional<EventStorageStats> cached_ GUARDED_BY(mu_);
  Clock::MonoTime cached_at_ GUARDED_BY(mu_){};
  int scans_ GUARDED_BY(mu_) = 0;
};

}  // namespace brisol::services
