/*
 * Builds the processor that fits a format's kind and holds the helpers that processors share.
 * New() moves the settings into one maker and returns the result only after Initialize() succeeds.
 * For incoming packets, the helpers strip padding and enforce the size limit. For generated ones,
 * Initialize() sets up an encoder and draws a random start, which OffsetTimestamps later adds to
 * the packets' timestamps, so the draw has to come first.
 */
#include "streaming/formatprocessor/processor.h"

#include "lib/rtp/packet.h"
#include "streaming/formatprocessor/codecs.h"

namespace brisol::formatprocessor {

Processor::~Processor() = default;

Result<std::unique_ptr<Processor>> New(size_t udp_max_payload_size, rtp::FormatPtr format, bool generate_rtp_packets) {
  if (!format) return Unexpected(Error("format is missing"));
  // Read before the next line moves the format away and leaves the pointer unusable.
  const rtp::FormatKind kind = format->Kind();
  internal::Settings s{udp_max_payload_size, std::move(format), generate_rtp_packets};
  std::unique_ptr<Processor> proc;
  switch (kind) {
    case rtp::FormatKind::kAV1:
      proc = internal::NewAV1(std::move(s));
      break;
    case rtp::FormatKind::kMPEG1Audio:
      proc = internal::NewMPEG1Audio(std::move(s));
      break;
    case rtp::FormatKind::kAC3:
      proc = internal::NewAC3(std::move(s));
      break;
    case rtp::FormatKind::kG711:
      proc = internal::NewG711(std::move(s));
      break;
    case rtp::FormatKind::kH265:
      proc = internal::NewH265(std::move(s));
      break;
    case rtp::FormatKind::kH264:
      proc = internal::NewH264(std::move(s));
      break;
    case rtp::FormatKind::kMPEG4Audio:
      proc = internal::NewMPEG4Audio(std::move(s));
      break;
    case rtp::FormatKind::kVP9:
      proc = internal::NewVP9(std::move(s));
      break;
    case rtp::FormatKind::kLPCM:
      proc = internal::NewLPCM(std::move(s));
      break;
    case rtp::FormatKind::kMPEG1Video:
      proc = internal::NewMPEG1Video(std::move(s));
      break;
    case rtp::FormatKind::kOpus:
      proc = internal::NewOpus(std::move(s));
      break;
    case rtp::FormatKind::kVP8:
      proc = internal::NewVP8(std::move(s));
      break;
    case rtp::FormatKind::kMPEG4Video:
      proc = internal::NewMPEG4Video(std::move(s));
      break;
    case rtp::FormatKind::kMJPEG:
      proc = internal::NewMJPEG(std::move(s));
      break;
    default:
      proc = internal::NewGeneric(std::move(s));
      break;
  }
  // On failure the half-prepared processor is destroyed here and the caller sees only the error.
  if (auto st = proc->Initialize(); !st) return Unexpected(std::move(st.error()));
  return proc;
}

Result<uint32_t> RandUint32() { return rtp::RandomUint32(); }

namespace internal {

rtp::EncoderOptions ProcessorBase::EncoderOptionsFor(std::optional<uint32_t> ssrc,
                                                     std::optional<uint16_t> initial_sequence_number) const {
  // The fixed RTP header, without extensions or CSRC entries. A limit of 1472 leaves 1460 bytes of
  // payload; a limit of 12 or less gives 0 instead of wrapping around to a huge size.
  constexpr size_t kRTPHeaderSize = 12;
  return rtp::EncoderOptions{
      .payload_type = Format->PayloadType(),
      .ssrc = ssrc,
      .initial_sequence_number = initial_sequence_number,
      .payload_max_size = UDPMaxPayloadSize > kRTPHeaderSize ? UDPMaxPayloadSize - kRTPHeaderSize : 0,
  };
}

Status ProcessorBase::StripPaddingAndCheckSize(rtp::Packet& pkt) const {
  // Stripping comes first so that padding does not count towards the limit. A packet exactly at
  // the limit passes: with 1472, a size of 1473 is the first refused.
  StripPadding(pkt);
  const size_t size = pkt.MarshalSize();
  if (size > UDPMaxPayloadSize) {
    return Unexpected(Errorf("payload size ({}) is greater than maximum allowed ({})", size, UDPMaxPayloadSize));
  }
  return Ok();
}

Status ProcessorBase::DrawRandomStart() {
  auto r = RandUint32();
  if (!r) return Unexpected(std::move(r.error()));
  random_start_ = *r;
  return Ok();
}

void ProcessorBase::OffsetTimestamps(std::vector<rtp::PacketPtr>& pkts, int64_t pts) const {
  // Unsigned arithmetic wraps modulo 2^32, as RTP timestamps do, so negative or very large times
  // are fine: a PTS of -1 with a random start of 10 gives an offset of 9.
  const uint32_t offset = static_cast<uint32_t>(static_cast<uint64_t>(pts)) + random_start_;
  for (auto& p : pkts) p->header.timestamp += offset;
}

Error NotGeneratingError() { return Error("the processor does not generate RTP packets"); }

Error WrongUnitError(const char* codec) { return Errorf("the unit is not a {} unit", codec); }

}  // namespace internal
}  // namespace brisol::formatprocessor
