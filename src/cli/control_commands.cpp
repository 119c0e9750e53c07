// status, stop, restart and reset: the commands that look after the daemon
// process itself.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "autostart/autostart.h"
#include "base/child_process.h"
#include "base/gotext.h"
#include "base/strings.h"
#include "buildinfo/buildinfo.h"
#include "cli/command.h"
#include "cli/control.h"
#include "cli/output.h"
#include "lockfile/lockfile.h"
#include "utils/file_manager.h"

namespace brisol::cli {

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// Alive: signal 0 reaches it (or is refused) and it is not a zombie that
// has exited and waits for its parent to collect it.
bool ProcessAlive(int pid) {
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(stat, line)) return true;
  // "PID (COMMAND) STATE ...": the command may hold blanks and parentheses.
  const size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

bool WaitForProcessExit(int pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (!ProcessAlive(pid)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(200ms);
  }
}

bool StopDaemon(int pid) {
  if (::kill(pid, SIGINT) != 0) ::kill(pid, SIGKILL);
  if (WaitForProcessExit(pid, 5s)) return true;
  ::kill(pid, SIGKILL);
  return WaitForProcessExit(pid, 2s);
}

int RunningDaemonPID() {
  auto dir = client::DaemonDir(utils::GetFileManager());
  if (!dir || lockfile::IsStale(*dir)) return 0;
  auto read = lockfile::Read(*dir);
  if (read.error || read.info.PID == getpid()) return 0;
  return read.info.PID;
}

bool DaemonReplaced(int old_pid) {
  auto dir = client::DaemonDir(utils::GetFileManager());
  if (!dir) return false;
  auto read = lockfile::Read(*dir);
  return !read.error && read.info.PID != 0 && read.info.PID != old_pid;
}

// A restart waits for the old daemon as `stop --wait` does, and past that
// for as long as the daemon's lock says it is stopping: its stop is bounded
// by itself (an open motion session is rendered, up to a minute, then handed
// to the uploader), and a restart that gave up before it would leave no hub
// running at all.
constexpr auto kRestartStoppingWait = 150s;

// Whether a wait for the daemon to exit goes on after `waited`: within
// `timeout`, or within `stopping_timeout` while the daemon says it is
// stopping.
bool KeepWaitingForExit(std::chrono::nanoseconds waited, std::chrono::nanoseconds timeout,
                        std::chrono::nanoseconds stopping_timeout, bool stopping) {
  return waited < timeout || (stopping && waited < stopping_timeout);
}

void StopWork(const Invocation& inv, bool wait, std::chrono::nanoseconds timeout,
              std::chrono::nanoseconds stopping_timeout = 0s) {
  auto c = NewClient(inv);
  // The daemon's process id, read before it goes: --wait waits for the
  // process itself, which lets go of the lock a moment before it exits.
  int pid = 0;
  if (auto dir = client::DaemonDir(utils::GetFileManager())) {
    if (auto read = lockfile::Read(*dir); !read.error && read.info.PID != getpid()) pid = read.info.PID;
  }
  Must(c.Do("POST", "/api/v1/system/shutdown", nullptr, nullptr), inv.out);
  if (wait) {
    auto dir = Must(client::DaemonDir(utils::GetFileManager()), inv.out);
    const auto start = std::chrono::steady_clock::now();
    bool told = false;
    while (!lockfile::IsStale(dir) || (pid > 0 && ProcessAlive(pid))) {
      const auto waited = std::chrono::steady_clock::now() - start;
      const auto read = lockfile::Read(dir);
      const bool stopping = !read.error && read.info.Stopping;
      if (!KeepWaitingForExit(waited, timeout, stopping_timeout, stopping)) {
        const auto limit = stopping ? std::max(timeout, stopping_timeout) : timeout;
        ExitWithErr(Errorf("daemon did not exit within {}", FormatDuration(limit)), inv.out);
      }
      if (waited >= timeout && !told && !inv.out.quiet) {
        fmt::print(stderr, "The hub is still stopping (an open clip is finished first); waiting for it.\n");
        std::fflush(stderr);
        told = true;
      }
      std::this_thread::sleep_for(200ms);
    }
  }
  if (inv.out.quiet) return;
  fmt::print(stderr, "Shutdown requested.\n");
  if (auto unit = Getenv("BRISOL_SERVICE_UNIT"); !unit.empty()) {
    fmt::print(stderr, "Stopped. Start it again with: sudo systemctl start {}\n", unit);
  }
  std::fflush(stderr);
}

// Starts this executable again in a session of its own, standard streams on
// /dev/null, without waiting for it.
Status StartDetached(const std::vector<std::string>& args) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Unexpected(Errorf("cannot find executable: {}", ec.message()));
  std::vector<std::string> argv_s{exe.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // Prepared before fork: the child may only make async-signal-safe calls.
  std::vector<char*> argv;
  argv.reserve(argv_s.size() + 1);
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return Unexpected(Errorf("start {}: {}", exe.string(), std::strerror(errno)));
  pid_t pid = ::fork();
  if (pid < 0) return Unexpected(Errorf("start {}: {}", exe.string(), std::strerror(errno)));
  if (pid == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // The daemon starts with its standard streams only: nothing of this
    // command's (a connection to the daemon it stopped) stays open in it.
    CloseDescriptorsFrom(3, pipefd[1]);
    ::execv(argv[0], argv.data());
    int err = errno;
    (void)!::write(pipefd[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(pipefd[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  int err = 0;
  ssize_t n = ::read(pipefd[0], &err, sizeof err);
  ::close(pipefd[0]);
  if (n == sizeof err) return Unexpected(Errorf("start {}: {}", exe.string(), std::strerror(err)));
  return Ok();
}

}  // namespace

RunOutput RunCommand(const std::string& program, const std::vector<std::string>& args) {
  RunOutput out;
  auto child = ChildProcess::Start(
      Ctx::Background(),
      ChildOptions{.path = program, .args = args, .stdout_mode = Stdio::kPipe, .stderr_mode = Stdio::kToStdout});
  if (!child) {
    out.error = child.error();
    return out;
  }
  out.output = ReadAllFd((*child)->StdoutFd());
  const ExitStatus status = (*child)->Wait();
  if (!status.Success()) out.error = Error(status.Text());
  return out;
}

RestartHandled SystemdRestartWith(const std::string& unit, unsigned euid, const Runner& run) {
  if (unit.empty()) return {};
  if (euid != 0) return {true, Error(kErrSystemUnitNeedsRoot)};
  auto r = run({"restart", unit});
  if (r.error) {
    return {true, Error::WithCause(
                      fmt::format("systemctl restart {} failed: {}: {}", unit, r.error->Message(), TrimSpace(r.output)),
                      *r.error)};
  }
  return {true, std::nullopt};
}

RestartHandled UserUnitRestartWith(int pid, const std::string& unit, const Runner& run) {
  if (pid <= 0) return {};
  auto show = run({"--user", "show", unit, "--property=ActiveState", "--property=MainPID"});
  if (show.error) return {};
  std::string state;
  int main_pid = 0;
  size_t start = 0;
  const std::string& text = show.output;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string line(
        TrimSpace(std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start)));
    if (line.rfind("ActiveState=", 0) == 0) state = line.substr(12);
    if (line.rfind("MainPID=", 0) == 0) main_pid = std::atoi(line.c_str() + 8);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (state != "active" || main_pid != pid) return {};
  auto r = run({"--user", "restart", unit});
  if (r.error) {
    return {true, Error::WithCause(fmt::format("systemctl --user restart {} failed: {}: {}", unit, r.error->Message(),
                                               TrimSpace(r.output)),
                                   *r.error)};
  }
  return {true, std::nullopt};
}

namespace {

// ---- status ----------------------------------------------------------------------

// What `status` found: the JSON form, the lock record it read, and the
// version skew it noticed ("" for none).
struct DaemonState {
  json result;
  lockfile::ReadResult read;
  std::string skew;
};

// The running daemon's health, asked with the stored token when one is
// set; --verbose also checks that token.
void AskHealth(const Invocation& inv, bool verbose, DaemonState& state) {
  const std::string cli_version(buildinfo::Version());
  const auto& files = utils::GetFileManager();
  auto c = client::New(files, client::LoadToken(files));
  json health;
  if (c) {
    c->Debug = inv.out.debug;
    c->Track(inv.path);
  }
  if (!c || !c->Do("GET", "/api/v1/health", nullptr, &health)) return;
  json& result = state.result;
  result["running"] = true;
  result["pid"] = state.read.info.PID;
  result["port"] = state.read.info.Port;
  result["daemonVersion"] = health.value("version", json());
  result["uptimeSeconds"] = health.value("uptimeSeconds", json());
  if (auto v = health.find("version"); v != health.end() && v->is_string() && v->get<std::string>() != cli_version) {
    state.skew = fmt::format("daemon {} != cli {} \u2014 restart pending update?", v->get<std::string>(), cli_version);
    result["versionSkew"] = state.skew;
  }
  // The clips waiting for their render: told to a client on the hub's own
  // computer signed out too.
  json renders;
  if (c->Do("GET", "/api/v1/system/renders", nullptr, &renders) && renders.is_object() &&
      renders.value("waiting", json()).is_number_integer()) {
    result["clipRenders"] = renders;
  }
  if (verbose) {
    auto auth = c->Do("GET", "/api/v1/users/profile", nullptr, nullptr);
    result["diagnostics"] = {{"lockFile", "ok"},
                             {"auth", auth ? std::string("ok") : "failed: " + auth.error().Message()}};
  }
}

DaemonState ReadDaemonState(const Invocation& inv, bool verbose) {
  auto dir = Must(client::DaemonDir(utils::GetFileManager()), inv.out);
  DaemonState state{.result = {{"running", false}, {"cliVersion", std::string(buildinfo::Version())}},
                    .read = lockfile::Read(dir)};
  const bool live = !state.read.error && !lockfile::IsStale(dir);
  if (live && state.read.info.Stopping) {
    // Shutting down: no longer serving, but still the running
    // instance until its process has exited.
    state.result["running"] = true;
    state.result["stopping"] = true;
    state.result["pid"] = state.read.info.PID;
  } else if (live) {
    AskHealth(inv, verbose, state);
  }
  return state;
}

// "Clip renders: 3 waiting (2 rendering now), the oldest ended 12m0s ago
// (segments 310.0 MB of a 4096.0 MB budget); 1 given up since the hub
// started, see the log".
std::string RendersLine(const json& r) {
  auto count = [&](const char* key) { return r.value(key, json(0)).is_number() ? r.value(key, int64_t{0}) : 0; };
  auto mb = [](int64_t bytes) { return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0); };
  const int64_t waiting = count("waiting"), given_up = count("givenUp");
  std::string line =
      waiting == 0 ? "Clip renders: none waiting"
                   : fmt::format("Clip renders: {} waiting ({} rendering now), the oldest ended {} ago", waiting,
                                 count("rendering"), FormatDuration(std::chrono::seconds(count("oldestLateSeconds"))));
  if (waiting > 0 && count("budgetBytes") > 0) {
    line += fmt::format(" (segments {} of a {} budget)", mb(count("waitingBytes")), mb(count("budgetBytes")));
  }
  if (given_up > 0) line += fmt::format("; {} given up since the hub started, see the log", given_up);
  return line;
}

void PrintDaemonState(const DaemonState& state) {
  const json& result = state.result;
  const auto& info = state.read.info;
  if (result.contains("stopping")) {
    fmt::print("Stopping (pid {}): the daemon is shutting down\n", info.PID);
  } else if (result["running"].get<bool>()) {
    auto v = [](const json& x) { return x.is_string() ? x.get<std::string>() : NumText(x); };
    fmt::print("Running (pid {}, port {}, version {}, up {}s)\n", info.PID, info.Port, v(result["daemonVersion"]),
               v(result["uptimeSeconds"]));
    if (!state.skew.empty()) fmt::print("Warning: {}\n", state.skew);
    if (auto r = result.find("clipRenders"); r != result.end()) fmt::print("{}\n", RendersLine(*r));
    if (auto d = result.find("diagnostics"); d != result.end()) {
      fmt::print("Diagnostics:\n");
      for (const auto& [check, outcome] : d->items()) {
        fmt::print("  {:<10}{}\n", check, outcome.is_string() ? outcome.get<std::string>() : outcome.dump());
      }
    }
  } else {
    fmt::print("Not running\n");
  }
}

void AddStatusCommand(CLI::App& root) {
  auto verbose = std::make_shared<bool>(false);
  auto* cmd = AddCommand(root, {.use = "status", .short_text = "Show whether the hub daemon is running"},
                         [verbose](Invocation& inv) {
                           const DaemonState state = ReadDaemonState(inv, *verbose);
                           const bool running = state.result["running"].get<bool>();
                           if (inv.out.format == "json") {
                             RenderJSON(stdout, state.result);
                           } else {
                             PrintDaemonState(state);
                           }
                           std::fflush(stdout);
                           if (!running) throw ExitRequest{3};
                         });
  cmd->add_flag("--verbose", *verbose, "Run extended diagnostics");
}

// ---- stop and restart ------------------------------------------------------------

void AddStopCommand(CLI::App& root) {
  struct StopFlags {
    bool wait = false;
    std::chrono::nanoseconds timeout = 30s;
  };
  auto f = std::make_shared<StopFlags>();
  auto* cmd = AddCommand(root, {.use = "stop", .short_text = "Gracefully stop the hub daemon"},
                         [f](Invocation& inv) { StopWork(inv, f->wait, f->timeout); });
  cmd->add_flag("--wait", f->wait, "Block until the daemon has exited");
  AddDurationFlag(*cmd, "timeout", f->timeout, "Max time to wait with --wait");
}

// The running daemon's lock record (all zero without one).
lockfile::Info RunningDaemonRecord() {
  if (auto dir = client::DaemonDir(utils::GetFileManager())) {
    auto read = lockfile::Read(*dir);
    if (!read.error) return read.info;
  }
  return {};
}

// A daemon's arguments without --open-browser: a restart opens no browser.
std::vector<std::string> RestartArgs(const lockfile::Info& running) {
  std::vector<std::string> args;
  for (const auto& a : running.Args) {
    if (a == "--open-browser" || a.rfind("--open-browser=", 0) == 0) continue;
    args.push_back(a);
  }
  return args;
}

// Asks the daemon to start again as it was started (its own process, in
// its folder, with its environment and its log) and waits until it has:
// its lock record names a new start. A stop that finishes an open clip
// first is waited for as `StopWork` does. False when the daemon has no
// restart of its own (an older version): nothing was asked of it.
bool RestartInPlace(const Invocation& inv, const lockfile::Info& running) {
  auto c = NewClient(inv);
  if (auto st = c.Do("POST", "/api/v1/system/restart", nullptr, nullptr); !st) {
    if (const auto* api = As<client::APIError>(st.error()); api != nullptr && api->Status == 404) return false;
    Must(st, inv.out);
  }
  auto dir = Must(client::DaemonDir(utils::GetFileManager()), inv.out);
  if (!inv.out.quiet) {
    fmt::print(stderr, "Waiting for the hub to start again (a clip open at the stop is finished first: up to {})...\n",
               FormatDuration(kRestartStoppingWait));
    std::fflush(stderr);
  }
  const auto start = std::chrono::steady_clock::now();
  constexpr auto kTimeout = 30s;
  // When the old instance let go of the lock: the new one's start is timed
  // from there, however long the stop took.
  std::optional<std::chrono::steady_clock::time_point> handed_over;
  bool told = false;
  for (;;) {
    const auto read = lockfile::Read(dir);
    const bool stale = lockfile::IsStale(dir);
    if (!read.error && read.info.PID > 0 && read.info.StartedAt != running.StartedAt && !stale) break;
    if (running.PID > 0 && !ProcessAlive(running.PID) && stale) {
      ExitWithErr(Error("the daemon stopped instead of starting again (see its log)"), inv.out);
    }
    const auto now = std::chrono::steady_clock::now();
    const auto waited = now - start;
    const bool stopping = !read.error && read.info.Stopping;
    if (!handed_over && (stale || (!read.error && read.info.PID == 0))) handed_over = now;
    if (handed_over && now - *handed_over >= kTimeout) {
      ExitWithErr(
          Errorf("the daemon stopped but did not start again within {} (see its log)", FormatDuration(kTimeout)),
          inv.out);
    }
    if (!handed_over && !KeepWaitingForExit(waited, kTimeout, kRestartStoppingWait, stopping)) {
      const auto limit = stopping ? std::max<std::chrono::nanoseconds>(kTimeout, kRestartStoppingWait) : kTimeout;
      ExitWithErr(Errorf("daemon did not start again within {}", FormatDuration(limit)), inv.out);
    }
    if (waited >= kTimeout && !told && !inv.out.quiet) {
      fmt::print(stderr, "The hub is still stopping (an open clip is finished first); waiting for it.\n");
      std::fflush(stderr);
      told = true;
    }
    std::this_thread::sleep_for(200ms);
  }
  if (!inv.out.quiet) {
    fmt::print(stderr, "Restart requested.\n");
    std::fflush(stderr);
  }
  return true;
}

// Restarts the daemon through the system unit, the login unit or by itself,
// in that order; true when a service manager starts the new one.
bool RestartDaemon(const Invocation& inv, const lockfile::Info& running) {
  auto systemctl = [](const std::vector<std::string>& a) { return RunCommand("systemctl", a); };
  auto handled = SystemdRestartWith(Getenv("BRISOL_SERVICE_UNIT"), ::geteuid(), systemctl);
  if (handled.handled) {
    if (handled.error) {
      if (Is(*handled.error, kErrSystemUnitNeedsRoot)) {
        ExitWith(*handled.error, 2, inv.out);
      }
      ExitWithErr(*handled.error, inv.out);
    }
    return false;
  }
  handled = UserUnitRestartWith(running.PID, std::string(autostart::kUnitName), systemctl);
  if (handled.error) ExitWithErr(*handled.error, inv.out);
  if (handled.handled) return true;
  if (!RestartInPlace(inv, running)) {
    // An older daemon: stopped, and started again from here.
    StopWork(inv, true, 30s, kRestartStoppingWait);
    Must(StartDetached(RestartArgs(running)), inv.out);
  }
  return false;
}

// Waits up to 30 s for a healthy daemon (one that replaced `old_pid` when a
// service manager starts it).
void WaitHealthy(const Invocation& inv, int old_pid, bool via_manager) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    if (!via_manager || DaemonReplaced(old_pid)) {
      auto c = client::New(utils::GetFileManager(), nullptr);
      if (c && c->Do("GET", "/api/v1/health", nullptr, nullptr)) break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ExitWithErr(Error("daemon did not become healthy within 30s"), inv.out);
    }
    std::this_thread::sleep_for(500ms);
  }
  if (!inv.out.quiet) {
    fmt::print(stderr, "Daemon is healthy.\n");
    std::fflush(stderr);
  }
}

void AddRestartCommand(CLI::App& root) {
  auto wait = std::make_shared<bool>(false);
  auto* cmd = AddCommand(root, {.use = "restart", .short_text = "Restart the hub daemon"}, [wait](Invocation& inv) {
    const lockfile::Info running = RunningDaemonRecord();
    const bool via_manager = RestartDaemon(inv, running);
    if (*wait) WaitHealthy(inv, running.PID, via_manager);
  });
  cmd->add_flag("--wait", *wait,
                fmt::format("Block until the daemon is healthy again (its stop finishes a clip open at that moment "
                            "first: up to {})",
                            FormatDuration(kRestartStoppingWait)));
}

// ---- reset -----------------------------------------------------------------------

// Stops the running daemon, if any; true when there was one.
bool StopForReset(const Invocation& inv) {
  const int pid = RunningDaemonPID();
  if (pid <= 0) return false;
  if (!inv.out.quiet) fmt::print(stderr, "Stopping running BriSol Hub instance (pid {})...\n", pid);
  std::fflush(stderr);
  if (!StopDaemon(pid)) {
    ExitWithErr(Errorf("BriSol Hub (pid {}) did not exit, so the database was left in place", pid), inv.out);
  }
  if (!inv.out.quiet) fmt::print(stderr, "Stopped running BriSol Hub instance.\n");
  std::fflush(stderr);
  return true;
}

// Deletes the database with its companions; true when the database itself
// was there.
bool DeleteDatabase(const Invocation& inv, const std::string& db) {
  bool deleted = false;
  if (::unlink(db.c_str()) == 0) {
    deleted = true;
  } else if (errno != ENOENT) {
    ExitWithErr(Errorf("failed to delete database: remove {}: {}", db, std::strerror(errno)), inv.out);
  }
  // A stale write-ahead log would be replayed into the next
  // store: its companions go with the database.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const std::string p = db + suffix;
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
      ExitWithErr(Errorf("failed to delete database: remove {}: {}", p, std::strerror(errno)), inv.out);
    }
  }
  return deleted;
}

