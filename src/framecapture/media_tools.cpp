/*
 * Passes frame capture's ffmpeg lookup and address redaction straight on to the shared helpers in
 * utils.
 */
#include "framecapture/media_tools.h"

#include "utils/process.h"
#include "utils/stream_url.h"

namespace brisol::framecapture {

std::string FFmpegExecutable() { return utils::GetFFmpegPath(); }

std::string RedactAddress(std::string_view text) { return utils::RedactURLCredentials(text); }

}  // namespace brisol::framecapture
