// Opus packet durations from the table-of-contents byte (RFC 6716).
#pragma once

#include "lib/codecs/bits.h"

namespace brisol::codecs {

// The packet's duration in 48 kHz samples; 0 for an empty packet, and for a
// code 3 packet without its frame count byte.
int OpusPacketDuration(Bytes packet);

}  // namespace brisol::codecs
