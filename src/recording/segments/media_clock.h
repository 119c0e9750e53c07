// MediaClock: keeps one track's media time from running ahead of the wall
// clock without bound. A broken or hostile camera can stamp its units hours
// apart while they arrive a frame apart; recorded as they are, they would
// make files of hours of media (or a file at every key frame) and fill the
// disk. Internal to the segment recorder.
//
//   MediaClock clock;
//   auto c = clock.Check(sample.dts, sample.ntp, time_scale, !sample.IsNonSyncSample);
//   if (c.verdict == MediaClock::Verdict::kDrop) ...;   // too far ahead
//   sample.dts = c.dts;                                  // re-based
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "streaming/unit/unit.h"

namespace brisol::segments {

// Thread: its track's, the reader's deliveries.
class MediaClock {
 public:
  // One step of media time that is this much longer than the wall time
  // between the two arrivals, or that goes back this much, is a jump.
  static constexpr std::chrono::nanoseconds kMaxJump = std::chrono::seconds(2);
  // How far media time may run ahead of the wall clock (since the first
  // sample or the last jump) before samples are dropped: this much, plus 1%
  // of the wall time passed, for cameras whose clock runs a little fast.
  static constexpr std::chrono::nanoseconds kMaxExcess = std::chrono::seconds(10);
  static constexpr int64_t kDriftPercent = 1;
  // How long samples are dropped for running ahead before the clock gives
  // up on the media time: at the next sync sample it follows the wall clock
  // again. A burst of samples stamped far apart would otherwise stop the
  // recording until the drift allowance caught up (days).
  static constexpr std::chrono::nanoseconds kMaxDropping = std::chrono::seconds(3);

  enum class Verdict {
    kKeep,    // as it came (less earlier jumps)
    kJump,    // after a jump: re-based to follow the wall clock
    kRebase,  // after kMaxDropping of drops: re-based to follow the wall clock
    kDrop,    // too far ahead of the wall clock
  };
  struct Checked {
    Verdict verdict = Verdict::kKeep;
    int64_t dts = 0;  // re-based decode time, track ticks
    // For kJump: how far ahead of the wall clock the step went (negative:
    // back); for kRebase: how far ahead media time ran; ns.
    int64_t jumped = 0;
  };

  // `dts` in ticks of `time_scale`; `wall` the sample's arrival time; `sync`
  // whether decoding can start at the sample (a key frame, any audio
  // sample).
  Checked Check(int64_t dts, unit::NTPTime wall, int64_t time_scale, bool sync);
  uint64_t Dropped() const { return dropped_; }
  uint64_t Jumps() const { return jumps_; }
  uint64_t Rebased() const { return rebased_; }

 private:
  // The reference (and the last sample kept) starts again at a sample.
  void Restart(int64_t dts, unit::NTPTime wall);

  int64_t offset_ = 0;               // ticks taken off every decode time
  std::optional<int64_t> last_dts_;  // ticks, as it came
  unit::NTPTime last_wall_{};
  int64_t ref_dts_ = 0;  // re-based ticks at the reference
  unit::NTPTime ref_wall_{};
  int64_t kept_dts_ = 0;  // re-based ticks of the last sample kept
  unit::NTPTime kept_wall_{};
  std::optional<unit::NTPTime> dropping_since_;  // the first drop since the last sample kept
  uint64_t dropped_ = 0;
  uint64_t jumps_ = 0;
  uint64_t rebased_ = 0;
};

}  // namespace brisol::segments
