/*
 * Muxes access units into an MPEG transport stream of 188-byte packets. Initialize must succeed
 * first: it settles the PIDs and picks the track that carries the clock. A codec's write method
 * then lists views of its data in pieces_, and WritePES builds the PES header, puts the tables in
 * front when they are due, has Packetize cut header and pieces into packets, and hands buf_ to the
 * output in one call. The pieces_, extra_, offsets_ and buf_ buffers are shared by these methods
 * and refilled on each call, so writes must not overlap.
 */
#include "lib/mpegts/writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "lib/codecs/h264.h"
#include "lib/codecs/h265.h"

namespace brisol::mpegts {
namespace {

constexpr size_t kPacketSize = 188;
constexpr uint16_t kPATPID = 0;
constexpr uint16_t kPMTPID = 0x1000;
constexpr uint16_t kProgramNumber = 1;
// Added to every time stamp, so that decode times a little before the
// first presentation time stay positive instead of wrapping.
constexpr int64_t kTimeOffset = 90000;
// PTS, DTS and the clock base are 33-bit counters that wrap, after about 26.5 hours at 90 kHz.
constexpr uint64_t kTimestampMask = (uint64_t{1} << 33) - 1;

constexpr uint8_t kStartCode[] = {0, 0, 0, 1};
constexpr uint8_t kH264AUD[] = {0, 0, 0, 1, 0x09, 0xF0};
constexpr uint8_t kH265AUD[] = {0, 0, 0, 1, 0x46, 0x01, 0x50};

// Each entry is the remainder of one leading byte after eight shifts, most significant bit first,
// so CRC32MPEG2 can take a whole byte per step.
constexpr std::array<uint32_t, 256> MakeCRCTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i << 24;
    for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kCRCTable = MakeCRCTable();

template <typename T>
bool Is(const Codec& c) {
  return std::holds_alternative<T>(c);
}

bool IsH26x(const Codec& c) { return Is<CodecH264>(c) || Is<CodecH265>(c); }
bool IsVideoFrame(const Codec& c) { return Is<CodecMPEG4Video>(c) || Is<CodecMPEG1Video>(c); }

uint8_t StreamType(const Codec& c) {
  if (Is<CodecH264>(c)) return 0x1B;
  if (Is<CodecH265>(c)) return 0x24;
  if (Is<CodecMPEG4Video>(c)) return 0x10;
  if (Is<CodecMPEG1Video>(c)) return 0x02;
  if (Is<CodecOpus>(c)) return 0x06;  // private data, told apart by its descriptors
  if (Is<CodecMPEG4Audio>(c)) return 0x0F;
  if (Is<CodecMPEG1Audio>(c)) return 0x03;
  return 0x81;  // AC-3
}

// Spreads the 33-bit value over five bytes in groups of 3, 15 and 15 bits, each closed by a marker
// bit of 1; `prefix` fills the top four bits and tells the time stamps apart. Time stamp 0 becomes
// 90000 and, with prefix 2, the bytes 21 00 05 BF 21.
void PutTimestamp(uint8_t* p, uint8_t prefix, int64_t ts) {
  uint64_t v = static_cast<uint64_t>(ts + kTimeOffset) & kTimestampMask;
  p[0] = static_cast<uint8_t>((prefix << 4) | ((v >> 29) & 0x0E) | 1);
  p[1] = static_cast<uint8_t>(v >> 22);
  p[2] = static_cast<uint8_t>(((v >> 14) & 0xFE) | 1);
  p[3] = static_cast<uint8_t>(v >> 7);
  p[4] = static_cast<uint8_t>(((v << 1) & 0xFE) | 1);
}

}  // namespace

uint32_t CRC32MPEG2(std::span<const uint8_t> data) {
  // The register starts as all ones and is not inverted at the end, unlike the common CRC-32.
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : data) crc = (crc << 8) ^ kCRCTable[((crc >> 24) ^ b) & 0xFF];
  return crc;
}

