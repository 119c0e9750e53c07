// The daemon start's helpers, shared with the tests.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "base/error.h"
#include "lockfile/lockfile.h"
#include "tray/tray.h"

namespace brisol::utils {
class FileManager;
}

namespace brisol::cli {

// The lock directory: $BRISOL_DAEMON_DIR, else the data directory.
Result<std::string> DaemonDir(const utils::FileManager& files);
// One HTTP GET with a 500 ms limit; any answer counts.
bool IsServerReady(const std::string& address);
// Waits for "ui-url.txt" in the data directory to name a server that
// answers; `accept` (may be empty) vets the file's modification time.
Result<std::string> PollUIURL(const utils::FileManager& files, std::chrono::milliseconds timeout,
                              const std::function<bool(const std::filesystem::file_time_type&)>& accept,
                              const std::function<bool(const std::string&)>& ready);
// The address with trailing "/" removed and "/login" added.
std::string LoginAddress(std::string address);
int HandleAlreadyRunning(const Error& err, const lockfile::Info& running, bool desktop, const utils::FileManager& files,
                         std::chrono::milliseconds timeout, std::FILE* out, const tray::Opener& opener);
std::pair<std::string, int> ServiceRootGuardMessage(const std::string& unit, bool running, int pid);
// Fatal signals (on an alternate stack) and std::terminate write the crash
// report block into "crash.log" in `crash_dir`, print "panic: ..." and end
// the process with status 2.
void InstallCrashHandlers(const std::string& crash_dir);

}  // namespace brisol::cli
