#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "cli/cli.h"
#include "cli/fake_daemon.h"

namespace {

// Set in a forked child: the leak check at its exit would take the objects
// that only the parent's other threads still point to for leaks.
bool forked_child = false;

}  // namespace

// The leak checker asks this before it checks at exit.
extern "C" int __lsan_is_turned_off() { return forked_child ? 1 : 0; }

namespace brisol::testing {

Ran RunForked(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  Ran r;
  TempDir dir;
  const std::string out_path = dir.Join("out"), err_path = dir.Join("err");
  // What the parent's streams still hold must not end up in the child's.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return r;
  }
  if (pid == 0) {
    forked_child = true;
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(125);
    for (const auto& e : env) {
      const size_t eq = e.find('=');
      ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    std::vector<std::string> words = {kBrisol};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const int code = cli::Execute(static_cast<int>(words.size()), argv.data(), {});
    std::fflush(nullptr);
    ::_exit(code);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = ReadFile(out_path);
  r.err = ReadFile(err_path);
  return r;
}

}  // namespace brisol::testing
