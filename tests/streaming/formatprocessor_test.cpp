// Format processors: padding, the relay's size guard, parameter sets taken
// from passing packets, H.264/H.265 re-packetising and access-unit remux,
// depacketising only while a format has readers, and RTP generation.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/rtp/h264.h"
#include "lib/rtp/h265.h"
#include "lib/rtp/pcm.h"
#include "streaming/formatprocessor/processor.h"
#include "support/log_capture.h"

namespace brisol::formatprocessor {
namespace {

using rtp::Bytes;
using Units = std::vector<unit::UnitPtr>;

// Each test has Make build a processor for a format, feeds it packets or units, and compares the
// returned unit, the format's parameter sets or the error text with known bytes. The helpers build
// packets and NAL units by hand or through the library's encoders. A processor remembers things
// between calls: that it has begun re-packetising, the next sequence number, a half-received
// picture, a created depacketiser. The order of calls within a test therefore matters. Test and
// processor share the format object, which is how a test sees parameter sets the processor took
// from a packet.
constexpr size_t kMax = 1472;
const unit::NTPTime kNTP = unit::NTPTime(std::chrono::seconds(1'700'000'000));

// Byte i is i * 7 + 3 modulo 256, so fragments joined in the wrong order would show. Filled(3,
// 0x65) gives 65 0a 11. The first byte is replaced because codecs read the unit type from it; with
// n = 0 there is none to replace.
Bytes Filled(size_t n, uint8_t first) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 7 + 3);
  if (n > 0) b[0] = first;
  return b;
}

// The SSRC equals the one in PacketiseH264, so packets of both helpers can follow each other as
// one camera's stream. The default marker ends an access unit, which lets a single packet complete
// a picture.
rtp::PacketPtr Packet(Bytes payload, uint16_t seq = 1000, uint32_t ts = 90000, bool marker = true) {
  auto p = std::make_shared<rtp::Packet>();
  p->header.payload_type = 96;
  p->header.ssrc = 0xcafe0001;
  p->header.sequence_number = seq;
  p->header.timestamp = ts;
  p->header.marker = marker;
  p->payload = std::move(payload);
  return p;
}

// A function that returns a value cannot use ASSERT, hence EXPECT and the null result. The message
// is evaluated on failure only, so error() is not called on a success.
std::unique_ptr<Processor> Make(rtp::FormatPtr format, bool generate = false) {
  auto p = New(kMax, std::move(format), generate);
  EXPECT_TRUE(p) << p.error().Message();
  return p ? std::move(*p) : nullptr;
}

// An STAP-A (H.264) or aggregation packet (H.265, two-byte header) of
// `items`, each with its 16-bit size.
Bytes Aggregate(Bytes header, const std::vector<Bytes>& items) {
  Bytes out = std::move(header);
  for (const Bytes& it : items) {
    // High byte first: a 40-byte item gets 00 28. An empty item writes just 00 00, which one case
    // below uses as a zero size.
    out.push_back(static_cast<uint8_t>(it.size() >> 8));
    out.push_back(static_cast<uint8_t>(it.size()));
    out.insert(out.end(), it.begin(), it.end());
  }
  return out;
}

// In H.264 the low five bits of the first byte are the type: 0x67 gives 7 and 0x68 gives 8. In the
// same way 0x65 below is 5, an IDR slice, and 0x41 is 1.
const Bytes kSPS = {0x67, 0x42, 0xc0, 0x1f, 0xd9};
const Bytes kPPS = {0x68, 0xce, 0x3c, 0x80};
// Same types as the two sets above but different bytes after the first, so a comparison tells a
// replaced set from a kept one.
const Bytes kNewSPS = {0x67, 0x64, 0x00, 0x28, 0xac};
const Bytes kNewPPS = {0x68, 0xee, 0x3c, 0xb0};
const Bytes kAUD = {0x09, 0xf0};
const Bytes kSEI = {0x06, 0x05, 0x01, 0x80};
const Bytes kIDR = Filled(40, 0x65);
const Bytes kNonIDR = Filled(30, 0x41);

// H.265 NAL units: the type sits in bits 1 to 6 of the first byte.
Bytes H265NALU(uint8_t type, size_t n, uint8_t seed = 0) {
  // Type 33 becomes 0x42 and type 19 becomes 0x26.
  Bytes b = Filled(n, static_cast<uint8_t>(type << 1));
  // The second header byte carries the temporal ID plus one, which may not be zero. Writing it
  // needs n to be at least 2.
  b[1] = 1;
  // Units of the same type and size would otherwise be equal; the seed tells a new parameter set
  // from the format's own.
  if (n > 2) b[2] = seed;
  return b;
}
const Bytes kVPS = H265NALU(32, 6);
const Bytes kH265SPS = H265NALU(33, 8);
const Bytes kH265PPS = H265NALU(34, 5);

// Each call makes a new format, because processors write parameter sets into it and one case must
// not see another's. Passing {} stands for a set the format does not know yet.
std::shared_ptr<rtp::H264Format> H264(Bytes sps = kSPS, Bytes pps = kPPS) {
  return std::make_shared<rtp::H264Format>(96, 1, std::move(sps), std::move(pps));
}
std::shared_ptr<rtp::H265Format> H265(Bytes vps = kVPS, Bytes sps = kH265SPS, Bytes pps = kH265PPS) {
  return std::make_shared<rtp::H265Format>(96, rtp::H265Params{std::move(vps), std::move(sps), std::move(pps)});
}

// Every format kind with its own processor, and one without.
struct Kind {
  std::string name;
  // A function rather than a ready format, so that the format is made anew when the kind is
  // tested.
  std::function<rtp::FormatPtr()> make;
  // True where a packet over the limit is split up instead of refused.
  bool repacketises = false;
};
std::vector<Kind> AllKinds() {
  return {
      {"H264", [] { return H264(); }, true},
      {"H265", [] { return H265(); }, true},
      {"AV1", [] { return std::make_shared<rtp::AV1Format>(); }},
      {"VP8", [] { return std::make_shared<rtp::VP8Format>(); }},
      {"VP9", [] { return std::make_shared<rtp::VP9Format>(); }},
      {"MJPEG", [] { return std::make_shared<rtp::MJPEGFormat>(); }},
      {"MPEG1Video", [] { return std::make_shared<rtp::MPEG1VideoFormat>(); }},
      {"MPEG1Audio", [] { return std::make_shared<rtp::MPEG1AudioFormat>(); }},
      {"MPEG4Video", [] { return std::make_shared<rtp::MPEG4VideoFormat>(); }},
      {"MPEG4Audio", [] { return std::make_shared<rtp::MPEG4AudioFormat>(); }},
      {"AC3", [] { return std::make_shared<rtp::AC3Format>(); }},
      {"Opus", [] { return std::make_shared<rtp::OpusFormat>(); }},
      {"G711", [] { return std::make_shared<rtp::G711Format>(); }},
      {"LPCM", [] { return std::make_shared<rtp::LPCMFormat>(); }},
      {"LATM (generic)", [] { return std::make_shared<rtp::MPEG4AudioLATMFormat>(); }},
      {"Generic", [] { return std::make_shared<rtp::GenericFormat>(100, 8000, "x-test/8000", rtp::FMTPMap{}); }},
  };
}

TEST(FormatProcessor, PaddingIsStrippedInPlaceBeforeTheSizeGuard) {
  testing::LogCapture log(logger::Level::kInfo);
  for (const auto& kind : AllKinds()) {
    SCOPED_TRACE(kind.name);
    auto proc = Make(kind.make());
    // 12 header bytes + 1460 payload = 1472, plus 8 bytes of padding that
    // must not count.
    auto pkt = Packet(Filled(1460, 0x41), 1000, 90000, false);
    pkt->header.padding = true;
    pkt->padding_size = 8;
    // Without readers nothing is depacketised, so the same filler bytes serve for kinds in which
    // they would not parse.
    auto u = proc->ProcessRTPPacket(pkt, kNTP, 1234, false);
    ASSERT_TRUE(u) << u.error().Message();
    // Flag and size must both be cleared. With the padding the packet would come to 12 + 1460 + 8
    // = 1480 bytes and be refused.
    EXPECT_FALSE(pkt->header.padding);
    EXPECT_EQ(pkt->padding_size, 0);
    ASSERT_EQ((*u)->GetRTPPackets().size(), 1u);
    EXPECT_EQ((*u)->GetRTPPackets()[0], pkt);  // the same object, unchanged otherwise
    EXPECT_EQ(pkt->MarshalSize(), 1472u);
    EXPECT_EQ((*u)->GetPTS(), 1234);
    EXPECT_EQ((*u)->GetNTP(), kNTP);

    // One byte more: refused, except by H.264 and H.265, which re-packetise.
    auto big = Packet(Filled(1461, 0x41), 1001, 93000, true);
    auto r = proc->ProcessRTPPacket(big, kNTP, 4234, false);
    if (kind.repacketises) {
      ASSERT_TRUE(r) << r.error().Message();
      // Only the size is checked here, not that packets come out. As an H.265 header 0x41 reads as
      // type 32, a parameter set, not a picture.
      for (const auto& p : (*r)->GetRTPPackets()) EXPECT_LE(p->MarshalSize(), 1472u);
    } else {
      ASSERT_FALSE(r);
      // The number in the text includes the 12 header bytes: 12 + 1461 = 1473.
      EXPECT_EQ(r.error().Message(), "payload size (1473) is greater than maximum allowed (1472)");
    }
  }
}

// Feeds `pkts` with readers and gives the units.
Units Feed(Processor& proc, const std::vector<rtp::PacketPtr>& pkts, bool readers = true) {
  Units out;
  for (const auto& p : pkts) {
    // The RTP timestamp doubles as the PTS.
    auto u = proc.ProcessRTPPacket(p, kNTP, p->header.timestamp, readers);
    EXPECT_TRUE(u) << u.error().Message();
    // One unit per accepted packet, even when the packet completes nothing. The finished access
    // unit is therefore in the last unit, which is why callers look at back().
    if (u) out.push_back(*u);
  }
  return out;
}

std::vector<rtp::PacketPtr> PacketiseH264(const std::vector<Bytes>& au, uint16_t seq = 500) {
  // A new encoder per call, so numbering starts at seq each time.
  rtp::H264Encoder enc({.payload_type = 96, .ssrc = 0xcafe0001, .initial_sequence_number = seq});
  return *enc.Encode(au);
}

TEST(FormatProcessor, H264RepacketisingContinuesTheCamerasStream) {
  testing::LogCapture log(logger::Level::kInfo);
  auto proc = Make(H264());

  // Exactly 1472 bytes: passed on unchanged, nothing decoded.
  auto fits = Packet(Filled(1460, 0x41), 100, 9000, true);
  auto u = proc->ProcessRTPPacket(fits, kNTP, 0, false);
  ASSERT_TRUE(u);
  ASSERT_EQ((*u)->GetRTPPackets().size(), 1u);
  // Compares pointers: the very packet that went in must come out, not an equal copy.
  EXPECT_EQ((*u)->GetRTPPackets()[0], fits);

  // 1473 bytes: an IDR picture in one packet. It is re-packetised behind
  // the format's parameter sets, under the camera's SSRC, continuing its
  // sequence numbers, all with the timestamp of this packet.
  auto big = Packet(Filled(3000, 0x65), 101, 12000, true);
  // There are no readers, yet the unit carries an access unit: re-packetising has to decode the
  // packet first.
  u = proc->ProcessRTPPacket(big, kNTP, 3000, false);
  ASSERT_TRUE(u) << u.error().Message();
  const auto& h = static_cast<const unit::H264&>(**u);
  ASSERT_EQ(h.AU.size(), 3u);
  EXPECT_EQ(h.AU[0], kSPS);
  EXPECT_EQ(h.AU[1], kPPS);
  EXPECT_EQ(h.AU[2], big->payload);
  const auto& out = h.GetRTPPackets();
  // A payload holds at most 1472 - 12 = 1460 bytes, so two packets carry no more than 2920 and the
  // 3000-byte picture needs a third.
  ASSERT_GE(out.size(), 3u);
  // The first new packet takes over the number of the packet it replaces. seq runs on through the
  // second part of the test.
  uint16_t seq = 101;
  for (const auto& p : out) {
    EXPECT_LE(p->payload.size(), 1460u);
    EXPECT_EQ(p->header.ssrc, 0xcafe0001u);
    EXPECT_EQ(p->header.sequence_number, seq++);
    EXPECT_EQ(p->header.timestamp, 12000u);
    // The marker tells a receiver that the access unit is complete, so it may be set on the last
    // packet alone.
    EXPECT_EQ(p->header.marker, p == out.back());
  }

  // From now on every packet goes through the re-packetiser: a fragment
  // that completes nothing gives a unit without packets; the packets of the
  // access unit it completes carry the completing packet's timestamp.
  auto frags = PacketiseH264({Filled(2000, 0x41)}, 102);
  // The steps below rely on exactly two fragments: one that completes nothing and one that ends
  // the picture.
  ASSERT_EQ(frags.size(), 2u);
  // Fragments of one picture normally share a timestamp. Here they differ by one tick, to show
  // which packet the output takes it from.
  frags[0]->header.timestamp = 15000;
  frags[1]->header.timestamp = 15001;
  auto units = Feed(*proc, frags, false);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_TRUE(units[0]->GetRTPPackets().empty());
  // Not an IDR picture, so no parameter sets go in front, and 2000 bytes need two packets of at
  // most 1460.
  ASSERT_EQ(units[1]->GetRTPPackets().size(), 2u);
  for (const auto& p : units[1]->GetRTPPackets()) {
    EXPECT_EQ(p->header.timestamp, 15001u);
    // The camera's own numbers 102 and 103 are not reused. If the IDR picture went out as 101 to
    // 104, these two are 105 and 106.
    EXPECT_EQ(p->header.sequence_number, seq++);
  }
  // Three packets went through the re-packetiser, but the message marks the switch and comes once.
  EXPECT_EQ(log.Count("[h264]: RTP packets are too big, remuxing them into smaller ones"), 1);
}

TEST(FormatProcessor, H265RepacketisesOverSizedPackets) {
  testing::LogCapture log(logger::Level::kInfo);
  auto proc = Make(H265());
  auto big = Packet(H265NALU(19, 2500), 7, 3000, true);
  auto u = proc->ProcessRTPPacket(big, kNTP, 0, false);
  ASSERT_TRUE(u) << u.error().Message();
  const auto& h = static_cast<const unit::H265&>(**u);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(h.AU, (std::vector<Bytes>{kVPS, kH265SPS, kH265PPS, big->payload}));
  uint16_t seq = 7;
  for (const auto& p : h.GetRTPPackets()) {
    EXPECT_LE(p->payload.size(), 1460u);
    EXPECT_EQ(p->header.sequence_number, seq++);
    EXPECT_EQ(p->header.ssrc, 0xcafe0001u);
  }
  // Starting from 7, at least two packets must have come out, since 2500 bytes do not fit into
  // one. Without this check an empty result would pass the loop.
  EXPECT_GE(seq, 9);
  EXPECT_EQ(log.Count("[h265]: RTP packets are too big, remuxing them into smaller ones"), 1);
}

TEST(FormatProcessor, H264AccessUnitsGetTheFormatsParameterSetsBeforeIDRPictures) {
  struct Case {
    const char* name;
    Bytes format_sps, format_pps;
    std::vector<Bytes> au;
    std::vector<Bytes> want;
  };
  // Delimiters and in-band parameter sets are dropped with or without an IDR picture, while SEI
  // stays. The format's sets go in front only if it knows both: with the PPS missing, the SPS is
  // not sent alone. An access unit of nothing but sets and a delimiter ends up empty, without an
  // error.
  const Case cases[] = {
      {"in-band copies are replaced", kSPS, kPPS, {kAUD, kSPS, kPPS, kSEI, kIDR}, {kSPS, kPPS, kSEI, kIDR}},
      {"IDR without in-band sets", kSPS, kPPS, {kIDR}, {kSPS, kPPS, kIDR}},
      {"no IDR, no sets", kSPS, kPPS, {kAUD, kSPS, kNonIDR}, {kNonIDR}},
      {"IDR while the format lacks a PPS", kSPS, {}, {kIDR}, {kIDR}},
      {"only parameter sets and a delimiter", kSPS, kPPS, {kAUD, kSPS, kPPS}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proc = Make(H264(c.format_sps, c.format_pps));
    auto units = Feed(*proc, PacketiseH264(c.au));
    ASSERT_FALSE(units.empty());
    EXPECT_EQ(static_cast<const unit::H264&>(*units.back()).AU, c.want);
  }
}

TEST(FormatProcessor, H265KeyFramesGetTheFormatsParameterSets) {
  // Types 19 (IDR) and 21 (CRA) count as key frames, 1 does not, and 35 is the delimiter that gets
  // dropped.
  const Bytes idr = H265NALU(19, 30), cra = H265NALU(21, 30), trail = H265NALU(1, 30), aud = H265NALU(35, 3);
  struct Case {
    const char* name;
    bool format_has_vps;
    std::vector<Bytes> au;
    std::vector<Bytes> want;
  };
  const Case cases[] = {
      {"IDR with in-band sets", true, {aud, kVPS, kH265SPS, kH265PPS, idr}, {kVPS, kH265SPS, kH265PPS, idr}},
      {"CRA", true, {cra}, {kVPS, kH265SPS, kH265PPS, cra}},
      {"trailing picture", true, {aud, trail}, {trail}},
      {"key frame while the format lacks a VPS", false, {idr}, {idr}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the VPS is emptied; SPS and PPS keep their defaults. One missing set of the three is
    // enough for none to be inserted.
    auto proc = Make(c.format_has_vps ? H265() : H265({}));
    rtp::H265Encoder enc({.payload_type = 96});
    auto units = Feed(*proc, *enc.Encode(c.au));
    ASSERT_FALSE(units.empty());
    EXPECT_EQ(static_cast<const unit::H265&>(*units.back()).AU, c.want);
  }
}

TEST(FormatProcessor, H264ParameterSetsAreTakenFromPassingPackets) {
  // 1 + (2 + 5) + (2 + 4) = 14 bytes before the cut. With 13 left, the second item claims 4 bytes
  // and has 3.
  Bytes truncated = Aggregate({0x18}, {kNewSPS, kNewPPS});
  truncated.resize(truncated.size() - 1);  // the second item now runs past the end
  struct Case {
    const char* name;
    Bytes payload;
    Bytes want_sps, want_pps;
  };
  // A size that runs past the end rejects the whole packet, so even the intact new SPS before it
  // is not taken. A zero size or a single left-over byte merely ends the walk: what came before
  // counts, what follows a zero size does not.
  const Case cases[] = {
      {"STAP-A with a new SPS keeps the PPS", Aggregate({0x18}, {kNewSPS, kIDR}), kNewSPS, kPPS},
      {"STAP-A with both, the last of each wins", Aggregate({0x18}, {kSPS, kNewSPS, kNewPPS}), kNewSPS, kNewPPS},
      {"STAP-A whose second item runs past the end", truncated, kSPS, kPPS},
      {"STAP-A ended by a zero size", Aggregate({0x18}, {kNewSPS, {}, kNewPPS}), kNewSPS, kPPS},
      {"STAP-A with a dangling size byte",
       [] {
         Bytes b = Aggregate({0x18}, {kNewPPS});
         b.push_back(0);
         return b;
       }(),
       kSPS, kNewPPS},
      {"a lone SPS", kNewSPS, kNewSPS, kPPS},
      {"a lone PPS", kNewPPS, kSPS, kNewPPS},
      {"a slice", kIDR, kSPS, kPPS},
      {"an empty payload", {}, kSPS, kPPS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto format = H264();
    // The processor gets the same format object that the test keeps, and writes the new sets into
    // it.
    auto proc = Make(format);
    (void)proc->ProcessRTPPacket(Packet(c.payload), kNTP, 0, false);
    // The packet went in without readers, so the sets are taken even while nobody needs decoded
    // pictures.
    auto [sps, pps] = format->SafeParams();
    EXPECT_EQ(sps, c.want_sps);
    EXPECT_EQ(pps, c.want_pps);
  }
}

TEST(FormatProcessor, H265ParameterSetsAreTakenFromPassingPackets) {
  // Differs from kH265PPS in length (6 against 5) and in the third byte (0x77 against 0).
  const Bytes new_pps = H265NALU(34, 6, 0x77);
  const Bytes new_sps = H265NALU(33, 9, 0x77);
  // 0x60 is type 48, an aggregation packet. 2 + (2 + 9) + (2 + 6) makes 21 bytes; after the cut to
  // 19 the second item claims 6 bytes and has 4.
  Bytes truncated = Aggregate({0x60, 0x01}, {new_sps, new_pps});
  truncated.resize(truncated.size() - 2);
  // With decoding order numbers: a DONL (2 bytes) after a single unit's
  // header; in an aggregation packet a DONL before the first item and a
  // DOND (1 byte) before each further one.
  Bytes lone_with_donl = {new_sps[0], new_sps[1], 0x00, 0x07};
  // The result starts 42 01 00 07 77. The expected SPS lacks the 00 07, so the processor has to
  // cut these two bytes out from behind the header.
  lone_with_donl.insert(lone_with_donl.end(), new_sps.begin() + 2, new_sps.end());
  Bytes aggregate_with_don = {0x60, 0x01, 0x00, 0x07, 0x00, static_cast<uint8_t>(kVPS.size())};
  aggregate_with_don.insert(aggregate_with_don.end(), kVPS.begin(), kVPS.end());
  // 01 is the DOND, then 00 06 the size. Read without the DOND, the size would be 01 00, or 256,
  // and run past the end.
  aggregate_with_don.insert(aggregate_with_don.end(), {0x01, 0x00, static_cast<uint8_t>(new_pps.size())});
  aggregate_with_don.insert(aggregate_with_don.end(), new_pps.begin(), new_pps.end());
  struct Case {
    const char* name;
    Bytes payload;
    rtp::H265Params want;
    // The order number fields are present in packets only if this is above zero; nothing in the
    // payload itself tells.
    int max_don_diff = 0;
  };
  // The single byte 0x42 has the type of an SPS but is shorter than the two-byte header, so it
  // must not be stored.
  const Case cases[] = {
      {"aggregation packet with a new PPS only", Aggregate({0x60, 0x01}, {kVPS, new_pps}), {kVPS, kH265SPS, new_pps}},
      {"aggregation packet whose item runs past the end", truncated, {kVPS, kH265SPS, kH265PPS}},
      {"a lone SPS", new_sps, {kVPS, new_sps, kH265PPS}},
      {"one byte", {0x42}, {kVPS, kH265SPS, kH265PPS}},
      {"a lone SPS with its DONL", lone_with_donl, {kVPS, new_sps, kH265PPS}, 1},
      {"aggregation packet with DONL and DOND", aggregate_with_don, {kVPS, kH265SPS, new_pps}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built directly because the H265 helper has no argument for max_don_diff.
    auto format = std::make_shared<rtp::H265Format>(96, rtp::H265Params{kVPS, kH265SPS, kH265PPS}, c.max_don_diff);
    auto proc = Make(format);
    (void)proc->ProcessRTPPacket(Packet(c.payload), kNTP, 0, false);
    auto got = format->SafeParams();
    EXPECT_EQ(got.vps, c.want.vps);
    EXPECT_EQ(got.sps, c.want.sps);
    EXPECT_EQ(got.pps, c.want.pps);
  }
}

TEST(FormatProcessor, DecodingOutcomesPerCodec) {
  struct Case {
    const char* name;
    rtp::FormatPtr format;
    Bytes payload;
    bool marker;
    std::string want_error;  // empty: a unit
    // Left null in the cases that expect an error; the loop moves on before calling it.
    std::function<void(const unit::Unit&)> check;
  };
  const Bytes pcm = Filled(160, 0x55);
  // Raw audio must hold whole sample frames: G.711 stereo takes 2 bytes each, so 5 fail, and
  // 16-bit stereo takes 4, so 6 fail while 160 pass. AC-3 that is incomplete or lacks its start is
  // no error, since packet loss or a split frame brings it about; it gives a unit without frames.
  const std::vector<Case> cases = {
      {"G.711 code bytes unchanged", std::make_shared<rtp::G711Format>(), pcm, true, "",
       [&](const unit::Unit& u) { EXPECT_EQ(static_cast<const unit::G711&>(u).Samples, pcm); }},
      {"G.711 stereo with an odd byte count fails", std::make_shared<rtp::G711Format>(0, true, 8000, 2), Filled(5, 1),
       true, "payload size is not a multiple of the sample size", nullptr},
      {"LPCM 16-bit samples", std::make_shared<rtp::LPCMFormat>(96, 16, 44100, 2), pcm, true, "",
       [&](const unit::Unit& u) { EXPECT_EQ(static_cast<const unit::LPCM&>(u).Samples, pcm); }},
      {"LPCM decoding error fails", std::make_shared<rtp::LPCMFormat>(96, 16, 44100, 2), Filled(6, 1), true,
       "payload size is not a multiple of the sample size", nullptr},
      {"AC-3 fragment that needs more packets", std::make_shared<rtp::AC3Format>(), Bytes{0x01, 0x02, 0x0b, 0x77, 0},
       false, "", [](const unit::Unit& u) { EXPECT_TRUE(static_cast<const unit::AC3&>(u).Frames.empty()); }},
      {"AC-3 continuation without a start", std::make_shared<rtp::AC3Format>(), Bytes{0x03, 0x02, 0, 0, 0}, false, "",
       [](const unit::Unit& u) { EXPECT_TRUE(static_cast<const unit::AC3&>(u).Frames.empty()); }},
      {"Opus payload is the one packet", std::make_shared<rtp::OpusFormat>(), Bytes{0xf8, 1, 2, 3}, true, "",
       [](const unit::Unit& u) {
         // The commas stand inside the parentheses of Bytes(...), so the macro still sees two
         // arguments.
         EXPECT_EQ(static_cast<const unit::Opus&>(u).Packets, std::vector<Bytes>{Bytes({0xf8, 1, 2, 3})});
       }},
      {"generic never decodes", std::make_shared<rtp::GenericFormat>(100, 8000, "x/8000", rtp::FMTPMap{}), pcm, true,
       "", [](const unit::Unit& u) { EXPECT_NE(dynamic_cast<const unit::Generic*>(&u), nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proc = Make(c.format);
    auto u = proc->ProcessRTPPacket(Packet(c.payload, 1, 0, c.marker), kNTP, 0, true);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(u);
      EXPECT_EQ(u.error().Message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(u) << u.error().Message();
    // The packet stays in the unit for relaying even when decoding gave nothing.
    EXPECT_EQ((*u)->GetRTPPackets().size(), 1u);
    c.check(**u);
  }
}

TEST(FormatProcessor, DepacketisesOnlyOnceTheFormatHasHadReaders) {
  auto proc = Make(std::make_shared<rtp::G711Format>());
  auto samples = [&](bool readers) {
    auto u = proc->ProcessRTPPacket(Packet(Filled(80, 0x11)), kNTP, 0, readers);
    EXPECT_TRUE(u);
    return static_cast<const unit::G711&>(**u).Samples.size();
  };
  // These three calls depend on their order: the second creates the depacketiser that the third
  // still uses.
  EXPECT_EQ(samples(false), 0u);
  EXPECT_EQ(samples(true), 80u);
  EXPECT_EQ(samples(false), 80u);  // the depacketiser stays

  // Opus has no depacketiser: its payload is taken only while there are
  // readers.
  auto opus = Make(std::make_shared<rtp::OpusFormat>());
  auto packets = [&](bool readers) {
    auto u = opus->ProcessRTPPacket(Packet(Bytes{0xf8, 1, 2}), kNTP, 0, readers);
    EXPECT_TRUE(u);
    return static_cast<const unit::Opus&>(**u).Packets.size();
  };
  EXPECT_EQ(packets(false), 0u);
  EXPECT_EQ(packets(true), 1u);
  // Back to zero, unlike G.711 above, because nothing was created that could stay.
  EXPECT_EQ(packets(false), 0u);
}

TEST(FormatProcessor, RecycledUnitsStartEmptyAndUnitsOutliveTheirProcessor) {
  auto proc = Make(H264());
  auto idr = PacketiseH264({kIDR});
  auto first = Feed(*proc, idr);
  ASSERT_EQ(static_cast<const unit::H264&>(*first.back()).AU.size(), 3u);
  first.clear();  // back to the processor's pool

  // The next units reuse those records: nothing of the old ones shows.
  auto frags = PacketiseH264({Filled(3000, 0x41)});
  // Only the first fragment, so no access unit can be complete and anything in AU would be left
  // over from the IDR unit.
  auto next = Feed(*proc, {frags[0]});
  ASSERT_EQ(next.size(), 1u);
  EXPECT_TRUE(static_cast<const unit::H264&>(*next[0]).AU.empty());
  ASSERT_EQ(next[0]->GetRTPPackets().size(), 1u);
  EXPECT_EQ(next[0]->GetRTPPackets()[0], frags[0]);

  // A reader may keep a unit after the stream (and its processors) went.
  proc.reset();
  // next is destroyed after the processor, so releasing a unit must also work once the processor
  // is gone.
  EXPECT_EQ(next[0]->GetRTPPackets()[0], frags[0]);
}

TEST(FormatProcessor, MPEG4VideoFramesCarryTheFormatsConfiguration) {
  // Each part starts with 00 00 01 and a code byte. The configuration is what comes before the b3
  // or b6 part, here all ten bytes.
  const Bytes vos = {0, 0, 1, 0xb0, 0x01, 0, 0, 1, 0xb5, 0x09};
  const Bytes gov = {0, 0, 1, 0xb3, 0x10, 0x20};
  const Bytes vop = {0, 0, 1, 0xb6, 0x55, 0x66};
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Bytes old_config = {0, 0, 1, 0xb0, 0x02};

  auto format = std::make_shared<rtp::MPEG4VideoFormat>(96, 1, old_config);
  auto proc = Make(format);
  // A frame with its own configuration: the format takes it, and the frame
  // given to readers starts with the format's configuration.
  auto u = proc->ProcessRTPPacket(Packet(cat({vos, gov, vop})), kNTP, 0, true);
  ASSERT_TRUE(u);
  EXPECT_EQ(format->SafeConfig(), vos);
  // The configuration appears once: the frame's own copy is not kept beside the inserted one.
  EXPECT_EQ(static_cast<const unit::MPEG4Video&>(**u).Frame, cat({vos, gov, vop}));

  // A key frame without configuration gets the format's; other frames stay.
  format->SafeSetConfig(old_config);
  u = proc->ProcessRTPPacket(Packet(cat({gov, vop})), kNTP, 0, true);
  ASSERT_TRUE(u);
  // The b3 part marks the key frame; a frame that starts with b6 is left alone.
  EXPECT_EQ(static_cast<const unit::MPEG4Video&>(**u).Frame, cat({old_config, gov, vop}));
  u = proc->ProcessRTPPacket(Packet(vop), kNTP, 0, true);
  ASSERT_TRUE(u);
  EXPECT_EQ(static_cast<const unit::MPEG4Video&>(**u).Frame, vop);
}

TEST(FormatProcessor, RTPGeneration) {
  // The generic processor cannot generate.
  auto generic = New(kMax, std::make_shared<rtp::GenericFormat>(100, 8000, "x/8000", rtp::FMTPMap{}), true);
  // Refused when the processor is made, before any unit arrives.
  ASSERT_FALSE(generic);
  EXPECT_EQ(generic.error().Message(),
            "we don't know how to generate RTP packets of format brisol::rtp::GenericFormat");
  auto passing = Make(std::make_shared<rtp::GenericFormat>(100, 8000, "x/8000", rtp::FMTPMap{}));
  unit::Generic g;
  EXPECT_EQ(passing->ProcessUnit(g).error().Message(), "using a generic unit without RTP is not supported");

  // H.264: the access unit is remuxed and packetised; every packet carries
  // PTS plus one random start; the packets decode back to the access unit.
  auto gen = Make(H264(), true);
  unit::H264 au;
  au.PTS = 3000;
  // The SPS differs from the kSPS that both formats start with, so the new one has to travel
  // through the packets to the reader.
  au.AU = {kNewSPS, kPPS, Filled(3000, 0x65)};
  ASSERT_TRUE(gen->ProcessUnit(au));
  ASSERT_GE(au.RTPPackets.size(), 3u);
  // The start is random, so only equality among the packets can be checked, not a value.
  const uint32_t ts = au.RTPPackets[0]->header.timestamp;
  for (const auto& p : au.RTPPackets) EXPECT_EQ(p->header.timestamp, ts);
  auto reader = Make(H264());
  auto units = Feed(*reader, au.RTPPackets);
  EXPECT_EQ(static_cast<const unit::H264&>(*units.back()).AU, au.AU);
  EXPECT_EQ(au.AU[0], kNewSPS);  // taken from the access unit itself

  // Opus: one packet per Opus packet, timestamps advancing by duration.
  auto opus = Make(std::make_shared<rtp::OpusFormat>(), true);
  unit::Opus o;
  o.PTS = 960;
  o.Packets = {{0xf8, 1}, {0xf8, 2}};  // configuration 31, code 0: 960 samples each
  ASSERT_TRUE(opus->ProcessUnit(o));
  ASSERT_EQ(o.RTPPackets.size(), 2u);
  // Unsigned subtraction stays right even if the random start makes the timestamp wrap between the
  // two packets.
  EXPECT_EQ(o.RTPPackets[1]->header.timestamp - o.RTPPackets[0]->header.timestamp, 960u);

  // A processor that does not generate refuses units.
  EXPECT_FALSE(reader->ProcessUnit(au));
}

}  // namespace
}  // namespace brisol::formatprocessor
