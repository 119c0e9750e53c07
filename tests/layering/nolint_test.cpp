// Every suppression of a clang-tidy finding names the check it silences and
// says why on the same line, and names a check that runs: a bare marker
// silences every check on its line, present and future, and one naming a
// check that is off silences nothing and misleads the reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The markers are spelt in two pieces here, so that this file's own fixtures
// are not read as markers.
const std::string kMarker = std::string("NO") + "LINT";

// The check globs of a .clang-tidy file's "Checks:" (a folded block or one
// line), in order.
std::vector<std::string> CheckGlobs(std::istream& in) {
  std::string text, line;
  bool in_checks = false;
  while (std::getline(in, line)) {
    if (line.starts_with("Checks:")) {
      in_checks = true;
      text += line.substr(7);
      continue;
    }
    if (in_checks && !line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      text += line;
      continue;
    }
    in_checks = false;
  }
  std::vector<std::string> globs;
  std::stringstream all(text);
  for (std::string glob; std::getline(all, glob, ',');) {
    glob.erase(std::remove_if(glob.begin(), glob.end(), [](char c) { return c == ' ' || c == '\t' || c == '>'; }),
               glob.end());
    if (!glob.empty()) globs.push_back(glob);
  }
  return globs;
}

// A check glob: "*" stands for any run of characters.
bool GlobMatches(std::string_view glob, std::string_view name) {
  const size_t star = glob.find('*');
  if (star == std::string_view::npos) return glob == name;
  if (!name.starts_with(glob.substr(0, star))) return false;
  const std::string_view rest = glob.substr(star + 1);
  for (size_t at = star; at <= name.size(); at++) {
    if (GlobMatches(rest, name.substr(at))) return true;
  }
  return false;
}

// Whether `check` runs under `globs`: the last glob that matches it decides.
bool Enabled(const std::vector<std::string>& globs, std::string_view check) {
  bool on = false;
  for (const std::string& glob : globs) {
    const bool off = glob.starts_with('-');
    if (GlobMatches(off ? std::string_view(glob).substr(1) : std::string_view(glob), check)) on = !off;
  }
  return on;
}

// What is wrong with the markers on `line`, or nothing.
std::optional<std::string> MarkerFault(const std::string& line, const std::vector<std::string>& globs) {
  static const std::regex marker(
      "NO"
      "LINT(NEXTLINE|BEGIN|END)?(\\(([^)]*)\\))?(:\\s*(\\S.*))?");
  size_t at = line.find(kMarker);
  if (at == std::string::npos) return std::nullopt;
  std::smatch m;
  const std::string rest = line.substr(at);
  if (!std::regex_search(rest, m, marker, std::regex_constants::match_continuous)) return "unreadable marker";
  const std::string kind = m[1].str();
  if (!m[2].matched || m[3].str().empty()) return "names no check";
  std::stringstream names(m[3].str());
  for (std::string name; std::getline(names, name, ',');) {
    name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
    if (name.empty() || name.find('*') != std::string::npos) return "names no single check";
    if (!Enabled(globs, name)) return "names " + name + ", which .clang-tidy does not run";
  }
  if (kind != "END" && !m[5].matched) return "gives no reason (\": why\" after the check)";
  if (rest.find(kMarker, 1) != std::string::npos) return "holds two markers";
  return std::nullopt;
}

std::vector<std::string> RepositoryGlobs() {
  std::ifstream in(fs::path(BRISOL_SOURCE_DIR) / ".clang-tidy");
  return CheckGlobs(in);
}

TEST(Nolint, ChecksOfTheConfigAreRead) {
  std::stringstream config(
      "# comment\nChecks: >\n  -*,\n  bugprone-*,\n  clang-diagnostic-thread-safety*,\n"
      "  -bugprone-narrowing-conversions\nWarningsAsErrors: ''\n");
  const auto globs = CheckGlobs(config);
  ASSERT_EQ(globs, (std::vector<std::string>{"-*", "bugprone-*", "clang-diagnostic-thread-safety*",
                                             "-bugprone-narrowing-conversions"}));
  struct Case {
    std::string_view check;
    bool enabled;
  } cases[] = {
      {"bugprone-use-after-move", true},
      {"bugprone-narrowing-conversions", false},
      {"clang-diagnostic-thread-safety-analysis", true},
      {"clang-diagnostic-thread-safety", true},
      {"clang-diagnostic-unused-variable", false},
      {"performance-move-const-arg", false},
      {"google-explicit-constructor", false},
      {"bugprone", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Enabled(globs, c.check), c.enabled) << c.check;
  // The repository's own configuration is readable and runs the families
  // the markers name.
  const auto own = RepositoryGlobs();
  EXPECT_TRUE(Enabled(own, "bugprone-exception-escape"));
  EXPECT_TRUE(Enabled(own, "clang-diagnostic-thread-safety-analysis"));
  EXPECT_FALSE(Enabled(own, "readability-identifier-naming"));
}

TEST(Nolint, MarkersAreJudged) {
  const std::vector<std::string> globs = {"-*", "bugprone-*", "performance-*", "-bugprone-narrowing-conversions"};
  const std::string m = kMarker;
  struct Case {
    std::string line;
    bool fault;
  } cases[] = {
      {"int x = 0;", false},
      {"f();  // " + m + "(bugprone-exception-escape): terminating is right", false},
      {"// " + m + "NEXTLINE(bugprone-use-after-move, performance-move-const-arg): moved on purpose", false},
      {"// " + m + "BEGIN(bugprone-branch-clone): the table reads better", false},
      {"// " + m + "END(bugprone-branch-clone)", false},
      {"f();  // " + m, true},
      {"f();  // " + m + ": the store's own name", true},
      {"f();  // " + m + "()", true},
      {"// " + m + "NEXTLINE", true},
      {"f();  // " + m + "(bugprone-exception-escape)", true},
      {"f();  // " + m + "(bugprone-exception-escape):   ", true},
      {"f();  // " + m + "(bugprone-*): every check", true},
      {"long x;  // " + m + "(runtime/int): libjpeg's type", true},
      {"f();  // " + m + "(google-explicit-constructor): implicit on purpose", true},
      {"f();  // " + m + "(bugprone-narrowing-conversions): off anyway", true},
      {"f();  // " + m + "(bugprone-use-after-move): why  // " + m, true},
  };
  for (const auto& c : cases) EXPECT_EQ(MarkerFault(c.line, globs).has_value(), c.fault) << c.line;
}

TEST(Nolint, EveryMarkerNamesItsCheckAndReason) {
  const auto globs = RepositoryGlobs();
  ASSERT_FALSE(globs.empty()) << "no Checks in .clang-tidy";
  const fs::path root(BRISOL_SOURCE_DIR);
  for (const char* folder : {"src", "tools", "tests", "bench", "fuzz"}) {
    if (!fs::is_directory(root / folder)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      const auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp" && ext != ".hpp" && ext != ".cc")) continue;
      std::ifstream in(entry.path());
      std::string line;
      for (int n = 1; std::getline(in, line); n++) {
        if (const auto fault = MarkerFault(line, globs)) {
          ADD_FAILURE() << fs::relative(entry.path(), root).generic_string() << ":" << n << ": " << *fault << ": "
                        << line;
        }
      }
    }
  }
}

}  // namespace
