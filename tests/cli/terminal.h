// A terminal for the tests of the executable: a tmux server of the test's
// own (its socket in the test's folder) with one pane running a shell
// command line, read back with capture-pane. The pane stays after its
// command has ended. Each terminal has a socket of its own: kill-server
// returns before the old server has gone, and a new session started on the
// same socket could land in the server that is ending.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include "support/test_support.h"

namespace brisol::testing {

inline std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline bool HaveTmux() { return ::access("/usr/bin/tmux", X_OK) == 0; }

class Terminal {
 public:
  // A 160x40 pane running `line` (a shell command line); its socket in `dir`.
  Terminal(const std::string& dir, const std::string& line)
      : socket_(dir + "/tmux-" + std::to_string(++count_) + ".sock") {
    ok_ = Tmux("new-session -d -x 160 -y 40 " + ShellQuote(line) + " \\; set-option remain-on-exit on") == 0;
  }
  ~Terminal() { Tmux("kill-server"); }
  bool Ok() const { return ok_; }

  // Literal text, then Enter.
  void Type(const std::string& text) {
    if (!text.empty()) Tmux("send-keys -l " + ShellQuote(text));
    Tmux("send-keys Enter");
  }
  // A key as tmux names it ("C-c").
  void Press(const std::string& key) { Tmux("send-keys " + key); }
  // The screen and what scrolled off it, up to `lines` lines back.
  std::string Screen(int lines = 100) {
    std::string out;
    Tmux("capture-pane -p -J -S -" + std::to_string(lines), &out);
    return out;
  }
  bool WaitFor(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(15)) {
    return WaitUntil([&] { return Screen().find(text) != std::string::npos; }, timeout);
  }

 private:
  int Tmux(const std::string& cmd, std::string* out = nullptr) {
    return RunCommand("LANG=C.UTF-8 tmux -u -S " + ShellQuote(socket_) + " " + cmd + " 2>/dev/null", out);
  }
  static inline std::atomic<int> count_{0};
  std::string socket_;
  bool ok_ = false;
};

}  // namespace brisol::testing
