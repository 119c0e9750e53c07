// AV1 open bitstream units: OBU headers, LEB128 sizes, the sequence header
// and the low-overhead bitstream form that MP4 samples hold.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "lib/codecs/bits.h"

namespace brisol::codecs {

inline constexpr uint8_t kAV1OBUSequenceHeader = 1;
inline constexpr uint8_t kAV1OBUTemporalDelimiter = 2;

struct AV1OBUHeader {
  uint8_t Type = 0;
  bool HasExtension = false;
  bool HasSize = false;
  uint8_t TemporalID = 0;
  uint8_t SpatialID = 0;
  size_t HeaderSize = 0;     // header bytes, size field included
  uint64_t PayloadSize = 0;  // from the size field, else the rest of the data
};

// Reads the header of the OBU at the start of `data`. When the OBU has a
// size field, the size must fit in `data`.
Result<AV1OBUHeader> ParseAV1OBUHeader(Bytes data);

// LEB128 as AV1 uses it (at most 8 bytes, value below 2^32).
Result<uint64_t> ReadLEB128(Bytes data, size_t* length);
void AppendLEB128(uint64_t v, std::vector<uint8_t>& out);

struct AV1SequenceHeader {
  uint8_t SeqProfile = 0;
  bool StillPicture = false;
  uint8_t SeqLevelIdx0 = 0;
  bool SeqTier0 = false;
  uint32_t MaxFrameWidth = 0;
  uint32_t MaxFrameHeight = 0;
  bool HighBitdepth = false;
  bool TwelveBit = false;
  bool Monochrome = false;
  bool ChromaSubsamplingX = true;
  bool ChromaSubsamplingY = true;
  uint8_t ChromaSamplePosition = 0;
  bool ColorRange = false;
};

// Parses a sequence header OBU (header included, with or without a size
// field).
Result<AV1SequenceHeader> ParseAV1SequenceHeader(Bytes obu);

// Appends the OBUs in the low-overhead bitstream form: each with its size
// field, the extension kept. OBUs that carry a size field already are
// rewritten with a minimal one.
Status AppendAV1LowOverhead(std::span<const Bytes> obus, std::vector<uint8_t>& out);
// Splits low-overhead bitstream data (every OBU with a size field) into OBUs.
Result<std::vector<Bytes>> SplitAV1LowOverhead(Bytes data);

}  // namespace brisol::codecs
