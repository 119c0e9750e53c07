#include "base/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include "base/thread_start.h"

extern char** environ;
// glibc's clone under the name a thread checker's build does not take over:
// its clone wrapper treats every clone as a fork and would run its fork
// bookkeeping in the child, on our memory.
// NOLINTNEXTLINE(bugprone-reserved-identifier): glibc exports it under this name
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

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

// Variables that may carry a token of the daemon or of the command line.
constexpr std::string_view kSecretVariables[] = {"JWT_SECRET", "BRISOL_TOKEN", "BRISOL_HUB_TOKEN"};

// The environment for the child: ours without the secret variables, with
// `extra` added or replaced.
std::vector<std::string> MergeEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    if (std::find(std::begin(kSecretVariables), std::end(kSecretVariables), name) != std::end(kSecretVariables)) {
      continue;
    }
    bool replaced = false;
    for (const auto& x : extra) {
      if (std::string_view(x).substr(0, x.find('=')) == name) replaced = true;
    }
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// What a child does between its start and its program, all prepared by the
// parent. The child runs on our memory (a vfork-style clone: nothing of this
// process is copied, so starting a child costs the same whatever our size),
// and reads this record there; it writes only `error`.
struct SpawnPlan {
  const char* exe = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;  // null: ours
  bool detached = false;
  int nice = 0;  // levels below the starting thread's
  pid_t parent = 0;
  // Per standard stream 0..2: what it becomes.
  Stdio mode[3] = {Stdio::kInherit, Stdio::kInherit, Stdio::kInherit};
  int pipe_end[3] = {-1, -1, -1};
  // The errno of the step that failed before the program ran; 0 when it ran.
  volatile int error = 0;
};

// Raw system calls for the child: it shares our memory and our thread's
// state until its program runs, so it makes no call that takes a lock or
// keeps state (malloc, stdio, a sanitizer's bookkeeping of descriptors and
// signal handlers). syscall() leaves only errno behind, which is the
// starting thread's, and that thread waits meanwhile.
#if !defined(__x86_64__) && !defined(__aarch64__)
#error "the kernel's sigaction layout below is that of x86-64 and arm64"
#endif
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};
constexpr int kKernelSignals = 64;
constexpr long kSigsetBytes = sizeof(uint64_t);

#define BRISOL_SPAWNED_CHILD __attribute__((noinline, no_sanitize("address", "thread", "undefined")))

BRISOL_SPAWNED_CHILD int DupInto(int from, int to) {
  // A descriptor that already has the number keeps it, without close-on-exec.
  if (from == to) return ::syscall(SYS_fcntl, to, F_SETFD, 0) < 0 ? -1 : 0;
  return ::syscall(SYS_dup3, from, to, 0) < 0 ? -1 : 0;
}

// The child's side; runs on its own small stack with every signal blocked
// (as the parent blocked them for the clone).
BRISOL_SPAWNED_CHILD int SpawnedChild(void* arg) {
  SpawnPlan& plan = *static_cast<SpawnPlan*>(arg);
  if (plan.detached) {
    ::syscall(SYS_setsid);
  } else {
    // Die with the parent; if it already died, stop here.
    ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (::syscall(SYS_getppid) != plan.parent) ::syscall(SYS_exit_group, 127);
  }
  // Our handlers must never run here, on our memory: each goes back to the
  // default before signals are let in. Ignored ones stay ignored across exec,
  // but for SIGPIPE, which the daemon ignores for its own sockets.
  for (int sig = 1; sig <= kKernelSignals; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction old{};
    if (::syscall(SYS_rt_sigaction, sig, nullptr, &old, kSigsetBytes) != 0) continue;
    const bool ours = old.handler != SIG_DFL && old.handler != SIG_IGN;
    if (ours || sig == SIGPIPE) {
      KernelSigaction dfl{};
      dfl.handler = SIG_DFL;
      ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, kSigsetBytes);
    }
  }
  const uint64_t none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, kSigsetBytes);

  if (plan.nice > 0) {
    // The kernel's own getpriority answers 20 minus the nice level, so that
    // no level reads as an error. One that cannot be set leaves the child
    // at ours.
    const long raw = ::syscall(SYS_getpriority, PRIO_PROCESS, 0);
    if (raw > 0) {
      const long level = 20 - raw + plan.nice;
      ::syscall(SYS_setpriority, PRIO_PROCESS, 0, level < 19 ? level : 19);
    }
  }

  bool ok = true;
  for (int target = 0; target < 3 && ok; ++target) {
    switch (plan.mode[target]) {
      case Stdio::kInherit:
        break;
      case Stdio::kToStdout:
        ok = DupInto(1, target) == 0;
        break;
      case Stdio::kPipe:
      case Stdio::kSocket:
        ok = DupInto(plan.pipe_end[target], target) == 0;
        break;
      case Stdio::kNull: {
        const long fd = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
        ok = fd >= 0 && DupInto(static_cast<int>(fd), target) == 0;
        if (fd > 2) ::syscall(SYS_close, fd);
        break;
      }
    }
  }
  // Nothing else of ours goes with the program: descriptors opened without
  // close-on-exec (ours by mistake, a library's, what we inherited) would
  // hold sockets and files open for as long as the child runs.
  if (ok) CloseDescriptorsFrom(3);
  if (ok && plan.dir != nullptr && ::syscall(SYS_chdir, plan.dir) != 0) ok = false;
  if (ok) ::syscall(SYS_execve, plan.exe, plan.argv, plan.envp);
  plan.error = errno != 0 ? errno : ENOEXEC;
  ::syscall(SYS_exit_group, 127);
  return 127;
}

