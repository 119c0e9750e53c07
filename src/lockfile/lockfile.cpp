/*
 * Keeps one daemon per directory with an exclusive flock on one file and describes the holder in a
 * second file. Acquire prepares the directory, takes the lock and only then writes the record; the
 * setters rewrite that record, and Release clears the process id and port before unlocking. The
 * lock alone decides who is running: Read merely reports what was written, and IsStale tests the
 * lock itself.
 */
#include "lockfile/lockfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "logger/logger.h"

namespace brisol::lockfile {
namespace {

constexpr const char* kLockName = "hubd.lock";
constexpr const char* kInfoName = "hubd.json";

std::string LockPath(const std::string& dir) { return dir + "/" + kLockName; }
std::string InfoPath(const std::string& dir) { return dir + "/" + kInfoName; }

// Reads errno, so it must be called before anything else that could change it.
Error SysError(std::string_view what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

// Writes `info` to "hubd.json" through a temporary file and a rename, so
// readers see the old record or the new one, never a part.
Status WriteInfo(const std::string& dir, const Info& info) {
  std::string json = info.ToJSON();
  std::string tmp = dir + "/hubd.json.XXXXXX.tmp";
  // The 4 is the length of ".tmp", which follows the six X characters. The call fills them in
  // place, so from here tmp holds the real file name. The file sits in the target's directory
  // because rename cannot cross file systems.
  int fd = ::mkostemps(tmp.data(), 4, O_CLOEXEC);
  if (fd < 0) return Unexpected(Wrap(SysError("mkostemps"), "create lock info temp file"));
  struct Cleanup {
    std::string path;
    // Covers every return below. After a successful rename the temporary name is gone and this
    // unlink has nothing to remove.
    ~Cleanup() { ::unlink(path.c_str()); }
  } cleanup{tmp};
  json += '\n';
  // A short write counts as a failure too, so a cut record never reaches the rename.
  bool wrote = ::write(fd, json.data(), json.size()) == static_cast<ssize_t>(json.size());
  // Kept aside because close may overwrite errno before the message is built.
  int write_errno = errno;
  int closed = ::close(fd);
  if (!wrote) {
    errno = write_errno;
    return Unexpected(Wrapf(SysError("write"), "write {}", tmp));
  }
  if (closed != 0) return Unexpected(Wrapf(SysError("close"), "write {}", tmp));
  if (::chmod(tmp.c_str(), 0600) != 0) return Unexpected(Wrapf(SysError("chmod"), "chmod {}", tmp));
  std::string target = InfoPath(dir);
  for (int attempt = 1;; ++attempt) {
    if (::rename(tmp.c_str(), target.c_str()) == 0) return Ok();
    // The error is captured before the sleep, which may change errno. A failing rename is tried
    // ten times with 20 ms after each try, so about 200 ms pass before giving up.
    Error last = SysError("rename");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (attempt == 10) return Unexpected(Wrapf(std::move(last), "replace {}", target));
  }
}

Error AlreadyRunning(Info info) {
  std::string text = info.Stopping ? fmt::format("another instance is stopping (pid {})", info.PID)
                                   : fmt::format("another instance is running (pid {}, port {})", info.PID, info.Port);
  auto detail = std::make_shared<AlreadyRunningError>();
  detail->info = std::move(info);
  return Error::WithDetail(std::move(text), std::move(detail));
}

}  // namespace

std::string Info::ToJSON() const {
  nlohmann::ordered_json j;
  j["pid"] = PID;
  j["port"] = Port;
  j["version"] = Version;
  j["startedAt"] = FormatRFC3339NanoUTC(StartedAt);
  if (!Args.empty()) j["args"] = Args;
  if (Stopping) j["stopping"] = true;
  return j.dump();
}

Result<std::unique_ptr<Lock>> Acquire(const std::string& dir, const std::string& version) {
  // The lock directory is the data directory unless told otherwise: when
  // missing it is made for its owner alone, and an existing one keeps its
  // mode.
  std::error_code ec;
  const std::filesystem::path lock_dir(dir);
  if (!std::filesystem::is_directory(lock_dir, ec)) {
    if (lock_dir.has_parent_path()) std::filesystem::create_directories(lock_dir.parent_path(), ec);
    if (ec) return Unexpected(Errorf("mkdir {}: {}", dir, ec.message()));
    // EEXIST is accepted because another process may make the directory after the check above.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return Unexpected(Errorf("mkdir {}: {}", dir, std::strerror(errno)));
    }
  }
  std::string lock_path = LockPath(dir);
  // O_CLOEXEC matters for the lock: a flock belongs to the open file, so a program started by the
  // daemon that inherited the descriptor would keep the lock held after the daemon exits.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Unexpected(Wrapf(SysError("open"), "lock {}", lock_path));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    // The read error is dropped on purpose of the message: whatever could be decoded is reported,
    // and a record that cannot be read shows as pid 0 and port 0.
    if (e == EWOULDBLOCK) return Unexpected(AlreadyRunning(Read(dir).info));
    errno = e;
    return Unexpected(Wrapf(SysError("flock"), "lock {}", lock_path));
  }
  // The mode given to open applies only to a file it creates, so this also narrows a lock file
  // that was already there.
  if (::fchmod(fd, 0600) != 0) {
    logger::Warning("lockfile", "chmod {} to 0600 failed (lock still acquired): {}", lock_path, std::strerror(errno));
  }
  auto lock = std::unique_ptr<Lock>(new Lock());
  lock->fd_ = fd;
  lock->dir_ = dir;
  lock->info_ = Info{.PID = static_cast<int>(::getpid()),
                     .Port = 0,
                     .Version = version,
                     .StartedAt = std::chrono::system_clock::now()};
  if (auto st = WriteInfo(dir, lock->info_); !st) {
    ::flock(fd, LOCK_UN);
    ::close(fd);
    // Keeps the destructor from closing the same descriptor number again, which another thread may
    // have been given by then.
    lock->fd_ = -1;
    lock->released_ = true;
    return Unexpected(st.error());
  }
  return lock;
}

