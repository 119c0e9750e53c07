/*
 * Checks the bit-level reader against the writer and against truncated data, then the byte-level
 * handling of NAL units: removing emulation prevention bytes, splitting at start codes and joining
 * with length prefixes. A failed read leaves the reader failed, so a parser can make many reads
 * and test the outcome once at the end.
 */
#include <gtest/gtest.h>

#include "lib/codecs/bits.h"
#include "lib/codecs/nalu.h"

namespace brisol::codecs {
namespace {

// Keeps the low eight bits of each int.
std::vector<uint8_t> V(std::initializer_list<int> bytes) {
  std::vector<uint8_t> v;
  for (int b : bytes) v.push_back(static_cast<uint8_t>(b));
  return v;
}

TEST(BitReader, FieldsAndExpGolomb) {
  // ue 0, 1, 2, 3, 4, 7 as the writer puts them (2 and 3 read back as se
  // -1 and 2), then a 32-bit field.
  std::vector<uint8_t> data;
  BitWriter bw(data);
  bw.Bits(0b1, 1);        // ue 0
  bw.Bits(0b010, 3);      // ue 1
  bw.Bits(0b011, 3);      // ue 2
  bw.Bits(0b00100, 5);    // ue 3
  bw.Bits(0b00101, 5);    // ue 4
  bw.Bits(0b0001000, 7);  // ue 7
  // The codes above fill exactly 24 bits, so this field starts on a byte boundary.
  bw.Bits(0xABCDEF01, 32);
  BitReader br(data);
  EXPECT_EQ(br.Golomb(), 0u);
  EXPECT_EQ(br.Golomb(), 1u);
  // Signed codes alternate in sign: ue k is (k + 1) / 2 when k is odd and -k / 2 when it is even.
  EXPECT_EQ(br.SignedGolomb(), -1);
  EXPECT_EQ(br.SignedGolomb(), 2);
  EXPECT_EQ(br.Golomb(), 4u);
  EXPECT_EQ(br.Golomb(), 7u);
  EXPECT_EQ(br.Bits(32), 0xABCDEF01u);
  EXPECT_TRUE(br.Ok());
}

TEST(BitReader, NeverReadsPastTheEnd) {
  auto data = V({0xFF, 0x00});
  BitReader br(data);
  EXPECT_EQ(br.Bits(12), 0xFF0u);
  EXPECT_EQ(br.Bits(5), 0u);  // only 4 left
  EXPECT_FALSE(br.Ok());
  EXPECT_EQ(br.Bits(1), 0u);  // stays failed
  EXPECT_EQ(br.Check().error().Message(), "not enough bits");

  // An exp-Golomb code of only zeros, and one longer than 32 bits.
  auto zeros = V({0, 0});
  BitReader z(zeros);
  z.Golomb();
  EXPECT_FALSE(z.Ok());
  // 32 zeros, the marker bit and 39 more bits: the data suffices for the 32-bit suffix, so it is
  // the code's length that must fail.
  auto long_code = V({0, 0, 0, 0, 0x80, 0, 0, 0, 0});
  BitReader l(long_code);
  l.Golomb();
  EXPECT_FALSE(l.Ok());
  BitReader skip(data);
  skip.Skip(17);
  EXPECT_FALSE(skip.Ok());
}

TEST(NALU, EmulationPreventionRemoval) {
  struct Case {
    std::vector<uint8_t> in, want;
  } cases[] = {
      {V({0x00, 0x00, 0x03, 0x01}), V({0x00, 0x00, 0x01})},
      {V({0x00, 0x00, 0x03, 0x00, 0x00, 0x03}), V({0x00, 0x00, 0x00, 0x00})},
      {V({0x00, 0x03, 0x01}), V({0x00, 0x03, 0x01})},        // one zero only
      {V({0x00, 0x00, 0x00, 0x03}), V({0x00, 0x00, 0x00})},  // after three zeros
      {V({0x12, 0x00, 0x00, 0x03, 0x00, 0x03}), V({0x12, 0x00, 0x00, 0x00, 0x03})},
  };
  std::vector<uint8_t> out;
  for (const auto& c : cases) {
    // out is reused between cases, so the call must replace its old contents, not append.
    RemoveEmulationPrevention(c.in, out);
    EXPECT_EQ(out, c.want);
  }
}

TEST(NALU, AnnexBAndLengthPrefixed) {
  auto stream = V({0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB, 0x00, 0, 0, 0, 1, 0x65, 0x01, 0x02, 0, 0, 1});
  auto units = SplitAnnexB(stream);
  // The extra zero after 0xBB belongs to neither unit, and the final start code with nothing
  // behind it adds no empty unit.
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(std::vector<uint8_t>(units[0].begin(), units[0].end()), V({0x67, 0xAA}));
  EXPECT_EQ(std::vector<uint8_t>(units[1].begin(), units[1].end()), V({0x68, 0xBB}));
  EXPECT_EQ(std::vector<uint8_t>(units[2].begin(), units[2].end()), V({0x65, 0x01, 0x02}));
  std::vector<uint8_t> out = V({0xEE});
  AppendAVCC(units, out);
  EXPECT_EQ(out, V({0xEE, 0, 0, 0, 2, 0x67, 0xAA, 0, 0, 0, 2, 0x68, 0xBB, 0, 0, 0, 3, 0x65, 0x01, 0x02}));
  // Three 4-byte lengths plus 2 + 2 + 3 payload bytes; the 0xEE already in out is not counted.
  EXPECT_EQ(AVCCSize(units), 19u);
  EXPECT_TRUE(SplitAnnexB(V({0, 0, 1})).empty());
  EXPECT_TRUE(SplitAnnexB(V({0x12, 0x34})).empty());
}

}  // namespace
}  // namespace brisol::codecs
