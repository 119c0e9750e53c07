// The machinery every command of the command line shares: declaring
// commands and groups with their argument rules, ending a run with an exit
// status, building the daemon's client, confirmations, secrets and the
// read-modify-write of a record.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "cli/cli.h"
#include "cli/client/client.h"

namespace brisol::cli {

// Thrown by ExitWith and caught by Execute: the run ends with `code` once
// its stack has unwound.
struct ExitRequest {
  int code;
};

// What a command's run function is given.
struct Invocation {
  OutputSettings out;
  std::vector<std::string> args;
  std::string path;  // "cameras list"
};
using RunFn = std::function<void(Invocation&)>;

// What a command takes besides its flags. A command that takes no word
// refuses one rather than ignoring it (`cameras profiles list Porch` would
// otherwise list every profile, as if filtered).
enum class ArgRule { kAny, kExactly1, kAtMost1, kNone };

struct CommandInfo {
  std::string use;  // "get <id|name>": the first word is the name
  std::string short_text;
  ArgRule args = ArgRule::kNone;
  std::vector<std::string> aliases;
  std::string long_text;
  std::vector<std::string> examples;
};

CLI::App* AddGroup(CLI::App& parent, const CommandInfo& info);
CLI::App* AddCommand(CLI::App& parent, const CommandInfo& info, RunFn run);

// What a command was declared with (the root, `serve` and `version` are
// described by the daemon start); null for an undeclared one.
const CommandInfo* InfoOf(const CLI::App* cmd);
void Describe(CLI::App* cmd, CommandInfo info);
// The run function and argument rule of a command; null for a group.
const RunFn* RunOf(const CLI::App* cmd);
ArgRule RuleOf(const CLI::App* cmd);
// "cameras get": the names below the root; empty for the root.
std::string CommandPath(const CLI::App* cmd);
// The command line that runs it, as the user invoked the command line:
// "brisol cameras get" (client::CommandLine).
std::string FullPath(const CLI::App* cmd);

// The options of the root that every command takes, listed as global flags.
inline constexpr const char* kGlobalFlags = "Global Flags";

// The help of a command: its text, use line, aliases, children in name
// order, examples, its own flags and the global ones.
std::string HelpText(const CLI::App& cmd);
// `brisol help [command]`.
void RegisterHelp(CLI::App& root);

// Parses a duration such as "30s", "1m30s" or "250ms".
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);
// A duration option (default text shown in help) checked at parse time.
CLI::Option* AddDurationFlag(CLI::App& cmd, const std::string& name, std::chrono::nanoseconds& target,
                             const std::string& help);

// A flag that counts as set when it is on the command line, whatever its
// value (`--ingest-image=false` is set).
template <typename T>
struct Given {
  T value{};
  CLI::Option* opt = nullptr;
  bool Set() const;
};
template <typename T>
void AddGiven(CLI::App& cmd, const std::string& name, Given<T>& g, const std::string& help);

[[noreturn]] void ExitWith(const Error& err, int code, const OutputSettings& out);
[[noreturn]] void ExitWithErr(const Error& err, const OutputSettings& out);
// ExitWithErr with a hint that fits the command better than the status's.
[[noreturn]] void ExitWithHint(const Error& err, const std::string& hint, const OutputSettings& out);
template <typename T>
T Must(Result<T> r, const OutputSettings& out) {
  if (!r) ExitWithErr(r.error(), out);
  return std::move(*r);
}
inline void Must(Status st, const OutputSettings& out) {
  if (!st) ExitWithErr(st.error(), out);
}

// The client of the running daemon with the stored token (or none), the
// debug switch and the one usage event of this run.
client::Client NewClient(const Invocation& inv, bool with_token = true);

// The --env the running daemon of this data folder was started with (its
// lock record keeps its arguments); empty when none runs or it named none.
std::string RunningDaemonEnvironment();

// JSON of `value` on standard output, or the text function.
void RenderResult(const OutputSettings& out, const nlohmann::json& value, const std::function<void()>& text);

// Ends the run (status 2) with "nothing to update — pass --a, --b, or --c"
// when none of `flags` was given (`blank`, one given without a value, counts
// as not given).
void RequireAChange(const std::vector<const CLI::Option*>& flags, const OutputSettings& out,
                    const CLI::Option* blank = nullptr);

// The flags of a command by the member of the hub's records each sets (a
// JSON key: "name", "varThreshold").
using FlagsByMember = std::vector<std::pair<std::string, std::string>>;
// `st`, with a refusal of the hub that is about one of those members told
// by the flag: "VarThreshold must be between 1 and 100" reads
// "--var-threshold must be between 1 and 100".
Status NamedByFlag(Status st, const FlagsByMember& flags);

// GET `read_path`, edit the object, PUT it whole to `write_path`; a refusal
// of a member of `flags` names the flag. The save names the revision the
// record was read at (If-Match): when the hub answers that someone else
// saved it meanwhile (409 "record_changed"), it is read and edited again
// (three times at most), so that nothing the edit did not touch is written
// back as it was.
Status UpdateEntity(const client::Client& c, const std::string& read_path, const std::string& write_path,
                    const std::function<void(nlohmann::json&)>& edit, nlohmann::json* result,
                    const FlagsByMember& flags = {});

// The secret from standard input (one line), the flag, or a prompt with
// echo off on a terminal.
Result<std::string> ReadSecret(const std::string& value, bool from_stdin, const std::string& label);
// Returns only when confirmed; ends the run otherwise.
void ConfirmDestructive(const OutputSettings& out, const std::string& question);
bool PromptYesNo(const std::string& question, std::FILE* in, std::FILE* out);
bool StdinIsTerminal();

// The command families.
void RegisterControlCommands(CLI::App& root);
void RegisterAccountCommands(CLI::App& root);
void RegisterHubCommands(CLI::App& root);
void RegisterMotionCommands(CLI::App& root);
void RegisterRecordingCommands(CLI::App& root);
void RegisterUpdateCommands(CLI::App& root);
void RegisterCompletion(CLI::App& root);
// What the shell scripts of `completion` ask for: `brisol __complete WORDS...`.
std::vector<std::string> CompletionCandidates(const CLI::App& root, const std::vector<std::string>& words);

}  // namespace brisol::cli
