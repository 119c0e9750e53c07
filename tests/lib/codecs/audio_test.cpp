/*
 * Holds the audio parsers to streams a real encoder made and to hand-built bytes. In the encoder
 * tests a clip of half a second goes from MakeMedia to a splitter, and one frame from inside the
 * stream goes to the parser, whose fields must match the rate and channels asked for on the
 * command line. The hand-built inputs cover reserved codes, cut-off headers and values that a
 * writer has to refuse. The Opus and G.711 tests need no media and compare tables of known values.
 */
#include <gtest/gtest.h>

#include "lib/codecs/ac3.h"
#include "lib/codecs/g711.h"
#include "lib/codecs/mpeg1_audio.h"
#include "lib/codecs/mpeg4_audio.h"
#include "lib/codecs/opus.h"
#include "media_support/media.h"

namespace brisol::codecs {
namespace {

using testing::AsBytes;
using testing::MakeMedia;
using testing::TempDir;

TEST(MPEG1Audio, EncoderFrames) {
  TempDir dir;
  struct Case {
    const char* args;
    int version, layer, rate, channels, samples;
  } cases[] = {
      {"-ar 48000 -ac 2 -c:a mp2 -f mp2", 1, 2, 48000, 2, 1152},
      {"-ar 22050 -ac 1 -c:a libmp3lame -f mp3", 2, 3, 22050, 1, 576},
      {"-ar 44100 -ac 2 -c:a libmp3lame -f mp3", 1, 3, 44100, 2, 1152},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    std::string es = MakeMedia(dir, "a.bin", std::string("-f lavfi -i sine=duration=0.5 ") + c.args);
    auto frames = testing::SplitMPEGAudio(AsBytes(es));
    // Half a second gives about 20 frames (24000 / 1152 at 48 kHz, 11025 / 576 at 22.05 kHz); more
    // than 5 also makes index 2 below valid.
    ASSERT_GT(frames.size(), 5u);
    size_t total = 0;
    for (Bytes f : frames) total += f.size();
    // Frame lengths computed from the headers cover the stream exactly.
    EXPECT_GE(total + 128, es.size());  // an ID3v1 tag may trail
    auto h = ParseMPEG1AudioFrameHeader(frames[2]);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->Version, c.version);
    EXPECT_EQ(h->Layer, c.layer);
    EXPECT_EQ(h->SampleRate, c.rate);
    EXPECT_EQ(h->ChannelCount(), c.channels);
    // MPEG-2 Layer III has 576 samples a frame against 1152 in MPEG-1, so the count depends on the
    // version as well as the layer.
    EXPECT_EQ(h->SampleCount(), c.samples);
  }
  // 0x0C sets both sampling-rate bits of the third byte, and rate index 3 is reserved.
  const std::vector<uint8_t> reserved_rate = {0xFF, 0xFD, 0x0C, 0x00};
  EXPECT_FALSE(ParseMPEG1AudioFrameHeader(reserved_rate));
  const std::vector<uint8_t> short_header = {0xFF, 0xFD};
  EXPECT_FALSE(ParseMPEG1AudioFrameHeader(short_header));
}

TEST(AC3, EncoderFrames) {
  TempDir dir;
  struct Case {
    const char* args;
    int rate, acmod, channels;
    bool lfe;
  } cases[] = {
      {"-ar 48000 -ac 6", 48000, 7, 6, true},
      {"-ar 44100 -ac 2", 44100, 2, 2, false},
      {"-ar 32000 -ac 1", 32000, 1, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    std::string es =
        MakeMedia(dir, "a.ac3", std::string("-f lavfi -i sine=duration=0.5 ") + c.args + " -c:a ac3 -f ac3");
    auto frames = testing::SplitAC3(AsBytes(es));
    size_t total = 0;
    for (Bytes f : frames) total += f.size();
    // No trailing tag is allowed for here, so the frame lengths must add up to the stream exactly.
    EXPECT_EQ(total, es.size());
    AC3SyncInfo si;
    AC3BSI bsi;
    ASSERT_TRUE(ParseAC3Frame(frames.at(1), &si, &bsi));
    EXPECT_EQ(si.SampleRate(), c.rate);
    EXPECT_EQ(bsi.Acmod, c.acmod);
    EXPECT_EQ(bsi.LfeOn, c.lfe);
    // acmod counts only the full-range channels: 7 means five of them, and the LFE channel makes
    // six.
    EXPECT_EQ(bsi.ChannelCount(), c.channels);
    EXPECT_EQ(bsi.Bsid, 8);
  }
  const std::vector<uint8_t> bad_sync = {0x0B, 0x78, 0, 0, 0, 0, 0, 0};
  // With null outputs the parser must reject the sync word without writing through either pointer.
  EXPECT_EQ(ParseAC3Frame(bad_sync, nullptr, nullptr).error().Message(), "invalid sync word");
  // The sync word is right this time; the top two bits of 0xC0 are the fscod, and 3 is reserved.
  const std::vector<uint8_t> bad_fscod = {0x0B, 0x77, 0, 0, 0xC0, 0x40, 0, 0};
  AC3SyncInfo si;
  AC3BSI bsi;
  EXPECT_EQ(ParseAC3Frame(bad_fscod, &si, &bsi).error().Message(), "invalid fscod");
}

TEST(AudioSpecificConfig, ParseAndWriteBack) {
  struct Case {
    std::vector<uint8_t> bytes;
    int type, rate, config, ext_type, ext_rate;
  } cases[] = {
      {{0x12, 0x10}, 2, 44100, 2, 0, 0},                    // AAC LC 44.1 kHz stereo
      {{0x11, 0x88}, 2, 48000, 1, 0, 0},                    // AAC LC 48 kHz mono
      {{0x14, 0x08}, 2, 16000, 1, 0, 0},                    // 16 kHz
      {{0x11, 0xB0}, 2, 48000, 6, 0, 0},                    // 5.1
      {{0x2B, 0x92, 0x08, 0x00}, 2, 22050, 2, 5, 44100},    // HE-AAC, explicit SBR
      {{0x17, 0x80, 0x18, 0x1C, 0x90}, 2, 12345, 2, 0, 0},  // a rate outside the table
  };
  // The fields are packed without byte alignment: 0x12 0x10 is 00010 0100 0010 000, which is type
  // 2, rate index 4 (44100) and channel configuration 2. Explicit SBR puts type 5 first and the
  // base type after the extension rate, yet Type must come back as 2. Rate index 15 announces a
  // 24-bit rate, which is how 12345 is carried.
  for (const auto& c : cases) {
    auto cfg = ParseAudioSpecificConfig(c.bytes);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->Type, c.type);
    EXPECT_EQ(cfg->SampleRate, c.rate);
    EXPECT_EQ(cfg->ChannelConfig, c.config);
    EXPECT_EQ(cfg->ExtensionType, c.ext_type);
    EXPECT_EQ(cfg->ExtensionSampleRate, c.ext_rate);
    auto back = MarshalAudioSpecificConfig(*cfg);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, c.bytes);
  }
  // Channel configuration 0 (a program config element) has no count and is
  // not written.
  auto pce = ParseAudioSpecificConfig(std::vector<uint8_t>{0x12, 0x00});
  ASSERT_TRUE(pce);
  EXPECT_EQ(pce->ChannelCount(), 0);
  EXPECT_FALSE(MarshalAudioSpecificConfig(*pce));
  // After the 5-bit type only 3 bits remain, one short of a rate index.
  EXPECT_EQ(ParseAudioSpecificConfig(std::vector<uint8_t>{0x12}).error().Message(),
            "invalid AudioSpecificConfig: not enough bits");
  EXPECT_FALSE(ParseAudioSpecificConfig(std::vector<uint8_t>{0x17, 0x00}));  // reserved rate index 14
}

