// Bit-level reading and writing of codec headers, most significant bit first.
//
// BitReader never reads past its data: a read beyond the end yields zeros and
// marks the reader failed, so a parser checks Ok() once after a group of
// reads instead of after every field. Camera data is untrusted; every parser
// in this library is built on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace brisol::codecs {

using Bytes = std::span<const uint8_t>;

// Thread: its caller's, for one parse.
class BitReader {
 public:
  explicit BitReader(Bytes data) : data_(data) {}

  // Up to 32 bits.
  uint32_t Bits(int n);
  // Up to 64 bits.
  uint64_t Bits64(int n);
  bool Flag() { return Bits(1) != 0; }
  // Exp-Golomb ue(v); values above 2^32 - 2 fail.
  uint32_t Golomb();
  // Exp-Golomb se(v).
  int32_t SignedGolomb();
  void Skip(size_t n);
  void AlignToByte();

  bool Ok() const { return !failed_; }
  size_t Position() const { return pos_; }
  // "not enough bits" when failed.
  Status Check() const;

 private:
  Bytes data_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// Thread: its caller's, for one bit string.
class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}
  // Writes the low n bits of v (n up to 32).
  void Bits(uint32_t v, int n);
  void Flag(bool b) { Bits(b ? 1 : 0, 1); }
  // Pads the last byte with zero bits.
  void AlignToByte();

 private:
  std::vector<uint8_t>& out_;
  int used_ = 8;  // bits used in the last byte; 8 means a new byte is due
};

}  // namespace brisol::codecs
