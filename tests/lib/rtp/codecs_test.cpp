// Depacketisers and packetisers of every codec: round trips through our own
// packetiser, the benign outcomes, and hostile input.
#include <gtest/gtest.h>

#include <functional>

#include "lib/rtp/ac3.h"
#include "lib/rtp/av1.h"
#include "lib/rtp/h264.h"
#include "lib/rtp/h265.h"
#include "lib/rtp/mjpeg.h"
#include "lib/rtp/mpeg12.h"
#include "lib/rtp/mpeg4.h"
#include "lib/rtp/packet.h"
#include "lib/rtp/pcm.h"
#include "lib/rtp/timeline.h"
#include "lib/rtp/vpx.h"

namespace brisol::rtp {
namespace {

// Byte i is seed + 7i modulo 256, so with seed 1 the bytes from index 1 run 8, 15, 22. Since 7 is
// odd the pattern repeats only after 256 bytes, which makes most lost or misplaced fragments
// visible. The first byte is set apart because the codecs read it as a header; a size of 0 gives
// an empty buffer.
Bytes Filled(size_t n, uint8_t first, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 7);
  if (n > 0) b[0] = first;
  return b;
}

// Sequence numbers start at 65530, so the seventh packet wraps to 0 and longer runs cover the wrap
// as well.
EncoderOptions Opts(size_t max = 1460) {
  return EncoderOptions{
      .payload_type = 96, .ssrc = 0x11223344, .initial_sequence_number = 65530, .payload_max_size = max};
}

// Feeds packets to `decode` and collects what it completes; every other
// outcome must be "more packets needed".
template <typename T, typename Dec>
std::vector<T> DecodeAll(const std::vector<PacketPtr>& pkts, Dec&& decode) {
  std::vector<T> out;
  for (const auto& p : pkts) {
    auto r = decode(*p);
    if (r) {
      out.push_back(std::move(*r));
    } else {
      // EXPECT and not ASSERT, because ASSERT's bare return does not compile in a function that
      // returns a value.
      EXPECT_TRUE(Is(r.error(), kErrMorePacketsNeeded)) << r.error().Message();
    }
  }
  return out;
}

// Checks what holds for a packetised unit whatever the codec: the payload limit, the SSRC,
// consecutive sequence numbers modulo 65536 and a marker on the last packet. A failed ASSERT
// leaves this helper but not the calling test.
void ExpectWellFormed(const std::vector<PacketPtr>& pkts, size_t max) {
  ASSERT_FALSE(pkts.empty());
  uint16_t seq = pkts[0]->header.sequence_number;
  for (size_t i = 0; i < pkts.size(); i++) {
    EXPECT_LE(pkts[i]->payload.size(), max);
    EXPECT_EQ(pkts[i]->header.ssrc, 0x11223344u);
    EXPECT_EQ(pkts[i]->header.sequence_number, static_cast<uint16_t>(seq + i));
  }
  EXPECT_TRUE(pkts.back()->header.marker);
}

TEST(RTPPacket, MarshalParseRoundTrip) {
  Packet p;
  p.header.marker = true;
  p.header.payload_type = 97;
  p.header.sequence_number = 0xfffe;
  p.header.timestamp = 0xdeadbeef;
  p.header.ssrc = 0x01020304;
  p.header.csrc = {7, 8};
  p.header.extension = true;
  p.header.extension_profile = 0xbede;
  // Extension data is counted in 32-bit words, so these four bytes make a length of 1.
  p.header.extension_payload = {1, 2, 3, 4};
  p.header.padding = true;
  p.padding_size = 4;
  p.payload = {9, 9, 9};
  Bytes wire = p.Marshal();
  // The size adds up to 12 fixed bytes, 8 for two CSRCs, 4 + 4 for the extension, 3 of payload and
  // 4 of padding, 35 in all.
  ASSERT_EQ(wire.size(), p.MarshalSize());
  auto q = ParsePacket(wire);
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_EQ((*q)->header.csrc, p.header.csrc);
  EXPECT_EQ((*q)->header.extension_payload, p.header.extension_payload);
  EXPECT_EQ((*q)->header.timestamp, p.header.timestamp);
  EXPECT_EQ((*q)->payload, p.payload);
  EXPECT_EQ((*q)->padding_size, 4);
  // Marshalling the parsed packet again also covers the fields not compared one by one above.
  EXPECT_EQ((*q)->Marshal(), wire);
}

TEST(RTPPacket, RejectsMalformed) {
  // The first byte holds version, padding, extension and CSRC count. 0x8f claims 15 CSRCs, 60
  // bytes, with one byte left; 0x90 has an extension of 9 words with none following; 0xa0 takes
  // its padding length from the last byte, where 40 exceeds the three bytes present and 0 does not
  // even count itself.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"short", {0x80, 0x60, 0, 1}},
      {"version 1", Bytes{0x40, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"csrc past end", Bytes{0x8f, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"extension past end", Bytes{0x90, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xbe, 0xde, 0, 9}},
      {"padding too big", Bytes{0xa0, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 40}},
      {"padding zero", Bytes{0xa0, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0}},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(ParsePacket(bytes)) << name;
}

TEST(RTPCodecs, H264RoundTripAggregatesAndFragments) {
  // The sizes are chosen around the 1460-byte limit: 20 and 4 fit into one aggregate, 5000 must be
  // fragmented, and 1459 just fits alone. Joining 30 and 1459 would take 1 + 2 + 30 + 2 + 1459 =
  // 1494 bytes, too many for a packet.
  std::vector<Bytes> au = {Filled(20, 0x67), Filled(4, 0x68), Filled(5000, 0x65), Filled(30, 0x06), Filled(1459, 0x41)};
  H264Encoder enc(Opts());
  auto pkts = enc.Encode(au);
  ASSERT_TRUE(pkts);
  ExpectWellFormed(*pkts, 1460);
  // The low five bits of the first byte are the NAL type, here that of the aggregate.
  EXPECT_EQ((*pkts)[0]->payload[0] & 0x1f, h264::kSTAPA);
  H264Decoder dec;
  auto aus = DecodeAll<std::vector<Bytes>>(*pkts, [&](const Packet& p) { return dec.Decode(p); });
  ASSERT_EQ(aus.size(), 1u);
  EXPECT_EQ(aus[0], au);
}

TEST(RTPCodecs, H265RoundTripWithAndWithoutDON) {
  // The H.265 NAL type is in bits 1 to 6 of the first byte: 0x40, 0x42 and 0x44 are types 32, 33
  // and 34, the VPS, SPS and PPS; 0x26 is 19, an IDR slice.
  std::vector<Bytes> au = {Filled(24, 0x40), Filled(40, 0x42), Filled(8, 0x44), Filled(4000, 0x26), Filled(10, 0x02)};
  // Encoder and decoder must be given the same value, because order numbers add bytes to the
  // payload that the decoder has to expect.
  for (int don : {0, 2}) {
    H265Encoder enc(Opts(), don);
    auto pkts = enc.Encode(au);
    ASSERT_TRUE(pkts);
    ExpectWellFormed(*pkts, 1460);
    H265Decoder dec(don);
    auto aus = DecodeAll<std::vector<Bytes>>(*pkts, [&](const Packet& p) { return dec.Decode(p); });
    ASSERT_EQ(aus.size(), 1u) << "don " << don;
    EXPECT_EQ(aus[0], au) << "don " << don;
  }
}

TEST(RTPCodecs, FrameCodecsRoundTrip) {
  struct Case {
    const char* name;
    Bytes frame;
    std::function<Result<std::vector<PacketPtr>>(const Bytes&)> encode;
    std::function<Result<Bytes>(const Packet&)> decode;
  };
  // A limit of 500 bytes forces the frames of 1800 and 2000 bytes into several packets. The
  // lambdas below hold these objects by reference.
  VP8Encoder vp8e(Opts(500));
  VP8Decoder vp8d;
  VP9Encoder vp9e(Opts(500));
  VP9Decoder vp9d;
  MPEG4VideoEncoder m4e(Opts(500));
  MPEG4VideoDecoder m4d;
  MPEG1VideoEncoder m1e(Opts(500));
  MPEG1VideoDecoder m1d;
  LPCMEncoder pcme(Opts(500), 16, 2);
  LPCMDecoder pcmd(16, 2);
  Bytes mpv = Filled(2000, 0);
  // Together with the leading 0 this forms 00 00 01 b3, the start code of an MPEG video sequence
  // header.
  mpv[1] = 0, mpv[2] = 1, mpv[3] = 0xb3;
  std::vector<Case> cases = {
      {"VP8", Filled(1800, 0x10), [&](const Bytes& f) { return vp8e.Encode(f); },
       [&](const Packet& p) { return vp8d.Decode(p); }},
      {"VP9", Filled(1800, 0x82), [&](const Bytes& f) { return vp9e.Encode(f); },
       [&](const Packet& p) { return vp9d.Decode(p); }},
      {"MPEG-4 Video", Filled(1800, 0), [&](const Bytes& f) { return m4e.Encode(f); },
       [&](const Packet& p) { return m4d.Decode(p); }},
      {"MPEG-1 Video", mpv, [&](const Bytes& f) { return m1e.Encode(f); },
       [&](const Packet& p) { return m1d.Decode(p); }},
  };
  for (auto& c : cases) {
    auto pkts = c.encode(c.frame);
    ASSERT_TRUE(pkts) << c.name;
    ExpectWellFormed(*pkts, 500);
    EXPECT_GT(pkts->size(), 1u) << c.name;
    auto frames = DecodeAll<Bytes>(*pkts, c.decode);
    ASSERT_EQ(frames.size(), 1u) << c.name;
    EXPECT_EQ(frames[0], c.frame) << c.name;
  }
  // LPCM: one packet per chunk, each decoded on its own.
  Bytes samples = Filled(1200, 1);
  auto pkts = pcme.Encode(samples);
  ASSERT_TRUE(pkts);
  Bytes joined;
  for (auto& p : *pkts) {
    auto s = pcmd.Decode(*p);
    ASSERT_TRUE(s);
    joined.insert(joined.end(), s->begin(), s->end());
  }
  EXPECT_EQ(joined, samples);
  // A sample pair is two channels of 16 bits, 4 bytes, so 500 bytes move the timestamp on by 125.
  EXPECT_EQ((*pkts)[1]->header.timestamp, 500u / 4u);
}

TEST(RTPCodecs, AudioFrameListsRoundTrip) {
  // MPEG-1 layer II, 48 kHz, 192 kbit/s: 576-byte frames.
  Bytes mpa = Filled(576, 0xff);
  // The header has to agree with the buffer size, since frame bounds are derived from it: 144 *
  // 192000 / 48000 = 576.
  mpa[1] = 0xfd, mpa[2] = 0xa4, mpa[3] = 0x00;
  // AC-3, 48 kHz, frmsizecod 12 (96 kbit/s): 384-byte frames.
  Bytes ac3 = Filled(384, 0x0b);
  ac3[1] = 0x77, ac3[4] = 0x0c;
  // The unit of 2000 bytes exceeds the 1000-byte limit and must be fragmented, while the others
  // are small enough to travel whole.
  std::vector<Bytes> aus = {Filled(300, 1), Filled(2000, 2), Filled(10, 3), Filled(200, 4)};

  MPEG1AudioEncoder mpae(Opts(1000));
  MPEG1AudioDecoder mpad;
  auto p1 = mpae.Encode({mpa, mpa, mpa});
  ASSERT_TRUE(p1);
  std::vector<Bytes> got;
  // How many frames a packet completes is left open, so the lists are joined before comparing.
  for (auto& v : DecodeAll<std::vector<Bytes>>(*p1, [&](const Packet& p) { return mpad.Decode(p); })) {
    got.insert(got.end(), v.begin(), v.end());
  }
  EXPECT_EQ(got, (std::vector<Bytes>{mpa, mpa, mpa}));

  AC3Encoder ac3e(Opts(1000));
  AC3Decoder ac3d;
  auto p2 = ac3e.Encode({ac3, ac3, ac3});
  ASSERT_TRUE(p2);
  got.clear();
  for (auto& v : DecodeAll<std::vector<Bytes>>(*p2, [&](const Packet& p) { return ac3d.Decode(p); })) {
    got.insert(got.end(), v.begin(), v.end());
  }
  EXPECT_EQ(got, (std::vector<Bytes>{ac3, ac3, ac3}));
  // At 100 bytes a packet the 384-byte frame needs at least four, and the decoder must hand it out
  // once, when it is whole.
  AC3Encoder small_ac3e(Opts(100));
  auto p2b = small_ac3e.Encode({ac3});
  ASSERT_TRUE(p2b);
  AC3Decoder ac3d2;
  auto frags = DecodeAll<std::vector<Bytes>>(*p2b, [&](const Packet& p) { return ac3d2.Decode(p); });
  ASSERT_EQ(frags.size(), 1u);
  EXPECT_EQ(frags[0], std::vector<Bytes>{ac3});

  MPEG4AudioEncoder aace(Opts(1000), {});
  MPEG4AudioDecoder aacd({});
  auto p3 = aace.Encode(aus);
  ASSERT_TRUE(p3);
  got.clear();
  for (auto& v : DecodeAll<std::vector<Bytes>>(*p3, [&](const Packet& p) { return aacd.Decode(p); })) {
    got.insert(got.end(), v.begin(), v.end());
  }
  EXPECT_EQ(got, aus);

  MPEG4AudioLATMEncoder latme(Opts(1000));
  MPEG4AudioLATMDecoder latmd;
  got.clear();
  // This encoder takes one access unit per call, where the ones above take a list.
  for (const auto& au : aus) {
    auto pk = latme.Encode(au);
    ASSERT_TRUE(pk);
    for (auto& v : DecodeAll<std::vector<Bytes>>(*pk, [&](const Packet& p) { return latmd.Decode(p); })) {
      got.insert(got.end(), v.begin(), v.end());
    }
  }
  EXPECT_EQ(got, aus);
}

// A camera declaring huge access units (sizelength=32) and never ending
// them: each is dropped at once instead of being gathered up to 4 GiB.
TEST(RTPCodecs, MPEG4AudioFragmentsAreCappedAtTheUnitLimit) {
  MPEG4AudioDecoder dec({.size_length = 32, .index_length = 0, .index_delta_length = 0});
  auto packet = [](uint16_t seq, uint32_t declared, size_t size) {
    Packet p;
    p.header.sequence_number = seq;
    // The first two bytes give the length of the unit headers in bits, 0x0020 = 32, which is one
    // size field of 32 bits and no index. The declared size follows, high byte first.
    p.payload = {0x00,
                 0x20,
                 static_cast<uint8_t>(declared >> 24),
                 static_cast<uint8_t>(declared >> 16),
                 static_cast<uint8_t>(declared >> 8),
                 static_cast<uint8_t>(declared)};
    p.payload.resize(p.payload.size() + size, 0x5a);
    return p;
  };
  // The largest size the field can hold, and the first one above the cap.
  for (uint32_t declared : {0xffffffffu, static_cast<uint32_t>(kMaxUnitSize + 1)}) {
    for (uint16_t seq = 0; seq < 8000; seq++) {  // 11 MB without a marker
      auto r = dec.Decode(packet(seq, declared, 1400));
      ASSERT_FALSE(r);
      // The error is due from the very first packet; "more packets needed" would mean that the
      // fragment was being kept.
      ASSERT_EQ(r.error().Message(), "access unit is too big") << seq;
    }
  }
  // A unit within the cap is still put together from its fragments.
  auto first = dec.Decode(packet(1, 3000, 1400));
  ASSERT_FALSE(first);
  EXPECT_TRUE(Is(first.error(), kErrMorePacketsNeeded));
  EXPECT_FALSE(dec.Decode(packet(2, 3000, 1400)));
  auto last = packet(3, 3000, 200);
  last.header.marker = true;
  auto whole = dec.Decode(last);
  ASSERT_TRUE(whole) << whole.error().Message();
  ASSERT_EQ(whole->size(), 1u);
  EXPECT_EQ((*whole)[0].size(), 3000u);
}

TEST(RTPCodecs, AV1RoundTripStripsSizeFieldsAndTemporalDelimiters) {
  Bytes seq_with_size = {0x0a, 0x03, 0x00, 0x00, 0x00};  // sequence header, has_size_field, size 3
  Bytes frame = Filled(3000, 0x30);                      // frame OBU without size field
  AV1Encoder enc(Opts(1000));
  auto pkts = enc.Encode({Bytes{0x12, 0x00}, seq_with_size, frame});
  ASSERT_TRUE(pkts);
  ExpectWellFormed(*pkts, 1000);
  EXPECT_TRUE(((*pkts)[0]->payload[0] & 0x08) != 0);  // new coded video sequence
  AV1Decoder dec;
  auto tus = DecodeAll<std::vector<Bytes>>(*pkts, [&](const Packet& p) { return dec.Decode(p); });
  ASSERT_EQ(tus.size(), 1u);
  // The delimiter 0x12 0x00 is gone. The sequence header lost its size byte, and its
  // has_size_field bit 0x02 is cleared, turning 0x0a into 0x08.
  EXPECT_EQ(tus[0], (std::vector<Bytes>{Bytes{0x08, 0x00, 0x00, 0x00}, frame}));
}

TEST(RTPCodecs, BenignOutcomesAreToldApartFromErrors) {
  // A stream joined in the middle of a fragmented unit.
  std::vector<Bytes> au = {Filled(4000, 0x65)};
  H264Encoder enc(Opts());
  auto pkts = enc.Encode(au);
  ASSERT_TRUE(pkts);
  H264Decoder dec;
  auto r = dec.Decode(*(*pkts)[1]);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrNonStartingPacketAndNoPrevious));
  EXPECT_TRUE(IsBenign(r.error()));
  r = dec.Decode(*(*pkts)[0]);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrMorePacketsNeeded));
  // A lost fragment is a real error, and the decoder recovers afterwards.
  r = dec.Decode(*(*pkts)[2]);
  ASSERT_FALSE(r);
  EXPECT_FALSE(IsBenign(r.error()));
  auto again = DecodeAll<std::vector<Bytes>>(*pkts, [&](const Packet& p) { return dec.Decode(p); });
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0], au);

  // A STAP-A whose item runs past the payload is an error, not benign.
  Packet stap;
  stap.header.marker = true;
  // Type 24 is a STAP-A. Its first item has size 2 and is complete; the second claims 50 bytes
  // where one is left.
  stap.payload = {24, 0, 2, 0x67, 0x42, 0, 50, 0x68};
  auto s = dec.Decode(stap);
  ASSERT_FALSE(s);
  EXPECT_FALSE(IsBenign(s.error()));

  // G.711/LPCM sizes that do not fit the sample size are errors.
  LPCMDecoder pcm(16, 2);
  Packet odd;
  // Two channels of 16 bits need a multiple of 4 bytes.
  odd.payload = {1, 2, 3};
  EXPECT_FALSE(pcm.Decode(odd));
}