Writer::Writer(Output& out, std::vector<Track> tracks) : out_(&out), tracks_(std::move(tracks)) {}

Status Writer::Initialize() {
  if (tracks_.empty()) return Unexpected(Error("no tracks"));
  if (tracks_.size() > 16) return Unexpected(Error("too many tracks"));
  states_.assign(tracks_.size(), {});
  bool found_video = false;
  for (size_t i = 0; i < tracks_.size(); ++i) {
    auto& t = tracks_[i];
    // A PID of 0 asks for a default: 0x100 for the first track, 0x101 for the second. Defaults
    // pass the same duplicate test, so an explicit 0x101 on the first track makes a second track
    // left at 0 fail.
    if (t.PID == 0) t.PID = static_cast<uint16_t>(0x100 + i);
    // PIDs below 0x10 are reserved for tables, 0x1FFF marks null packets and kPMTPID is taken by
    // the PMT.
    if (t.PID < 0x10 || t.PID > 0x1FFE || t.PID == kPMTPID) return Unexpected(Errorf("invalid PID {}", t.PID));
    for (size_t j = 0; j < i; ++j) {
      if (tracks_[j].PID == t.PID) return Unexpected(Errorf("PID {} used twice", t.PID));
    }
    auto& st = states_[i];
    st.video = IsH26x(t.Codec) || IsVideoFrame(t.Codec);
    // Opus and AC-3 have no stream id of their own and travel as private stream 1, 0xBD.
    st.stream_id = st.video ? 0xE0 : (Is<CodecMPEG4Audio>(t.Codec) || Is<CodecMPEG1Audio>(t.Codec)) ? 0xC0 : 0xBD;
    if (auto* c = std::get_if<CodecMPEG4Audio>(&t.Codec)) {
      // A trial header for an empty access unit, then dropped, makes an unusable configuration
      // fail here and not at the first write.
      uint8_t probe[codecs::kADTSHeaderSize];
      if (auto ok = codecs::MarshalADTSHeader(c->Config, 0, probe); !ok) return Unexpected(ok.error());
    }
    if (auto* c = std::get_if<CodecOpus>(&t.Codec)) {
      if (c->ChannelCount < 1 || c->ChannelCount > 2) {
        return Unexpected(Errorf("Opus with {} channels is not supported", c->ChannelCount));
      }
    }
    // The first video track carries the clock, and its random access points also decide when the
    // tables are repeated. Without video, pcr_track_ keeps the value it had.
    if (st.video && !found_video) {
      found_video = true;
      pcr_track_ = i;
    }
  }
  initialized_ = true;
  return Ok();
}

// `is` tests the codec that the calling write method handles. An index out of range gives the same
// error as a wrong codec, and the test order keeps it from reaching tracks_.
Status Writer::Check(size_t track, bool (*is)(const Codec&)) const {
  if (!initialized_) return Unexpected(Error("muxer not initialized"));
  if (track >= tracks_.size() || !is(tracks_[track].Codec))
    return Unexpected(Errorf("track {} has another codec", track));
  return Ok();
}

void Writer::WriteSection(uint16_t pid, uint8_t& cc, std::span<const uint8_t> section) {
  size_t pos = buf_.size();
  // Filling with 0xFF up front leaves the bytes after the section as stuffing.
  buf_.resize(pos + kPacketSize, 0xFF);
  uint8_t* p = buf_.data() + pos;
  p[0] = 0x47;
  p[1] = static_cast<uint8_t>(0x40 | (pid >> 8));  // payload unit start
  p[2] = static_cast<uint8_t>(pid);
  p[3] = static_cast<uint8_t>(0x10 | cc);
  // The continuity counter has four bits, so 15 is followed by 0. The caller passes the counter
  // that belongs to this PID.
  cc = (cc + 1) & 0x0F;
  p[4] = 0;  // pointer field
  std::memcpy(p + 5, section.data(), section.size());
}

