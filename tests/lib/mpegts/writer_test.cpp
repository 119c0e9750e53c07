/*
 * Muxes generated audio and video into an MPEG transport stream and checks the result packet by
 * packet and by decoding it. The Add helpers each append a track and its timed units to a Media,
 * Mux sorts the units by decode time, and WriteUnit picks the Writer call that fits the codec. The
 * bytes land in a Buffer in memory, which ParsePackets then splits up. Units only point into
 * streams held by the Media, so it must outlive them. Initialize has to succeed before any write.
 */
#include "lib/mpegts/writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "lib/codecs/ac3.h"
#include "lib/codecs/h264.h"
#include "lib/codecs/h265.h"
#include "lib/codecs/mpeg1_audio.h"
#include "lib/codecs/mpeg_video.h"
#include "lib/codecs/opus.h"
#include "media_support/media.h"

namespace brisol::mpegts {
namespace {

using testing::AsBytes;
using testing::MakeMedia;
using testing::TempDir;

// Keeps the size of each write beside the joined bytes, so a test can see how the output was
// divided as well as what it contains.
class Buffer : public Output {
 public:
  Status Write(std::span<const uint8_t> d) override {
    writes.push_back(d.size());
    data.insert(data.end(), d.begin(), d.end());
    return Ok();
  }
  std::vector<uint8_t> data;
  std::vector<size_t> writes;
};

// One unit to mux, in decoding order across tracks.
struct Unit {
  // An index into Media::tracks, not a PID. The times below are in ticks of 90 kHz.
  size_t track = 0;
  int64_t pts = 0;
  int64_t dts = 0;
  bool key = true;
  // Views of the NAL units of an access unit or of whole audio frames. WriteUnit passes only the
  // first piece on for MPEG video and AC-3, so those units must hold exactly one.
  std::vector<Bytes> pieces;
};

struct Media {
  // When this vector grows, a long string keeps its heap buffer, but a short one may be stored
  // inside the string object and move with it. Views of short strings may therefore be taken only
  // after the last push_back.
  std::vector<std::string> keep;  // the streams the units point into
  std::vector<Track> tracks;
  std::vector<Unit> units;
};

// An elementary stream carries no usable time stamps, so the clip is first encoded to MP4 for the
// times and key flags and then copied, without encoding again, to a raw stream for the bytes.
// Access unit i is paired with packet i, which holds because both come from the same encode in
// decoding order. The time scale of 90000 makes the probed times usable without conversion.
void AddH26x(const TempDir& dir, Media& m, bool h265, const std::string& encoder) {
  std::string mp4 = dir.Join("v.mp4");
  MakeMedia(
      dir, "v.mp4",
      "-f lavfi -i testsrc=size=320x180:rate=25 -t 3 -pix_fmt yuv420p " + encoder + " -video_track_timescale 90000");
  m.keep.push_back(
      MakeMedia(dir, "v.es",
                "-i " + mp4 + " -c copy -bsf:v " + (h265 ? "hevc_mp4toannexb -f hevc" : "h264_mp4toannexb -f h264")));
  auto packets = testing::ProbeVideoPackets(mp4);
  auto aus = testing::SplitAccessUnits(AsBytes(m.keep.back()), h265);
  // A mismatch is reported but does not stop the helper; the loop below then runs to the shorter
  // of the two lists.
  EXPECT_EQ(aus.size(), packets.size());
  // Taken before the push_back, so it is the index the new track will get. The other helpers do
  // the same.
  size_t track = m.tracks.size();
  m.tracks.push_back({h265 ? Codec{CodecH265{}} : Codec{CodecH264{}}});
  for (size_t i = 0; i < aus.size() && i < packets.size(); ++i) {
    m.units.push_back({track, packets[i].pts, packets[i].dts, packets[i].key, aus[i]});
  }
}

void AddAAC(const TempDir& dir, Media& m) {
  m.keep.push_back(MakeMedia(dir, "a.aac", "-f lavfi -i sine=duration=3 -ar 48000 -ac 2 -c:a aac -f adts"));
  auto frames = codecs::SplitADTS(AsBytes(m.keep.back()));
  // A failing ASSERT leaves only this helper; the calling test goes on without the track.
  ASSERT_TRUE(frames);
  size_t track = m.tracks.size();
  m.tracks.push_back({CodecMPEG4Audio{frames->front().Config}});
  // Two access units per PES, as an RTP packet often carries them.
  for (size_t i = 0; i + 1 < frames->size(); i += 2) {
    // A frame of 1024 samples lasts 1920 ticks, so units that start at frames 0, 2 and 4 get 0,
    // 3840 and 7680. Multiplying before dividing keeps the result exact. An odd last frame is
    // dropped by the loop condition.
    int64_t pts = static_cast<int64_t>(i) * 1024 * 90000 / 48000;
    m.units.push_back({track, pts, pts, true, {(*frames)[i].AU, (*frames)[i + 1].AU}});
  }
}

void AddMPEGAudio(const TempDir& dir, Media& m) {
  m.keep.push_back(MakeMedia(dir, "a.mp2", "-f lavfi -i sine=duration=3 -ar 48000 -ac 2 -c:a mp2 -f mp2"));
  auto frames = testing::SplitMPEGAudio(AsBytes(m.keep.back()));
  size_t track = m.tracks.size();
  m.tracks.push_back({CodecMPEG1Audio{}});
  for (size_t i = 0; i < frames.size(); ++i) {
    // 1152 samples at 48 kHz are 2160 ticks per frame.
    int64_t pts = static_cast<int64_t>(i) * 1152 * 90000 / 48000;
    m.units.push_back({track, pts, pts, true, {frames[i]}});
  }
}

void AddAC3(const TempDir& dir, Media& m) {
  m.keep.push_back(MakeMedia(dir, "a.ac3", "-f lavfi -i sine=duration=3 -ar 48000 -ac 2 -c:a ac3 -f ac3"));
  auto frames = testing::SplitAC3(AsBytes(m.keep.back()));
  size_t track = m.tracks.size();
  m.tracks.push_back({CodecAC3{}});
  for (size_t i = 0; i < frames.size(); ++i) {
    // 1536 samples at 48 kHz are 2880 ticks per frame.
    int64_t pts = static_cast<int64_t>(i) * 1536 * 90000 / 48000;
    m.units.push_back({track, pts, pts, true, {frames[i]}});
  }
}

void AddOpus(const TempDir& dir, Media& m) {
  std::string ogg = MakeMedia(dir, "a.ogg", "-f lavfi -i sine=duration=3 -ar 48000 -ac 2 -c:a libopus -f ogg");
  auto packets = testing::OggPackets(AsBytes(ogg));
  size_t track = m.tracks.size();
  m.tracks.push_back({CodecOpus{2}});
  // Counts samples at 48 kHz, because Opus packets may differ in length. A packet of 960 samples
  // moves the next time stamp on by 1800 ticks.
  int64_t t = 0;
  // The first two Ogg packets are the Opus identification and comment headers, not audio. Opus
  // packets can be short, so all are stored before the second loop takes views of them.
  for (size_t i = 2; i < packets.size(); ++i) {
    m.keep.push_back(packets[i]);
  }
  // Skips what other helpers stored earlier. With one video stream already kept and 152 Ogg
  // packets, keep has 151 entries and the loop starts at 151 - 150 = 1.
  for (size_t i = m.keep.size() - (packets.size() - 2); i < m.keep.size(); ++i) {
    Bytes p = AsBytes(m.keep[i]);
    m.units.push_back({track, t * 90000 / 48000, t * 90000 / 48000, true, {p}});
    t += codecs::OpusPacketDuration(p);
  }
}

void AddMPEGVideo(const TempDir& dir, Media& m, bool mpeg4) {
  m.keep.push_back(MakeMedia(dir, "v.es",
                             std::string("-f lavfi -i testsrc=size=176x144:rate=10 -t 3 -g 10 ") +
                                 (mpeg4 ? "-c:v mpeg4 -f m4v" : "-c:v mpeg2video -f mpeg2video")));
  // The start code of a picture: 0xB6 in MPEG-4 Part 2, 0x00 in MPEG-1 and MPEG-2. The codes
  // passed to the splitter below belong to the headers that can precede a picture.
  uint8_t picture = mpeg4 ? 0xB6 : 0x00;
  auto frames = testing::SplitMPEGVideo(AsBytes(m.keep.back()), picture,
                                        mpeg4 ? std::vector<uint8_t>{0xB0, 0xB3} : std::vector<uint8_t>{0xB3, 0xB8});
  size_t track = m.tracks.size();
  m.tracks.push_back({mpeg4 ? Codec{CodecMPEG4Video{}} : Codec{CodecMPEG1Video{}}});
  for (size_t i = 0; i < frames.size(); ++i) {
    // A frame counts as a key frame when the sequence header is among its bytes. At 10 frames per
    // second each frame takes 9000 ticks, and decode and display times are equal.
    bool key = codecs::FindStartCode(frames[i], mpeg4 ? 0xB0 : 0xB3) >= 0;
    m.units.push_back({track, static_cast<int64_t>(i) * 9000, static_cast<int64_t>(i) * 9000, key, {frames[i]}});
  }
}

// The codec names ffprobe finds, in stream order (the program lists them
// again; those repeats are left out).
std::string Codecs(const std::string& path) {
  std::string info = testing::Probe(path, "stream=index,codec_name");
  std::map<std::string, std::string> by_index;
  std::string index;
  size_t pos = 0;
  while (pos < info.size()) {
    size_t end = info.find('\n', pos);
    // For a last line without a newline, end is npos and the count is so large that substr takes
    // the rest of the text.
    std::string line = info.substr(pos, end - pos);
    pos = end == std::string::npos ? info.size() : end + 1;
    // The index line must come before its codec_name line, since the index is remembered from one
    // line to the next. A repeated stream overwrites its own entry and so appears once.
    if (line.rfind("index=", 0) == 0) index = line.substr(6);
    if (line.rfind("codec_name=", 0) == 0) by_index[index] = line.substr(11);
  }
  std::string out;
  // The keys are compared as text, which equals the numeric order as long as the indexes have one
  // digit.
  for (const auto& [i, name] : by_index) out += (out.empty() ? "" : ",") + name;
  return out;
}

// AC-3 is the fallback, so another codec needs its own branch above the last line. WriteVideo
// takes no decode time; the MPEG video units have equal times, so nothing is lost.
Status WriteUnit(Writer& w, const Media& m, const Unit& u) {
  const Codec& c = m.tracks[u.track].Codec;
  if (std::holds_alternative<CodecH264>(c) || std::holds_alternative<CodecH265>(c)) {
    return w.WriteH26x(u.track, u.pts, u.dts, u.key, u.pieces);
  }
  if (std::holds_alternative<CodecMPEG4Video>(c) || std::holds_alternative<CodecMPEG1Video>(c)) {
    return w.WriteVideo(u.track, u.pts, u.key, u.pieces[0]);
  }
  if (std::holds_alternative<CodecOpus>(c)) return w.WriteOpus(u.track, u.pts, u.pieces);
  if (std::holds_alternative<CodecMPEG4Audio>(c)) return w.WriteMPEG4Audio(u.track, u.pts, u.pieces);
  if (std::holds_alternative<CodecMPEG1Audio>(c)) return w.WriteMPEG1Audio(u.track, u.pts, u.pieces);
  return w.WriteAC3(u.track, u.pts, u.pieces[0]);
}

// Muxes the units in decoding order (by decode time across tracks).
std::vector<uint8_t> Mux(Media& m, std::vector<size_t>* write_sizes = nullptr) {
  // A stable sort keeps units with equal decode times in the order they were added, so the order
  // within a track survives. It sorts the caller's units in place, and the packet test later walks
  // them in this same order.
  std::stable_sort(m.units.begin(), m.units.end(), [](const Unit& a, const Unit& b) { return a.dts < b.dts; });
  Buffer out;
  Writer w(out, m.tracks);
  auto st = w.Initialize();
  EXPECT_TRUE(st) << st.error().Message();
  for (const auto& u : m.units) {
    auto r = WriteUnit(w, m, u);
    EXPECT_TRUE(r) << r.error().Message();
  }
  if (write_sizes != nullptr) *write_sizes = out.writes;
  // The explicit move is needed because a member of a local object is not moved by a plain return.
  return std::move(out.data);
}

struct Packet {
  uint16_t pid;
  bool start;
  uint8_t cc;
  bool has_payload;
  bool rai = false;
  bool has_pcr = false;
  int64_t pcr = 0;
  std::span<const uint8_t> payload;
};

std::vector<Packet> ParsePackets(std::span<const uint8_t> ts) {
  std::vector<Packet> out;
  for (size_t pos = 0; pos + 188 <= ts.size(); pos += 188) {
    auto p = ts.subspan(pos, 188);
    EXPECT_EQ(p[0], 0x47);
    // The PID is 13 bits: the low five of byte 1 and all of byte 2. Bytes 0x41 0x00 give PID 0x100
    // with the start flag set.
    Packet k{static_cast<uint16_t>((p[1] & 0x1F) << 8 | p[2]), (p[1] & 0x40) != 0, static_cast<uint8_t>(p[3] & 0x0F),
             (p[3] & 0x10) != 0};
    size_t i = 4;
    if (p[3] & 0x20) {
      // The length does not count its own byte. Zero is valid and means a single stuffing byte
      // without flags, so the flags at p[5] may be read only when it is larger.
      size_t len = p[4];
      if (len > 0) {
        k.rai = (p[5] & 0x40) != 0;
        k.has_pcr = (p[5] & 0x10) != 0;
        if (k.has_pcr) {
          // Takes the 33-bit base of the clock, in 90 kHz ticks like the time stamps; the finer
          // extension behind it is ignored.
          k.pcr = static_cast<int64_t>(uint64_t{p[6]} << 25 | uint64_t{p[7]} << 17 | uint64_t{p[8]} << 9 |
                                       uint64_t{p[9]} << 1 | p[10] >> 7);
        }
      }
      i += 1 + len;
    }
    k.payload = p.subspan(i);
    out.push_back(k);
  }
  return out;
}

// Joins the 3, 15 and 15 bits of a PES time stamp and skips the marker bit after each group. Bytes
// 21 00 05 BF 21 in hex give 65536 + 24448 + 16 = 90000.
int64_t ReadTimestamp(std::span<const uint8_t> p) {
  return static_cast<int64_t>((uint64_t{p[0]} & 0x0E) << 29 | uint64_t{p[1]} << 22 | (uint64_t{p[2]} & 0xFE) << 14 |
                              uint64_t{p[3]} << 7 | p[4] >> 1);
}

TEST(Writer, PacketsTablesAndClock) {
  TempDir dir;
  Media m;
  // B-frames make display and decode times differ, so both stamps are really tested, and aud=1
  // supplies the delimiters checked below. Key frames come at most 25 frames apart.
  AddH26x(dir, m, false, "-c:v libx264 -bf 2 -g 25 -x264-params aud=1");
  AddAAC(dir, m);
  std::vector<size_t> writes;
  auto ts = Mux(m, &writes);
  ASSERT_EQ(ts.size() % 188, 0u);
  for (size_t w : writes) EXPECT_EQ(w % 188, 0u);
  // Also shows that Initialize writes nothing and that tables go out in the same write as the key
  // frame behind them.
  EXPECT_EQ(writes.size(), m.units.size());  // one output write per unit

  auto packets = ParsePackets(ts);
  ASSERT_GE(packets.size(), 3u);
  EXPECT_EQ(packets[0].pid, 0);
  EXPECT_EQ(packets[1].pid, 0x1000);
  std::map<uint16_t, int> last_cc;
  std::vector<const Unit*> video_units;
  for (const auto& u : m.units) {
    if (u.track == 0) video_units.push_back(&u);
  }
  size_t video_pes = 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    const auto& p = packets[i];
    if (last_cc.count(p.pid) != 0) {
      EXPECT_EQ(p.cc, (last_cc[p.pid] + 1) % 16) << "pid " << p.pid << " packet " << i;
    }
    last_cc[p.pid] = p.cc;
    if (p.pid == 0 || p.pid == 0x1000) {
      // Table sections: pointer field, then a section whose CRC checks.
      size_t len = ((p.payload[2] & 0x0F) << 8 | p.payload[3]) + 3;
      // Running the CRC over a section together with its stored CRC gives zero. The section starts
      // after the pointer byte, and the 3 added above covers the bytes up to and including its
      // length field.
      EXPECT_EQ(CRC32MPEG2(p.payload.subspan(1, len)), 0u);
      if (p.pid == 0x1000) {
        auto s = p.payload.subspan(1);
        // Bytes 8 and 9 of the map hold the clock PID. The stream entries start at 12 and 17, five
        // bytes apart, so the first has no descriptors; 0x1B is H.264 and 0x0F is AAC in ADTS.
        EXPECT_EQ((s[8] & 0x1F) << 8 | s[9], 0x100);  // the clock is on the video track
        EXPECT_EQ(s[12], 0x1B);
        EXPECT_EQ((s[13] & 0x1F) << 8 | s[14], 0x100);
        EXPECT_EQ(s[17], 0x0F);
        EXPECT_EQ((s[18] & 0x1F) << 8 | s[19], 0x101);
      }
      continue;
    }
    if (p.pid != 0x100 || !p.start) {
      EXPECT_FALSE(p.has_pcr);
      continue;
    }
    // The first packet of a video PES: clock, key frame flag, time stamps.
    ASSERT_LT(video_pes, video_units.size());
    const Unit& u = *video_units[video_pes++];
    ASSERT_TRUE(p.has_pcr);
    EXPECT_EQ(p.rai, u.key);
    if (u.key) {
      ASSERT_GE(i, 2u);
      EXPECT_EQ(packets[i - 2].pid, 0);  // tables right in front of every key frame
      EXPECT_EQ(packets[i - 1].pid, 0x1000);
    }
    auto pes = p.payload;
    ASSERT_EQ(pes[3], 0xE0);
    int64_t pts = ReadTimestamp(pes.subspan(9));
    // Without the DTS flag the decode time equals the display time.
    int64_t dts = (pes[7] & 0x40) ? ReadTimestamp(pes.subspan(14)) : pts;
    // Only the distance between the two times is compared, so a constant shift of the whole time
    // line would be accepted.
    EXPECT_EQ(pts - dts, u.pts - u.dts);
    EXPECT_EQ(p.pcr, dts);
    // The elementary data starts 9 bytes plus the header length from pes[8] into the packet. A
    // four-byte start code comes first, so index 4 is the NAL header, whose low five bits give
    // type 9.
    EXPECT_EQ(pes.subspan(pes[8] + 9, 6)[4] & 0x1F, 9);  // an access unit delimiter first
  }
  EXPECT_EQ(video_pes, video_units.size());

