/*
 * Reads and writes bit fields, highest bit first. A read past the end sets failed_ and yields 0,
 * and later reads fail too, so callers can read several fields and check once.
 */
#include "lib/codecs/bits.h"

namespace brisol::codecs {

uint32_t BitReader::Bits(int n) { return static_cast<uint32_t>(Bits64(n)); }

uint64_t BitReader::Bits64(int n) {
  if (n <= 0) return 0;
  if (failed_ || n > 64 || static_cast<size_t>(n) > data_.size() * 8 - pos_) {
    failed_ = true;
    return 0;
  }
  uint64_t v = 0;
  while (n > 0) {
    size_t byte = pos_ / 8;
    int bit = static_cast<int>(pos_ % 8);
    int take = std::min(8 - bit, n);
    // Takes what the current byte still offers: 7 bits from position 5 come as 3, then 4.
    uint32_t chunk = (data_[byte] >> (8 - bit - take)) & ((1u << take) - 1);
    v = (v << take) | chunk;
    pos_ += static_cast<size_t>(take);
    n -= take;
  }
  return v;
}

uint32_t BitReader::Golomb() {
  int zeros = 0;
  while (!Flag()) {
    if (failed_) return 0;
    // At most 31 zeros keep the result within 32 bits. 00110 gives 3 + 2 = 5.
    if (++zeros > 31) {
      failed_ = true;
      return 0;
    }
  }
  uint64_t v = (uint64_t{1} << zeros) - 1 + Bits64(zeros);
  return failed_ ? 0 : static_cast<uint32_t>(v);
}

int32_t BitReader::SignedGolomb() {
  uint32_t k = Golomb();
  // k = 1, 2, 3, 4 ... maps to 1, -1, 2, -2 ...
  int64_t v = (k % 2 == 1) ? (int64_t{k} + 1) / 2 : -(int64_t{k} / 2);
  return static_cast<int32_t>(v);
}

void BitReader::Skip(size_t n) {
  if (failed_ || n > data_.size() * 8 - pos_) {
    failed_ = true;
    return;
  }
  pos_ += n;
}

void BitReader::AlignToByte() {
  if (pos_ % 8 != 0) Skip(8 - pos_ % 8);
}

Status BitReader::Check() const {
  if (failed_) return Unexpected(Error("not enough bits"));
  return brisol::Ok();
}

void BitWriter::Bits(uint32_t v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    if (used_ == 8) {
      out_.push_back(0);
      used_ = 0;
    }
    if ((v >> i) & 1) out_.back() |= static_cast<uint8_t>(0x80 >> used_);
    ++used_;
  }
}

// Marks the current byte as full, so the next bit written starts a new one; the unused bits stay
// 0.
void BitWriter::AlignToByte() { used_ = 8; }

}  // namespace brisol::codecs
