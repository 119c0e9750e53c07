#include "lib/rtp/codec.h"

namespace brisol::rtp {

PacketMaker::PacketMaker(const EncoderOptions& options)
    : payload_type_(options.payload_type),
      ssrc_(options.ssrc ? *options.ssrc : RandomUint32()),
      seq_(options.initial_sequence_number ? *options.initial_sequence_number : static_cast<uint16_t>(RandomUint32())) {
}

PacketPtr PacketMaker::Make(bool marker, uint32_t timestamp, Bytes payload) {
  auto pkt = std::make_shared<Packet>();
  pkt->header.marker = marker;
  pkt->header.payload_type = payload_type_;
  pkt->header.sequence_number = seq_++;
  pkt->header.timestamp = timestamp;
  pkt->header.ssrc = ssrc_;
  pkt->payload = std::move(payload);
  return pkt;
}

}  // namespace brisol::rtp