  std::string path = dir.Join("out.ts");
  testing::WriteFile(path, std::string(ts.begin(), ts.end()));
  EXPECT_EQ(testing::DecodeErrors(path), "");
  EXPECT_EQ(Codecs(path), "h264,aac");

  // A slice that starts at the tables before a later key frame, as a
  // segment file does, plays on its own.
  size_t second_key = 0;
  // Starting at packet 3 leaves out the tables at the front of the stream, so the second match is
  // the third PAT overall.
  for (size_t i = 3, keys = 0; i < packets.size(); ++i) {
    if (packets[i].pid == 0 && ++keys == 2) {
      second_key = i;
      break;
    }
  }
  ASSERT_GT(second_key, 0u);
  std::string segment = dir.Join("segment.ts");
  testing::WriteFile(segment, std::string(ts.begin() + static_cast<ptrdiff_t>(second_key * 188), ts.end()));
  EXPECT_EQ(testing::DecodeErrors(segment), "");
}

TEST(WriterIntegration, EveryCodecDecodes) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&, Media&)> add;
    const char* want;
  } cases[] = {
      {"h265+mp2",
       [](const TempDir& d, Media& m) {
         AddH26x(d, m, true, "-c:v libx265 -x265-params log-level=none:aud=1:keyint=25");
         AddMPEGAudio(d, m);
       },
       "hevc,mp2"},
      {"mpeg4+ac3",
       [](const TempDir& d, Media& m) {
         AddMPEGVideo(d, m, true);
         AddAC3(d, m);
       },
       "mpeg4,ac3"},
      {"mpeg2+opus",
       [](const TempDir& d, Media& m) {
         AddMPEGVideo(d, m, false);
         AddOpus(d, m);
       },
       "mpeg2video,opus"},
      {"aac only", [](const TempDir& d, Media& m) { AddAAC(d, m); }, "aac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, because the helpers reuse names such as v.es.
    TempDir dir;
    Media m;
    c.add(dir, m);
    auto ts = Mux(m);
    std::string path = dir.Join("out.ts");
    testing::WriteFile(path, std::string(ts.begin(), ts.end()));
    EXPECT_EQ(testing::DecodeErrors(path), "");
    EXPECT_EQ(Codecs(path), c.want);
  }
}

