/*
 * Keeps the latest pictures sorted by output order, takes the decode time from the earliest one
 * kept, then raises it above the previous result if needed. Calls must follow decoding order,
 * since they update both the window and the last decode time.
 */
#include "lib/codecs/reorder_window.h"

#include <algorithm>

namespace brisol::codecs {

Result<int64_t> ReorderWindow::Next(int64_t period, int64_t poc, int64_t pts, uint32_t reorder, bool output,
                                    bool lenient) {
  size_t cap = size_t{reorder} + 1;
  int64_t candidate;
  if (output) {
    auto before = [](const Entry& a, const Entry& b) {
      return a.period != b.period ? a.period < b.period : a.poc < b.poc;
    };
    Entry e{period, poc, pts};
    latest_.insert(std::upper_bound(latest_.begin(), latest_.end(), e, before), e);
    while (latest_.size() > cap) latest_.erase(latest_.begin());
    // With reorder 2 and a single picture at pts 9000, two are missing: 9000 - 2 * 3000 = 3000.
    if (latest_.size() == cap) {
      candidate = latest_.front().pts;
    } else {
      // Fewer pictures than the window: continue backwards from the earliest
      // one at the assumed spacing.
      candidate = latest_.front().pts - static_cast<int64_t>(cap - latest_.size()) * frame_ticks_;
    }
  } else {
    candidate = has_prev_ ? prev_dts_ + 1 : pts;
  }
  int64_t dts = has_prev_ ? std::max(candidate, prev_dts_ + 1) : candidate;
  if (dts > pts && output && !lenient) {
    return Unexpected(Error(fmt::format("DTS is greater than PTS ({} > {})", dts, pts)));
  }
  has_prev_ = true;
  prev_dts_ = dts;
  return dts;
}

}  // namespace brisol::codecs
