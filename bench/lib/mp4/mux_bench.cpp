// Costs of the muxing steps a recorder pays for every second of 1080p video
// with AAC audio: building and writing one fragment, muxing the same media
// into a transport stream, and the decode-time extraction per access unit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "lib/codecs/h264_dts_extractor.h"
#include "lib/codecs/nalu.h"
#include "lib/mp4/part.h"
#include "lib/mpegts/writer.h"

namespace {

using brisol::codecs::Bytes;

constexpr int kFrames = 30;           // one second at 30 frames a second
constexpr size_t kFrameSize = 30000;  // about 7 Mbit/s
// An AAC frame holds 1024 samples, so a second at 48 kHz takes 48000 / 1024 = 46.875 frames,
// rounded up to 47.
constexpr int kAudioUnits = 47;       // 48 kHz AAC
constexpr size_t kAudioSize = 400;

// Every call returns the same static buffer, so the Bytes views taken of it stay valid for the
// whole run. Its first byte, 0x65, marks an H.264 NAL unit of type 5 (0x65 & 0x1f), an IDR slice.
const std::vector<uint8_t>& Payload(size_t size) {
  static std::vector<uint8_t> data(kFrameSize, 0x42);
  data[0] = 0x65;
  (void)size;
  return data;
}

void BM_FragmentWrite(benchmark::State& state) {
  // The kernel discards what is written here, so the figure holds the building and the write calls
  // but no disk time.
  int fd = ::open("/dev/null", O_WRONLY);
  brisol::mp4::Part part;
  part.Tracks.resize(2);
  part.Tracks[0].ID = 1;
  part.Tracks[1].ID = 2;
  std::vector<uint8_t> scratch;
  const auto& frame = Payload(kFrameSize);
  const Bytes nalus[] = {Bytes(frame)};
  for (auto _ : state) {
    part.Clear();
    for (int i = 0; i < kFrames; ++i) {
      // The offset must be read before AppendAVCC grows the payload: AddBuilt needs to know where
      // the sample already written there begins.
      size_t start = part.Tracks[0].Payload.size();
      brisol::codecs::AppendAVCC(nalus, part.Tracks[0].Payload);
      // At 90 kHz, 3000 ticks are 1/30 s, so the 30 frames span 90000 ticks. Frame 0 alone is a
      // sync sample.
      part.Tracks[0].AddBuilt({.Duration = 3000, .PTSOffset = 3000, .IsNonSyncSample = i != 0}, start);
    }
    for (int i = 0; i < kAudioUnits; ++i) {
      part.Tracks[1].Add({.Duration = 1024}, Bytes(frame).first(kAudioSize));
    }
    if (!part.Write(fd, scratch)) state.SkipWithError("write failed");
    ++part.SequenceNumber;
  }
  ::close(fd);
  state.SetBytesProcessed(state.iterations() * (kFrames * kFrameSize + kAudioUnits * kAudioSize));
}
BENCHMARK(BM_FragmentWrite);

class Null : public brisol::mpegts::Output {
 public:
  brisol::Status Write(std::span<const uint8_t>) override { return {}; }
};

void BM_TransportStreamSecond(benchmark::State& state) {
  Null out;
  brisol::codecs::AudioSpecificConfig aac{.Type = 2, .SampleRate = 48000, .ChannelConfig = 2};
  brisol::mpegts::Writer w(out, {{brisol::mpegts::CodecH264{}}, {brisol::mpegts::CodecMPEG4Audio{aac}}});
  if (!w.Initialize()) state.SkipWithError("initialize failed");
  const auto& frame = Payload(kFrameSize);
  const Bytes au[] = {Bytes(frame)};
  const Bytes audio[] = {Bytes(frame).first(kAudioSize)};
  // Kept outside the loop so that time runs on between iterations: each adds 30 * 3000 = 90000
  // ticks, and timestamps do not step back.
  int64_t t = 0;
  for (auto _ : state) {
    for (int i = 0; i < kFrames; ++i) {
      (void)w.WriteH26x(0, t, t, i == 0, au);
      t += 3000;
    }
    for (int i = 0; i < kAudioUnits; ++i) (void)w.WriteMPEG4Audio(1, t, audio);
  }
  // Counts the media bytes fed in, 900000 + 18800 = 918800 per iteration, without the container's
  // own overhead.
  state.SetBytesProcessed(state.iterations() * (kFrames * kFrameSize + kAudioUnits * kAudioSize));
}
BENCHMARK(BM_TransportStreamSecond);

void BM_H264DTSExtraction(benchmark::State& state) {
  // Placeholder SPS and PPS, then one IDR and P slices.
  static const std::vector<uint8_t> sps = {0x67, 0x42, 0xc0, 0x28, 0xd9, 0x00, 0x78, 0x02, 0x27, 0xe5, 0x84, 0x00, 0x00,
                                           0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xf0, 0x3c, 0x60, 0xc9, 0x20};
  static const std::vector<uint8_t> pps = {0x68, 0xce, 0x3c, 0x80};
  static const std::vector<uint8_t> idr = {0x65, 0x88, 0x84, 0x00, 0x33, 0xff};
  static const std::vector<uint8_t> p = {0x41, 0x9a, 0x02, 0x00, 0x33, 0xff};
  brisol::codecs::H264DTSExtractor e;
  const Bytes first[] = {Bytes(sps), Bytes(pps), Bytes(idr)};
  const Bytes next[] = {Bytes(p)};
  // The extractor keeps state between calls, so the parameter sets and the IDR go in before the
  // first P slice; || evaluates them in that order.
  if (!e.Extract(first, 0) || !e.Extract(next, 3000)) state.SkipWithError("extraction failed");
  // Carries on from the untimed call above, so the first timed call gets 6000.
  int64_t pts = 3000;
  for (auto _ : state) benchmark::DoNotOptimize(e.Extract(next, pts += 3000));
}
BENCHMARK(BM_H264DTSExtraction);

}  // namespace

BENCHMARK_MAIN();