TEST(AudioSpecificConfig, ADTSFromTheEncoder) {
  TempDir dir;
  std::string adts = MakeMedia(dir, "a.aac", "-f lavfi -i sine=duration=0.5 -ar 32000 -ac 2 -c:a aac -f adts");
  auto frames = SplitADTS(AsBytes(adts));
  ASSERT_TRUE(frames) << frames.error().Message();
  ASSERT_GT(frames->size(), 10u);
  const auto& f = (*frames)[3];
  EXPECT_EQ(f.Config.Type, 2);
  EXPECT_EQ(f.Config.SampleRate, 32000);
  EXPECT_EQ(f.Config.ChannelConfig, 2);
  uint8_t header[kADTSHeaderSize];
  ASSERT_TRUE(MarshalADTSHeader(f.Config, f.AU.size(), header));
  // Our header for the same unit equals the encoder's.
  EXPECT_EQ(std::string(header, header + kADTSHeaderSize),
            std::string(reinterpret_cast<const char*>(f.AU.data()) - kADTSHeaderSize, kADTSHeaderSize));
  AudioSpecificConfig he = f.Config;
  // The ADTS profile field has two bits and stores the type minus one, so type 5 cannot be
  // expressed.
  he.Type = 5;
  EXPECT_FALSE(MarshalADTSHeader(he, 10, header));
  // The frame length field has 13 bits and counts the header too, so a frame can't exceed 8191
  // bytes.
  EXPECT_FALSE(MarshalADTSHeader(f.Config, 9000, header));
}

