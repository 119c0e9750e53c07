#include "cli/cli.h"

#include <CLI/CLI.hpp>
#include <cstdio>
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
    return "run 'brisol hub create --name <name>'";
  }
  const int code = ExitCodeFor(err);
  if (code == 3) return "start the hub with 'brisol serve' (or check 'brisol status')";
  if (code == 4) return "run 'brisol auth login'";
  return "";
}

std::string RenderJSONText(const std::string& compact_json) {
  auto j = nlohmann::json::parse(compact_json, nullptr, false);
  if (j.is_discarded()) return compact_json + "\n";
  return JSONText(j);
}

void PrintError(std::FILE* out, const Error& err, const std::string& format, int code) {
  const std::string hint = HintFor(&err);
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

int RunVersion(const Flags& flags) {
  // The environment this command names (--env), else the build's default.
  const std::string_view environment = flags.env.empty() ? buildinfo::DefaultEnvironment() : flags.env;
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
  cmd.add_flag("--proxyman", f.proxyman, "Enable proxyman");
  cmd.add_option("--log-level", f.log_level,
                 "Minimum log level: debug, info, warning, error (default: info for release, debug for debug "
                 "builds)");
  cmd.add_option("--log-format", f.log_format, "Log output format: text or json");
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
  auto* serve = root.add_subcommand("serve", "Start the hub daemon (same as running `brisol` with no subcommand)");
  serve->footer(
      "Runs the hub daemon in the foreground. Identical to invoking `brisol` with no subcommand, which is how the OS "
      "service managers launch it.\n\nExamples:\n  brisol serve\n  brisol serve --log-level debug --open-browser");
  AddDaemonFlags(*serve, flags);
  root.add_subcommand("version", "Print version and build information")->allow_extras();
}

std::map<const CLI::App*, RunFn>& RunFunctions();
std::map<const CLI::App*, ArgRule>& ArgRules();
std::map<const CLI::App*, std::vector<std::string>>& Positionals();

namespace {

std::string FullPath(const CLI::App* cmd) {
  std::string path;
  for (const CLI::App* c = cmd; c != nullptr; c = c->get_parent()) {
    std::string name = c->get_name();
    if (!path.empty()) name.append(" ").append(path);
    path = std::move(name);
  }
  return path;
}

const CLI::App* Deepest(const CLI::App* app) {
  for (;;) {
    auto subs = app->get_subcommands();
    if (subs.empty()) return app;
    app = subs.front();
  }
}

std::optional<Error> CheckArgs(ArgRule rule, size_t n) {
  switch (rule) {
    case ArgRule::kExactly1:
      if (n != 1) return Errorf("accepts 1 arg(s), received {}", n);
      break;
    case ArgRule::kAtMost1:
      if (n > 1) return Errorf("accepts at most 1 arg(s), received {}", n);
      break;
    case ArgRule::kNone:
      if (n > 0) return Errorf("unknown command {} for {}", GoQuote("x"), GoQuote("brisol"));
      break;
    case ArgRule::kAny:
      break;
  }
  return std::nullopt;
}

}  // namespace

int Execute(int argc, char** argv, const DaemonOptions& options) {
  std::vector<std::string> args(argv + 1, argv + argc);
  CLI::App root{"BriSol Hub manages IP cameras, RTSP streams, and video recording devices.", "brisol"};
  root.fallthrough();
  // Words that name no command are reported by the command they follow.
  root.allow_extras();
  Flags flags;
  root.add_option("-o,--output", flags.output, "Output format: table or json");
  root.add_flag("--json", flags.json,
                "Shorthand for -o json (non-interactive; destructive commands still require --yes)");
  root.add_flag("-y,--yes", flags.yes, "Skip confirmation prompts");
  root.add_flag("-q,--quiet", flags.quiet, "Suppress non-essential output");
  root.add_flag("--debug", flags.debug, "Print HTTP request/response traces to stderr");
  root.add_flag("--console", flags.console, "Attach a console window for debugging (Windows only)");
  RegisterDaemonCommands(root, flags, options);
  RegisterControlCommands(root);
  RegisterAccountCommands(root);
  RegisterHubCommands(root);
  RegisterMotionCommands(root);
  RegisterRecordingCommands(root);
  RegisterUpdateCommands(root);
  RegisterCompletion(root);
  // Every command accepts the global flags wherever they stand.
  for (auto* sub : root.get_subcommands({})) sub->fallthrough();
  std::function<void(CLI::App*)> fall = [&](CLI::App* app) {
    for (auto* sub : app->get_subcommands({})) {
      sub->fallthrough();
      fall(sub);
    }
  };
  fall(&root);

  if (!args.empty() && args[0] == "__complete") {
    for (const auto& c : CompletionCandidates(root, {args.begin() + 1, args.end()})) fmt::print("{}\n", c);
    return 0;
  }
  const CLI::App* failed_in = &root;
  try {
    root.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return root.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return root.exit(e);
  } catch (const CLI::ParseError& e) {
    failed_in = Deepest(&root);
    return UsageExit(FullPath(failed_in), Error(e.what()), UsageFormat(args));
  }
  const OutputSettings out = flags.Output();
  if (!flags.output.empty() && flags.output != "table" && flags.output != "json") {
    PrintError(stderr, Errorf("unknown output format {}; use table or json", GoQuote(flags.output)),
               flags.json ? "json" : "table", 2);
    return 2;
  }
  const CLI::App* cmd = Deepest(&root);
  if (cmd == &root && !root.remaining().empty()) {
    return UsageExit("brisol",
                     Errorf("unknown command {} for {}", GoQuote(root.remaining().front()), GoQuote("brisol")),
                     UsageFormat(args));
  }
  const std::string name = cmd == &root ? std::string() : cmd->get_name();
  if (cmd != &root && cmd->get_parent() == &root && name == "version") return RunVersion(flags);
  if (cmd != &root && cmd->get_parent() == &root && name == "serve" && !root.remaining().empty()) {
    return UsageExit("brisol serve",
                     Errorf("unknown command {} for {}", GoQuote(root.remaining().front()), GoQuote("brisol serve")),
                     UsageFormat(args));
  }
  if (cmd == &root || (cmd->get_parent() == &root && name == "serve")) return RunRoot(flags, options, args);

  const std::string full = FullPath(cmd);
  auto fn = RunFunctions().find(cmd);
  if (fn == RunFunctions().end()) {
    // A group: its help, or an unknown word.
    auto extra = cmd->remaining();
    if (extra.empty()) extra = root.remaining();
    if (extra.empty()) {
      fmt::print(stdout, "{}", cmd->help());
      return 0;
    }
    return UsageExit(full, Errorf("unknown command {} for {}", GoQuote(extra.front()), GoQuote(full)),
                     UsageFormat(args));
  }
  if (!root.remaining().empty()) {
    return UsageExit(full, Errorf("unknown flag: {}", root.remaining().front()), UsageFormat(args));
  }
  Invocation inv{.out = out, .args = Positionals()[cmd], .path = full.substr(full.find(' ') + 1)};
  if (auto bad = CheckArgs(ArgRules()[cmd], inv.args.size())) return UsageExit(full, *bad, UsageFormat(args));
  try {
    fn->second(inv);
  } catch (const ExitRequest& e) {
    std::fflush(stdout);
    return e.code;
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace brisol::cli