TEST(RTPTimeline, UnwrapsAndSharesTheOrigin) {
  Timeline tl;
  Timeline::Track video;
  Timeline::Track audio;
  H264Format h264;
  G711Format pcmu;
  auto t0 = std::chrono::steady_clock::now();
  Packet p;
  p.payload = {0x65, 1};  // IDR slice: can start
  // This lies 296 ticks before the 32-bit wrap, so the next timestamp, 200, is 296 + 200 = 496
  // ticks on.
  p.header.timestamp = 0xffffffffu - 295;
  EXPECT_EQ(tl.Decode(video, h264, p, t0), 0);
  p.header.timestamp = 200;
  EXPECT_EQ(tl.Decode(video, h264, p, t0), 496);
  p.header.timestamp = 110;
  // A step back of 90 ticks gives 496 - 90 = 406 and is not taken for another wrap.
  EXPECT_EQ(tl.Decode(video, h264, p, t0), 406);
  // A format that starts later starts at its arrival offset.
  Packet a;
  a.header.timestamp = 12345;
  a.payload = {0xff};
  // Half a second after t0 on the 8000 Hz clock is 4000; the packet's own 12345 just becomes the
  // reference for later ones.
  EXPECT_EQ(tl.Decode(audio, pcmu, a, t0 + std::chrono::milliseconds(500)), 4000);
  // A non-IDR slice cannot start a format.
  Timeline tl2;
  Timeline::Track v2;
  Packet nonidr;
  nonidr.payload = {0x41, 1};
  // A fresh timeline and track make this the first packet, so the refusal comes from the slice
  // type, 0x41 being NAL type 1.
  EXPECT_FALSE(tl2.Decode(v2, h264, nonidr, t0));
}

}  // namespace
}  // namespace brisol::rtp
