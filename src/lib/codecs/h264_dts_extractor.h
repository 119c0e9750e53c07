// Decode times of H.264 access units that come without them (from RTP),
// derived from their presentation times and the output order that the slice
// headers' picture order counts give.
#pragma once

#include <array>
#include <optional>

#include "lib/codecs/h264.h"
#include "lib/codecs/reorder_window.h"

namespace brisol::codecs {

// Thread: its track's writer, one access unit at a time.
class H264DTSExtractor {
 public:
  // The decode time of an access unit (NAL units without start codes, in
  // decoding order) from its presentation time, both in 90 kHz ticks. The
  // first access unit must hold an IDR picture; the SPS and PPS come in the
  // access units (in front of IDR pictures).
  Result<int64_t> Extract(std::span<const Bytes> au, int64_t pts);

 private:
  std::array<std::optional<H264SPS>, 32> sps_;
  std::array<std::optional<H264PPS>, 256> pps_;
  H264POC poc_;
  ReorderWindow window_;
  int64_t period_ = 0;
  bool started_ = false;
};

}  // namespace brisol::codecs
