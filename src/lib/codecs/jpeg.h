// The frame header of a JPEG picture: the start-of-frame segment that gives
// the picture's precision, height, width and components.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "base/error.h"

namespace brisol::codecs {

struct JPEGSegment {
  uint8_t Marker = 0;             // the second byte of the marker, 0xC0 for a baseline frame
  size_t Length = 0;              // as written: it counts its own two bytes
  std::span<const uint8_t> Body;  // after the two length bytes; empty when Length is below 2
};

// Walks the marker segments from the start-of-image marker to the first
// start-of-frame segment (0xC0..0xCF without 0xC4, 0xC8, 0xCC) and returns
// it. `accept`, when given, sees each marker before its segment is read and
// ends the walk with its error. Errors: "invalid header" (no start of
// image), "not enough bits" (a segment cut short), "invalid image" (no
// marker where one must be), "SOF not found" (the scan starts first).
Result<JPEGSegment> JPEGFrameHeader(std::span<const uint8_t> frame,
                                    const std::function<Status(uint8_t marker)>& accept = {});

}  // namespace brisol::codecs