Lock::~Lock() {
  // Unlike Release this leaves the record as last written, so it can still name this process after
  // the lock is gone. After Release fd_ is -1 and nothing happens.
  if (fd_ >= 0) ::close(fd_);  // the kernel drops the advisory lock with it
}

Status Lock::Release() {
  if (released_) return Ok();
  // Set before the work, so a second call returns Ok even when the first one failed.
  released_ = true;
  info_.PID = 0;
  info_.Port = 0;
  info_.Stopping = false;
  // Written while the lock is still held; after the unlock a new holder could already have written
  // its own record, and this would replace it. Version, start time and arguments stay in the file.
  auto written = WriteInfo(dir_, info_);
  int unlocked = ::flock(fd_, LOCK_UN);
  Error unlock_error = SysError("unlock");
  ::close(fd_);
  fd_ = -1;
  // A failed unlock is reported in preference to a failed write; the descriptor is closed in both
  // cases.
  if (unlocked != 0) return Unexpected(unlock_error);
  return written;
}

Status Lock::SetPort(int port) {
  // The change is made on a copy and kept only once the file is written, so after a failure info_
  // still holds the previous values. SetStopping and SetArgs work the same way.
  Info next = info_;
  next.Port = port;
  if (auto st = WriteInfo(dir_, next); !st) return st;
  info_ = std::move(next);
  return Ok();
}

Status Lock::SetStopping() {
  Info next = info_;
  next.Stopping = true;
  if (auto st = WriteInfo(dir_, next); !st) return st;
  info_ = std::move(next);
  return Ok();
}

Status Lock::SetArgs(std::vector<std::string> args) {
  Info next = info_;
  next.Args = std::move(args);
  if (auto st = WriteInfo(dir_, next); !st) return st;
  info_ = std::move(next);
  return Ok();
}

ReadResult Read(const std::string& dir) {
  std::string path = InfoPath(dir);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Only a missing file leads to the fallback; a permission error, for example, is reported for
  // "hubd.json" itself.
  if (fd < 0 && errno == ENOENT) {
    path = LockPath(dir);
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) return {Info{}, Wrapf(SysError("open"), "read {}", path)};
  std::string text = ReadAllFd(fd);
  ::close(fd);
  ReadResult out;
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_object()) throw nlohmann::json::type_error::create(302, "lock info is not an object", nullptr);
    // Members are taken in this order and the first bad one ends the reading: with a numeric
    // "version", pid and port are already filled in while the start time and the rest keep their
    // defaults.
    if (auto it = j.find("pid"); it != j.end()) out.info.PID = it->get<int>();
    if (auto it = j.find("port"); it != j.end()) out.info.Port = it->get<int>();
    if (auto it = j.find("version"); it != j.end()) out.info.Version = it->get<std::string>();
    if (auto it = j.find("startedAt"); it != j.end()) {
      auto t = ParseRFC3339(it->get<std::string>());
      if (!t) throw nlohmann::json::type_error::create(302, "startedAt is not an RFC 3339 time", nullptr);
      out.info.StartedAt = *t;
    }
    if (auto it = j.find("args"); it != j.end() && !it->is_null()) out.info.Args = it->get<std::vector<std::string>>();
    // A "stopping" that is not a boolean is ignored rather than treated as corrupt.
    if (auto it = j.find("stopping"); it != j.end() && it->is_boolean()) out.info.Stopping = it->get<bool>();
  } catch (const std::exception& e) {
    out.error = Wrapf(Error(e.what()), "corrupt lock info {}", path);
  }
  return out;
}

bool IsStale(const std::string& dir) {
  std::string path = LockPath(dir);
  struct stat st{};
  // No lock file means no holder. Other stat failures, like a failing open below, answer false, so
  // doubt counts as held.
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // This open is separate from the holder's, so the test conflicts with the lock even within the
  // holding process. When it succeeds the lock is ours for a moment and is given back at once.
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (free) ::flock(fd, LOCK_UN);
  ::close(fd);
  return free;
}

}  // namespace brisol::lockfile
