// AC-3 over RTP (RFC 4184).
#pragma once

#include "lib/rtp/codec.h"

namespace brisol::rtp {

namespace ac3 {
// Size in bytes of the AC-3 frame whose synchronisation information starts
// `data`; none when it is not valid.
std::optional<size_t> FrameSize(std::span<const uint8_t> data);
}  // namespace ac3

// Thread: its owner's, one packet or unit at a time (one stream's state).
class AC3Decoder {
 public:
  // The complete frames of one packet, or one reassembled frame.
  Result<std::vector<Bytes>> Decode(const Packet& pkt);

 private:
  bool fragmenting_ = false;
  Bytes fragment_;
  uint16_t next_seq_ = 0;
};

// Thread: its owner's, one packet or unit at a time (one stream's state).
class AC3Encoder {
 public:
  explicit AC3Encoder(const EncoderOptions& options) : maker_(options), max_(options.payload_max_size) {}
  // Timestamps advance by 1536 samples per frame.
  Result<std::vector<PacketPtr>> Encode(const std::vector<Bytes>& frames);

 private:
  PacketMaker maker_;
  size_t max_;
};

}  // namespace brisol::rtp
