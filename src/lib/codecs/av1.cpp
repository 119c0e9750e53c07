/*
 * Parses AV1 open bitstream units and converts between separate units and one low-overhead byte
 * string. ParseAV1OBUHeader is the base: the sequence header parser, the writer and the splitter
 * use its header and payload sizes to find their bytes. Sequence header fields are read strictly
 * in order, and even unwanted ones must be consumed, because the position of each depends on those
 * before it.
 */
#include "lib/codecs/av1.h"

namespace brisol::codecs {

// Each byte adds 7 bits, lowest first, and its top bit says that more follow: AC 02 gives 44 + (2
// << 7) = 300 with length 2. `length` is written only on success.
Result<uint64_t> ReadLEB128(Bytes data, size_t* length) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) {
    if (i >= data.size()) return Unexpected(Error("not enough bytes for LEB128"));
    uint8_t b = data[i];
    v |= uint64_t{b & 0x7Fu} << (7 * i);
    if ((b & 0x80) == 0) {
      if (v > 0xFFFFFFFFu) return Unexpected(Error("LEB128 value too large"));
      *length = i + 1;
      return v;
    }
  }
  return Unexpected(Error("LEB128 too long"));
}

// The loop body runs at least once, so 0 still produces one byte. 300 leaves 44 with the top bit
// set, then 2.
void AppendLEB128(uint64_t v, std::vector<uint8_t>& out) {
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out.push_back(b);
  } while (v != 0);
}

// The bytes 0A 0B give type 1, no extension and a size field of 11, so HeaderSize is 2 and
// PayloadSize 11.
Result<AV1OBUHeader> ParseAV1OBUHeader(Bytes data) {
  if (data.empty()) return Unexpected(Error("invalid OBU header: empty"));
  AV1OBUHeader h;
  uint8_t b = data[0];
  if ((b & 0x80) != 0) return Unexpected(Error("invalid OBU header: forbidden bit set"));
  h.Type = (b >> 3) & 0x0F;
  h.HasExtension = (b & 0x04) != 0;
  h.HasSize = (b & 0x02) != 0;
  h.HeaderSize = 1;
  if (h.HasExtension) {
    if (data.size() < 2) return Unexpected(Error("invalid OBU header: not enough bytes"));
    h.TemporalID = data[1] >> 5;
    h.SpatialID = (data[1] >> 3) & 3;
    h.HeaderSize = 2;
  }
  if (h.HasSize) {
    size_t len = 0;
    auto size = ReadLEB128(data.subspan(h.HeaderSize), &len);
    if (!size) return Unexpected(Wrap(size.error(), "invalid OBU header"));
    h.HeaderSize += len;
    // Comparing with the bytes left, not adding the size to the header, avoids overflow, and
    // callers can cut the payload without another check.
    if (*size > data.size() - h.HeaderSize) return Unexpected(Error("invalid OBU header: size exceeds data"));
    h.PayloadSize = *size;
  } else {
    h.PayloadSize = data.size() - h.HeaderSize;
  }
  return h;
}

