// What the codec processors share; not for use outside this package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "lib/rtp/codec.h"
#include "lib/rtp/format.h"
#include "streaming/formatprocessor/processor.h"
#include "streaming/formatprocessor/unit_pool.h"
#include "streaming/unit/unit.h"

namespace brisol::formatprocessor::internal {

// The three settings every processor copies from New().
struct Settings {
  size_t UDPMaxPayloadSize = 0;
  rtp::FormatPtr Format;
  bool GenerateRTPPackets = false;
};

// Thread: its format's writer, one task at a time (the stream's write rule).
class ProcessorBase : public Processor {
 protected:
  explicit ProcessorBase(Settings s)
      : UDPMaxPayloadSize(s.UDPMaxPayloadSize), Format(std::move(s.Format)), GenerateRTPPackets(s.GenerateRTPPackets) {}

  // Options of a packetiser: the format's payload type, the payload limit
  // left by the RTP header, and the SSRC and first sequence number to
  // continue (random when absent).
  rtp::EncoderOptions EncoderOptionsFor(std::optional<uint32_t> ssrc = std::nullopt,
                                        std::optional<uint16_t> initial_sequence_number = std::nullopt) const;
  // Clears the padding of `pkt` and refuses it when it is still bigger than
  // UDPMaxPayloadSize.
  Status StripPaddingAndCheckSize(rtp::Packet& pkt) const;
  // Draws the random start of generated timestamps (at Initialize).
  Status DrawRandomStart();
  // Generated packets carry the unit's PTS plus the random start on top of
  // the packetiser's own (relative) timestamps.
  void OffsetTimestamps(std::vector<rtp::PacketPtr>& pkts, int64_t pts) const;

  const size_t UDPMaxPayloadSize;
  const rtp::FormatPtr Format;
  const bool GenerateRTPPackets;

 private:
  uint32_t random_start_ = 0;
};

// Removes the packet's padding in place, so every consumer sees it
// unpadded.
inline void StripPadding(rtp::Packet& pkt) {
  pkt.header.padding = false;
  pkt.padding_size = 0;
}

// The errors of ProcessUnit on a processor that cannot packetise the unit.
Error NotGeneratingError();
Error WrongUnitError(const char* codec);

// The processors with logic of their own (generic.cpp, h26x.cpp,
// mpeg4_video.cpp).
std::unique_ptr<Processor> NewGeneric(Settings s);
std::unique_ptr<Processor> NewH264(Settings s);
std::unique_ptr<Processor> NewH265(Settings s);
std::unique_ptr<Processor> NewMPEG4Video(Settings s);

// The codecs of the table in simple_codecs.cpp.
std::unique_ptr<Processor> NewAC3(Settings s);
std::unique_ptr<Processor> NewAV1(Settings s);
std::unique_ptr<Processor> NewG711(Settings s);
std::unique_ptr<Processor> NewLPCM(Settings s);
std::unique_ptr<Processor> NewMJPEG(Settings s);
std::unique_ptr<Processor> NewMPEG1Audio(Settings s);
std::unique_ptr<Processor> NewMPEG1Video(Settings s);
std::unique_ptr<Processor> NewMPEG4Audio(Settings s);
std::unique_ptr<Processor> NewOpus(Settings s);
std::unique_ptr<Processor> NewVP8(Settings s);
std::unique_ptr<Processor> NewVP9(Settings s);

}  // namespace brisol::formatprocessor::internal
