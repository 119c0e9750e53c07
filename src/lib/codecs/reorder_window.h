// Decode times from output order, shared by the H.264 and H.265 decode-time
// extractors.
//
// Pictures arrive in decoding order. When no picture is preceded in decoding
// order by more than R pictures that follow it in output order, then by the
// time the d-th picture arrives every picture up to output position d - R has
// arrived, and the d-th decode time can be the presentation time of the
// picture at output position d - R: the (R+1)-th latest in output order of
// all pictures so far. That is exact (no frame-rate estimate, no jitter
// sensitivity), strictly increasing and never later than the picture's own
// presentation time. Output order is the picture order count within a coded
// video sequence, and sequence after sequence.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"

namespace brisol::codecs {

// Thread: its track's writer, one access unit at a time.
class ReorderWindow {
 public:
  // Decode time spacing assumed for the first R pictures, before R+1
  // pictures exist to take it from.
  void SetFrameTicks(int64_t ticks) { frame_ticks_ = ticks; }

  // The decode time of the next picture in decoding order. `period` and
  // `poc` give its output order; `reorder` is R. A picture that is never
  // output (`output` false) is only placed in decoding order. `lenient`
  // accepts a decode time after the presentation time instead of failing.
  Result<int64_t> Next(int64_t period, int64_t poc, int64_t pts, uint32_t reorder, bool output, bool lenient);

 private:
  struct Entry {
    int64_t period;
    int64_t poc;
    int64_t pts;
  };
  std::vector<Entry> latest_;  // the R+1 latest pictures in output order, earliest first
  bool has_prev_ = false;
  int64_t prev_dts_ = 0;
  int64_t frame_ticks_ = 3000;  // 30 frames a second at 90 kHz
};

}  // namespace brisol::codecs