void Writer::WriteTables() {
  uint8_t s[kPacketSize];
  size_t n = 0;
  auto put = [&](uint8_t b) { s[n++] = b; };
  // Patches the length into bytes 1 and 2 and then appends the CRC, in that order because the CRC
  // covers the length. The 12 bytes of the PAT give 12 - 3 + 4 = 13, so the two bytes become B0
  // 0D.
  auto finish = [&]() {
    size_t len = n - 3 + 4;  // after the length field, CRC included
    s[1] = static_cast<uint8_t>(0xB0 | (len >> 8));
    s[2] = static_cast<uint8_t>(len);
    uint32_t crc = CRC32MPEG2({s, n});
    put(static_cast<uint8_t>(crc >> 24));
    put(static_cast<uint8_t>(crc >> 16));
    put(static_cast<uint8_t>(crc >> 8));
    put(static_cast<uint8_t>(crc));
  };
  // PAT
  put(0x00);
  put(0);
  put(0);
  put(0x00);
  put(0x01);  // transport stream id
  put(0xC1);  // version 0, current
  put(0);
  put(0);
  put(kProgramNumber >> 8);
  put(kProgramNumber & 0xFF);
  put(static_cast<uint8_t>(0xE0 | (kPMTPID >> 8)));
  put(kPMTPID & 0xFF);
  finish();
  WriteSection(kPATPID, pat_cc_, {s, n});

  // PMT
  n = 0;
  put(0x02);
  put(0);
  put(0);
  put(kProgramNumber >> 8);
  put(kProgramNumber & 0xFF);
  put(0xC1);
  put(0);
  put(0);
  // Tells receivers which track's packets hold the clock; it must be the track that WritePES
  // treats as the clock.
  uint16_t pcr_pid = tracks_[pcr_track_].PID;
  put(static_cast<uint8_t>(0xE0 | (pcr_pid >> 8)));
  put(static_cast<uint8_t>(pcr_pid));
  put(0xF0);
  put(0);  // no program descriptors
  for (const auto& t : tracks_) {
    put(StreamType(t.Codec));
    put(static_cast<uint8_t>(0xE0 | (t.PID >> 8)));
    put(static_cast<uint8_t>(t.PID));
    uint8_t desc[16];
    // Counts the descriptor bytes, which are announced before the descriptors themselves: 10 for
    // Opus, 6 for AC-3 and 0 for other codecs.
    size_t d = 0;
    auto registration = [&](const char* id) {
      desc[d++] = 0x05;
      desc[d++] = 4;
      for (int i = 0; i < 4; ++i) desc[d++] = static_cast<uint8_t>(id[i]);
    };
    if (auto* c = std::get_if<CodecOpus>(&t.Codec)) {
      registration("Opus");
      desc[d++] = 0x7F;  // extension descriptor
      desc[d++] = 2;
      desc[d++] = 0x80;  // Opus
      desc[d++] = static_cast<uint8_t>(c->ChannelCount);
    } else if (Is<CodecAC3>(t.Codec)) {
      registration("AC-3");
    }
    put(static_cast<uint8_t>(0xF0 | (d >> 8)));
    put(static_cast<uint8_t>(d));
    for (size_t i = 0; i < d; ++i) put(desc[i]);
  }
  finish();
  WriteSection(kPMTPID, pmt_cc_, {s, n});
  tables_written_ = true;
}

