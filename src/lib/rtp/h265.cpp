/*
 * Packs H.265 access units into RTP payloads and rebuilds them, with optional decoding order
 * numbers when don_ is set. The decoder picks a helper by payload type; each helper strips the RTP
 * framing and appends whole NAL units to nalus_, and the marker bit releases the access unit. The
 * encoder batches small units and fragments large ones, flushing the batch before a fragmented
 * unit to keep the order. Its don_counter_ runs on across calls and advances once per NAL unit,
 * however many packets that unit takes.
 */
#include "lib/rtp/h265.h"

#include <algorithm>

namespace brisol::rtp {

bool h265::IsRandomAccess(const std::vector<Bytes>& au) {
  return std::any_of(au.begin(), au.end(), [](const Bytes& n) {
    auto t = TypeOf(n);
    return t == kIDRWRADL || t == kIDRNLP || t == kCRA;
  });
}

Result<std::vector<Bytes>> H265Decoder::Decode(const Packet& pkt) {
  const Bytes& p = pkt.payload;
  if (p.size() < 2) {
    nalus_.ResetFragments();
    return Unexpected(Error("payload is too short"));
  }
  // The type is the six bits after the F bit: 0x26 gives 19, an IDR picture.
  const uint8_t type = (p[0] >> 1) & 0x3f;
  Status added;
  switch (type) {
    case h265::kFragmentationUnit:
      added = AddFragment(pkt);
      break;
    case h265::kAggregationUnit:
      added = AddAggregation(p);
      break;
    case h265::kPACI:
      nalus_.ResetFragments();
      return Unexpected(Error("PACI packets are not supported"));
    default:
      added = AddSingle(p);
      break;
  }
  // The helpers' kErrMorePacketsNeeded leaves here too, so a first fragment never gets as far as
  // the marker check.
  if (!added) return Unexpected(added.error());
  if (!pkt.header.marker) return Unexpected(kErrMorePacketsNeeded);
  return nalus_.TakeAccessUnit();
}

Status H265Decoder::AddFragment(const Packet& pkt) {
  const Bytes& p = pkt.payload;
  // Two payload header bytes and the FU header; at least one more byte must follow.
  size_t hdr = 3;
  if (p.size() < hdr + 1) {
    nalus_.ResetFragments();
    return Unexpected(Error("invalid FU packet (too short)"));
  }
  const bool start = (p[2] & 0x80) != 0;
  const bool end = (p[2] & 0x40) != 0;
  const uint8_t fu_type = p[2] & 0x3f;
  if (start) {
    if (end) {
      nalus_.ResetFragments();
      return Unexpected(Error("invalid FU packet (can't contain both a start and end bit)"));
    }
    // Only the first fragment carries the two-byte order number, which is why continuations below
    // skip a fixed 3 bytes.
    if (don_) hdr += 2;
    if (p.size() < hdr) {
      nalus_.ResetFragments();
      return Unexpected(Error("invalid FU packet (too short)"));
    }
    // Puts the original type back in place of 49 and keeps the F bit and layer bits. With p[0]
    // 0x62 and p[2] 0x93, type 19 gives 0x26.
    const uint8_t header[2] = {static_cast<uint8_t>((p[0] & 0x81) | (fu_type << 1)), p[1]};
    nalus_.StartFragments(pkt, header, std::span(p).subspan(hdr));
    return Unexpected(kErrMorePacketsNeeded);
  }
  auto nalu = nalus_.ContinueFragments(pkt, 3, end);
  if (!nalu) return Unexpected(nalu.error());
  return nalus_.Append(std::move(*nalu));
}

Status H265Decoder::AddAggregation(const Bytes& p) {
  nalus_.ResetFragments();
  size_t i = 2;
  size_t count = 0;
  while (i < p.size()) {
    // The first unit is preceded by a two-byte order number, later ones by a one-byte difference.
    // This can move i past the end, so the next check adds to i instead of subtracting it from the
    // size.
    if (don_) i += count == 0 ? 2 : 1;
    if (p.size() < i + 2) break;
    size_t size = static_cast<size_t>(p[i] << 8 | p[i + 1]);
    i += 2;
    if (size == 0) break;
    if (size > p.size() - i) {
      nalus_.DropAccessUnit();
      return Unexpected(Error("invalid aggregation packet (invalid size)"));
    }
    if (auto st =
            nalus_.Append(Bytes(p.begin() + static_cast<ptrdiff_t>(i), p.begin() + static_cast<ptrdiff_t>(i + size)));
        !st) {
      return st;
    }
    i += size;
    count++;
  }
  if (count == 0) return Unexpected(Error("aggregation packet doesn't contain any NALU"));
  return Ok();
}

Status H265Decoder::AddSingle(const Bytes& p) {
  nalus_.ResetFragments();
  if (!don_) return nalus_.Append(p);
  // Two header bytes, two order number bytes and at least one byte of data. The order number sits
  // between header and data, so it is cut out of the middle.
  if (p.size() < 5) return Unexpected(Error("payload is too short"));
  Bytes nalu;
  nalu.reserve(p.size() - 2);
  nalu.push_back(p[0]);
  nalu.push_back(p[1]);
  nalu.insert(nalu.end(), p.begin() + 4, p.end());
  return nalus_.Append(std::move(nalu));
}

H265Encoder::H265Encoder(const EncoderOptions& options, int max_don_diff)
    : maker_(options), max_(options.payload_max_size), don_(max_don_diff > 0) {}

// A lone unit goes out as a single NAL unit packet, without aggregation framing. The batch holds
// pointers into the caller's access unit, so it must be flushed before Encode returns.
void H265Encoder::FlushBatch(std::vector<const Bytes*>& batch, bool last, std::vector<PacketPtr>& out) {
  if (batch.empty()) return;
  if (batch.size() == 1) {
    const Bytes& n = *batch[0];
    if (don_) {
      Bytes payload{n[0], n[1]};
      PutDONL(payload);
      payload.insert(payload.end(), n.begin() + 2, n.end());
      out.push_back(maker_.Make(last, 0, std::move(payload)));
    } else {
      out.push_back(maker_.Make(last, 0, n));
    }
    don_counter_++;
  } else {
    Bytes payload;
    // The aggregate takes the lowest layer and temporal id of its units and
    // the F bit of any of them.
    uint8_t f = 0;
    // Layer and temporal id start at the largest values their six and three bits can hold, so the
    // first unit always replaces or equals them.
    uint8_t layer = 0x3f;
    uint8_t tid = 7;
    for (const Bytes* n : batch) {
      f |= (*n)[0] & 0x80;
      // The layer id straddles the two header bytes: its top bit is the lowest bit of the first,
      // the other five lead the second. A header of 0x40 0x01 gives layer 0 and temporal id 1.
      layer = std::min<uint8_t>(layer, static_cast<uint8_t>(((*n)[0] & 0x01) << 5 | (*n)[1] >> 3));
      tid = std::min<uint8_t>(tid, (*n)[1] & 0x07);
    }
    payload.push_back(static_cast<uint8_t>(f | h265::kAggregationUnit << 1 | layer >> 5));
    payload.push_back(static_cast<uint8_t>((layer & 0x1f) << 3 | tid));
    bool first = true;
    for (const Bytes* n : batch) {
      if (don_) {
        if (first) {
          PutDONL(payload);
        } else {
          // The field holds the difference minus one, so 0 means the next number, in step with the
          // counter's increment for each unit.
          payload.push_back(0);
        }
        don_counter_++;
      }
      first = false;
      payload.push_back(static_cast<uint8_t>(n->size() >> 8));
      payload.push_back(static_cast<uint8_t>(n->size()));
      payload.insert(payload.end(), n->begin(), n->end());
    }
    out.push_back(maker_.Make(last, 0, std::move(payload)));
  }
  batch.clear();
}

// Encode passes only units that do not fit one packet, so there are at least two fragments and
// start and end never meet. With max_ 1200 and order numbers on, a 3000-byte unit has 2998 bytes
// after its header, sent as 1195, 1197 and 606.
void H265Encoder::Fragment(const Bytes& nalu, bool last, std::vector<PacketPtr>& out) {
  const uint8_t h0 = static_cast<uint8_t>((nalu[0] & 0x81) | h265::kFragmentationUnit << 1);
  const uint8_t h1 = nalu[1];
  const uint8_t type = (nalu[0] >> 1) & 0x3f;
  size_t pos = 2;
  bool first = true;
  while (pos < nalu.size()) {
    size_t room = max_ - 3 - (first && don_ ? 2 : 0);
    size_t n = std::min(room, nalu.size() - pos);
    bool end = pos + n == nalu.size();
    Bytes payload;
    payload.reserve(n + 5);
    payload.push_back(h0);
    payload.push_back(h1);
    payload.push_back(static_cast<uint8_t>((first ? 0x80 : 0) | (end ? 0x40 : 0) | type));
    if (first && don_) PutDONL(payload);
    payload.insert(payload.end(), nalu.begin() + static_cast<ptrdiff_t>(pos),
                   nalu.begin() + static_cast<ptrdiff_t>(pos + n));
    out.push_back(maker_.Make(last && end, 0, std::move(payload)));
    pos += n;
    first = false;
  }
  if (don_) don_counter_++;
}

Result<std::vector<PacketPtr>> H265Encoder::Encode(const std::vector<Bytes>& au) {
  // At the minimum of 8, a first fragment with an order number still has 8 - 3 - 2 = 3 bytes for
  // data, so Fragment always moves forward.
  if (max_ < 8) return Unexpected(Error("payload size limit is too small"));
  std::vector<PacketPtr> out;
  std::vector<const Bytes*> batch;
  const size_t extra = don_ ? 2 : 0;
  size_t batch_size = 2;
  size_t last_index = 0;
  bool any = false;
  // Finds the last unit that will be sent, as it must carry the marker. Units under two bytes lack
  // a full header and are skipped; if nothing remains, the result is empty but not an error.
  for (size_t i = 0; i < au.size(); i++) {
    if (au[i].size() >= 2) {
      last_index = i;
      any = true;
    }
  }
  if (!any) return out;
  for (size_t i = 0; i < au.size(); i++) {
    const Bytes& nalu = au[i];
    if (nalu.size() < 2) continue;
    bool last_nalu = i == last_index;
    if (nalu.size() + extra > max_) {
      FlushBatch(batch, false, out);
      batch_size = 2;
      Fragment(nalu, last_nalu, out);
      continue;
    }
    // Counts two order number bytes for every unit although later ones use one, so the estimate
    // may be high but never low.
    if (!batch.empty() && batch_size + 2 + extra + nalu.size() > max_) {
      FlushBatch(batch, false, out);
      batch_size = 2;
    }
    batch.push_back(&nalu);
    batch_size += 2 + extra + nalu.size();
    if (last_nalu) FlushBatch(batch, true, out);
  }
  return out;
}

}  // namespace brisol::rtp
