/*
 * Moves AV1 temporal units in and out of RTP payloads, each a one-byte aggregation header followed
 * by OBU elements. The decoder splits a payload into elements, joins an OBU cut across packets in
 * fragment_, and collects finished OBUs in tu_ until a marked packet releases them. The encoder
 * strips size fields, writes a length before each element and fills packets in order, cutting OBUs
 * where needed. The Z and Y bits tie both sides together: Y says the last element goes on in the
 * next packet, Z that the first continues the previous one.
 */
#include "lib/rtp/av1.h"

#include <algorithm>
#include <optional>
#include <span>

namespace brisol::rtp {

std::optional<std::pair<uint64_t, size_t>> av1::ReadLEB128(std::span<const uint8_t> data) {
  uint64_t v = 0;
  // Stops after 8 bytes, so the shift is at most 49 and v cannot overflow. The second result is
  // the number of bytes read: AC 02 gives 44 + (2 << 7) = 300 and 2.
  for (size_t i = 0; i < 8 && i < data.size(); i++) {
    v |= static_cast<uint64_t>(data[i] & 0x7f) << (7 * i);
    if ((data[i] & 0x80) == 0) return std::pair{v, i + 1};
  }
  return std::nullopt;
}

void av1::WriteLEB128(Bytes& out, uint64_t v) {
  // Runs at least once, so zero is written as a single 0 byte.
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out.push_back(b);
  } while (v != 0);
}

namespace {

// The OBU elements of a payload: each with its size before it but the W-th
// (W of the aggregation header, 0: none) which fills the rest. None when a
// size runs past the payload.
std::optional<std::vector<std::span<const uint8_t>>> OBUElements(const Bytes& p, int w) {
  // These spans point into the payload, which must outlive them; AddElements copies what it keeps.
  std::vector<std::span<const uint8_t>> elements;
  size_t i = 1;
  for (int n = 1; i < p.size(); n++) {
    if (w != 0 && n == w) {
      elements.emplace_back(p.data() + i, p.size() - i);
      break;
    }
    auto len = av1::ReadLEB128(std::span(p).subspan(i));
    // The length bytes were read from what remains after i, so the subtraction cannot wrap below
    // zero.
    if (!len || len->first > p.size() - i - len->second) return std::nullopt;
    i += len->second;
    elements.emplace_back(p.data() + i, len->first);
    i += len->first;
  }
  return elements;
}

}  // namespace

Result<std::vector<Bytes>> AV1Decoder::Decode(const Packet& pkt) {
  const Bytes& p = pkt.payload;
  if (p.size() < 2) {
    Reset();
    return Unexpected(Error("invalid payload size"));
  }
  const bool z = (p[0] & 0x80) != 0;
  const bool y = (p[0] & 0x40) != 0;
  const int w = (p[0] >> 4) & 0x03;
  if (z) {
    if (!fragmenting_) {
      return Unexpected(kErrNonStartingPacketAndNoPrevious);
    }
    if (pkt.header.sequence_number != next_seq_) {
      Reset();
      return Unexpected(Error("discarded frame since a RTP packet is missing"));
    }
  } else if (fragmenting_) {
    // A packet with Z clear cannot finish the open fragment, so the unit is incomplete and goes
    // with it; this packet is not used either.
    ResetUnit();
    return Unexpected(Error("previous fragment was not completed"));
  }
  auto elements = OBUElements(p, w);
  if (!elements) {
    ResetUnit();
    return Unexpected(Error("invalid OBU element size"));
  }
  if (elements->empty()) {
    Reset();
    return Unexpected(Error("packet doesn't contain any OBU"));
  }
  if (auto added = AddElements(*elements, z, y); !added) return Unexpected(added.error());
  fragmenting_ = y;
  // An element that both continues and goes on skips the size check in AddElements, so a long run
  // of such packets is bounded here.
  if (fragment_.size() > kMaxUnitSize) {
    Reset();
    return Unexpected(Error("OBU is too big"));
  }
  next_seq_ = static_cast<uint16_t>(pkt.header.sequence_number + 1);
  if (!pkt.header.marker) return Unexpected(kErrMorePacketsNeeded);
  if (fragmenting_) {
    ResetUnit();
    return Unexpected(Error("temporal unit ended inside a fragment"));
  }
  std::vector<Bytes> out = std::move(tu_);
  tu_.clear();
  tu_size_ = 0;
  if (out.empty()) return Unexpected(kErrMorePacketsNeeded);
  return out;
}

