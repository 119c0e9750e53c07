/*
 * Carries MPEG-4 video and two audio payload formats over RTP, in both directions. Video is cut by
 * size and joined again up to the marker bit. The first audio format puts a table of unit sizes,
 * in bits, ahead of the data, so a packet holds either several whole units or a fragment of one.
 * The LATM format puts a byte-coded length before each unit and cuts the result like video. Each
 * decoder keeps its partial data between calls, so packets must be passed in stream order.
 */
#include "lib/rtp/mpeg4.h"

#include <algorithm>

#include "lib/rtp/bits.h"

namespace brisol::rtp {

Result<Bytes> MPEG4VideoDecoder::Decode(const Packet& pkt) {
  // The limit is checked before the payload is added, so the buffer can't outgrow it even if no
  // marker ever arrives.
  if (frame_.size() + pkt.payload.size() > kMaxUnitSize) {
    frame_.clear();
    return Unexpected(Error("frame is too big"));
  }
  frame_.insert(frame_.end(), pkt.payload.begin(), pkt.payload.end());
  if (!pkt.header.marker) return Unexpected(kErrMorePacketsNeeded);
  Bytes out = std::move(frame_);
  // A moved-from vector has no guaranteed content, so it is cleared before the next frame is added
  // to it.
  frame_.clear();
  return out;
}

Result<std::vector<PacketPtr>> MPEG4VideoEncoder::Encode(const Bytes& frame) {
  if (max_ < 1) return Unexpected(Error("payload size limit is too small"));
  std::vector<PacketPtr> out;
  size_t pos = 0;
  // The body runs at least once, so an empty frame still gives one packet with the marker set.
  do {
    size_t n = std::min(max_, frame.size() - pos);
    out.push_back(maker_.Make(
        pos + n >= frame.size(), 0,
        Bytes(frame.begin() + static_cast<ptrdiff_t>(pos), frame.begin() + static_cast<ptrdiff_t>(pos + n))));
    pos += n;
  } while (pos < frame.size());
  return out;
}

// Reads the size table first, then either continues the unit in `fragment_`, starts a new one, or
// cuts the data into whole units. Errors met while a unit is being reassembled also abandon that
// unit.
Result<std::vector<Bytes>> MPEG4AudioDecoder::Decode(const Packet& pkt) {
  const Bytes& p = pkt.payload;
  if (p.size() < 2) {
    fragmenting_ = false;
    return Unexpected(Error("payload is too short"));
  }
  const size_t header_bits = static_cast<size_t>(p[0] << 8 | p[1]);
  // The length is in bits and the table is padded to a whole byte: 20 bits take 3 bytes.
  const size_t header_bytes = (header_bits + 7) / 8;
  if (header_bits == 0 || 2 + header_bytes > p.size()) {
    fragmenting_ = false;
    return Unexpected(Error("invalid AU-headers-length"));
  }
  BitReader r{std::span<const uint8_t>(p).subspan(2, header_bytes)};
  std::vector<size_t> sizes;
  size_t consumed = 0;
  while (consumed < header_bits) {
    const int index_bits = sizes.empty() ? lengths_.index_length : lengths_.index_delta_length;
    // Bits left over that are too few for another header are ignored.
    if (consumed + static_cast<size_t>(lengths_.size_length + index_bits) > header_bits) break;
    auto size = r.Read(lengths_.size_length);
    auto index = r.Read(index_bits);
    if (!size || !index) break;
    // A delta other than 0 means the units are interleaved, and this decoder returns them in the
    // order they arrive.
    if (!sizes.empty() && *index != 0) {
      fragmenting_ = false;
      return Unexpected(Error("AU-index-delta other than 0 is not supported"));
    }
    sizes.push_back(*size);
    consumed += static_cast<size_t>(lengths_.size_length + index_bits);
    if (sizes.size() > kMaxNALUsPerAccessUnit) {
      fragmenting_ = false;
      return Unexpected(Error("too many AU headers"));
    }
  }
  if (sizes.empty()) {
    fragmenting_ = false;
    return Unexpected(Error("packet has no AU header"));
  }
  std::span<const uint8_t> data(p.data() + 2 + header_bytes, p.size() - 2 - header_bytes);
  if (fragmenting_) {
    // Each fragment repeats the size of the whole unit, not its own, so a different size means
    // that it belongs to another unit.
    if (sizes.size() != 1 || sizes[0] != expected_ || pkt.header.sequence_number != next_seq_ ||
        fragment_.size() + data.size() > expected_) {
      fragmenting_ = false;
      return Unexpected(Error("discarded frame since a RTP packet is missing"));
    }
    fragment_.insert(fragment_.end(), data.begin(), data.end());
    next_seq_++;
    if (fragment_.size() < expected_) {
      if (pkt.header.marker) {
        fragmenting_ = false;
        return Unexpected(Error("access unit fragment ended early"));
      }
      return Unexpected(kErrMorePacketsNeeded);
    }
    fragmenting_ = false;
    return std::vector<Bytes>{std::move(fragment_)};
  }
  // A single unit declared bigger than the data present is a first fragment, for example 3000
  // bytes declared with 1396 present. The marker would make it the last packet too, so the rest
  // could never follow.
  if (sizes.size() == 1 && sizes[0] > data.size()) {
    if (pkt.header.marker) return Unexpected(Error("access unit is truncated"));
    // The declared size bounds the reassembly; a camera may declare up to
    // 4 GiB (sizelength=32), so the same cap holds as for every other unit.
    if (sizes[0] > kMaxUnitSize) return Unexpected(Error("access unit is too big"));
    fragment_.assign(data.begin(), data.end());
    expected_ = sizes[0];
    fragmenting_ = true;
    next_seq_ = static_cast<uint16_t>(pkt.header.sequence_number + 1);
    return Unexpected(kErrMorePacketsNeeded);
  }
  std::vector<Bytes> aus;
  aus.reserve(sizes.size());
  for (size_t s : sizes) {
    if (s > data.size()) return Unexpected(Error("access unit is truncated"));
    aus.emplace_back(data.begin(), data.begin() + static_cast<ptrdiff_t>(s));
    data = data.subspan(s);
  }
  return aus;
}

Result<std::vector<PacketPtr>> MPEG4AudioEncoder::Encode(const std::vector<Bytes>& aus) {
  const size_t first_bits = static_cast<size_t>(lengths_.size_length) + static_cast<size_t>(lengths_.index_length);
  const size_t next_bits = static_cast<size_t>(lengths_.size_length) + static_cast<size_t>(lengths_.index_delta_length);
  // Leaves room for the length field, one header and at least one byte of data, which keeps `room`
  // above 0 and the fragment loop moving.
  if (max_ < 2 + (first_bits + 7) / 8 + 1) return Unexpected(Error("payload size limit is too small"));
  std::vector<PacketPtr> out;
  // Holds pointers into `aus`, which stay valid because the batch never outlives the call.
  std::vector<const Bytes*> batch;
  uint32_t ts = 0;
  uint32_t batch_ts = 0;
  // Payload size if one more unit joined the batch. With 13 + 3 header bits, two units of 200
  // bytes take 2 + 4 + 400 = 406 bytes.
  auto batch_size = [&](size_t extra_au) {
    size_t bits = 0;
    size_t bytes = 0;
    size_t k = 0;
    for (const Bytes* b : batch) {
      bits += k++ == 0 ? first_bits : next_bits;
      bytes += b->size();
    }
    if (extra_au != SIZE_MAX) {
      bits += batch.empty() ? first_bits : next_bits;
      bytes += extra_au;
    }
    return 2 + (bits + 7) / 8 + bytes;
  };
  // A `declared_size` of 0 gives every part its own size in the table; fragments pass the size of
  // the whole unit instead.
  auto write = [&](const std::vector<std::span<const uint8_t>>& parts, size_t declared_size, bool marker,
                   uint32_t timestamp) {
    BitWriter w;
    size_t bits = 0;
    for (size_t k = 0; k < parts.size(); k++) {
      w.Write(static_cast<uint32_t>(declared_size != 0 ? declared_size : parts[k].size()), lengths_.size_length);
      const int ib = k == 0 ? lengths_.index_length : lengths_.index_delta_length;
      w.Write(0, ib);
      bits += static_cast<size_t>(lengths_.size_length + ib);
    }
    Bytes headers = w.Take();
    Bytes payload;
    size_t total = 2 + headers.size();
    for (auto part : parts) total += part.size();
    payload.reserve(total);
    // The length counts the header bits as written, without the padding up to a whole byte.
    payload.push_back(static_cast<uint8_t>(bits >> 8));
    payload.push_back(static_cast<uint8_t>(bits));
    payload.insert(payload.end(), headers.begin(), headers.end());
    for (auto part : parts) payload.insert(payload.end(), part.begin(), part.end());
    out.push_back(maker_.Make(marker, timestamp, std::move(payload)));
  };
  auto flush = [&] {
    if (batch.empty()) return;
    std::vector<std::span<const uint8_t>> parts;
    parts.reserve(batch.size());
    for (const Bytes* b : batch) parts.emplace_back(*b);
    write(parts, 0, true, batch_ts);
    batch.clear();
  };
  for (const Bytes& au : aus) {
    // The size has to fit its field: 13 bits hold at most 8191.
    if (au.size() >= (size_t{1} << lengths_.size_length)) return Unexpected(Error("access unit is too big"));
    if (!batch.empty() && batch_size(au.size()) > max_) flush();
    if (batch.empty()) batch_ts = ts;
    if (2 + (first_bits + 7) / 8 + au.size() <= max_) {
      batch.push_back(&au);
    } else {
      // With max_ at 1400 and 16 header bits the room is 1396, so a 3000-byte unit goes out as
      // 1396, 1396 and 208 bytes. The batch is empty by now, so no earlier unit is overtaken.
      const size_t room = max_ - 2 - (first_bits + 7) / 8;
      for (size_t pos = 0; pos < au.size(); pos += room) {
        size_t n = std::min(room, au.size() - pos);
        write({std::span<const uint8_t>(au).subspan(pos, n)}, au.size(), pos + n >= au.size(), ts);
      }
    }
    ts += 1024;
  }
  flush();
  return out;
}

Result<std::vector<Bytes>> MPEG4AudioLATMDecoder::Decode(const Packet& pkt) {
  const Bytes& p = pkt.payload;
  // After a gap both the bytes gathered and the current packet are dropped, and the next packet
  // begins a new element.
  if (started_ && pkt.header.sequence_number != next_seq_) {
    started_ = false;
    buf_.clear();
    return Unexpected(Error("discarded frame since a RTP packet is missing"));
  }
  if (buf_.size() + p.size() > kMaxUnitSize) {
    started_ = false;
    buf_.clear();
    return Unexpected(Error("frame is too big"));
  }
  buf_.insert(buf_.end(), p.begin(), p.end());
  started_ = true;
  next_seq_ = static_cast<uint16_t>(pkt.header.sequence_number + 1);
  if (!pkt.header.marker) return Unexpected(kErrMorePacketsNeeded);
  // The state is reset before parsing, so a malformed element doesn't affect the next one.
  started_ = false;
  Bytes data = std::move(buf_);
  buf_.clear();
  std::vector<Bytes> aus;
  size_t i = 0;
  while (i < data.size()) {
    size_t len = 0;
    // Length bytes are added up until one is not 255: 255, 255, 90 means 600, and 255, 0 means
    // 255.
    while (true) {
      if (i >= data.size()) return Unexpected(Error("invalid PayloadLengthInfo"));
      uint8_t b = data[i++];
      len += b;
      if (b != 255) break;
    }
    if (len > data.size() - i) return Unexpected(Error("invalid PayloadLengthInfo"));
    aus.emplace_back(data.begin() + static_cast<ptrdiff_t>(i), data.begin() + static_cast<ptrdiff_t>(i + len));
    i += len;
    if (aus.size() > kMaxNALUsPerAccessUnit) return Unexpected(Error("too many access units"));
  }
  if (aus.empty()) return Unexpected(Error("empty AudioMuxElement"));
  return aus;
}

Result<std::vector<PacketPtr>> MPEG4AudioLATMEncoder::Encode(const Bytes& au) {
  if (max_ < 1) return Unexpected(Error("payload size limit is too small"));
  // A size that is a multiple of 255 still needs the closing 0 byte, so `element` is never empty
  // and at least one packet is made.
  Bytes element(au.size() / 255, 255);
  element.push_back(static_cast<uint8_t>(au.size() % 255));
  element.insert(element.end(), au.begin(), au.end());
  std::vector<PacketPtr> out;
  for (size_t pos = 0; pos < element.size();) {
    size_t n = std::min(max_, element.size() - pos);
    out.push_back(maker_.Make(
        pos + n >= element.size(), 0,
        Bytes(element.begin() + static_cast<ptrdiff_t>(pos), element.begin() + static_cast<ptrdiff_t>(pos + n))));
    pos += n;
  }
  return out;
}

}  // namespace brisol::rtp
