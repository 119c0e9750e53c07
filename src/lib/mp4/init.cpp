/*
 * Builds the ftyp and moov boxes that open a fragmented file, with a trak and a trex for each
 * track and empty sample tables. A track's sample entry is built first in a scratch buffer, which
 * checks the codec parameters and yields the picture size, and is then copied into the trak behind
 * the headers. Boxes must be closed innermost first, since closing one sets its size from
 * everything written since it was opened. If a track fails, the output is cut back to its starting
 * length.
 */
#include "lib/mp4/init.h"

#include <span>
#include <string_view>
#include <variant>

#include "lib/codecs/av1.h"
#include "lib/codecs/h264.h"
#include "lib/codecs/h265.h"
#include "lib/codecs/mpeg4_audio.h"
#include "lib/codecs/mpeg_video.h"
#include "lib/mp4/box_writer.h"

namespace brisol::mp4 {
namespace {

// Fallbacks for tracks that give a bitrate of 0, in bits per second.
constexpr uint32_t kVideoBitrate = 1000000;
constexpr uint32_t kAudioBitrate = 128825;

// The identity transform. Its first two columns are 16.16 fixed point, where 1.0 is 0x00010000,
// and the last is 2.30, where 1.0 is 0x40000000.
constexpr uint32_t kUnityMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

void Matrix(BoxWriter& w) {
  for (uint32_t v : kUnityMatrix) w.U32(v);
}

// What a track's sample entry needs besides its codec box.
struct TrackShape {
  bool video = false;
  int width = 0;
  int height = 0;
};

void Ftyp(BoxWriter& w) {
  size_t box = w.Begin("ftyp");
  w.FourCC("mp42");
  // Minor version of the major brand; the brands after it run to the end of the box as the
  // compatible list.
  w.U32(1);
  w.FourCC("mp41");
  w.FourCC("mp42");
  w.FourCC("isom");
  w.FourCC("hlsf");
  w.End(box);
}

void Mvhd(BoxWriter& w) {
  size_t box = w.BeginFull("mvhd", 0, 0);
  w.U32(0);  // creation time
  w.U32(0);  // modification time
  w.U32(kMovieTimeScale);
  // In a version 0 box this lands at payload byte 16, where ReadMvhd looks for it, so fields
  // before it must keep their widths.
  w.U32(0);           // duration, patched in when the file is closed
  w.U32(0x00010000);  // rate 1.0
  w.U16(0x0100);      // volume 1.0
  w.Zeros(2 + 8);
  Matrix(w);
  w.Zeros(24);        // pre_defined
  // All ones tells a program that adds a track to search for a free ID.
  w.U32(0xFFFFFFFF);  // next track ID
  w.End(box);
}

void Tkhd(BoxWriter& w, const InitTrack& t, const TrackShape& s) {
  size_t box = w.BeginFull("tkhd", 0, 3);  // enabled, in movie
  w.U32(0);
  w.U32(0);
  w.U32(t.ID);
  w.U32(0);  // reserved
  w.U32(0);  // duration
  w.Zeros(8);
  w.U16(0);  // layer
  w.U16(0);  // alternate group
  // Volume: 1.0 in 8.8 fixed point for sound, 0 for video.
  w.U16(s.video ? 0 : 0x0100);
  w.U16(0);
  Matrix(w);
  // 16.16 fixed point: 1280 becomes 0x05000000. Audio tracks write 0, as their shape keeps its
  // default size.
  w.U32(static_cast<uint32_t>(s.width) << 16);
  w.U32(static_cast<uint32_t>(s.height) << 16);
  w.End(box);
}

void Mdhd(BoxWriter& w, const InitTrack& t) {
  size_t box = w.BeginFull("mdhd", 0, 0);
  w.U32(0);
  w.U32(0);
  w.U32(t.TimeScale);
  w.U32(0);
  // Each letter is stored in five bits as its distance from 0x60: u, n, d are 21, 14, 4, and 21 *
  // 1024 + 14 * 32 + 4 = 0x55C4.
  w.U16(0x55C4);  // "und" in packed ISO 639-2/T
  w.U16(0);
  w.End(box);
}

void Hdlr(BoxWriter& w, bool video) {
  size_t box = w.BeginFull("hdlr", 0, 0);
  w.U32(0);
  w.FourCC(video ? "vide" : "soun");
  w.Zeros(12);
  std::string_view name = video ? "VideoHandler" : "SoundHandler";
  w.Bytes({reinterpret_cast<const uint8_t*>(name.data()), name.size()});
  // Ends the handler name, which the box stores as a zero-terminated string.
  w.U8(0);
  w.End(box);
}

// Writes the 78 bytes of fixed fields that come before the codec box. ChildrenOffset in the box
// reader relies on the same number.
void VisualSampleEntryStart(BoxWriter& w, int width, int height) {
  w.Zeros(6);
  w.U16(1);  // data reference index
  w.U16(0);
  w.U16(0);
  w.Zeros(12);
  w.U16(static_cast<uint16_t>(width));
  w.U16(static_cast<uint16_t>(height));
  w.U32(0x00480000);  // 72 dpi
  w.U32(0x00480000);
  w.U32(0);
  w.U16(1);     // frame count
  w.Zeros(32);  // compressor name
  w.U16(0x0018);
  // A predefined field whose required value is -1.
  w.I16(-1);
}

// Writes 28 bytes of fixed fields, the count that ChildrenOffset expects for audio entries.
void AudioSampleEntryStart(BoxWriter& w, int channels, int sample_size, int sample_rate) {
  w.Zeros(6);
  w.U16(1);
  w.Zeros(8);
  w.U16(static_cast<uint16_t>(channels));
  w.U16(static_cast<uint16_t>(sample_size));
  w.U16(0);
  w.U16(0);
  // 16.16 fixed point; rates that do not fit are left to the media time scale.
  w.U32(sample_rate > 0 && sample_rate < 65536 ? static_cast<uint32_t>(sample_rate) << 16 : 0);
}

void Btrt(BoxWriter& w, uint32_t max, uint32_t avg) {
  size_t box = w.Begin("btrt");
  // Decoding buffer size, left at 0.
  w.U32(0);
  w.U32(max);
  w.U32(avg);
  w.End(box);
}

// The lowest VP9 level whose picture size limit holds the picture (the
// stream does not signal its level).
uint8_t VP9Level(int width, int height) {
  static constexpr std::pair<int64_t, uint8_t> kLevels[] = {{36864, 10},   {73728, 11},   {122880, 20},
                                                            {245760, 21},  {552960, 30},  {983040, 31},
                                                            {2228224, 40}, {8912896, 50}, {35651584, 60}};
  // Multiplied in 64 bits so that large dimensions do not overflow int. 1280 * 720 = 921600 is
  // over 552960 but within 983040, which gives 31, that is level 3.1.
  int64_t size = int64_t{width} * height;
  for (const auto& [limit, level] : kLevels) {
    if (size <= limit) return level;
  }
  // Pictures above the last limit get the highest level, 6.2.
  return 62;
}

// Bytes needed to store n at seven bits a byte: 127 takes one, 128 takes two, and 0 still takes
// one.
size_t DescriptorLengthSize(size_t n) {
  size_t s = 1;
  while (n >= (size_t{1} << (7 * s))) ++s;
  return s;
}

// Writes the tag and then the length, highest seven bits first, with the top bit set on all bytes
// but the last: 200 becomes 0x81 0x48. The n bytes of content must follow from the caller.
void Descriptor(BoxWriter& w, uint8_t tag, size_t n) {
  w.U8(tag);
  size_t s = DescriptorLengthSize(n);
  for (size_t i = s; i > 0; --i) {
    uint8_t b = static_cast<uint8_t>((n >> (7 * (i - 1))) & 0x7F);
    w.U8(i > 1 ? static_cast<uint8_t>(b | 0x80) : b);
  }
}

void Esds(BoxWriter& w, uint32_t es_id, uint8_t object_type, bool video, uint32_t max, uint32_t avg,
          std::span<const uint8_t> config) {
  // Descriptor lengths precede their content, so sizes are worked out from the inside outwards. A
  // 2-byte config gives dsi 1 + 1 + 2 = 4, dcd 13 + 4 = 17 and es 3 + 1 + 1 + 17 + 3 = 25. A field
  // added below must be added here too.
  size_t dsi = config.empty() ? 0 : 1 + DescriptorLengthSize(config.size()) + config.size();
  size_t dcd = 13 + dsi;
  size_t sl = 3;
  size_t es = 3 + 1 + DescriptorLengthSize(dcd) + dcd + sl;
  size_t box = w.BeginFull("esds", 0, 0);
  Descriptor(w, 0x03, es);
  w.U16(static_cast<uint16_t>(es_id));
  w.U8(0);
  Descriptor(w, 0x04, dcd);
  w.U8(object_type);
  // Stream type 4 is visual and 5 is audio, giving 0x11 and 0x15.
  w.U8(video ? (4 << 2) | 1 : (5 << 2) | 1);  // stream type, upstream 0, reserved 1
  w.U24(0);                                   // buffer size
  w.U32(max);
  w.U32(avg);
  // Left out altogether when empty, matching the dsi of 0 counted above.
  if (!config.empty()) {
    Descriptor(w, 0x05, config.size());
    w.Bytes(config);
  }
  Descriptor(w, 0x06, 1);
  w.U8(2);  // predefined SL configuration for MP4 files
  w.End(box);
}

// What the writer of a codec's sample entry reads, and the shape it finds.
struct EntryContext {
  // References, so the context must not outlive the writer and track passed to SampleEntry.
  BoxWriter& w;
  const InitTrack& t;
  uint32_t max = 0;  // bitrates
  uint32_t avg = 0;
  TrackShape shape;
};

// Opens a visual sample entry of the picture size; the caller adds the codec
// box and the box is closed by SampleEntry.
size_t VisualEntry(EntryContext& e, std::string_view type, int width, int height) {
  e.shape.width = width;
  e.shape.height = height;
  size_t entry = e.w.Begin(type);
  VisualSampleEntryStart(e.w, width, height);
  return entry;
}

// Opens an audio sample entry and leaves it open, as VisualEntry does. The shape is not touched,
// so its size stays 0.
size_t AudioEntry(EntryContext& e, std::string_view type, int channels, int sample_size, int sample_rate) {
  size_t entry = e.w.Begin(type);
  AudioSampleEntryStart(e.w, channels, sample_size, sample_rate);
  return entry;
}

// One overload per codec, picked by std::visit in SampleEntry. Each checks its parameters, opens
// the entry, writes a closed codec box and returns the entry's position with the entry still open,
// so that the bitrate box can be added inside it.
Result<size_t> Entry(EntryContext& e, const CodecH264& h264) {
  auto sps = codecs::ParseH264SPS(h264.SPS);
  if (!sps) return Unexpected(Wrap(sps.error(), "H.264 track"));
  if (h264.PPS.empty()) return Unexpected(Error("H.264 track: missing PPS"));
  // The lengths are written as 16-bit fields, which would cut off a larger value and misplace what
  // follows.
  if (h264.SPS.size() > 0xFFFF || h264.PPS.size() > 0xFFFF)
    return Unexpected(Error("H.264 track: parameter set too large"));
  size_t entry = VisualEntry(e, "avc1", sps->Width(), sps->Height());
  BoxWriter& w = e.w;
  size_t cfg = w.Begin("avcC");
  w.U8(1);
  // Profile, constraint flags and level follow the one-byte NAL unit header. They are indexed
  // without a length check here, so the SPS must have parsed first.
  w.U8(h264.SPS[1]);
  w.U8(h264.SPS[2]);
  w.U8(h264.SPS[3]);
  // Six reserved one bits, then the length size minus one: 3 means 4 bytes.
  w.U8(0xFF);  // 4-byte NAL unit lengths
  w.U8(0xE1);  // one SPS
  w.U16(static_cast<uint16_t>(h264.SPS.size()));
  w.Bytes(h264.SPS);
  w.U8(1);
  w.U16(static_cast<uint16_t>(h264.PPS.size()));
  w.Bytes(h264.PPS);
  // These profiles extend the record with chroma format, both bit depths and a count of SPS
  // extensions, here 0. For 8-bit 4:2:0 the bytes are 0xFD 0xF8 0xF8 0x00. The reserved upper bits
  // are ones.
  switch (sps->ProfileIdc) {
    case 100:
    case 110:
    case 122:
    case 144:
      w.U8(static_cast<uint8_t>(0xFC | sps->ChromaFormatIdc));
      w.U8(static_cast<uint8_t>(0xF8 | (sps->BitDepthLuma - 8)));
      w.U8(static_cast<uint8_t>(0xF8 | (sps->BitDepthChroma - 8)));
      w.U8(0);
      break;
    default:
      break;
  }
  w.End(cfg);
  return entry;
}

Result<size_t> Entry(EntryContext& e, const CodecH265& h265) {
  auto sps = codecs::ParseH265SPS(h265.SPS);
  if (!sps) return Unexpected(Wrap(sps.error(), "H.265 track"));
  if (h265.VPS.empty() || h265.PPS.empty()) return Unexpected(Error("H.265 track: missing VPS or PPS"));
  if (h265.VPS.size() > 0xFFFF || h265.SPS.size() > 0xFFFF || h265.PPS.size() > 0xFFFF) {
    return Unexpected(Error("H.265 track: parameter set too large"));
  }
  size_t entry = VisualEntry(e, "hvc1", sps->Width(), sps->Height());
  BoxWriter& w = e.w;
  size_t cfg = w.Begin("hvcC");
  const auto& ptl = sps->PTL;
  w.U8(1);
  // Two bits of profile space, one of tier and five of profile: profile 1 in the high tier is
  // 0x21.
  w.U8(static_cast<uint8_t>((ptl.ProfileSpace << 6) | (ptl.Tier ? 0x20 : 0) | ptl.ProfileIdc));
  w.U32(ptl.ProfileCompatibilityFlags);
  // The 48 constraint bits are written as the upper 16 and then the lower 32.
  w.U16(static_cast<uint16_t>(ptl.ConstraintIndicatorFlags >> 32));
  w.U32(static_cast<uint32_t>(ptl.ConstraintIndicatorFlags));
  w.U8(ptl.LevelIdc);
  w.U16(0xF000);  // min_spatial_segmentation_idc 0
  w.U8(0xFC);     // parallelism type unknown
  w.U8(static_cast<uint8_t>(0xFC | sps->ChromaFormatIdc));
  w.U8(static_cast<uint8_t>(0xF8 | (sps->BitDepthLuma - 8)));
  w.U8(static_cast<uint8_t>(0xF8 | (sps->BitDepthChroma - 8)));
  w.U16(0);  // average frame rate unknown
  // Sub-layer count, nesting flag and NAL length size minus one share this byte: one sub-layer
  // with nesting gives 8 + 4 + 3 = 0x0F.
  w.U8(static_cast<uint8_t>((sps->MaxSubLayers << 3) | (sps->TemporalIDNesting ? 4 : 0) | 3));
  w.U8(3);
  const std::pair<uint8_t, const std::vector<uint8_t>*> arrays[] = {
      {codecs::kH265VPS, &h265.VPS}, {codecs::kH265SPS, &h265.SPS}, {codecs::kH265PPS, &h265.PPS}};
  for (const auto& [type, nalu] : arrays) {
    // The top bit says that the sample entry holds all parameter sets of this type, as hvc1
    // requires.
    w.U8(static_cast<uint8_t>(0x80 | type));  // complete array
    w.U16(1);
    w.U16(static_cast<uint16_t>(nalu->size()));
    w.Bytes(*nalu);
  }
  w.End(cfg);
  return entry;
}

Result<size_t> Entry(EntryContext& e, const CodecAV1& av1) {
  auto sh = codecs::ParseAV1SequenceHeader(av1.SequenceHeader);
  if (!sh) return Unexpected(Wrap(sh.error(), "AV1 track"));
  size_t entry = VisualEntry(e, "av01", static_cast<int>(sh->MaxFrameWidth), static_cast<int>(sh->MaxFrameHeight));
  BoxWriter& w = e.w;
  size_t cfg = w.Begin("av1C");
  w.U8(0x81);  // marker, version 1
  // Three bits of profile above five of level: profile 0 with level index 8 is 0x08.
  w.U8(static_cast<uint8_t>((sh->SeqProfile << 5) | sh->SeqLevelIdx0));
  w.U8(static_cast<uint8_t>((sh->SeqTier0 ? 0x80 : 0) | (sh->HighBitdepth ? 0x40 : 0) | (sh->TwelveBit ? 0x20 : 0) |
                            (sh->Monochrome ? 0x10 : 0) | (sh->ChromaSubsamplingX ? 0x08 : 0) |
                            (sh->ChromaSubsamplingY ? 0x04 : 0) | sh->ChromaSamplePosition));
  w.U8(0);  // no initial presentation delay
  std::vector<uint8_t> obu;
  const codecs::Bytes one[] = {av1.SequenceHeader};
  // The record stores the sequence header as an OBU in the low-overhead format, hence the
  // conversion. A failure leaves the entry half written, but Trak then drops the whole scratch
  // buffer.
  if (auto st = codecs::AppendAV1LowOverhead(one, obu); !st) return Unexpected(Wrap(st.error(), "AV1 track"));
  w.Bytes(obu);
  w.End(cfg);
  return entry;
}

Result<size_t> Entry(EntryContext& e, const CodecVP9& vp9) {
  size_t entry = VisualEntry(e, "vp09", vp9.Width, vp9.Height);
  BoxWriter& w = e.w;
  size_t cfg = w.BeginFull("vpcC", 1, 0);
  w.U8(vp9.Profile);
  w.U8(VP9Level(vp9.Width, vp9.Height));
  // Four bits of depth, three of chroma subsampling, one of range: 8-bit 4:2:0 in limited range is
  // 0x82.
  w.U8(static_cast<uint8_t>((vp9.BitDepth << 4) | (vp9.ChromaSubsampling << 1) | (vp9.ColorRange ? 1 : 0)));
  w.U8(2);  // colour primaries, transfer and matrix unspecified
  w.U8(2);
  w.U8(2);
  // Length of the codec initialisation data, which VP9 does not use.
  w.U16(0);
  w.End(cfg);
  return entry;
}

// The size in an "mp4v" sample entry is informative; the decoder reads the
// configuration, so an unreadable one leaves it 0.
size_t Mp4vEntry(EntryContext& e, const Result<codecs::PictureSize>& size, uint8_t object_type,
                 std::span<const uint8_t> config) {
  size_t entry = VisualEntry(e, "mp4v", size ? size->Width : 0, size ? size->Height : 0);
  Esds(e.w, e.t.ID, object_type, true, e.max, e.avg, config);
  return entry;
}

Result<size_t> Entry(EntryContext& e, const CodecMPEG4Video& mpeg4v) {
  return Mp4vEntry(e, codecs::MPEG4VideoConfigSize(mpeg4v.Config), 0x20, mpeg4v.Config);
}

Result<size_t> Entry(EntryContext& e, const CodecMPEG1Video& mpeg1v) {
  return Mp4vEntry(e, codecs::MPEG1VideoConfigSize(mpeg1v.Config), 0x61, mpeg1v.Config);
}

Result<size_t> Entry(EntryContext& e, const CodecMJPEG& mjpeg) {
  size_t entry = VisualEntry(e, "mp4v", mjpeg.Width, mjpeg.Height);
  // No decoder configuration is passed, so Esds omits that descriptor.
  Esds(e.w, e.t.ID, 0x6C, true, e.max, e.avg, {});
  return entry;
}

Result<size_t> Entry(EntryContext& e, const CodecOpus& opus) {
  // Channel mapping family 0, written below, covers one or two channels; more would need a mapping
  // table in the box.
  if (opus.ChannelCount < 1 || opus.ChannelCount > 2) {
    return Unexpected(Errorf("Opus track: {} channels are not supported", opus.ChannelCount));
  }
  // Opus decodes on a 48 kHz clock whatever rate the source had, so the rate is fixed.
  size_t entry = AudioEntry(e, "Opus", opus.ChannelCount, 16, 48000);
  BoxWriter& w = e.w;
  size_t cfg = w.Begin("dOps");
  w.U8(0);
  w.U8(static_cast<uint8_t>(opus.ChannelCount));
  w.U16(0);      // pre-skip: not known from the stream
  w.U32(48000);  // input sample rate
  w.I16(0);      // output gain
  w.U8(0);       // channel mapping family 0: mono or stereo
  w.End(cfg);
  return entry;
}

Result<size_t> Entry(EntryContext& e, const CodecMPEG4Audio& mpeg4a) {
  auto asc = codecs::ParseAudioSpecificConfig(mpeg4a.Config);
  if (!asc) return Unexpected(Wrap(asc.error(), "MPEG-4 audio track"));
  // The entry needs an actual channel count, so a configuration that yields 0 is refused before
  // anything is written.
  if (asc->ChannelCount() == 0) {
    return Unexpected(Errorf("MPEG-4 audio channelConfig = {} is not supported (yet)", asc->ChannelConfig));
  }
  size_t entry = AudioEntry(e, "mp4a", asc->ChannelCount(), 16, asc->SampleRate);
  Esds(e.w, e.t.ID, 0x40, false, e.max, e.avg, mpeg4a.Config);
  return entry;
}

Result<size_t> Entry(EntryContext& e, const CodecMPEG1Audio& mpeg1a) {
  size_t entry = AudioEntry(e, "mp4a", mpeg1a.ChannelCount, 16, mpeg1a.SampleRate);
  Esds(e.w, e.t.ID, 0x6B, false, e.max, e.avg, {});
  return entry;
}

Result<size_t> Entry(EntryContext& e, const CodecAC3& ac3) {
  size_t entry = AudioEntry(e, "ac-3", ac3.ChannelCount, 16, ac3.SampleRate);
  size_t cfg = e.w.Begin("dac3");
  // Packs fields of 2, 5, 3, 3, 1 and 5 bits from the top of 24, leaving five reserved zeros. The
  // masks keep an oversized value out of its neighbours. Bsid 8 and Acmod 2 with the rest 0 give
  // 0x100000 + 0x1000 = 0x101000.
  uint32_t v = (uint32_t{ac3.Fscod} & 3) << 22 | (uint32_t{ac3.Bsid} & 0x1F) << 17 | (uint32_t{ac3.Bsmod} & 7) << 14 |
               (uint32_t{ac3.Acmod} & 7) << 11 | (ac3.LFE ? 1u : 0u) << 10 | (uint32_t{ac3.BitRateCode} & 0x1F) << 5;
  e.w.U24(v);
  e.w.End(cfg);
  return entry;
}

Result<size_t> Entry(EntryContext& e, const CodecLPCM& lpcm) {
  if (lpcm.BitDepth != 16 && lpcm.BitDepth != 24 && lpcm.BitDepth != 32) {
    return Unexpected(Errorf("LPCM track: bit depth {} is not supported", lpcm.BitDepth));
  }
  size_t entry = AudioEntry(e, "ipcm", lpcm.ChannelCount, lpcm.BitDepth, lpcm.SampleRate);
  size_t cfg = e.w.BeginFull("pcmC", 0, 0);
  // Bit 0 of the format flags marks little-endian samples.
  e.w.U8(lpcm.LittleEndian ? 1 : 0);
  e.w.U8(static_cast<uint8_t>(lpcm.BitDepth));
  e.w.End(cfg);
  return entry;
}

// Writes a complete sample entry and returns the shape filled in along the way. The two bitrates
// fall back separately, so a track may set just one.
Result<TrackShape> SampleEntry(BoxWriter& w, const InitTrack& t) {
  bool video = IsVideo(t.Codec);
  EntryContext e{.w = w,
                 .t = t,
                 .max = t.MaxBitrate != 0 ? t.MaxBitrate : (video ? kVideoBitrate : kAudioBitrate),
                 .avg = t.AvgBitrate != 0 ? t.AvgBitrate : (video ? kVideoBitrate : kAudioBitrate),
                 .shape = TrackShape{.video = video}};
  auto entry = std::visit([&](const auto& codec) { return Entry(e, codec); }, t.Codec);
  if (!entry) return Unexpected(entry.error());
  // Must come before End, which fixes the entry's size; written later, the box would fall outside
  // the entry.
  Btrt(w, e.max, e.avg);
  w.End(*entry);
  return e.shape;
}

Status Trak(BoxWriter& w, const InitTrack& t) {
  // An ID of 0 is invalid in MP4, and a time scale of 0 would leave times without a unit.
  if (t.ID == 0 || t.TimeScale == 0) return Unexpected(Error("track needs an ID and a time scale"));
  // The sample entry decides the track's shape (its picture size), which
  // the track header ahead of it carries; build the entry first.
  std::vector<uint8_t> stsd_entry;
  BoxWriter ew(stsd_entry);
  auto shape = SampleEntry(ew, t);
  if (!shape) return Unexpected(shape.error());

  size_t trak = w.Begin("trak");
  Tkhd(w, t, *shape);
  size_t mdia = w.Begin("mdia");
  Mdhd(w, t);
  Hdlr(w, shape->video);
  size_t minf = w.Begin("minf");
  if (shape->video) {
    // The video media header is defined with flags 1, unlike its sound counterpart.
    size_t vmhd = w.BeginFull("vmhd", 0, 1);
    w.Zeros(8);
    w.End(vmhd);
  } else {
    size_t smhd = w.BeginFull("smhd", 0, 0);
    w.Zeros(4);
    w.End(smhd);
  }
  size_t dinf = w.Begin("dinf");
  size_t dref = w.BeginFull("dref", 0, 0);
  w.U32(1);
  size_t url = w.BeginFull("url ", 0, 1);  // media in this file
  w.End(url);
  w.End(dref);
  w.End(dinf);
  size_t stbl = w.Begin("stbl");
  size_t stsd = w.BeginFull("stsd", 0, 0);
  w.U32(1);
  // The finished entry is copied in whole; its box sizes are relative, so they hold at the new
  // position.
  w.Bytes(stsd_entry);
  w.End(stsd);
  // The tables are required but have no entries, as the samples are described by the fragments.
  for (const char* empty : {"stts", "stsc", "stco"}) {
    size_t b = w.BeginFull(empty, 0, 0);
    w.U32(0);
    w.End(b);
  }
  // Written apart from the others because it has two fields: a common sample size and the sample
  // count.
  size_t stsz = w.BeginFull("stsz", 0, 0);
  w.U32(0);
  w.U32(0);
  w.End(stsz);
  w.End(stbl);
  w.End(minf);
  w.End(mdia);
  w.End(trak);
  return Ok();
}

}  // namespace

// Appends to out and keeps what it already holds; sizes are patched at positions in the same
// buffer, so nothing ahead may be removed meanwhile.
Status Init::Marshal(std::vector<uint8_t>& out) const {
  size_t start = out.size();
  BoxWriter w(out);
  Ftyp(w);
  size_t moov = w.Begin("moov");
  Mvhd(w);
  for (const auto& t : Tracks) {
    if (auto st = Trak(w, t); !st) {
      // Removes the ftyp, the open moov and any tracks already written, so a failed call leaves
      // the contents as they were.
      out.resize(start);
      return st;
    }
  }
  // Announces that fragments follow, with one trex for each track ID. The zeros are the default
  // sample duration, size and flags, so fragments must supply the real values.
  size_t mvex = w.Begin("mvex");
  for (const auto& t : Tracks) {
    size_t trex = w.BeginFull("trex", 0, 0);
    w.U32(t.ID);
    w.U32(1);  // sample description index
    w.U32(0);
    w.U32(0);
    w.U32(0);
    w.End(trex);
  }
  w.End(mvex);
  w.End(moov);
  return Ok();
}

}  // namespace brisol::mp4
