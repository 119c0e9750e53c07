/*
 * Converts AAC configurations between a struct and two bit formats, the AudioSpecificConfig and
 * the ADTS frame header. Both formats use the same sample rate table, but only the first can spell
 * out a rate missing from it, so some configurations that marshal as an AudioSpecificConfig are
 * refused for ADTS. MarshalADTSHeader writes the header alone, and SplitADTS walks a run of whole
 * frames, returning a configuration and a view of the payload for each one.
 */
#include "lib/codecs/mpeg4_audio.h"

namespace brisol::codecs {
namespace {

constexpr int kSampleRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                  22050, 16000, 12000, 11025, 8000,  7350};

int ReadObjectType(BitReader& br) {
  int t = static_cast<int>(br.Bits(5));
  // 31 is an escape: six more bits follow, so type 34 is stored as 31 and then 2.
  if (t == 31) t = 32 + static_cast<int>(br.Bits(6));
  return t;
}

int ReadSampleRate(BitReader& br) {
  uint32_t index = br.Bits(4);
  if (index == 15) return static_cast<int>(br.Bits(24));
  // Indexes 13 and 14 have no rate; the 0 makes ParseAudioSpecificConfig fail with a bad sample
  // rate.
  if (index >= 13) return 0;
  return kSampleRates[index];
}

void WriteObjectType(BitWriter& bw, int t) {
  if (t >= 31) {
    bw.Bits(31, 5);
    bw.Bits(static_cast<uint32_t>(t - 32), 6);
  } else {
    bw.Bits(static_cast<uint32_t>(t), 5);
  }
}

// A rate that is not exactly in the table, such as 44101, is written as index 15 and 24 explicit
// bits. The caller must have checked that it fits in them.
void WriteSampleRate(BitWriter& bw, int rate) {
  int index = MPEG4AudioSampleRateIndex(rate);
  if (index < 0) {
    bw.Bits(15, 4);
    bw.Bits(static_cast<uint32_t>(rate), 24);
  } else {
    bw.Bits(static_cast<uint32_t>(index), 4);
  }
}

// Object types whose configuration is a GASpecificConfig.
bool IsGeneralAudio(int t) {
  switch (t) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 6:
    case 7:
    case 17:
    case 19:
    case 20:
    case 21:
    case 22:
    case 23:
      return true;
    default:
      return false;
  }
}

}  // namespace

int AudioSpecificConfig::ChannelCount() const {
  if (ChannelConfig >= 1 && ChannelConfig <= 6) return ChannelConfig;
  if (ChannelConfig == 7) return 8;
  return 0;
}

// Matches exactly, with no rounding to the nearest rate. The index is also the value stored in the
// 4-bit fields of both formats.
int MPEG4AudioSampleRateIndex(int sample_rate) {
  for (int i = 0; i < 13; ++i) {
    if (kSampleRates[i] == sample_rate) return i;
  }
  return -1;
}

Result<AudioSpecificConfig> ParseAudioSpecificConfig(Bytes data) {
  BitReader br(data);
  AudioSpecificConfig c;
  c.Type = ReadObjectType(br);
  c.SampleRate = ReadSampleRate(br);
  c.ChannelConfig = static_cast<int>(br.Bits(4));
  // With explicit signalling the first object type is the extension's. The extension rate and then
  // the core coder's type follow the channel configuration, so Type is moved aside and read again.
  if (c.Type == 5 || c.Type == 29) {
    c.ExtensionType = c.Type;
    c.ExtensionSampleRate = ReadSampleRate(br);
    c.Type = ReadObjectType(br);
  }
  if (IsGeneralAudio(c.Type)) {
    c.FrameLengthFlag = br.Flag();
    c.DependsOnCoreCoder = br.Flag();
    if (c.DependsOnCoreCoder) c.CoreCoderDelay = static_cast<uint16_t>(br.Bits(14));
  }
  // The reads above are not checked one by one. This test comes before the value checks so that
  // short input is reported as such.
  if (!br.Ok()) return Unexpected(Error("invalid AudioSpecificConfig: not enough bits"));
  if (c.Type == 0) return Unexpected(Error("invalid AudioSpecificConfig: audio object type 0"));
  if (c.SampleRate <= 0 || (c.ExtensionType != 0 && c.ExtensionSampleRate <= 0)) {
    return Unexpected(Error("invalid AudioSpecificConfig: bad sample rate"));
  }
  return c;
}

