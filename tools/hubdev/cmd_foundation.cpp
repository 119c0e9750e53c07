// Foundation sub-commands: configuration, paths, logging, local tokens and
// the instance lock.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <thread>
#include <vector>

#include "buildinfo/buildinfo.h"
#include "config/config.h"
#include "hubdev.h"
#include "lockfile/lockfile.h"
#include "logger/logger.h"
#include "utils/file_manager.h"
#include "utils/jwt.h"
#include "utils/process.h"

namespace hubdev {
namespace {

namespace logger = brisol::logger;

// Anything Build refuses goes to standard error with exit status 1, and the table is not printed
// at all.
int RunConfig(int argc, char** argv) {
  CLI::App app{"Print the configuration table of an environment"};
  std::string env, token;
  bool has_token = false;
  app.add_option("--env", env, "environment: prod, dev or local (default: the build's)");
  app.add_option("--mixpanel-token", token, "show this analytics token instead of the built-in one")
      ->each([&](const std::string&) { has_token = true; });
  CLI11_PARSE(app, argc, argv);
  // env is still empty when --env is left out; the last argument then supplies the build's default
  // environment.
  auto cfg = brisol::config::Build(env, false, "", "", brisol::buildinfo::DefaultEnvironment());
  if (!cfg) {
    std::fprintf(stderr, "%s\n", cfg.error().Message().c_str());
    return 1;
  }
  // The flag is tested rather than token.empty(), so a token given as an empty string still
  // replaces the built-in one, while leaving the option out keeps it.
  if (has_token) cfg->MixpanelToken = token;
  std::printf("%s", cfg->String().c_str());
  return 0;
}

// A location that cannot be resolved prints its error message where the path would stand, and the
// remaining lines still follow. The exit status is 0 even then, so a script has to look at the
// text.
int RunPaths(int argc, char** argv) {
  CLI::App app{"Print the data, log and cache locations"};
  CLI11_PARSE(app, argc, argv);
  const auto& fm = brisol::utils::GetFileManager();
  // The longest kind, "recordings", has 10 letters, so a field of 11 plus the space after it
  // starts every path in column 13.
  for (const char* kind : {"data", "database", "logs", "cache", "events", "segments", "snapshots", "recordings"}) {
    auto p = fm.GetBasePath(kind);
    std::printf("%-11s %s\n", kind, p ? p->c_str() : p.error().Message().c_str());
  }
  auto db = fm.GetDatabasePath();
  std::printf("%-11s %s\n", "db file", db ? db->c_str() : db.error().Message().c_str());
  std::printf("%-11s %s\n", "ffmpeg", brisol::utils::GetFFmpegPath().c_str());
  std::printf("%-11s %s\n", "ffprobe", brisol::utils::GetFFprobePath().c_str());
  return 0;
}

int RunLog(int argc, char** argv) {
  CLI::App app{"Write log lines of every level"};
  std::string dir, level = "debug", format = "text";
  int lines = 1, threads = 1;
  int64_t max_size_bytes = 0;
  bool console = false;
  app.add_option("--dir", dir, "log directory (default: the log directory)");
  app.add_option("--level", level, "current level");
  app.add_option("--format", format, "text or json");
  app.add_option("--lines", lines, "lines per level and thread");
  app.add_option("--threads", threads, "threads writing at once");
  app.add_option("--max-size-bytes", max_size_bytes, "rotate app.log at this size (default 100 MiB)");
  app.add_flag("--console", console, "also write to standard output");
  CLI11_PARSE(app, argc, argv);
  // The default folder is looked up only when --dir is empty, so a run with its own folder does
  // not depend on that lookup.
  if (dir.empty()) {
    auto p = brisol::utils::GetFileManager().GetLogPath();
    if (!p) {
      std::fprintf(stderr, "%s\n", p.error().Message().c_str());
      return 1;
    }
    dir = *p;
  }
  // Must come before the threads start, since they all write through this one logger. Only the
  // exact word "json" selects JSON; any other --format value, "JSON" included, gives text.
  auto st = logger::Initialize({.console = console,
                                .file = true,
                                .directory = dir,
                                .level = logger::ParseLevel(level),
                                .json = format == "json",
                                .max_size_bytes = max_size_bytes});
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  std::vector<std::thread> workers;
  workers.reserve(static_cast<size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop goes on changing it while earlier threads still read
    // theirs.
    workers.emplace_back([t, lines] {
      for (int i = 0; i < lines; ++i) {
        logger::Debug("hubdev", "debug line {} of thread {}", i, t);
        logger::Info("hubdev", "info line {} of thread {}", i, t);
        logger::Warning("hubdev", "warning line {} of thread {}", i, t);
        logger::Error("hubdev", "error line {} of thread {}", i, t);
        logger::Info("", "untagged line {} of thread {}", i, t);
      }
    });
  }
  // A std::thread destroyed while still joinable terminates the process, so every worker is joined
  // before the vector goes.
  for (auto& w : workers) w.join();
  return 0;
}

int RunToken(int argc, char** argv) {
  CLI::App app{"Make a local access token (HS256, one hour)"};
  std::string subject = "00000000-0000-4000-8000-000000000000";
  app.add_option("--subject", subject, "the token's subject (a user id)");
  CLI11_PARSE(app, argc, argv);
  SetupConsoleLogging("warning");
  auto token = brisol::utils::GenerateLocalJWT(subject);
  if (!token) {
    std::fprintf(stderr, "%s\n", token.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", token->c_str());
  return 0;
}

int RunLock(int argc, char** argv) {
  CLI::App app{"Take the instance lock and hold it"};
  std::string dir;
  double seconds = 0;
  int port = 0;
  app.add_option("--dir", dir, "lock directory (default: $BRISOL_DAEMON_DIR, else the data directory)");
  app.add_option("--hold", seconds, "seconds to hold it (default: until SIGINT or SIGTERM)");
  app.add_option("--port", port, "port to record in the lock file");
  CLI11_PARSE(app, argc, argv);
  SetupConsoleLogging("info");
  if (dir.empty()) {
    // An empty BRISOL_DAEMON_DIR counts as unset and falls through to the data directory; --dir
    // wins over both.
    if (const char* d = std::getenv("BRISOL_DAEMON_DIR"); d != nullptr && *d != '\0') {
      dir = d;
    } else {
      auto p = brisol::utils::GetFileManager().GetBasePath("data");
      if (!p) {
        std::fprintf(stderr, "%s\n", p.error().Message().c_str());
        return 1;
      }
      dir = *p;
    }
  }
  auto lock = brisol::lockfile::Acquire(dir, std::string(brisol::buildinfo::Version()));
  if (!lock) {
    std::fprintf(stderr, "Error: failed to acquire instance lock: %s\n", lock.error().Message().c_str());
    return 1;
  }
  // Starts at argv + 1 to leave out the name in argv[0].
  std::vector<std::string> args(argv + 1, argv + argc);
  // Failing to record the arguments only warns: the lock itself is already held, and holding it is
  // the point of the command.
  if (auto st = (*lock)->SetArgs(args); !st) {
    std::fprintf(stderr, "Warning: failed to record launch args in lock file: %s\n", st.error().Message().c_str());
  }
  if (port > 0) (void)(*lock)->SetPort(port);
  std::printf("holding %s/hubd.lock as pid %d\n", dir.c_str(), static_cast<int>(::getpid()));
  // Standard output is fully buffered when it is a pipe, so without the flush a waiting script
  // would not see the line until the process ends. By then the lock is held and the attempts to
  // record arguments and port are over.
  std::fflush(stdout);
  WaitForSignal(seconds);
  // A failed release shows only in the exit status, 1 instead of 0.
  auto released = (*lock)->Release();
  return released ? 0 : 1;
}

// These objects are built during static initialisation, each tying a name and help line to its
// function; nothing else here refers to them.
Command config_cmd("config", "print the configuration table of an environment", RunConfig);
Command paths_cmd("paths", "print the data, log and cache locations", RunPaths);
Command log_cmd("log", "write log lines of every level and format", RunLog);
Command token_cmd("token", "make a local access token", RunToken);
Command lock_cmd("lock", "take the instance lock and hold it", RunLock);

}  // namespace
}  // namespace hubdev
