// The hub's media executables and address redaction as frame capture uses
// them; one place to switch when their shared home changes.
#pragma once

#include <string>
#include <string_view>

namespace brisol::framecapture {

// Absolute path of ffmpeg (resolved once per process).
std::string FFmpegExecutable();

// Hides the password of every camera address inside `text`.
std::string RedactAddress(std::string_view text);

}  // namespace brisol::framecapture
