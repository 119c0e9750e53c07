/*
 * Locates the media tools, prepares child processes and redirects standard error. The tool getters
 * go through ResolveTool, which asks ExecutableDir for our own directory before it searches PATH.
 * Their results sit in function-local statics, initialised once even when several threads call at
 * the same time, so a tool installed later is not noticed until restart.
 */
#include "utils/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "logger/logger.h"

namespace brisol::utils {
namespace {

std::string ResolveTool(const char* name) {
  if (auto dir = ExecutableDir()) {
    std::string beside = *dir + "/" + name;
    if (::access(beside.c_str(), X_OK) == 0) return beside;
  }
  if (auto found = LookPath(name)) return *found;
  return name;
}

}  // namespace

Result<std::string> ExecutableDir() {
  static const Result<std::string> dir = []() -> Result<std::string> {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return Unexpected(Error("cannot find executable path"));
    auto resolved = std::filesystem::canonical(exe, ec);
    // When the link's target no longer exists, as after the binary was replaced on disk, canonical
    // fails and the unresolved path still gives the directory.
    return (ec ? exe : resolved).parent_path().string();
  }();
  return dir;
}

const std::string& GetFFmpegPath() {
  static const std::string path = [] {
    std::string p = ResolveTool("ffmpeg");
    logger::Info("utils", "Using ffmpeg at {}", p);
    return p;
  }();
  return path;
}

const std::string& GetFFprobePath() {
  static const std::string path = [] {
    std::string p = ResolveTool("ffprobe");
    logger::Info("utils", "Using ffprobe at {}", p);
    return p;
  }();
  return path;
}

Command CommandContext(const Ctx& ctx, std::string executable, std::vector<std::string> args) {
  return Command{ctx, ChildOptions{.path = std::move(executable), .args = std::move(args)}};
}

Result<int> RedirectStderrToFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Unexpected(Errorf("open {}: {}", path, std::strerror(errno)));
  // dup2 does not copy the close-on-exec flag, so children inherit the new standard error while
  // `fd` itself closes on exec.
  if (::dup2(fd, STDERR_FILENO) < 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    return Unexpected(Errorf("dup2 {}: {}", path, std::strerror(e)));
  }
  return fd;
}

}  // namespace brisol::utils
