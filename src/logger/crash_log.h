// The crash log: "crash.log" in the log directory receives the daemon's
// standard error; a failure of the main task that nothing recovered writes a
// crash report block into it before the process exits with status 2.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/gotext.h"
#include "logger/rotating_writer.h"

namespace brisol::logger {

// A writer of "crash.log" in `directory`, rotating like "app.log".
Result<std::unique_ptr<RotatingWriter>> NewCrashLogWriter(const std::string& directory);

// Writes the crash report block for `failure` with the stacks of this
// process's threads.
void WriteCrashReport(LineWriter& writer, std::string_view failure);
// The same for an error: its message and the places its chain was made.
void WriteCrashReport(LineWriter& writer, const brisol::Error& failure);

// The block itself, with `stacks` cut at 1 MiB.
std::string FormatCrashReport(SysTime when, std::string_view failure, std::string_view stacks);

// What this process can tell of its threads' stacks: the calling thread's
// frames and the list of the other threads.
std::string CollectStacks();

}  // namespace brisol::logger
