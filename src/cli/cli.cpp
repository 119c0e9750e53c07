#include "cli/cli.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>

#include "base/gotext.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "buildinfo/buildinfo.h"
#include "cli/client/client.h"
#include "cli/command.h"
#include "cli/output.h"
#include "config/config.h"
#include "lockfile/lockfile.h"
#include "utils/file_manager.h"

namespace brisol::cli {

OutputSettings Flags::Output() const {
  return OutputSettings{
      .format = (json || output == "json") ? "json" : "table", .yes = yes, .quiet = quiet, .debug = debug};
}

int ExitCodeFor(const Error* err) {
  if (err == nullptr) return 0;
  if (Is(*err, client::ErrDaemonNotRunning)) return 3;
  if (As<client::AmbiguousNameError>(*err) != nullptr) return 6;
  if (As<client::NameNotFoundError>(*err) != nullptr) return 5;
  if (const auto* api = As<client::APIError>(*err)) {
    switch (api->Status) {
      case 400:
      case 409:
      case 422:
        return 6;
      case 401:
        return 4;
      case 404:
        return 5;
      default:
        return 1;
    }
  }
  return 1;
}

std::string HintFor(const Error* err) {
  if (err == nullptr) return "";
  if (const auto* api = As<client::APIError>(*err); api != nullptr && api->Code == "hub_required") {
    return fmt::format("run '{}'", client::CommandLine("hub create --name <name>"));
  }
  const int code = ExitCodeFor(err);
  if (code == 3) {
    // The error itself tells how to start the hub.
    return fmt::format("'{}' tells whether it is starting or stopping", client::CommandLine("status"));
  }
  if (code == 4) return fmt::format("run '{}'", client::CommandLine("auth login"));
  return "";
}

void PrintError(std::FILE* out, const Error& err, const std::string& format, int code) {
  PrintError(out, err, format, code, HintFor(&err));
}

void PrintError(std::FILE* out, const Error& err, const std::string& format, int code, const std::string& hint) {
  if (format == "json") {
    nlohmann::ordered_json j{{"error", err.Message()}, {"code", code}};
    if (!hint.empty()) j["hint"] = hint;
    std::fputs(JSONText(j).c_str(), out);
  } else {
    fmt::print(out, "Error: {}\n", err.Message());
    if (!hint.empty()) fmt::print(out, "Hint: {}\n", hint);
  }
  std::fflush(out);
}

std::string RunningDaemonEnvironment() {
  auto dir = client::DaemonDir(utils::GetFileManager());
  if (!dir || lockfile::IsStale(*dir)) return "";
  const auto read = lockfile::Read(*dir);
  if (read.error) return "";
  const auto& args = read.info.Args;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--env" && i + 1 < args.size()) return args[i + 1];
    if (args[i].starts_with("--env=")) return args[i].substr(6);
  }
  return "";
}

int RunVersion(const Flags& flags) {
  // The environment this command names (--env), else the one the running
  // daemon uses, else the build's default.
  std::string environment = flags.env.empty() ? RunningDaemonEnvironment() : flags.env;
  if (environment.empty()) environment = std::string(buildinfo::DefaultEnvironment());
  const std::pair<const char*, std::string_view> rows[] = {
      {"Version", buildinfo::Version()},      {"Commit", buildinfo::Commit()},
      {"Build Date", buildinfo::BuildDate()}, {"Build Mode", buildinfo::BuildMode()},
      {"Environment", environment},           {"Update Channel", buildinfo::UpdateChannel()},
  };
  if (flags.Output().format == "json") {
    nlohmann::ordered_json j{{"version", buildinfo::Version()},     {"commit", buildinfo::Commit()},
                             {"buildDate", buildinfo::BuildDate()}, {"buildMode", buildinfo::BuildMode()},
                             {"environment", environment},          {"updateChannel", buildinfo::UpdateChannel()}};
    std::fputs(JSONText(j).c_str(), stdout);
    return 0;
  }
  std::string text = "BriSol Hub\n";
  for (const auto& [label, value] : rows) {
    if (!value.empty()) text += fmt::format("  {:<15} {}\n", std::string(label) + ":", value);
  }
  std::fputs(text.c_str(), stdout);
  return 0;
}

namespace {

void AddDaemonFlags(CLI::App& cmd, Flags& f) {
  cmd.add_option("--env", f.env, "Environment (prod, dev or local). Overrides the build-time default if set.");
  cmd.add_flag("--proxyman", f.proxyman,
               "Send the cloud API's requests through the HTTP debugging proxy at 127.0.0.1:9090 (for development; "
               "its authority must be in the trusted CA file)");
  cmd.add_option("--log-level", f.log_level,
                 "Minimum log level: debug, info, warning, error (default: info for release, debug for debug "
                 "builds)");
  cmd.add_option("--log-format", f.log_format, "Log output format: text or json")->default_str("text");
  cmd.add_flag("--open-browser", f.open_browser, "Open the UI login page in a browser once the server is ready");
}

// The output format of a usage error, read from the raw arguments when the
// flags could not be parsed.
std::string UsageFormat(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if ((a == "-o" || a == "--output") && i + 1 < args.size() && args[i + 1] == "json") return "json";
    if (a == "--json" || a == "-ojson" || a == "-o=json" || a == "--output=json") return "json";
  }
  return "table";
}