Status AV1Decoder::AddElements(std::span<const std::span<const uint8_t>> elements, bool z, bool y) {
  for (size_t e = 0; e < elements.size(); e++) {
    auto el = elements[e];
    const bool first = e == 0;
    const bool last = e + 1 == elements.size();
    if (first && z) {
      fragment_.insert(fragment_.end(), el.begin(), el.end());
      // The OBU spans this whole packet and goes on, so nothing is finished yet.
      if (last && y) break;
      el = fragment_;
    } else if (last && y) {
      fragment_.assign(el.begin(), el.end());
      break;
    }
    if (tu_.size() >= kMaxNALUsPerAccessUnit || tu_size_ + el.size() > kMaxUnitSize) {
      ResetUnit();
      return Unexpected(Error("temporal unit is too big"));
    }
    tu_size_ += el.size();
    tu_.emplace_back(el.begin(), el.end());
    // Cleared only after the copy into tu_, because el is a view of fragment_. With Z and Y set
    // and two elements, the first completes the old OBU here and the second then starts a new
    // fragment.
    if (first && z) fragment_.clear();
  }
  return Ok();
}

namespace {
// The OBU without its size field (and without the bit that announces it).
Result<Bytes> StripSize(const Bytes& obu) {
  if (obu.empty()) return Unexpected(Error("empty OBU"));
  if ((obu[0] & 0x02) == 0) return obu;
  // Bit 0x04 announces an extension byte, which puts the size field one byte later.
  size_t hdr = (obu[0] & 0x04) != 0 ? 2 : 1;
  if (obu.size() < hdr) return Unexpected(Error("OBU is too short"));
  auto len = av1::ReadLEB128(std::span(obu).subspan(hdr));
  if (!len || len->first > obu.size() - hdr - len->second) return Unexpected(Error("invalid OBU size"));
  Bytes out(obu.begin(), obu.begin() + static_cast<ptrdiff_t>(hdr));
  // For example 32 03 a b c becomes 30 a b c; bytes beyond the declared size are left out.
  out[0] &= static_cast<uint8_t>(~0x02);
  auto body = obu.begin() + static_cast<ptrdiff_t>(hdr + len->second);
  out.insert(out.end(), body, body + static_cast<ptrdiff_t>(len->first));
  return out;
}
}  // namespace

Result<std::vector<PacketPtr>> AV1Encoder::Encode(const std::vector<Bytes>& tu) {
  if (max_ < 4) return Unexpected(Error("payload size limit is too small"));
  std::vector<Bytes> obus;
  bool new_sequence = false;
  for (const Bytes& o : tu) {
    if (o.empty() || av1::TypeOf(o) == av1::kTemporalDelimiter) continue;
    auto s = StripSize(o);
    if (!s) return Unexpected(s.error());
    if (av1::TypeOf(*s) == av1::kSequenceHeader) new_sequence = true;
    obus.push_back(std::move(*s));
  }
  std::vector<PacketPtr> out;
  // A unit of nothing but temporal delimiters gives no packets and no error.
  if (obus.empty()) return out;
  // Every element carries its length (W = 0); an OBU that does not fit is
  // continued in the next packet.
  Bytes payload{0};
  bool continues_previous = false;
  auto flush = [&](bool y, bool last) {
    // Z repeats the Y of the packet before. Bit 0x08 is set only on the unit's first packet, and
    // only if the unit has a sequence header.
    payload[0] = static_cast<uint8_t>((continues_previous ? 0x80 : 0) | (y ? 0x40 : 0) |
                                      (new_sequence && out.empty() ? 0x08 : 0));
    out.push_back(maker_.Make(last, 0, std::move(payload)));
    payload.assign(1, 0);
    continues_previous = y;
  };
  for (size_t k = 0; k < obus.size(); k++) {
    std::span<const uint8_t> rest = obus[k];
    while (!rest.empty()) {
      size_t room = max_ - payload.size();
      Bytes len;
      av1::WriteLEB128(len, rest.size());
      if (len.size() + rest.size() <= room) {
        payload.insert(payload.end(), len.begin(), len.end());
        payload.insert(payload.end(), rest.begin(), rest.end());
        rest = {};
        break;
      }
      // Fill the packet with a fragment when at least one byte fits.
      size_t n = 0;
      if (room >= 2) {
        Bytes probe;
        // Sizing the length field for the whole room never underestimates it, though a byte may
        // stay unused: room 128 reserves 2 bytes, so n is 126, whose length takes 1. As the rest
        // did not fit, n is also less than what remains, so the Y set below is true.
        av1::WriteLEB128(probe, room);
        n = room > probe.size() ? room - probe.size() : 0;
      }
      // Happens only behind whole OBUs, as an empty payload has room for at least 3 bytes; hence Y
      // is clear and the retry makes progress.
      if (n == 0) {
        flush(false, false);
        continue;
      }
      len.clear();
      av1::WriteLEB128(len, n);
      payload.insert(payload.end(), len.begin(), len.end());
      payload.insert(payload.end(), rest.begin(), rest.begin() + static_cast<ptrdiff_t>(n));
      rest = rest.subspan(n);
      flush(true, false);
    }
  }
  if (payload.size() > 1)
    flush(false, true);
  else if (!out.empty())
    out.back()->header.marker = true;
  return out;
}

}  // namespace brisol::rtp
