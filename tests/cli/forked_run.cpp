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

std::vector<Ran> RunForkedEach(const std::vector<std::vector<std::string>>& runs, const std::vector<std::string>& env) {
  std::vector<Ran> ran(runs.size());
  TempDir dir;
  const auto path = [&](size_t i, const char* what) { return dir.Join(std::to_string(i) + what); };
  // What the parent's streams still hold must not end up in the child's.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return ran;
  }
  if (pid == 0) {
    forked_child = true;
    const int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, 0) < 0) ::_exit(125);
    for (const auto& e : env) {
      const size_t eq = e.find('=');
      ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    for (size_t i = 0; i < runs.size(); ++i) {
      const int out = ::open(path(i, ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const int err = ::open(path(i, ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(125);
      ::close(out);
      ::close(err);
      std::vector<std::string> words = {kBrisol};
      words.insert(words.end(), runs[i].begin(), runs[i].end());
      std::vector<char*> argv;
      for (auto& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      const int code = cli::Execute(static_cast<int>(words.size()), argv.data(), {});
      std::fflush(nullptr);
      // The code last: a run without one did not finish.
      const int done = ::open(path(i, ".code").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const std::string text = std::to_string(code);
      if (done < 0 || ::write(done, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(125);
      ::close(done);
    }
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    const std::string code = ReadFile(path(i, ".code"));
    ran[i].code = code.empty() ? -1 : std::stoi(code);
    ran[i].out = ReadFile(path(i, ".out"));
    ran[i].err = ReadFile(path(i, ".err"));
  }
  return ran;
}

Ran RunForked(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  return RunForkedEach({args}, env).front();
}

}  // namespace brisol::testing
