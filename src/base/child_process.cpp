#include "base/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "base/thread_name.h"

extern char** environ;

namespace brisol {
namespace {

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

ExitStatus DecodeStatus(int raw) {
  ExitStatus st;
  if (WIFEXITED(raw)) {
    st.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    st.signal = WTERMSIG(raw);
  }
  return st;
}

// The environment for the child: ours with `extra` added or replaced.
std::vector<std::string> MergeEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& x : extra) {
      if (std::string_view(x).substr(0, x.find('=')) == name) replaced = true;
    }
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The parent-death signal is sent when the *thread* that forked a child
// ends, not when the process does: a child forked on a short-lived thread (a
// timer's, a task's) would be killed the moment that thread returns. Every
// fork therefore runs on one thread that lives as long as the process.
class ForkThread {
 public:
  static ForkThread& Instance() {
    static ForkThread* instance = new ForkThread();
    return *instance;
  }

  // fork() on the fork thread; the child runs `in_child`, which must not
  // return. The parent gets the child's pid, or -1 and errno in `error`.
  pid_t Fork(const std::function<void()>& in_child, int* error) {
    std::lock_guard one_at_a_time(call_mu_);
    std::unique_lock lock(mu_);
    request_ = &in_child;
    done_ = false;
    cv_.notify_all();
    cv_.wait(lock, [&] { return done_; });
    *error = error_;
    return pid_result_;
  }

 private:
  ForkThread() : thread_([this] { Loop(); }) {}

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return request_ != nullptr; });
      const std::function<void()>* in_child = request_;
      request_ = nullptr;
      pid_t pid = ::fork();
      if (pid == 0) {
        (*in_child)();
        ::_exit(127);
      }
      error_ = pid < 0 ? errno : 0;
      pid_result_ = pid;
      done_ = true;
      cv_.notify_all();
    }
  }

  std::mutex call_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  const std::function<void()>* request_ = nullptr;
  bool done_ = false;
  pid_t pid_result_ = -1;
  int error_ = 0;
  // Never joined: the fork thread, like this object, lives for the process.
  // Declared last, so that it starts once every other member is ready.
  std::thread thread_;
};

const pid_t kProcess = ::getpid();

pid_t ForkChild(const std::function<void()>& in_child, int* error) {
  // A forked copy of this process has none of its threads; the caller is
  // its only one, so it forks itself.
  if (::getpid() != kProcess) {
    pid_t pid = ::fork();
    if (pid == 0) {
      in_child();
      ::_exit(127);
    }
    *error = pid < 0 ? errno : 0;
    return pid;
  }
  return ForkThread::Instance().Fork(in_child, error);
}

}  // namespace

// close_range, else the listing of /proc/self/fd read with getdents64 into
// the stack, else every number up to the file limit.
void CloseDescriptorsFrom(int first, int keep) {
  auto close_range_ok = [](int from, int to) {
    return from > to || ::close_range(static_cast<unsigned>(from), static_cast<unsigned>(to), 0) == 0;
  };
  constexpr int kLast = std::numeric_limits<int>::max();
  if (keep < first ? close_range_ok(first, kLast)
                   : close_range_ok(first, keep - 1) && close_range_ok(keep + 1, kLast)) {
    return;
  }
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    alignas(dirent64) char buf[4096];
    for (;;) {
      const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
      if (n <= 0) break;
      for (long at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buf + at);
        at += entry->d_reclen;
        int fd = 0;
        const char* c = entry->d_name;
        if (*c < '0' || *c > '9') continue;  // "." and ".."
        for (; *c >= '0' && *c <= '9'; ++c) fd = fd * 10 + (*c - '0');
        if (fd >= first && fd != keep && fd != dir) ::close(fd);
      }
    }
    ::close(dir);
    return;
  }
  rlimit limit{};
  const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? std::min<rlim_t>(limit.rlim_cur, 1 << 20) : 1024;
  for (rlim_t fd = static_cast<rlim_t>(first); fd < last; ++fd) {
    if (static_cast<int>(fd) != keep) ::close(static_cast<int>(fd));
  }
}

std::string ExitStatus::Text() const {
  if (signal != 0) {
    const char* name = ::sigabbrev_np(signal);
    if (signal == SIGKILL) return "signal: killed";
    if (signal == SIGTERM) return "signal: terminated";
    if (signal == SIGINT) return "signal: interrupt";
    return std::string("signal: ") + (name != nullptr ? name : std::to_string(signal));
  }
  return "exit status " + std::to_string(code);
}

