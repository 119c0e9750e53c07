/*
 * Turns a clip plan into one video file by running ffmpeg as a child process. Render picks the
 * input first: a lone segment is passed directly, several go through a temporary concat list. It
 * then starts ffmpeg, retrying while there is no room for a new process, and reads its output
 * until the pipe ends or stays silent too long. The exit status decides the outcome, and a failed
 * or cancelled render removes whatever stands at the output path. The list file lives until Render
 * returns.
 */
#include "recording/events/renderer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/child_process.h"
#include "base/gotext.h"
#include "logger/logger.h"
#include "utils/process.h"

namespace brisol::events {
namespace {

constexpr std::string_view kTag = "event_recorder";
// The tool's output is kept for the log when a render fails; its tail is
// what explains the failure.
constexpr size_t kMaxOutputBytes = 64 * 1024;

// A render whose ffmpeg cannot start for want of room (the process's limit
// on tasks reached, no memory) tries again with growing pauses for this
// long, its segments kept meanwhile, rather than losing the clip.
constexpr auto kRoomWait = std::chrono::minutes(10);
constexpr auto kFirstRoomPause = std::chrono::seconds(1);
constexpr auto kLongestRoomPause = std::chrono::seconds(10);

// Starts ffmpeg, waiting for room as above; an error when it cannot start
// (or `ctx` ended while it waited).
Result<std::unique_ptr<ChildProcess>> StartWhenRoom(const Ctx& ctx, const ChildOptions& options,
                                                    const std::string& output_path) {
  // The steady clock keeps the limit unaffected by changes of the system time.
  const auto give_up = std::chrono::steady_clock::now() + kRoomWait;
  std::chrono::steady_clock::duration pause = kFirstRoomPause;
  bool waited = false;
  for (;;) {
    auto child = ChildProcess::Start(ctx, options);
    // Only a lack of room is retried; a started child, another error or an expired limit returns
    // at once. The limit is checked after an attempt, so a pause that runs past it is still
    // followed by one last try.
    if (child || !Is(child.error(), ErrChildNoRoom) || std::chrono::steady_clock::now() >= give_up) {
      if (child && waited) logger::Info(kTag, "Rendering {} now that ffmpeg could start", output_path);
      return child;
    }
    if (!waited) {
      logger::Warning(kTag, "Could not start ffmpeg to render {}: {}; trying again for up to {}", output_path,
                      child.error(), GoDuration(kRoomWait));
      waited = true;
    }
    if (!SleepFor(ctx, pause)) return Unexpected(ctx.Err());
    // The pauses run 1, 2, 4, 8 and then 10 seconds each.
    pause = std::min<std::chrono::steady_clock::duration>(pause * 2, kLongestRoomPause);
  }
}

// A concat-list line quotes the path in single quotes; a quote inside is
// closed, escaped and reopened.
std::string ConcatQuote(const std::string& path) {
  // For example, it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A file that is already missing is accepted silently. Other errors are only logged, so the caller
// still reports why the render failed.
void RemovePartial(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    logger::Warning(kTag, "Failed to remove partial clip {}: {}", path, ec.message());
  }
}

}  // namespace

// Caps the width at 1920 and the height at 1080 and never enlarges: 2560x1440 becomes 1920x1080,
// while 1280x720 stays as it is. The single quotes keep the commas inside if() from being read as
// separators between filters.
std::string ClipVideoFilter() {
  return fmt::format("scale='if(gt(iw,{}),{},iw)':'if(gt(ih,{}),{},ih)',format=yuv420p", 1920, 1920, 1080, 1080);
}

// Gives seconds with three decimals, the form ffmpeg takes for -ss and -t: 2,500,000,000 ns splits
// into 2 s and 500,000,000 ns and gives "2.500".
std::string FormatFFmpegDuration(std::chrono::nanoseconds d) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto rest = d - secs;
  double value = static_cast<double>(secs.count()) + static_cast<double>(rest.count()) / 1e9;
  return fmt::format("{:.3f}", value);
}

// On success the caller owns the file and must delete it; after a failed write it is removed here.
Result<std::string> WriteConcatList(const std::vector<segments::SegmentInfo>& segments) {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string dir = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // mkostemps makes the name unique and the file private (0600): the list
  // names files of the data directory.
  std::string path = fmt::format("{}/concat_{}_XXXXXX.txt", dir, ns);
  // The 4 is the length of ".txt", which must follow the X's directly. The call writes the chosen
  // name back into path.
  int fd = ::mkostemps(path.data(), 4, O_CLOEXEC);
  if (fd < 0) return Unexpected(Errorf("open {}: {}", path, std::strerror(errno)));
  std::string text;
  for (const auto& s : segments) text += "file " + ConcatQuote(s.Path) + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int write_errno = errno;
  // The close comes first in the expression so that the descriptor is released even when the write
  // failed.
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    ::unlink(path.c_str());
    return Unexpected(Errorf("write {}: {}", path, std::strerror(write_errno)));
  }
  return path;
}

