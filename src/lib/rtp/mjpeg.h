// Motion JPEG over RTP (RFC 2435): the decoder rebuilds complete JFIF
// frames (quantisation, Huffman and frame headers) from the RTP headers; the
// encoder takes baseline JPEG frames with 4:2:0 or 4:2:2 sampling.
#pragma once

#include "lib/rtp/codec.h"

namespace brisol::rtp {

// Thread: its owner's, one packet or unit at a time (one stream's state).
class MJPEGDecoder {
 public:
  // One complete JPEG image.
  Result<Bytes> Decode(const Packet& pkt);

 private:
  // The fragment offset of a payload of at least 8 bytes.
  static uint32_t Offset(const Bytes& p);
  // Starts a frame with its first packet's payload.
  Status StartFrame(const Bytes& p);
  // Adds the next packet's payload to the frame started.
  Status ContinueFrame(const Bytes& p);

  bool started_ = false;
  Bytes data_;
  uint8_t type_ = 0;
  uint8_t q_ = 0;
  int width_ = 0;
  int height_ = 0;
  uint16_t restart_interval_ = 0;
  Bytes qtables_;
};

// Thread: its owner's, one packet or unit at a time (one stream's state).
class MJPEGEncoder {
 public:
  explicit MJPEGEncoder(const EncoderOptions& options) : maker_(options), max_(options.payload_max_size) {}
  Result<std::vector<PacketPtr>> Encode(const Bytes& jpeg);

 private:
  PacketMaker maker_;
  size_t max_;
};

}  // namespace brisol::rtp
