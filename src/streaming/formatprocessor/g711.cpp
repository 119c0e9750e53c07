// G.711: the code bytes go to Samples unchanged, 8 bits a sample; any
// decoding error fails the packet.
#include "lib/rtp/pcm.h"
#include "streaming/formatprocessor/codecs.h"

namespace brisol::formatprocessor::internal {
namespace {

struct Traits {
  using Unit = unit::G711;
  using Decoder = rtp::LPCMDecoder;
  using Encoder = rtp::LPCMEncoder;
  static constexpr const char* kCodec = "G711";
  static constexpr Benign kBenign = Benign::kNone;
  static Decoder MakeDecoder(const rtp::Format& format) {
    return Decoder(8, static_cast<const rtp::G711Format&>(format).channel_count);
  }
  static Encoder MakeEncoder(const rtp::Format& format, const rtp::EncoderOptions& options) {
    return Encoder(options, 8, static_cast<const rtp::G711Format&>(format).channel_count);
  }
  static auto& Payload(Unit& u) { return u.Samples; }
};

}  // namespace

std::unique_ptr<Processor> NewG711(Settings s) {
  return std::make_unique<DepacketisingProcessor<Traits>>(std::move(s));
}

}  // namespace brisol::formatprocessor::internal
