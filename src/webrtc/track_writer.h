// Track writers: turn the media units of a stream into the RTP packets of
// one WebRTC track. H.264 and H.265 are re-packetised from access units
// (1200-byte payloads, started at the first key frame, parameter sets in
// front of every key frame, timestamps from the unit's presentation time
// plus a random start); Opus and G.711 pass the stream's own packets on.
// A video track may start with the stream's kept group of pictures, sent at
// once with its timestamps squeezed just below the newest one's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "lib/rtc/peer_connection.h"
#include "lib/rtp/format.h"
#include "lib/rtp/packet.h"
#include "streaming/unit/unit.h"

namespace brisol::webrtc {

// A media format no WebRTC track of the hub can carry.
inline constexpr ErrorKind kErrUnsupportedFormat{"unsupported format for WebRTC"};

// Thread: Attach while its peer is built, StartWithGroup before its units come; PacketsFor and Write on the peer's
// stream reader task.
class TrackWriter {
 public:
  // The writer of one stream format, for a medium of type `media_type`
  // ("video", "audio"); "unsupported format for WebRTC: <codec>" for any
  // format but H.264, H.265, Opus and G.711.
  static Result<std::unique_ptr<TrackWriter>> New(const rtp::FormatPtr& format, const std::string& media_type);
  ~TrackWriter();

  // How the track is announced to the peer connection.
  const rtc::TrackInit& Init() const { return init_; }
  void Attach(std::shared_ptr<rtc::LocalTrack> track) { track_ = std::move(track); }

  // Whether the track is fed from `format`.
  bool Writes(const rtp::Format& format) const { return format_.get() == &format; }
  // The track starts with `group`, the stream's kept units since its last
  // key picture, which come first: they go out at once, stamped a
  // millisecond apart up to the newest one's own time, so that a viewer's
  // jitter buffer does not play them at their own pace and lag behind by
  // that much; the live units keep their times.
  void StartWithGroup(const std::vector<unit::UnitPtr>& group);

  // The packets of one unit (none before the first key frame of a
  // re-packetised track).
  Result<std::vector<rtp::PacketPtr>> PacketsFor(const unit::Unit& u);
  // Sends them; a closed track is not an error.
  Status Write(const unit::UnitPtr& u);

  uint32_t RandomStart() const { return random_start_; }

  class Encoder;

 private:
  TrackWriter() = default;

  rtc::TrackInit init_;
  rtp::FormatPtr format_;
  std::unique_ptr<Encoder> encode_;
  uint32_t random_start_ = 0;
  bool got_keyframe_ = false;
  // The units of the group still to come, and its newest presentation time.
  size_t group_left_ = 0;
  int64_t group_newest_pts_ = 0;
  std::shared_ptr<rtc::LocalTrack> track_;
};

}  // namespace brisol::webrtc
