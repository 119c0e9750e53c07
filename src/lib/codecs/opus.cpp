/*
 * Multiplies the samples per frame, chosen by the top five bits of the first byte, by the frame
 * count its low two bits select.
 */
#include "lib/codecs/opus.h"

namespace brisol::codecs {

int OpusPacketDuration(Bytes packet) {
  if (packet.empty()) return 0;
  int config = packet[0] >> 3;
  int frame;
  if (config < 12) {
    static constexpr int kSilk[4] = {480, 960, 1920, 2880};
    frame = kSilk[config % 4];
  } else if (config < 16) {
    frame = (config % 2 == 0) ? 480 : 960;
  } else {
    static constexpr int kCelt[4] = {120, 240, 480, 960};
    frame = kCelt[config % 4];
  }
  int frames;
  switch (packet[0] & 3) {
    case 0:
      frames = 1;
      break;
    case 1:
    case 2:
      frames = 2;
      break;
    default:
      // The low six bits are the count: bytes 0xFB 0x03 give 960 * 3 = 2880.
      frames = packet.size() >= 2 ? (packet[1] & 0x3F) : 0;
      break;
  }
  return frame * frames;
}

}  // namespace brisol::codecs
