// MPEG-1 and MPEG-2 audio (layers I, II and III) frame headers.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "lib/codecs/bits.h"

namespace brisol::codecs {

struct MPEG1AudioFrameHeader {
  // 1 for MPEG-1, 2 for MPEG-2 and 25 for MPEG-2.5.
  int Version = 1;
  int Layer = 2;
  bool HasCRC = false;
  int Bitrate = 0;  // bits a second; 0 for the free format
  int SampleRate = 0;
  bool Padding = false;
  int ChannelMode = 0;  // 3 is single channel

  int ChannelCount() const { return ChannelMode == 3 ? 1 : 2; }
  // Samples per channel in one frame.
  int SampleCount() const;
  // Frame length in bytes, header included; 0 for the free format.
  int FrameLength() const;
};

// Reads the 4-byte header at the start of a frame.
Result<MPEG1AudioFrameHeader> ParseMPEG1AudioFrameHeader(Bytes frame);

}  // namespace brisol::codecs
