// Event clip rendering: one ffmpeg run cuts a window out of segment files
// into an H.265 (hvc1) MP4 with AAC audio.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "recording/segments/segment_info.h"

namespace brisol::events {

// What one render needs: the closed segments of the clip window (in start
// order), where the clip starts within the first of them and how long it is.
struct ClipPlan {
  std::vector<segments::SegmentInfo> Segments;
  SysTime ClipStart{};
  SysTime ClipEnd{};
  std::chrono::nanoseconds SourceOffset{0};  // from the first segment's start to ClipStart
  std::chrono::nanoseconds Duration{0};      // ClipEnd - ClipStart
};

// A rendered clip.
struct CompletedClip {
  std::string FilePath;
  std::string FileName;
  SysTime EventStart{};  // pre-roll included
  SysTime EventEnd{};    // post-roll included
  // The clip's identity (its record's), or empty when it has none: the file
  // name alone does not tell two clips apart once the first is sent.
  std::string ID;
};

// Thread-safe: implementations render on any render worker, several clips at once.
class Renderer {
 public:
  virtual ~Renderer() = default;
  // Writes the clip to `output_path`; a cancelled `ctx` kills the work and
  // leaves no partial file.
  virtual Status Render(const Ctx& ctx, const ClipPlan& plan, const std::string& output_path) = 0;
};

// Renders with the ffmpeg executable; holds no state, so one value serves
// every recorder. ffmpeg reports its progress twice a second while it
// works; one that says nothing for `silence_limit` is hung (or stopped) and
// is killed, so that it cannot hold a worker of the render pool for ever.
// Thread-safe: holds no state but its limit; each render runs its own child.
class FFmpegRenderer : public Renderer {
 public:
  explicit FFmpegRenderer(std::chrono::milliseconds silence_limit = std::chrono::minutes(1))
      : silence_limit_(silence_limit) {}
  Status Render(const Ctx& ctx, const ClipPlan& plan, const std::string& output_path) override;

 private:
  std::chrono::milliseconds silence_limit_;
};

// The video filter: width and height capped at 1920 and 1080 each, yuv420p.
std::string ClipVideoFilter();

// Seconds with three decimals: 12.3456789 s gives "12.346".
std::string FormatFFmpegDuration(std::chrono::nanoseconds d);

// Writes a concat list for `segments` (in $TMPDIR, else /tmp; mode 0600) and
// returns its path.
Result<std::string> WriteConcatList(const std::vector<segments::SegmentInfo>& segments);

// The complete ffmpeg argument list for a plan whose input arguments are
// `input_args`.
std::vector<std::string> RenderArguments(const std::vector<std::string>& input_args, const ClipPlan& plan,
                                         const std::string& output_path);

}  // namespace brisol::events
