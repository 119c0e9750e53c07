#include "framecapture/media_tools.h"

#include "base/child_process.h"
#include "base/url.h"

namespace brisol::framecapture {

std::string FFmpegExecutable() {
  static const std::string path = LookPath("ffmpeg").value_or("ffmpeg");
  return path;
}

std::string FFprobeExecutable() {
  static const std::string path = LookPath("ffprobe").value_or("ffprobe");
  return path;
}

std::string RedactAddress(std::string_view text) { return RedactUserinfoPasswords(text); }

}  // namespace brisol::framecapture
