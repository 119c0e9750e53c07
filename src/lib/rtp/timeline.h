// Presentation times of received packets: each format's 32-bit RTP
// timestamps are unwrapped into a signed 64-bit count of its clock, and all
// formats of a session share one origin (the arrival of the session's first
// usable packet), so that audio and video line up.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "lib/rtp/format.h"

namespace brisol::rtp {

// Thread: its session's reader, one packet at a time.
class Timeline {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Per-format state; one per format of the session.
  class Track {
   private:
    friend class Timeline;
    bool started_ = false;
    uint32_t last_ts_ = 0;
    int64_t pts_ = 0;
  };

  // The packet's presentation time in ticks of the format's clock; none
  // until the format's first packet whose presentation time equals its
  // decoding time (the packets before it cannot be decoded anyway).
  // Not thread-safe: a session's packets arrive on one thread.
  std::optional<int64_t> Decode(Track& track, const Format& format, const Packet& pkt, TimePoint received);

 private:
  std::optional<TimePoint> origin_;
};

}  // namespace brisol::rtp
