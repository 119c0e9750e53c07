// G.711 expansion of mu-law and A-law code bytes to 16-bit linear PCM
// (ITU-T G.711).
#pragma once

#include <cstdint>
#include <vector>

#include "lib/codecs/bits.h"

namespace brisol::codecs {

int16_t MulawToLinear(uint8_t code);
int16_t AlawToLinear(uint8_t code);

// Appends the samples as 16-bit big-endian linear PCM.
void AppendG711AsLinearBE(Bytes codes, bool mulaw, std::vector<uint8_t>& out);

}  // namespace brisol::codecs
