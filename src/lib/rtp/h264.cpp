/*
 * Converts between H.264 access units and RTP payloads in both directions. The decoder switches on
 * the type in the first payload byte, gathers single, aggregated or fragmented NAL units in
 * nalus_, and hands the access unit over when a packet with the marker bit arrives. The encoder
 * walks the units in order, batches small ones until a packet is full and splits those over the
 * limit, flushing the batch first so that order is kept. Packets must reach the decoder in
 * sequence, as fragments build on earlier calls.
 */
#include "lib/rtp/h264.h"

#include <algorithm>

namespace brisol::rtp {

bool h264::IsRandomAccess(const std::vector<Bytes>& au) {
  return std::any_of(au.begin(), au.end(), [](const Bytes& n) { return TypeOf(n) == kIDR; });
}

// A call that does not complete an access unit also returns through the error side, as
// kErrMorePacketsNeeded, so callers must tell that value from real failures.
Result<std::vector<Bytes>> H264Decoder::Decode(const Packet& pkt) {
  const Bytes& p = pkt.payload;
  if (p.empty()) {
    nalus_.ResetFragments();
    return Unexpected(Error("payload is too short"));
  }
  const uint8_t type = p[0] & 0x1f;
  switch (type) {
    case h264::kFUA: {
      if (p.size() < 2) {
        nalus_.ResetFragments();
        return Unexpected(Error("invalid FU-A packet (too short)"));
      }
      const bool start = (p[1] & 0x80) != 0;
      const bool end = (p[1] & 0x40) != 0;
      if (start) {
        if (end) {
          nalus_.ResetFragments();
          return Unexpected(Error("invalid FU-A packet (can't contain both a start and end bit)"));
        }
        // The unit's own header byte is not sent in FU-A; it is rebuilt from the top three bits of
        // the indicator and the type in the FU header. With 0x7c and 0x85 this gives 0x60 | 0x05 =
        // 0x65, an IDR slice.
        const uint8_t header = static_cast<uint8_t>((p[0] & 0xe0) | (p[1] & 0x1f));
        nalus_.StartFragments(pkt, std::span(&header, 1), std::span(p).subspan(2));
        return Unexpected(kErrMorePacketsNeeded);
      }
      // The 2 skips the indicator and FU header. The marker check below is reached only once a
      // whole unit has come back.
      auto nalu = nalus_.ContinueFragments(pkt, 2, end);
      if (!nalu) return Unexpected(nalu.error());
      if (auto st = nalus_.Append(std::move(*nalu)); !st) return Unexpected(st.error());
      break;
    }
    case h264::kSTAPA: {
      nalus_.ResetFragments();
      size_t i = 1;
      size_t count = 0;
      // i starts at 1 in a non-empty payload and moves only over checked sizes, so the subtraction
      // cannot wrap. A single leftover byte is ignored.
      while (p.size() - i >= 2) {
        size_t size = static_cast<size_t>(p[i] << 8 | p[i + 1]);
        i += 2;
        if (size == 0) break;  // some cameras pad the aggregate with zeros
        if (size > p.size() - i) {
          // Units from this same packet may already have been appended, so the access unit as a
          // whole is given up.
          nalus_.DropAccessUnit();
          return Unexpected(Error("invalid STAP-A packet (invalid size)"));
        }
        if (auto st = nalus_.Append(Bytes(p.begin() + i, p.begin() + i + size)); !st) return Unexpected(st.error());
        i += size;
        count++;
      }
      if (count == 0) return Unexpected(Error("STAP-A packet doesn't contain any NALU"));
      break;
    }
    case h264::kSTAPB:
    case h264::kMTAP16:
    case h264::kMTAP24:
    case h264::kFUB:
    case 0:
    case 30:
    case 31:
      nalus_.ResetFragments();
      return Unexpected(Errorf("packet type not supported ({})", type));
    // Types 1 to 23 are single NAL unit packets: the payload is the unit itself, header included.
    default:
      nalus_.ResetFragments();
      if (auto st = nalus_.Append(p); !st) return Unexpected(st.error());
  }
  if (!pkt.header.marker) return Unexpected(kErrMorePacketsNeeded);
  return nalus_.TakeAccessUnit();
}

H264Encoder::H264Encoder(const EncoderOptions& options, int packetization_mode)
    : maker_(options), max_(options.payload_max_size), mode_(packetization_mode) {}

void H264Encoder::FlushBatch(std::vector<const Bytes*>& batch, bool last, std::vector<PacketPtr>& out) {
  if (batch.empty()) return;
  if (batch.size() == 1) {
    out.push_back(maker_.Make(last, 0, *batch[0]));
  } else {
    Bytes payload;
    uint8_t nri = 0;
    size_t total = 1;
    for (const Bytes* n : batch) total += 2 + n->size();
    payload.reserve(total);
    payload.push_back(0);
    for (const Bytes* n : batch) {
      nri = std::max<uint8_t>(nri, (*n)[0] & 0x60);
      payload.push_back(static_cast<uint8_t>(n->size() >> 8));
      payload.push_back(static_cast<uint8_t>(n->size()));
      payload.insert(payload.end(), n->begin(), n->end());
    }
    // The first byte was reserved with 0 because the highest NRI is known only after the loop.
    payload[0] = static_cast<uint8_t>(nri | h264::kSTAPA);
    out.push_back(maker_.Make(last, 0, std::move(payload)));
  }
  batch.clear();
}

// Expects a unit larger than max_, which guarantees at least two fragments, so no packet has both
// start and end bits. With max_ 1200, a 3000-byte unit leaves 2999 bytes after its header, sent as
// 1198, 1198 and 603.
void H264Encoder::Fragment(const Bytes& nalu, bool last, std::vector<PacketPtr>& out) {
  const uint8_t indicator = static_cast<uint8_t>((nalu[0] & 0xe0) | h264::kFUA);
  const uint8_t type = nalu[0] & 0x1f;
  const size_t chunk = max_ - 2;
  size_t pos = 1;
  bool first = true;
  while (pos < nalu.size()) {
    size_t n = std::min(chunk, nalu.size() - pos);
    bool end = pos + n == nalu.size();
    Bytes payload;
    payload.reserve(n + 2);
    payload.push_back(indicator);
    payload.push_back(static_cast<uint8_t>((first ? 0x80 : 0) | (end ? 0x40 : 0) | type));
    payload.insert(payload.end(), nalu.begin() + static_cast<ptrdiff_t>(pos),
                   nalu.begin() + static_cast<ptrdiff_t>(pos + n));
    out.push_back(maker_.Make(last && end, 0, std::move(payload)));
    pos += n;
    first = false;
  }
}

Result<std::vector<PacketPtr>> H264Encoder::Encode(const std::vector<Bytes>& au) {
  if (max_ < 3) return Unexpected(Error("payload size limit is too small"));
  std::vector<PacketPtr> out;
  std::vector<const Bytes*> batch;
  size_t batch_size = 1;
  for (size_t i = 0; i < au.size(); i++) {
    const Bytes& nalu = au[i];
    if (nalu.empty()) continue;
    bool last_nalu = true;
    // Looks past empty units, which are skipped, so the marker still lands on the last packet
    // sent.
    for (size_t j = i + 1; j < au.size(); j++) {
      if (!au[j].empty()) {
        last_nalu = false;
        break;
      }
    }
    if (mode_ == 0) {
      if (nalu.size() > max_) return Unexpected(Error("NAL unit is too big for packetization mode 0"));
      out.push_back(maker_.Make(last_nalu, 0, nalu));
      continue;
    }
    if (nalu.size() > max_) {
      FlushBatch(batch, false, out);
      batch_size = 1;
      Fragment(nalu, last_nalu, out);
      continue;
    }
    // batch_size counts the STAP-A header plus two length bytes per unit: units of 25 and 4 bytes
    // give 1 + 27 + 6 = 34.
    if (!batch.empty() && batch_size + 2 + nalu.size() > max_) {
      FlushBatch(batch, false, out);
      batch_size = 1;
    }
    batch.push_back(&nalu);
    batch_size += 2 + nalu.size();
    if (last_nalu) FlushBatch(batch, true, out);
  }
  if (!batch.empty()) FlushBatch(batch, true, out);
  return out;
}

}  // namespace brisol::rtp
