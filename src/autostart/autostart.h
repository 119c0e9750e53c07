// The login unit: a systemd user unit that starts the installed hub at login
// and again after a failure, and the hand-over of a desktop start to it, so
// that the daemon always runs under the unit.
//
// Only an installed build acts: one whose executable (links resolved) lies
// at ROOT/versions/VERSION/bin/brisol; the unit starts ROOT/current/bin/brisol,
// which the updater re-points. Any other build writes nothing and runs
// nothing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace brisol::autostart {

inline constexpr std::string_view kUnitName = "brisol-hub.service";

// Runs `systemctl --user ARGS...`; the combined output, or an error that
// carries it.
using Runner = std::function<Result<std::string>(const std::vector<std::string>& args)>;

struct EnsureInputs {
  std::string ExePath;            // links already resolved
  std::string ConfigHome;         // $XDG_CONFIG_HOME, else ~/.config
  bool StartedByUnit = false;     // INVOCATION_ID set: systemd started us
  bool DesktopLaunch = false;     // --open-browser
  std::function<bool()> Running;  // another instance holds the lock; may be empty
  Runner Systemctl;
};

// The install root of an installed executable; none for any other path.
std::optional<std::string> InstallRoot(const std::string& exe_path);

// The unit's text for an install root.
std::string UnitText(const std::string& install_root);

// The ExecStart command that runs `path`: the path in double quotes ("%"
// doubled); a path with a double quote or a backslash, which systemd takes
// for no executable, is handed to /usr/bin/env as an escaped argument.
std::string ExecStartCommand(const std::string& path);

// Brings the unit file up to date (rewritten, then daemon-reload, only when
// its trimmed text differs) and, on a desktop launch not started by the unit
// while no other instance runs, hands the start to the unit. Returns whether
// it was handed over (the caller then only waits for the address and exits).
Result<bool> EnsureWith(const EnsureInputs& in);

// EnsureWith with this process's executable, environment and systemctl.
Result<bool> Ensure(bool desktop_launch, std::function<bool()> running);

}  // namespace brisol::autostart
