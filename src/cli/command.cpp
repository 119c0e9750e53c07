/*
 * Builds the command tree on CLI11 and holds the helpers that a command's run function leans on.
 * CLI11 has no place for a command's description or run function, so two process-wide maps keyed
 * by the CLI::App pointer carry them; registration fills the maps and lookups by pointer read them
 * back. The remaining helpers parse flags, open the hub client, render results and ask the user
 * for secrets or confirmation. A fatal failure is printed first and then thrown as ExitRequest, so
 * the code after an ExitWith call does not run.
 */
#include "cli/command.h"

#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iostream>
#include <map>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/gotext.h"
#include "cli/output.h"
#include "utils/file_manager.h"

namespace brisol::cli {

using json = nlohmann::json;

CLI::App* AddGroup(CLI::App& parent, const CommandInfo& info) { return AddCommand(parent, info, nullptr); }

namespace {

// The name is the first word of the usage text: "list <id>" gives "list". Without a space, find
// returns npos and substr keeps the whole string.
std::string NameOf(const std::string& use) { return use.substr(0, use.find(' ')); }

// A function-local static is built on first use, so registration works even during static
// initialisation. std::map nodes stay put on insertion, which keeps pointers handed out by InfoOf
// valid while more commands are added.
std::map<const CLI::App*, CommandInfo>& Infos() {
  static std::map<const CLI::App*, CommandInfo> infos;
  return infos;
}
std::map<const CLI::App*, RunFn>& RunFunctions() {
  static std::map<const CLI::App*, RunFn> fns;
  return fns;
}

}  // namespace

const CommandInfo* InfoOf(const CLI::App* cmd) {
  auto it = Infos().find(cmd);
  return it == Infos().end() ? nullptr : &it->second;
}

void Describe(CLI::App* cmd, CommandInfo info) { Infos()[cmd] = std::move(info); }

// Null means the command was registered without a run function, as AddGroup does.
const RunFn* RunOf(const CLI::App* cmd) {
  auto it = RunFunctions().find(cmd);
  return it == RunFunctions().end() ? nullptr : &it->second;
}

// A command that was never described accepts whatever arguments it gets.
ArgRule RuleOf(const CLI::App* cmd) {
  const CommandInfo* info = InfoOf(cmd);
  return info ? info->args : ArgRule::kAny;
}

// Walks from the command up to the root, putting each name in front: "list" first, then "cameras
// list". The root has no parent and is left out, so the root itself yields an empty path, which
// FullPath relies on.
std::string CommandPath(const CLI::App* cmd) {
  std::string path;
  for (const CLI::App* c = cmd; c != nullptr && c->get_parent() != nullptr; c = c->get_parent()) {
    std::string name = c->get_name();
    if (!path.empty()) name.append(" ").append(path);
    path = std::move(name);
  }
  return path;
}

std::string FullPath(const CLI::App* cmd) {
  const std::string path = CommandPath(cmd);
  return path.empty() ? client::CommandName() : client::CommandLine(path);
}

// Words on the command line are told apart from command names before the
// parser sees them (it would take a word such as "reset" for the command
// of that name), so a command takes no positional option of the parser's.
CLI::App* AddCommand(CLI::App& parent, const CommandInfo& info, RunFn run) {
  auto* cmd = parent.add_subcommand(NameOf(info.use), info.short_text);
  for (const auto& a : info.aliases) cmd->alias(a);
  // An empty function is not stored, so RunOf can tell a group from a runnable command by the
  // missing entry.
  if (run) RunFunctions()[cmd] = std::move(run);
  Describe(cmd, info);
  return cmd;
}

// Sums number-and-unit pairs in nanoseconds: "1h30m" adds 1 * 3600e9 and 30 * 60e9 for 5.4e12. One
// sign may lead and covers the whole sum; only a plain "0" may go without a unit.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  using std::chrono::nanoseconds;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return Unexpected(Errorf("time: invalid duration {}", GoQuote(text)));
  double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    if (i == 0) return Unexpected(Errorf("time: invalid duration {}", GoQuote(text)));
    double v = 0;
    // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): from_chars reads up to the end it is given
    auto [p, ec] = std::from_chars(s.data(), s.data() + i, v);
    // The scan above takes digits and dots freely, so "1.5.2s" offers "1.5.2"; from_chars stops
    // after "1.5", and the leftover makes the text invalid.
    if (ec != std::errc() || p != s.data() + i) return Unexpected(Errorf("time: invalid duration {}", GoQuote(text)));
    s.remove_prefix(i);
    size_t j = 0;
    while (j < s.size() && !std::isdigit(static_cast<unsigned char>(s[j])) && s[j] != '.') ++j;
    // The unit runs up to the next digit or dot, so a sign in the middle becomes part of it:
    // "1h-5m" fails with the unknown unit "h-".
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    double scale = 0;
    if (unit == "ns")
      scale = 1;
    else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs")
      scale = 1e3;
    else if (unit == "ms")
      scale = 1e6;
    else if (unit == "s")
      scale = 1e9;
    else if (unit == "m")
      scale = 60e9;
    else if (unit == "h")
      scale = 3600e9;
    else if (unit.empty())
      return Unexpected(Errorf("time: missing unit in duration {}", GoQuote(text)));
    else
      return Unexpected(Errorf("time: unknown unit {} in duration {}", GoQuote(unit), GoQuote(text)));
    total += v * scale;
  }
  // The bound sits just below the int64_t maximum of about 9.22e18 (some 292 years), so neither
  // the rounding conversion nor the negation can overflow.
  if (total > 9.2e18) return Unexpected(Errorf("time: invalid duration {}", GoQuote(text)));
  auto ns = nanoseconds(static_cast<int64_t>(std::llround(total)));
  return neg ? -ns : ns;
}

