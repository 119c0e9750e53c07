// How the daemon process was started, kept from its first moments so that
// a restart can start the hub again the same way. The restart replaces the
// process's program (exec) rather than starting another process: its
// working folder (where its ".env" is read), standard output (its log),
// CPU set, limits, session, parent and process id stay as they are. What
// the running hub changed is put back first: its standard error (pointed
// at the crash log), its signal mask and ignored signals, its file limit;
// and the program gets the environment the process was started with (not
// what a ".env" added since), nothing of the environment of whoever asked
// for the restart.
//
//   const Relaunch relaunch = Relaunch::Capture(argv[0], args);   // first thing
//   ...
//   relaunch.Exec();   // at the end of the quit path; returns only on failure
//
// The program is found again by the name it was started with (a relative
// path against the working folder, a bare name on PATH, as the shell found
// it), so that a restart after an update runs the updated executable; when
// that is gone, the running one.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace brisol::cli {

// Thread: the command line's main thread.
class Relaunch {
 public:
  // `program` is argv[0]; `args` the arguments after it. Captures the
  // environment, standard error, signal mask, ignored signals and file
  // limit as they are now. An argument that opens the browser is left out:
  // a restart opens none.
  static Relaunch Capture(const std::string& program, const std::vector<std::string>& args);

  Relaunch(Relaunch&&) noexcept;
  Relaunch& operator=(Relaunch&&) = delete;
  Relaunch(const Relaunch&) = delete;
  Relaunch& operator=(const Relaunch&) = delete;
  ~Relaunch();

  // Replaces this process with the program as it was started. Every
  // descriptor above the standard streams is closed on the way. Returns
  // only when no program could be run, with the reason.
  Error Exec() const;

  // The executable Exec runs: the path the program was started by, while
  // it can be run, else this process's own.
  std::string Executable() const;
  const std::vector<std::string>& Argv() const { return argv_; }

 private:
  Relaunch() = default;

  std::string path_;  // the program's absolute path as started; empty: not found
  std::vector<std::string> argv_;
  std::vector<std::string> env_;
  int stderr_fd_ = -1;  // a close-on-exec copy of the original standard error
  sigset_t mask_{};
  std::vector<int> ignored_;  // signals ignored at the start
  rlimit files_{};
  bool have_files_ = false;
};

// The absolute path by which `program` (an argv[0]) was started: against
// `cwd` when it holds a slash, else the first executable of that name on
// `path` (colon-separated, an empty entry meaning `cwd`). Empty when none.
std::string ProgramPath(const std::string& program, const std::string& cwd, const std::string& path);

}  // namespace brisol::cli
