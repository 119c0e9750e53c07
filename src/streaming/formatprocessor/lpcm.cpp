// Linear PCM: the raw samples of the packet; any decoding error fails the
// packet.
#include "lib/rtp/pcm.h"
#include "streaming/formatprocessor/codecs.h"

namespace brisol::formatprocessor::internal {
namespace {

struct Traits {
  using Unit = unit::LPCM;
  using Decoder = rtp::LPCMDecoder;
  using Encoder = rtp::LPCMEncoder;
  static constexpr const char* kCodec = "LPCM";
  static constexpr Benign kBenign = Benign::kNone;
  // The cast is unchecked: it relies on New() picking this processor for kind kLPCM alone.
  static Decoder MakeDecoder(const rtp::Format& format) {
    const auto& f = static_cast<const rtp::LPCMFormat&>(format);
    return Decoder(f.bit_depth, f.channel_count);
  }
  // Reads the same bit depth and channel count as the decoder, so samples taken out of packets and
  // samples put into them share one layout.
  static Encoder MakeEncoder(const rtp::Format& format, const rtp::EncoderOptions& options) {
    const auto& f = static_cast<const rtp::LPCMFormat&>(format);
    return Encoder(options, f.bit_depth, f.channel_count);
  }
  // Hands out a reference, so a caller can fill or read the unit's samples in place.
  static auto& Payload(Unit& u) { return u.Samples; }
};

}  // namespace

std::unique_ptr<Processor> NewLPCM(Settings s) {
  return std::make_unique<DepacketisingProcessor<Traits>>(std::move(s));
}

}  // namespace brisol::formatprocessor::internal
