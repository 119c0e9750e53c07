/*
 * Routes a session's RTP packets into a Stream; one template serves both kinds of source because
 * the overloaded PTSOf hides their differently named timestamp calls.
 */
#include "streaming/rtsp_source.h"

#include <chrono>

namespace brisol::streaming {

namespace {

std::optional<int64_t> PTSOf(RTSPSource& source, const rtsp::Media& media, const rtp::Packet& pkt) {
  return source.PacketPTS2(media, pkt);
}
std::optional<int64_t> PTSOf(rtsp::Client& client, const rtsp::Media& media, const rtp::Packet& pkt) {
  return client.PacketPTS(media, pkt);
}

template <typename Source>
void Bind(Source& source, const std::vector<rtsp::MediaPtr>& medias, const std::shared_ptr<Stream>& stream) {
  for (const auto& media : medias) {
    for (const auto& format : media->formats) {
      // The callback holds its own copies of the media, format and stream pointers, as
      // WriteRTPPacket finds the format by object address. `src` is a bare pointer and keeps
      // nothing alive, so it is valid only while the source exists.
      source.OnPacketRTP(media, format, [src = &source, media, format, stream](const rtp::PacketPtr& pkt) {
        auto pts = PTSOf(*src, *media, *pkt);
        if (!pts) return;
        // The sender's absolute time is never used: units are stamped on
        // arrival.
        stream->WriteRTPPacket(*media, *format, pkt, std::chrono::system_clock::now(), *pts);
      });
    }
  }
}

}  // namespace

void BindRTSPSource(RTSPSource& source, const std::vector<rtsp::MediaPtr>& medias,
                    const std::shared_ptr<Stream>& stream) {
  Bind(source, medias, stream);
}

void BindRTSPSource(rtsp::Client& client, const std::vector<rtsp::MediaPtr>& medias,
                    const std::shared_ptr<Stream>& stream) {
  Bind(client, medias, stream);
}

}  // namespace brisol::streaming
