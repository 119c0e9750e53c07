/*
 * Finds the picture size in a video configuration by searching for the header's start code and
 * reading bit fields from just after it. The MPEG-4 header has optional fields ahead of the size,
 * so each must be consumed at its exact width or the later reads shift.
 */
#include "lib/codecs/mpeg_video.h"

namespace brisol::codecs {

ptrdiff_t FindStartCode(Bytes data, uint8_t code, size_t from) {
  for (size_t i = from; i + 4 <= data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == code) {
      return static_cast<ptrdiff_t>(i);
    }
  }
  return -1;
}

Result<PictureSize> MPEG4VideoConfigSize(Bytes config) {
  ptrdiff_t vol = -1;
  for (size_t i = 0; i + 4 <= config.size(); ++i) {
    // The low four bits of the code number the layer, so 0x20 to 0x2F all match.
    if (config[i] == 0 && config[i + 1] == 0 && config[i + 2] == 1 && (config[i + 3] & 0xF0) == 0x20) {
      vol = static_cast<ptrdiff_t>(i);
      break;
    }
  }
  if (vol < 0) return Unexpected(Error("video object layer not found"));
  BitReader br(config.subspan(static_cast<size_t>(vol) + 4));
  br.Flag();   // random_accessible_vol
  br.Bits(8);  // video_object_type_indication
  // Without an explicit identifier the version is 1, which decides below whether a shape extension
  // is present.
  uint32_t verid = 1;
  if (br.Flag()) {
    verid = br.Bits(4);
    br.Bits(3);
  }
  if (br.Bits(4) == 0xF) br.Bits(16);  // extended pixel aspect ratio
  if (br.Flag()) {                     // vol_control_parameters
    br.Bits(3);
    if (br.Flag()) br.Skip(79);  // vbv_parameters
  }
  uint32_t shape = br.Bits(2);
  if (shape == 3 && verid != 1) br.Bits(4);
  br.Flag();
  uint32_t resolution = br.Bits(16);
  br.Flag();
  if (br.Flag()) {  // fixed_vop_rate
    // The fixed time increment takes as many bits as values below `resolution` need, at least one:
    // 30 takes 5 bits, 30000 takes 15.
    int bits = 1;
    while (bits < 16 && (1u << bits) < resolution) ++bits;
    br.Bits(bits);
  }
  // Other shapes do not have the size at this position.
  if (shape != 0) return Unexpected(Error("video object layer is not rectangular"));
  br.Flag();
  int width = static_cast<int>(br.Bits(13));
  br.Flag();
  int height = static_cast<int>(br.Bits(13));
  if (!br.Ok()) return Unexpected(Error("video object layer: not enough bits"));
  if (width == 0 || height == 0) return Unexpected(Error("video object layer: zero picture size"));
  return PictureSize{width, height};
}

Result<PictureSize> MPEG1VideoConfigSize(Bytes config) {
  ptrdiff_t seq = FindStartCode(config, 0xB3);
  if (seq < 0) return Unexpected(Error("sequence header not found"));
  BitReader br(config.subspan(static_cast<size_t>(seq) + 4));
  int width = static_cast<int>(br.Bits(12));
  int height = static_cast<int>(br.Bits(12));
  if (!br.Ok()) return Unexpected(Error("sequence header: not enough bits"));
  // Only the first extension after the sequence header is looked at; if it is of another kind or
  // cut short, the 12-bit sizes stand.
  ptrdiff_t ext = FindStartCode(config, 0xB5, static_cast<size_t>(seq) + 4);
  if (ext >= 0) {
    BitReader ex(config.subspan(static_cast<size_t>(ext) + 4));
    if (ex.Bits(4) == 1) {  // sequence extension
      ex.Bits(8 + 1 + 2);
      int h_ext = static_cast<int>(ex.Bits(2));
      int v_ext = static_cast<int>(ex.Bits(2));
      if (ex.Ok()) {
        // The extension supplies bits 12 and 13: a width of 4096 is 0 in the header and 1 here.
        // The zero check therefore has to wait until after this step.
        width |= h_ext << 12;
        height |= v_ext << 12;
      }
    }
  }
  if (width == 0 || height == 0) return Unexpected(Error("sequence header: zero picture size"));
  return PictureSize{width, height};
}

}  // namespace brisol::codecs