namespace {

// Counts k zero bits up to a 1, then reads k more and adds 2^k - 1: 00101 gives 3 + 1 = 4. From 32
// zeros on the value saturates and no further bits are read.
uint32_t UVLC(BitReader& br) {
  int zeros = 0;
  while (!br.Flag()) {
    if (!br.Ok()) return 0;
    ++zeros;
    if (zeros >= 32) return 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + br.Bits64(zeros));
}

// The timing and decoder model info and the operating points of a sequence
// header that is not reduced; keeps the first point's level and tier.
void ReadOperatingPoints(BitReader& br, AV1SequenceHeader& sh) {
  bool decoder_model_info_present = false;
  uint32_t buffer_delay_length = 0;
  if (br.Flag()) {            // timing_info_present_flag
    br.Bits(32);              // num_units_in_display_tick
    br.Bits(32);              // time_scale
    if (br.Flag()) UVLC(br);  // equal_picture_interval
    decoder_model_info_present = br.Flag();
    if (decoder_model_info_present) {
      // This length, 1 to 32 bits, sets the width of the two delay fields in each operating point
      // below.
      buffer_delay_length = br.Bits(5) + 1;
      br.Bits(32);  // num_units_in_decoding_tick
      br.Bits(5);   // buffer_removal_time_length_minus_1
      br.Bits(5);   // frame_presentation_time_length_minus_1
    }
  }
  bool initial_display_delay_present = br.Flag();
  uint32_t operating_points = br.Bits(5) + 1;
  // Testing Ok ends the loop early on truncated data; the caller reports the failure.
  for (uint32_t i = 0; i < operating_points && br.Ok(); ++i) {
    br.Bits(12);  // operating_point_idc
    uint8_t level = static_cast<uint8_t>(br.Bits(5));
    // The tier bit is present only for levels above 7; reading it for lower ones would shift all
    // later fields.
    bool tier = level > 7 ? br.Flag() : false;
    if (i == 0) {
      sh.SeqLevelIdx0 = level;
      sh.SeqTier0 = tier;
    }
    if (decoder_model_info_present && br.Flag()) {
      br.Bits(static_cast<int>(buffer_delay_length));  // decoder_buffer_delay
      br.Bits(static_cast<int>(buffer_delay_length));  // encoder_buffer_delay
      br.Flag();                                       // low_delay_mode_flag
    }
    if (initial_display_delay_present && br.Flag()) br.Bits(4);
  }
}

// The coding tool flags between the frame size and the colour config.
void SkipToolFlags(BitReader& br, bool reduced) {
  br.Bits(3);  // use_128x128_superblock, enable_filter_intra, enable_intra_edge_filter
  if (!reduced) {
    br.Bits(4);  // interintra_compound, masked_compound, warped_motion, dual_filter
    bool order_hint = br.Flag();
    if (order_hint) br.Bits(2);  // jnt_comp, ref_frame_mvs
    // 2 means the choice is left to each frame and stays when the first flag is set. Otherwise one
    // bit gives 0 or 1, and 0 means the integer motion vector fields are absent.
    uint32_t force_screen_content_tools = 2;
    if (!br.Flag()) force_screen_content_tools = br.Bits(1);
    if (force_screen_content_tools > 0) {
      if (!br.Flag()) br.Bits(1);  // seq_force_integer_mv
    }
    // The width of the order hint comes after the screen content fields, so order_hint has to be
    // remembered until here.
    if (order_hint) br.Bits(3);
  }
  br.Bits(3);  // enable_superres, enable_cdef, enable_restoration
}

// color_config()
void ReadColorConfig(BitReader& br, AV1SequenceHeader& sh) {
  sh.HighBitdepth = br.Flag();
  if (sh.SeqProfile == 2 && sh.HighBitdepth) sh.TwelveBit = br.Flag();
  // Profile 1 has no monochrome bit, so none may be consumed.
  sh.Monochrome = sh.SeqProfile == 1 ? false : br.Flag();
  // 2 stands for unspecified and applies when the stream carries no colour description.
  uint32_t cp = 2, tc = 2, mc = 2;
  if (br.Flag()) {  // color_description_present_flag
    cp = br.Bits(8);
    tc = br.Bits(8);
    mc = br.Bits(8);
  }
  if (sh.Monochrome) {
    sh.ColorRange = br.Flag();
    sh.ChromaSubsamplingX = sh.ChromaSubsamplingY = true;
  } else if (cp == 1 && tc == 13 && mc == 0) {
    sh.ColorRange = true;
    sh.ChromaSubsamplingX = sh.ChromaSubsamplingY = false;
  } else {
    sh.ColorRange = br.Flag();
    if (sh.SeqProfile == 0) {
      sh.ChromaSubsamplingX = sh.ChromaSubsamplingY = true;
    } else if (sh.SeqProfile == 1) {
      sh.ChromaSubsamplingX = sh.ChromaSubsamplingY = false;
    } else if (sh.TwelveBit) {
      sh.ChromaSubsamplingX = br.Flag();
      sh.ChromaSubsamplingY = sh.ChromaSubsamplingX ? br.Flag() : false;
    } else {
      // Profile 2 below 12 bits is 4:2:2, halved horizontally only; at 12 bits the stream states
      // the subsampling itself.
      sh.ChromaSubsamplingX = true;
      sh.ChromaSubsamplingY = false;
    }
    // The sample position is coded only for 4:2:0. Monochrome also sets both flags but has no such
    // field, so this stays inside the colour branch.
    if (sh.ChromaSubsamplingX && sh.ChromaSubsamplingY) sh.ChromaSamplePosition = static_cast<uint8_t>(br.Bits(2));
  }
}

}  // namespace