// A stack for the child's few steps before its program, with a guard page
// below it.
class ChildStack {
 public:
  static constexpr size_t kSize = 64 * 1024;
  ChildStack() {
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    guard_ = page;
    void* mem = ::mmap(nullptr, kSize + guard_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED) return;
    ::mprotect(mem, guard_, PROT_NONE);
    base_ = static_cast<char*>(mem);
  }
  ~ChildStack() {
    if (base_ != nullptr) ::munmap(base_, kSize + guard_);
  }
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  // The top (stacks grow down), or null when none could be mapped.
  void* Top() const { return base_ != nullptr ? base_ + guard_ + kSize : nullptr; }

 private:
  char* base_ = nullptr;
  size_t guard_ = 0;
};

// Starts the child on the calling thread: every signal is blocked around the
// clone, so none of our handlers runs on the child's side before it has reset
// them; the call returns once the child runs its program or has ended.
pid_t CloneChild(SpawnPlan& plan, const ChildStack& stack, int* error) {
  if (stack.Top() == nullptr) {
    *error = ENOMEM;
    return -1;
  }
  const uint64_t all = ~uint64_t{0};
  uint64_t old = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old, kSigsetBytes);
  const pid_t pid = __clone(SpawnedChild, stack.Top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  *error = pid < 0 ? errno : 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, kSigsetBytes);
  return pid;
}

// The parent-death signal is sent when the *thread* that started a child
// ends, not when the process does: a child started on a short-lived thread
// (a timer's, a task's) would be killed the moment that thread returns.
// Every child is therefore started on one thread that lives as long as the
// process, which also owns the children's stack (one child at a time).
class SpawnThread {
 public:
  // Null when its thread cannot start (the process's limit on tasks
  // reached): the next spawn tries again.
  static SpawnThread* Instance() {
    static Mutex mu;
    static SpawnThread* instance GUARDED_BY(mu) = nullptr;
    MutexLock lock(mu);
    if (instance == nullptr) {
      auto made = std::unique_ptr<SpawnThread>(new SpawnThread());
      auto thread = StartThread("child-spawn", [raw = made.get()] { raw->Loop(); });
      if (!thread) return nullptr;
      made->thread_ = std::move(*thread);
      instance = made.release();
    }
    return instance;
  }

  // The child's pid, or -1 and errno in `error`.
  pid_t Spawn(SpawnPlan& plan, int* error) {
    MutexLock one_at_a_time(call_mu_);
    MutexLock lock(mu_);
    request_ = &plan;
    done_ = false;
    cv_.notify_all();
    while (!done_) cv_.wait(lock.Native());
    *error = error_;
    return pid_result_;
  }

 private:
  SpawnThread() = default;

  void Loop() {
    MutexLock lock(mu_);
    for (;;) {
      while (request_ == nullptr) cv_.wait(lock.Native());
      SpawnPlan* plan = request_;
      request_ = nullptr;
      pid_result_ = CloneChild(*plan, stack_, &error_);
      done_ = true;
      cv_.notify_all();
    }
  }

