/*
 * Produces crash reports in two ways that give the same block. The ordinary way collects the
 * stacks into strings, formats them and hands the text to a writer. The signal way opens the file
 * itself and uses only fixed buffers and the globals filled in by PrepareSignalCrashReport, which
 * therefore has to run first. A change to the layout must be made in both FormatCrashReport and
 * WriteSignalCrashReport.
 */
#include "logger/crash_log.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>

#include <filesystem>
#include <fstream>

#include "base/gotext.h"

namespace brisol::logger {

namespace {
constexpr size_t kMaxStackBytes = 1024 * 1024;
}

Result<std::unique_ptr<RotatingWriter>> NewCrashLogWriter(const std::string& directory) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return Unexpected(Wrap(brisol::Error(ec.message()), "failed to create log directory"));
  return std::make_unique<RotatingWriter>(
      RotatingWriterOptions{.filename = (std::filesystem::path(directory) / "crash.log").string()});
}

std::string FormatCrashReport(SysTime when, std::string_view failure, std::string_view stacks) {
  std::string out = "=== CRASH REPORT ===\n";
  out += "Time:  " + FormatLocalMillis(when) + "\n";
  out += "Panic: ";
  out += failure;
  out += "\n\n";
  out += "--- Stack traces of all threads ---\n";
  out += stacks.substr(0, kMaxStackBytes);
  out += "\n=== END CRASH REPORT ===\n\n";
  return out;
}

std::string CollectStacks() {
  std::string out;
  long self = ::syscall(SYS_gettid);
  out += "thread " + std::to_string(self) + " [running]:\n";
  void* frames[128];
  // backtrace walks only the calling thread's stack, and frames beyond 128 are left out.
  int n = ::backtrace(frames, 128);
  char** symbols = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    out += "\t";
    // backtrace_symbols allocates its result and gives null when that fails; the frames are then
    // still counted, one "?" each.
    out += symbols != nullptr ? symbols[i] : "?";
    out += "\n";
  }
  // The array and its strings are one allocation, so this single free releases both.
  std::free(static_cast<void*>(symbols));
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string tid = task.path().filename().string();
    if (tid == std::to_string(self)) continue;
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // A thread may end between the listing and this read; its name is then empty and the line
    // shows "[]".
    std::getline(comm, name);
    out.append("\nthread ").append(tid).append(" [").append(name).append("]: stack not available\n");
  }
  return out;
}

namespace {

// What the signal path reads; written once by PrepareSignalCrashReport.
char g_signal_report_path[4096];
long g_signal_utc_offset = 0;  // seconds east of UTC
// Stored last by PrepareSignalCrashReport, so a handler that sees true also sees the finished path
// and offset.
std::atomic<bool> g_signal_report_ready{false};

// A fixed buffer filled with async-signal-safe appends and written in one
// call when full or flushed.
class SignalSafeOut {
 public:
  // The descriptor is borrowed: the caller closes it, and only after this object's last flush.
  explicit SignalSafeOut(int fd) : fd_(fd) {}
  ~SignalSafeOut() { Flush(); }
  SignalSafeOut(const SignalSafeOut&) = delete;
  SignalSafeOut& operator=(const SignalSafeOut&) = delete;

