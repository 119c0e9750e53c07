// Small helpers for tests: a temporary folder removed afterwards, waiting
// for a condition with a bound, and reading or writing whole files.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/child_process.h"
#include "base/error.h"

namespace brisol::testing {

// A fresh folder under $TMPDIR, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Polls `condition` every 10 ms until it holds or `timeout` passed.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Waits at most `timeout` for `child` to end. A child that is still running
// then has the stacks of its threads written to standard error (with gdb,
// when it is installed) and is killed, so a hung process fails its test with
// where it hung instead of running into ctest's time-out; nullopt then.
std::optional<ExitStatus> WaitForExit(ChildProcess& child, std::chrono::milliseconds timeout);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

// Waits, at most `timeout`, for the first line a test peer prints on its
// standard output (a pipe) and returns what follows "READY "; `name` words
// the errors ("testcam did not become ready in time"). With `preceding`,
// lines printed before the READY line are collected there instead of being
// an error.
Result<std::string> ReadReadyLine(ChildProcess& child, std::chrono::milliseconds timeout, std::string_view name,
                                  std::vector<std::string>* preceding = nullptr);

// A loopback TCP port the kernel picked and nothing listens on now (for a
// peer that cannot take port 0, or a refused connection).
int FreeLoopbackPort();

// A line of a process's /proc status in kB ("VmRSS", "VmHWM"); this
// process's with pid 0; 0 when missing.
size_t StatusKB(int pid, std::string_view field);

// Every folder at or below `root` whose mode is not 0700 and every other
// entry (a file) whose mode is not 0600, as "path mode" lines; symbolic
// links are not followed.
std::vector<std::string> NotOwnersAlone(const std::string& root);

// Runs a shell command line for test set-up and returns its exit code; its
// standard output goes to `output` when given.
int RunCommand(const std::string& command_line, std::string* output = nullptr);

}  // namespace brisol::testing
