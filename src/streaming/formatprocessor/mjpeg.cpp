// Motion JPEG (RFC 2435): one JPEG image per frame.
#include "lib/rtp/mjpeg.h"
#include "streaming/formatprocessor/codecs.h"

namespace brisol::formatprocessor::internal {
namespace {

struct Traits {
  using Unit = unit::MJPEG;
  using Decoder = rtp::MJPEGDecoder;
  using Encoder = rtp::MJPEGEncoder;
  static constexpr const char* kCodec = "MJPEG";
  // An image can span many packets, so an unfinished image, or a fragment whose start was missed,
  // counts as a normal outcome and not as a packet error.
  static constexpr Benign kBenign = Benign::kBoth;
  static Decoder MakeDecoder(const rtp::Format& format) {
    (void)format;
    // Nothing is read from the format; the empty braces work only while the decoder can be made
    // without arguments.
    return {};
  }
  static Encoder MakeEncoder(const rtp::Format& format, const rtp::EncoderOptions& options) {
    (void)format;
    return Encoder(options);
  }
  static auto& Payload(Unit& u) { return u.Frame; }
};

}  // namespace

std::unique_ptr<Processor> NewMJPEG(Settings s) {
  return std::make_unique<DepacketisingProcessor<Traits>>(std::move(s));
}

}  // namespace brisol::formatprocessor::internal
