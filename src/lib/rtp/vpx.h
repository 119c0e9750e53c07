// VP8 (RFC 7741) and VP9 (RFC 9628) over RTP.
#pragma once

#include "lib/rtp/codec.h"

namespace brisol::rtp {

// Thread: its owner's, one packet or unit at a time (one stream's state).
class VP8Decoder {
 public:
  // One VP8 frame.
  Result<Bytes> Decode(const Packet& pkt);

 private:
  FrameAssembly frame_;
};

// Thread: its owner's, one packet or unit at a time (one stream's state).
class VP8Encoder {
 public:
  explicit VP8Encoder(const EncoderOptions& options) : maker_(options), max_(options.payload_max_size) {}
  Result<std::vector<PacketPtr>> Encode(const Bytes& frame);

 private:
  PacketMaker maker_;
  size_t max_;
};

// Thread: its owner's, one packet or unit at a time (one stream's state).
class VP9Decoder {
 public:
  // One VP9 frame.
  Result<Bytes> Decode(const Packet& pkt);

 private:
  FrameAssembly frame_;
};

// Thread: its owner's, one packet or unit at a time (one stream's state).
class VP9Encoder {
 public:
  explicit VP9Encoder(const EncoderOptions& options);
  Result<std::vector<PacketPtr>> Encode(const Bytes& frame);

 private:
  PacketMaker maker_;
  size_t max_;
  uint16_t picture_id_;
};

}  // namespace brisol::rtp
