/*
 * Turns the rtpmap and fmtp text of a session description into Format objects, and those objects
 * back into text. NewFormat picks the class from the lower-cased encoding name, or from the
 * payload type when there is no rtpmap, and the builders before it read and check the codec
 * parameters. In the other direction RTPMap and FMTP write out the values an object holds, leaving
 * out some that are unset. Two bit-level parsers support this: one reads AAC configurations, the
 * other looks into H.264 and H.265 payloads for key pictures and parameter sets.
 */
#include "lib/rtp/format.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "base/strings.h"
#include "lib/rtp/base64.h"
#include "lib/rtp/bits.h"
#include "lib/rtp/h264.h"
#include "lib/rtp/h265.h"

namespace brisol::rtp {

namespace {

// The whole trimmed text must be one decimal int: "12x", "+5", an empty string and a value too big
// for int all give nullopt, while "-1" is accepted.
std::optional<int> ParseInt(std::string_view s) {
  s = TrimHeaderValue(s);
  int v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The pointer refers into `m`, so it must not outlive the map entry. Lookup is exact, so `key` has
// to be lower case to match what ParseFMTP stores.
const std::string* Find(const FMTPMap& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// A value that is not a number gives the fallback just as a missing key does, so callers can
// report numbers out of range but not malformed ones.
int IntParam(const FMTPMap& m, const char* key, int fallback) {
  if (const auto* v = Find(m, key)) {
    if (auto i = ParseInt(*v)) return *i;
  }
  return fallback;
}

// The order matters: a rate's position is its 4-bit index in the AudioSpecificConfig, used for
// both reading and writing. 48000 is index 3 and 44100 is index 4.
constexpr std::array<int, 13> kSampleRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                              22050, 16000, 12000, 11025, 8000,  7350};

// Takes the reader by reference because the fields may start in the middle of a byte, as they do
// inside a StreamMuxConfig. Bytes 12 10 split into 00010 0100 0010 000: object type 2, rate index
// 4 (44100), channel configuration 2.
Result<MPEG4AudioConfig> ReadAudioSpecificConfig(BitReader& r) {
  MPEG4AudioConfig c;
  auto type = r.Read(5);
  if (!type) return Unexpected(Error("AudioSpecificConfig is too short"));
  c.object_type = static_cast<int>(*type);
  // 31 is an escape: the real type is 32 plus the next six bits, so this path gives 32 to 95.
  if (c.object_type == 31) {
    auto ext = r.Read(6);
    if (!ext) return Unexpected(Error("AudioSpecificConfig is too short"));
    c.object_type = 32 + static_cast<int>(*ext);
  }
  auto index = r.Read(4);
  if (!index) return Unexpected(Error("AudioSpecificConfig is too short"));
  // Index 15 means that the rate itself follows in 24 bits. Indexes 13 and 14 have no table entry
  // and are rejected below.
  if (*index == 15) {
    auto rate = r.Read(24);
    if (!rate) return Unexpected(Error("AudioSpecificConfig is too short"));
    c.sample_rate = static_cast<int>(*rate);
  } else if (*index < kSampleRates.size()) {
    c.sample_rate = kSampleRates[*index];
  } else {
    return Unexpected(Errorf("invalid sample rate index ({})", *index));
  }
  auto ch = r.Read(4);
  if (!ch) return Unexpected(Error("AudioSpecificConfig is too short"));
  c.channel_config = static_cast<int>(*ch);
  // Explicit SBR/PS signalling carries the output rate after the core's.
  if (c.object_type == 5 || c.object_type == 29) {
    auto ext_index = r.Read(4);
    if (!ext_index) return Unexpected(Error("AudioSpecificConfig is too short"));
    if (*ext_index == 15) {
      if (!r.Read(24)) return Unexpected(Error("AudioSpecificConfig is too short"));
    }
    auto core = r.Read(5);
    if (!core) return Unexpected(Error("AudioSpecificConfig is too short"));
  }
  // GASpecificConfig: frameLengthFlag, dependsOnCoreCoder, extensionFlag.
  if (c.object_type == 1 || c.object_type == 2 || c.object_type == 4 || c.object_type == 5 || c.object_type == 29) {
    // The result is ignored on purpose of length: a configuration that ends right after the
    // channel field is still accepted.
    r.Read(3);
  }
  return c;
}

bool H264StartsFromKey(const Bytes& p) {
  if (p.empty()) return false;
  // Parameter sets count as key units too, since they are sent ahead of the IDR picture they
  // describe.
  auto key = [](uint8_t t) { return t == h264::kIDR || t == h264::kSPS || t == h264::kPPS; };
  uint8_t type = p[0] & 0x1f;
  if (type == h264::kSTAPA) {
    // Starts after the one-byte STAP-A header. Three bytes are the least a unit needs: two of size
    // and one of data. `i` never passes p.size(), because each size is checked before it is added,
    // so the unsigned subtraction cannot wrap.
    for (size_t i = 1; p.size() - i >= 3;) {
      size_t size = static_cast<size_t>(p[i] << 8 | p[i + 1]);
      i += 2;
      // A zero size or one that runs past the payload ends the scan; units already seen were not
      // key units, so the answer is false.
      if (size == 0 || size > p.size() - i) break;
      if (key(p[i] & 0x1f)) return true;
      i += size;
    }
    return false;
  }
  // Only the first fragment counts. The second byte holds the start flag in its top bit and the
  // real unit type in the low five: 0x85 is the start of an IDR (type 5), while 0x05 is a later
  // fragment and gives false.
  if (type == h264::kFUA) return p.size() >= 2 && (p[1] & 0x80) != 0 && key(p[1] & 0x1f);
  return key(type);
}

bool H265StartsFromKey(const Bytes& p) {
  if (p.size() < 2) return false;
  auto key = [](uint8_t t) {
    // Both tests rely on the constants being consecutive: 19 to 21 for the IDR and CRA pictures,
    // 32 to 34 for VPS, SPS and PPS.
    return (t >= h265::kIDRWRADL && t <= h265::kCRA) || (t >= h265::kVPS && t <= h265::kPPS);
  };
  // The H.265 unit header is two bytes, with the type in the six bits below the top bit of the
  // first: 0x26 shifted right by one is 19, an IDR.
  uint8_t type = (p[0] >> 1) & 0x3f;
  if (type == h265::kAggregationUnit) {
    for (size_t i = 2; p.size() - i >= 3;) {
      size_t size = static_cast<size_t>(p[i] << 8 | p[i + 1]);
      i += 2;
      if (size == 0 || size > p.size() - i) break;
      if (key((p[i] >> 1) & 0x3f)) return true;
      i += size;
    }
    return false;
  }
  // The fragment header is the third byte, after the two-byte unit header. Its type sits in the
  // low six bits, so it needs no shift: 0x93 is the start flag plus type 19.
  if (type == h265::kFragmentationUnit) return p.size() >= 3 && (p[2] & 0x80) != 0 && key(p[2] & 0x3f);
  return key(type);
}

}  // namespace

// Empty parts, as in "a=1;;b=2", are skipped. When a key occurs twice, the last value wins.
FMTPMap ParseFMTP(std::string_view text) {
  FMTPMap out;
  while (!text.empty()) {
    size_t semi = text.find(';');
    std::string_view part = TrimHeaderValue(text.substr(0, semi));
    text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      // A bare flag is kept with an empty value, so Find still tells it apart from a missing key.
      out[ToLower(part)] = "";
    } else {
      // Splits at the first '=' only, so the padding at the end of a base64 value stays in the
      // value.
      out[ToLower(TrimHeaderValue(part.substr(0, eq)))] = std::string(TrimHeaderValue(part.substr(eq + 1)));
    }
  }
  return out;
}

// The order is the map's key order, not that of the text once parsed. A key with an empty value is
// written as "key=", which ParseFMTP reads back to the same entry.
std::string WriteFMTP(const FMTPMap& fmtp) {
  std::string out;
  for (const auto& [k, v] : fmtp) {
    if (!out.empty()) out += "; ";
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

FMTPMap H264Format::FMTP() const {
  FMTPMap m;
  m["packetization-mode"] = std::to_string(packetization_mode_);
  // One call copies both sets under the lock, so the SPS and PPS written here belong to the same
  // SafeSetParams call even if another thread replaces them meanwhile.
  auto [sps, pps] = SafeParams();
  if (!sps.empty() && !pps.empty()) {
    m["sprop-parameter-sets"] = Base64Encode(sps) + "," + Base64Encode(pps);
  }
  // The three bytes after the unit header are the profile, the constraint flags and the level: an
  // SPS starting 67 42 00 28 gives "420028". Shorter sets have no such bytes to take.
  if (sps.size() >= 4) m["profile-level-id"] = HexEncode(std::span(sps).subspan(1, 3));
  return m;
}

bool H264Format::PTSEqualsDTS(const Packet& pkt) const { return H264StartsFromKey(pkt.payload); }

FMTPMap H265Format::FMTP() const {
  FMTPMap m;
  // A single locked copy keeps the three sets consistent with each other. Unlike in H.264, each
  // one is written on its own when present.
  auto p = SafeParams();
  if (!p.vps.empty()) m["sprop-vps"] = Base64Encode(p.vps);
  if (!p.sps.empty()) m["sprop-sps"] = Base64Encode(p.sps);
  if (!p.pps.empty()) m["sprop-pps"] = Base64Encode(p.pps);
  // Zero is left out because NewH265Format reads a missing parameter as 0.
  if (max_don_diff_ > 0) m["sprop-max-don-diff"] = std::to_string(max_don_diff_);
  return m;
}

bool H265Format::PTSEqualsDTS(const Packet& pkt) const { return H265StartsFromKey(pkt.payload); }

FMTPMap AV1Format::FMTP() const {
  FMTPMap m;
  // Negative means absent, while 0 is a real value and must be written. VP8 and VP9 follow the
  // same rule.
  if (profile >= 0) m["profile"] = std::to_string(profile);
  if (level_idx >= 0) m["level-idx"] = std::to_string(level_idx);
  if (tier >= 0) m["tier"] = std::to_string(tier);
  return m;
}

FMTPMap VP8Format::FMTP() const {
  FMTPMap m;
  if (max_fr >= 0) m["max-fr"] = std::to_string(max_fr);
  if (max_fs >= 0) m["max-fs"] = std::to_string(max_fs);
  return m;
}

FMTPMap VP9Format::FMTP() const {
  FMTPMap m;
  if (max_fr >= 0) m["max-fr"] = std::to_string(max_fr);
  if (max_fs >= 0) m["max-fs"] = std::to_string(max_fs);
  if (profile_id >= 0) m["profile-id"] = std::to_string(profile_id);
  return m;
}

FMTPMap MPEG4VideoFormat::FMTP() const {
  FMTPMap m;
  m["profile-level-id"] = std::to_string(profile_level_id_);
  // Works on a copy, so the emptiness test and the encoding see the same bytes.
  Bytes config = SafeConfig();
  if (!config.empty()) m["config"] = HexEncode(config);
  return m;
}

int MPEG4AudioConfig::ChannelCount() const {
  if (channel_config >= 1 && channel_config <= 6) return channel_config;
  if (channel_config == 7) return 8;
  // Configurations 0 and 8 to 15 end here. MPEG4AudioFormat::RTPMap takes the 0 as a sign to use
  // the rtpmap's count instead.
  return 0;
}

Result<MPEG4AudioConfig> MPEG4AudioConfig::Unmarshal(std::span<const uint8_t> data) {
  BitReader r(data);
  return ReadAudioSpecificConfig(r);
}

// Type 2 at 48000 Hz with two channels becomes 00010 0011 0010 000, that is bytes 11 90. A table
// rate is written as its index even if it was read in the 24-bit form, so the bytes can differ
// from those parsed.
Bytes MPEG4AudioConfig::Marshal() const {
  BitWriter w;
  // Mirrors the escape in ReadAudioSpecificConfig: type 34 is written as 31 followed by 2.
  if (object_type >= 31) {
    w.Write(31, 5);
    w.Write(static_cast<uint32_t>(object_type - 32), 6);
  } else {
    w.Write(static_cast<uint32_t>(object_type), 5);
  }
  auto it = std::find(kSampleRates.begin(), kSampleRates.end(), sample_rate);
  if (it != kSampleRates.end()) {
    w.Write(static_cast<uint32_t>(it - kSampleRates.begin()), 4);
  } else {
    w.Write(15, 4);
    w.Write(static_cast<uint32_t>(sample_rate), 24);
  }
  w.Write(static_cast<uint32_t>(channel_config), 4);
  // The three flags ReadAudioSpecificConfig skips, all zero. In the shortest form they fill up the
  // second byte: 5 + 4 + 4 + 3 bits.
  w.Write(0, 3);
  return w.Take();
}

int MPEG4AudioFormat::ClockRate() const {
  // The rtpmap's rate goes first because it is the one the RTP timestamps count in; the rate in
  // `parsed` is only a substitute, and 90000 the last resort.
  if (rtpmap_clock_rate > 0) return rtpmap_clock_rate;
  return parsed.sample_rate > 0 ? parsed.sample_rate : 90000;
}

std::string MPEG4AudioFormat::RTPMap() const {
  // The preference is the reverse of ClockRate: the configuration's count wins over the rtpmap's.
  // Configuration 7 therefore gives "/8" whatever the rtpmap said.
  int channels = parsed.ChannelCount() > 0 ? parsed.ChannelCount() : (rtpmap_channels > 0 ? rtpmap_channels : 1);
  return "mpeg4-generic/" + std::to_string(ClockRate()) + "/" + std::to_string(channels);
}

FMTPMap MPEG4AudioFormat::FMTP() const {
  FMTPMap m;
  m["streamtype"] = "5";
  m["mode"] = "AAC-hbr";
  m["profile-level-id"] = std::to_string(profile_level_id);
  // Written from the bytes as received, not rebuilt from `parsed`, which holds only some of the
  // fields.
  if (!config.empty()) m["config"] = HexEncode(config);
  m["sizelength"] = std::to_string(size_length);
  m["indexlength"] = std::to_string(index_length);
  m["indexdeltalength"] = std::to_string(index_delta_length);
  return m;
}

std::string MPEG4AudioLATMFormat::RTPMap() const {
  std::string s = "MP4A-LATM/" + std::to_string(clock_rate);
  if (channels > 0) s += "/" + std::to_string(channels);
  return s;
}

FMTPMap MPEG4AudioLATMFormat::FMTP() const {
  FMTPMap m;
  m["profile-level-id"] = std::to_string(profile_level_id);
  m["object"] = std::to_string(object);
  m["cpresent"] = cpresent ? "1" : "0";
  if (!stream_mux_config.empty()) m["config"] = HexEncode(stream_mux_config);
  // Zero stands for not given, matching the fallback in NewLATMFormat.
  if (bitrate > 0) m["bitrate"] = std::to_string(bitrate);
  return m;
}

std::string AC3Format::RTPMap() const {
  return "AC3/" + std::to_string(sample_rate) + "/" + std::to_string(channel_count);
}

FMTPMap OpusFormat::FMTP() const {
  FMTPMap m;
  // Mirrors NewFormat, which takes "0" as one channel and anything else as two.
  m["sprop-stereo"] = channel_count >= 2 ? "1" : "0";
  return m;
}

std::string G711Format::RTPMap() const {
  std::string s = std::string(mu_law ? "PCMU/" : "PCMA/") + std::to_string(sample_rate);
  // Mono is left out, since NewFormat reads a missing count as 1.
  if (channel_count != 1) s += "/" + std::to_string(channel_count);
  return s;
}

std::string LPCMFormat::RTPMap() const {
  return "L" + std::to_string(bit_depth) + "/" + std::to_string(sample_rate) + "/" + std::to_string(channel_count);
}

namespace {

// Parameters of a StreamMuxConfig with audioMuxVersion 0, one program and
// one layer: gives the AudioSpecificConfig it holds.
Result<Bytes> LATMAudioSpecificConfig(std::span<const uint8_t> smc) {
  BitReader r(smc);
  auto version = r.Read(1);
  if (!version) return Unexpected(Error("StreamMuxConfig is too short"));
  if (*version != 0) return Unexpected(Error("audioMuxVersion 1 is not supported"));
  // These four reads take 14 bits and are checked together below. The framing flag and the
  // subframe count only have to be present; their values are not used.
  auto same_framing = r.Read(1);
  auto sub_frames = r.Read(6);
  auto programs = r.Read(4);
  auto layers = r.Read(3);
  if (!same_framing || !sub_frames || !programs || !layers) {
    return Unexpected(Error("StreamMuxConfig is too short"));
  }
  // Both fields hold the count minus one, so 0 means a single program and a single layer.
  if (*programs != 0 || *layers != 0) return Unexpected(Error("multiple programs or layers are not supported"));
  // 15 bits have been read by now, so the AudioSpecificConfig starts at the last bit of the second
  // byte. That is why the same reader goes on instead of a new one on a byte span.
  auto asc = ReadAudioSpecificConfig(r);
  if (!asc) return Unexpected(asc.error());
  // Written out again to get a byte-aligned configuration, as the source bits are not on byte
  // boundaries.
  return asc->Marshal();
}

struct RTPMapParts {
  std::string encoding;  // lower case
  int clock_rate = 0;
  // Stays 0 when the rtpmap gives no count, leaving the default to the caller.
  int channels = 0;
};

// "MPEG4-generic/44100/2" gives "mpeg4-generic", 44100 and 2. The clock rate is required and must
// be positive.
Result<RTPMapParts> ParseRTPMap(std::string_view rtpmap) {
  RTPMapParts out;
  rtpmap = TrimHeaderValue(rtpmap);
  size_t s1 = rtpmap.find('/');
  out.encoding = ToLower(rtpmap.substr(0, s1));
  if (s1 == std::string_view::npos) return Unexpected(Errorf("invalid rtpmap ({})", rtpmap));
  std::string_view rest = rtpmap.substr(s1 + 1);
  size_t s2 = rest.find('/');
  auto rate = ParseInt(rest.substr(0, s2));
  if (!rate || *rate <= 0) return Unexpected(Errorf("invalid clock rate ({})", rest.substr(0, s2)));
  out.clock_rate = *rate;
  if (s2 != std::string_view::npos) {
    // Takes all that is left, so a further part, as in "opus/48000/2/1", fails as a channel count
    // because ParseInt rejects "2/1".
    auto ch = ParseInt(rest.substr(s2 + 1));
    if (!ch || *ch <= 0 || *ch > 255) return Unexpected(Errorf("invalid channel count ({})", rest.substr(s2 + 1)));
    out.channels = *ch;
  }
  return out;
}

Result<FormatPtr> StaticFormat(uint8_t pt, std::string_view media_type) {
  switch (pt) {
    case 0:
      return std::make_shared<G711Format>(0, true, 8000, 1);
    case 8:
      return std::make_shared<G711Format>(8, false, 8000, 1);
    case 10:
      return std::make_shared<LPCMFormat>(10, 16, 44100, 2);
    case 11:
      return std::make_shared<LPCMFormat>(11, 16, 44100, 1);
    case 14:
      return std::make_shared<MPEG1AudioFormat>();
    case 26:
      return std::make_shared<MJPEGFormat>();
    case 32:
      return std::make_shared<MPEG1VideoFormat>();
    default:
      break;
  }
  // Payload types without a class of their own become generic, and only the clock rate has to be
  // found. The media type gives a default, which the second switch corrects: 6 gets 16000, while 9
  // on audio stays at 8000.
  int clock = media_type == "video" ? 90000 : 8000;
  switch (pt) {
    case 6:
      clock = 16000;
      break;
    case 16:
      clock = 11025;
      break;
    case 17:
      clock = 22050;
      break;
    case 25:
    case 28:
    case 31:
    case 33:
    case 34:
      clock = 90000;
      break;
    default:
      break;
  }
  return std::make_shared<GenericFormat>(pt, clock, "", FMTPMap{});
}

// H.264 with the parameter sets of "sprop-parameter-sets" (the first SPS and
// PPS).
Result<FormatPtr> NewH264Format(uint8_t payload_type, const FMTPMap& fmtp) {
  Bytes sps;
  Bytes pps;
  if (const auto* sprop = Find(fmtp, "sprop-parameter-sets")) {
    std::string_view rest = *sprop;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      auto bytes = Base64Decode(TrimHeaderValue(rest.substr(0, comma)));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (!bytes) return Unexpected(Error("invalid sprop-parameter-sets"));
      // Skipped before TypeOf is asked about a unit that has no header byte.
      if (bytes->empty()) continue;
      // The unit type decides, not the position in the list, so "PPS,SPS" works as well. Later
      // sets of the same type and units of other types are dropped.
      if (h264::TypeOf(*bytes) == h264::kSPS && sps.empty())
        sps = std::move(*bytes);
      else if (h264::TypeOf(*bytes) == h264::kPPS && pps.empty())
        pps = std::move(*bytes);
    }
  }
  // The default here is 0, the mode that applies when the parameter is missing, and not the 1 of
  // the H264Format constructor.
  int mode = IntParam(fmtp, "packetization-mode", 0);
  if (mode < 0 || mode > 2) return Unexpected(Errorf("invalid packetization-mode ({})", mode));
  return std::make_shared<H264Format>(payload_type, mode, std::move(sps), std::move(pps));
}

// H.265 with the first of each of "sprop-vps", "sprop-sps" and "sprop-pps".
Result<FormatPtr> NewH265Format(uint8_t payload_type, const FMTPMap& fmtp) {
  H265Params p;
  // Ties each parameter name to the member of `p` it fills, so `p` may be moved from only after
  // the loop. A missing parameter leaves its member empty.
  for (auto [key, dst] : {std::pair{"sprop-vps", &p.vps}, {"sprop-sps", &p.sps}, {"sprop-pps", &p.pps}}) {
    if (const auto* v = Find(fmtp, key)) {
      // Only the first of a comma-separated list is kept.
      std::string_view first = std::string_view(*v).substr(0, v->find(','));
      auto bytes = Base64Decode(TrimHeaderValue(first));
      if (!bytes) return Unexpected(Errorf("invalid {}", key));
      *dst = std::move(*bytes);
    }
  }
  int don = IntParam(fmtp, "sprop-max-don-diff", 0);
  if (don < 0 || don > 32767) return Unexpected(Errorf("invalid sprop-max-don-diff ({})", don));
  return std::make_shared<H265Format>(payload_type, std::move(p), don);
}

// Bad hex in config fails the whole format, while an unreadable profile-level-id quietly becomes
// 1.
Result<FormatPtr> NewMPEG4VideoFormat(uint8_t payload_type, const FMTPMap& fmtp) {
  Bytes config;
  if (const auto* v = Find(fmtp, "config")) {
    auto bytes = HexDecode(TrimHeaderValue(*v));
    if (!bytes) return Unexpected(Errorf("invalid config ({})", *v));
    config = std::move(*bytes);
  }
  return std::make_shared<MPEG4VideoFormat>(payload_type, IntParam(fmtp, "profile-level-id", 1), std::move(config));
}

// AAC in "mpeg4-generic" (any mode on an audio media); other modes stay
// generic.
Result<FormatPtr> NewMPEG4GenericFormat(uint8_t payload_type, std::string_view media_type, std::string_view rtpmap,
                                        const RTPMapParts& parts, const FMTPMap& fmtp) {
  const std::string* mode = Find(fmtp, "mode");
  std::string lmode = mode ? ToLower(*mode) : "";
  // Generic needs both conditions: a mode of "CELP-cbr" on audio still builds an MPEG4AudioFormat,
  // while a missing mode on video does not.
  if (lmode.rfind("aac", 0) != 0 && media_type != "audio") {
    return std::make_shared<GenericFormat>(payload_type, parts.clock_rate, std::string(TrimHeaderValue(rtpmap)), fmtp);
  }
  auto f = std::make_shared<MPEG4AudioFormat>(payload_type);
  f->rtpmap_clock_rate = parts.clock_rate;
  f->rtpmap_channels = parts.channels;
  f->profile_level_id = IntParam(fmtp, "profile-level-id", 1);
  // The defaults make a size and index pair of 6 + 2 = 8 bits in the low rate mode and 13 + 3 = 16
  // bits otherwise. Explicit parameters override them one by one.
  const bool lbr = lmode == "aac-lbr";
  f->size_length = IntParam(fmtp, "sizelength", lbr ? 6 : 13);
  f->index_length = IntParam(fmtp, "indexlength", lbr ? 2 : 3);
  f->index_delta_length = IntParam(fmtp, "indexdeltalength", lbr ? 2 : 3);
  // A size field needs at least one bit, whereas the index fields may be absent with length 0.
  if (f->size_length <= 0 || f->size_length > 32 || f->index_length < 0 || f->index_length > 32 ||
      f->index_delta_length < 0 || f->index_delta_length > 32) {
    return Unexpected(Error("invalid AU header lengths"));
  }
  // A blank config counts as missing, not as an error; `parsed` then keeps rate 0 and the rtpmap's
  // values are used.
  if (const auto* v = Find(fmtp, "config"); v != nullptr && !TrimHeaderValue(*v).empty()) {
    auto bytes = HexDecode(TrimHeaderValue(*v));
    if (!bytes) return Unexpected(Errorf("invalid config ({})", *v));
    auto parsed = MPEG4AudioConfig::Unmarshal(*bytes);
    if (!parsed) return Unexpected(Wrap(parsed.error(), "invalid config"));
    // Must come after Unmarshal, which reads these bytes through a span.
    f->config = std::move(*bytes);
    f->parsed = *parsed;
  }
  return f;
}

Result<FormatPtr> NewLATMFormat(uint8_t payload_type, const RTPMapParts& parts, const FMTPMap& fmtp) {
  auto f = std::make_shared<MPEG4AudioLATMFormat>(payload_type);
  f->clock_rate = parts.clock_rate;
  f->channels = parts.channels;
  f->profile_level_id = IntParam(fmtp, "profile-level-id", 30);
  f->bitrate = IntParam(fmtp, "bitrate", 0);
  f->object = IntParam(fmtp, "object", 2);
  // Any number but 0 means true, and so does a missing or unreadable value.
  f->cpresent = IntParam(fmtp, "cpresent", 1) != 0;
  if (const auto* v = Find(fmtp, "config"); v != nullptr && !TrimHeaderValue(*v).empty()) {
    auto bytes = HexDecode(TrimHeaderValue(*v));
    if (!bytes) return Unexpected(Errorf("invalid config ({})", *v));
    // The config is parsed whatever `cpresent` says, so one that LATMAudioSpecificConfig cannot
    // read fails the format in both cases.
    auto asc = LATMAudioSpecificConfig(*bytes);
    if (!asc) return Unexpected(Wrap(asc.error(), "invalid config"));
    f->stream_mux_config = std::move(*bytes);
    f->audio_specific_config = std::move(*asc);
  }
  return f;
}

}  // namespace

Result<FormatPtr> NewFormat(uint8_t payload_type, std::string_view media_type, std::string_view rtpmap,
                            const FMTPMap& fmtp) {
  // The payload type field of an RTP header has seven bits.
  if (payload_type > 127) return Unexpected(Errorf("invalid payload type ({})", payload_type));
  // Without an rtpmap, only payload types below 96 have a fixed meaning. From 96 on they are
  // dynamic, so the codec is unknown and just a clock rate is assumed from the media type.
  if (TrimHeaderValue(rtpmap).empty()) {
    if (payload_type < 96) return StaticFormat(payload_type, media_type);
    return std::make_shared<GenericFormat>(payload_type, media_type == "video" ? 90000 : 8000, "", fmtp);
  }
  auto parts = ParseRTPMap(rtpmap);
  if (!parts) return Unexpected(parts.error());
  const std::string& enc = parts->encoding;
  const int channels = parts->channels;

  // ParseRTPMap has already checked the clock rate, but it is not passed on: H264Format and
  // H265Format always report 90000.
  if (enc == "h264") return NewH264Format(payload_type, fmtp);
  if (enc == "h265") return NewH265Format(payload_type, fmtp);
  if (enc == "av1") {
    auto f = std::make_shared<AV1Format>(payload_type);
    f->profile = IntParam(fmtp, "profile", -1);
    f->level_idx = IntParam(fmtp, "level-idx", -1);
    f->tier = IntParam(fmtp, "tier", -1);
    return f;
  }
  if (enc == "vp8") {
    auto f = std::make_shared<VP8Format>(payload_type);
    f->max_fr = IntParam(fmtp, "max-fr", -1);
    f->max_fs = IntParam(fmtp, "max-fs", -1);
    return f;
  }
  if (enc == "vp9") {
    auto f = std::make_shared<VP9Format>(payload_type);
    f->max_fr = IntParam(fmtp, "max-fr", -1);
    f->max_fs = IntParam(fmtp, "max-fs", -1);
    f->profile_id = IntParam(fmtp, "profile-id", -1);
    return f;
  }
  if (enc == "jpeg") {
    auto f = std::make_shared<MJPEGFormat>();
    // The constructor sets the static number 26, so a dynamic one has to be set here, before the
    // object is shared and treated as read-only. The two MPEG-1 formats below need the same.
    f->SetPayloadType(payload_type);
    return f;
  }
  if (enc == "mpv") {
    auto f = std::make_shared<MPEG1VideoFormat>();
    f->SetPayloadType(payload_type);
    return f;
  }
  if (enc == "mpa") {
    auto f = std::make_shared<MPEG1AudioFormat>();
    f->SetPayloadType(payload_type);
    return f;
  }
  if (enc == "mp4v-es") return NewMPEG4VideoFormat(payload_type, fmtp);
  if (enc == "mpeg4-generic") return NewMPEG4GenericFormat(payload_type, media_type, rtpmap, *parts, fmtp);
  if (enc == "mp4a-latm") return NewLATMFormat(payload_type, *parts, fmtp);
  if (enc == "ac3") {
    return std::make_shared<AC3Format>(payload_type, parts->clock_rate, channels > 0 ? channels : 1);
  }
  if (enc == "opus") {
    const std::string* stereo = Find(fmtp, "sprop-stereo");
    // Two channels unless sprop-stereo is exactly "0". The rtpmap's count is not consulted, as
    // Opus is announced as "opus/48000/2" even for mono.
    return std::make_shared<OpusFormat>(payload_type, stereo != nullptr && TrimHeaderValue(*stereo) == "0" ? 1 : 2);
  }
  if (enc == "pcmu" || enc == "pcma") {
    return std::make_shared<G711Format>(payload_type, enc == "pcmu", parts->clock_rate, channels > 0 ? channels : 1);
  }
  if (enc == "l8" || enc == "l16" || enc == "l24") {
    int depth = enc == "l8" ? 8 : (enc == "l16" ? 16 : 24);
    return std::make_shared<LPCMFormat>(payload_type, depth, parts->clock_rate, channels > 0 ? channels : 1);
  }
  // Keeps the trimmed rtpmap with its original letter case, not the lower-cased `enc`, so that
  // RTPMap returns it as it came.
  return std::make_shared<GenericFormat>(payload_type, parts->clock_rate, std::string(TrimHeaderValue(rtpmap)), fmtp);
}

}  // namespace brisol::rtp
