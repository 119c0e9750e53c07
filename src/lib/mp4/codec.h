// The codecs a track of a fragmented MP4 file can carry, with the parameters
// their sample entries need.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

namespace brisol::mp4 {

// av01 with av1C. SequenceHeader is the sequence header OBU.
struct CodecAV1 {
  std::vector<uint8_t> SequenceHeader;
};

// vp09 with vpcC.
struct CodecVP9 {
  int Width = 0;
  int Height = 0;
  uint8_t Profile = 0;
  uint8_t BitDepth = 8;
  uint8_t ChromaSubsampling = 1;
  bool ColorRange = false;
};

// hvc1 with hvcC (one array each for the VPS, SPS and PPS).
struct CodecH265 {
  std::vector<uint8_t> VPS, SPS, PPS;
};

// avc1 with avcC.
struct CodecH264 {
  std::vector<uint8_t> SPS, PPS;
};

// mp4v with esds, object type 0x20; Config is the decoder configuration
// (visual object sequence up to the first group of VOPs).
struct CodecMPEG4Video {
  std::vector<uint8_t> Config;
};

// mp4v with esds, object type 0x61; Config is the sequence header.
struct CodecMPEG1Video {
  std::vector<uint8_t> Config;
};

// mp4v with esds, object type 0x6C.
struct CodecMJPEG {
  int Width = 0;
  int Height = 0;
};

// Opus with dOps.
struct CodecOpus {
  int ChannelCount = 0;
};

// mp4a with esds, object type 0x40; Config is the AudioSpecificConfig.
struct CodecMPEG4Audio {
  std::vector<uint8_t> Config;
};

// mp4a with esds, object type 0x6B.
struct CodecMPEG1Audio {
  int SampleRate = 0;
  int ChannelCount = 0;
};

// ac-3 with dac3.
struct CodecAC3 {
  int SampleRate = 0;
  int ChannelCount = 0;
  uint8_t Fscod = 0;
  uint8_t Bsid = 0;
  uint8_t Bsmod = 0;
  uint8_t Acmod = 0;
  bool LFE = false;
  uint8_t BitRateCode = 0;
};

// ipcm with pcmC: linear PCM.
struct CodecLPCM {
  bool LittleEndian = false;
  int BitDepth = 16;
  int SampleRate = 0;
  int ChannelCount = 0;
};

using Codec = std::variant<CodecAV1, CodecVP9, CodecH265, CodecH264, CodecMPEG4Video, CodecMPEG1Video, CodecMJPEG,
                           CodecOpus, CodecMPEG4Audio, CodecMPEG1Audio, CodecAC3, CodecLPCM>;

inline bool IsVideo(const Codec& c) {
  return std::holds_alternative<CodecAV1>(c) || std::holds_alternative<CodecVP9>(c) ||
         std::holds_alternative<CodecH265>(c) || std::holds_alternative<CodecH264>(c) ||
         std::holds_alternative<CodecMPEG4Video>(c) || std::holds_alternative<CodecMPEG1Video>(c) ||
         std::holds_alternative<CodecMJPEG>(c);
}

}  // namespace brisol::mp4
