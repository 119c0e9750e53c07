/*
 * Counts the .mp4 clips under the events folder and their total bytes, and opens that folder
 * through an injected opener. A stats request is answered from a short-lived cache or else walks
 * the whole tree under a time limit, and only a complete walk replaces the cached result. The
 * mutex covers the cache and the scan counter; opening the folder does not take it.
 */
#include "services/uploads/event_storage_service.h"

#include <cctype>
#include <filesystem>

#include "base/child_process.h"
#include "base/child_reaper.h"
#include "logger/logger.h"
#include "utils/file_manager.h"

namespace brisol::services {
namespace {

constexpr std::string_view kTag = "event_storage";
constexpr auto kCacheFor = std::chrono::seconds(30);
constexpr auto kScanTimeout = std::chrono::seconds(10);
namespace fs = std::filesystem;

// Only the text from the last dot counts, in any case: "A.MP4" matches, "a.mp4.tmp" does not.
bool IsClipName(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot);
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".mp4";
}

bool Vanished(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

// Adds the clips of `dir` and the folders below it.
Status Walk(const Ctx& ctx, const fs::path& dir, EventStorageStats& stats) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // The folder went away during the walk: nothing to count there.
    if (Vanished(ec)) return Ok();
    return Unexpected(Errorf("{}: {}", dir.string(), ec.message()));
  }
  // A failed increment makes the iterator equal to end, so its error is picked up after the loop.
  // A successful one clears the error left by a vanished entry that was skipped.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (ctx.Done()) return Unexpected(ctx.Err());
    // Links are not followed here, so a linked folder cannot lead the walk into a cycle and a
    // linked clip is not counted.
    const fs::file_status st = it->symlink_status(ec);
    if (ec) {
      if (Vanished(ec)) continue;
      return Unexpected(Errorf("{}: {}", it->path().string(), ec.message()));
    }
    if (fs::is_directory(st)) {
      if (auto walked = Walk(ctx, it->path(), stats); !walked) return walked;
      continue;
    }
    if (!fs::is_regular_file(st) || !IsClipName(it->path().filename().string())) continue;
    const uintmax_t size = fs::file_size(it->path(), ec);
    if (ec) {
      if (Vanished(ec)) continue;
      return Unexpected(Errorf("{}: {}", it->path().string(), ec.message()));
    }
    stats.Count++;
    stats.TotalBytes += static_cast<int64_t>(size);
  }
  if (ec && !Vanished(ec)) return Unexpected(Errorf("{}: {}", dir.string(), ec.message()));
  return Ok();
}

}  // namespace

Status OpenWith(const std::string& program, const std::string& path) {
  // The background context keeps the program independent of the request that opened it. Success
  // means only that it started; a bad exit is just logged.
  auto child = ChildProcess::Start(
      Ctx::Background(),
      {.path = program, .args = {path}, .stdout_mode = Stdio::kNull, .stderr_mode = Stdio::kNull, .detached = true});
  if (!child) return Unexpected(child.error());
  ChildReaper::Process().Watch(std::move(*child), [](const ExitStatus& st) {
    if (!st.Success()) logger::Warning(kTag, "File manager exited with error: {}", st.Text());
  });
  return Ok();
}

Status OpenInFileManager(const std::string& path) {
  // Looked up once per process, so a failed lookup also sticks until restart.
  static const std::optional<std::string> opener = LookPath("xdg-open");
  if (!opener) return Unexpected(Errorf("exec: \"xdg-open\": executable file not found in $PATH"));
  return OpenWith(*opener, path);
}

EventStorageService::EventStorageService(const utils::FileManager* files, OpenFolderFunc open_folder, Clock* clock)
    : files_(files), open_folder_(std::move(open_folder)), clock_(clock != nullptr ? *clock : RealClock()) {}

Result<EventStorageStats> EventStorageService::Stats(const Ctx& ctx) {
  // Held through the scan: concurrent callers wait, then share the fresh result instead of walking
  // the tree again.
  MutexLock lock(mu_);
  if (cached_ && clock_.Monotonic() - cached_at_ < kCacheFor) return *cached_;
  auto folder = files_->GetBasePath("events");
  if (!folder) return Unexpected(Wrap(folder.error(), "resolving events directory"));
  auto [scan_ctx, cancel] = WithTimeout(ctx, kScanTimeout);
  EventStorageStats stats{.Path = *folder};
  scans_++;
  auto walked = Walk(scan_ctx, *folder, stats);
  cancel();
  if (!walked) return Unexpected(Wrapf(walked.error(), "scanning events directory {}", *folder));
  cached_ = stats;
  // Timed from the end of the scan, so a slow walk does not use up the 30 seconds.
  cached_at_ = clock_.Monotonic();
  return stats;
}

Status EventStorageService::OpenFolder(const Ctx& ctx) {
  if (ctx.Done()) return Unexpected(ctx.Err());
  auto folder = files_->GetEventsPath("");
  if (!folder) return Unexpected(Wrap(folder.error(), "preparing events directory"));
  if (!open_folder_) return Unexpected(Errorf("opening {}: no opener", *folder));
  if (auto st = open_folder_(*folder); !st) return Unexpected(Wrapf(st.error(), "opening {}", *folder));
  return Ok();
}

// Counts started scans, failed ones included, but not cache hits; waits while a scan is running.
int EventStorageService::Scans() const {
  MutexLock lock(mu_);
  return scans_;
}

}  // namespace brisol::services