// The callback keeps a reference to `target`, which must outlive parsing. Its value at
// registration becomes the default shown in the help, so set it before calling this.
CLI::Option* AddDurationFlag(CLI::App& cmd, const std::string& name, std::chrono::nanoseconds& target,
                             const std::string& help) {
  const std::string def = FormatDuration(target);
  auto* opt = cmd.add_option_function<std::string>(
      "--" + name,
      [&target](const std::string& v) {
        auto d = ParseDuration(v);
        if (!d) throw CLI::ValidationError("invalid argument \"" + v + "\": " + d.error().Message());
        target = *d;
      },
      help);
  opt->default_str(def)->type_name("duration");
  return opt;
}

// Tells a flag the user typed from one left at its default, even when both hold the same value.
template <typename T>
bool Given<T>::Set() const {
  return opt != nullptr && opt->count() > 0;
}

// CLI11 writes into g.value during parsing, so `g` must stay at the same address until then. A
// bool becomes a flag that needs no value; other types take one.
template <typename T>
void AddGiven(CLI::App& cmd, const std::string& name, Given<T>& g, const std::string& help) {
  if constexpr (std::is_same_v<T, bool>) {
    g.opt = cmd.add_flag("--" + name, g.value, help);
  } else {
    g.opt = cmd.add_option("--" + name, g.value, help);
  }
}

// The template bodies live in this source file, so each type used elsewhere needs its
// instantiation here or linking fails.
template struct Given<bool>;
template struct Given<std::string>;
template struct Given<int64_t>;
template struct Given<int>;
template void AddGiven(CLI::App&, const std::string&, Given<bool>&, const std::string&);
template void AddGiven(CLI::App&, const std::string&, Given<std::string>&, const std::string&);
template void AddGiven(CLI::App&, const std::string&, Given<int64_t>&, const std::string&);
template void AddGiven(CLI::App&, const std::string&, Given<int>&, const std::string&);

// Throws rather than calling exit, so destructors run while the stack unwinds to whoever catches
// ExitRequest.
void ExitWith(const Error& err, int code, const OutputSettings& out) {
  PrintError(stderr, err, out.format, code);
  throw ExitRequest{code};
}

void ExitWithErr(const Error& err, const OutputSettings& out) { ExitWith(err, ExitCodeFor(&err), out); }

void ExitWithHint(const Error& err, const std::string& hint, const OutputSettings& out) {
  const int code = ExitCodeFor(&err);
  PrintError(stderr, err, out.format, code, hint);
  throw ExitRequest{code};
}

// Does not return on failure: ExitWithErr throws, which is why `c` is used unchecked afterwards.
// Debug is set before Track because Track already works with the client's settings.
client::Client NewClient(const Invocation& inv, bool with_token) {
  const auto& files = utils::GetFileManager();
  auto c = client::New(files, with_token ? client::LoadToken(files) : client::TokenLoader{});
  if (!c) ExitWithErr(c.error(), inv.out);
  c->Debug = inv.out.debug;
  c->Track(inv.path);
  return std::move(*c);
}

// `text` runs only for non-JSON formats, so output it prints never mixes with the JSON document.
void RenderResult(const OutputSettings& out, const json& value, const std::function<void()>& text) {
  if (out.format == "json") {
    RenderJSON(stdout, value);
    return;
  }
  text();
}

