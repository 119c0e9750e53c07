/*
 * Carries baseline JPEG images over RTP, where the JPEG headers are replaced by a compact form and
 * only the scan data is sent as it is. The encoder parses the image's headers, then cuts the scan
 * into packets, each with its byte offset and the first also with the quantization tables. The
 * decoder starts a frame at offset 0, appends packets whose offset matches what it has, and at the
 * marker bit writes fresh JPEG headers in front of the data. Huffman tables are not transmitted,
 * so the standard ones are written on output.
 */
#include "lib/rtp/mjpeg.h"

#include <algorithm>
#include <array>

namespace brisol::rtp {

namespace {

// Tables of ITU-T T.81 Annex K, in zig-zag order as JPEG stores them.
constexpr std::array<uint8_t, 64> kLumaQuant = {
    16, 11,  12, 14, 12, 10, 16,  14,  13,  14, 18, 17,  16,  19,  24,  40,  26, 24,  22,  22, 24, 49,
    35, 37,  29, 40, 58, 51, 61,  60,  57,  51, 56, 55,  64,  72,  92,  78,  64, 68,  87,  69, 55, 56,
    80, 109, 81, 87, 95, 98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99};
constexpr std::array<uint8_t, 64> kChromaQuant = {17, 18, 18, 24, 21, 24, 47, 26, 26, 47, 99, 66, 56, 66, 99, 99,
                                                  99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                                  99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                                  99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Each Bits array counts the codes of lengths 1 to 16, and its sum must equal the number of values
// that go with it: here 1 + 5 + 6 = 12, and 162 for the AC tables. A mismatch would make the
// Huffman segment unreadable.
constexpr uint8_t kDCLumaBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kDCChromaBits[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr uint8_t kDCValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr uint8_t kACLumaBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr uint8_t kACLumaValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
constexpr uint8_t kACChromaBits[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr uint8_t kACChromaValues[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// The two tables that a Q factor of 1 to 99 stands for.
Bytes TablesForQ(int q) {
  // Values outside 1 to 99 are clamped, which also keeps the division below from meeting a zero.
  int factor = std::clamp(q, 1, 99);
  // Q 50 gives scale 100 and leaves the base tables unchanged. Q 25 gives 200, turning 16 into 32;
  // Q 75 gives 50, turning 16 into 8.
  int scale = factor < 50 ? 5000 / factor : 200 - factor * 2;
  Bytes out(128);
  for (size_t i = 0; i < 64; i++) {
    // The 50 rounds to nearest. The lower bound matters at high Q: at 99 the scale is 2, so 16
    // would become 0, which is not a valid divisor. The upper bound keeps the entry in one byte.
    out[i] = static_cast<uint8_t>(std::clamp((kLumaQuant[i] * scale + 50) / 100, 1, 255));
    out[64 + i] = static_cast<uint8_t>(std::clamp((kChromaQuant[i] * scale + 50) / 100, 1, 255));
  }
  return out;
}

// A JPEG segment length includes its own two bytes but not the marker, hence the 2 added to len. A
// table segment with 65 bytes of content is written with length 67.
void PutMarker(Bytes& out, uint8_t m, size_t len) {
  out.push_back(0xff);
  out.push_back(m);
  out.push_back(static_cast<uint8_t>((len + 2) >> 8));
  out.push_back(static_cast<uint8_t>(len + 2));
}

// The high half of cls_id is the class, 0 for DC and 1 for AC; the low half is the table id that
// the scan header refers to.
void PutHuffman(Bytes& out, uint8_t cls_id, const uint8_t* bits, const uint8_t* values, size_t nvalues) {
  PutMarker(out, 0xc4, 1 + 16 + nvalues);
  out.push_back(cls_id);
  out.insert(out.end(), bits, bits + 16);
  out.insert(out.end(), values, values + nvalues);
}

// Writes everything up to the first scan byte. Table ids come from position: the first 64 bytes of
// qtables become table 0, the next 64 table 1.
Bytes BuildHeaders(int type, int width, int height, const Bytes& qtables, uint16_t dri) {
  Bytes out{0xff, 0xd8};
  const size_t ntables = qtables.size() / 64;
  for (size_t t = 0; t < ntables; t++) {
    PutMarker(out, 0xdb, 65);
    out.push_back(static_cast<uint8_t>(t));
    out.insert(out.end(), qtables.begin() + static_cast<ptrdiff_t>(t * 64),
               qtables.begin() + static_cast<ptrdiff_t>(t * 64 + 64));
  }
  if (dri != 0) {
    PutMarker(out, 0xdd, 2);
    out.push_back(static_cast<uint8_t>(dri >> 8));
    out.push_back(static_cast<uint8_t>(dri));
  }
  PutMarker(out, 0xc0, 15);
  out.push_back(8);
  out.push_back(static_cast<uint8_t>(height >> 8));
  out.push_back(static_cast<uint8_t>(height));
  out.push_back(static_cast<uint8_t>(width >> 8));
  out.push_back(static_cast<uint8_t>(width));
  out.push_back(3);
  // With a single table, chroma must point at table 0, as no table 1 was written.
  const uint8_t chroma_table = ntables > 1 ? 1 : 0;
  // The mask removes the 64 that signals restart intervals. Luma sampling 0x21 is two across and
  // one down (4:2:2), 0x22 two each way (4:2:0).
  out.insert(out.end(), {1, static_cast<uint8_t>((type & 0x3f) == 0 ? 0x21 : 0x22), 0});
  out.insert(out.end(), {2, 0x11, chroma_table});
  out.insert(out.end(), {3, 0x11, chroma_table});
  PutHuffman(out, 0x00, kDCLumaBits, kDCValues, 12);
  PutHuffman(out, 0x10, kACLumaBits, kACLumaValues, 162);
  PutHuffman(out, 0x01, kDCChromaBits, kDCValues, 12);
  PutHuffman(out, 0x11, kACChromaBits, kACChromaValues, 162);
  PutMarker(out, 0xda, 10);
  // The component ids 1, 2 and 3 must match those in the frame header above. Luma uses Huffman
  // tables 0 and chroma tables 1; 0, 63, 0 is the full coefficient range of a baseline scan.
  out.insert(out.end(), {3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0});
  return out;
}

// What the RTP packets of a JPEG image carry of its headers.
struct JPEGHeaders {
  Bytes qt[4];
  int width = 0;
  int height = 0;
  // 0 for 4:2:2, 1 for 4:2:0 sampling.
  int type = -1;
  // 0 means no restart intervals; the restart fields are then left out of the packets.
  uint16_t dri = 0;
  uint8_t luma_table = 0;
  uint8_t chroma_table = 1;
  // Where the scan's data starts.
  size_t scan = 0;
};

// The headers of a baseline, 3-component JPEG image up to its scan.
Result<JPEGHeaders> ReadJPEGHeaders(const Bytes& jpeg) {
  if (jpeg.size() < 4 || jpeg[0] != 0xff || jpeg[1] != 0xd8) return Unexpected(Error("invalid JPEG header"));
  JPEGHeaders h;
  size_t i = 2;
  while (h.scan == 0) {
    if (i + 4 > jpeg.size()) return Unexpected(Error("JPEG ends before the scan"));
    if (jpeg[i] != 0xff) return Unexpected(Error("invalid JPEG marker"));
    const uint8_t marker = jpeg[i + 1];
    const size_t len = static_cast<size_t>(jpeg[i + 2] << 8 | jpeg[i + 3]);
    // len covers its own two bytes, so anything under 2 is malformed and would make seg_len wrap.
    if (len < 2 || i + 2 + len > jpeg.size()) return Unexpected(Error("invalid JPEG segment length"));
    const uint8_t* seg = jpeg.data() + i + 4;
    const size_t seg_len = len - 2;
    switch (marker) {
      case 0xdb: {
        // One segment may hold several tables, each an id byte and 64 entries. A table sent again
        // under the same id replaces the earlier one.
        for (size_t k = 0; k + 65 <= seg_len; k += 65) {
          if ((seg[k] >> 4) != 0) return Unexpected(Error("16-bit quantization tables are not supported"));
          h.qt[seg[k] & 3].assign(seg + k + 1, seg + k + 65);
        }
        break;
      }
      case 0xc0: {
        // One precision byte, four of size, the component count, then three bytes per component:
        // id, sampling and table. That makes 15, and puts the sampling bytes at 7, 10 and 13.
        if (seg_len < 15 || seg[5] != 3) return Unexpected(Error("only 3-component baseline JPEG is supported"));
        h.height = seg[1] << 8 | seg[2];
        h.width = seg[3] << 8 | seg[4];
        const uint8_t samp = seg[7];
        if (samp == 0x21)
          h.type = 0;
        else if (samp == 0x22)
          h.type = 1;
        else
          return Unexpected(Errorf("sampling {:#x} is not supported", samp));
        if (seg[10] != 0x11 || seg[13] != 0x11) return Unexpected(Error("chroma sampling is not supported"));
        h.luma_table = seg[8] & 3;
        h.chroma_table = seg[11] & 3;
        break;
      }
      case 0xdd:
        if (seg_len >= 2) h.dri = static_cast<uint16_t>(seg[0] << 8 | seg[1]);
        break;
      case 0xda:
        // Also ends the loop, as the offset cannot be 0 here.
        h.scan = i + 2 + len;
        break;
      case 0xc1:
      case 0xc2:
      case 0xc3:
        return Unexpected(Error("only baseline JPEG is supported"));
      default:
        break;  // Huffman tables are assumed to be the standard ones
    }
    i += 2 + len;
  }
  if (h.type < 0) return Unexpected(Error("JPEG has no frame header"));
  // The RTP header holds each dimension in one byte as a count of 8-pixel blocks, so the limit is
  // 255 * 8 = 2040. A width of 1920 is sent as 240; 1366 is refused because it is not a multiple
  // of 8.
  if (h.width == 0 || h.height == 0 || h.width > 2040 || h.height > 2040 || h.width % 8 != 0 || h.height % 8 != 0) {
    return Unexpected(Errorf("picture size {}x{} cannot be carried", h.width, h.height));
  }
  if (h.qt[h.luma_table].empty() || h.qt[h.chroma_table].empty()) {
    return Unexpected(Error("JPEG lacks quantization tables"));
  }
  return h;
}

}  // namespace

Result<Bytes> MJPEGDecoder::Decode(const Packet& pkt) {
  const Bytes& p = pkt.payload;
  // The size test comes first because Offset and both handlers read the fixed 8-byte header
  // unchecked.
  Status added = p.size() < 8     ? Unexpected(Error("payload is too short"))
                 : Offset(p) == 0 ? StartFrame(p)
                                  : ContinueFrame(p);
  if (!added) {
    // After an error the rest of the frame is refused by ContinueFrame until a packet with offset
    // 0 begins a new one.
    started_ = false;
    return Unexpected(added.error());
  }
  if (!pkt.header.marker) return Unexpected(kErrMorePacketsNeeded);
  started_ = false;
  Bytes out = BuildHeaders(type_, width_, height_, qtables_, restart_interval_);
  out.insert(out.end(), data_.begin(), data_.end());
  // Senders may leave out the end-of-image marker, as the encoder below does, so it is added only
  // when the data lacks it.
  if (data_.size() < 2 || data_[data_.size() - 2] != 0xff || data_.back() != 0xd9) {
    out.push_back(0xff);
    out.push_back(0xd9);
  }
  data_.clear();
  return out;
}

uint32_t MJPEGDecoder::Offset(const Bytes& p) {
  return static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Begins a frame even if another was unfinished, replacing its data. Fields may already have
// changed when a check fails; started_ is set last, and Decode clears it on error.
Status MJPEGDecoder::StartFrame(const Bytes& p) {
  const uint8_t type = p[4];
  const uint8_t q = p[5];
  size_t n = 8;
  if ((type & 0x3f) > 1) return Unexpected(Errorf("JPEG type {} is not supported", type));
  type_ = type;
  q_ = q;
  width_ = p[6] * 8;
  height_ = p[7] * 8;
  restart_interval_ = 0;
  // Types from 64 up have a 4-byte restart header after the main one. Only the interval is used;
  // the other two bytes are skipped.
  if (type >= 64) {
    if (p.size() < n + 4) return Unexpected(Error("payload is too short"));
    restart_interval_ = static_cast<uint16_t>(p[n] << 8 | p[n + 1]);
    n += 4;
  }
  // From 128 up the tables travel in the packet, behind a 4-byte header, and must be 64 or 128
  // bytes long: one shared table, or luma then chroma. Below 128 they are computed from Q.
  if (q >= 128) {
    if (p.size() < n + 4) return Unexpected(Error("payload is too short"));
    const uint8_t precision = p[n + 1];
    const size_t len = static_cast<size_t>(p[n + 2] << 8 | p[n + 3]);
    n += 4;
    if (precision != 0) return Unexpected(Error("16-bit quantization tables are not supported"));
    if (len == 0 || len % 64 != 0 || len > 128 || p.size() < n + len) {
      return Unexpected(Error("invalid quantization table header"));
    }
    qtables_.assign(p.begin() + static_cast<ptrdiff_t>(n), p.begin() + static_cast<ptrdiff_t>(n + len));
    n += len;
  } else {
    qtables_ = TablesForQ(q);
  }
  if (width_ == 0 || height_ == 0) return Unexpected(Error("invalid picture size"));
  data_.assign(p.begin() + static_cast<ptrdiff_t>(n), p.end());
  started_ = true;
  return Ok();
}

Status MJPEGDecoder::ContinueFrame(const Bytes& p) {
  if (!started_) return Unexpected(kErrNonStartingPacketAndNoPrevious);
  size_t n = 8;
  if (p[4] >= 64) n += 4;
  if (n > p.size()) return Unexpected(Error("payload is too short"));
  // The offset must equal the scan bytes collected so far, so gaps, duplicates and reordered
  // packets all fail the frame. After two packets with 1400 data bytes each, only offset 2800 is
  // accepted.
  if (Offset(p) != data_.size()) return Unexpected(Error("discarded frame since a RTP packet is missing"));
  // p.size() includes the packet's header, so the limit is applied slightly early.
  if (data_.size() + p.size() > kMaxUnitSize) return Unexpected(Error("frame is too big"));
  data_.insert(data_.end(), p.begin() + static_cast<ptrdiff_t>(n), p.end());
  return Ok();
}

Result<std::vector<PacketPtr>> MJPEGEncoder::Encode(const Bytes& jpeg) {
  auto headers = ReadJPEGHeaders(jpeg);
  if (!headers) return Unexpected(headers.error());
  const JPEGHeaders& h = *headers;
  size_t end = jpeg.size();
  // Drops the end-of-image marker from what is sent. The first test keeps end from falling before
  // the scan.
  if (end >= h.scan + 2 && jpeg[end - 2] == 0xff && jpeg[end - 1] == 0xd9) end -= 2;
  const uint8_t rtp_type = static_cast<uint8_t>(h.type + (h.dri != 0 ? 64 : 0));
  std::vector<PacketPtr> out;
  size_t pos = h.scan;
  // The second condition yields one packet with headers and marker bit even when the scan is
  // empty.
  while (pos < end || out.empty()) {
    Bytes payload;
    const size_t offset = pos - h.scan;
    // The Q byte of 255 announces tables in the first packet, so the image's own tables are used
    // rather than ones derived from a factor.
    payload.insert(payload.end(), {0, static_cast<uint8_t>(offset >> 16), static_cast<uint8_t>(offset >> 8),
                                   static_cast<uint8_t>(offset), rtp_type, 255, static_cast<uint8_t>(h.width / 8),
                                   static_cast<uint8_t>(h.height / 8)});
    if (h.dri != 0)
      payload.insert(payload.end(), {static_cast<uint8_t>(h.dri >> 8), static_cast<uint8_t>(h.dri), 0xff, 0xff});
    if (offset == 0) {
      // One table when every component shares it, as the frame had it.
      const Bytes& luma = h.qt[h.luma_table];
      const Bytes& chroma = h.qt[h.chroma_table];
      const bool shared = h.luma_table == h.chroma_table;
      payload.insert(payload.end(), {0, 0, 0, static_cast<uint8_t>(shared ? 64 : 128)});
      payload.insert(payload.end(), luma.begin(), luma.end());
      if (!shared) payload.insert(payload.end(), chroma.begin(), chroma.end());
    }
    // At least one data byte must fit. The first packet is the tightest: with restart fields and
    // two tables its headers take 8 + 4 + 4 + 128 = 144 bytes, so max_ must be 145 or more.
    if (payload.size() >= max_) return Unexpected(Error("payload size limit is too small"));
    size_t n = std::min(max_ - payload.size(), end - pos);
    payload.insert(payload.end(), jpeg.begin() + static_cast<ptrdiff_t>(pos),
                   jpeg.begin() + static_cast<ptrdiff_t>(pos + n));
    pos += n;
    out.push_back(maker_.Make(pos >= end, 0, std::move(payload)));
    if (n == 0) break;
  }
  return out;
}

}  // namespace brisol::rtp
