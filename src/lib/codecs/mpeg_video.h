// Picture sizes of MPEG-4 Visual and MPEG-1/2 video configurations.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "lib/codecs/bits.h"

namespace brisol::codecs {

struct PictureSize {
  int Width = 0;
  int Height = 0;
};

// Finds the start code 00 00 01 `code` at or after `from`; the offset of
// its first byte, or -1.
ptrdiff_t FindStartCode(Bytes data, uint8_t code, size_t from = 0);

// The picture size in the video object layer header of an MPEG-4 Visual
// configuration (visual object sequence, visual object, video object layer).
Result<PictureSize> MPEG4VideoConfigSize(Bytes config);

// The picture size in the sequence header of MPEG-1/2 video (with the
// MPEG-2 sequence extension when present).
Result<PictureSize> MPEG1VideoConfigSize(Bytes config);

}  // namespace brisol::codecs
