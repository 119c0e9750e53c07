// A big-endian bit reader and writer for the few bit-packed headers that
// transport needs (AudioSpecificConfig, StreamMuxConfig, VP9 descriptors).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace brisol::rtp {

// Thread: its caller's, for one parse.
class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> data) : data_(data) {}
  // None when fewer than `n` bits remain (n <= 32).
  std::optional<uint32_t> Read(int n) {
    if (n < 0 || n > 32 || pos_ + static_cast<size_t>(n) > data_.size() * 8) return std::nullopt;
    uint32_t v = 0;
    for (int i = 0; i < n; i++, pos_++) {
      v = (v << 1) | ((data_[pos_ / 8] >> (7 - pos_ % 8)) & 1);
    }
    return v;
  }
  size_t Position() const { return pos_; }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Thread: its caller's, for one payload.
class BitWriter {
 public:
  void Write(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; i--, pos_++) {
      if (pos_ % 8 == 0) out_.push_back(0);
      if ((v >> i) & 1) out_.back() |= static_cast<uint8_t>(0x80 >> (pos_ % 8));
    }
  }
  std::vector<uint8_t> Take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
  size_t pos_ = 0;
};

}  // namespace brisol::rtp
