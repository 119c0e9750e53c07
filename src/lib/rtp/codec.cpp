/*
 * Numbers outgoing packets and rejoins frames cut over several incoming ones. For reassembly, each
 * packet goes through Start or Add and then End, which records the sequence number the next Add
 * must match. Leaving out End would make that Add compare against a stale number.
 */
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
  // Wraps from 65535 to 0, as RTP sequence numbers do.
  pkt->header.sequence_number = seq_++;
  pkt->header.timestamp = timestamp;
  pkt->header.ssrc = ssrc_;
  pkt->payload = std::move(payload);
  return pkt;
}

void FrameAssembly::Start(const Packet& pkt, size_t skip) {
  // skip must not exceed the payload size. Assigning also replaces an earlier frame, finished or
  // not.
  frame_.assign(pkt.payload.begin() + static_cast<ptrdiff_t>(skip), pkt.payload.end());
  started_ = true;
}

Status FrameAssembly::Add(const Packet& pkt, size_t skip) {
  if (!started_) return Unexpected(kErrNonStartingPacketAndNoPrevious);
  if (pkt.header.sequence_number != next_seq_) {
    started_ = false;
    return Unexpected(Error("discarded frame since a RTP packet is missing"));
  }
  if (frame_.size() + pkt.payload.size() > kMaxUnitSize) {
    started_ = false;
    return Unexpected(Error("frame is too big"));
  }
  frame_.insert(frame_.end(), pkt.payload.begin() + static_cast<ptrdiff_t>(skip), pkt.payload.end());
  return Ok();
}

Result<Bytes> FrameAssembly::End(const Packet& pkt, bool empty_ok) {
  next_seq_ = static_cast<uint16_t>(pkt.header.sequence_number + 1);
  if (!pkt.header.marker) return Unexpected(kErrMorePacketsNeeded);
  // Closed before the empty check, so either outcome needs a new Start.
  started_ = false;
  if (frame_.empty() && !empty_ok) return Unexpected(Error("empty frame"));
  return std::move(frame_);
}

}  // namespace brisol::rtp
