// What the H.264 and H.265 depacketisers share: the NAL units of the access
// unit being collected, and the NAL unit being put together from
// fragmentation units (FU-A, FU).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lib/rtp/codec.h"

namespace brisol::rtp {

// Thread: its depacketiser's, one packet at a time.
class NALUAssembly {
 public:
  // Adds a NAL unit to the access unit; one past the unit limits drops the
  // access unit.
  Status Append(Bytes nalu);
  // The access unit collected so far; the next one starts empty.
  std::vector<Bytes> TakeAccessUnit();
  void DropAccessUnit();

  // A start fragment: `header` is the NAL unit header rebuilt from the
  // fragmentation unit's, `data` the fragment's payload.
  void StartFragments(const Packet& pkt, std::span<const uint8_t> header, std::span<const uint8_t> data);
  // A following fragment whose payload starts after `header_size` bytes of
  // the packet's; `end` marks the last. The whole NAL unit after the last
  // fragment, kErrMorePacketsNeeded before it, or an error (a fragment
  // without a start, a missing packet, a unit too big).
  Result<Bytes> ContinueFragments(const Packet& pkt, size_t header_size, bool end);
  void ResetFragments() {
    fragments_.clear();
    fragmenting_ = false;
  }

 private:
  bool fragmenting_ = false;
  Bytes fragments_;
  uint16_t next_seq_ = 0;
  std::vector<Bytes> frame_;
  size_t frame_size_ = 0;
};

}  // namespace brisol::rtp