Result<std::vector<uint8_t>> MarshalAudioSpecificConfig(const AudioSpecificConfig& c) {
  if (!IsGeneralAudio(c.Type)) return Unexpected(Errorf("unsupported audio object type {}", c.Type));
  if (c.ChannelConfig < 1 || c.ChannelConfig > 7) {
    return Unexpected(Errorf("unsupported channel configuration {}", c.ChannelConfig));
  }
  if (c.SampleRate <= 0 || c.SampleRate > 0xFFFFFF) return Unexpected(Error("bad sample rate"));
  std::vector<uint8_t> out;
  BitWriter bw(out);
  // Mirrors the parser's order: extension type, core rate, channels, extension rate, core type.
  if (c.ExtensionType != 0) {
    if (c.ExtensionSampleRate <= 0 || c.ExtensionSampleRate > 0xFFFFFF) return Unexpected(Error("bad sample rate"));
    WriteObjectType(bw, c.ExtensionType);
    WriteSampleRate(bw, c.SampleRate);
    bw.Bits(static_cast<uint32_t>(c.ChannelConfig), 4);
    WriteSampleRate(bw, c.ExtensionSampleRate);
    WriteObjectType(bw, c.Type);
  } else {
    WriteObjectType(bw, c.Type);
    WriteSampleRate(bw, c.SampleRate);
    bw.Bits(static_cast<uint32_t>(c.ChannelConfig), 4);
  }
  bw.Flag(c.FrameLengthFlag);
  bw.Flag(c.DependsOnCoreCoder);
  if (c.DependsOnCoreCoder) bw.Bits(c.CoreCoderDelay, 14);
  bw.Flag(false);  // extensionFlag
  return out;
}

Status MarshalADTSHeader(const AudioSpecificConfig& c, size_t au_size, uint8_t out[kADTSHeaderSize]) {
  // The profile field has two bits and holds the type minus 1, hence 1 to 4.
  if (c.Type < 1 || c.Type > 4) return Unexpected(Errorf("audio object type {} cannot be carried in ADTS", c.Type));
  int index = MPEG4AudioSampleRateIndex(c.SampleRate);
  if (index < 0) return Unexpected(Errorf("sample rate {} cannot be carried in ADTS", c.SampleRate));
  if (c.ChannelConfig < 1 || c.ChannelConfig > 7) {
    return Unexpected(Errorf("channel configuration {} cannot be carried in ADTS", c.ChannelConfig));
  }
  size_t len = au_size + kADTSHeaderSize;
  // The length field has 13 bits and includes the header, so the largest access unit is 8191 - 7 =
  // 8184 bytes.
  if (len > 0x1FFF) return Unexpected(Errorf("access unit of {} bytes is too big for ADTS", au_size));
  uint32_t profile = static_cast<uint32_t>(c.Type - 1);
  uint32_t ch = static_cast<uint32_t>(c.ChannelConfig);
  out[0] = 0xFF;
  out[1] = 0xF1;  // MPEG-4, layer 0, no CRC
  // AAC LC at 48000 Hz (index 3) in stereo gives 0x40 | 0x0C | 0 = 0x4C. The channel field
  // straddles two bytes, its top bit here and the low two in the next.
  out[2] = static_cast<uint8_t>((profile << 6) | (static_cast<uint32_t>(index) << 2) | (ch >> 2));
  out[3] = static_cast<uint8_t>(((ch & 3) << 6) | (len >> 11));
  // The length is split 2, 8 and 3 bits over three bytes: 207 gives 0, 0x19 and 7.
  out[4] = static_cast<uint8_t>(len >> 3);
  out[5] = static_cast<uint8_t>(((len & 7) << 5) | 0x1F);  // buffer fullness 0x7FF: variable rate
  // The six high bits finish the buffer fullness; the two low bits, 0, mean one raw data block.
  out[6] = 0xFC;
  return Ok();
}

Result<std::vector<ADTSFrame>> SplitADTS(Bytes data) {
  std::vector<ADTSFrame> frames;
  // Empty input gives an empty list. A malformed or cut-off frame fails the whole call, and the
  // frames before it are dropped.
  while (!data.empty()) {
    // The mask demands the sync bits and layer 0 but ignores the MPEG version bit and the CRC bit,
    // which may take either value.
    if (data.size() < kADTSHeaderSize || data[0] != 0xFF || (data[1] & 0xF6) != 0xF0) {
      return Unexpected(Error("invalid ADTS frame"));
    }
    bool has_crc = (data[1] & 1) == 0;
    ADTSFrame f;
    f.Config.Type = (data[2] >> 6) + 1;
    uint32_t index = (data[2] >> 2) & 0x0F;
    if (index >= 13) return Unexpected(Error("invalid ADTS frame: bad sample rate"));
    f.Config.SampleRate = kSampleRates[index];
    f.Config.ChannelConfig = ((data[2] & 1) << 2) | (data[3] >> 6);
    size_t len = (size_t{data[3] & 3u} << 11) | (size_t{data[4]} << 3) | (data[5] >> 5);
    // The CRC adds two bytes after the fixed 7.
    size_t header = has_crc ? 9 : 7;
    if ((data[6] & 3) != 0) return Unexpected(Error("invalid ADTS frame: several raw data blocks"));
    // A length of at least the header size keeps the subtraction below from wrapping and makes
    // every pass consume data.
    if (len < header || len > data.size()) return Unexpected(Error("invalid ADTS frame: bad length"));
    f.AU = data.subspan(header, len - header);
    frames.push_back(f);
    data = data.subspan(len);
  }
  return frames;
}

}  // namespace brisol::codecs
