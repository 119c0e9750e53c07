// The one PNG form our icons take (8-bit RGBA, not interlaced), decoded into
// the protocol's ARGB32 pixmap with zlib; anything else is refused.
#include <zlib.h>

#include <cstdlib>

#include "lib/sni/status_item.h"

namespace brisol::sni {

namespace {

constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
// Bounds the inflated buffer: at 1024x1024 the rows take 1024 * (1024 * 4 + 1) = 4,195,328 bytes.
constexpr uint32_t kMaxSide = 1024;
constexpr size_t kBytesPerPixel = 4;

// Big-endian, read byte by byte so that `at` needs no alignment; the caller must make sure that
// four bytes exist there. 00 00 01 00 gives 256.
uint32_t ReadU32(std::string_view s, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// What a row filter predicts a byte from its left, upper and upper-left
// neighbours (0 for filter 0, "none").
int Predicted(uint8_t filter, int left, int up, int up_left) {
  switch (filter) {
    case 1:
      return left;
    case 2:
      return up;
    case 3:
      return (left + up) / 2;
    case 4: {
      // Picks the neighbour closest to left + up - up_left, ties going to left, then up. For 10,
      // 20 and 12 the estimate is 18 and the distances are 8, 2 and 6, so 20 is returned.
      const int p = left + up - up_left;
      const int pa = std::abs(p - left), pb = std::abs(p - up), pc = std::abs(p - up_left);
      if (pa <= pb && pa <= pc) return left;
      return pb <= pc ? up : up_left;
    }
    default:
      return 0;
  }
}

// Undoes the per-row filters in place; `rows` holds each row's filter byte
// followed by its pixels.
Status Unfilter(std::vector<uint8_t>& rows, uint32_t width, uint32_t height) {
  const size_t stride = size_t{width} * kBytesPerPixel;
  // Rows must go top to bottom and bytes left to right, because each prediction uses bytes that
  // are already restored.
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = rows.data() + y * (stride + 1);
    const uint8_t filter = row[0];
    if (filter > 4) return Unexpected(Errorf("PNG row {} has the unknown filter {}", y, filter));
    uint8_t* cur = row + 1;
    // The extra 1 steps over the filter byte, to land on the same column one row up.
    const uint8_t* prev = y > 0 ? cur - (stride + 1) : nullptr;
    for (size_t i = 0; i < stride; ++i) {
      const int left = i >= kBytesPerPixel ? cur[i - kBytesPerPixel] : 0;
      const int up = prev != nullptr ? prev[i] : 0;
      const int up_left = prev != nullptr && i >= kBytesPerPixel ? prev[i - kBytesPerPixel] : 0;
      // The cast keeps the sum modulo 256: 250 + 10 becomes 4.
      cur[i] = static_cast<uint8_t>(cur[i] + Predicted(filter, left, up, up_left));
    }
  }
  return Ok();
}

}  // namespace

Result<Pixmap> PixmapFromPNG(std::string_view png) {
  if (!png.starts_with(kSignature)) return Unexpected(Errorf("not a PNG file"));
  uint32_t width = 0, height = 0;
  std::string compressed;
  bool ended = false;
  // A chunk is length, type, data and checksum, so at least 4 + 4 + 0 + 4 = 12 bytes. `at` never
  // passes the end of the file, so the subtractions cannot wrap, and a huge length cannot overflow
  // the comparison. Other chunk types are checked and skipped; running out before IEND is an
  // error.
  for (size_t at = kSignature.size(); !ended;) {
    if (png.size() - at < 12) return Unexpected(Errorf("PNG file cut short"));
    const uint32_t length = ReadU32(png, at);
    if (length > png.size() - at - 12) return Unexpected(Errorf("PNG file cut short"));
    const std::string_view type = png.substr(at + 4, 4);
    const std::string_view data = png.substr(at + 8, length);
    // The checksum covers the type and the data but not the length field, hence at + 4 and length
    // + 4.
    const uint32_t crc = static_cast<uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(png.data() + at + 4), static_cast<uInt>(length + 4)));
    if (crc != ReadU32(png, at + 8 + length)) return Unexpected(Errorf("PNG chunk {} has a wrong checksum", type));
    at += 12 + length;
    if (type == "IHDR") {
      if (length != 13) return Unexpected(Errorf("PNG header of {} bytes", length));
      width = ReadU32(data, 0);
      height = ReadU32(data, 4);
      const auto depth = static_cast<uint8_t>(data[8]), colour = static_cast<uint8_t>(data[9]),
                 interlace = static_cast<uint8_t>(data[12]);
      if (depth != 8 || colour != 6 || interlace != 0) {
        return Unexpected(Errorf("PNG of depth {}, colour type {}, interlace {}: only 8-bit RGBA without interlace",
                                 depth, colour, interlace));
      }
      if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) {
        return Unexpected(Errorf("PNG of {}x{} pixels", width, height));
      }
    } else if (type == "IDAT") {
      // The pixel data may be split over several chunks that form one zlib stream, so they are
      // joined before inflating.
      compressed.append(data);
    } else if (type == "IEND") {
      ended = true;
    }
  }
  if (width == 0) return Unexpected(Errorf("PNG file without a header"));

  const size_t stride = size_t{width} * kBytesPerPixel;
  std::vector<uint8_t> rows(size_t{height} * (stride + 1));
  // Goes in as the room in `rows` and comes back as the bytes written. Too much data makes
  // uncompress fail and too little leaves this short, so both are refused.
  uLongf produced = rows.size();
  const int rc = ::uncompress(rows.data(), &produced, reinterpret_cast<const Bytef*>(compressed.data()),
                              static_cast<uLong>(compressed.size()));
  if (rc != Z_OK || produced != rows.size()) {
    return Unexpected(Errorf("PNG pixel data does not inflate to {}x{} pixels (zlib {})", width, height, rc));
  }
  if (auto st = Unfilter(rows, width, height); !st) return Unexpected(st.error());

  Pixmap out{.width = static_cast<int32_t>(width), .height = static_cast<int32_t>(height)};
  out.argb.reserve(size_t{width} * height * kBytesPerPixel);
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* px = rows.data() + y * (stride + 1) + 1;
    for (uint32_t x = 0; x < width; ++x, px += kBytesPerPixel) {
      // Alpha moves to the front: RGBA 10, 20, 30, 255 becomes 255, 10, 20, 30.
      out.argb.insert(out.argb.end(), {px[3], px[0], px[1], px[2]});
    }
  }
  return out;
}

}  // namespace brisol::sni
