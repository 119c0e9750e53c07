// Our session descriptions and depacketisers against what ffmpeg sends.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/child_process.h"
#include "lib/rtp/h264.h"
#include "lib/rtp/h265.h"
#include "lib/rtp/mjpeg.h"
#include "lib/rtsp/description.h"
#include "support/test_support.h"

namespace brisol::rtp {
namespace {

// Runs ffmpeg as a child process and holds the RTP and SDP code against its output. The first test
// has it write a session description per codec, then parses, writes and parses each again. The
// video test encodes a reference file, streams it to a loopback UDPSink, and compares the
// depacketised NAL units with those SplitAnnexB cuts from the file, before packetising them
// afresh. The Motion JPEG test rebuilds pictures and lets ffprobe and ffmpeg judge one. A sink
// must exist before ffmpeg starts sending, and is drained only after ffmpeg has returned.
std::string FFmpeg() { return LookPath("ffmpeg").value_or("/usr/bin/ffmpeg"); }

// Drops ffmpeg's output and passes on only its failure. Callers read the files or datagrams it
// left straight after this returns.
Status RunFFmpeg(const std::vector<std::string>& args) {
  auto out = RunOutput(Ctx::Background(), FFmpeg(), args);
  if (!out) return Unexpected(out.error());
  return Ok();
}

// A UDP socket on 127.0.0.1 that collects the datagrams ffmpeg sends.
class UDPSink {
 public:
  UDPSink() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Nobody reads while ffmpeg sends, so the kernel has to hold the whole stream until Drain.
    // Datagrams that do not fit the buffer are lost.
    int size = 32 * 1024 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The address was bound with port 0, which lets the kernel pick a free port; reading it back
    // tells which one.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~UDPSink() { ::close(fd_); }
  int Port() const { return port_; }
  // Takes what is queued without waiting: the first receive that finds nothing ends the loop.
  // Called while ffmpeg still sends, it would return a part of the stream. Datagrams that do not
  // parse as RTP are left out.
  std::vector<PacketPtr> Drain() {
    std::vector<PacketPtr> out;
    // Larger than any UDP payload, so no datagram is cut short.
    uint8_t buf[65536];
    while (true) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      if (auto p = ParsePacket(std::span<const uint8_t>(buf, static_cast<size_t>(n)))) out.push_back(*p);
    }
    return out;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Cuts a byte stream at each 00 00 01 and returns what lies between, without start codes or
// trailing zeros. For 00 00 00 01 67 42 00 00 00 01 68 the codes are found at 1 and 7; the first
// unit spans 4 to 7, loses the zero at 6 that belongs to the four-byte code, and the result is {67
// 42} and {68}.
std::vector<Bytes> SplitAnnexB(const std::string& data) {
  std::vector<Bytes> out;
  size_t i = 0;
  auto start_code = [&](size_t k) {
    return k + 3 <= data.size() && data[k] == 0 && data[k + 1] == 0 && data[k + 2] == 1;
  };
  while (i < data.size() && !start_code(i)) i++;
  while (i < data.size()) {
    // Here i stands on a start code, found by the scan above or by the previous round.
    i += 3;
    size_t j = i;
    while (j < data.size() && !start_code(j)) j++;
    // The trim stops at i, so a unit of zeros becomes empty instead of reaching back into its
    // start code.
    size_t end = j;
    while (end > i && data[end - 1] == 0) end--;
    out.emplace_back(data.begin() + static_cast<ptrdiff_t>(i), data.begin() + static_cast<ptrdiff_t>(end));
    i = j;
  }
  return out;
}

TEST(RTPFFmpegIntegration, SessionDescriptionsOfEveryCodecParseAndRoundTrip) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> encode;
    FormatKind kind;
    std::string codec;
    int clock;
  };
  const std::vector<std::string> video = {"-f", "lavfi", "-i", "testsrc=size=64x64:rate=5"};
  const std::vector<std::string> audio = {"-f", "lavfi", "-i", "sine=sample_rate=48000"};
  const std::vector<std::string> audio8k = {"-f", "lavfi", "-i", "sine=sample_rate=8000"};
  // Takes the first list by value, so the shared input arguments stay unchanged from case to case.
  auto with = [](std::vector<std::string> a, std::initializer_list<std::string> b) {
    a.insert(a.end(), b);
    return a;
  };
  // The global_header flag has the encoder hand over its parameter sets up front, so that ffmpeg
  // can put them in the description, where the checks below look for them. The mp2 case expects
  // 90000 although its sound is sampled at 48000, because MPEG audio uses a 90 kHz RTP clock.
  const std::vector<Case> cases = {
      {"h264", with(video, {"-c:v", "libx264", "-flags", "+global_header"}), FormatKind::kH264, "H264", 90000},
      {"h265", with(video, {"-c:v", "libx265", "-flags", "+global_header"}), FormatKind::kH265, "H265", 90000},
      {"vp8", with(video, {"-c:v", "libvpx"}), FormatKind::kVP8, "VP8", 90000},
      {"vp9", with(video, {"-c:v", "libvpx-vp9", "-strict", "-2"}), FormatKind::kVP9, "VP9", 90000},
      {"mjpeg", with(video, {"-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-huffman", "default"}), FormatKind::kMJPEG,
       "M-JPEG", 90000},
      {"mpeg2video", with(video, {"-c:v", "mpeg2video"}), FormatKind::kMPEG1Video, "MPEG-1/2 Video", 90000},
      {"mpeg4", with(video, {"-c:v", "mpeg4", "-flags", "+global_header"}), FormatKind::kMPEG4Video, "MPEG-4 Video",
       90000},
      {"aac", with(audio, {"-c:a", "aac"}), FormatKind::kMPEG4Audio, "MPEG-4 Audio", 48000},
      {"aac-latm", with(audio, {"-c:a", "aac", "-rtpflags", "latm"}), FormatKind::kMPEG4AudioLATM, "MPEG-4 Audio",
       48000},
      {"mp2", with(audio, {"-c:a", "mp2"}), FormatKind::kMPEG1Audio, "MPEG-1/2 Audio", 90000},
      {"opus", with(audio, {"-c:a", "libopus"}), FormatKind::kOpus, "Opus", 48000},
      {"pcmu", with(audio8k, {"-c:a", "pcm_mulaw"}), FormatKind::kG711, "G711", 8000},
      {"pcma", with(audio8k, {"-c:a", "pcm_alaw"}), FormatKind::kG711, "G711", 8000},
      {"l16", with(audio, {"-c:a", "pcm_s16be"}), FormatKind::kLPCM, "LPCM", 48000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sdp_path = dir.Join(std::string(c.name) + ".sdp");
    // Only the description file matters here; the packets go out over UDP and need no receiver.
    auto args = with(c.encode, {"-t", "0.3", "-f", "rtp", "-sdp_file", sdp_path, "rtp://127.0.0.1:9"});
    args.insert(args.begin(), {"-v", "error", "-y"});
    ASSERT_TRUE(RunFFmpeg(args)) << "ffmpeg failed";
    auto desc = rtsp::ParseSDP(testing::ReadFile(sdp_path));
    ASSERT_TRUE(desc) << desc.error().Message();
    ASSERT_EQ(desc->medias.size(), 1u);
    ASSERT_EQ(desc->medias[0]->formats.size(), 1u);
    const Format& f = *desc->medias[0]->formats[0];
    EXPECT_EQ(f.Kind(), c.kind);
    EXPECT_EQ(f.Codec(), c.codec);
    EXPECT_EQ(f.ClockRate(), c.clock);
    // The kind decides which concrete format the casts below may assume. Kinds without a branch
    // get only the common checks above and the round trip below.
    switch (f.Kind()) {
      case FormatKind::kH264: {
        auto [sps, pps] = static_cast<const H264Format&>(f).SafeParams();
        EXPECT_EQ(h264::TypeOf(sps), h264::kSPS);
        EXPECT_EQ(h264::TypeOf(pps), h264::kPPS);
        EXPECT_EQ(static_cast<const H264Format&>(f).PacketizationMode(), 1);
        break;
      }
      case FormatKind::kH265: {
        auto p = static_cast<const H265Format&>(f).SafeParams();
        EXPECT_EQ(h265::TypeOf(p.vps), h265::kVPS);
        EXPECT_EQ(h265::TypeOf(p.sps), h265::kSPS);
        EXPECT_EQ(h265::TypeOf(p.pps), h265::kPPS);
        break;
      }
      case FormatKind::kMPEG4Video:
        EXPECT_FALSE(static_cast<const MPEG4VideoFormat&>(f).SafeConfig().empty());
        break;
      case FormatKind::kMPEG4Audio: {
        const auto& a = static_cast<const MPEG4AudioFormat&>(f);
        EXPECT_EQ(a.parsed.sample_rate, 48000);
        EXPECT_EQ(a.parsed.ChannelCount(), 1);
        // Size and index together fill a 16-bit header per access unit: 13 + 3 bits.
        EXPECT_EQ(a.size_length, 13);
        EXPECT_EQ(a.index_length, 3);
        EXPECT_EQ(a.index_delta_length, 3);
        break;
      }
      case FormatKind::kMPEG4AudioLATM: {
        const auto& a = static_cast<const MPEG4AudioLATMFormat&>(f);
        // Without configuration inside the stream, the description has to carry it, so it is
        // decoded next.
        EXPECT_FALSE(a.cpresent);
        auto asc = MPEG4AudioConfig::Unmarshal(a.audio_specific_config);
        ASSERT_TRUE(asc);
        EXPECT_EQ(asc->sample_rate, 48000);
        break;
      }
      case FormatKind::kG711:
        // Both G.711 laws share one kind, so the case name tells which is expected. The
        // std::string makes this a comparison of text, not of pointers.
        EXPECT_EQ(static_cast<const G711Format&>(f).mu_law, std::string(c.name) == "pcmu");
        break;
      case FormatKind::kLPCM:
        EXPECT_EQ(static_cast<const LPCMFormat&>(f).bit_depth, 16);
        EXPECT_EQ(static_cast<const LPCMFormat&>(f).channel_count, 1);
        break;
      default:
        break;
    }
    // What we write parses back to the same format.
    auto again = rtsp::ParseSDP(rtsp::WriteSDP(*desc));
    ASSERT_TRUE(again) << again.error().Message();
    const Format& g = *again->medias[0]->formats[0];
    EXPECT_EQ(g.Kind(), f.Kind());
    EXPECT_EQ(g.PayloadType(), f.PayloadType());
    EXPECT_EQ(g.ClockRate(), f.ClockRate());
    EXPECT_EQ(g.RTPMap(), f.RTPMap());
    EXPECT_EQ(g.FMTP(), f.FMTP());
  }
}

struct VideoCase {
  // The raw format serves as ffmpeg's output format, its input format and the test's name suffix;
  // the flag below must agree with it, as it picks the decoder and encoder.
  const char* encoder;
  const char* raw_format;
  bool h265;
};

class RTPFFmpegVideoIntegration : public ::testing::TestWithParam<VideoCase> {};

TEST_P(RTPFFmpegVideoIntegration, DepacketisesLikeTheElementaryStreamAndPacketisesBack) {
  const VideoCase& c = GetParam();
  testing::TempDir dir;
  // Both the source of the stream and the expected result: the second ffmpeg run copies it without
  // encoding again, so the NAL units must match byte for byte.
  const std::string es = dir.Join("ref.es");
  // Large pictures so that many NAL units need fragmenting.
  ASSERT_TRUE(RunFFmpeg({"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=10", "-t", "2", "-c:v",
                         c.encoder, "-g", "10", "-pix_fmt", "yuv420p", "-f", c.raw_format, es}));
  UDPSink sink;
  ASSERT_TRUE(RunFFmpeg({"-v", "error", "-y", "-f", c.raw_format, "-i", es, "-c", "copy", "-f", "rtp",
                         "rtp://127.0.0.1:" + std::to_string(sink.Port()) + "?pkt_size=1200"}));
  auto pkts = sink.Drain();
  // Far more packets than the 20 pictures, so pictures do span several packets. It also guards the
  // uses of pkts[0] below.
  ASSERT_GT(pkts.size(), 50u);

  std::vector<Bytes> got;
  size_t access_units = 0;
  H264Decoder d264;
  H265Decoder d265;
  for (const auto& p : pkts) {
    auto au = c.h265 ? d265.Decode(*p) : d264.Decode(*p);
    if (!au) {
      // An unfinished access unit is the one error allowed.
      ASSERT_TRUE(Is(au.error(), kErrMorePacketsNeeded)) << au.error().Message();
      continue;
    }
    access_units++;
    got.insert(got.end(), au->begin(), au->end());
  }
  // ffmpeg's sender keeps the zero byte of a following four-byte start code
  // at the end of a NAL unit; a NAL unit never ends in zero bytes, so they
  // are not part of it.
  auto trim = [](std::vector<Bytes> v) {
    for (auto& n : v) {
      while (!n.empty() && n.back() == 0) n.pop_back();
    }
    return v;
  };
  got = trim(std::move(got));
  const auto want = SplitAnnexB(testing::ReadFile(es));
  // 2 s at 10 pictures a second.
  EXPECT_EQ(access_units, 20u);
  // Must hold before the loop, which indexes both lists with one counter.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) {
    if (got[i] != want[i]) {
      // Prints the whole first byte, not just the type bits: an H.264 unit starting with 0x65
      // shows as 101, which is type 5. An empty unit shows as -1.
      ADD_FAILURE() << "NAL unit " << i << " differs: sizes " << got[i].size() << " " << want[i].size() << " type "
                    << int(got[i].empty() ? -1 : got[i][0]) << " " << int(want[i].empty() ? -1 : want[i][0]);
      break;
    }
  }