void RunReset(const Invocation& inv) {
  const auto& files = utils::GetFileManager();
  if (auto unit = Getenv("BRISOL_SERVICE_UNIT"); !unit.empty()) {
    auto dir = Must(client::DaemonDir(files), inv.out);
    const std::string db = (std::filesystem::path(dir) / "default.db").string();
    ExitWith(Errorf("brisol-hub runs as the {} systemd service; reset it manually:\n  sudo systemctl "
                    "stop {}\n  sudo rm -f {} {}-wal {}-shm {}-journal\n  sudo systemctl start {}",
                    unit, unit, db, db, db, db, unit),
             2, inv.out);
  }
  ConfirmDestructive(inv.out, "This stops the hub and DELETES the database. Continue?");
  const bool stopped = StopForReset(inv);
  auto db = files.GetDatabasePath();
  if (!db) ExitWithErr(Wrap(db.error(), "failed to determine database path"), inv.out);
  const bool deleted = DeleteDatabase(inv, *db);
  nlohmann::ordered_json result{{"daemonStopped", stopped}, {"databaseDeleted", deleted}, {"databasePath", *db}};
  if (inv.out.format == "json") {
    std::fputs(JSONText(result).c_str(), stdout);
    return;
  }
  if (deleted) {
    fmt::print("Database deleted: {}\n", *db);
  } else {
    fmt::print("Database already removed.\n");
  }
  fmt::print("Reset complete. BriSol Hub has been reset to a clean state.\n");
}

void AddResetCommand(CLI::App& root) {
  AddCommand(root, {.use = "reset", .short_text = "Stop the hub and reset all data (deletes the database)"},
             [](Invocation& inv) { RunReset(inv); });
}

}  // namespace

void RegisterControlCommands(CLI::App& root) {
  AddStatusCommand(root);
  AddStopCommand(root);
  AddRestartCommand(root);
  AddResetCommand(root);
}

}  // namespace brisol::cli
