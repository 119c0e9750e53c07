// VP9: one frame.
#include "lib/rtp/vpx.h"
#include "streaming/formatprocessor/codecs.h"

namespace brisol::formatprocessor::internal {
namespace {

// Adapts the shared DepacketisingProcessor template to VP9; the choices that differ per codec are
// all made here.
struct Traits {
  using Unit = unit::VP9;
  using Decoder = rtp::VP9Decoder;
  using Encoder = rtp::VP9Encoder;
  static constexpr const char* kCodec = "VP9";
  static constexpr Benign kBenign = Benign::kBoth;
  static Decoder MakeDecoder(const rtp::Format& format) {
    (void)format;
    return {};
  }
  // Only the options shape the encoder; the format is accepted but not read.
  static Encoder MakeEncoder(const rtp::Format& format, const rtp::EncoderOptions& options) {
    (void)format;
    return Encoder(options);
  }
  // The reference lets the caller reach the Frame inside the unit without copying it.
  static auto& Payload(Unit& u) { return u.Frame; }
};

}  // namespace

std::unique_ptr<Processor> NewVP9(Settings s) { return std::make_unique<DepacketisingProcessor<Traits>>(std::move(s)); }

}  // namespace brisol::formatprocessor::internal
