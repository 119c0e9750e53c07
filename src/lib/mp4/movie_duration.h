// Writes the duration into the movie header of a fragmented MP4 file that
// this library wrote, in place, when the file is complete.
#pragma once

#include <chrono>

#include "base/error.h"

namespace brisol::mp4 {

// Sets the duration of the mvhd box (the first box of moov, which follows
// ftyp) to `duration` in the movie time scale, truncated. The file keeps its
// length; its write offset is not moved. Fails with "ftyp box not found" or
// "moov box not found" when the file does not start that way.
Status PatchMovieDuration(int fd, std::chrono::nanoseconds duration);

}  // namespace brisol::mp4
