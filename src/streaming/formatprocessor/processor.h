// Format processors: one per format of a stream. For every RTP packet
// written into the stream the format's processor builds a media unit,
// keeps the format's codec parameters current from what passes by, strips
// padding, guards the relay's packet size and, while the format has
// readers, depacketises the packet into the codec's natural unit.
//
//   auto proc = formatprocessor::New(1472, format, false);   // Result<unique_ptr<Processor>>
//   auto u = (*proc)->ProcessRTPPacket(pkt, ntp, pts, has_readers);
//
// H.264 and H.265 packets that are too big for the relay are re-packetised
// into smaller ones that continue the camera's SSRC and sequence numbers;
// over-sized packets of every other codec are refused. A processor holds no
// lock: it is driven by one writing task at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/error.h"
#include "lib/rtp/format.h"
#include "lib/rtp/packet.h"
#include "streaming/unit/unit.h"

namespace brisol::formatprocessor {

// Thread: its format's writer, one task at a time (the stream's write rule).
class Processor {
 public:
  virtual ~Processor();

  // The unit of one packet with its wall-clock time and its presentation
  // time in ticks of the format's clock. `has_non_rtsp_readers` is true when
  // the format has at least one reader besides the relay mirror; only then
  // (and from then on) are packets depacketised. The packet's padding is
  // removed in place. Errors: an over-sized packet ("payload size (N) is
  // greater than maximum allowed (M)") or a malformed one.
  virtual Result<unit::UnitPtr> ProcessRTPPacket(const rtp::PacketPtr& pkt, unit::NTPTime ntp, int64_t pts,
                                                 bool has_non_rtsp_readers) = 0;

  // Packetises a unit that was made without RTP packets into new packets
  // (its RTPPackets), timestamped with its PTS plus a random start. Only a
  // processor made with RTP generation on can do it.
  virtual Status ProcessUnit(unit::Unit& u) = 0;

 protected:
  friend Result<std::unique_ptr<Processor>> New(size_t udp_max_payload_size, rtp::FormatPtr format,
                                                bool generate_rtp_packets);
  // Prepares the processor (the packetiser when generating RTP packets).
  virtual Status Initialize() = 0;
};

// The processor of a format, chosen by the format's kind: AV1, MPEG-1/2
// audio, AC-3, G.711, H.265, H.264, MPEG-4 audio (RFC 3640), VP9, LPCM,
// MPEG-1/2 video, Opus, VP8, MPEG-4 video and Motion JPEG each have their
// own; any other kind gets the generic one, which only passes packets on.
// `udp_max_payload_size` is the largest marshalled packet let through.
// Fails with the error of the processor's preparation.
Result<std::unique_ptr<Processor>> New(size_t udp_max_payload_size, rtp::FormatPtr format, bool generate_rtp_packets);

// Four bytes from the secure random source, read as a big-endian number.
Result<uint32_t> RandUint32();

}  // namespace brisol::formatprocessor
