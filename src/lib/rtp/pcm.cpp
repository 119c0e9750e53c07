/*
 * Splits raw PCM samples and ready-made Opus packets into RTP packets, and takes PCM back out of
 * them. Both encoders hand the packet maker a time offset that starts at zero on each call: for
 * PCM it is the position in sample frames, for Opus the running sum of packet durations. A sample
 * frame here is one sample of every channel, and PCM is never cut inside one.
 */
#include "lib/rtp/pcm.h"

#include <algorithm>

namespace brisol::rtp {

Result<Bytes> LPCMDecoder::Decode(const Packet& pkt) {
  if (frame_size_ == 0) return Unexpected(Error("invalid sample size"));
  if (pkt.payload.empty()) return Unexpected(Error("payload is empty"));
  if (pkt.payload.size() % frame_size_ != 0)
    return Unexpected(Error("payload size is not a multiple of the sample size"));
  return pkt.payload;
}

Result<std::vector<PacketPtr>> LPCMEncoder::Encode(const Bytes& samples) {
  // The second test also keeps the chunk below from being zero, which would stop the loop from
  // advancing.
  if (frame_size_ == 0 || max_ < frame_size_) return Unexpected(Error("payload size limit is too small"));
  if (samples.size() % frame_size_ != 0) return Unexpected(Error("samples are not a multiple of the sample size"));
  // Rounds the limit down to whole sample frames: with a limit of 1460 and 6-byte frames (24-bit
  // stereo), 243 frames fit, so chunk is 1458.
  const size_t chunk = max_ / frame_size_ * frame_size_;
  std::vector<PacketPtr> out;
  for (size_t pos = 0; pos < samples.size(); pos += chunk) {
    size_t n = std::min(chunk, samples.size() - pos);
    out.push_back(maker_.Make(
        false, static_cast<uint32_t>(pos / frame_size_),
        Bytes(samples.begin() + static_cast<ptrdiff_t>(pos), samples.begin() + static_cast<ptrdiff_t>(pos + n))));
  }
  return out;
}

int opus::PacketDuration(std::span<const uint8_t> p) {
  if (p.empty()) return 0;
  // The top five bits select mode and frame length, the low two how many frames follow. A first
  // byte of 0xFC gives config 31, hence 960 samples, and count code 0, one frame: 20 ms at 48 kHz.
  const int config = p[0] >> 3;
  int frame;
  if (config < 12) {
    static constexpr int kSilk[4] = {480, 960, 1920, 2880};
    frame = kSilk[config % 4];
  } else if (config < 16) {
    frame = config % 2 == 0 ? 480 : 960;
  } else {
    static constexpr int kCelt[4] = {120, 240, 480, 960};
    frame = kCelt[config % 4];
  }
  switch (p[0] & 3) {
    case 0:
      return frame;
    case 1:
    case 2:
      return frame * 2;
    default:
      // Code 3 keeps its frame count in the low six bits of the second byte; a packet that ends
      // before it counts as zero duration.
      return p.size() < 2 ? 0 : frame * (p[1] & 0x3f);
  }
}

Result<std::vector<PacketPtr>> OpusEncoder::Encode(const std::vector<Bytes>& packets) {
  std::vector<PacketPtr> out;
  uint32_t ts = 0;
  for (const Bytes& p : packets) {
    out.push_back(maker_.Make(true, ts, p));
    ts += static_cast<uint32_t>(opus::PacketDuration(p));
  }
  return out;
}

}  // namespace brisol::rtp