TEST(Opus, PacketDurations) {
  struct Case {
    std::vector<uint8_t> packet;
    int want;
  } cases[] = {
      {{}, 0},
      {{31 << 3}, 960},              // CELT 20 ms, one frame
      {{(31 << 3) | 1}, 1920},       // two frames
      {{(16 << 3) | 2}, 240},        // CELT 2.5 ms, two frames
      {{(3 << 3) | 3, 0x03}, 8640},  // SILK 60 ms, three frames
      {{(3 << 3) | 3}, 0},           // code 3 without its count byte
      {{(13 << 3)}, 960},            // hybrid 20 ms
      {{(12 << 3)}, 480},            // hybrid 10 ms
      {{(9 << 3)}, 960},             // SILK 20 ms
  };
  // Durations are in samples at 48 kHz. The top five bits of the first byte give the frame length
  // and the low two the frame count code; code 3 takes the count from the next byte, so 60 ms
  // times three is 2880 * 3 = 8640.
  for (const auto& c : cases) EXPECT_EQ(OpusPacketDuration(c.packet), c.want);
}

TEST(G711, Expansion) {
  EXPECT_EQ(MulawToLinear(0xFF), 0);
  EXPECT_EQ(MulawToLinear(0x7F), 0);
  // Mu-law bytes are stored inverted: 0x00 becomes 0xFF, the negative code of largest magnitude,
  // (((15 << 3) + 132) << 7) - 132 = 32124. The two zeros above are its positive and negative
  // zero.
  EXPECT_EQ(MulawToLinear(0x00), -32124);
  EXPECT_EQ(MulawToLinear(0x80), 32124);
  // A-law has no zero code; its smallest magnitude is 8.
  EXPECT_EQ(AlawToLinear(0xD5), 8);
  EXPECT_EQ(AlawToLinear(0x55), -8);
  EXPECT_EQ(AlawToLinear(0xAA), 32256);
  EXPECT_EQ(AlawToLinear(0x2A), -32256);
  std::vector<uint8_t> out = {0x01};
  const std::vector<uint8_t> codes = {0x00, 0xFF};
  AppendG711AsLinearBE(codes, true, out);
  // The leading 0x01 must survive, since output is appended; -32124 is 0x8284 with the high byte
  // first.
  EXPECT_EQ(out, (std::vector<uint8_t>{0x01, 0x82, 0x84, 0x00, 0x00}));
}

}  // namespace
}  // namespace brisol::codecs