  // Packetising again with a 1460-byte limit keeps the sender's SSRC and
  // continues its numbering without gaps.
  EncoderOptions opts{.payload_type = pkts[0]->header.payload_type,
                      .ssrc = pkts[0]->header.ssrc,
                      .initial_sequence_number = pkts[0]->header.sequence_number,
                      .payload_max_size = 1460};
  H264Encoder e264(opts);
  H265Encoder e265(opts);
  H264Decoder back264;
  H265Decoder back265;
  // Sixteen bits wide, so it wraps from 65535 to 0 just as RTP sequence numbers do.
  uint16_t seq = pkts[0]->header.sequence_number;
  std::vector<Bytes> round;
  // The list built above is flat and has lost the borders between access units, which the encoders
  // take one at a time. Fresh decoders go through the packets again to recover them.
  H264Decoder split264;
  H265Decoder split265;
  for (const auto& p : pkts) {
    auto au = c.h265 ? split265.Decode(*p) : split264.Decode(*p);
    if (!au) continue;
    auto out = c.h265 ? e265.Encode(*au) : e264.Encode(*au);
    ASSERT_TRUE(out);
    for (const auto& q : *out) {
      // The 1460-byte payload plus the 12-byte RTP header. With 8 bytes of UDP and 20 of IPv4 that
      // fills a 1500-byte Ethernet packet.
      EXPECT_LE(q->MarshalSize(), 1472u);
      EXPECT_EQ(q->header.ssrc, pkts[0]->header.ssrc);
      EXPECT_EQ(q->header.sequence_number, seq++);
      auto r = c.h265 ? back265.Decode(*q) : back264.Decode(*q);
      // Errors are not looked at here; a unit lost on the way shows up in the final comparison.
      if (r) round.insert(round.end(), r->begin(), r->end());
    }
  }
  EXPECT_TRUE(trim(round) == want);
}

TEST(RTPFFmpegIntegration, MotionJPEGFramesAreRebuiltIntoDecodableImages) {
  testing::TempDir dir;
  UDPSink sink;
  // RTP carries no Huffman tables for JPEG and the receiver fills in the standard ones, so the
  // encoder must be held to the default tables.
  ASSERT_TRUE(RunFFmpeg({"-v",
                         "error",
                         "-y",
                         "-f",
                         "lavfi",
                         "-i",
                         "testsrc=size=640x480:rate=10",
                         "-t",
                         "1",
                         "-c:v",
                         "mjpeg",
                         "-pix_fmt",
                         "yuvj420p",
                         "-huffman",
                         "default",
                         "-q:v",
                         "5",
                         "-f",
                         "rtp",
                         "rtp://127.0.0.1:" + std::to_string(sink.Port())}));
  auto pkts = sink.Drain();
  MJPEGDecoder dec;
  std::vector<Bytes> frames;
  for (const auto& p : pkts) {
    auto f = dec.Decode(*p);
    if (f)
      frames.push_back(std::move(*f));
    else
      ASSERT_TRUE(Is(f.error(), kErrMorePacketsNeeded)) << f.error().Message();
  }
  // 1 s at 10 pictures a second; this also makes frames[3] valid below.
  ASSERT_EQ(frames.size(), 10u);
  // Our packetiser and depacketiser give back the same image.
  MJPEGEncoder enc({.payload_type = 26});
  auto again = enc.Encode(frames[3]);
  ASSERT_TRUE(again) << again.error().Message();
  MJPEGDecoder dec2;
  // Stays empty unless some packet completes the image, which the assertion after the loop
  // catches.
  std::optional<Bytes> rebuilt;
  for (const auto& p : *again) {
    if (auto f = dec2.Decode(*p)) rebuilt = std::move(*f);
  }
  ASSERT_TRUE(rebuilt);
  if (*rebuilt != frames[3]) {
    // Finds the first differing byte; if one image is a prefix of the other, this is the shorter
    // length.
    size_t i = 0;
    while (i < rebuilt->size() && i < frames[3].size() && (*rebuilt)[i] == frames[3][i]) i++;
    ADD_FAILURE() << "rebuilt image differs at byte " << i << " of " << rebuilt->size() << "/" << frames[3].size();
  }
  const std::string path = dir.Join("frame.jpg");
  testing::WriteFile(path, std::string(frames[3].begin(), frames[3].end()));
  auto probe = RunOutput(Ctx::Background(), LookPath("ffprobe").value_or("/usr/bin/ffprobe"),
                         {"-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0", path});
  ASSERT_TRUE(probe) << probe.error().Message();
  // The p=0 option leaves out the section name, so only the two numbers and a newline remain.
  EXPECT_EQ(*probe, "640,480\n");
  // Decodes the whole picture and discards it; xerror turns a decoding error into a failed exit.
  EXPECT_TRUE(RunFFmpeg({"-v", "error", "-xerror", "-i", path, "-f", "null", "-"}));
}

// The raw format names each instance, giving the suffixes h264 and hevc. GoogleTest needs these
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Codecs, RTPFFmpegVideoIntegration,
                         ::testing::Values(VideoCase{"libx264", "h264", false}, VideoCase{"libx265", "hevc", true}),
                         [](const auto& p) { return std::string(p.param.raw_format); });

}  // namespace
}  // namespace brisol::rtp
