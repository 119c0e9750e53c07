// Which pictures a sampling reader is not sent: the decisions on made-up
// streams whose key frames and timestamps are known.
#include "lib/rtsp/frame_thinner.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace brisol::rtsp {
namespace {

using Kind = FrameThinner::Kind;
using Codec = FrameThinner::Codec;

constexpr uint32_t kClock = 90000;

// A 25 fps H.264 stream: every picture is two FU-A packets; a key picture
// comes after a STAP-A with its parameter sets.
struct H264Stream {
  uint16_t seq = 1000;
  uint32_t base = 4'000'000'000u;  // wraps within the test

  std::vector<rtp::Packet> Picture(int index, bool key, bool parameter_sets = false) {
    const uint32_t ts = base + static_cast<uint32_t>(index) * (kClock / 25);
    std::vector<rtp::Packet> out;
    auto add = [&](rtp::Bytes payload, bool marker) {
      rtp::Packet p;
      p.header.sequence_number = seq++;
      p.header.timestamp = ts;
      p.header.marker = marker;
      p.payload = std::move(payload);
      out.push_back(std::move(p));
    };
    if (key || parameter_sets) add({0x78, 0x00, 0x02, 0x67, 0x42, 0x00, 0x02, 0x68, 0xce}, false);
    const uint8_t type = key ? 5 : 1;
    add({0x7c, static_cast<uint8_t>(0x80 | type), 0xaa}, false);
    add({0x7c, static_cast<uint8_t>(0x40 | type), 0xbb}, true);
    return out;
  }
};

// Feeds pictures [0, count) with a key frame wherever `key(i)` holds and
// gives the indexes of the pictures whose slices were left out.
template <typename KeyAt>
std::set<int> LeftOut(FrameThinner& thin, int first, int count, KeyAt key, std::vector<uint16_t>* sent_seq = nullptr,
                      H264Stream* stream = nullptr) {
  H264Stream local;
  H264Stream& s = stream ? *stream : local;
  std::set<int> out;
  for (int i = first; i < first + count; i++) {
    for (const auto& p : s.Picture(i, key(i))) {
      auto seq = thin.Admit(p);
      if (!seq) {
        out.insert(i);
      } else if (sent_seq) {
        sent_seq->push_back(*seq);
      }
    }
  }
  return out;
}

std::set<int> Range(int from, int to) {
  std::set<int> s;
  for (int i = from; i <= to; i++) s.insert(i);
  return s;
}

TEST(FrameThinner, LeavesOutTheTailOfEachGroupThatTwoSamplesASecondNeverSee) {
  // A key frame a second at 25 fps: ffmpeg's fps=2:round=up takes the
  // pictures at 0 s and 0.48 s of each second, and lets the second out when
  // it sees picture 13, so pictures 14 to 24 are never needed (checked
  // against ffmpeg: leaving out 12 to 24 changes its output, 13 to 24 does
  // not).
  FrameThinner thin(Codec::kH264, kClock, 2);
  std::vector<uint16_t> seq;
  H264Stream stream;
  // Three pictures before the first key frame: not sent, the reader starts
  // at a key frame.
  auto left = LeftOut(thin, -3, 3 + 100, [](int i) { return i >= 0 && i % 25 == 0; }, &seq, &stream);
  std::set<int> want = Range(-3, -1);
  // The first group is sent whole: the next key frame's time is not known.
  for (int g = 1; g < 4; g++) want.merge(Range(25 * g + 14, 25 * g + 24));
  EXPECT_EQ(left, want);
  // The reader sees no gap in the sequence numbers (across the wrap too).
  for (size_t i = 1; i < seq.size(); i++) ASSERT_EQ(static_cast<uint16_t>(seq[i - 1] + 1), seq[i]) << i;
}

TEST(FrameThinner, OtherRatesAndGroupLengths) {
  struct Case {
    int fps;
    int group;  // pictures per group at 25 fps
    std::set<int> left_in_second_group;
  };
  const Case cases[] = {
      // One sample a second: the key frame, and the picture after it.
      {1, 25, Range(2, 24)},
      // Four-second groups, 2 fps: only the tail after 3.52 s.
      {2, 100, Range(89, 99)},
      // As many samples as pictures: nothing to leave out.
      {25, 25, {}},
  };
  for (const auto& c : cases) {
    FrameThinner thin(Codec::kH264, kClock, c.fps);
    auto left = LeftOut(thin, 0, 2 * c.group, [&](int i) { return i % c.group == 0; });
    std::set<int> want;
    for (int i : c.left_in_second_group) want.insert(c.group + i);
    EXPECT_EQ(left, want) << "fps " << c.fps << ", group " << c.group;
  }
}

TEST(FrameThinner, AKeyFrameLaterThanExpectedPausesThinning) {
  FrameThinner thin(Codec::kH264, kClock, 2);
  H264Stream stream;
  // Groups of 25, then one of 50: its pictures after 0.52 s are left out
  // while the key frame is expected at 1 s, and they stay out (a picture
  // after them could not be decoded) until the key frame at 2 s.
  auto keys = [](int i) { return i == 0 || i == 25 || i == 50 || i == 100 || (i > 100 && (i - 100) % 25 == 0); };
  auto left = LeftOut(thin, 0, 100, keys, nullptr, &stream);
  std::set<int> want = Range(39, 49);
  want.merge(Range(50 + 14, 99));
  EXPECT_EQ(left, want);
  // The next eight groups are sent whole, then thinning resumes.
  left = LeftOut(thin, 100, 25 * 9, keys, nullptr, &stream);
  EXPECT_EQ(left, Range(100 + 8 * 25 + 14, 100 + 8 * 25 + 24));
}

TEST(FrameThinner, ParameterSetsWithinAGroupStartNoNewGroup) {
  FrameThinner thin(Codec::kH264, kClock, 2);
  H264Stream stream;
  std::set<int> left;
  for (int i = 0; i < 50; i++) {
    // Parameter sets repeated before every picture: they are sent, and the
    // pictures after a left-out one stay out.
    for (const auto& p : stream.Picture(i, i % 25 == 0, true)) {
      if (!thin.Admit(p) && FrameThinner::Classify(Codec::kH264, p.payload) != Kind::kOther) left.insert(i);
    }
  }
  EXPECT_EQ(left, Range(39, 49));
}

TEST(FrameThinner, AStreamWithoutKeyFramesIsSentWhole) {
  FrameThinner thin(Codec::kH264, kClock, 2);
  // Five seconds of pictures without an IDR (say, a camera that only sends
  // recovery points) are waited for; after that everything goes.
  auto left = LeftOut(thin, 0, 300, [](int) { return false; });
  EXPECT_EQ(left, Range(0, 125));
}

TEST(FrameThinner, Classify) {
  struct Case {
    Codec codec;
    rtp::Bytes payload;
    Kind want;
  };
  const Case cases[] = {
      {Codec::kH264, {0x65, 0x88}, Kind::kKey},                                  // IDR slice
      {Codec::kH264, {0x41, 0x9a}, Kind::kDroppable},                            // non-IDR slice
      {Codec::kH264, {0x09, 0xf0}, Kind::kDroppable},                            // delimiter
      {Codec::kH264, {0x06, 0x05}, Kind::kDroppable},                            // SEI
      {Codec::kH264, {0x67, 0x42}, Kind::kOther},                                // SPS
      {Codec::kH264, {0x7c, 0x85, 0x00}, Kind::kKey},                            // FU-A start of an IDR
      {Codec::kH264, {0x7c, 0x41, 0x00}, Kind::kDroppable},                      // FU-A end of a P slice
      {Codec::kH264, {0x78, 0x00, 0x01, 0x67, 0x00, 0x01, 0x68}, Kind::kOther},  // STAP-A SPS, PPS
      {Codec::kH264, {0x78, 0x00, 0x01, 0x09, 0x00, 0x01, 0x41}, Kind::kDroppable},
      {Codec::kH264, {0x78, 0x00, 0x01, 0x67, 0x00, 0x01, 0x65}, Kind::kKey},
      {Codec::kH264, {0x78, 0x00, 0x09, 0x67}, Kind::kOther},  // a unit running past the end
      {Codec::kH264, {}, Kind::kOther},
      {Codec::kH265, {0x26, 0x01, 0xaf}, Kind::kKey},              // IDR_W_RADL
      {Codec::kH265, {0x2a, 0x01, 0xaf}, Kind::kStart},            // CRA
      {Codec::kH265, {0x02, 0x01, 0xd0}, Kind::kDroppable},        // TRAIL_R
      {Codec::kH265, {0x4e, 0x01, 0x05}, Kind::kDroppable},        // prefix SEI
      {Codec::kH265, {0x42, 0x01, 0x01}, Kind::kOther},            // SPS
      {Codec::kH265, {0x62, 0x01, 0x93, 0x00}, Kind::kKey},        // FU start of an IDR_W_RADL
      {Codec::kH265, {0x62, 0x01, 0x41, 0x00}, Kind::kDroppable},  // FU end of a TRAIL_R
      {Codec::kH265, {0x60, 0x01, 0x00, 0x02, 0x40, 0x01, 0x00, 0x02, 0x42, 0x01}, Kind::kOther},  // AP VPS, SPS
      {Codec::kH265, {0x60, 0x01, 0x00, 0x02, 0x02, 0x01}, Kind::kDroppable},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_EQ(FrameThinner::Classify(cases[i].codec, cases[i].payload), cases[i].want) << "case " << i;
  }
}

}  // namespace
}  // namespace brisol::rtsp
