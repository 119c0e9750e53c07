#include "cli/cli.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "buildinfo/buildinfo.h"
#include "config/config.h"

namespace brisol::cli {

OutputSettings Flags::Output() const {
  return OutputSettings{
      .format = (json || output == "json") ? "json" : "table", .yes = yes, .quiet = quiet, .debug = debug};
}

int ExitCodeFor(const Error* err) { return err == nullptr ? 0 : 1; }

std::string HintFor(const Error* err) {
  const int code = ExitCodeFor(err);
  if (code == 3) return "start the hub with 'brisol serve' (or check 'brisol status')";
  if (code == 4) return "run 'brisol auth login'";
  return "";
}

std::string RenderJSONText(const std::string& compact_json) {
  auto j = nlohmann::json::parse(compact_json, nullptr, false);
  std::string text = j.is_discarded() ? compact_json : j.dump(2);
  std::string out;
  out.reserve(text.size());
  // Inside texts only; outside them these characters do not occur in JSON.
  for (char c : text) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out + "\n";
}

void PrintError(std::FILE* out, const Error& err, const std::string& format, int code) {
  const std::string hint = HintFor(&err);
  if (format == "json") {
    nlohmann::ordered_json j{{"error", err.Message()}, {"code", code}};
    if (!hint.empty()) j["hint"] = hint;
    std::fputs(RenderJSONText(j.dump()).c_str(), out);
  } else {
    fmt::print(out, "Error: {}\n", err.Message());
    if (!hint.empty()) fmt::print(out, "Hint: {}\n", hint);
  }
  std::fflush(out);
}

int RunVersion(const Flags& flags) {
  const std::pair<const char*, std::string_view> rows[] = {
      {"Version", buildinfo::Version()},         {"Commit", buildinfo::Commit()},
      {"Build Date", buildinfo::BuildDate()},    {"Build Mode", buildinfo::BuildMode()},
      {"Environment", buildinfo::DefaultEnvironment()}, {"Update Channel", buildinfo::UpdateChannel()},
  };
  if (flags.Output().format == "json") {
    nlohmann::ordered_json j{{"version", buildinfo::Version()},
                             {"commit", buildinfo::Commit()},
                             {"buildDate", buildinfo::BuildDate()},
                             {"buildMode", buildinfo::BuildMode()},
                             {"environment", buildinfo::DefaultEnvironment()},
                             {"updateChannel", buildinfo::UpdateChannel()}};
    std::fputs(RenderJSONText(j.dump()).c_str(), stdout);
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
  cmd.add_option("--env", f.env, "Environment (dev or prod). Overrides the build-time default if set.");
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

int Execute(int argc, char** argv, DaemonOptions options) {
  std::vector<std::string> args(argv + 1, argv + argc);
  CLI::App root{"BriSol Hub manages IP cameras, RTSP streams, and video recording devices.", "brisol"};
  root.fallthrough();
  Flags flags;
  root.add_option("-o,--output", flags.output, "Output format: table or json");
  root.add_flag("--json", flags.json, "Shorthand for -o json (non-interactive; destructive commands still require --yes)");
  root.add_flag("-y,--yes", flags.yes, "Skip confirmation prompts");
  root.add_flag("-q,--quiet", flags.quiet, "Suppress non-essential output");
  root.add_flag("--debug", flags.debug, "Print HTTP request/response traces to stderr");
  root.add_flag("--console", flags.console, "Attach a console window for debugging (Windows only)");
  RegisterDaemonCommands(root, flags, options);

  try {
    root.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return root.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return root.exit(e);
  } catch (const CLI::ParseError& e) {
    std::string path = "brisol";
    for (const auto& a : args) {
      if (a == "serve" || a == "version") {
        path += " " + a;
        break;
      }
    }
    return UsageExit(path, Error(e.what()), UsageFormat(args));
  }
  if (!flags.output.empty() && flags.output != "table" && flags.output != "json") {
    PrintError(stderr, Errorf("unknown output format \"{}\"; use table or json", flags.output),
               flags.json ? "json" : "table", 2);
    return 2;
  }
  const auto subs = root.get_subcommands();
  const std::string name = subs.empty() ? std::string() : subs.front()->get_name();
  if (name == "version") return RunVersion(flags);
  return RunRoot(flags, options, args);
}

}  // namespace brisol::cli