int UsageExit(const std::string& path, const Error& err, const std::string& format) {
  PrintError(stderr, err, format, 2);
  if (format == "table") fmt::print(stderr, "Run '{} --help' for usage.\n", path);
  std::fflush(stderr);
  return 2;
}

}  // namespace

void RegisterDaemonCommands(CLI::App& root, Flags& flags, const DaemonOptions&) {
  AddDaemonFlags(root, flags);
  root.add_flag("-v,--version", flags.version, "Print version and build information and exit");
  // Run through a script under another name (BRISOL_CLI_NAME), the script
  // without a subcommand may do something else entirely: the help then
  // tells what serve does alone.
  const bool own_name = client::CommandName() == "brisol";
  auto* serve =
      root.add_subcommand("serve", own_name ? "Start the hub daemon (same as running `brisol` with no subcommand)"
                                            : "Start the hub daemon");
  Describe(serve, {.use = "serve",
                   .short_text = serve->get_description(),
                   .args = ArgRule::kNone,
                   .long_text = own_name ? "Runs the hub daemon in the foreground. Identical to invoking `brisol` with "
                                           "no subcommand, which is how the OS service managers launch it."
                                         : "Runs the hub daemon in the foreground.",
                   .examples = {"brisol serve", "brisol serve --log-level debug --open-browser"}});
  AddDaemonFlags(*serve, flags);
  auto* version = root.add_subcommand("version", "Print version and build information");
  Describe(version, {.use = "version", .short_text = version->get_description()});
}

namespace {

std::optional<Error> CheckArgs(ArgRule rule, const std::vector<std::string>& words, const std::string& path) {
  const size_t n = words.size();
  switch (rule) {
    case ArgRule::kExactly1:
      if (n != 1) return Errorf("accepts 1 arg(s), received {}", n);
      break;
    case ArgRule::kAtMost1:
      if (n > 1) return Errorf("accepts at most 1 arg(s), received {}", n);
      break;
    case ArgRule::kNone:
      if (n > 0) return Errorf("{} takes no arguments, received {}", GoQuote(path), GoQuote(words.front()));
      break;
    case ArgRule::kAny:
      break;
  }
  return std::nullopt;
}

// Whether a flag as written takes the next word as its value: an option
// (not a switch) of the command or of a command above it, written without
// "=value" (or, short, without the value attached).
bool TakesNextWord(const CLI::App* cmd, const std::string& arg) {
  if (arg.starts_with("--")) {
    if (arg.find('=') != std::string::npos) return false;
  } else if (arg.size() != 2) {
    return false;
  }
  for (const CLI::App* c = cmd; c != nullptr; c = c->get_parent()) {
    if (const CLI::Option* opt = c->get_option_no_throw(arg)) return opt->get_expected_min() > 0;
  }
  return false;
}

// The command line split before the parser sees it: the command named by
// the leading words, the words it is given, and the flags with their values
// (with the command names) for the parser. Only a word that comes before
// any argument word can name a command, so an argument may be any word
// ("cameras get reset" shows the camera named "reset").
struct Route {
  const CLI::App* cmd = nullptr;
  std::vector<std::string> words;
  std::vector<std::string> parse;  // in order
  bool help = false;
};

Route RouteArgs(const CLI::App& root, const std::vector<std::string>& args) {
  Route r{.cmd = &root};
  bool only_words = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (only_words) {
      r.words.push_back(a);
    } else if (a == "--") {
      only_words = true;
    } else if (a.size() > 1 && a.front() == '-') {
      if (a == "-h" || a == "--help") {
        r.help = true;
        continue;
      }
      r.parse.push_back(a);
      if (TakesNextWord(r.cmd, a) && i + 1 < args.size()) r.parse.push_back(args[++i]);
    } else {
      const CLI::App* child = nullptr;
      if (r.words.empty()) {
        for (const CLI::App* sub : r.cmd->get_subcommands({})) {
          if (sub->check_name(a)) child = sub;
        }
      }
      if (child != nullptr) {
        r.cmd = child;
        r.parse.push_back(a);
      } else {
        r.words.push_back(a);
      }
    }
  }
  return r;
}

