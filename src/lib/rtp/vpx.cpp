/*
 * Carries VP8 and VP9 frames over RTP. When receiving, the payload descriptor is measured first,
 * and its length tells the frame assembly where the codec data begins; a malformed descriptor
 * resets the assembly, dropping the frame under way. When sending, a frame is cut to the payload
 * limit and each piece gets a small fixed-size descriptor, with the last piece flagged as the end
 * of the frame.
 */
#include "lib/rtp/vpx.h"

#include <algorithm>

namespace brisol::rtp {

namespace {

// Length of a VP8 payload descriptor, or none when it runs past the payload.
std::optional<size_t> VP8DescriptorSize(const Bytes& p) {
  if (p.empty()) return std::nullopt;
  size_t n = 1;
  if ((p[0] & 0x80) != 0) {
    if (p.size() < 2) return std::nullopt;
    // Each flag in this extension byte announces optional bytes after it. For 0x90 0x80 0x81 0x23
    // the picture id has its high bit set and takes two bytes, so the descriptor is 4 bytes long.
    const uint8_t x = p[1];
    n = 2;
    if ((x & 0x80) != 0) {  // I: picture id
      if (p.size() < n + 1) return std::nullopt;
      n += (p[n] & 0x80) != 0 ? 2 : 1;
    }
    if ((x & 0x40) != 0) n++;                     // L: TL0PICIDX
    // T and K share a single byte, so it is counted once even when both are set.
    if ((x & 0x20) != 0 || (x & 0x10) != 0) n++;  // T or K
  }
  // The optional bytes above are added without a check of their own; this one catches a descriptor
  // that claims more than the payload holds.
  if (n > p.size()) return std::nullopt;
  return n;
}

// Length of a VP9 payload descriptor, or none when it is malformed.
std::optional<size_t> VP9DescriptorSize(const Bytes& p) {
  if (p.empty()) return std::nullopt;
  const uint8_t b = p[0];
  const bool i = (b & 0x80) != 0, pflag = (b & 0x40) != 0, l = (b & 0x20) != 0, f = (b & 0x10) != 0,
             v = (b & 0x02) != 0;
  size_t n = 1;
  auto need = [&](size_t k) { return p.size() >= n + k; };
  if (i) {
    if (!need(1)) return std::nullopt;
    n += (p[n] & 0x80) != 0 ? 2 : 1;
  }
  if (l) {
    // Flexible mode (F) leaves out the TL0PICIDX byte that otherwise follows the layer byte.
    n += f ? 1 : 2;
  }
  if (f && pflag) {
    // At most three reference bytes; the low bit of each says whether another follows.
    for (int k = 0; k < 3; k++) {
      if (!need(1)) return std::nullopt;
      bool more = (p[n] & 0x01) != 0;
      n++;
      if (!more) break;
    }
  }
  if (v) {
    if (!need(1)) return std::nullopt;
    // Scalability structure: the top three bits hold the number of spatial layers minus one, 0x10
    // announces four bytes of width and height per layer, and 0x08 a picture group list. A value
    // of 0x30 means two layers and 8 bytes of sizes.
    const uint8_t ss = p[n++];
    const size_t layers = static_cast<size_t>(ss >> 5) + 1;
    if ((ss & 0x10) != 0) n += 4 * layers;
    if ((ss & 0x08) != 0) {
      if (!need(1)) return std::nullopt;
      size_t groups = p[n++];
      for (size_t g = 0; g < groups; g++) {
        if (!need(1)) return std::nullopt;
        // Each group entry is one byte plus as many reference bytes as these two bits say, so its
        // length is known only once it is read.
        size_t refs = (p[n] >> 2) & 0x03;
        n += 1 + refs;
      }
    }
  }
  if (n > p.size()) return std::nullopt;
  return n;
}

}  // namespace

Result<Bytes> VP8Decoder::Decode(const Packet& pkt) {
  const Bytes& p = pkt.payload;
  auto d = VP8DescriptorSize(p);
  if (!d) {
    frame_.Reset();
    return Unexpected(Error("invalid VP8 payload descriptor"));
  }
  // A VP8 frame begins where the S bit is set on partition 0; S on a later partition merely starts
  // that partition. Such a packet starts a new frame even if the previous one never ended.
  const bool start = (p[0] & 0x10) != 0 && (p[0] & 0x07) == 0;
  if (start) {
    frame_.Start(pkt, *d);
  } else if (auto added = frame_.Add(pkt, *d); !added) {
    return Unexpected(added.error());
  }
  return frame_.End(pkt, false);
}

Result<std::vector<PacketPtr>> VP8Encoder::Encode(const Bytes& frame) {
  if (max_ < 2) return Unexpected(Error("payload size limit is too small"));
  std::vector<PacketPtr> out;
  size_t pos = 0;
  // The second condition makes an empty frame still yield one packet, holding just the descriptor.
  // With a limit of 1200, a 3000-byte frame becomes pieces of 1199, 1199 and 602 bytes.
  while (pos < frame.size() || out.empty()) {
    size_t n = std::min(max_ - 1, frame.size() - pos);
    Bytes payload;
    payload.reserve(n + 1);
    payload.push_back(pos == 0 ? 0x10 : 0x00);
    payload.insert(payload.end(), frame.begin() + static_cast<ptrdiff_t>(pos),
                   frame.begin() + static_cast<ptrdiff_t>(pos + n));
    pos += n;
    out.push_back(maker_.Make(pos >= frame.size(), 0, std::move(payload)));
    if (n == 0) break;
  }
  return out;
}

Result<Bytes> VP9Decoder::Decode(const Packet& pkt) {
  const Bytes& p = pkt.payload;
  auto d = VP9DescriptorSize(p);
  if (!d) {
    frame_.Reset();
    return Unexpected(Error("invalid VP9 payload descriptor"));
  }
  const bool begin = (p[0] & 0x08) != 0;
  // B is set at the start of every layer frame, so a B inside a frame already under way is added
  // to it instead of restarting it; otherwise the lower spatial layers would be lost.
  if (begin && !frame_.Started()) {
    frame_.Start(pkt, *d);
  } else if (auto added = frame_.Add(pkt, *d); !added) {
    return Unexpected(added.error());
  }
  return frame_.End(pkt, false);
}

VP9Encoder::VP9Encoder(const EncoderOptions& options)
    : maker_(options), max_(options.payload_max_size), picture_id_(static_cast<uint16_t>(RandomUint32() & 0x7fff)) {}

Result<std::vector<PacketPtr>> VP9Encoder::Encode(const Bytes& frame) {
  // Three descriptor bytes and at least one byte of frame data must fit; a smaller limit would
  // make the subtraction below reach zero or wrap around.
  if (max_ < 4) return Unexpected(Error("payload size limit is too small"));
  std::vector<PacketPtr> out;
  size_t pos = 0;
  while (pos < frame.size() || out.empty()) {
    size_t n = std::min(max_ - 3, frame.size() - pos);
    bool end = pos + n >= frame.size();
    Bytes payload;
    payload.reserve(n + 3);
    // I (15-bit picture id), B on the first packet, E on the last.
    payload.push_back(static_cast<uint8_t>(0x80 | (pos == 0 ? 0x08 : 0) | (end ? 0x04 : 0)));
    // The high bit selects the two-byte picture id: id 0x1234 is sent as 0x92 0x34.
    payload.push_back(static_cast<uint8_t>(0x80 | picture_id_ >> 8));
    payload.push_back(static_cast<uint8_t>(picture_id_));
    payload.insert(payload.end(), frame.begin() + static_cast<ptrdiff_t>(pos),
                   frame.begin() + static_cast<ptrdiff_t>(pos + n));
    pos += n;
    out.push_back(maker_.Make(end, 0, std::move(payload)));
    if (n == 0) break;
  }
  // Advances after the whole frame, since all its packets must carry the same id, and wraps from
  // 32767 to 0 to stay within 15 bits.
  picture_id_ = (picture_id_ + 1) & 0x7fff;
  return out;
}

}  // namespace brisol::rtp
