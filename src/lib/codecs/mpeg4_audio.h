// MPEG-4 audio (AAC) configuration: the AudioSpecificConfig and the ADTS
// frame header that carries AAC in transport streams.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "lib/codecs/bits.h"

namespace brisol::codecs {

struct AudioSpecificConfig {
  // Audio object type of the core coder (2 is AAC LC).
  int Type = 2;
  // Sample rate of the core coder.
  int SampleRate = 0;
  // The channel configuration field; 0 means a program config element
  // describes the channels.
  int ChannelConfig = 0;
  // Explicitly signalled SBR (5) or parametric stereo (29), else 0.
  int ExtensionType = 0;
  int ExtensionSampleRate = 0;
  // GASpecificConfig fields.
  bool FrameLengthFlag = false;  // 960-sample frames
  bool DependsOnCoreCoder = false;
  uint16_t CoreCoderDelay = 0;

  // Channels the configuration field gives (configuration 7 is 8 channels);
  // 0 when the field does not give them.
  int ChannelCount() const;
};

Result<AudioSpecificConfig> ParseAudioSpecificConfig(Bytes data);
// Writes a configuration of the general audio coders (AAC and its variants)
// with a channel configuration of 1 to 7.
Result<std::vector<uint8_t>> MarshalAudioSpecificConfig(const AudioSpecificConfig& config);

// Index of a sample rate in the sampling frequency table, or -1.
int MPEG4AudioSampleRateIndex(int sample_rate);

inline constexpr size_t kADTSHeaderSize = 7;

// The ADTS header (without CRC) of an access unit of `au_size` bytes.
// Fails for configurations ADTS cannot carry.
Status MarshalADTSHeader(const AudioSpecificConfig& config, size_t au_size, uint8_t out[kADTSHeaderSize]);

struct ADTSFrame {
  AudioSpecificConfig Config;
  Bytes AU;  // points into the data given to SplitADTS
};

// Splits an ADTS stream into access units.
Result<std::vector<ADTSFrame>> SplitADTS(Bytes data);

}  // namespace brisol::codecs
