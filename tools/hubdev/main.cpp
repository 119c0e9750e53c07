// hubdev: the developer harness. `hubdev` lists the sub-commands.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "base/memory.h"
#include "hubdev.h"
#include "logger/logger.h"

namespace hubdev {
namespace {

struct Entry {
  std::string summary;
  CommandFunc run;
};

// Command objects are static and register before main, in no fixed order between source files.
// Building the map on first use guarantees it exists for whichever comes first; being a std::map,
// it also lists the commands sorted by name.
std::map<std::string, Entry>& Registry() {
  static std::map<std::string, Entry> registry;
  return registry;
}

}  // namespace

Command::Command(std::string name, std::string summary, CommandFunc run) {
  // Assignment replaces, so of two commands with the same name the one constructed later wins.
  Registry()[std::move(name)] = Entry{std::move(summary), std::move(run)};
}

void SetupConsoleLogging(const std::string& level, bool json) {
  (void)brisol::logger::Initialize(
      {.console = true, .file = false, .level = brisol::logger::ParseLevel(level), .json = json});
}

void Print(std::string_view line) {
  static std::mutex mu;
  // Held over text, newline and flush, so lines from several threads stay whole.
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Relies on main having blocked both signals: sigtimedwait takes a pending one, which would
// otherwise have its default effect and end the process.
bool WaitForSignal(double seconds) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  timespec ts{};
  timespec* timeout = nullptr;
  if (seconds > 0) {
    ts.tv_sec = static_cast<time_t>(seconds);
    // The fraction becomes nanoseconds: 1.5 gives tv_sec 1 and tv_nsec 500000000.
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    timeout = &ts;
  }
  for (;;) {
    int sig = ::sigtimedwait(&set, nullptr, timeout);
    if (sig == SIGINT || sig == SIGTERM) return true;
    // Another signal's handler interrupted the wait, so wait again; a timeout fails with EAGAIN
    // instead and returns false below.
    if (sig < 0 && errno == EINTR) continue;
    return false;
  }
}

std::string ReadPassword() {
  termios saved{};
  // True only if the settings were also read, so saved is valid when it is restored below.
  const bool tty = ::isatty(STDIN_FILENO) != 0 && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (tty) {
    // The prompt goes to standard error, which keeps standard output for the command's results.
    std::fprintf(stderr, "Password: ");
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::string password;
  // End of input without a line gives an empty password.
  if (!std::getline(std::cin, password)) password.clear();
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::fprintf(stderr, "\n");
  }
  return password;
}

}  // namespace hubdev

int main(int argc, char** argv) {
  brisol::ReturnLargeBuffersToTheSystem();
  brisol::LimitMallocArenas();
  // Writes to closed pipes fail instead of killing us; SIGINT and SIGTERM
  // are taken with WaitForSignal by the thread that waits for them.
  ::signal(SIGPIPE, SIG_IGN);
  // Blocked before a sub-command can start threads, since new threads inherit the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto& registry = hubdev::Registry();
  if (argc < 2 || std::string(argv[1]) == "help" || std::string(argv[1]) == "--help") {
    std::printf("usage: hubdev <command> [arguments]\n\ncommands:\n");
    for (const auto& [name, entry] : registry) std::printf("  %-12s %s\n", name.c_str(), entry.summary.c_str());
    // Asking for help succeeds with 0; giving no command is a usage error, 2.
    return argc < 2 ? 2 : 0;
  }
  auto it = registry.find(argv[1]);
  if (it == registry.end()) {
    std::fprintf(stderr, "hubdev: unknown command %s (try: hubdev help)\n", argv[1]);
    return 2;
  }
  // Drops the program name: "hubdev pull URL" reaches the command as argc 2 with argv[0] "pull".
  return it->second.run(argc - 1, argv + 1);
}
