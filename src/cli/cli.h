// The `brisol` command line: the command tree, its global output settings,
// error printing and exit statuses. Each command family registers its
// commands in one function, listed in Execute.
//
//   int main(int argc, char** argv) { return brisol::cli::Execute(argc, argv, {}); }
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "app/local_api.h"
#include "base/error.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace brisol::cli {

// The global output settings of the persistent flags.
struct OutputSettings {
  std::string format = "table";  // "table" or "json"
  bool yes = false;
  bool quiet = false;
  bool debug = false;
};

// What the executable gives the daemon start.
struct DaemonOptions {
  app::LocalAPIStarter StartLocalAPI;  // empty: no local API in this build
};

// The persistent flags as parsed, and the daemon flags of the root and `serve`.
struct Flags {
  std::string output = "table";
  bool json = false, yes = false, quiet = false, debug = false, console = false;
  bool version = false;
  std::string env, log_level, log_format = "text";
  bool proxyman = false, open_browser = false;

  OutputSettings Output() const;
};

// Runs the command line; returns the exit status (commands that end the
// process themselves do not return).
int Execute(int argc, char** argv, const DaemonOptions& options);

// Exit status for an error: 0 for none, 1 otherwise (the API client's
// error kinds add 2 to 6).
int ExitCodeFor(const Error* err);
std::string HintFor(const Error* err);
// "Error: %v" and "Hint: %s" lines, or the JSON payload {"error","code","hint"}.
void PrintError(std::FILE* out, const Error& err, const std::string& format, int code);
// The same with a hint of the caller's own (none when empty).
void PrintError(std::FILE* out, const Error& err, const std::string& format, int code, const std::string& hint);

// Command families: each adds its commands under `root`.
void RegisterDaemonCommands(CLI::App& root, Flags& flags, const DaemonOptions& options);

// The daemon's start road (`brisol`, `brisol serve`). Returns the exit
// status once the hub has quit; ends the process itself on its failures.
// `program` is the name the process was started by (argv[0]), `args` what
// followed it: a restart starts the hub again with them.
int RunRoot(const Flags& flags, const DaemonOptions& options, const std::vector<std::string>& args,
            const std::string& program);
// `brisol version` and the root's --version.
int RunVersion(const Flags& flags);

}  // namespace brisol::cli
