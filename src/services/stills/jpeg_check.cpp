/*
 * Checks JPEG data with libjpeg and judges whether a picture is uniform grey. Both decoding
 * functions install the same error hooks: a fatal decoder error jumps back to their setjmp, which
 * frees the decoder and returns the message as an error. The grey test works on plain RGB rows, in
 * one pass for luma and the row and column maxima and a second over the box these give.
 */
#include "services/stills/jpeg_check.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>
// clang-format off: jpeglib.h needs the standard headers first.
#include <jpeglib.h>
// clang-format on

namespace brisol::services {

namespace {

// `mgr` has to stay the first member: libjpeg hands back a pointer to it, which OnJpegError casts
// to the whole struct.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
};

// libjpeg requires that error_exit does not return, and its default ends the process. The message
// is formatted before the jump, while the decoder's state is still there.
void OnJpegError(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Keeps libjpeg's warnings (a truncated file and the like) out of standard
// error.
void Quiet(j_common_ptr, int) {}

// The 8-bit luma of an 8-bit RGB pixel, computed on 16-bit channel values
// with the BT.601 weights.
inline uint32_t Luma(uint8_t r, uint8_t g, uint8_t b) {
  // The weights add up to 65536, so a grey pixel keeps its value: 128, 128, 128 gives 128. White
  // reaches 4294934528 before the shift, which still fits in 32 bits.
  return (19595u * (r * 257u) + 38470u * (g * 257u) + 7471u * (b * 257u) + 32768u) >> 24;
}

}  // namespace

Status CheckJPEGHeader(std::string_view bytes) {
  jpeg_decompress_struct cinfo{};
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = OnJpegError;
  err.mgr.emit_message = Quiet;
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    return Unexpected(Error(err.message));
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  // Reads no pixel data, so damage after the header is not noticed. TRUE makes a file that holds
  // only tables an error.
  jpeg_read_header(&cinfo, TRUE);
  jpeg_destroy_decompress(&cinfo);
  return Ok();
}

bool IsGrayRGB(const uint8_t* rgb, int width, int height) {
  if (width <= 0 || height <= 0) return false;
  std::vector<uint8_t> luma(static_cast<size_t>(width) * height);
  std::vector<uint8_t> row_max(height, 0), col_max(width, 0);
  for (int y = 0; y < height; ++y) {
    const uint8_t* p = rgb + static_cast<size_t>(y) * width * 3;
    uint8_t* l = luma.data() + static_cast<size_t>(y) * width;
    uint8_t rmax = 0;
    for (int x = 0; x < width; ++x, p += 3) {
      const auto v = static_cast<uint8_t>(Luma(p[0], p[1], p[2]));
      l[x] = v;
      if (v > rmax) rmax = v;
      if (v > col_max[x]) col_max[x] = v;
    }
    row_max[y] = rmax;
  }
  int top = -1, bottom = -1, left = -1, right = -1;
  for (int y = 0; y < height; ++y) {
    if (row_max[y] > 32) {
      if (top < 0) top = y;
      bottom = y;
    }
  }
  for (int x = 0; x < width; ++x) {
    if (col_max[x] > 32) {
      if (left < 0) left = x;
      right = x;
    }
  }
  if (top < 0 || left < 0) return false;
  int64_t k = 0, f = 0;
  for (int y = top; y <= bottom; ++y) {
    const uint8_t* l = luma.data() + static_cast<size_t>(y) * width;
    for (int x = left; x <= right; ++x) {
      ++k;
      // Dark pixels inside the box count in k too. Of 100 pixels, 95 in range pass (9500 >= 9500)
      // and 94 do not.
      if (l[x] >= 112 && l[x] <= 144) ++f;
    }
  }
  // f >= 0.95 k, in integers.
  return k > 0 && f * 100 >= k * 95;
}

Result<bool> IsGrayFrame(const std::string& path) {
  std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rbe"), &std::fclose);
  if (!file) return Unexpected(Errorf("open thumbnail: open {}: {}", path, std::strerror(errno)));
  jpeg_decompress_struct cinfo{};
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = OnJpegError;
  err.mgr.emit_message = Quiet;
  // Declared before the setjmp, so that a jump out of the decoder skips no destructor.
  std::vector<uint8_t> rgb;
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    return Unexpected(Errorf("decode thumbnail: {}", err.message));
  }
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, file.get());
  jpeg_read_header(&cinfo, TRUE);
  // Makes a greyscale file come out as 3 bytes a pixel too, which the buffer size and the row
  // offsets below rely on.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  const int width = static_cast<int>(cinfo.output_width);
  const int height = static_cast<int>(cinfo.output_height);
  rgb.resize(static_cast<size_t>(width) * height * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = rgb.data() + static_cast<size_t>(cinfo.output_scanline) * width * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return IsGrayRGB(rgb.data(), width, height);
}

}  // namespace brisol::services
