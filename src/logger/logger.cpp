/*
 * Sends finished log messages to the outputs chosen by options. Initialize builds a chain of line
 * writers (standard output, a rotating file, both or neither), wraps it in a text or JSON handler
 * and swaps that into a global slot; Write copies the slot's pointer and hands the handler one
 * record. While the slot is empty, lines go to standard error instead. The level is a separate
 * atomic that the logging templates check beforehand, since Write itself does not filter.
 */
#include "logger/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/task_group.h"
#include "base/thread_annotations.h"
#include "logger/handler.h"

namespace brisol::logger {
namespace {

// Relaxed access is enough because the level guards no other data: a thread may see a change a
// little late, which only decides whether a line near the change is logged.
std::atomic<int> g_level{static_cast<int>(Level::kInfo)};
// The handler and the log file's path, replaced by Initialize while other
// threads write. A mutex, not std::atomic<std::shared_ptr>: libstdc++ 12's
// load gives its lock back with a relaxed operation, which orders its read
// before nothing, so a later store races with it (ThreadSanitizer says so).
Mutex g_handler_mu;
// Null until Initialize first succeeds, which is how Write knows to use the fallback.
std::shared_ptr<Handler> g_handler GUARDED_BY(g_handler_mu);
std::shared_ptr<const std::string> g_log_file GUARDED_BY(g_handler_mu);

// Borrows the descriptor and does not close it, as it is used with the standard streams.
class FdWriter : public LineWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Status Write(std::string_view data) override {
    // A write may take only part of the data, so the rest is sent again until nothing is left.
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Unexpected(brisol::Error(std::strerror(errno)));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }

 private:
  int fd_;
};

// Console first, then the file; a failing console write leaves the file line
// unwritten.
class TeeWriter : public LineWriter {
 public:
  TeeWriter(std::shared_ptr<LineWriter> first, std::shared_ptr<LineWriter> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  Status Write(std::string_view data) override {
    if (auto st = first_->Write(data); !st) return st;
    return second_->Write(data);
  }

 private:
  std::shared_ptr<LineWriter> first_, second_;
};

// Used when console and file are both off, so that the handler has a writer to call in that case
// too.
class DiscardWriter : public LineWriter {
 public:
  Status Write(std::string_view) override { return Ok(); }
};

// Lines before Initialize: standard error, "time=... level=... msg=... tag=...".
void WriteFallback(Level level, std::string_view tag, std::string_view message) {
  std::string line = "time=" + FormatRFC3339MillisLocal(std::chrono::system_clock::now());
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  line += GoQuote(message);
  line += " tag=";
  // An empty tag, or one with a space, "=" or a quote, is quoted so that the line still splits
  // into key=value pairs.
  line += tag.empty() || tag.find_first_of(" =\"") != std::string_view::npos ? GoQuote(tag) : std::string(tag);
  line += '\n';
  (void)FdWriter(STDERR_FILENO).Write(line);
}

void LogTaskFailure(std::string_view task, std::string_view what) { Error("task", "Task {} failed: {}", task, what); }

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarning:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

Level ParseLevel(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "debug") return Level::kDebug;
  if (lower == "error") return Level::kError;
  if (lower == "warning") return Level::kWarning;
  return Level::kInfo;
}

Level CurrentLevel() { return static_cast<Level>(g_level.load(std::memory_order_relaxed)); }
void SetLevel(Level level) { g_level.store(static_cast<int>(level), std::memory_order_relaxed); }
// Relies on the numeric order of the levels: with the level at kWarning (4), kError (8) passes and
// kInfo (0) does not.
bool Enabled(Level level) { return static_cast<int>(level) >= g_level.load(std::memory_order_relaxed); }

std::string LogFilePath() {
  MutexLock lock(g_handler_mu);
  // Copied while the lock is held, so the caller's string outlasts a later Initialize.
  return g_log_file ? *g_log_file : std::string();
}

Status Initialize(const LoggerOptions& options) {
  std::shared_ptr<LineWriter> file;
  std::string file_path;
  if (options.file) {
    std::error_code ec;
    std::filesystem::create_directories(options.directory, ec);
    if (ec) return Unexpected(Wrap(brisol::Error(ec.message()), "failed to create log directory"));
    ::chmod(options.directory.c_str(), 0700);
    file_path = (std::filesystem::path(options.directory) / "app.log").string();
    // The cast comes before the multiplication because 2048 MiB is 2147483648 bytes, one more than
    // a 32-bit int holds.
    int64_t max_bytes =
        options.max_size_bytes > 0 ? options.max_size_bytes : static_cast<int64_t>(options.max_size_mb) * 1024 * 1024;
    file = std::make_shared<RotatingWriter>(RotatingWriterOptions{.filename = file_path,
                                                                  .max_bytes = max_bytes,
                                                                  .max_backups = options.max_backups,
                                                                  .max_age_days = options.max_age_days,
                                                                  .local_time = options.local_time,
                                                                  .compress = options.compress});
  }
  std::shared_ptr<LineWriter> out;
  if (options.console && file) {
    out = std::make_shared<TeeWriter>(std::make_shared<FdWriter>(STDOUT_FILENO), file);
  } else if (options.console) {
    out = std::make_shared<FdWriter>(STDOUT_FILENO);
  } else if (file) {
    out = file;
  } else {
    out = std::make_shared<DiscardWriter>();
  }
  // The one early return lies above this point, so a failed call leaves the earlier level and
  // handler in use.
  SetLevel(options.level);
  std::shared_ptr<Handler> handler = options.json ? NewJSONHandler(out) : NewTextHandler(out);
  std::shared_ptr<const std::string> path = file ? std::make_shared<const std::string>(file_path) : nullptr;
  {
    // The ones replaced are let go after the lock (a writer may close a file).
    MutexLock lock(g_handler_mu);
    g_handler.swap(handler);
    g_log_file.swap(path);
  }
  SetTaskFailureHandler(&LogTaskFailure);
  if (file) std::printf("Log file: %s\n", file_path.c_str());
  std::fflush(stdout);
  return Ok();
}

void Write(Level level, std::string_view tag, std::string_view message, const std::source_location& where) {
  std::shared_ptr<Handler> handler;
  {
    MutexLock lock(g_handler_mu);
    // The copied pointer keeps the handler alive through Handle even if Initialize swaps it out
    // meanwhile, and output happens without this lock, so a slow write does not hold up other
    // threads here.
    handler = g_handler;
  }
  if (!handler) {
    WriteFallback(level, tag, message);
    return;
  }
  Record record{std::chrono::system_clock::now(), level, message, where, {{"tag", std::string(tag)}}};
  handler->Handle(record);
}

}  // namespace brisol::logger