// Expects the payload in pieces_, set by the caller, whose views must stay valid until this
// returns. An oversized audio packet is refused before buf_ or a continuity counter changes.
Status Writer::WritePES(size_t track, int64_t pts, int64_t dts, bool random_access) {
  const auto& st = states_[track];
  size_t payload = 0;
  for (const Bytes& p : pieces_) payload += p.size();
  // A DTS equal to the PTS is left out, since receivers then take the PTS for both.
  bool with_dts = dts != pts;
  uint8_t* h = pes_header_;
  h[0] = 0;
  h[1] = 0;
  h[2] = 1;
  h[3] = st.stream_id;
  size_t header_data = with_dts ? 10 : 5;
  // Counts what follows the length field: 3 fixed bytes, the time stamps and the payload. With a
  // PTS only and 1000 payload bytes it is 3 + 5 + 1000 = 1008.
  size_t length = 3 + header_data + payload;
  if (length > 0xFFFF) {
    if (!st.video) return Unexpected(Errorf("PES packet of {} bytes is too big", length));
    length = 0;  // unbounded, allowed for video
  }
  h[4] = static_cast<uint8_t>(length >> 8);
  h[5] = static_cast<uint8_t>(length);
  h[6] = 0x84;  // data alignment: the payload starts with an access unit
  h[7] = with_dts ? 0xC0 : 0x80;
  h[8] = static_cast<uint8_t>(header_data);
  PutTimestamp(h + 9, with_dts ? 3 : 2, pts);
  if (with_dts) PutTimestamp(h + 14, 1, dts);
  pes_header_size_ = 9 + header_data;

  buf_.clear();
  bool clock = track == pcr_track_;
  // The tables open the stream and come again before each random access point of the clock track,
  // so that a receiver can join there. An audio clock track passes true on each write and so
  // repeats them every time.
  if (!tables_written_ || (clock && random_access)) WriteTables();
  // The decode time doubles as the clock value.
  Packetize(track, dts, random_access, clock);
  return out_->Write(buf_);
}

namespace {

// Writes a transport packet's header and adaptation field (a random access
// mark, the clock `pcr` when given, and the stuffing that a payload of only
// `left` bytes leaves); where the payload starts.
size_t PutPacketHeader(uint8_t* p, uint16_t pid, uint8_t cc, bool first, bool rai, std::optional<int64_t> pcr,
                       size_t left) {
  // The field needs one flags byte, plus six for the clock. With both marks set it takes 8 bytes
  // including its length, which leaves 188 - 4 - 8 = 176 for payload; with neither, 184 remain.
  size_t af_len = (rai || pcr) ? 1 + (pcr ? 6 : 0) : 0;  // without its length byte
  bool has_af = af_len > 0;
  size_t space = kPacketSize - 4 - (has_af ? 1 + af_len : 0);
  // The last bytes of a PES packet must end flush with the transport packet, so the adaptation
  // field grows to fill the gap. With 100 bytes left and no field yet, the gap is 84 and the
  // field's length is 83.
  if (left < space) {
    size_t stuffing = space - left;
    if (!has_af) {
      has_af = true;
      af_len = stuffing - 1;  // the length byte takes one
    } else {
      af_len += stuffing;
    }
    space = left;
  }
  p[0] = 0x47;
  p[1] = static_cast<uint8_t>((first ? 0x40 : 0) | (pid >> 8));
  p[2] = static_cast<uint8_t>(pid);
  p[3] = static_cast<uint8_t>((has_af ? 0x30 : 0x10) | cc);
  size_t i = 4;
  if (!has_af) return i;
  p[i++] = static_cast<uint8_t>(af_len);
  // A gap of exactly one byte (183 bytes left) is filled by the length byte alone, with no flags
  // byte after it.
  if (af_len == 0) return i;
  p[i++] = static_cast<uint8_t>((rai ? 0x40 : 0) | (pcr ? 0x10 : 0));
  if (pcr) {
    // The clock gets the same offset as PTS and DTS, or they would no longer line up. Its 33-bit
    // base is followed by six reserved ones and a zero extension.
    uint64_t base = static_cast<uint64_t>(*pcr + kTimeOffset) & kTimestampMask;
    p[i++] = static_cast<uint8_t>(base >> 25);
    p[i++] = static_cast<uint8_t>(base >> 17);
    p[i++] = static_cast<uint8_t>(base >> 9);
    p[i++] = static_cast<uint8_t>(base >> 1);
    p[i++] = static_cast<uint8_t>(((base & 1) << 7) | 0x7E);
    p[i++] = 0;
  }
  size_t fill = kPacketSize - i - space;
  std::memset(p + i, 0xFF, fill);
  return i + fill;
}

// Reads a PES packet in order: its header, then its pieces.
class PayloadCursor {
 public:
  PayloadCursor(std::span<const uint8_t> header, const std::vector<Bytes>& pieces) : header_(header), pieces_(pieces) {}

