// The help of every command, written from what the command was declared
// with: the use line a user types, the aliases, the children in name order,
// the examples, the command's own flags and the global ones.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>

#include <fmt/core.h>

#include "base/gotext.h"
#include "cli/command.h"

namespace brisol::cli {

namespace {

// Builds the help text of a command from its CLI11 declaration and the CommandInfo recorded beside
// it, as one string that HelpText puts together section by section. Small helpers turn options
// into two-column rows and pad them to a common width, and AsInvoked swaps the program name inside
// texts and examples. RegisterHelp adds the "help" command, which follows its words down the
// command tree from the root and prints HelpText for the command it ends at. Nothing is cached, so
// the text shows what is registered at the moment of the call.
bool Runnable(const CLI::App& cmd) {
  // The {} is an empty filter, which gives the declared subcommands; the overload without an
  // argument would give only those parsed. Only a group below the root with children and no run
  // function fails this test.
  return cmd.get_parent() == nullptr || RunOf(&cmd) != nullptr || cmd.get_subcommands({}).empty();
}

std::vector<const CLI::App*> Children(const CLI::App& cmd) {
  std::vector<const CLI::App*> out;
  for (const CLI::App* sub : cmd.get_subcommands({})) {
    // An empty group is CLI11's mark for a hidden command.
    if (!sub->get_group().empty()) out.push_back(sub);
  }
  std::sort(out.begin(), out.end(), [](const CLI::App* a, const CLI::App* b) { return a->get_name() < b->get_name(); });
  return out;
}

std::string TypeName(const CLI::Option& opt) {
  std::string t = opt.get_type_name();
  // CLI11 calls a string option TEXT; its other type names are just lowered, so INT becomes "int".
  if (t == "TEXT") return "string";
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return t;
}

struct FlagRow {
  std::string left, help;
};

FlagRow RowOf(const CLI::Option& opt) {
  FlagRow row;
  const auto& shorts = opt.get_snames();
  const auto& longs = opt.get_lnames();
  // Four spaces are as wide as "-h, ", so long names line up whether or not there is a short one.
  row.left = shorts.empty() ? "    " : "-" + shorts.front() + (longs.empty() ? "" : ", ");
  if (!longs.empty()) row.left += "--" + longs.front();
  // A minimum of 0 means the option can stand without a value, as a flag does, so no type is
  // shown.
  if (opt.get_expected_min() > 0) row.left += " " + TypeName(opt);
  row.help = opt.get_description();
  const std::string def = opt.get_default_str();
  // A default of "0" or an empty one is left out; a default of "80" would add " (default 80)".
  if (opt.get_expected_min() > 0 && !def.empty() && def != "0") row.help += fmt::format(" (default {})", def);
  return row;
}

std::string FlagBlock(const std::vector<FlagRow>& rows) {
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.left.size());
  std::string out;
  for (const auto& r : rows) out += fmt::format("  {:<{}}   {}\n", r.left, width, r.help);
  return out;
}

bool IsHelpFlag(const CLI::Option& opt) {
  const auto& longs = opt.get_lnames();
  return std::find(longs.begin(), longs.end(), "help") != longs.end();
}

// The command lines a help text shows, declared as "brisol ..." (an example,
// or one quoted in the text), as the user invoked the command line.
std::string AsInvoked(std::string text) {
  const std::string name = client::CommandName();
  if (name == "brisol") return text;
  // Six characters are the length of "brisol"; the space after it is matched but kept.
  if (text.starts_with("brisol ")) text.replace(0, 6, name);
  // Quoted ('brisol status') or inside a shell's substitution
  // (source <(brisol completion bash)).
  for (const std::string_view opening : {"'", "("}) {
    const std::string from = std::string(opening) + "brisol ";
    // The search goes on behind the inserted name, so a name that holds the pattern itself is not
    // replaced again.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1 + name.size())) {
      text.replace(at + 1, 6, name);
    }
  }
  return text;
}

}  // namespace

