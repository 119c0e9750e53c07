// Sub-command registry of the developer harness.
//
//   static hubdev::Command pull("pull", "pull an RTSP stream and count packets", RunPull);
//
// A sub-command receives the arguments after its name (argv[0] is the
// sub-command's name) and returns the process exit code.
#pragma once

#include <functional>
#include <string>

namespace hubdev {

using CommandFunc = std::function<int(int argc, char** argv)>;

struct Command {
  Command(std::string name, std::string summary, CommandFunc run);
};

// Sets up console logging at the given level ("debug", "info", ...), text or
// JSON; sub-commands call it before they start components.
void SetupConsoleLogging(const std::string& level = "info", bool json = false);

// Writes one line to standard output and flushes it; lines of several
// threads never mix.
void PrintLine(const std::string& line);

// One line of standard input (a password), not echoed when it is a
// terminal.
std::string ReadPassword();

// Blocks until SIGINT or SIGTERM arrives or `seconds` pass (0: no limit).
// Returns true when a signal ended the wait.
bool WaitForSignal(double seconds);

}  // namespace hubdev
