/*
 * Packs MPEG-1/2 pictures and audio frames into RTP payloads and takes them out again; video and
 * audio payloads alike open with a 4-byte header ahead of the data. The video decoder gathers a
 * picture in `frame_`, while the audio decoder keeps its own fragment buffer with the size and
 * sequence number it expects. Both audio sides rely on mpa::ReadFrameInfo: the decoder to find
 * where one frame ends and the next begins, the encoder to work out timestamps. Decoder state
 * lasts between calls, so packets must be passed in stream order.
 */
#include "lib/rtp/mpeg12.h"

#include <algorithm>

namespace brisol::rtp {

// Works the length out from the header alone. For the bytes ff fb 90 00 the version is 3, the
// layer 1, the bitrate index 9 (128 kbit/s) and the rate 44100 Hz, so 144 * 128000 / 44100 gives
// 417 bytes without padding.
std::optional<mpa::FrameInfo> mpa::ReadFrameInfo(std::span<const uint8_t> d) {
  if (d.size() < 4 || d[0] != 0xff || (d[1] & 0xe0) != 0xe0) return std::nullopt;
  const int version = (d[1] >> 3) & 3;  // 0: 2.5, 2: 2, 3: 1
  const int layer = (d[1] >> 1) & 3;    // 1: III, 2: II, 3: I
  const int br_index = d[2] >> 4;
  const int sr_index = (d[2] >> 2) & 3;
  const int padding = (d[2] >> 1) & 1;
  // Bitrate index 15 would read past the 15-entry rows and rate index 3 past kRates; bitrate index
  // 0 gives no rate to compute a length from.
  if (version == 1 || layer == 0 || br_index == 0 || br_index == 15 || sr_index == 3) return std::nullopt;
  static constexpr int kV1[3][15] = {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
                                     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
                                     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}};
  static constexpr int kV2[2][15] = {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
                                     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}};
  static constexpr int kRates[3] = {44100, 48000, 32000};
  const int layer_index = 3 - layer;  // 0: I, 1: II, 2: III
  const bool v1 = version == 3;
  const int bitrate = (v1 ? kV1[layer_index][br_index] : kV2[layer_index == 0 ? 0 : 1][br_index]) * 1000;
  int rate = kRates[sr_index];
  if (version == 2) rate /= 2;
  if (version == 0) rate /= 4;
  FrameInfo info;
  info.sample_rate = rate;
  int size = 0;
  if (layer_index == 0) {
    size = (12 * bitrate / rate + padding) * 4;
    info.samples = 384;
  } else if (layer_index == 1 || v1) {
    size = 144 * bitrate / rate + padding;
    info.samples = 1152;
  } else {
    size = 72 * bitrate / rate + padding;
    info.samples = 576;
  }
  info.size = static_cast<size_t>(size);
  if (info.size < 4) return std::nullopt;
  return info;
}

Result<Bytes> MPEG1VideoDecoder::Decode(const Packet& pkt) {
  const Bytes& p = pkt.payload;
  if (p.size() < 5) {
    frame_.Reset();
    return Unexpected(Error("payload is too short"));
  }
  if ((p[0] & 0x04) != 0) {
    frame_.Reset();
    return Unexpected(Error("MPEG-2 video-specific header extensions are not supported"));
  }
  const bool begin_of_slice = (p[2] & 0x10) != 0;
  const bool sequence_header = (p[2] & 0x20) != 0;
  if (!frame_.Started()) {
    // When a stream is joined in mid-picture, packets are refused until one carries a sequence
    // header or the beginning of a slice.
    if (!begin_of_slice && !sequence_header) return Unexpected(kErrNonStartingPacketAndNoPrevious);
    frame_.Start(pkt, 4);
  } else if (auto added = frame_.Add(pkt, 4); !added) {
    return Unexpected(added.error());
  }
  return frame_.End(pkt, true);
}

Result<std::vector<PacketPtr>> MPEG1VideoEncoder::Encode(const Bytes& frame) {
  if (max_ < 5) return Unexpected(Error("payload size limit is too small"));
  // Temporal reference and picture type come from the picture header.
  uint16_t temporal_ref = 0;
  uint8_t picture_type = 0;
  for (size_t i = 0; i + 5 < frame.size(); i++) {
    if (frame[i] == 0 && frame[i + 1] == 0 && frame[i + 2] == 1 && frame[i + 3] == 0) {
      // The reference has ten bits across two bytes: 0x01 0x48 gives 1 << 2 | 1 = 5, and the three
      // bits after it give picture type 1.
      temporal_ref = static_cast<uint16_t>(frame[i + 4] << 2 | frame[i + 5] >> 6);
      picture_type = (frame[i + 5] >> 3) & 7;
      break;
    }
  }
  const bool seq = frame.size() >= 4 && frame[0] == 0 && frame[1] == 0 && frame[2] == 1 && frame[3] == 0xb3;
  std::vector<PacketPtr> out;
  size_t pos = 0;
  // An empty frame still produces one packet, which holds just the header and has the end flag
  // set.
  while (pos < frame.size() || out.empty()) {
    size_t n = std::min(max_ - 4, frame.size() - pos);
    bool end = pos + n >= frame.size();
    Bytes payload{
        static_cast<uint8_t>(temporal_ref >> 8 & 0x03), static_cast<uint8_t>(temporal_ref),
        static_cast<uint8_t>((seq && pos == 0 ? 0x20 : 0) | (pos == 0 ? 0x10 : 0) | (end ? 0x08 : 0) | picture_type),
        0};
    payload.insert(payload.end(), frame.begin() + static_cast<ptrdiff_t>(pos),
                   frame.begin() + static_cast<ptrdiff_t>(pos + n));
    pos += n;
    out.push_back(maker_.Make(end, 0, std::move(payload)));
    if (n == 0) break;
  }
  return out;
}

