// The daemon's start road: the checks that decide whether this process may
// become the hub, then the App, the local API, the signal watcher and the
// status item's loop on the main thread until the hub quits.
#include <curl/curl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "app/app.h"
#include "autostart/autostart.h"
#include "base/curl_cloexec.h"
#include "base/file_limit.h"
#include "base/thread_start.h"
#include "base/timer_thread.h"
#include "buildinfo/buildinfo.h"
#include "cli/cli.h"
#include "cli/client/client.h"
#include "cli/daemon_support.h"
#include "cli/relaunch.h"
#include "clilink/clilink.h"
#include "config/config.h"
#include "lockfile/lockfile.h"
#include "logger/crash_log.h"
#include "logger/logger.h"
#include "services/sync/sync_service.h"
#include "tray/tray.h"
#include "utils/file_manager.h"
#include "utils/process.h"

namespace brisol::cli {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// crash reports

namespace {
std::string g_crash_dir;  // set once before the handlers are installed
std::atomic<bool> g_crashing{false};

void WriteStderr(std::string_view text) { (void)!::write(STDERR_FILENO, text.data(), text.size()); }

[[noreturn]] void CrashExit(const std::string& failure) {
  if (!g_crashing.exchange(true)) {
    if (!g_crash_dir.empty()) {
      if (auto writer = logger::NewCrashLogWriter(g_crash_dir); writer) {
        logger::WriteCrashReport(**writer, failure);
        (void)(*writer)->Close();
      }
    }
    WriteStderr("panic: " + failure + "\n");
    std::fflush(stdout);
  }
  ::_exit(2);
}

// A fatal signal may interrupt a thread that holds the allocator's or a
// writer's lock: everything here is async-signal-safe (the report was
// prepared at start, the texts are static). Under AddressSanitizer the call
// of _exit would be preceded by the sanitizer's stack unpoisoning, which
// allocates and so deadlocks when the signal came in the middle of an
// allocation; the handler is left uninstrumented for that.
[[gnu::no_sanitize_address]] void OnFatalSignal(int sig) {
  if (!g_crashing.exchange(true)) {
    const char* abbrev = sigabbrev_np(sig);
    const char* descr = sigdescr_np(sig);
    char failure[128] = "signal ";
    size_t len = std::strlen(failure);
    for (const char* part : {abbrev != nullptr ? abbrev : "?", ": ", descr != nullptr ? descr : "fatal signal"}) {
      for (const char* c = part; *c != '\0' && len + 1 < sizeof(failure); ++c) failure[len++] = *c;
    }
    failure[len] = '\0';
    (void)logger::WriteSignalCrashReport(std::string_view(failure, len));
    WriteStderr("panic: ");
    WriteStderr(std::string_view(failure, len));
    WriteStderr("\n");
  }
  ::_exit(2);
}

void OnTerminate() {
  std::string what = "terminate called without an active exception";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
  }
  CrashExit(what);
}
}  // namespace

void InstallCrashHandlers(const std::string& crash_dir) {
  g_crash_dir = crash_dir;
  logger::PrepareSignalCrashReport((fs::path(crash_dir) / "crash.log").string());
  // An alternate stack, so that a stack overflow of the main thread can
  // still be reported.
  static std::vector<char> alt(static_cast<size_t>(std::max<long>(SIGSTKSZ, 64 * 1024)));
  stack_t ss{};
  ss.ss_sp = alt.data();
  ss.ss_size = alt.size();
  (void)::sigaltstack(&ss, nullptr);
  struct sigaction sa{};
  sa.sa_handler = OnFatalSignal;
  sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
  ::sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::sigaction(sig, &sa, nullptr);
  std::set_terminate(OnTerminate);
}

// ---------------------------------------------------------------------------
// waiting for the web address

Result<std::string> DaemonDir(const utils::FileManager& files) {
  if (const char* dir = std::getenv("BRISOL_DAEMON_DIR"); dir != nullptr && *dir != '\0') {
    // Made as the data directory is (it often is the data directory).
    if (auto st = files.EnsureDirectoryExists(dir); !st) return Unexpected(st.error());
    return std::string(dir);
  }
  return files.GetBasePath("data");
}

bool IsServerReady(const std::string& address) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  UseCloexecSockets(curl);
  curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 500L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) -> size_t { return size * n; });
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return code == CURLE_OK;  // any answer, whatever its status
}

