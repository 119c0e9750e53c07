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

// Which depacketiser outcomes leave the unit without payload instead of
// failing the packet.
enum class Benign { kNone, kMorePacketsNeeded, kBoth };
bool IsBenign(Benign policy, const Error& err);

// A processor whose depacketiser output becomes the unit's payload field as
// it is. `Traits` names the unit record, the depacketiser and packetiser,
// which outcomes are benign, how both are made from the format and which
// field holds the payload.
template <typename Traits>
class DepacketisingProcessor final : public ProcessorBase {
 public:
  explicit DepacketisingProcessor(Settings s) : ProcessorBase(std::move(s)) {}

  Result<unit::UnitPtr> ProcessRTPPacket(const rtp::PacketPtr& pkt, unit::NTPTime ntp, int64_t pts,
                                         bool has_non_rtsp_readers) override {
    auto u = units_.New(pkt, ntp, pts);
    if (auto st = StripPaddingAndCheckSize(*pkt); !st) return Unexpected(std::move(st.error()));
    if (!has_non_rtsp_readers && !decoder_) return u;
    if (!decoder_) decoder_.emplace(Traits::MakeDecoder(*Format));
    auto out = decoder_->Decode(*pkt);
    if (!out) {
      if (IsBenign(Traits::kBenign, out.error())) return u;
      return Unexpected(std::move(out.error()));
    }
    Traits::Payload(*u) = std::move(*out);
    return u;
  }

  Status ProcessUnit(unit::Unit& un) override {
    auto* u = dynamic_cast<typename Traits::Unit*>(&un);
    if (u == nullptr) return Unexpected(WrongUnitError(Traits::kCodec));
    if (!encoder_) return Unexpected(NotGeneratingError());
    auto pkts = encoder_->Encode(Traits::Payload(*u));
    if (!pkts) return Unexpected(std::move(pkts.error()));
    OffsetTimestamps(*pkts, u->PTS);
    u->RTPPackets = std::move(*pkts);
    return Ok();
  }

 protected:
  Status Initialize() override {
    if (!GenerateRTPPackets) return Ok();
    encoder_.emplace(Traits::MakeEncoder(*Format, EncoderOptionsFor()));
    return DrawRandomStart();
  }

 private:
  Units<typename Traits::Unit> units_;
  std::optional<typename Traits::Decoder> decoder_;
  std::optional<typename Traits::Encoder> encoder_;
};

std::unique_ptr<Processor> NewAC3(Settings s);
std::unique_ptr<Processor> NewAV1(Settings s);
std::unique_ptr<Processor> NewG711(Settings s);
std::unique_ptr<Processor> NewGeneric(Settings s);
std::unique_ptr<Processor> NewH264(Settings s);
std::unique_ptr<Processor> NewH265(Settings s);
std::unique_ptr<Processor> NewLPCM(Settings s);
std::unique_ptr<Processor> NewMJPEG(Settings s);
std::unique_ptr<Processor> NewMPEG1Audio(Settings s);
std::unique_ptr<Processor> NewMPEG1Video(Settings s);
std::unique_ptr<Processor> NewMPEG4Audio(Settings s);
std::unique_ptr<Processor> NewMPEG4Video(Settings s);
std::unique_ptr<Processor> NewOpus(Settings s);
std::unique_ptr<Processor> NewVP8(Settings s);
std::unique_ptr<Processor> NewVP9(Settings s);

}  // namespace brisol::formatprocessor::internal
