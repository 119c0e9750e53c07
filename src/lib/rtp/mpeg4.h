// MPEG-4 video (RFC 6416) and audio (RFC 3640 mpeg4-generic, RFC 6416
// MP4A-LATM) over RTP.
#pragma once

#include "lib/rtp/codec.h"

namespace brisol::rtp {

// Thread: its owner's, one packet or unit at a time (one stream's state).
class MPEG4VideoDecoder {
 public:
  // One frame (configuration headers included when the camera sent them).
  Result<Bytes> Decode(const Packet& pkt);

 private:
  Bytes frame_;
};

// Thread: its owner's, one packet or unit at a time (one stream's state).
class MPEG4VideoEncoder {
 public:
  explicit MPEG4VideoEncoder(const EncoderOptions& options) : maker_(options), max_(options.payload_max_size) {}
  Result<std::vector<PacketPtr>> Encode(const Bytes& frame);

 private:
  PacketMaker maker_;
  size_t max_;
};

// AU header lengths in bits, as the session description gives them.
struct MPEG4AudioHeaderLengths {
  int size_length = 13;
  int index_length = 3;
  int index_delta_length = 3;
};

// Thread: its owner's, one packet or unit at a time (one stream's state).
class MPEG4AudioDecoder {
 public:
  explicit MPEG4AudioDecoder(MPEG4AudioHeaderLengths lengths) : lengths_(lengths) {}
  // The access units of one packet, or one reassembled access unit.
  Result<std::vector<Bytes>> Decode(const Packet& pkt);

 private:
  MPEG4AudioHeaderLengths lengths_;
  bool fragmenting_ = false;
  Bytes fragment_;
  size_t expected_ = 0;
  uint16_t next_seq_ = 0;
};

// Thread: its owner's, one packet or unit at a time (one stream's state).
class MPEG4AudioEncoder {
 public:
  MPEG4AudioEncoder(const EncoderOptions& options, MPEG4AudioHeaderLengths lengths)
      : maker_(options), max_(options.payload_max_size), lengths_(lengths) {}
  // Timestamps advance by 1024 samples per access unit.
  Result<std::vector<PacketPtr>> Encode(const std::vector<Bytes>& aus);

 private:
  PacketMaker maker_;
  size_t max_;
  MPEG4AudioHeaderLengths lengths_;
};

// LATM with the configuration out of band (cpresent=0).
// Thread: its owner's, one packet or unit at a time (one stream's state).
class MPEG4AudioLATMDecoder {
 public:
  Result<std::vector<Bytes>> Decode(const Packet& pkt);

 private:
  bool started_ = false;
  Bytes buf_;
  uint16_t next_seq_ = 0;
};

// Thread: its owner's, one packet or unit at a time (one stream's state).
class MPEG4AudioLATMEncoder {
 public:
  explicit MPEG4AudioLATMEncoder(const EncoderOptions& options) : maker_(options), max_(options.payload_max_size) {}
  // One access unit per AudioMuxElement.
  Result<std::vector<PacketPtr>> Encode(const Bytes& au);

 private:
  PacketMaker maker_;
  size_t max_;
};

}  // namespace brisol::rtp