std::optional<std::string> LookPath(const std::string& name) {
  auto executable = [](const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) {
    if (executable(name)) return name;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = std::move(dir);
    candidate += '/';
    candidate += name;
    if (executable(candidate)) return candidate;
  }
  return std::nullopt;
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const Ctx& ctx, ChildOptions options) {
  if (ctx.Done()) return Unexpected(ctx.Err());
  std::string exe = options.path;
  if (exe.find('/') == std::string::npos) {
    auto found = LookPath(exe);
    if (!found) return Unexpected(Errorf("exec: \"{}\": executable file not found in $PATH", exe));
    exe = *found;
  }

  // Everything the child needs is prepared before fork: after it, the child
  // may only make async-signal-safe calls.
  std::vector<std::string> argv_store;
  argv_store.push_back(options.path);
  argv_store.insert(argv_store.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  argv.reserve(argv_store.size() + 1);
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = MergeEnv(options.env);
  std::vector<char*> envp;
  envp.reserve(env_store.size() + 1);
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, exec_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe, exec_pipe}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  };
  auto make_pipe = [](int p[2]) { return ::pipe2(p, O_CLOEXEC) == 0; };
  if ((options.stdin_mode == Stdio::kPipe && !make_pipe(in_pipe)) ||
      (options.stdout_mode == Stdio::kPipe && !make_pipe(out_pipe)) ||
      (options.stderr_mode == Stdio::kPipe && !make_pipe(err_pipe)) || !make_pipe(exec_pipe)) {
    int e = errno;
    close_all();
    return Unexpected(Errorf("pipe: {}", std::strerror(e)));
  }
  pid_t parent = ::getpid();

  const std::function<void()> in_child = [&] {
    if (options.detached) {
      ::setsid();
    } else {
      // Die with the parent; if it already died, stop here.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    auto attach = [](Stdio mode, int pipe_end, int target, int open_flags) {
      if (mode == Stdio::kToStdout) {
        if (::dup2(1, target) < 0) return false;
      } else if (mode == Stdio::kPipe) {
        if (::dup2(pipe_end, target) < 0) return false;
      } else if (mode == Stdio::kNull) {
        int fd = ::open("/dev/null", open_flags);
        if (fd < 0 || ::dup2(fd, target) < 0) return false;
        if (fd != target) ::close(fd);
      }
      return true;
    };
    bool ok = attach(options.stdin_mode, in_pipe[0], 0, O_RDONLY) &&
              attach(options.stdout_mode, out_pipe[1], 1, O_WRONLY) &&
              attach(options.stderr_mode, err_pipe[1], 2, O_WRONLY);
    // Nothing else of ours goes with the program: descriptors opened without
    // close-on-exec (ours by mistake, a library's, what we inherited) would
    // hold sockets and files open for as long as the child runs. The pipe
    // that reports a failed exec stays; it closes on exec.
    if (ok) CloseDescriptorsFrom(3, exec_pipe[1]);
    if (ok && !options.dir.empty() && ::chdir(options.dir.c_str()) != 0) ok = false;
    if (ok) ::execve(exe.c_str(), argv.data(), envp.data());
    int e = errno;
    [[maybe_unused]] auto n = ::write(exec_pipe[1], &e, sizeof e);
    ::_exit(127);
  };
  int fork_errno = 0;
  pid_t pid = ForkChild(in_child, &fork_errno);
  if (pid < 0) {
    close_all();
    return Unexpected(Errorf("fork/exec {}: {}", exe, std::strerror(fork_errno)));
  }

  // Parent.
  auto child = std::unique_ptr<ChildProcess>(new ChildProcess());
  child->pid_ = pid;
  CloseFd(in_pipe[0]);
  CloseFd(out_pipe[1]);
  CloseFd(err_pipe[1]);
  CloseFd(exec_pipe[1]);
  child->stdin_fd_ = in_pipe[1];
  child->stdout_fd_ = out_pipe[0];
  child->stderr_fd_ = err_pipe[0];
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(exec_pipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  CloseFd(exec_pipe[0]);
  if (n == sizeof child_errno) {
    child->Wait();
    return Unexpected(Errorf("fork/exec {}: {}", exe, std::strerror(child_errno)));
  }
  ChildProcess* raw = child.get();
  child->on_done_ = ctx.OnDone([raw] { raw->Kill(); });
  return child;
}

ChildProcess::~ChildProcess() {
  on_done_.Reset();
  if (!status_) {
    Kill();
    Wait();
  }
  CloseFds();
}

void ChildProcess::CloseFds() {
  CloseFd(stdin_fd_);
  CloseFd(stdout_fd_);
  CloseFd(stderr_fd_);
}

void ChildProcess::CloseStdin() { CloseFd(stdin_fd_); }

void ChildProcess::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (!status_ && pid_ > 0) ::kill(pid_, sig);
}

void ChildProcess::Kill() { Signal(SIGKILL); }

ExitStatus ChildProcess::Wait() {
  {
    std::lock_guard lock(mu_);
    if (status_) return *status_;
  }
  // waitpid without the lock so Kill() can reach a child we wait for; only
  // after it reported does the pid become free, and then we mark it reaped
  // under the lock. WNOWAIT keeps the zombie (and so the pid) until then.
  siginfo_t info{};
  while (::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lock(mu_);
  if (!status_) {
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    status_ = DecodeStatus(raw);
  }
  return *status_;
}

std::optional<ExitStatus> ChildProcess::TryWait() {
  std::lock_guard lock(mu_);
  if (status_) return status_;
  int raw = 0;
  pid_t r = ::waitpid(pid_, &raw, WNOHANG);
  if (r == pid_) status_ = DecodeStatus(raw);
  return status_;
}

std::string ReadAllFd(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return out;
}

Result<std::string> RunOutput(const Ctx& ctx, const std::string& path, const std::vector<std::string>& args) {
  auto child = ChildProcess::Start(
      ctx, ChildOptions{.path = path, .args = args, .stdout_mode = Stdio::kPipe, .stderr_mode = Stdio::kPipe});
  if (!child) return Unexpected(child.error());
  // Read stderr on a second thread so neither pipe can fill and stall the child.
  std::string err_text;
  std::thread err_reader([&] {
    SetThreadName("child-stderr");
    err_text = ReadAllFd((*child)->StderrFd());
  });
  std::string out = ReadAllFd((*child)->StdoutFd());
  err_reader.join();
  ExitStatus st = (*child)->Wait();
  if (ctx.Done()) return Unexpected(ctx.Err());
  if (!st.Success()) {
    constexpr size_t kTail = 1024;
    if (err_text.size() > kTail) err_text = err_text.substr(err_text.size() - kTail);
    while (!err_text.empty() && (err_text.back() == '\n' || err_text.back() == '\r')) err_text.pop_back();
    if (err_text.empty()) return Unexpected(Error(st.Text()));
    return Unexpected(Errorf("{}: {}", st.Text(), err_text));
  }
  return out;
}

}  // namespace brisol
