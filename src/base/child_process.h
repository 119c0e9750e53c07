// ChildProcess: a child started from a fixed argument list (never a shell),
// with optional pipes, killed when its context ends or its owner drops it,
// always reaped, and killed by the kernel when this process dies. It starts
// with its three standard streams and no other descriptor of ours, its
// signals at their defaults, and without a copy of this process: its start
// costs the same whatever our memory and threads.
//
//   ChildOptions opts{.path = ffmpeg, .args = {"-i", url, "-f", "null", "-"},
//                     .stderr_mode = Stdio::kPipe};
//   auto child = ChildProcess::Start(ctx, std::move(opts));
//   ... read (*child)->StderrFd() ...
//   auto status = (*child)->Wait();
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/thread_annotations.h"

namespace brisol {

// kToStdout (standard error only): into the same place as standard output,
// so both are read from one pipe in the order they were written.
// kSocket (standard input only): one end of a stream socket pair instead of
// a pipe. Our end is written with send(MSG_NOSIGNAL), so a child that ends
// early gives a write error here, never a SIGPIPE.
enum class Stdio { kInherit, kNull, kPipe, kToStdout, kSocket };

struct ChildOptions {
  // Absolute path of the executable, or a bare name looked up on PATH.
  std::string path;
  // Arguments after the program name.
  std::vector<std::string> args;
  Stdio stdin_mode = Stdio::kNull;
  Stdio stdout_mode = Stdio::kNull;
  Stdio stderr_mode = Stdio::kInherit;
  // "NAME=value" entries added to (or replacing in) the inherited environment.
  // The tokens this process may have been started with (JWT_SECRET,
  // BRISOL_TOKEN, BRISOL_HUB_TOKEN) are never inherited: no child needs them,
  // and a child's environment is not the place for a secret.
  std::vector<std::string> env;
  // Working directory; empty keeps ours.
  std::string dir;
  // The child leaves our session and outlives us (no kill when we die):
  // for an opener of something the user keeps, such as a file manager
  // window. It is still reaped by Wait and killed when `ctx` ends.
  bool detached = false;
  // How many nice levels below ours the child runs (19 at the most): for
  // work that may wait while our own threads answer, such as decoding.
  int nice = 0;
};

// The nice levels below the daemon of the children whose work can wait
// (clip renders, still pictures, motion's frame capture): on a busy machine
// the daemon's own threads, which move the cameras' packets and write the
// recordings, run ahead of them.
inline constexpr int kDeferrableChildNice = 10;

// The child could not start for want of room: the process's limit on tasks
// reached, no memory for it, or no descriptor left for its pipes. It may
// start once some is free again.
inline constexpr ErrorKind ErrChildNoRoom{"no room to start a child"};

// How a child ended.
struct ExitStatus {
  int code = -1;   // exit code, or -1 when a signal ended it
  int signal = 0;  // the signal that ended it, or 0
  bool Success() const { return code == 0; }
  std::string Text() const;  // "exit status 1", "signal: killed"
};

// Thread-safe: signals and reaping under `mu_`; each descriptor used by one owner alone.
class ChildProcess {
 public:
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts the child; it is killed (SIGKILL) when `ctx` ends.
  static Result<std::unique_ptr<ChildProcess>> Start(const Ctx& ctx, ChildOptions options);

  int Pid() const { return pid_; }
  // Our ends of the pipes, or -1; owned by the ChildProcess.
  int StdinFd() const { return stdin_fd_; }
  int StdoutFd() const { return stdout_fd_; }
  int StderrFd() const { return stderr_fd_; }
  // Closes our end of the child's standard input (end of input).
  void CloseStdin();

  // Sends a signal unless the child was already reaped.
  void Signal(int sig);
  void Kill();
  // Waits for the child to end and reaps it. Later calls return the same.
  ExitStatus Wait();
  // Reaps the child if it ended; none while it runs.
  std::optional<ExitStatus> TryWait();

 private:
  ChildProcess() = default;
  void CloseFds();

  // Set by Start; afterwards each descriptor is used, and closed, by one
  // owner alone.
  int pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  // Keeps reaping apart from signalling, so no recycled pid is signalled.
  Mutex mu_;
  std::optional<ExitStatus> status_ GUARDED_BY(mu_);
  CtxRegistration on_done_;
};

// Runs a child to the end and returns its standard output. A non-zero exit
// is an error whose text holds the exit status and the last lines of
// standard error.
Result<std::string> RunOutput(const Ctx& ctx, const std::string& path, const std::vector<std::string>& args);
// The same with the child's options (its standard output and error are
// always read).
Result<std::string> RunOutput(const Ctx& ctx, ChildOptions options);

// Tests: the next `count` child starts fail as the process's limit on tasks
// would make them (EAGAIN).
void FailChildStartsForTesting(int count);

// Reads a file descriptor until end of file.
std::string ReadAllFd(int fd);

// Closes every descriptor from `first` up, but `keep` (-1: none). For a
// forked child before exec: it makes only async-signal-safe calls.
void CloseDescriptorsFrom(int first, int keep = -1);

// The absolute path of `name` on PATH, or none. A name with a "/" is
// returned as it stands when it names an executable file.
std::optional<std::string> LookPath(const std::string& name);

}  // namespace brisol