  // Copies up to `want` bytes to `dst`; how many.
  size_t Copy(uint8_t* dst, size_t want) {
    size_t copied = 0;
    // Continues from where the last call stopped and may cross several pieces in one go; an empty
    // piece copies nothing and is stepped over. The caller must not ask for more once the last
    // piece is used up, which Packetize ensures by counting the same bytes in `left`.
    while (want > 0) {
      std::span<const uint8_t> from = in_header_ ? header_ : std::span<const uint8_t>(pieces_[piece_]);
      size_t n = std::min(from.size() - offset_, want);
      if (n > 0) std::memcpy(dst + copied, from.data() + offset_, n);
      copied += n;
      want -= n;
      offset_ += n;
      if (offset_ == from.size()) {
        if (in_header_) {
          in_header_ = false;
        } else {
          ++piece_;
        }
        offset_ = 0;
        // Past the last piece there is nothing to index, so a request for more ends short. This
        // also covers a header with no pieces after it.
        if (piece_ >= pieces_.size() && !in_header_) break;
      }
    }
    return copied;
  }

 private:
  std::span<const uint8_t> header_;
  const std::vector<Bytes>& pieces_;
  size_t piece_ = 0;
  size_t offset_ = 0;  // within the header or the current piece
  bool in_header_ = true;
};

}  // namespace

// Appends packets to buf_ until the PES packet is used up; only the first has the start mark, the
// clock and the random access mark. A 19-byte header with 400 payload bytes on the clock track at
// a random access point takes 176, 184 and 59 bytes, the last packet with 125 bytes of stuffing.
void Writer::Packetize(size_t track, int64_t pcr, bool random_access, bool with_pcr) {
  auto& st = states_[track];
  uint16_t pid = tracks_[track].PID;
  size_t left = pes_header_size_;
  for (const Bytes& p : pieces_) left += p.size();
  PayloadCursor payload({pes_header_, pes_header_size_}, pieces_);
  bool first = true;
  while (left > 0) {
    size_t pos = buf_.size();
    buf_.resize(pos + kPacketSize);
    // Taken after the resize, which may move the buffer.
    uint8_t* p = buf_.data() + pos;
    const bool pcr_here = first && with_pcr;
    size_t i = PutPacketHeader(p, pid, st.cc, first, first && random_access,
                               pcr_here ? std::optional(pcr) : std::nullopt, left);
    // The counter belongs to the track and runs on from one PES packet to the next, so receivers
    // can detect lost packets.
    st.cc = (st.cc + 1) & 0x0F;
    left -= payload.Copy(p + i, kPacketSize - i);
    first = false;
  }
}

Status Writer::WriteH26x(size_t track, int64_t pts, int64_t dts, bool random_access, std::span<const Bytes> au) {
  if (auto st = Check(track, IsH26x); !st) return st;
  bool h265 = Is<CodecH265>(tracks_[track].Codec);
  pieces_.clear();
  bool has_aud = !au.empty() && (h265 ? codecs::H265NALUType(au[0]) == codecs::kH265AUD
                                      : codecs::H264NALUType(au[0]) == codecs::kH264AUD);
  // The delimiter constants include their start code, so they go in as one piece, while each NAL
  // unit below needs a start code piece of its own. Only the first unit is looked at for an
  // existing delimiter.
  if (!has_aud) pieces_.push_back(h265 ? Bytes(kH265AUD) : Bytes(kH264AUD));
  for (const Bytes& nalu : au) {
    if (nalu.empty()) continue;
    pieces_.push_back(kStartCode);
    pieces_.push_back(nalu);
  }
  return WritePES(track, pts, dts, random_access);
}

