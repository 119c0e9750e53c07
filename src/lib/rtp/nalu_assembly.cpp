/*
 * Collects whole NAL units in one buffer and the fragments of a single unit in another. The two
 * are independent: a finished unit is returned to the caller, who passes it to Append() to make it
 * part of the access unit.
 */
#include "lib/rtp/nalu_assembly.h"

namespace brisol::rtp {

Status NALUAssembly::Append(Bytes nalu) {
  if (frame_.size() >= kMaxNALUsPerAccessUnit || frame_size_ + nalu.size() > kMaxUnitSize) {
    DropAccessUnit();
    return Unexpected(Error("access unit is too big"));
  }
  frame_size_ += nalu.size();
  frame_.push_back(std::move(nalu));
  return Ok();
}

std::vector<Bytes> NALUAssembly::TakeAccessUnit() {
  std::vector<Bytes> au = std::move(frame_);
  // Also resets the byte count, which must match `frame_` for the limit in Append() to hold.
  DropAccessUnit();
  return au;
}

void NALUAssembly::DropAccessUnit() {
  frame_.clear();
  frame_size_ = 0;
}

void NALUAssembly::StartFragments(const Packet& pkt, std::span<const uint8_t> header, std::span<const uint8_t> data) {
  fragments_.assign(header.begin(), header.end());
  fragments_.insert(fragments_.end(), data.begin(), data.end());
  fragmenting_ = true;
  next_seq_ = static_cast<uint16_t>(pkt.header.sequence_number + 1);
}

// `header_size` must not exceed the payload size. Any gap in the sequence numbers abandons the
// unit, and later fragments are refused until StartFragments() is called again.
Result<Bytes> NALUAssembly::ContinueFragments(const Packet& pkt, size_t header_size, bool end) {
  const Bytes& p = pkt.payload;
  if (!fragmenting_) return Unexpected(kErrNonStartingPacketAndNoPrevious);
  if (pkt.header.sequence_number != next_seq_) {
    ResetFragments();
    return Unexpected(Error("discarded frame since a RTP packet is missing"));
  }
  if (fragments_.size() + p.size() > kMaxUnitSize) {
    ResetFragments();
    return Unexpected(Error("NAL unit is too big"));
  }
  fragments_.insert(fragments_.end(), p.begin() + static_cast<ptrdiff_t>(header_size), p.end());
  next_seq_++;
  if (!end) return Unexpected(kErrMorePacketsNeeded);
  // Copied out so that the fragment buffer keeps its capacity: growing a
  // fresh buffer for every big NAL unit costs more than the copy.
  Bytes nalu(fragments_.begin(), fragments_.end());
  ResetFragments();
  return nalu;
}

}  // namespace brisol::rtp