std::string HelpText(const CLI::App& cmd) {
  const CommandInfo* info = InfoOf(&cmd);
  const bool root = cmd.get_parent() == nullptr;
  const std::string path = FullPath(&cmd);
  const std::string parent_path = root ? "" : FullPath(cmd.get_parent()) + " ";
  std::string out;

  // A command without a CommandInfo falls back on what CLI11 knows: its description here, its name
  // in the use line.
  std::string text = info ? (info->long_text.empty() ? info->short_text : info->long_text) : cmd.get_description();
  if (root && info && !info->short_text.empty()) text = info->short_text + "\n\n" + info->long_text;
  if (!text.empty()) out += AsInvoked(text) + "\n\n";

  out += "Usage:\n";
  if (Runnable(cmd)) {
    // The use text already begins with the command's own name, so only the parent's path goes in
    // front.
    std::string use = root ? path : parent_path + (info ? info->use : cmd.get_name());
    if (use.find("[flags]") == std::string::npos) use += " [flags]";
    out += "  " + use + "\n";
  }
  const auto children = Children(cmd);
  if (!children.empty()) out += "  " + path + " [command]\n";

  if (!cmd.get_aliases().empty()) {
    out += "\nAliases:\n  " + cmd.get_name();
    for (const auto& a : cmd.get_aliases()) out += ", " + a;
    out += "\n";
  }

  if (!children.empty()) {
    size_t width = 0;
    for (const CLI::App* c : children) width = std::max(width, c->get_name().size());
    out += "\nAvailable Commands:\n";
    for (const CLI::App* c : children)
      out += fmt::format("  {:<{}}   {}\n", c->get_name(), width, c->get_description());
  }

  if (info && !info->examples.empty()) {
    out += "\nExamples:\n";
    for (const auto& e : info->examples) out += "  " + AsInvoked(e) + "\n";
  }

  // The help row is written by hand and comes first; the loop skips the declared help option so
  // that it does not appear twice.
  std::vector<FlagRow> own{{"-h, --help", "help for " + (root ? client::CommandName() : cmd.get_name())}};
  for (const CLI::Option* opt : cmd.get_options()) {
    // An option with neither a short nor a long name is a positional, which the use line covers.
    if (opt->get_lnames().empty() && opt->get_snames().empty()) continue;
    if (IsHelpFlag(*opt) || opt->get_group().empty()) continue;  // an empty group hides an option
    own.push_back(RowOf(*opt));
  }
  out += "\nFlags:\n" + FlagBlock(own);

  // The root's global options are already among its own flags above.
  if (!root) {
    const CLI::App* top = &cmd;
    while (top->get_parent() != nullptr) top = top->get_parent();
    std::vector<FlagRow> global;
    for (const CLI::Option* opt : top->get_options()) {
      if (opt->get_group() == kGlobalFlags) global.push_back(RowOf(*opt));
    }
    if (!global.empty()) out += "\nGlobal Flags:\n" + FlagBlock(global);
  }

  if (!children.empty()) {
    out += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n", path);
  }
  return out;
}

void RegisterHelp(CLI::App& root) {
  CLI::App* top = &root;
  AddCommand(root,
             {.use = "help [command]",
              .short_text = "Show the help of a command",
              .args = ArgRule::kAny,
              .examples = {"brisol help cameras", "brisol help cameras get"}},
             [top](Invocation& inv) {
               // Without any words the loop does not run and the root's help is printed.
               const CLI::App* cmd = top;
               for (const auto& word : inv.args) {
                 const CLI::App* next = nullptr;
                 for (const CLI::App* sub : cmd->get_subcommands({})) {
                   // CLI11's check_name also accepts aliases, so "help hub channel" reaches "hub
                   // channels".
                   if (sub->check_name(word)) next = sub;
                 }
                 if (next == nullptr) {
                   PrintError(stderr, Errorf("unknown command {} for {}", GoQuote(word), GoQuote(FullPath(cmd))),
                              inv.out.format, 2);
                   // The hint names the last command that matched, and is kept out of the other
                   // formats so their error output stays in one form.
                   if (inv.out.format == "table") fmt::print(stderr, "Run '{} --help' for usage.\n", FullPath(cmd));
                   throw ExitRequest{2};
                 }
                 cmd = next;
               }
               fmt::print("{}", HelpText(*cmd));
             });
}

}  // namespace brisol::cli
