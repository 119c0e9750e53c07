// Big-endian box writing into a caller-owned buffer, so that one buffer is
// reused for every initialisation and fragment of a recording.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace brisol::mp4 {

// Thread: its caller's, for one buffer.
class BoxWriter {
 public:
  // Appends to `out`.
  explicit BoxWriter(std::vector<uint8_t>& out) : out_(out) {}

  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) { Put(v, 2); }
  void U24(uint32_t v) { Put(v, 3); }
  void U32(uint32_t v) { Put(v, 4); }
  void U64(uint64_t v) { Put(v, 8); }
  void I16(int16_t v) { U16(static_cast<uint16_t>(v)); }
  void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
  void FourCC(std::string_view t) { Raw(t.data(), 4); }
  void Bytes(std::span<const uint8_t> b) { Raw(b.data(), b.size()); }
  void Zeros(size_t n) { out_.resize(out_.size() + n, 0); }

  // Starts a box; its size is filled in by End with the returned position.
  size_t Begin(std::string_view type) {
    size_t pos = out_.size();
    U32(0);
    FourCC(type);
    return pos;
  }
  size_t BeginFull(std::string_view type, uint8_t version, uint32_t flags) {
    size_t pos = Begin(type);
    U8(version);
    U24(flags);
    return pos;
  }
  void End(size_t pos) { PatchU32(pos, static_cast<uint32_t>(out_.size() - pos)); }

  void PatchU32(size_t pos, uint32_t v) {
    out_[pos] = static_cast<uint8_t>(v >> 24);
    out_[pos + 1] = static_cast<uint8_t>(v >> 16);
    out_[pos + 2] = static_cast<uint8_t>(v >> 8);
    out_[pos + 3] = static_cast<uint8_t>(v);
  }
  size_t Position() const { return out_.size(); }

 private:
  void Put(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void Raw(const void* p, size_t n) {
    if (n == 0) return;
    size_t pos = out_.size();
    out_.resize(pos + n);
    std::memcpy(out_.data() + pos, p, n);
  }

  std::vector<uint8_t>& out_;
};

}  // namespace brisol::mp4
