// Process helpers: where the media tools live, child processes bound to a
// context, and standard error sent into the crash log.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/child_process.h"
#include "base/ctx.h"
#include "base/error.h"

namespace brisol::utils {

// Absolute paths of `ffmpeg` and `ffprobe`: beside our own executable when
// present there, else found once on PATH; the bare name when neither has it.
// Resolved once per process and logged.
const std::string& GetFFmpegPath();
const std::string& GetFFprobePath();

// The directory of the running executable (symbolic links resolved), or an
// error "cannot find executable path".
Result<std::string> ExecutableDir();

// A child process to be started later; it is killed when `ctx` ends.
struct Command {
  Ctx ctx;
  ChildOptions options;
  Result<std::unique_ptr<ChildProcess>> Start() const { return ChildProcess::Start(ctx, options); }
};
Command CommandContext(const Ctx& ctx, std::string executable, std::vector<std::string> args);

// Opens `path` for appending (created 0600) and makes it this process's
// standard error, so that the output of the runtime and of children that
// inherit standard error lands there too. Returns the open descriptor.
Result<int> RedirectStderrToFile(const std::string& path);

}  // namespace brisol::utils
