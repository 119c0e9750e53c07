// AV1: the OBUs of one temporal unit.
#include "lib/rtp/av1.h"
#include "streaming/formatprocessor/codecs.h"

namespace brisol::formatprocessor::internal {
namespace {

// Ties the AV1 unit, decoder and encoder to the DepacketisingProcessor template, and NewAV1 hands
// out the result as a plain Processor.
struct Traits {
  using Unit = unit::AV1;
  using Decoder = rtp::AV1Decoder;
  using Encoder = rtp::AV1Encoder;
  static constexpr const char* kCodec = "AV1";
  static constexpr Benign kBenign = Benign::kBoth;
  static Decoder MakeDecoder(const rtp::Format& format) {
    (void)format;
    // The decoder starts from its defaults, as nothing is taken from the format.
    return {};
  }
  static Encoder MakeEncoder(const rtp::Format& format, const rtp::EncoderOptions& options) {
    (void)format;
    return Encoder(options);
  }
  // The reference lets the caller fill or replace the OBUs inside the unit.
  static auto& Payload(Unit& u) { return u.TU; }
};

}  // namespace

std::unique_ptr<Processor> NewAV1(Settings s) { return std::make_unique<DepacketisingProcessor<Traits>>(std::move(s)); }

}  // namespace brisol::formatprocessor::internal
