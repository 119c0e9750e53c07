// Fragmented MP4 files written with this library from encoder-made streams
// of every codec, read back by ffmpeg: they must decode without a single
// error and show the codec, picture size, audio format and duration.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "lib/codecs/ac3.h"
#include "lib/codecs/av1.h"
#include "lib/codecs/g711.h"
#include "lib/codecs/h264.h"
#include "lib/codecs/h264_dts_extractor.h"
#include "lib/codecs/h265.h"
#include "lib/codecs/h265_dts_extractor.h"
#include "lib/codecs/mpeg1_audio.h"
#include "lib/codecs/mpeg4_audio.h"
#include "lib/codecs/mpeg_video.h"
#include "lib/codecs/nalu.h"
#include "lib/codecs/opus.h"
#include "lib/codecs/vp9.h"
#include "lib/mp4/box_reader.h"
#include "lib/mp4/init.h"
#include "lib/mp4/movie_duration.h"
#include "lib/mp4/part.h"
#include "media_support/media.h"

namespace brisol::mp4 {
namespace {

using codecs::Bytes;
using testing::AsBytes;
using testing::MakeMedia;
using testing::TempDir;

// Times are in ticks of the track's TimeScale, and pts_offset is presentation time minus decode
// time. sync defaults to true because the audio helpers leave it unset: each of their frames is
// stored as a sync sample.
struct Sample {
  int64_t dts = 0;
  int32_t pts_offset = 0;
  bool sync = true;
  std::vector<uint8_t> payload;
};

// Samples are in decode order and there must be at least one, since WriteFragmented reads the
// first and last without checking.
struct Track {
  InitTrack init;
  std::vector<Sample> samples;
};

// Writes tracks the way a recorder does: initialisation, then one fragment
// per second of decode time, then the movie duration. Returns the duration
// in nanoseconds.
int64_t WriteFragmented(const std::string& path, const std::vector<Track>& tracks) {
  Init init;
  for (const auto& t : tracks) init.Tracks.push_back(t.init);
  std::vector<uint8_t> buf;
  auto st = init.Marshal(buf);
  EXPECT_TRUE(st) << st.error().Message();
  // The descriptor stays open to the end, because the duration is patched into the header after
  // the last fragment.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  EXPECT_EQ(::write(fd, buf.data(), buf.size()), static_cast<ssize_t>(buf.size()));

  // Multiplying first keeps the fraction: 9000 ticks at 90000 give 100000000 ns. The product
  // overflows above about 9.2 billion ticks, some 28 hours at 90000, far beyond these clips.
  auto ns = [](int64_t ticks, uint32_t scale) { return ticks * 1000000000 / scale; };
  int64_t end = 0;
  int64_t start = INT64_MAX;
  for (const auto& t : tracks) {
    start = std::min(start, ns(t.samples.front().dts, t.init.TimeScale));
    const auto& last = t.samples.back();
    // The last sample has no successor, so it repeats the gap before it, and a lone sample gets
    // one tick. Twenty frames 9000 ticks apart from 0 end at 171000 + 9000 = 180000, which is 2 s.
    int64_t last_duration = t.samples.size() > 1 ? last.dts - t.samples[t.samples.size() - 2].dts : 1;
    end = std::max(end, ns(last.dts + last_duration, t.init.TimeScale));
  }
  Part part;
  part.Tracks.resize(tracks.size());
  // For each track, the index of its first unwritten sample, carried from one fragment to the
  // next.
  std::vector<size_t> next(tracks.size(), 0);
  // There is no end condition here; the loop breaks once every track is used up. A start just
  // below zero truncates to second 0, and those samples still fit because the window has only an
  // upper bound.
  for (int64_t second = start / 1000000000;; ++second) {
    part.Clear();
    bool any_left = false;
    for (size_t i = 0; i < tracks.size(); ++i) {
      const auto& t = tracks[i];
      auto& pt = part.Tracks[i];
      pt.ID = t.init.ID;
      // A sample exactly on the second goes to the next fragment: at 25 frames a second from 0,
      // samples 0 to 24 come first and 25 opens the second.
      while (next[i] < t.samples.size() && ns(t.samples[next[i]].dts, t.init.TimeScale) < (second + 1) * 1000000000) {
        const auto& s = t.samples[next[i]];
        // Set by the fragment's first sample and counted from the track's own first decode time.
        // Each track thus starts at 0, and a negative first time does not wrap in the unsigned
        // cast.
        if (pt.Samples.empty()) pt.BaseTime = static_cast<uint64_t>(s.dts - t.samples.front().dts);
        // Measured to the next sample even when that one belongs to the next fragment, so
        // fragments join without a gap. The last sample repeats the previous gap, as in the end
        // time above.
        int64_t duration = next[i] + 1 < t.samples.size() ? t.samples[next[i] + 1].dts - s.dts
                           : next[i] > 0                  ? s.dts - t.samples[next[i] - 1].dts
                                                          : 1;
        pt.Add({.Duration = static_cast<uint32_t>(duration), .PTSOffset = s.pts_offset, .IsNonSyncSample = !s.sync},
               s.payload);
        ++next[i];
      }
      // A shorter track just adds no samples in later seconds while the others go on.
      any_left = any_left || next[i] < t.samples.size();
    }
    // A second without samples writes nothing and uses no sequence number, so the numbers stay
    // consecutive.
    if (!part.Empty()) {
      EXPECT_TRUE(part.Write(fd, buf));
      ++part.SequenceNumber;
    }
    if (!any_left) break;
  }
  // Must come before the close, as it works through the same descriptor.
  EXPECT_TRUE(PatchMovieDuration(fd, std::chrono::nanoseconds(end - start)));
  ::close(fd);
  return end - start;
}

// Copies a view into owned bytes, so samples and codec parameters outlive the stream they were cut
// from.
std::vector<uint8_t> Vec(Bytes b) { return {b.begin(), b.end()}; }

// H.264 or H.265 from an encoder's Annex B output, decode times from our
// extractor and presentation times at 25 frames a second in encoder order.
Track H26xTrack(const TempDir& dir, bool h265, const std::string& encoder) {
  // The MP4 is made first because Annex B carries no container timestamps: the probe reads them
  // from here, and the same frames are then copied out without encoding again. The 90000 timescale
  // puts them in the track's own units.
  std::string mp4 = dir.Join("v.mp4");
  MakeMedia(
      dir, "v.mp4",
      "-f lavfi -i testsrc=size=320x180:rate=25 -t 3 -pix_fmt yuv420p " + encoder + " -video_track_timescale 90000");
  std::string es = MakeMedia(
      dir, "v.es", "-i " + mp4 + " -c copy -bsf:v " + (h265 ? "hevc_mp4toannexb -f hevc" : "h264_mp4toannexb -f h264"));
  auto packets = testing::ProbeVideoPackets(mp4);
  static std::map<std::string, std::string> keep;  // the units point into the stream
  // Map entries do not move when others are added, so the reference stays good. A second call with
  // the same directory would replace the bytes under any views still held.
  std::string& stream = keep[dir.Path()] = es;
  auto aus = testing::SplitAccessUnits(AsBytes(stream), h265);
  // Unit i is paired with packet i below, so unequal counts would give frames the wrong times.
  EXPECT_EQ(aus.size(), packets.size());
  Track t;
  codecs::H264DTSExtractor e264;
  codecs::H265DTSExtractor e265;
  // Bounded by both lists, since a failed EXPECT does not stop the function.
  for (size_t i = 0; i < aus.size() && i < packets.size(); ++i) {
    std::vector<Bytes> au;
    bool sync = false;
    for (Bytes n : aus[i]) {
      if (h265) {
        uint8_t type = codecs::H265NALUType(n);
        // The variant is switched only once; assigning it for every unit would wipe the parameter
        // sets gathered so far.
        if (!std::holds_alternative<CodecH265>(t.init.Codec)) t.init.Codec = CodecH265{};
        auto& c = std::get<CodecH265>(t.init.Codec);
        // Only the first set of each kind goes into the track header. Repeats are not lost, as
        // every unit is also added to the sample.
        if (type == codecs::kH265VPS && c.VPS.empty()) c.VPS = Vec(n);
        if (type == codecs::kH265SPS && c.SPS.empty()) c.SPS = Vec(n);
        if (type == codecs::kH265PPS && c.PPS.empty()) c.PPS = Vec(n);
        // This range of types, 16 to 21, takes in the BLA, IDR and CRA pictures, at each of which
        // decoding can start.
        sync = sync || (type >= codecs::kH265BLAWLP && type <= codecs::kH265CRA);
      } else {
        uint8_t type = codecs::H264NALUType(n);
        if (!std::holds_alternative<CodecH264>(t.init.Codec)) t.init.Codec = CodecH264{};
        auto& c = std::get<CodecH264>(t.init.Codec);
        if (type == codecs::kH264SPS && c.SPS.empty()) c.SPS = Vec(n);
        if (type == codecs::kH264PPS && c.PPS.empty()) c.PPS = Vec(n);
        sync = sync || type == codecs::kH264IDR;
      }
      au.push_back(n);
    }
    int64_t pts = packets[i].pts;
    // The extractor carries state between units, so it gets each one once and in decode order. The
    // extractor for the other codec stays unused.
    auto dts = h265 ? e265.Extract(au, pts) : e264.Extract(au, pts);
    EXPECT_TRUE(dts) << dts.error().Message();
    // With a presentation time of 10800 and a decode time of 3600 the offset is 7200.
    Sample s{.dts = *dts, .pts_offset = static_cast<int32_t>(pts - *dts), .sync = sync};
    // MP4 samples hold each unit behind its length instead of a start code.
    codecs::AppendAVCC(au, s.payload);
    t.samples.push_back(std::move(s));
  }
  t.init.ID = 1;
  t.init.TimeScale = 90000;
  return t;
}

Track AACTrack(const TempDir& dir, uint32_t id) {
  std::string adts =
      MakeMedia(dir, "a.aac", "-f lavfi -i sine=frequency=440:duration=3 -ar 48000 -ac 2 -c:a aac -f adts");
  auto frames = codecs::SplitADTS(AsBytes(adts));
  EXPECT_TRUE(frames);
  Track t;
  // The first frame's configuration speaks for the whole stream. It goes in the track header
  // because the samples hold bare access units without ADTS headers.
  t.init = {.ID = id,
            .TimeScale = 48000,
            .Codec = CodecMPEG4Audio{*codecs::MarshalAudioSpecificConfig(frames->front().Config)}};
  // An AAC frame here holds 1024 samples and the timescale equals the sample rate, so frame i
  // starts at tick i * 1024.
  for (size_t i = 0; i < frames->size(); ++i)
    t.samples.push_back({.dts = static_cast<int64_t>(i) * 1024, .payload = Vec((*frames)[i].AU)});
  return t;
}

Track MPEGAudioTrack(const TempDir& dir, uint32_t id, const std::string& args) {
  std::string es = MakeMedia(dir, "a.mpa", "-f lavfi -i sine=frequency=440:duration=3 " + args);
  auto frames = testing::SplitMPEGAudio(AsBytes(es));
  auto h = codecs::ParseMPEG1AudioFrameHeader(frames.at(0));
  Track t;
  t.init = {.ID = id, .TimeScale = 90000, .Codec = CodecMPEG1Audio{h->SampleRate, h->ChannelCount()}};
  // Decode times come from this running total, not from adding rounded steps, so errors do not
  // build up. At 22050 Hz a 576-sample frame is 2351.02 ticks; frame 100 lands on 235102, where
  // adding steps would give 235100.
  int64_t samples = 0;
  for (Bytes f : frames) {
    t.samples.push_back({.dts = samples * 90000 / h->SampleRate, .payload = Vec(f)});
    samples += h->SampleCount();
  }
  return t;
}

std::string StreamInfo(const std::string& path) {
  // Duration is asked of the format alone, so the output has one such line and not one per stream.
  return testing::Probe(path, "stream=codec_name,width,height,sample_rate,channels:format=duration");
}

// ffprobe's lines "key=value" as a map, one per stream in order.
std::string Field(const std::string& info, const std::string& key, int nth = 0) {
  // nth counts the lines that have this key, not the streams: sample_rate at 0 is the audio's even
  // when video comes first. The text may match inside a longer key, so no requested key should be
  // the ending of another.
  size_t pos = 0;
  for (int i = 0; i <= nth; ++i) {
    pos = info.find(key + "=", pos);
    if (pos == std::string::npos) return "";
    // Steps past this match so that the next search finds a later one; after the last round pos
    // stays on the wanted key.
    if (i < nth) pos += key.size();
  }
  size_t start = pos + key.size() + 1;
  // Without a closing newline the count becomes huge and substr stops at the end of the text.
  return info.substr(start, info.find('\n', start) - start);
}

// Decodes without a message; the movie header holds the duration in whole
// milliseconds, which ffprobe's (taken from the streams' presentation
// times) matches within a frame.
void ExpectClean(const std::string& path, int64_t duration_ns) {
  EXPECT_EQ(testing::DecodeErrors(path), "");
  std::string data = testing::ReadFile(path);
  auto boxes = ReadBoxes(AsBytes(data));
  ASSERT_TRUE(boxes);
  // Relies on the box order: the movie box is second in the file and its header is the first
  // child. The division drops any part of a millisecond.
  EXPECT_EQ(ReadMvhd((*boxes)[1].Children.front())->Duration, static_cast<uint64_t>(duration_ns / 1000000));
  std::string info = StreamInfo(path);
  // A missing duration gives an empty string, on which stod throws, so the test still fails.
  EXPECT_NEAR(std::stod(Field(info, "duration")), static_cast<double>(duration_ns) / 1e9, 0.1) << info;
}

TEST(FFmpegReadsIntegration, H264WithBFramesAndAAC) {
  TempDir dir;
  // B-frames make presentation order differ from decode order, which puts non-zero offsets to the
  // test, and -g 25 allows at most 25 frames between key frames.
  std::vector<Track> tracks = {H26xTrack(dir, false, "-c:v libx264 -bf 3 -g 25 -x264-params aud=1"), AACTrack(dir, 2)};
  std::string path = dir.Join("out.mp4");
  int64_t d = WriteFragmented(path, tracks);
  ExpectClean(path, d);
  std::string info = StreamInfo(path);
  EXPECT_EQ(Field(info, "codec_name", 0), "h264");
  EXPECT_EQ(Field(info, "width"), "320");
  EXPECT_EQ(Field(info, "height"), "180");
  // Streams are listed in track order, so index 1 is the audio.
  EXPECT_EQ(Field(info, "codec_name", 1), "aac");
  EXPECT_EQ(Field(info, "sample_rate"), "48000");
  EXPECT_EQ(Field(info, "channels"), "2");
  // Every frame comes out, in presentation order.
  std::string frames = testing::Probe(path, "stream=nb_read_frames", "v:0 -count_frames");
  // 3 s at 25 frames a second; -count_frames makes ffprobe decode them, so a lost or undecodable
  // frame shows up here.
  EXPECT_EQ(Field(frames, "nb_read_frames"), "75");
}

TEST(FFmpegReadsIntegration, H265AndMPEG1Audio) {
  TempDir dir;
  std::vector<Track> tracks = {H26xTrack(dir, true, "-c:v libx265 -x265-params log-level=none:aud=1:keyint=25"),
                               MPEGAudioTrack(dir, 2, "-ar 48000 -ac 2 -c:a mp2 -f mp2")};
  std::string path = dir.Join("out.mp4");
  // The argument is evaluated first, so the file is complete before ExpectClean opens it.
  ExpectClean(path, WriteFragmented(path, tracks));
  std::string info = StreamInfo(path);
  EXPECT_EQ(Field(info, "codec_name", 0), "hevc");
  EXPECT_EQ(Field(info, "width"), "320");
  // ffmpeg names the object type of MPEG-1 audio "mp3" whatever the layer,
  // and decodes layer II through it.
  EXPECT_EQ(Field(info, "codec_name", 1), "mp3");
  EXPECT_EQ(Field(info, "sample_rate"), "48000");
}

TEST(FFmpegReadsIntegration, AV1AndOpus) {
  TempDir dir;
  std::string obu = MakeMedia(dir, "v.obu",
                              "-f lavfi -i testsrc=size=160x90:rate=10 -t 2 -pix_fmt yuv420p -c:v libaom-av1 "
                              "-cpu-used 8 -g 10 -f obu");
  auto obus = codecs::SplitAV1LowOverhead(AsBytes(obu));
  ASSERT_TRUE(obus);
  Track video;
  video.init = {.ID = 1, .TimeScale = 90000, .Codec = CodecAV1{}};
  for (Bytes o : *obus) {
    auto h = codecs::ParseAV1OBUHeader(o);
    // A delimiter opens each new sample and is itself left out of the payload. The stream must
    // begin with one, as the code below writes to the last sample.
    if (h->Type == codecs::kAV1OBUTemporalDelimiter) {
      video.samples.push_back({.dts = static_cast<int64_t>(video.samples.size()) * 9000, .sync = false});
      continue;
    }
    // The encoder repeats the sequence header at key frames, so its presence marks the sample as
    // sync. Only the first goes into the track header, but each one stays in its payload.
    if (h->Type == codecs::kAV1OBUSequenceHeader) {
      video.samples.back().sync = true;
      auto& c = std::get<CodecAV1>(video.init.Codec);
      if (c.SequenceHeader.empty()) c.SequenceHeader = Vec(o);
    }
    const Bytes one[] = {o};
    ASSERT_TRUE(codecs::AppendAV1LowOverhead(one, video.samples.back().payload));
  }
  std::string ogg = MakeMedia(dir, "a.ogg", "-f lavfi -i sine=duration=2 -ar 48000 -ac 2 -c:a libopus -f ogg");
  auto packets = testing::OggPackets(AsBytes(ogg));
  ASSERT_GT(packets.size(), 10u);
  Track audio;
  // Byte 9 of the Opus identification header is the channel count, after the 8-byte magic and the
  // version.
  audio.init = {.ID = 2, .TimeScale = 48000, .Codec = CodecOpus{packets[0][9]}};
  int64_t t = 0;
  // The first two Ogg packets are the identification and comment headers and hold no audio.
  for (size_t i = 2; i < packets.size(); ++i) {
    Bytes p = AsBytes(packets[i]);
    audio.samples.push_back({.dts = t, .payload = Vec(p)});
    // Durations are in 48 kHz samples, which are ticks of this timescale: a 20 ms packet adds 960.
    t += codecs::OpusPacketDuration(p);
  }
  std::string path = dir.Join("out.mp4");
  ExpectClean(path, WriteFragmented(path, {video, audio}));
  std::string info = StreamInfo(path);
  EXPECT_EQ(Field(info, "codec_name", 0), "av1");
  EXPECT_EQ(Field(info, "width"), "160");
  EXPECT_EQ(Field(info, "height"), "90");
  EXPECT_EQ(Field(info, "codec_name", 1), "opus");
  EXPECT_EQ(Field(info, "channels"), "2");
}

TEST(FFmpegReadsIntegration, VP9AndAC3) {
  TempDir dir;
  std::string ivf = MakeMedia(dir, "v.ivf",
                              "-f lavfi -i testsrc=size=160x90:rate=10 -t 2 -pix_fmt yuv420p -c:v libvpx-vp9 "
                              "-deadline realtime -cpu-used 8 -g 10 -f ivf");
  auto frames = testing::SplitIVF(AsBytes(ivf));
  Track video;
  // The stream's first frame is a key frame, which carries the size and colour details for the
  // track header.
  auto key = codecs::ParseVP9Header(frames.at(0));
  ASSERT_TRUE(key);
  video.init = {.ID = 1,
                .TimeScale = 90000,
                .Codec = CodecVP9{static_cast<int>(key->Width), static_cast<int>(key->Height), key->Profile,
                                  key->BitDepth, key->ChromaSubsampling(), key->ColorRange}};
  for (size_t i = 0; i < frames.size(); ++i) {
    auto h = codecs::ParseVP9Header(frames[i]);
    video.samples.push_back({.dts = static_cast<int64_t>(i) * 9000, .sync = h->KeyFrame, .payload = Vec(frames[i])});
  }
  std::string ac3 = MakeMedia(dir, "a.ac3", "-f lavfi -i sine=duration=2 -ar 48000 -ac 6 -c:a ac3 -f ac3");
  auto aframes = testing::SplitAC3(AsBytes(ac3));
  codecs::AC3SyncInfo si;
  codecs::AC3BSI bsi;
  ASSERT_TRUE(codecs::ParseAC3Frame(aframes.at(0), &si, &bsi));
  Track audio;
  // AC-3 has two frame size codes for each bit rate, so halving gives the bit rate code the MP4
  // box wants: 28 and 29 both become 14.
  audio.init = {.ID = 2,
                .TimeScale = 48000,
                .Codec = CodecAC3{si.SampleRate(), bsi.ChannelCount(), si.Fscod, bsi.Bsid, bsi.Bsmod, bsi.Acmod,
                                  bsi.LfeOn, static_cast<uint8_t>(si.Frmsizecod / 2)}};
  // Each AC-3 frame holds 1536 samples, 32 ms at 48000, and the timescale equals the rate.
  for (size_t i = 0; i < aframes.size(); ++i) {
    audio.samples.push_back({.dts = static_cast<int64_t>(i) * codecs::kAC3SamplesPerFrame, .payload = Vec(aframes[i])});
  }
  std::string path = dir.Join("out.mp4");
  ExpectClean(path, WriteFragmented(path, {video, audio}));
  std::string info = StreamInfo(path);
  EXPECT_EQ(Field(info, "codec_name", 0), "vp9");
  EXPECT_EQ(Field(info, "width"), "160");
  EXPECT_EQ(Field(info, "codec_name", 1), "ac3");
  EXPECT_EQ(Field(info, "channels"), "6");
}

// MPEG-4 Visual, MPEG-2 video and Motion JPEG frames with the picture type
// that says whether a frame is a key frame.
Track MPEGVideoTrack(const TempDir& dir, const std::string& encoder, uint8_t picture_code,
                     std::vector<uint8_t> header_codes, int kind) {
  // kind is 0 for MPEG-4 Visual, 1 for MPEG-1 or MPEG-2 video and 2 for Motion JPEG. The map keeps
  // each stream alive while the frames cut from it are views.
  static std::map<std::string, std::string> keep;
  std::string& es = keep[dir.Path() + encoder] =
      MakeMedia(dir, "v.es", "-f lavfi -i testsrc=size=176x144:rate=10 -t 2 -pix_fmt yuvj420p " + encoder);
  Track t;
  std::vector<Bytes> frames =
      kind == 2 ? testing::SplitJPEG(AsBytes(es)) : testing::SplitMPEGVideo(AsBytes(es), picture_code, header_codes);
  EXPECT_GT(frames.size(), 10u);
  t.init.ID = 1;
  t.init.TimeScale = 90000;
  Bytes first = frames.at(0);
  ptrdiff_t picture = codecs::FindStartCode(first, picture_code);
  // Everything ahead of the first picture start code is the decoder configuration. A negative
  // position, for no such code, is raised to 0 and gives an empty one.
  std::vector<uint8_t> config(first.begin(), first.begin() + std::max<ptrdiff_t>(picture, 0));
  if (kind == 0) t.init.Codec = CodecMPEG4Video{config};
  if (kind == 1) t.init.Codec = CodecMPEG1Video{config};
  if (kind == 2) t.init.Codec = CodecMJPEG{176, 144};
  for (size_t i = 0; i < frames.size(); ++i) {
    bool sync = true;
    if (kind != 2) {
      ptrdiff_t p = codecs::FindStartCode(frames[i], picture_code);
      // The start code takes four bytes, so the picture header begins at offset 4.
      uint8_t b4 = frames[i][static_cast<size_t>(p) + 4];
      uint8_t b5 = frames[i][static_cast<size_t>(p) + 5];
      // MPEG-4 puts the coding type in the top two bits, with 0 for intra. MPEG-2 puts a 10-bit
      // temporal reference first, so its 3-bit type sits in bits 5 to 3 of the second byte, with 1
      // for intra: 0x08 >> 3 is 1.
      sync = kind == 0 ? (b4 >> 6) == 0 : ((b5 >> 3) & 7) == 1;  // I-VOP; I-picture
    }
    t.samples.push_back({.dts = static_cast<int64_t>(i) * 9000, .sync = sync, .payload = Vec(frames[i])});
  }
  return t;
}

Track LPCMTrack(const TempDir& dir, bool from_mulaw) {
  std::string raw =
      MakeMedia(dir, "a.raw",
                std::string("-f lavfi -i sine=duration=2 -ar 8000 -ac 1 ") + (from_mulaw ? "-f mulaw" : "-f s16be"));
  Track t;
  t.init = {.ID = 2, .TimeScale = 8000, .Codec = CodecLPCM{.BitDepth = 16, .SampleRate = 8000, .ChannelCount = 1}};
  // 8000 Hz gives 160 samples in 20 ms, at one byte each in mu-law and two in 16-bit PCM.
  size_t step = from_mulaw ? 160 : 320;  // 20 ms
  // A tail shorter than 20 ms is dropped.
  for (size_t pos = 0; pos + step <= raw.size(); pos += step) {
    // Counts audio samples, not bytes, so the step is 160 for both inputs.
    Sample s{.dts = static_cast<int64_t>(t.samples.size()) * 160};
    Bytes chunk = AsBytes(raw).subspan(pos, step);
    if (from_mulaw) {
      // Each mu-law byte expands to two, so both kinds of input end up with 320-byte payloads.
      codecs::AppendG711AsLinearBE(chunk, true, s.payload);
    } else {
      s.payload = Vec(chunk);
    }
    t.samples.push_back(std::move(s));
  }
  return t;
}

TEST(FFmpegReadsIntegration, MPEG4VideoAndMP3) {
  TempDir dir;
  // 0xB6 starts a picture, while 0xB0 and 0xB3 start the sequence and group headers that may stand
  // before it and belong to the same frame.
  std::vector<Track> tracks = {MPEGVideoTrack(dir, "-c:v mpeg4 -g 10 -f m4v", 0xB6, {0xB0, 0xB3}, 0),
                               MPEGAudioTrack(dir, 2, "-ar 22050 -ac 1 -c:a libmp3lame -f mp3")};
  std::string path = dir.Join("out.mp4");
  ExpectClean(path, WriteFragmented(path, tracks));
  std::string info = StreamInfo(path);
  EXPECT_EQ(Field(info, "codec_name", 0), "mpeg4");
  EXPECT_EQ(Field(info, "width"), "176");
  EXPECT_EQ(Field(info, "codec_name", 1), "mp3");
  EXPECT_EQ(Field(info, "sample_rate"), "22050");
  EXPECT_EQ(Field(info, "channels"), "1");
}

TEST(FFmpegReadsIntegration, MPEG2VideoAndLPCM) {
  TempDir dir;
  // Here 0x00 starts a picture, 0xB3 a sequence header and 0xB8 a group of pictures.
  std::vector<Track> tracks = {MPEGVideoTrack(dir, "-c:v mpeg2video -g 10 -f mpeg2video", 0x00, {0xB3, 0xB8}, 1),
                               LPCMTrack(dir, false)};
  std::string path = dir.Join("out.mp4");
  ExpectClean(path, WriteFragmented(path, tracks));
  std::string info = StreamInfo(path);
  EXPECT_EQ(Field(info, "codec_name", 0), "mpeg2video");
  EXPECT_EQ(Field(info, "width"), "176");
  EXPECT_EQ(Field(info, "codec_name", 1), "pcm_s16be");
}

TEST(FFmpegReadsIntegration, MJPEGAndG711AsLPCM) {
  TempDir dir;
  // JPEG frames have no picture start code, so the code arguments do not affect splitting, and
  // every frame is a sync sample.
  std::vector<Track> tracks = {MPEGVideoTrack(dir, "-c:v mjpeg -f mjpeg", 0, {}, 2), LPCMTrack(dir, true)};
  std::string path = dir.Join("out.mp4");
  ExpectClean(path, WriteFragmented(path, tracks));
  std::string info = StreamInfo(path);
  EXPECT_EQ(Field(info, "codec_name", 0), "mjpeg");
  EXPECT_EQ(Field(info, "height"), "144");
  EXPECT_EQ(Field(info, "codec_name", 1), "pcm_s16be");
  EXPECT_EQ(Field(info, "sample_rate"), "8000");
}

TEST(FFmpegReadsIntegration, ReadableAfterEveryFragment) {
  // A file still being written is valid up to its last complete fragment.
  TempDir dir;
  Track video = H26xTrack(dir, false, "-c:v libx264 -bf 2 -g 25 -x264-params aud=1");
  std::string path = dir.Join("out.mp4");
  WriteFragmented(path, {video});
  std::string full = testing::ReadFile(path);
  auto boxes = ReadBoxes(AsBytes(full));
  ASSERT_TRUE(boxes);
  int checked = 0;
  for (const auto& b : *boxes) {
    if (b.Type != "mdat") continue;
    std::string cut = dir.Join("cut.mp4");
    // The media data box closes a fragment, so cutting at its end leaves whole fragments only. The
    // copies come from the finished file, so their headers already hold the full duration.
    testing::WriteFile(cut, full.substr(0, b.Offset + b.Size));
    EXPECT_EQ(testing::DecodeErrors(cut), "") << "cut after offset " << b.Offset;
    ++checked;
  }
  // Three seconds in one-second fragments give three cuts; the count also keeps the test from
  // passing when the loop finds no box to check.
  EXPECT_EQ(checked, 3);
}

}  // namespace
}  // namespace brisol::mp4
