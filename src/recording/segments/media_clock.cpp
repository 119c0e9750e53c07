#include "recording/segments/media_clock.h"

#include <algorithm>

#include "recording/segments/format.h"

namespace brisol::segments {

namespace {

int64_t Nanos(auto d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }

}  // namespace

void MediaClock::Restart(int64_t dts, unit::NTPTime wall) {
  ref_dts_ = dts;
  ref_wall_ = wall;
  kept_dts_ = dts;
  kept_wall_ = wall;
  dropping_since_.reset();
}

MediaClock::Checked MediaClock::Check(int64_t dts, unit::NTPTime wall, int64_t time_scale, bool sync) {
  Checked out{.verdict = Verdict::kKeep, .dts = dts - offset_};
  if (!last_dts_) {
    last_dts_ = dts;
    last_wall_ = wall;
    Restart(out.dts, wall);
    return out;
  }
  const int64_t media_step = TicksToNanos(dts - *last_dts_, time_scale);
  const int64_t wall_step = std::max<int64_t>(Nanos(wall - last_wall_), 0);
  last_dts_ = dts;
  last_wall_ = wall;
  if (media_step - wall_step > kMaxJump.count() || media_step < -kMaxJump.count()) {
    // The step (forwards or back) becomes the wall time between the
    // arrivals, and the reference starts again here. Left as it is, a step
    // back would have every later sample dropped as older than the one
    // before, until the media time caught up. (Media time that only lags
    // the wall clock, as after a stall of the network, is kept.)
    const int64_t excess = media_step > wall_step ? RescaleCeil(media_step - wall_step, kNanosPerSecond, time_scale)
                                                  : Rescale(media_step - wall_step, kNanosPerSecond, time_scale);
    offset_ += excess;
    out.dts -= excess;
    out.verdict = Verdict::kJump;
    out.jumped = media_step - wall_step;
    ++jumps_;
    Restart(out.dts, wall);
    return out;
  }
  const int64_t wall_passed = std::max<int64_t>(Nanos(wall - ref_wall_), 0);
  const int64_t ahead = TicksToNanos(out.dts - ref_dts_, time_scale) - wall_passed;
  if (ahead <= kMaxExcess.count() + wall_passed / 100 * kDriftPercent) {
    kept_dts_ = out.dts;
    kept_wall_ = wall;
    dropping_since_.reset();
    return out;
  }
  if (!dropping_since_) dropping_since_ = wall;
  if (sync && Nanos(wall - *dropping_since_) >= kMaxDropping.count()) {
    // The sample follows the last one kept by the wall time between them,
    // and the reference starts again here.
    const int64_t rebased =
        kept_dts_ + Rescale(std::max<int64_t>(Nanos(wall - kept_wall_), 0), kNanosPerSecond, time_scale);
    offset_ += out.dts - rebased;
    out.dts = rebased;
    out.verdict = Verdict::kRebase;
    out.jumped = ahead;
    ++rebased_;
    Restart(out.dts, wall);
    return out;
  }
  ++dropped_;
  out.verdict = Verdict::kDrop;
  return out;
}

}  // namespace brisol::segments