  void Text(std::string_view text) {
    for (char c : text) {
      // Flushing when full lets text longer than the buffer pass through in several writes.
      if (used_ == sizeof(buf_)) Flush();
      buf_[used_++] = c;
    }
  }
  void Number(unsigned long long value, int width = 0) {
    char digits[24];
    int n = 0;
    // Digits come out lowest first and are printed backwards below. The loop runs at least once so
    // that 0 prints as "0". For 7 with width 3, one digit is stored and two zeros are added,
    // giving "007"; a number wider than the width is not cut.
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0 && n < static_cast<int>(sizeof(digits)));
    for (int pad = n; pad < width; ++pad) Text("0");
    while (n > 0) {
      char c = digits[--n];
      Text(std::string_view(&c, 1));
    }
  }
  void Flush() {
    size_t at = 0;
    while (at < used_) {
      ssize_t n = ::write(fd_, buf_ + at, used_ - at);
      // A partial write goes on from where it stopped, but an error drops the rest of the buffer
      // instead of looping inside a signal handler.
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    used_ = 0;
  }

 private:
  int fd_;
  char buf_[2048];
  size_t used_ = 0;
};

// Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
void CivilFromDays(long long days, long long& year, unsigned& month, unsigned& day) {
  // Moves the count to start on 1 March of year 0, so that the leap day is the last day of a
  // counted year. Day 0 becomes 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, which gives 1
  // January 1970.
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  // The corrections take out leap days so that dividing by 365 stays exact. For 29 February 2000
  // doe is 146096, and (146096 - 100 + 4 - 1) / 365 is 399, the last year of the era, where a
  // plain division would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  // mp counts months from March, so January and February (10 and 11) belong to the next calendar
  // year and need the extra 1.
  year = static_cast<long long>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

void WriteLocalMillis(SignalSafeOut& out) {
  struct timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long long local = static_cast<long long>(now.tv_sec) + g_signal_utc_offset;
  long long days = local / 86400;
  long long secs = local % 86400;
  // Division truncates toward zero, so a moment before 1970 leaves a negative remainder: -1 gives
  // day 0 and second -1, corrected to day -1 and second 86399.
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  long long year = 0;
  unsigned month = 0;
  unsigned day = 0;
  CivilFromDays(days, year, month, day);
  out.Number(static_cast<unsigned long long>(year), 4);
  out.Text("-");
  out.Number(month, 2);
  out.Text("-");
  out.Number(day, 2);
  out.Text(" ");
  out.Number(static_cast<unsigned long long>(secs / 3600), 2);
  out.Text(":");
  out.Number(static_cast<unsigned long long>(secs / 60 % 60), 2);
  out.Text(":");
  out.Number(static_cast<unsigned long long>(secs % 60), 2);
  out.Text(".");
  out.Number(static_cast<unsigned long long>(now.tv_nsec / 1'000'000), 3);
}

// The other threads of the process from /proc/self/task, read with
// getdents64 (opendir allocates).
void WriteOtherThreads(SignalSafeOut& out, long self) {
  const int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char entries[4096];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, entries, sizeof(entries));
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
      // Entries differ in length, so the step to the next one comes from the entry itself.
      at += entry->d_reclen;
      const char* name = entry->d_name;
      // Skips "." and "..", as thread directories are named by number.
      if (name[0] < '0' || name[0] > '9') continue;
      long tid = 0;
      for (const char* c = name; *c >= '0' && *c <= '9'; ++c) tid = tid * 10 + (*c - '0');
      if (tid == self) continue;
      char comm[64];
      ssize_t got = 0;
      char path[64] = "/proc/self/task/";
      size_t len = std::strlen(path);
      // Leaves six bytes for "/comm" and its terminating zero, so the copy below always fits in
      // path.
      for (const char* c = name; *c != '\0' && len + 6 < sizeof(path); ++c) path[len++] = *c;
      std::memcpy(path + len, "/comm", 6);
      if (const int fd = ::open(path, O_RDONLY | O_CLOEXEC); fd >= 0) {
        got = ::read(fd, comm, sizeof(comm));
        ::close(fd);
      }
      // Drops the newline that ends the name in comm. If the open or read failed, got is not
      // positive and the brackets stay empty.
      if (got > 0 && comm[got - 1] == '\n') --got;
      out.Text("\nthread ");
      out.Text(name);
      out.Text(" [");
      out.Text(std::string_view(comm, got > 0 ? static_cast<size_t>(got) : 0));
      out.Text("]: stack not available\n");
    }
  }
  ::close(dir);
}

}  // namespace

void PrepareSignalCrashReport(const std::string& crash_log_path) {
  // A path that does not fit leaves the ready flag unset, so the signal report stays off rather
  // than going to a shortened name.
  if (crash_log_path.size() >= sizeof(g_signal_report_path)) return;
  std::memcpy(g_signal_report_path, crash_log_path.c_str(), crash_log_path.size() + 1);
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (::localtime_r(&now, &tm) != nullptr) g_signal_utc_offset = tm.tm_gmtoff;
  // The first backtrace loads the unwinder, which allocates.
  void* frames[4];
  (void)::backtrace(frames, 4);
  g_signal_report_ready.store(true);
}

bool WriteSignalCrashReport(std::string_view failure) {
  if (!g_signal_report_ready.load()) return false;
  const int fd = ::open(g_signal_report_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  {
    // The inner block ends this object's life, and with it the last flush, before the descriptor
    // is closed.
    SignalSafeOut out(fd);
    out.Text("=== CRASH REPORT ===\nTime:  ");
    WriteLocalMillis(out);
    out.Text("\nPanic: ");
    out.Text(failure);
    out.Text("\n\n--- Stack traces of all threads ---\n");
    const long self = ::syscall(SYS_gettid);
    out.Text("thread ");
    out.Number(static_cast<unsigned long long>(self));
    out.Text(" [running]:\n");
    // backtrace_symbols_fd writes straight to the descriptor, so buffered text must go out first
    // or the frames would land above their own heading.
    out.Flush();
    void* frames[128];
    const int n = ::backtrace(frames, 128);
    ::backtrace_symbols_fd(frames, n, fd);  // one frame per line, no allocation
    WriteOtherThreads(out, self);
    out.Text("\n=== END CRASH REPORT ===\n\n");
  }
  ::close(fd);
  return true;
}

void WriteCrashReport(LineWriter& writer, std::string_view failure) {
  (void)writer.Write(FormatCrashReport(std::chrono::system_clock::now(), failure, CollectStacks()));
}

void WriteCrashReport(LineWriter& writer, const brisol::Error& failure) {
  WriteCrashReport(writer, ErrorTrace(failure));
}

}  // namespace brisol::logger
