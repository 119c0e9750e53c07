/*
 * Appends data to one log file and, when a write would carry it past the size limit, renames it to
 * a time-stamped copy and starts afresh. Writing, rotating and closing the file happen under mu_.
 * A background thread, started on demand, deletes copies beyond the count and age limits and gzips
 * the rest; writers reach it through the mill_ fields under mill_mu_, raising a request without
 * waiting for the work. Close stops that thread, and a later Write opens the file again.
 */
#include "logger/rotating_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "base/gotext.h"
#include "base/thread_annotations.h"
#include "base/thread_start.h"

namespace brisol::logger {
namespace fs = std::filesystem;

namespace {

// Reads errno, so it must come directly after the failed call, before another call can overwrite
// it.
Error Errno(std::string_view what, const std::string& path) {
  return Errorf("{} {}: {}", what, path, std::strerror(errno));
}

// Compresses `src` into `src.gz` (through a temporary name) and removes `src`.
Status GzipFile(const std::string& src) {
  // Compressed data grows under the temporary name and is renamed when complete, so the .gz name
  // does not show a half-written file. The source goes last: a stop in between leaves both, which
  // MillOnce counts as one copy.
  std::string dst = src + ".gz";
  std::string tmp = dst + ".tmp";
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Unexpected(Errno("open", src));
  gzFile out = ::gzopen(tmp.c_str(), "wb");
  if (out == nullptr) {
    ::close(in);
    return Unexpected(Errorf("gzopen {}", tmp));
  }
  ::chmod(tmp.c_str(), 0600);
  char buf[64 * 1024];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (::gzwrite(out, buf, static_cast<unsigned>(n)) != n) {
      ok = false;
      break;
    }
  }
  ::close(in);
  // gzclose writes out what is still buffered, so its failure spoils the file as much as a failed
  // gzwrite.
  if (::gzclose(out) != Z_OK) ok = false;
  if (!ok) {
    ::unlink(tmp.c_str());
    return Unexpected(Errorf("compress {} failed", src));
  }
  if (::rename(tmp.c_str(), dst.c_str()) != 0) return Unexpected(Errno("rename", tmp));
  ::unlink(src.c_str());
  return Ok();
}

// Parses the stamp written by FormatFileStamp ("2025-03-04T05-06-07.089").
std::optional<SysTime> ParseStamp(std::string_view s, bool local) {
  int y, mo, d, h, mi, sec, ms;
  std::string text(s);
  // Fewer than seven fields means the name carries no stamp, and MillOnce then leaves the file
  // alone.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d", &y, &mo, &d, &h, &mi, &sec, &ms) != 7) {
    return std::nullopt;
  }
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0: 2025-03 becomes 125 and 2.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // A negative value lets mktime work out whether daylight saving time applied.
  tm.tm_isdst = -1;
  std::time_t t = local ? std::mktime(&tm) : ::timegm(&tm);
  if (t == -1) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t) + std::chrono::milliseconds(ms);
}

}  // namespace

class RotatingWriter::Impl {
 public:
  explicit Impl(RotatingWriterOptions options) : opts_(std::move(options)) {
    if (opts_.clock == nullptr) opts_.clock = &RealClock();
    fs::path p(opts_.filename);
    dir_ = p.parent_path().string();
    if (dir_.empty()) dir_ = ".";
    std::string name = p.filename().string();
    size_t dot = name.rfind('.');
    // "app.log" gives the prefix "app-" and the extension ".log", so a copy is called
    // "app-2025-03-04T05-06-07.089.log". MillOnce recognizes copies by the same two parts.
    prefix_ = (dot == std::string::npos ? name : name.substr(0, dot)) + "-";
    ext_ = dot == std::string::npos ? "" : name.substr(dot);
  }

  ~Impl() { (void)Close(); }

