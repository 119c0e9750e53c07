// The restart paths of `brisol restart`, shared with the tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace brisol::cli {

struct RunOutput {
  std::string output;  // standard output and error together
  std::optional<Error> error;
};
using Runner = std::function<RunOutput(const std::vector<std::string>& args)>;
// Runs `program` (resolved on PATH to an absolute path) with a fixed
// argument list; standard output and error are read together.
RunOutput RunCommand(const std::string& program, const std::vector<std::string>& args);

struct RestartHandled {
  bool handled = false;
  std::optional<Error> error;
};
// The refusal of a restart of the system unit by a user other than root;
// `brisol restart` ends with status 2 on it.
inline constexpr ErrorKind kErrSystemUnitNeedsRoot{"brisol-hub runs as a systemd service; run: sudo brisol restart"};

// The system unit named by BRISOL_SERVICE_UNIT: only root may restart it.
RestartHandled SystemdRestartWith(const std::string& unit, unsigned euid, const Runner& run);
// The login unit, when it is active and its main process is the running
// daemon.
RestartHandled UserUnitRestartWith(int pid, const std::string& unit, const Runner& run);

}  // namespace brisol::cli
