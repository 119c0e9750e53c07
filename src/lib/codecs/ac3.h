// AC-3 (ATSC A/52) synchronisation information and bit stream information.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "lib/codecs/bits.h"

namespace brisol::codecs {

struct AC3SyncInfo {
  uint8_t Fscod = 0;
  uint8_t Frmsizecod = 0;

  int SampleRate() const;  // 48000, 44100 or 32000
  int FrameSize() const;   // bytes
};

struct AC3BSI {
  uint8_t Bsid = 0;
  uint8_t Bsmod = 0;
  uint8_t Acmod = 0;
  bool LfeOn = false;

  int ChannelCount() const;  // full-bandwidth channels plus the LFE channel
};

// Reads the synchronisation information and bit stream information at the
// start of an AC-3 frame.
Status ParseAC3Frame(Bytes frame, AC3SyncInfo* si, AC3BSI* bsi);

// Samples per channel in an AC-3 frame.
inline constexpr int kAC3SamplesPerFrame = 1536;

}  // namespace brisol::codecs
