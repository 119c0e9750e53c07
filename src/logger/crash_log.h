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

// The crash report of a fatal signal. A signal can arrive while the crashing
// thread holds a lock of the allocator, the time zone or a writer, so the
// report is written with async-signal-safe calls only: no allocation, no
// lock, plain open/write/getdents on a path fixed beforehand.
//
//   PrepareSignalCrashReport(crash_dir + "/crash.log");   // once, at start
//   ... in the handler: WriteSignalCrashReport("signal SEGV: Segmentation fault");
//
// Prepare fixes the file, the local time offset of the moment (a change of
// daylight saving time later is not followed) and loads the unwinder, which
// allocates on its first use. Write appends the block (same form as
// FormatCrashReport: the calling thread's frames and the list of the other
// threads) and answers false when nothing was prepared or the file cannot be
// opened.
void PrepareSignalCrashReport(const std::string& crash_log_path);
bool WriteSignalCrashReport(std::string_view failure);

}  // namespace brisol::logger
