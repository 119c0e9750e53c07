// `completion`: shell scripts that ask the executable itself for the
// candidates, so they follow the command tree as it is.
#include <CLI/CLI.hpp>
#include <memory>

#include <fmt/core.h>

#include "cli/command.h"

namespace brisol::cli {

namespace {

// The slice passes the words after `brisol` up to and including the one at the cursor: for `brisol
// cameras g`, COMP_CWORD is 2 and `cameras` and `g` are sent. IFS is a newline so that each output
// line becomes one candidate.
constexpr const char* kBash = R"(# bash completion for brisol
_brisol() {
  local IFS=$'\n'
  COMPREPLY=($(brisol __complete "${COMP_WORDS[@]:1:COMP_CWORD}" 2>/dev/null))
}
complete -o default -F _brisol brisol
)";

// Zsh counts words from 1, so the slice starts at 2 to drop the program name. The last line
// completes at once when the script is autoloaded as `_brisol`, and registers the function when it
// is sourced.
constexpr const char* kZsh = R"(#compdef brisol
# zsh completion for brisol
_brisol() {
  local -a candidates
  candidates=("${(@f)$(brisol __complete "${(@)words[2,CURRENT]}" 2>/dev/null)}")
  compadd -a candidates
}
if [ "$funcstack[1]" = "_brisol" ]; then _brisol "$@"; else compdef _brisol brisol; fi
)";

constexpr const char* kFish = R"(# fish completion for brisol
complete -c brisol -f -a '(brisol __complete (commandline -opc)[2..-1] (commandline -ct) 2>/dev/null)'
)";

}  // namespace

// Candidates for the last word after the words before it.
std::vector<std::string> CompletionCandidates(const CLI::App& root, const std::vector<std::string>& words) {
  const CLI::App* cmd = &root;
  const std::string last = words.empty() ? "" : words.back();
  // Walks down the command tree by every word but the last, which is still being typed. A word
  // that names no subcommand, such as an argument, leaves `cmd` where it is.
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i].starts_with("-")) continue;
    for (const auto* sub : cmd->get_subcommands({})) {
      // Matches aliases too, while the candidates below offer main names only.
      if (sub->check_name(words[i])) {
        cmd = sub;
        break;
      }
    }
  }
  std::vector<std::string> out;
  if (last.starts_with("-")) {
    // Climbs to the root so that the global flags are offered with the command's own.
    for (const CLI::App* c = cmd; c != nullptr; c = c->get_parent()) {
      for (const auto* opt : c->get_options()) {
        for (const auto& name : opt->get_lnames()) {
          if (("--" + name).starts_with(last)) out.push_back("--" + name);
        }
      }
    }
    return out;
  }
  for (const auto* sub : cmd->get_subcommands({})) {
    if (sub->get_group().empty()) continue;  // hidden
    if (sub->get_name().starts_with(last)) out.push_back(sub->get_name());
  }
  return out;
}

void RegisterCompletion(CLI::App& root) {
  AddCommand(root,
             {.use = "completion [bash|zsh|fish]",
              .short_text = "Generate the autocompletion script for the specified shell",
              .args = ArgRule::kExactly1,
              .examples = {"source <(brisol completion bash)",
                           "brisol completion fish > ~/.config/fish/completions/brisol.fish"}},
             [](Invocation& inv) {
               // Safe to index because kExactly1 demands one argument.
               const std::string& shell = inv.args[0];
               if (shell == "bash") {
                 std::fputs(kBash, stdout);
               } else if (shell == "zsh") {
                 std::fputs(kZsh, stdout);
               } else if (shell == "fish") {
                 std::fputs(kFish, stdout);
               } else {
                 ExitWith(Errorf("unsupported shell \"{}\"; use bash, zsh or fish", shell), 2, inv.out);
               }
             });
}

}  // namespace brisol::cli
