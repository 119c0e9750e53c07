// Decode times of H.265 access units that come without them (from RTP),
// derived from their presentation times and the output order that the slice
// headers' picture order counts give.
#pragma once

#include <array>
#include <optional>

#include "lib/codecs/h265.h"
#include "lib/codecs/reorder_window.h"

namespace brisol::codecs {

// Thread: its track's writer, one access unit at a time.
class H265DTSExtractor {
 public:
  // The decode time of an access unit (NAL units without start codes, in
  // decoding order) from its presentation time, both in 90 kHz ticks. The
  // first access unit must hold an intra random access picture (IDR, BLA or
  // CRA); the parameter sets come in the access units.
  Result<int64_t> Extract(std::span<const Bytes> au, int64_t pts);

 private:
  std::array<std::optional<H265SPS>, 16> sps_;
  std::array<std::optional<H265PPS>, 64> pps_;
  H265POC poc_;
  ReorderWindow window_;
  int64_t period_ = 0;
  bool started_ = false;
  bool after_eos_ = false;
};

}  // namespace brisol::codecs
