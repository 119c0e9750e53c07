/*
 * Converts NAL units between their forms: escaped bytes to raw payload, a start-code stream to
 * separate units, and units to length-prefixed samples. Splitting returns views and leaves the
 * escaping in place, while the other conversions copy.
 */
#include "lib/codecs/nalu.h"

#include <cstring>

namespace brisol::codecs {

void RemoveEmulationPrevention(Bytes nalu, std::vector<uint8_t>& out) {
  out.clear();
  out.reserve(nalu.size());
  int zeros = 0;
  for (uint8_t b : nalu) {
    if (zeros >= 2 && b == 3) {
      // Counting starts afresh after a dropped byte, so 00 00 03 00 00 03 01 becomes 00 00 00 00
      // 01.
      zeros = 0;
      continue;
    }
    out.push_back(b);
    zeros = (b == 0) ? zeros + 1 : 0;
  }
}

size_t RemoveEmulationPrevention(Bytes nalu, uint8_t* out, size_t cap) {
  size_t n = 0;
  int zeros = 0;
  // `cap` limits the bytes written, not read, since dropped bytes take no room.
  for (size_t i = 0; i < nalu.size() && n < cap; ++i) {
    uint8_t b = nalu[i];
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    out[n++] = b;
    zeros = (b == 0) ? zeros + 1 : 0;
  }
  return n;
}

std::vector<Bytes> SplitAnnexB(Bytes stream) {
  std::vector<Bytes> out;
  size_t n = stream.size();
  // SIZE_MAX means no start code has been seen yet; bytes before the first one are discarded.
  size_t start = SIZE_MAX;
  size_t i = 0;
  while (i + 3 <= n) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      if (start != SIZE_MAX) {
        // In a 4-byte start code the match begins at the second zero, which leaves the first at
        // the end of the previous unit.
        size_t end = i;
        while (end > start && stream[end - 1] == 0) --end;  // 4-byte start code, trailing zeros
        if (end > start) out.push_back(stream.subspan(start, end - start));
      }
      i += 3;
      start = i;
      continue;
    }
    ++i;
  }
  if (start != SIZE_MAX && start < n) {
    size_t end = n;
    while (end > start && stream[end - 1] == 0) --end;
    if (end > start) out.push_back(stream.subspan(start, end - start));
  }
  return out;
}

size_t AVCCSize(std::span<const Bytes> nalus) {
  size_t n = 0;
  for (const auto& nalu : nalus) n += 4 + nalu.size();
  return n;
}

void AppendAVCC(std::span<const Bytes> nalus, std::vector<uint8_t>& out) {
  size_t pos = out.size();
  out.resize(pos + AVCCSize(nalus));
  // Taken after the resize, which may move the buffer.
  uint8_t* p = out.data() + pos;
  for (const auto& nalu : nalus) {
    uint32_t len = static_cast<uint32_t>(nalu.size());
    p[0] = static_cast<uint8_t>(len >> 24);
    p[1] = static_cast<uint8_t>(len >> 16);
    p[2] = static_cast<uint8_t>(len >> 8);
    p[3] = static_cast<uint8_t>(len);
    // An empty unit still gets its length of 0, but its data pointer may be null, which memcpy
    // does not allow.
    if (!nalu.empty()) std::memcpy(p + 4, nalu.data(), nalu.size());
    p += 4 + nalu.size();
  }
}

}  // namespace brisol::codecs