// The command tree: the root with its global flags, every command family,
// and the global flags accepted by every command wherever they stand.
void BuildCommandTree(CLI::App& root, Flags& flags, const DaemonOptions& options) {
  Describe(&root, {.use = "brisol",
                   .short_text = "BriSol Hub - Video Recording Hub",
                   .long_text = "BriSol Hub manages IP cameras, RTSP streams, and video recording devices."});
  // Flags the command does not declare are reported by the command.
  root.allow_extras();
  root.add_option("-o,--output", flags.output, "Output format: table or json")->default_str("table");
  root.add_flag("--json", flags.json,
                "Shorthand for -o json (non-interactive; destructive commands still require --yes)");
  root.add_flag("-y,--yes", flags.yes, "Skip confirmation prompts");
  root.add_flag("-q,--quiet", flags.quiet, "Suppress non-essential output");
  root.add_flag("--debug", flags.debug, "Print HTTP request/response traces to stderr");
  // Accepted as everywhere, but it does nothing here: no help lists it.
  CLI::Option* console =
      root.add_flag("--console", flags.console, "Attach a console window for debugging (Windows only)");
  for (CLI::Option* opt : root.get_options()) {
    if (!opt->get_lnames().empty() && opt->get_lnames().front() != "help") opt->group(kGlobalFlags);
  }
  console->group("");
  RegisterDaemonCommands(root, flags, options);
  RegisterControlCommands(root);
  RegisterAccountCommands(root);
  RegisterHubCommands(root);
  RegisterMotionCommands(root);
  RegisterRecordingCommands(root);
  RegisterUpdateCommands(root);
  RegisterCompletion(root);
  RegisterHelp(root);
  std::function<void(CLI::App*)> fall = [&](CLI::App* app) {
    for (auto* sub : app->get_subcommands({})) {
      sub->fallthrough();
      fall(sub);
    }
  };
  fall(&root);
}

// Runs the command the route names once its flags are parsed: the daemon
// start, a group's help, or the command's run function with its words.
int RunRoutedCommand(const CLI::App& root, const Route& route, const Flags& flags, const DaemonOptions& options,
                     const std::vector<std::string>& args, const std::string& program) {
  const CLI::App* cmd = route.cmd;
  const std::string full = FullPath(cmd);
  const bool top = cmd->get_parent() == &root;
  if (top && cmd->get_name() == "version") {
    if (auto bad = CheckArgs(ArgRule::kNone, route.words, full)) return UsageExit(full, *bad, UsageFormat(args));
    return RunVersion(flags);
  }
  if (cmd == &root && !route.words.empty()) {
    return UsageExit(full, Errorf("unknown command {} for {}", GoQuote(route.words.front()), GoQuote(full)),
                     UsageFormat(args));
  }
  if (top && cmd->get_name() == "serve") {
    if (auto bad = CheckArgs(ArgRule::kNone, route.words, full)) return UsageExit(full, *bad, UsageFormat(args));
  }
  if (cmd == &root || (top && cmd->get_name() == "serve")) return RunRoot(flags, options, args, program);

  const RunFn* fn = RunOf(cmd);
  if (fn == nullptr) {
    // A group: its help, or an unknown word.
    if (route.words.empty()) {
      fmt::print(stdout, "{}", HelpText(*cmd));
      return 0;
    }
    return UsageExit(full, Errorf("unknown command {} for {}", GoQuote(route.words.front()), GoQuote(full)),
                     UsageFormat(args));
  }
  Invocation inv{.out = flags.Output(), .args = route.words, .path = CommandPath(cmd)};
  if (auto bad = CheckArgs(RuleOf(cmd), inv.args, full)) return UsageExit(full, *bad, UsageFormat(args));
  try {
    (*fn)(inv);
  } catch (const ExitRequest& e) {
    std::fflush(stdout);
    return e.code;
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

int Execute(int argc, char** argv, const DaemonOptions& options) {
  std::vector<std::string> args(argv + 1, argv + argc);
  CLI::App root{"BriSol Hub manages IP cameras, RTSP streams, and video recording devices.", "brisol"};
  Flags flags;
  BuildCommandTree(root, flags, options);
  if (!args.empty() && args[0] == "__complete") {
    for (const auto& c : CompletionCandidates(root, {args.begin() + 1, args.end()})) fmt::print("{}\n", c);
    return 0;
  }
  const Route route = RouteArgs(root, args);
  const std::string full = FullPath(route.cmd);
  if (route.help) {
    fmt::print("{}", HelpText(*route.cmd));
    return 0;
  }
  try {
    root.parse(std::vector<std::string>(route.parse.rbegin(), route.parse.rend()));
  } catch (const CLI::ParseError& e) {
    return UsageExit(full, Error(e.what()), UsageFormat(args));
  }
  if (!flags.output.empty() && flags.output != "table" && flags.output != "json") {
    PrintError(stderr, Errorf("unknown output format {}; use table or json", GoQuote(flags.output)),
               flags.json ? "json" : "table", 2);
    return 2;
  }
  // Every word went to the command, so what the parser left over is a flag.
  if (auto extra = root.remaining(true); !extra.empty()) {
    return UsageExit(full, Errorf("unknown flag: {}", extra.front()), UsageFormat(args));
  }
  return RunRoutedCommand(root, route, flags, options, args, argc > 0 ? argv[0] : "");
}

}  // namespace brisol::cli
