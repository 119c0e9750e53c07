/*
 * Works out where the hub keeps its data, cache and logs, and creates those folders on request.
 * Locations come from environment variables, then from defaults under the home directory, and are
 * worked out anew on each call. GetBasePath only computes a path, while Folder adds the sub-path
 * and has EnsureDirectoryExists create the result. The getters for single folders and files build
 * on Folder, so their directory exists once they succeed.
 */
#include "utils/file_manager.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "base/thread_annotations.h"
#include "logger/logger.h"
#include "utils/env.h"

namespace brisol::utils {
namespace {

Result<std::string> HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  // The fallback when HOME is missing or empty is the user's password entry. Its strings live in
  // buf, so the directory is copied before returning; an entry too large for buf ends in the error
  // below.
  struct passwd pw{};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_dir != nullptr) {
    return std::string(found->pw_dir);
  }
  return Unexpected(Wrap(Error("$HOME is not defined"), "could not get home directory"));
}

// $NAME when set and absolute, else <home>/<fallback>.
Result<std::string> XdgDir(const char* name, const char* fallback) {
  // A relative value is ignored like an unset one, so the result would not depend on the working
  // directory.
  if (const char* v = std::getenv(name); v != nullptr && v[0] == '/') return std::string(v);
  auto home = HomeDir();
  if (!home) return home;
  return *home + "/" + fallback;
}

// An explicit directory is used exactly as given, with no "BrisolHub" added. Otherwise a home of
// /home/u gives /home/u/.local/share/BrisolHub.
Result<std::string> DataDir() {
  std::string env = GetenvFallback("BRISOL_DATA_DIR", "BRISOL_HUB_DATA_DIR");
  if (!env.empty()) return env;
  auto base = XdgDir("XDG_DATA_HOME", ".local/share");
  if (!base) return base;
  return *base + "/BrisolHub";
}

// Leading slashes are dropped from the sub-path, so "/cam1" and "cam1" both give dir/cam1.
std::string JoinPath(const std::string& dir, std::string_view sub) {
  if (sub.empty()) return dir;
  while (!sub.empty() && sub.front() == '/') sub.remove_prefix(1);
  return dir + "/" + std::string(sub);
}

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// An existing data directory that lets other local users in is narrowed to
// its owner: it holds camera video, snapshots and the database. Said once
// per process and folder. A folder of another user's, or a shared one (the
// sticky bit, as /tmp has), is only warned about: its mode is not the hub's
// to change.
void NarrowIfShared(const std::string& dir) {
  struct stat st{};
  // The mask 077 picks the group and other bits; a mode of 0700 or a folder that cannot be
  // examined needs nothing.
  if (::stat(dir.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return;
  static Mutex mu;
  static std::set<std::string> told GUARDED_BY(mu);
  {
    MutexLock lock(mu);
    if (!told.insert(dir).second) return;
  }
  const mode_t was = st.st_mode & 0777;
  // The order of the tests matters: chmod is reached only for the hub's own folder without the
  // sticky bit. Mode 0755 becomes 0700; if chmod fails, the warning below is given instead.
  if (st.st_uid == ::geteuid() && (st.st_mode & S_ISVTX) == 0 && ::chmod(dir.c_str(), was & 0700) == 0) {
    logger::Warning("file_manager", "Data directory {} could be read by other users (mode {:o}): narrowed to {:o}", dir,
                    was, was & 0700);
    return;
  }
  logger::Warning("file_manager",
                  "Data directory {} can be read by other users (mode {:o}); \"chmod 700\" keeps camera video private",
                  dir, was);
}

}  // namespace

Status DefaultFileManager::EnsureDirectoryExists(const std::string& path) const {
  // Every folder is made for its owner alone.
  auto data_dir = DataDir();
  // When the data directory cannot be determined, data stays empty. That only turns off the
  // narrowing; the requested path is still created.
  const std::string data = data_dir ? WithoutTrailingSlashes(*data_dir) : std::string();
  const std::string target = WithoutTrailingSlashes(path);
  bool created_data = false;
  std::string partial;
  size_t pos = 0;
  while (pos <= target.size()) {
    // Each pass creates one level. For "/a/b" the first part is empty and skipped, then "/a" and
    // "/a/b" are made; pos then passes the end and the loop stops.
    size_t slash = target.find('/', pos);
    partial = target.substr(0, slash == std::string::npos ? target.size() : slash);
    pos = slash == std::string::npos ? target.size() + 1 : slash + 1;
    if (partial.empty()) continue;
    const bool is_data = !data.empty() && partial == data;
    if (::mkdir(partial.c_str(), 0700) == 0) {
      created_data = created_data || is_data;
    } else if (errno != EEXIST) {
      return Unexpected(Errorf("could not create directory '{}': {}", path, std::strerror(errno)));
    }
  }
  // EEXIST is also reported for a plain file, so the final path is checked here. stat follows
  // links, so a link to a directory is accepted.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Unexpected(Errorf("could not create directory '{}': {}", path, "not a directory"));
  }
  // A data directory created just now already has an owner-only mode. The added slash keeps a
  // neighbour apart: with data at /srv/hub, /srv/hub2 does not match.
  if (!data.empty() && !created_data && (target == data || target.starts_with(data + "/"))) NarrowIfShared(data);
  return Ok();
}

