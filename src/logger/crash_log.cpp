#include "logger/crash_log.h"

#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>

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
  int n = ::backtrace(frames, 128);
  char** symbols = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    out += "\t";
    out += symbols != nullptr ? symbols[i] : "?";
    out += "\n";
  }
  std::free(static_cast<void*>(symbols));
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string tid = task.path().filename().string();
    if (tid == std::to_string(self)) continue;
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    out.append("\nthread ").append(tid).append(" [").append(name).append("]: stack not available\n");
  }
  return out;
}

void WriteCrashReport(LineWriter& writer, std::string_view failure) {
  (void)writer.Write(FormatCrashReport(std::chrono::system_clock::now(), failure, CollectStacks()));
}

void WriteCrashReport(LineWriter& writer, const brisol::Error& failure) {
  WriteCrashReport(writer, ErrorTrace(failure));
}

}  // namespace brisol::logger