Status Writer::WriteVideo(size_t track, int64_t pts, bool random_access, Bytes frame) {
  if (auto st = Check(track, IsVideoFrame); !st) return st;
  // The frame goes in unchanged, and with the PTS passed as DTS too, the header holds a single
  // time stamp.
  pieces_.assign(1, frame);
  return WritePES(track, pts, pts, random_access);
}

Status Writer::WriteOpus(size_t track, int64_t pts, std::span<const Bytes> packets) {
  if (auto st = Check(track, Is<CodecOpus>); !st) return st;
  extra_.clear();
  // Offsets are kept instead of views, because extra_ may move while it grows. The views are made
  // once all control headers are in place.
  offsets_.clear();
  for (const Bytes& packet : packets) {
    // Control header: prefix 0x3ff and no trim fields, then the size as a
    // run of 0xFF bytes and a last byte below 0xFF.
    offsets_.push_back(extra_.size());
    extra_.push_back(0x7F);
    extra_.push_back(0xE0);
    size_t size = packet.size();
    // A size of 600 gives FF FF 5A (255 + 255 + 90). A size of 255 gives FF 00, as the closing
    // byte is needed even when it is zero.
    for (; size >= 255; size -= 255) extra_.push_back(0xFF);
    extra_.push_back(static_cast<uint8_t>(size));
  }
  // The end of the last header, so that offsets_[i + 1] exists for every packet.
  offsets_.push_back(extra_.size());
  pieces_.clear();
  for (size_t i = 0; i < packets.size(); ++i) {
    pieces_.push_back(Bytes(extra_).subspan(offsets_[i], offsets_[i + 1] - offsets_[i]));
    pieces_.push_back(packets[i]);
  }
  return WritePES(track, pts, pts, true);
}

Status Writer::WriteMPEG4Audio(size_t track, int64_t pts, std::span<const Bytes> aus) {
  if (auto st = Check(track, Is<CodecMPEG4Audio>); !st) return st;
  const auto& cfg = std::get<CodecMPEG4Audio>(tracks_[track].Codec).Config;
  // ADTS headers have a fixed size, so the buffer gets its full length at once and header i sits
  // at i * kADTSHeaderSize. A failing header returns before anything is output.
  extra_.resize(aus.size() * codecs::kADTSHeaderSize);
  for (size_t i = 0; i < aus.size(); ++i) {
    if (auto st = codecs::MarshalADTSHeader(cfg, aus[i].size(), &extra_[i * codecs::kADTSHeaderSize]); !st) {
      return st;
    }
  }
  pieces_.clear();
  for (size_t i = 0; i < aus.size(); ++i) {
    // Each access unit follows its own header; the whole group shares one PES packet and one time
    // stamp.
    pieces_.push_back(Bytes(extra_).subspan(i * codecs::kADTSHeaderSize, codecs::kADTSHeaderSize));
    pieces_.push_back(aus[i]);
  }
  return WritePES(track, pts, pts, true);
}

Status Writer::WriteMPEG1Audio(size_t track, int64_t pts, std::span<const Bytes> frames) {
  if (auto st = Check(track, Is<CodecMPEG1Audio>); !st) return st;
  // MPEG audio frames begin with their own header, so they are joined with nothing in between.
  pieces_.assign(frames.begin(), frames.end());
  return WritePES(track, pts, pts, true);
}

Status Writer::WriteAC3(size_t track, int64_t pts, Bytes frame) {
  if (auto st = Check(track, Is<CodecAC3>); !st) return st;
  // An AC-3 frame has its own sync word, so it needs no framing here.
  pieces_.assign(1, frame);
  return WritePES(track, pts, pts, true);
}

}  // namespace brisol::mpegts
