#include "recording/segments/media_clock.h"

#include <algorithm>

#include "recording/segments/format.h"

namespace brisol::segments {

MediaClock::Checked MediaClock::Check(int64_t dts, unit::NTPTime wall, int64_t time_scale) {
  auto ns = [](auto d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); };
  Checked out{.verdict = Verdict::kKeep, .dts = dts - offset_};
  if (!last_dts_) {
    last_dts_ = dts;
    last_wall_ = wall;
    ref_dts_ = out.dts;
    ref_wall_ = wall;
    return out;
  }
  const int64_t media_step = TicksToNanos(dts - *last_dts_, time_scale);
  const int64_t wall_step = std::max<int64_t>(ns(wall - last_wall_), 0);
  last_dts_ = dts;
  last_wall_ = wall;
  if (media_step - wall_step > kMaxJump.count()) {
    // The step becomes the wall time between the arrivals, and the
    // reference starts again here.
    const int64_t excess = RescaleCeil(media_step - wall_step, kNanosPerSecond, time_scale);
    offset_ += excess;
    out.dts -= excess;
    out.verdict = Verdict::kJump;
    out.jumped = media_step - wall_step;
    ref_dts_ = out.dts;
    ref_wall_ = wall;
    return out;
  }
  const int64_t wall_passed = std::max<int64_t>(ns(wall - ref_wall_), 0);
  const int64_t ahead = TicksToNanos(out.dts - ref_dts_, time_scale) - wall_passed;
  if (ahead > kMaxExcess.count() + wall_passed / 100 * kDriftPercent) {
    ++dropped_;
    out.verdict = Verdict::kDrop;
  }
  return out;
}

}  // namespace brisol::segments
