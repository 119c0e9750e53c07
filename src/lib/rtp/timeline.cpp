#include "lib/rtp/timeline.h"

namespace brisol::rtp {

std::optional<int64_t> Timeline::Decode(Track& track, const Format& format, const Packet& pkt, TimePoint received) {
  if (!track.started_) {
    if (!format.PTSEqualsDTS(pkt)) return std::nullopt;
    track.started_ = true;
    track.last_ts_ = pkt.header.timestamp;
    if (!origin_) {
      origin_ = received;
      track.pts_ = 0;
    } else {
      auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(received - *origin_).count();
      track.pts_ = static_cast<int64_t>(static_cast<__int128>(elapsed) * format.ClockRate() / 1'000'000'000);
    }
    return track.pts_;
  }
  // The difference read as signed 32 bits: wrap-around continues smoothly
  // and a slightly earlier (reordered) timestamp steps back.
  track.pts_ += static_cast<int32_t>(pkt.header.timestamp - track.last_ts_);
  track.last_ts_ = pkt.header.timestamp;
  return track.pts_;
}

}  // namespace brisol::rtp