Result<AV1SequenceHeader> ParseAV1SequenceHeader(Bytes obu) {
  auto h = ParseAV1OBUHeader(obu);
  if (!h) return Unexpected(h.error());
  if (h->Type != kAV1OBUSequenceHeader) return Unexpected(Error("invalid sequence header: wrong OBU type"));
  // Limiting the reader to the payload keeps it from taking bytes after the unit as header fields.
  BitReader br(obu.subspan(h->HeaderSize, h->PayloadSize));
  AV1SequenceHeader sh;
  sh.SeqProfile = static_cast<uint8_t>(br.Bits(3));
  if (sh.SeqProfile > 2) return Unexpected(Error("invalid sequence header: seq_profile out of range"));
  sh.StillPicture = br.Flag();
  bool reduced = br.Flag();
  if (reduced) {
    sh.SeqLevelIdx0 = static_cast<uint8_t>(br.Bits(5));
  } else {
    ReadOperatingPoints(br, sh);
  }
  // The stream first gives the width of each size field, then the size minus 1: 1920 can be sent
  // as 1919 in 11 bits.
  int width_bits = static_cast<int>(br.Bits(4)) + 1;
  int height_bits = static_cast<int>(br.Bits(4)) + 1;
  sh.MaxFrameWidth = br.Bits(width_bits) + 1;
  sh.MaxFrameHeight = br.Bits(height_bits) + 1;
  // The order of the operands matters: a reduced header lacks this flag, so no bit may be read for
  // it.
  if (!reduced && br.Flag()) {  // frame_id_numbers_present_flag
    br.Bits(4);
    br.Bits(3);
  }
  SkipToolFlags(br, reduced);
  ReadColorConfig(br, sh);
  // One test at the end is enough, because a failed reader stays failed.
  if (!br.Ok()) return Unexpected(Error("invalid sequence header: not enough bits"));
  return sh;
}

// A unit 08 with 11 payload bytes becomes 0A 0B and the payload. On an error `out` keeps the units
// already appended. `obus` must not point into `out`, which may reallocate.
Status AppendAV1LowOverhead(std::span<const Bytes> obus, std::vector<uint8_t>& out) {
  for (const Bytes& obu : obus) {
    auto h = ParseAV1OBUHeader(obu);
    if (!h) return Unexpected(h.error());
    out.push_back(static_cast<uint8_t>(obu[0] | 0x02));
    if (h->HasExtension) out.push_back(obu[1]);
    AppendLEB128(h->PayloadSize, out);
    Bytes payload = obu.subspan(h->HeaderSize, h->PayloadSize);
    out.insert(out.end(), payload.begin(), payload.end());
  }
  return Ok();
}

Result<std::vector<Bytes>> SplitAV1LowOverhead(Bytes data) {
  std::vector<Bytes> obus;
  while (!data.empty()) {
    auto h = ParseAV1OBUHeader(data);
    if (!h) return Unexpected(h.error());
    // Without a size the unit would swallow all the remaining data, so its end could not be told.
    if (!h->HasSize) return Unexpected(Error("OBU without size field"));
    size_t total = h->HeaderSize + h->PayloadSize;
    // The header parser has checked that `total` fits, and it is at least 2, so the loop always
    // advances. The results refer to the caller's data.
    obus.push_back(data.first(total));
    data = data.subspan(total);
  }
  return obus;
}

}  // namespace brisol::codecs
