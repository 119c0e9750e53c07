// The VP9 uncompressed frame header, as far as the MP4 configuration record
// needs it.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "lib/codecs/bits.h"

namespace brisol::codecs {

struct VP9Header {
  uint8_t Profile = 0;
  bool ShowExistingFrame = false;
  bool KeyFrame = false;  // frame_type is KEY_FRAME
  bool ShowFrame = false;
  // Present on key frames:
  uint8_t BitDepth = 8;
  uint8_t ColorSpace = 0;
  bool ColorRange = false;  // full range
  bool SubsamplingX = true;
  bool SubsamplingY = true;
  uint32_t Width = 0;
  uint32_t Height = 0;

  // The chroma subsampling code of the MP4 configuration record: 1 for
  // 4:2:0 (and 4:4:0), 2 for 4:2:2, 3 for 4:4:4.
  uint8_t ChromaSubsampling() const;
};

Result<VP9Header> ParseVP9Header(Bytes frame);

}  // namespace brisol::codecs