  Status Write(std::string_view data) {
    MutexLock lock(mu_);
    auto len = static_cast<int64_t>(data.size());
    // Such data would not fit even in an empty file, so it is refused before any file is opened or
    // rotated.
    if (len > opts_.max_bytes) {
      return Unexpected(Errorf("write length {} exceeds maximum file size {}", len, opts_.max_bytes));
    }
    // No file is open before the first write, after Close and after a failed rotation.
    if (fd_ < 0) {
      if (auto st = OpenExistingOrNew(len); !st) return st;
    }
    // Filling the file exactly is allowed: with a limit of 100 and a size of 90, 10 bytes still
    // fit and 11 rotate first.
    if (size_ + len > opts_.max_bytes) {
      if (auto st = RotateLocked(); !st) return st;
    }
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Unexpected(Errno("write", opts_.filename));
      }
      p += n;
      left -= static_cast<size_t>(n);
      // Counted after each partial write, so size_ stays right even if a later part fails.
      size_ += n;
    }
    return Ok();
  }

  Status Rotate() {
    MutexLock lock(mu_);
    return RotateLocked();
  }

  Status Close() {
    {
      MutexLock lock(mu_);
      CloseFile();
    }
    // Called without mu_, so other threads can write while a long compression is being waited for.
    StopMaintenance();
    return Ok();
  }

  void WaitForMaintenance() {
    MutexLock lock(mill_mu_);
    while (mill_requested_ || mill_running_) mill_idle_.wait(lock.Native());
  }

 private:
  void CloseFile() REQUIRES(mu_) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_ = 0;
  }

  Status OpenExistingOrNew(int64_t write_len) REQUIRES(mu_) {
    // Asked for on opening too, so that copies left by an earlier run are dealt with before the
    // first rotation.
    RequestMaintenance();
    struct stat st{};
    if (::stat(opts_.filename.c_str(), &st) != 0) {
      if (errno == ENOENT) return OpenNew();
      return Unexpected(Errno("stat", opts_.filename));
    }
    if (st.st_size + write_len > opts_.max_bytes) return RotateLocked();
    int fd = ::open(opts_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return OpenNew();
    fd_ = fd;
    size_ = st.st_size;
    return Ok();
  }

  Status OpenNew() REQUIRES(mu_) {
    std::error_code ec;
    // The result is not checked here; if the folder is missing, the open below fails and reports
    // it.
    fs::create_directories(dir_, ec);
    // For the owner alone, whatever an older file was given.
    constexpr mode_t mode = 0600;
    struct stat st{};
    if (::stat(opts_.filename.c_str(), &st) == 0) {
      // Rotations within one millisecond would share a name and the later
      // would overwrite the earlier copy: move the stamp on until it is free.
      SysTime stamp = opts_.clock->Now();
      std::string backup;
      for (;;) {
        backup = dir_ + "/" + prefix_ + FormatFileStamp(stamp, opts_.local_time) + ext_;
        struct stat taken{};
        // Both names are tried because the clean-up may already have compressed the copy that had
        // this stamp.
        if (::stat(backup.c_str(), &taken) != 0 && ::stat((backup + ".gz").c_str(), &taken) != 0) break;
        stamp += std::chrono::milliseconds(1);
      }
      if (::rename(opts_.filename.c_str(), backup.c_str()) != 0)
        return Unexpected(Errno("can't rename log file", backup));
    }
    int fd = ::open(opts_.filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
    if (fd < 0) return Unexpected(Errno("can't open new logfile", opts_.filename));
    fd_ = fd;
    size_ = 0;
    return Ok();
  }

  Status RotateLocked() REQUIRES(mu_) {
    // If OpenNew fails, fd_ stays -1 and the next Write tries to open the file again.
    CloseFile();
    auto st = OpenNew();
    RequestMaintenance();
    return st;
  }

  void RequestMaintenance() {
    MutexLock lock(mill_mu_);
    // A flag, not a count: requests made before the thread wakes are served by a single pass.
    mill_requested_ = true;
    StartMillLocked();
    mill_wake_.notify_one();
  }

  // Starts the clean-up thread unless it runs or is being stopped: one at a
  // time works on the folder.
  void StartMillLocked() REQUIRES(mill_mu_) {
    if (mill_thread_.joinable() || mill_stop_) return;
    // Not reported: the report would be a log line, written through here.
    // The next rotation tries again.
    if (auto mill = StartThreadQuietly("log-mill", [this] { MillLoop(); })) mill_thread_ = std::move(*mill);
  }

  // Joined outside the lock, which the thread needs to end; a write
  // meanwhile starts no other one, and the clean-up it asks for gets a
  // thread once this one has gone.
  void StopMaintenance() {
    MutexLock lock(mill_mu_);
    mill_stop_ = true;
    mill_wake_.notify_one();
    // Moved out under the lock, so the join works on a local handle; mill_stop_ keeps
    // StartMillLocked from filling the empty member meanwhile.
    std::thread mill = std::move(mill_thread_);
    lock.Unlock();
    if (mill.joinable()) mill.join();
    lock.Lock();
    mill_stop_ = false;
    if (mill_requested_) StartMillLocked();
  }

  // A pending request is served before a stop is obeyed, so Close returns after the clean-up
  // already handed to the thread.
  void MillLoop() {
    MutexLock lock(mill_mu_);
    for (;;) {
      while (!mill_requested_ && !mill_stop_) mill_wake_.wait(lock.Native());
      if (mill_requested_) {
        // Cleared before the pass, so a request arriving during MillOnce leads to another pass
        // instead of being lost.
        mill_requested_ = false;
        mill_running_ = true;
        lock.Unlock();
        MillOnce();
        lock.Lock();
        mill_running_ = false;
        mill_idle_.notify_all();
        continue;
      }
      if (mill_stop_) return;
    }
  }

  struct Backup {
    std::string path;
    SysTime time;
    bool compressed;
  };

  // Deletes copies beyond the count and age limits, then compresses the rest.
  void MillOnce() {
    std::vector<Backup> backups;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir_, ec)) {
      if (!entry.is_regular_file(ec)) continue;
      std::string name = entry.path().filename().string();
      if (name.rfind(prefix_, 0) != 0) continue;
      bool compressed = false;
      std::string_view rest = std::string_view(name).substr(prefix_.size());
      // The 3 is the length of ".gz". With ".log" a name must end in ".log.gz" and hold more than
      // those 7 characters, so what remains for ParseStamp is not empty.
      if (rest.size() > ext_.size() + 3 && rest.ends_with(ext_ + ".gz")) {
        compressed = true;
        rest.remove_suffix(ext_.size() + 3);
      } else if (rest.size() > ext_.size() && rest.ends_with(ext_)) {
        rest.remove_suffix(ext_.size());
      } else {
        continue;
      }
      auto t = ParseStamp(rest, opts_.local_time);
      if (!t) continue;
      backups.push_back({entry.path().string(), *t, compressed});
    }
    // Newest first, so the count limit below falls on the oldest copies.
    std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.time > b.time; });

    std::vector<Backup> keep;
    if (opts_.max_backups > 0) {
      // A copy and its compressed twin count once.
      std::vector<std::string> seen;
      for (auto& b : backups) {
        // Without its ".gz" a compressed copy has the path of its plain twin, so both give the
        // same key.
        std::string key = b.compressed ? b.path.substr(0, b.path.size() - 3) : b.path;
        if (std::find(seen.begin(), seen.end(), key) == seen.end()) seen.push_back(key);
        if (static_cast<int>(seen.size()) > opts_.max_backups) {
          fs::remove(b.path, ec);
        } else {
          keep.push_back(b);
        }
      }
    } else {
      keep = backups;
    }
    if (opts_.max_age_days > 0) {
      SysTime cutoff = opts_.clock->Now() - std::chrono::hours(24) * opts_.max_age_days;
      std::vector<Backup> young;
      for (auto& b : keep) {
        if (b.time < cutoff) {
          fs::remove(b.path, ec);
        } else {
          young.push_back(b);
        }
      }
      keep.swap(young);
    }
    if (opts_.compress) {
      for (auto& b : keep) {
        // A failure is dropped; the plain copy is still there and the next pass tries again.
        if (!b.compressed) (void)GzipFile(b.path);
      }
    }
  }

  // Set by the constructor; read-only afterwards.
  RotatingWriterOptions opts_;
  std::string dir_, prefix_, ext_;
  // Held while a write asks for clean-up.
  Mutex mu_ ACQUIRED_BEFORE(mill_mu_);
  // Negative while no file is open. size_ also includes what the file held when it was opened.
  int fd_ GUARDED_BY(mu_) = -1;
  int64_t size_ GUARDED_BY(mu_) = 0;

  Mutex mill_mu_;
  // The first wakes the clean-up thread, the second the callers of WaitForMaintenance.
  std::condition_variable mill_wake_, mill_idle_;
  bool mill_requested_ GUARDED_BY(mill_mu_) = false;
  bool mill_running_ GUARDED_BY(mill_mu_) = false;
  bool mill_stop_ GUARDED_BY(mill_mu_) = false;
  std::thread mill_thread_ GUARDED_BY(mill_mu_);
};

RotatingWriter::RotatingWriter(RotatingWriterOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
// Defined here because unique_ptr needs the complete Impl to destroy it; Impl's destructor closes
// the file and joins the thread.
RotatingWriter::~RotatingWriter() = default;
Status RotatingWriter::Write(std::string_view data) { return impl_->Write(data); }
Status RotatingWriter::Rotate() { return impl_->Rotate(); }
Status RotatingWriter::Close() { return impl_->Close(); }
void RotatingWriter::WaitForMaintenance() { impl_->WaitForMaintenance(); }

}  // namespace brisol::logger
