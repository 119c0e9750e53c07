/*
 * Records how the process was started and later runs the program again in its place through
 * execve. Capture takes the snapshot, so it has to run before anything changes the environment,
 * standard error, signals or file limit; Exec works from that snapshot and puts the process state
 * back just before the exec. The path is resolved at capture, while whether it can still be run is
 * checked again at exec time. The object owns one descriptor, the copy of standard error, so it
 * moves but does not copy.
 */
#include "cli/relaunch.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace brisol::cli {

namespace fs = std::filesystem;

namespace {

// The regular-file test matters because a directory can pass X_OK too.
bool CanRun(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool OpensTheBrowser(const std::string& arg) { return arg == "--open-browser" || arg.starts_with("--open-browser="); }

// Marks every descriptor above the standard streams close-on-exec: the
// program starts with its standard streams only, as it did the first
// time. Marked, not closed: the process's other threads still run until
// the exec.
void CloseOnExecFrom(int first) {
  // The kernel may lack this call or the flag; the walk over /proc/self/fd then does the same work
  // one descriptor at a time.
  if (::syscall(SYS_close_range, first, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // "." and ".." do not parse as numbers. The walk's own descriptor is left to closedir.
    if (end == entry->d_name || *end != '\0' || fd < first || fd == ::dirfd(dir)) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

// The result points into `texts`, which must outlive it unchanged. The final null is the end
// marker execve needs.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string ProgramPath(const std::string& program, const std::string& cwd, const std::string& path) {
  if (program.empty()) return "";
  const auto absolute = [&](const fs::path& p) { return (p.is_absolute() ? p : fs::path(cwd) / p).lexically_normal(); };
  if (program.find('/') != std::string::npos) return absolute(program).string();
  size_t start = 0;
  for (;;) {
    const size_t colon = path.find(':', start);
    // "/a::/b" yields "/a", "" and "/b" in turn; the empty one becomes "." and so resolves to
    // `cwd`.
    const std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    std::string candidate = absolute(fs::path(dir.empty() ? "." : dir) / program).string();
    if (CanRun(candidate)) return candidate;
    if (colon == std::string::npos) return "";
    start = colon + 1;
  }
}

Relaunch Relaunch::Capture(const std::string& program, const std::vector<std::string>& args) {
  Relaunch r;
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  const char* path = std::getenv("PATH");
  // A bare name without PATH is looked up where exec would look.
  if (!ec) r.path_ = ProgramPath(program, cwd.string(), path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  r.argv_.push_back(program.empty() ? std::string("brisol") : program);
  for (const auto& a : args) {
    if (!OpensTheBrowser(a)) r.argv_.push_back(a);
  }
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) r.env_.emplace_back(*e);
  // The minimum of 3 keeps the copy clear of the standard streams, even when one of them is
  // closed. A failure leaves -1, which Exec and the destructor skip.
  r.stderr_fd_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  ::pthread_sigmask(SIG_BLOCK, nullptr, &r.mask_);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa{};
    if (::sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) r.ignored_.push_back(sig);
  }
  r.have_files_ = ::getrlimit(RLIMIT_NOFILE, &r.files_) == 0;
  return r;
}

Relaunch::Relaunch(Relaunch&& other) noexcept
    : path_(std::move(other.path_)),
      argv_(std::move(other.argv_)),
      env_(std::move(other.env_)),
      stderr_fd_(other.stderr_fd_),
      mask_(other.mask_),
      ignored_(std::move(other.ignored_)),
      files_(other.files_),
      have_files_(other.have_files_) {
  // Without this both objects would close the same descriptor.
  other.stderr_fd_ = -1;
}

Relaunch::~Relaunch() {
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
}

std::string Relaunch::Executable() const {
  return !path_.empty() && CanRun(path_) ? path_ : std::string("/proc/self/exe");
}

Error Relaunch::Exec() const {
  // execve takes non-const pointers, so a const method hands it copies.
  std::vector<std::string> argv_store = argv_;
  std::vector<std::string> env_store = env_;
  const std::vector<char*> argv = Pointers(argv_store);
  const std::vector<char*> envp = Pointers(env_store);
  const std::string exe = Executable();
  CloseOnExecFrom(3);
  if (have_files_) ::setrlimit(RLIMIT_NOFILE, &files_);
  if (stderr_fd_ >= 0) ::dup2(stderr_fd_, STDERR_FILENO);
  // Handlers go by themselves at the exec; a signal ignored since the
  // start would stay ignored.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa{};
    if (::sigaction(sig, nullptr, &sa) != 0 || sa.sa_handler != SIG_IGN) continue;
    bool was_ignored = false;
    for (const int s : ignored_) was_ignored = was_ignored || s == sig;
    if (!was_ignored) ::signal(sig, SIG_DFL);
  }
  ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
  ::execve(exe.c_str(), argv.data(), envp.data());
  int err = errno;
  // A path that passed the check can still fail to exec, so the running image is tried next,
  // unless it was the first choice already.
  if (exe != "/proc/self/exe") {
    ::execve("/proc/self/exe", argv.data(), envp.data());
    err = errno;
  }
  return Errorf("start {} again: {}", exe, std::strerror(err));
}

}  // namespace brisol::cli