// The order matters: -ss and -t follow the input, so they act on the output, and ffmpeg decodes
// and drops everything before the offset. With -y an existing file at the output path is
// overwritten instead of stopping the render.
std::vector<std::string> RenderArguments(const std::vector<std::string>& input_args, const ClipPlan& plan,
                                         const std::string& output_path) {
  std::vector<std::string> args = input_args;
  std::vector<std::string> rest = {"-ss",       FormatFFmpegDuration(plan.SourceOffset),
                                   "-t",        FormatFFmpegDuration(plan.Duration),
                                   "-c:v",      "libx265",
                                   "-preset",   "medium",
                                   "-tag:v",    "hvc1",
                                   "-crf",      "35",
                                   "-vf",       ClipVideoFilter(),
                                   "-r",        "12.5",
                                   "-c:a",      "aac",
                                   "-b:a",      "64k",
                                   "-ar",       "44100",
                                   "-movflags", "faststart",
                                   "-y",        output_path};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

Status FFmpegRenderer::Render(const Ctx& ctx, const ClipPlan& plan, const std::string& output_path) {
  if (plan.Segments.empty()) return Unexpected(Error("no input segments provided"));

  std::vector<std::string> input;
  std::string list_path;
  if (plan.Segments.size() == 1) {
    input = {"-i", plan.Segments.front().Path};
  } else {
    auto list = WriteConcatList(plan.Segments);
    if (!list) return Unexpected(Wrap(list.error(), "failed to create concat file"));
    list_path = *list;
    // Without "-safe 0" the concat demuxer refuses absolute paths in the list.
    input = {"-f", "concat", "-safe", "0", "-i", list_path};
  }
  // Declared before the child, so it is destroyed after it, on every return path. With a single
  // segment the path is empty and nothing is deleted.
  struct ListCleanup {
    std::string path;
    ~ListCleanup() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } cleanup{list_path};

  // Both output streams share one pipe, so the loop below has a single descriptor to drain; a full
  // pipe would block ffmpeg.
  auto child = StartWhenRoom(ctx,
                             ChildOptions{.path = utils::GetFFmpegPath(),
                                          .args = RenderArguments(input, plan, output_path),
                                          .stdout_mode = Stdio::kPipe,
                                          .stderr_mode = Stdio::kToStdout,
                                          .nice = kDeferrableChildNice},
                             output_path);
  std::string output;
  Error failure("");
  if (!child) {
    failure = child.error();
  } else {
    char buf[8192];
    bool silent = false;
    for (;;) {
      pollfd p{.fd = (*child)->StdoutFd(), .events = POLLIN, .revents = 0};
      // The timeout starts anew with each wait, so it bounds the silence between outputs and not
      // the length of the whole render.
      const int ready = ::poll(&p, 1, static_cast<int>(silence_limit_.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        silent = true;
        (*child)->Kill();
        break;
      }
      ssize_t n = ::read((*child)->StdoutFd(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output.append(buf, static_cast<size_t>(n));
      // Trimming only past twice the limit, down to the last 64 KiB, avoids shifting the buffer on
      // every read.
      if (output.size() > 2 * kMaxOutputBytes) output.erase(0, output.size() - kMaxOutputBytes);
    }
    // A killed child is waited for too. The silent flag makes that render a failure whatever its
    // exit status.
    ExitStatus st = (*child)->Wait();
    if (st.Success() && !silent) return Ok();
    failure = silent ? Errorf("no progress for {}; killed", GoDuration(silence_limit_)) : Error(st.Text());
  }
  RemovePartial(output_path);
  // A render cut short by the stop is no failure: what ffmpeg said before
  // it was killed explains nothing.
  if (ctx.Done()) {
    logger::Info(kTag, "Render of {} cancelled", output_path);
    return Unexpected(Wrap(ctx.Err(), "ffmpeg render cancelled"));
  }
  if (output.size() > kMaxOutputBytes) output.erase(0, output.size() - kMaxOutputBytes);
  // An ffmpeg that never started has said nothing.
  if (child) logger::Error(kTag, "FFmpeg output: {}", output);
  return Unexpected(Wrap(failure, "ffmpeg render failed"));
}

}  // namespace brisol::events
