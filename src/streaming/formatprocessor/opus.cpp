// Opus (RFC 7587): a packet's payload is one Opus packet, taken as it is.
#include "lib/rtp/pcm.h"
#include "streaming/formatprocessor/codecs.h"

namespace brisol::formatprocessor::internal {
namespace {

// There is no depacketiser and so no state between packets: readers may come and go at any packet
// without a fragment being lost.
class OpusProcessor final : public ProcessorBase {
 public:
  explicit OpusProcessor(Settings s) : ProcessorBase(std::move(s)) {}

  Result<unit::UnitPtr> ProcessRTPPacket(const rtp::PacketPtr& pkt, unit::NTPTime ntp, int64_t pts,
                                         bool has_non_rtsp_readers) override {
    auto u = units_.New(pkt, ntp, pts);
    if (auto st = StripPaddingAndCheckSize(*pkt); !st) return Unexpected(std::move(st.error()));
    // Follows the stripping, so the reader's copy of the payload carries no RTP padding.
    if (has_non_rtsp_readers) u->Packets.push_back(pkt->payload);
    return u;
  }

  // Each Opus packet becomes one RTP packet; timestamps advance by each
  // packet's duration.
  Status ProcessUnit(unit::Unit& un) override {
    auto* u = dynamic_cast<unit::Opus*>(&un);
    if (u == nullptr) return Unexpected(WrongUnitError("Opus"));
    if (!encoder_) return Unexpected(NotGeneratingError());
    auto pkts = encoder_->Encode(u->Packets);
    if (!pkts) return Unexpected(std::move(pkts.error()));
    // Shifts the whole batch by one offset, which keeps the spacing the encoder gave the packets.
    OffsetTimestamps(*pkts, u->PTS);
    u->RTPPackets = std::move(*pkts);
    return Ok();
  }

 protected:
  Status Initialize() override {
    // Leaves the encoder empty, which makes ProcessUnit return NotGeneratingError.
    if (!GenerateRTPPackets) return Ok();
    encoder_.emplace(EncoderOptionsFor());
    // A failed draw fails New(), so no generating processor exists without its random start.
    return DrawRandomStart();
  }

 private:
  Units<unit::Opus> units_;
  std::optional<rtp::OpusEncoder> encoder_;
};

}  // namespace

std::unique_ptr<Processor> NewOpus(Settings s) { return std::make_unique<OpusProcessor>(std::move(s)); }

}  // namespace brisol::formatprocessor::internal