TEST(Writer, RefusedTracksAndWrites) {
  // ADTS has two bits for the object type minus one, so 23 does not fit, and channel configuration
  // 0 would need a description that its fixed header has no room for.
  codecs::AudioSpecificConfig lc{.Type = 2, .SampleRate = 48000, .ChannelConfig = 2};
  codecs::AudioSpecificConfig pce = lc;
  pce.ChannelConfig = 0;
  codecs::AudioSpecificConfig ld = lc;
  ld.Type = 23;
  struct Case {
    std::vector<Track> tracks;
    const char* want;
  } cases[] = {
      {{}, "no tracks"},
      {{{CodecMPEG4Audio{pce}}}, "channel configuration 0 cannot be carried in ADTS"},
      {{{CodecMPEG4Audio{ld}}}, "audio object type 23 cannot be carried in ADTS"},
      {{{CodecOpus{6}}}, "Opus with 6 channels is not supported"},
      {{{CodecH264{}, 0x200}, {CodecAC3{}, 0x200}}, "PID 512 used twice"},
      {{{CodecH264{}, 0x1000}}, "invalid PID 4096"},
  };
  Buffer out;
  for (const auto& c : cases) {
    Writer w(out, c.tracks);
    auto st = w.Initialize();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
  }
  EXPECT_TRUE(out.data.empty());

  Writer w(out, {{CodecH264{}}, {CodecMPEG4Audio{lc}}});
  const uint8_t idr[] = {0x65, 0x88};
  const Bytes au[] = {idr};
  EXPECT_EQ(w.WriteH26x(0, 0, 0, true, au).error().Message(), "muxer not initialized");
  ASSERT_TRUE(w.Initialize());
  EXPECT_EQ(w.WriteAC3(0, 0, idr).error().Message(), "track 0 has another codec");
  EXPECT_EQ(w.WriteAC3(7, 0, idr).error().Message(), "track 7 has another codec");
  std::vector<uint8_t> big(8000);
  std::vector<Bytes> many(9, Bytes(big));
  // Nine units of 8000 bytes, each with a 7-byte ADTS header, make 72063. The PES header fields
  // after the length add 8, giving 72071, above the 65535 a 16-bit length can hold.
  EXPECT_EQ(w.WriteMPEG4Audio(1, 0, many).error().Message(), "PES packet of 72071 bytes is too big");
  EXPECT_TRUE(out.data.empty());
  ASSERT_TRUE(w.WriteH26x(0, 0, 0, true, au));
  EXPECT_EQ(out.data.size(), 3u * 188);  // PAT, PMT, one packet of video
}

}  // namespace
}  // namespace brisol::mpegts