// Reads the entity, lets `edit` change it and writes the whole object back, so fields that `edit`
// leaves alone return as they were read. A failed read stops before anything is written; an answer
// that is not an object is replaced by an empty one, so `edit` can set members.
Status UpdateEntity(const client::Client& c, const std::string& read_path, const std::string& write_path,
                    const std::function<void(json&)>& edit, json* result) {
  json current;
  if (auto st = c.Do("GET", read_path, nullptr, &current); !st) return st;
  if (!current.is_object()) current = json::object();
  edit(current);
  return c.Do("PUT", write_path, &current, result);
}

bool StdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

namespace {

// One line from standard input without stdio buffering, so nothing past the
// line is consumed.
Result<std::string> ReadLineFd(int fd, size_t limit, bool* got_any) {
  std::string line;
  char ch;
  *got_any = false;
  while (line.size() < limit) {
    ssize_t n = ::read(fd, &ch, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // An error after some bytes have arrived ends the line instead, and the part already read is
      // returned.
      if (line.empty()) return Unexpected(Error(std::strerror(errno)));
      break;
    }
    if (n == 0) break;
    *got_any = true;
    if (ch == '\n') break;
    line += ch;
  }
  return line;
}

}  // namespace

// Standard input wins over `value`, and `value` over the prompt; with none of them available the
// result is an error.
Result<std::string> ReadSecret(const std::string& value, bool from_stdin, const std::string& label) {
  if (from_stdin) {
    bool got = false;
    auto line = ReadLineFd(STDIN_FILENO, 4096, &got);
    if (!line) return Unexpected(Wrapf(line.error(), "read {} from stdin", label));
    while (!line->empty() && (line->back() == '\r' || line->back() == '\n')) line->pop_back();
    return *line;
  }
  if (!value.empty()) return value;
  if (StdinIsTerminal()) {
    // Echo goes off before the prompt shows: what is typed once the prompt
    // is there is neither echoed nor discarded by the flush, which only
    // drops what was typed (and echoed) before.
    termios old{};
    bool restore = ::tcgetattr(STDIN_FILENO, &old) == 0;
    if (restore) {
      termios quiet = old;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      // ECHONL still echoes the Enter key while ECHO is off, so the cursor moves on after the
      // hidden input. Where the terminal settings could not be read, the newline is printed by
      // hand below.
      quiet.c_lflag |= ECHONL;
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    // A prompt beside the others ("Email: "): its label with a capital.
    std::string prompt = label;
    if (!prompt.empty() && prompt[0] >= 'a' && prompt[0] <= 'z') prompt[0] = static_cast<char>(prompt[0] - 'a' + 'A');
    fmt::print(stderr, "{}: ", prompt);
    std::fflush(stderr);
    bool got = false;
    auto line = ReadLineFd(STDIN_FILENO, 4096, &got);
    if (restore) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    if (!restore) fmt::print(stderr, "\n");
    std::fflush(stderr);
    if (!line) return Unexpected(line.error());
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return *line;
  }
  return Unexpected(Errorf("no {} provided \u2014 use --password-stdin (agents) or --password", label));
}

// Enter alone means yes, but end of input before any byte means no, so a closed stream never
// counts as consent.
bool PromptYesNo(const std::string& question, std::FILE* in, std::FILE* out) {
  fmt::print(out, "{} [Y/n]: ", question);
  std::fflush(out);
  std::string line;
  bool got = false;
  if (in == stdin) {
    auto r = ReadLineFd(STDIN_FILENO, 64 * 1024, &got);
    if (!r || !got) return false;
    line = *r;
  } else {
    for (int c; (c = std::fgetc(in)) != EOF;) {
      got = true;
      if (c == '\n') break;
      line += static_cast<char>(c);
    }
    if (!got) return false;
  }
  std::string a;
  for (char c : line) a += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto b = a.find_first_not_of(" \t\r\v\f");
  // Trims both ends: "  yes \r" has its first kept character at 2 and its last at 4, giving 4 - 2
  // + 1 = 3 characters, "yes".
  a = b == std::string::npos ? "" : a.substr(b, a.find_last_not_of(" \t\r\v\f") - b + 1);
  return a.empty() || a == "y" || a == "yes";
}

// Returns only when the action may go ahead. With JSON output or no terminal it does not ask and
// exits with 2; a declined question exits with 1. The prompt goes to stderr, leaving stdout to the
// command's result.
void ConfirmDestructive(const OutputSettings& out, const std::string& question) {
  if (out.yes) return;
  if (out.format == "json" || !StdinIsTerminal()) {
    ExitWith(Errorf("{} requires confirmation: re-run with --yes", question), 2, out);
  }
  if (!PromptYesNo(question, stdin, stderr)) ExitWith(Error("aborted"), 1, out);
}

}  // namespace brisol::cli