Result<std::string> DefaultFileManager::GetBasePath(PathType kind) const {
  if (kind == "logs") {
    auto state = XdgDir("XDG_STATE_HOME", ".local/state");
    if (!state) return state;
    return *state + "/BrisolHub/logs";
  }
  if (kind == "cache") {
    auto cache = XdgDir("XDG_CACHE_HOME", ".cache");
    if (!cache) return cache;
    return *cache + "/BrisolHub";
  }
  auto data = DataDir();
  if (!data) return data;
  // Both kinds mean the data directory itself; the four below are folders in it, named after their
  // kind.
  if (kind == "data" || kind == "database") return *data;
  if (kind == "events" || kind == "segments" || kind == "snapshots" || kind == "recordings") {
    return *data + "/" + std::string(kind);
  }
  return Unexpected(Errorf("unknown path type: {}", kind));
}

Result<std::string> DefaultFileManager::Folder(PathType kind, std::string_view sub_path) const {
  auto base = GetBasePath(kind);
  if (!base) return base;
  std::string path = JoinPath(*base, sub_path);
  // Created before the path is returned, so a caller can write there at once.
  if (auto st = EnsureDirectoryExists(path); !st) return Unexpected(st.error());
  return path;
}

Result<std::string> DefaultFileManager::GetCachePath() const { return Folder("cache", ""); }
Result<std::string> DefaultFileManager::GetLogPath() const { return Folder("logs", ""); }

Result<std::string> DefaultFileManager::GetCrashLogPath() const {
  auto dir = GetLogPath();
  if (!dir) return dir;
  return *dir + "/crash.log";
}

Result<std::string> DefaultFileManager::GetDatabasePath() const {
  auto dir = Folder("data", "");
  if (!dir) return dir;
  return *dir + "/default.db";
}

Result<std::string> DefaultFileManager::GetEventsPath(std::string_view sub) const { return Folder("events", sub); }
Result<std::string> DefaultFileManager::GetRecordingsPath(std::string_view sub) const {
  return Folder("recordings", sub);
}
Result<std::string> DefaultFileManager::GetSegmentsPath(std::string_view sub) const { return Folder("segments", sub); }
Result<std::string> DefaultFileManager::GetSnapshotsPath(std::string_view sub) const {
  return Folder("snapshots", sub);
}

const FileManager& GetFileManager() {
  static const DefaultFileManager manager;
  return manager;
}

}  // namespace brisol::utils
