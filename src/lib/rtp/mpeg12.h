// MPEG-1/2 video and audio over RTP (RFC 2250).
#pragma once

#include "lib/rtp/codec.h"

namespace brisol::rtp {

namespace mpa {
// Length in bytes and duration in samples of the MPEG audio frame whose
// header starts `data`; none when it is not a valid header.
struct FrameInfo {
  size_t size = 0;
  int samples = 0;
  int sample_rate = 0;
};
std::optional<FrameInfo> ReadFrameInfo(std::span<const uint8_t> data);
}  // namespace mpa

// Thread: its owner's, one packet or unit at a time (one stream's state).
class MPEG1VideoDecoder {
 public:
  // One picture, with any sequence and GOP headers that precede it.
  Result<Bytes> Decode(const Packet& pkt);

 private:
  FrameAssembly frame_;
};

// Thread: its owner's, one packet or unit at a time (one stream's state).
class MPEG1VideoEncoder {
 public:
  explicit MPEG1VideoEncoder(const EncoderOptions& options) : maker_(options), max_(options.payload_max_size) {}
  Result<std::vector<PacketPtr>> Encode(const Bytes& frame);

 private:
  PacketMaker maker_;
  size_t max_;
};

// Thread: its owner's, one packet or unit at a time (one stream's state).
class MPEG1AudioDecoder {
 public:
  // The complete frames of one packet, or one reassembled frame.
  Result<std::vector<Bytes>> Decode(const Packet& pkt);

 private:
  bool fragmenting_ = false;
  Bytes fragment_;
  size_t expected_ = 0;
  uint16_t next_seq_ = 0;
};

// Thread: its owner's, one packet or unit at a time (one stream's state).
class MPEG1AudioEncoder {
 public:
  explicit MPEG1AudioEncoder(const EncoderOptions& options) : maker_(options), max_(options.payload_max_size) {}
  // Timestamps advance by each frame's duration (90 kHz clock).
  Result<std::vector<PacketPtr>> Encode(const std::vector<Bytes>& frames);

 private:
  PacketMaker maker_;
  size_t max_;
};

}  // namespace brisol::rtp
