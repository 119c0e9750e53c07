/*
 * Decodes the 32-bit header of an MPEG audio frame into its fields and derives the frame's
 * duration in samples and its size in bytes from them. The parser turns table indexes into real
 * rates, refusing reserved values, and the length calculation then works from those rates alone.
 */
#include "lib/codecs/mpeg1_audio.h"

namespace brisol::codecs {
namespace {

// Bit rates in kbit/s by [MPEG-1 or not][layer - 1][index].
constexpr int kBitrates[2][3][15] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
};

constexpr int kSampleRates[3] = {44100, 48000, 32000};

}  // namespace

int MPEG1AudioFrameHeader::SampleCount() const {
  if (Layer == 1) return 384;
  if (Layer == 2) return 1152;
  return Version == 1 ? 1152 : 576;
}

int MPEG1AudioFrameHeader::FrameLength() const {
  // A free-format frame has Bitrate 0, and a header that was never filled in has SampleRate 0,
  // which would divide by zero below.
  if (Bitrate == 0 || SampleRate == 0) return 0;
  int pad = Padding ? 1 : 0;
  if (Layer == 1) return (12 * Bitrate / SampleRate + pad) * 4;
  // Layer III of MPEG-1 at 128000 bit/s and 44100 Hz: 1152 / 8 * 128000 / 44100 rounds down to 417
  // bytes, or 418 with padding.
  return SampleCount() / 8 * Bitrate / SampleRate + pad;
}

Result<MPEG1AudioFrameHeader> ParseMPEG1AudioFrameHeader(Bytes frame) {
  if (frame.size() < 4) return Unexpected(Error("invalid MPEG audio frame: not enough bytes"));
  BitReader br(frame.first(4));
  if (br.Bits(11) != 0x7FF) return Unexpected(Error("invalid MPEG audio frame: bad sync word"));
  MPEG1AudioFrameHeader h;
  switch (br.Bits(2)) {
    case 0:
      h.Version = 25;
      break;
    case 2:
      h.Version = 2;
      break;
    case 3:
      h.Version = 1;
      break;
    default:
      return Unexpected(Error("invalid MPEG audio frame: reserved version"));
  }
  uint32_t layer = br.Bits(2);
  if (layer == 0) return Unexpected(Error("invalid MPEG audio frame: reserved layer"));
  // The field counts downwards: 3 is layer I, 1 is layer III.
  h.Layer = 4 - static_cast<int>(layer);
  // A cleared bit means that a CRC is present.
  h.HasCRC = !br.Flag();
  uint32_t bitrate_index = br.Bits(4);
  if (bitrate_index == 15) return Unexpected(Error("invalid MPEG audio frame: bad bit rate"));
  h.Bitrate = kBitrates[h.Version == 1 ? 0 : 1][h.Layer - 1][bitrate_index] * 1000;
  uint32_t rate_index = br.Bits(2);
  if (rate_index == 3) return Unexpected(Error("invalid MPEG audio frame: reserved sample rate"));
  // Lower versions halve or quarter the MPEG-1 rate: 44100 becomes 22050 or 11025.
  h.SampleRate = kSampleRates[rate_index] / (h.Version == 1 ? 1 : h.Version == 2 ? 2 : 4);
  h.Padding = br.Flag();
  br.Flag();  // private bit
  h.ChannelMode = static_cast<int>(br.Bits(2));
  return h;
}

}  // namespace brisol::codecs
