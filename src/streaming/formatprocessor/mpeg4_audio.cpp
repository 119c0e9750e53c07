// MPEG-4 audio as RFC 3640 carries it: the access units of a packet, read
// with the AU header lengths of the session description.
#include "lib/rtp/mpeg4.h"
#include "streaming/formatprocessor/codecs.h"

namespace brisol::formatprocessor::internal {
namespace {

rtp::MPEG4AudioHeaderLengths Lengths(const rtp::Format& format) {
  const auto& f = static_cast<const rtp::MPEG4AudioFormat&>(format);
  return {.size_length = f.size_length, .index_length = f.index_length, .index_delta_length = f.index_delta_length};
}

struct Traits {
  using Unit = unit::MPEG4Audio;
  using Decoder = rtp::MPEG4AudioDecoder;
  using Encoder = rtp::MPEG4AudioEncoder;
  static constexpr const char* kCodec = "MPEG4Audio";
  static constexpr Benign kBenign = Benign::kMorePacketsNeeded;
  static Decoder MakeDecoder(const rtp::Format& format) { return Decoder(Lengths(format)); }
  static Encoder MakeEncoder(const rtp::Format& format, const rtp::EncoderOptions& options) {
    return Encoder(options, Lengths(format));
  }
  static auto& Payload(Unit& u) { return u.AUs; }
};

}  // namespace

std::unique_ptr<Processor> NewMPEG4Audio(Settings s) {
  return std::make_unique<DepacketisingProcessor<Traits>>(std::move(s));
}

}  // namespace brisol::formatprocessor::internal