Result<std::vector<Bytes>> MPEG1AudioDecoder::Decode(const Packet& pkt) {
  const Bytes& p = pkt.payload;
  if (p.size() < 5) {
    fragmenting_ = false;
    return Unexpected(Error("payload is too short"));
  }
  const size_t offset = static_cast<size_t>(p[2] << 8 | p[3]);
  std::span<const uint8_t> data(p.data() + 4, p.size() - 4);
  // Offset 0 begins a new frame, so an unfinished one is given up.
  if (offset == 0) {
    fragmenting_ = false;
    std::vector<Bytes> frames;
    while (!data.empty()) {
      auto info = mpa::ReadFrameInfo(data);
      if (!info) return Unexpected(Error("invalid MPEG audio frame header"));
      if (info->size > data.size()) {
        // Only the first frame of a packet may continue in the next packet. One cut short after
        // complete frames is an error, and those frames are dropped with it.
        if (!frames.empty()) return Unexpected(Error("MPEG audio frame is truncated"));
        fragment_.assign(data.begin(), data.end());
        expected_ = info->size;
        fragmenting_ = true;
        next_seq_ = static_cast<uint16_t>(pkt.header.sequence_number + 1);
        return Unexpected(kErrMorePacketsNeeded);
      }
      frames.emplace_back(data.begin(), data.begin() + static_cast<ptrdiff_t>(info->size));
      data = data.subspan(info->size);
    }
    return frames;
  }
  if (!fragmenting_) return Unexpected(kErrNonStartingPacketAndNoPrevious);
  // The offset must equal the bytes gathered so far, so a fragment has to fit both the packet
  // order and its place in the frame.
  if (pkt.header.sequence_number != next_seq_ || offset != fragment_.size()) {
    fragmenting_ = false;
    return Unexpected(Error("discarded frame since a RTP packet is missing"));
  }
  if (fragment_.size() + data.size() > expected_) {
    fragmenting_ = false;
    return Unexpected(Error("MPEG audio fragment is bigger than its frame"));
  }
  fragment_.insert(fragment_.end(), data.begin(), data.end());
  next_seq_++;
  if (fragment_.size() < expected_) return Unexpected(kErrMorePacketsNeeded);
  fragmenting_ = false;
  return std::vector<Bytes>{std::move(fragment_)};
}

Result<std::vector<PacketPtr>> MPEG1AudioEncoder::Encode(const std::vector<Bytes>& frames) {
  if (max_ < 8) return Unexpected(Error("payload size limit is too small"));
  std::vector<PacketPtr> out;
  Bytes payload;
  uint32_t ts = 0;
  uint32_t payload_ts = 0;
  for (const Bytes& f : frames) {
    auto info = mpa::ReadFrameInfo(f);
    if (!info) return Unexpected(Error("invalid MPEG audio frame header"));
    // 1152 samples at 48000 Hz make 2160 ticks; fractions are rounded down.
    const uint32_t duration = static_cast<uint32_t>(static_cast<int64_t>(info->samples) * 90000 / info->sample_rate);
    // `payload` already includes its 4-byte header. A frame too big for one packet gets here
    // whenever others are waiting, so they go out first and the fragment loop starts with
    // `payload` empty.
    if (!payload.empty() && payload.size() + f.size() > max_) {
      out.push_back(maker_.Make(false, payload_ts, std::move(payload)));
      payload.clear();
    }
    if (payload.empty()) payload_ts = ts;
    if (4 + f.size() <= max_) {
      if (payload.empty()) payload.assign(4, 0);
      payload.insert(payload.end(), f.begin(), f.end());
    } else {
      // With max_ at 504, a 1200-byte frame goes out as 500, 500 and 200 bytes at offsets 0, 500
      // and 1000, each with the frame's own timestamp.
      for (size_t pos = 0; pos < f.size();) {
        size_t n = std::min(max_ - 4, f.size() - pos);
        Bytes frag{0, 0, static_cast<uint8_t>(pos >> 8), static_cast<uint8_t>(pos)};
        frag.insert(frag.end(), f.begin() + static_cast<ptrdiff_t>(pos), f.begin() + static_cast<ptrdiff_t>(pos + n));
        out.push_back(maker_.Make(false, ts, std::move(frag)));
        pos += n;
      }
    }
    ts += duration;
  }
  if (!payload.empty()) out.push_back(maker_.Make(false, payload_ts, std::move(payload)));
  if (!out.empty()) out.back()->header.marker = true;
  return out;
}

}  // namespace brisol::rtp
