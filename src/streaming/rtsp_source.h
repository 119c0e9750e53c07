// Connecting an RTSP client session to a Stream: every RTP packet of the
// session is written into the stream with its presentation time from the
// session and the current wall-clock time.
//
//   streaming::BindRTSPSource(client, desc.medias, stream);   // before Play()
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "lib/rtsp/client.h"
#include "streaming/stream.h"

namespace brisol::streaming {

// What BindRTSPSource needs of a packet source; rtsp::Client offers it.
// Thread: implementations take callbacks before the source starts and call them on its loop.
class RTSPSource {
 public:
  virtual ~RTSPSource() = default;
  // Registers the callback of one format's RTP packets.
  virtual void OnPacketRTP(const rtsp::MediaPtr& media, const rtp::FormatPtr& format, rtsp::PacketCallback cb) = 0;
  // The packet's presentation time in ticks of its format's clock, or none.
  virtual std::optional<int64_t> PacketPTS2(const rtsp::Media& media, const rtp::Packet& pkt) = 0;
};

// For every format of `medias`, registers a callback with the source that
// writes the format's packets into `stream`. A packet without a
// presentation time is dropped. The source must outlive its callbacks; the
// callbacks keep the stream alive.
void BindRTSPSource(RTSPSource& source, const std::vector<rtsp::MediaPtr>& medias,
                    const std::shared_ptr<Stream>& stream);
void BindRTSPSource(rtsp::Client& client, const std::vector<rtsp::MediaPtr>& medias,
                    const std::shared_ptr<Stream>& stream);

}  // namespace brisol::streaming
