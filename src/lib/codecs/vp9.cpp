/*
 * Reads the header bit by bit in stream order and returns early for a repeated frame or a non-key
 * frame, whose later fields keep their defaults. Running out of bits is tested through Ok before a
 * header is returned, not after each read.
 */
#include "lib/codecs/vp9.h"

namespace brisol::codecs {

uint8_t VP9Header::ChromaSubsampling() const {
  if (SubsamplingX && !SubsamplingY) return 2;
  if (!SubsamplingX && !SubsamplingY) return 3;
  return 1;
}

Result<VP9Header> ParseVP9Header(Bytes frame) {
  BitReader br(frame);
  VP9Header h;
  if (br.Bits(2) != 2) return Unexpected(Error("invalid VP9 frame: bad frame marker"));
  uint32_t low = br.Bits(1);
  uint32_t high = br.Bits(1);
  // The low bit comes first in the stream: 1 then 0 is profile 1.
  h.Profile = static_cast<uint8_t>((high << 1) | low);
  if (h.Profile == 3) br.Bits(1);
  h.ShowExistingFrame = br.Flag();
  if (h.ShowExistingFrame) {
    br.Bits(3);
    if (!br.Ok()) return Unexpected(Error("invalid VP9 frame: not enough bits"));
    return h;
  }
  h.KeyFrame = !br.Flag();
  h.ShowFrame = br.Flag();
  br.Flag();  // error_resilient_mode
  if (!h.KeyFrame) {
    if (!br.Ok()) return Unexpected(Error("invalid VP9 frame: not enough bits"));
    return h;
  }
  if (br.Bits(24) != 0x498342) return Unexpected(Error("invalid VP9 frame: bad sync code"));
  // Profiles 0 and 1 carry no depth bit and keep the default 8.
  if (h.Profile >= 2) h.BitDepth = br.Flag() ? 12 : 10;
  h.ColorSpace = static_cast<uint8_t>(br.Bits(3));
  if (h.ColorSpace != 7) {  // not sRGB
    h.ColorRange = br.Flag();
    if (h.Profile == 1 || h.Profile == 3) {
      h.SubsamplingX = br.Flag();
      h.SubsamplingY = br.Flag();
      br.Bits(1);
    }
  } else {
    h.ColorRange = true;
    h.SubsamplingX = h.SubsamplingY = false;
    if (h.Profile == 1 || h.Profile == 3) br.Bits(1);
  }
  // Sizes are stored minus one: 1919 means 1920.
  h.Width = br.Bits(16) + 1;
  h.Height = br.Bits(16) + 1;
  if (!br.Ok()) return Unexpected(Error("invalid VP9 frame: not enough bits"));
  return h;
}

}  // namespace brisol::codecs