Result<std::string> PollUIURL(const utils::FileManager& files, std::chrono::milliseconds timeout,
                              const std::function<bool(const fs::file_time_type&)>& accept,
                              const std::function<bool(const std::string&)>& ready) {
  // "ui-url.txt" is written by the server into the data directory.
  auto dir = files.GetBasePath("data");
  if (!dir) return Unexpected(Wrap(dir.error(), "get data path"));
  const fs::path file = fs::path(*dir) / "ui-url.txt";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    bool take = true;
    if (accept) {
      auto mtime = fs::last_write_time(file, ec);
      take = !ec && accept(mtime);
    }
    if (take) {
      std::ifstream in(file);
      if (in) {
        std::stringstream text;
        text << in.rdbuf();
        std::string address = text.str();
        const auto b = address.find_first_not_of(" \t\r\n");
        address = b == std::string::npos ? "" : address.substr(b, address.find_last_not_of(" \t\r\n") - b + 1);
        if (!address.empty() && ready(address)) return address;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return Unexpected(Errorf("timed out waiting for server to start"));
}

std::string LoginAddress(std::string address) {
  while (!address.empty() && address.back() == '/') address.pop_back();
  return address + "/login";
}

int HandleAlreadyRunning(const Error& err, const lockfile::Info& running, bool desktop, const utils::FileManager& files,
                         std::chrono::milliseconds timeout, std::FILE* out, const tray::Opener& opener) {
  if (desktop) {
    if (auto address = PollUIURL(files, timeout, nullptr, IsServerReady); address) {
      const std::string login = LoginAddress(*address);
      fmt::print(out, "Already running (pid {}). Opening {} in your browser...\n", running.PID, login);
      (void)opener(login);
      return 0;
    }
  }
  fmt::print(out, "Error: {} \u2014 did you mean '{}'?\n", err.Message(), client::CommandLine("status"));
  return 1;
}

std::pair<std::string, int> ServiceRootGuardMessage(const std::string& unit, bool running, int pid) {
  if (running) {
    return {fmt::format("Brisol Hub runs as the {} systemd service (pid {}). Use 'brisol status', or 'sudo systemctl "
                        "restart {}'.",
                        unit, pid, unit),
            0};
  }
  return {fmt::format("Brisol Hub runs as the {} systemd service, which is not running. Start it with: sudo systemctl "
                      "start {}",
                      unit, unit),
          3};
}

// ---------------------------------------------------------------------------

namespace {
constexpr std::string_view kTag = "main";

[[noreturn]] void ExitNow(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  // No static destructors: threads of the hub may still be running.
  ::_exit(code);
}

// SIGINT and SIGTERM go to the watcher thread alone: blocked here, before
// any thread exists, so that every thread inherits the mask.
sigset_t BlockQuitSignals() {
  sigset_t quit_signals;
  ::sigemptyset(&quit_signals);
  ::sigaddset(&quit_signals, SIGINT);
  ::sigaddset(&quit_signals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &quit_signals, nullptr);
  return quit_signals;
}

// The hub of a system unit is started by its service manager alone: says
// how that one stands and ends the process.
void ExitIfServiceUnit(const std::string& dir) {
  const char* unit = std::getenv("BRISOL_SERVICE_UNIT");
  if (unit == nullptr || *unit == '\0') return;
  const bool live = !lockfile::IsStale(dir);
  int pid = 0;
  if (live) {
    auto read = lockfile::Read(dir);
    pid = read.error ? 0 : read.info.PID;
  }
  auto [text, code] = ServiceRootGuardMessage(unit, live, pid);
  fmt::print(stderr, "{}\n", text);
  ExitNow(code);
}

// The login unit of an installed build; a desktop start is handed over to
// it, opens the browser on the hub it starts and ends the process. Returns
// the failure to set the unit up, for the log once it runs.
std::optional<Error> HandOverToLoginUnit(const utils::FileManager& files, const std::string& dir, bool desktop) {
  auto running = [dir] { return !lockfile::IsStale(dir); };
  const auto start_time = fs::file_time_type::clock::now();
  auto handed = autostart::Ensure(desktop, running);
  if (!handed) {
    fmt::print(stderr, "Warning: autostart setup failed: {}\n", handed.error().Message());
    return handed.error();
  }
  if (!*handed) return std::nullopt;
  auto address = PollUIURL(
      files, std::chrono::seconds(30),
      [&](const fs::file_time_type& mtime) { return mtime >= start_time && running(); }, IsServerReady);
  if (!address) {
    fmt::print(stderr, "Warning: could not determine server URL: {}\n", address.error().Message());
  } else {
    const std::string login = LoginAddress(*address);
    fmt::print(stderr, "Opening {} in your browser...\n", login);
    if (auto st = tray::OpenBrowser(login); !st) {
      fmt::print(stderr, "Warning: could not open browser: {}\n", st.error().Message());
    }
  }
  ExitNow(0);
}

// The single-instance lock, with this start's arguments recorded in it;
// with another instance running, the process ends (a desktop start opens
// the browser on that one).
std::shared_ptr<lockfile::Lock> AcquireInstanceLock(const utils::FileManager& files, const std::string& dir,
                                                    bool desktop, const std::vector<std::string>& args) {
  auto lock = lockfile::Acquire(dir, std::string(buildinfo::Version()));
  if (!lock) {
    if (const auto* already = As<lockfile::AlreadyRunningError>(lock.error())) {
      ExitNow(HandleAlreadyRunning(lock.error(), already->info, desktop, files, std::chrono::seconds(2), stderr,
                                   tray::OpenBrowser));
    }
    fmt::print(stderr, "Error: failed to acquire instance lock: {}\n", lock.error().Message());
    ExitNow(1);
  }
  std::shared_ptr<lockfile::Lock> held = std::move(*lock);
  if (auto st = held->SetArgs(args); !st) {
    fmt::print(stderr, "Warning: failed to record launch args in lock file: {}\n", st.error().Message());
  }
  return held;
}

// Standard error into the crash log, and the crash handlers that report
// beside it.
void CaptureCrashes(const utils::FileManager& files) {
  std::string crash_path;
  if (auto path = files.GetCrashLogPath(); path) {
    crash_path = *path;
    if (auto fd = utils::RedirectStderrToFile(crash_path); !fd) {
      fmt::print(stderr, "Warning: failed to redirect stderr to crash log: {}\n", fd.error().Message());
    }
  }
  if (!crash_path.empty()) InstallCrashHandlers(fs::path(crash_path).parent_path().string());
}

// The configuration, the logger and the App; the process ends when one
// cannot be made.
std::shared_ptr<app::App> BuildHub(const Flags& flags, const std::optional<Error>& autostart_error) {
  // Every camera, recording and connection holds descriptors: use all the
  // system grants (a systemd unit starts the daemon with a soft limit of 1024).
  const size_t file_limit = RaiseFileLimit();
  if (auto st = config::Initialize(flags.env, flags.proxyman, flags.log_level, flags.log_format); !st) {
    fmt::print(stderr, "Error: {}\n", st.error().Message());
    ExitNow(1);
  }
  auto built = app::NewApp({});
  if (!built) {
    logger::Error(kTag, "Failed to initialize application: {}", built.error().Message());
    ExitNow(1);
  }
  std::shared_ptr<app::App> hub = std::move(*built);
  logger::Info(kTag, "Application initialized successfully.");
  logger::Debug(kTag, "Open file limit: {}", file_limit);
  if (autostart_error) logger::Warning(kTag, "Autostart setup failed: {}", autostart_error->Message());
  return hub;
}

// The start-up tasks run in the background; the quit path joins them
// before it stops the local API and closes the hub. Each counts once its
// thread runs: one that cannot get a thread (the process's limit on tasks
// reached, reported by StartThread) is done without, or ends the start.
using StartedTasks = std::vector<std::thread>;

// The command link, in the background. Returns what the status item's
// "Install Command Line Tool" runs (empty when there is no link to make).
std::function<void()> StartCommandLink(const std::string& dir, StartedTasks& started) {
  std::error_code exe_ec;
  const auto exe = fs::read_symlink("/proc/self/exe", exe_ec);
  const char* home = std::getenv("HOME");
  if (exe_ec || home == nullptr || *home == '\0') {
    logger::Warning(kTag, "Skipping brisol command line setup: {}",
                    exe_ec ? exe_ec.message() : std::string("HOME is not set"));
    return nullptr;
  }
  clilink::Options link{.ExePath = exe.string(),
                        .LinkPath = (fs::path(home) / ".local" / "bin" / "brisol").string(),
                        .MarkerPath = (fs::path(dir) / "cli-link-prompted").string()};
  auto task = StartThread("cli_link", [link] {
    if (auto st = clilink::Ensure(link); !st)
      logger::Info(kTag, "brisol command not installed: {}", st.error().Message());
  });
  if (task) {
    started.push_back(std::move(*task));
  } else {
    logger::Warning(kTag, "Skipping brisol command line setup: {}", task.error().Message());
  }
  return [link]() mutable {
    link.Force = true;
    if (auto st = clilink::Ensure(link); !st) {
      logger::Warning("tray", "Install command line tool failed: {}", st.error().Message());
    }
  };
}

// Where the local API's server is kept once it runs, for the quit path.
using ServerSlot = std::shared_ptr<std::unique_ptr<app::LocalServer>>;

// How the hub's quit ends: the process exits, or the hub starts again as
// it was started, or it exits with status 1 (the start failed). Whichever
// is asked first holds: a restart asked while the hub already stops for
// good does not bring it back.
enum class QuitEnd : uint8_t { kNone, kExit, kRestart, kFail };
std::atomic<QuitEnd> g_quit_end{QuitEnd::kNone};
// A SIGINT or SIGTERM came: the hub stops for good, a restart under way
// included.
std::atomic<bool> g_stop_signalled{false};

bool ClaimQuitEnd(QuitEnd end) {
  QuitEnd none = QuitEnd::kNone;
  return g_quit_end.compare_exchange_strong(none, end);
}

// What the local API's restart route calls.
void RequestRestart() {
  if (ClaimQuitEnd(QuitEnd::kRestart)) tray::Quit();
}

// The hub cannot run as it must: it stops, and the process ends with
// status 1.
void QuitFailed() {
  if (ClaimQuitEnd(QuitEnd::kFail)) tray::Quit();
}

// The local API, started in the background.
void StartLocalAPI(const DaemonOptions& options, const std::shared_ptr<app::App>& hub,
                   const std::shared_ptr<lockfile::Lock>& held, const ServerSlot& server, StartedTasks& started) {
  if (!options.StartLocalAPI) {
    logger::Info(kTag, "This build has no local API: no web interface, and no ui-url.txt is written");
    return;
  }
  auto task = StartThread("local_api", [starter = options.StartLocalAPI, hub, held, server] {
    auto running_server = starter(hub->LocalAPI(), *held, RequestRestart);
    if (!running_server) {
      logger::Error(kTag, "Local API server failed: {}", running_server.error().Message());
      // Without threads for it the hub serves no one (the web page, the
      // command line): it stops, and says why, rather than run unreachable.
      if (Is(running_server.error(), ErrThreadStart)) QuitFailed();
      return;
    }
    *server = std::move(*running_server);
  });
  if (!task) {
    logger::Error(kTag, "Local API server failed: {}", task.error().Message());
    QuitFailed();
    return;
  }
  started.push_back(std::move(*task));
}

// A desktop start opens the browser on the local API once it answers.
void StartBrowserOpener(const utils::FileManager& files, StartedTasks& started) {
  auto task = StartThread("open_browser", [files = &files] {
    auto address = PollUIURL(*files, std::chrono::seconds(10), nullptr, IsServerReady);
    if (!address) {
      fmt::print(stderr, "Warning: could not determine server URL: {}\n", address.error().Message());
      return;
    }
    const std::string login = LoginAddress(*address);
    fmt::print(stderr, "Opening {} in your browser...\n", login);
    (void)tray::OpenBrowser(login);
  });
  if (task) {
    started.push_back(std::move(*task));
  } else {
    fmt::print(stderr, "Warning: not opening the browser: {}\n", task.error().Message());
  }
}

// The signal watcher: the first SIGINT or SIGTERM quits. The signals stay
// blocked in every thread, so later ones stay pending: they neither quit
// again nor end the process. Returns the descriptor through which the quit
// path wakes it, or the error that kept it from starting (no signal could
// stop the hub then).
Result<int> StartSignalWatcher(const sigset_t& quit_signals, StartedTasks& started) {
  const int signals_fd = ::signalfd(-1, &quit_signals, SFD_CLOEXEC);
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (signals_fd < 0 || wake < 0) {
    logger::Error(kTag, "Cannot watch for shutdown signals: {}", std::strerror(errno));
    ExitNow(1);
  }
  auto task = StartThread("signals", [signals_fd, wake] {
    pollfd watched[2] = {{.fd = signals_fd, .events = POLLIN, .revents = 0},
                         {.fd = wake, .events = POLLIN, .revents = 0}};
    for (;;) {
      if (::poll(watched, 2, -1) < 0) {
        if (errno == EINTR) continue;
        logger::Error(kTag, "Watching for shutdown signals failed: {}", std::strerror(errno));
        return;
      }
      if (watched[1].revents != 0) return;
      if (watched[0].revents != 0) {
        signalfd_siginfo info{};
        if (::read(signals_fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        logger::Info(kTag, "Received shutdown signal");
        g_stop_signalled = true;
        tray::Quit();
        return;
      }
    }
  });
  if (!task) {
    ::close(signals_fd);
    ::close(wake);
    return Unexpected(task.error());
  }
  started.push_back(std::move(*task));
  return wake;
}

// Whether SIGINT or SIGTERM waits, blocked: a stop asked for while the hub
// closed.
bool QuitSignalPending() {
  sigset_t pending;
  ::sigemptyset(&pending);
  return ::sigpending(&pending) == 0 && (::sigismember(&pending, SIGINT) == 1 || ::sigismember(&pending, SIGTERM) == 1);
}

// The end of the quit path once the hub has closed and let go of its lock:
// exit, or start again as the process was started.
[[noreturn]] void EndQuit(const Relaunch& relaunch) {
  if (g_quit_end.load() == QuitEnd::kFail) {
    logger::Info(kTag, "App shutdown complete (the start failed)");
    ExitNow(1);
  }
  if (g_quit_end.load() != QuitEnd::kRestart) {
    logger::Info(kTag, "App shutdown complete");
    ExitNow(0);
  }
  if (g_stop_signalled.load() || QuitSignalPending()) {
    logger::Info(kTag, "App shutdown complete (a stop signal came during the restart: not starting again)");
    ExitNow(0);
  }
  logger::Info(kTag, "App shutdown complete; starting again as started: {}", relaunch.Executable());
  std::fflush(stdout);
  std::fflush(stderr);
  const Error failed = relaunch.Exec();
  logger::Error(kTag, "Restart failed: {}", failed.Message());
  ExitNow(1);
}

}  // namespace

int RunRoot(const Flags& flags, const DaemonOptions& options, const std::vector<std::string>& args,
            const std::string& program) {
  if (flags.version) return RunVersion(flags);
  // Before anything changes what a restart puts back.
  const auto relaunch = std::make_shared<const Relaunch>(Relaunch::Capture(program, args));
  const sigset_t quit_signals = BlockQuitSignals();

  const utils::FileManager& files = utils::GetFileManager();
  auto daemon_dir = DaemonDir(files);
  if (!daemon_dir) {
    fmt::print(stderr, "Error: cannot resolve data directory: {}\n", daemon_dir.error().Message());
    ExitNow(1);
  }
  const std::string& dir = *daemon_dir;
  ExitIfServiceUnit(dir);
  const bool desktop = flags.open_browser;
  const std::optional<Error> autostart_error = HandOverToLoginUnit(files, dir, desktop);
  std::shared_ptr<lockfile::Lock> held = AcquireInstanceLock(files, dir, desktop, args);
  StartedTasks started;
  // Before the hub starts (a stop asked meanwhile quits once it runs):
  // without it no signal could stop the hub. Standard error is still the
  // caller's.
  const auto watcher = StartSignalWatcher(quit_signals, started);
  if (!watcher) {
    fmt::print(stderr, "Error: cannot watch for shutdown signals: {}\n", watcher.error().Message());
    ExitNow(1);
  }
  const int wake = *watcher;
  // Whatever could not get a thread tries again on it.
  if (auto st = timers::Start(); !st) {
    fmt::print(stderr, "Error: cannot start the hub's timers: {}\n", st.error().Message());
    ExitNow(1);
  }
  CaptureCrashes(files);
  std::shared_ptr<app::App> hub = BuildHub(flags, autostart_error);

  std::function<void()> on_install_cli = StartCommandLink(dir, started);
  ServerSlot server = std::make_shared<std::unique_ptr<app::LocalServer>>();
  StartLocalAPI(options, hub, held, server, started);
  if (desktop) StartBrowserOpener(files, started);

  app::App::DaemonServices parts = hub->Daemon();
  tray::Run(tray::Config{
      .Ctx = parts.Context,
      .SyncStateRepo = parts.SyncStates,
      .FileManager = parts.Files,
      .OnQuit =
          [hub, held, server, wake, relaunch, &started] {
            ClaimQuitEnd(QuitEnd::kExit);  // unless a restart was asked for first
            const uint64_t one = 1;
            if (::write(wake, &one, sizeof one) < 0) logger::Warning(kTag, "Cannot wake the signal watcher");
            for (auto& t : started) t.join();
            // From here until the process exits, clients read "stopping"
            // (the local API that sets the port has started by now).
            if (auto st = held->SetStopping(); !st) {
              logger::Warning(kTag, "Cannot mark the instance lock as stopping: {}", st.error().Message());
            }
            // No request reaches a service while the hub closes.
            if (*server) (*server)->Stop();
            hub->Close();
            (void)held->Release();
            EndQuit(*relaunch);
          },
      .OnSyncNow = parts.SyncNow,
      .OnInstallCLI = on_install_cli,
  });
  return 0;
}

}  // namespace brisol::cli
