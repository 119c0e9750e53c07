/*
 * Carries AC-3 frames in RTP payloads, behind a two-byte header of frame type and count. The
 * decoder splits a packet of whole frames by the length each frame's own header gives, or joins
 * the fragments of one larger frame over several calls until the marker arrives, so packets must
 * come in sequence order. The encoder gathers whole frames while they fit and cuts up a frame too
 * large for one packet.
 */
#include "lib/rtp/ac3.h"

#include <algorithm>

namespace brisol::rtp {

std::optional<size_t> ac3::FrameSize(std::span<const uint8_t> d) {
  if (d.size() < 5 || d[0] != 0x0b || d[1] != 0x77) return std::nullopt;
  const int fscod = d[4] >> 6;
  const int frmsizecod = d[4] & 0x3f;
  // Two codes share each of the 19 bit rates, so 37 is the last that stays inside the table.
  if (fscod == 3 || frmsizecod > 37) return std::nullopt;
  static constexpr int kBitrates[19] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                        192, 224, 256, 320, 384, 448, 512, 576, 640};
  const int kbps = kBitrates[frmsizecod / 2];
  int words = 0;
  // Counts 16-bit words. At 44.1 kHz the division leaves a remainder, so the odd code adds a word:
  // codes 16 and 17 (128 kbit/s) give 278 and 279 words, or 556 and 558 bytes.
  if (fscod == 0)
    words = kbps * 2;
  else if (fscod == 1)
    words = kbps * 96000 / 44100 + (frmsizecod & 1);
  else
    words = kbps * 3;
  return static_cast<size_t>(words) * 2;
}

Result<std::vector<Bytes>> AC3Decoder::Decode(const Packet& pkt) {
  const Bytes& p = pkt.payload;
  if (p.size() < 3) {
    fragmenting_ = false;
    return Unexpected(Error("payload is too short"));
  }
  const int ft = p[0] & 0x03;
  const int nf = p[1];
  std::span<const uint8_t> data(p.data() + 2, p.size() - 2);
  switch (ft) {
    case 0: {
      fragmenting_ = false;
      std::vector<Bytes> frames;
      for (int k = 0; k < nf; k++) {
        auto size = ac3::FrameSize(data);
        // One bad frame fails the whole packet, including frames already split off, since the next
        // frame's start depends on this size.
        if (!size || *size > data.size()) return Unexpected(Error("invalid AC-3 frame"));
        frames.emplace_back(data.begin(), data.begin() + static_cast<ptrdiff_t>(*size));
        data = data.subspan(*size);
      }
      if (frames.empty()) return Unexpected(Error("packet holds no AC-3 frame"));
      return frames;
    }
    case 1:
    case 2:
      // Replaces what was left of an unfinished frame, so a new start needs no reset first.
      fragment_.assign(data.begin(), data.end());
      fragmenting_ = true;
      next_seq_ = static_cast<uint16_t>(pkt.header.sequence_number + 1);
      if (pkt.header.marker) {
        fragmenting_ = false;
        return std::vector<Bytes>{std::move(fragment_)};
      }
      return Unexpected(kErrMorePacketsNeeded);
    default:
      if (!fragmenting_) return Unexpected(kErrNonStartingPacketAndNoPrevious);
      if (pkt.header.sequence_number != next_seq_ || fragment_.size() + data.size() > kMaxUnitSize) {
        fragmenting_ = false;
        return Unexpected(Error("discarded frame since a RTP packet is missing"));
      }
      fragment_.insert(fragment_.end(), data.begin(), data.end());
      next_seq_++;
      if (!pkt.header.marker) return Unexpected(kErrMorePacketsNeeded);
      fragmenting_ = false;
      return std::vector<Bytes>{std::move(fragment_)};
  }
}

Result<std::vector<PacketPtr>> AC3Encoder::Encode(const std::vector<Bytes>& frames) {
  if (max_ < 3) return Unexpected(Error("payload size limit is too small"));
  std::vector<PacketPtr> out;
  Bytes payload;
  int count = 0;
  uint32_t ts = 0;
  uint32_t payload_ts = 0;
  auto flush = [&] {
    if (count == 0) return;
    payload[0] = 0;
    payload[1] = static_cast<uint8_t>(count);
    out.push_back(maker_.Make(true, payload_ts, std::move(payload)));
    payload.clear();
    count = 0;
  };
  for (const Bytes& f : frames) {
    // A frame too big for an empty packet also exceeds a partly filled one, so gathered frames go
    // out before its fragments and order holds.
    if (count > 0 && (payload.size() + f.size() > max_ || count == 255)) flush();
    if (2 + f.size() <= max_) {
      if (count == 0) {
        payload.assign(2, 0);
        payload_ts = ts;
      }
      payload.insert(payload.end(), f.begin(), f.end());
      count++;
    } else {
      const size_t room = max_ - 2;
      const size_t nfrag = (f.size() + room - 1) / room;
      for (size_t pos = 0; pos < f.size(); pos += room) {
        size_t n = std::min(room, f.size() - pos);
        // Type 1 says the first fragment holds at least 5/8 of the frame. With room 1458, a
        // 1792-byte frame gets 1 (11664 >= 8960) and a 2560-byte frame gets 2 (11664 < 12800).
        uint8_t ft = pos != 0 ? 3 : (room * 8 >= f.size() * 5 ? 1 : 2);
        Bytes frag{ft, static_cast<uint8_t>(std::min<size_t>(nfrag, 255))};
        frag.insert(frag.end(), f.begin() + static_cast<ptrdiff_t>(pos), f.begin() + static_cast<ptrdiff_t>(pos + n));
        out.push_back(maker_.Make(pos + n >= f.size(), ts, std::move(frag)));
      }
    }
    ts += 1536;
  }
  flush();
  return out;
}

}  // namespace brisol::rtp