  // One Spawn at a time.
  Mutex call_mu_ ACQUIRED_BEFORE(mu_);
  Mutex mu_;
  std::condition_variable cv_;
  SpawnPlan* request_ GUARDED_BY(mu_) = nullptr;
  bool done_ GUARDED_BY(mu_) = false;
  pid_t pid_result_ GUARDED_BY(mu_) = -1;
  int error_ GUARDED_BY(mu_) = 0;
  ChildStack stack_ GUARDED_BY(mu_);
  // Never joined: the thread, like this object, lives for the process.
  std::thread thread_;
};

const pid_t kProcess = ::getpid();

std::atomic<int> g_failed_starts_for_testing{0};

// Whether this start is one that a test asked to fail.
bool TakeFailedStartForTesting() {
  int left = g_failed_starts_for_testing.load(std::memory_order_relaxed);
  while (left > 0) {
    if (g_failed_starts_for_testing.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

pid_t SpawnChild(SpawnPlan& plan, int* error) {
  // A forked copy of this process has none of its threads; the caller is
  // its only one, so it starts the child itself.
  if (::getpid() != kProcess) {
    const ChildStack stack;
    return CloneChild(plan, stack, error);
  }
  SpawnThread* spawner = SpawnThread::Instance();
  if (spawner == nullptr) {
    *error = EAGAIN;
    return -1;
  }
  return spawner->Spawn(plan, error);
}

BRISOL_SPAWNED_CHILD bool CloseRange(long from, long to) {
  return from > to || ::syscall(SYS_close_range, static_cast<unsigned>(from), static_cast<unsigned>(to), 0U) == 0;
}

// The pointers to `strings` with a null after them, as exec takes them.
std::vector<char*> NullTerminated(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The pipes (or, for standard input, a socket pair) of a child's standard
// streams; [0] of each is the reading end (for a socket, the child's).
struct StdioPipes {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};

  // Opens those that `options` asks for; on failure none stays open.
  Status Open(const ChildOptions& options) {
    auto make_pipe = [](int p[2]) { return ::pipe2(p, O_CLOEXEC) == 0; };
    auto make_socket = [](int p[2]) { return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p) == 0; };
    if ((options.stdin_mode == Stdio::kSocket && !make_socket(in)) ||
        (options.stdin_mode == Stdio::kPipe && !make_pipe(in)) ||
        (options.stdout_mode == Stdio::kPipe && !make_pipe(out)) ||
        (options.stderr_mode == Stdio::kPipe && !make_pipe(err))) {
      int e = errno;
      CloseAll();
      if (e == EMFILE || e == ENFILE) {
        return Unexpected(Error(ErrChildNoRoom, fmt::format("pipe: {}", std::strerror(e))));
      }
      return Unexpected(Errorf("pipe: {}", std::strerror(e)));
    }
    return Ok();
  }

  void CloseAll() {
    for (int* p : {in, out, err}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  }
};

}  // namespace

// close_range, else the listing of /proc/self/fd read with getdents64 into
// the stack, else every number up to the file limit. Raw system calls only:
// it runs in a child between its start and exec.
BRISOL_SPAWNED_CHILD void CloseDescriptorsFrom(int first, int keep) {
  const long last_fd = std::numeric_limits<int>::max();
  if (keep < first ? CloseRange(first, last_fd) : CloseRange(first, keep - 1L) && CloseRange(keep + 1L, last_fd)) {
    return;
  }
  const long dir = ::syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    alignas(dirent64) char buf[4096];
    for (;;) {
      const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
      if (n <= 0) break;
      for (long at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buf + at);
        at += entry->d_reclen;
        long fd = 0;
        const char* c = entry->d_name;
        if (*c < '0' || *c > '9') continue;  // "." and ".."
        for (; *c >= '0' && *c <= '9'; ++c) fd = fd * 10 + (*c - '0');
        if (fd >= first && fd != keep && fd != dir) ::syscall(SYS_close, fd);
      }
    }
    ::syscall(SYS_close, dir);
    return;
  }
  rlimit limit{};
  rlim_t last = 1024;
  if (::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &limit) == 0) {
    last = limit.rlim_cur < (1U << 20) ? limit.rlim_cur : (1U << 20);
  }
  for (rlim_t fd = static_cast<rlim_t>(first); fd < last; ++fd) {
    if (static_cast<long>(fd) != keep) ::syscall(SYS_close, fd);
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

void FailChildStartsForTesting(int count) { g_failed_starts_for_testing.store(count, std::memory_order_relaxed); }

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const Ctx& ctx, ChildOptions options) {
  if (ctx.Done()) return Unexpected(ctx.Err());
  std::string exe = options.path;
  if (exe.find('/') == std::string::npos) {
    auto found = LookPath(exe);
    if (!found) return Unexpected(Errorf("exec: \"{}\": executable file not found in $PATH", exe));
    exe = *found;
  }

  // Everything the child needs is prepared here: on its side it makes only
  // raw system calls.
  std::vector<std::string> argv_store;
  argv_store.push_back(options.path);
  argv_store.insert(argv_store.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv = NullTerminated(argv_store);
  std::vector<std::string> env_store = MergeEnv(options.env);
  std::vector<char*> envp = NullTerminated(env_store);

  StdioPipes pipes;
  if (auto opened = pipes.Open(options); !opened) return Unexpected(opened.error());

  SpawnPlan plan;
  plan.exe = exe.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.dir = options.dir.empty() ? nullptr : options.dir.c_str();
  plan.detached = options.detached;
  plan.nice = std::clamp(options.nice, 0, 39);
  plan.parent = ::getpid();
  plan.mode[0] = options.stdin_mode;
  plan.mode[1] = options.stdout_mode;
  plan.mode[2] = options.stderr_mode;
  plan.pipe_end[0] = pipes.in[0];
  plan.pipe_end[1] = pipes.out[1];
  plan.pipe_end[2] = pipes.err[1];
  int spawn_errno = 0;
  pid_t pid = -1;
  if (TakeFailedStartForTesting()) {
    spawn_errno = EAGAIN;
  } else {
    pid = SpawnChild(plan, &spawn_errno);
  }
  if (pid < 0) {
    pipes.CloseAll();
    std::string text = fmt::format("fork/exec {}: {}", exe, std::strerror(spawn_errno));
    if (spawn_errno == EAGAIN || spawn_errno == ENOMEM) return Unexpected(Error(ErrChildNoRoom, std::move(text)));
    return Unexpected(Error(std::move(text)));
  }

  // Parent.
  auto child = std::unique_ptr<ChildProcess>(new ChildProcess());
  child->pid_ = pid;
  CloseFd(pipes.in[0]);
  CloseFd(pipes.out[1]);
  CloseFd(pipes.err[1]);
  child->stdin_fd_ = pipes.in[1];
  child->stdout_fd_ = pipes.out[0];
  child->stderr_fd_ = pipes.err[0];
  // The clone returns once the child runs its program or has given up: a
  // step that failed left its errno in the plan.
  if (const int child_errno = plan.error; child_errno != 0) {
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
  MutexLock lock(mu_);
  if (!status_ && pid_ > 0) ::kill(pid_, sig);
}

void ChildProcess::Kill() { Signal(SIGKILL); }

ExitStatus ChildProcess::Wait() {
  {
    MutexLock lock(mu_);
    if (status_) return *status_;
  }
  // waitpid without the lock so Kill() can reach a child we wait for; only
  // after it reported does the pid become free, and then we mark it reaped
  // under the lock. WNOWAIT keeps the zombie (and so the pid) until then.
  siginfo_t info{};
  while (::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  MutexLock lock(mu_);
  if (!status_) {
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    status_ = DecodeStatus(raw);
  }
  return *status_;
}

std::optional<ExitStatus> ChildProcess::TryWait() {
  MutexLock lock(mu_);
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
  return RunOutput(ctx, ChildOptions{.path = path, .args = args});
}

Result<std::string> RunOutput(const Ctx& ctx, ChildOptions options) {
  options.stdout_mode = Stdio::kPipe;
  options.stderr_mode = Stdio::kPipe;
  auto child = ChildProcess::Start(ctx, std::move(options));
  if (!child) return Unexpected(child.error());
  // Read stderr on a second thread so neither pipe can fill and stall the child.
  std::string err_text;
  auto err_reader = StartThread("child-stderr", [&] { err_text = ReadAllFd((*child)->StderrFd()); });
  if (!err_reader) return Unexpected(err_reader.error());  // the child is killed as it goes
  std::string out = ReadAllFd((*child)->StdoutFd());
  err_reader->join();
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
