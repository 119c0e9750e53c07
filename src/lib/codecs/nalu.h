// NAL unit helpers shared by H.264 and H.265: emulation prevention removal,
// the Annex B byte stream and the length-prefixed form of MP4 samples.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/codecs/bits.h"

namespace brisol::codecs {

// Replaces `out` with `nalu` minus the emulation prevention bytes (the 03 of
// every 00 00 03 sequence), giving the raw byte sequence payload.
void RemoveEmulationPrevention(Bytes nalu, std::vector<uint8_t>& out);
// The same for the start of a NAL unit, into a fixed buffer: writes at most
// `cap` bytes and returns how many.
size_t RemoveEmulationPrevention(Bytes nalu, uint8_t* out, size_t cap);

// Splits an Annex B byte stream at its 00 00 01 / 00 00 00 01 start codes.
// The results point into `stream`; empty units are left out.
std::vector<Bytes> SplitAnnexB(Bytes stream);

// Size of the access unit with every NAL unit preceded by a 4-byte length.
size_t AVCCSize(std::span<const Bytes> nalus);
// Appends the access unit in that form.
void AppendAVCC(std::span<const Bytes> nalus, std::vector<uint8_t>& out);

}  // namespace brisol::codecs
