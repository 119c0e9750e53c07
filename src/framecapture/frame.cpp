#include "framecapture/frame.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

// clang-format off: jpeglib.h needs the standard headers first.
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <csetjmp>
#include <cstdlib>

namespace brisol::framecapture {
namespace {

// Creates `dir` and its missing parents for the owner alone; existing
// folders are left as they are.
Status MakeDirs(const std::string& dir) {
  std::string prefix;
  std::filesystem::path p(dir);
  for (const auto& part : p) {
    prefix = prefix.empty() ? part.string() : (std::filesystem::path(prefix) / part).string();
    if (part == "/" || part.empty()) continue;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return Unexpected(Errorf("failed to create directory: mkdir {}: {}", prefix, std::strerror(errno)));
    }
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    return Unexpected(Errorf("failed to create directory: mkdir {}: not a directory", dir));
  }
  return Ok();
}

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void OnJpegError(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// The encoder's state; it lives outside EncodeGreyJpeg so that nothing the
// error path reads is held in a register across the long jump.
struct JpegJob {
  jpeg_compress_struct cinfo{};
  JpegError err{};
  unsigned char* mem = nullptr;
  unsigned long mem_size = 0;  // libjpeg's type
};

// Encodes 8-bit grey pixels as a baseline JPEG. No C++ object with a
// destructor lives between setjmp and the long jump of an encoder error.
bool EncodeGreyJpeg(JpegJob& job, const uint8_t* pixels, int width, int height, int quality) {
  job.cinfo.err = jpeg_std_error(&job.err.mgr);
  job.err.mgr.error_exit = OnJpegError;
  if (setjmp(job.err.jump) != 0) return false;
  jpeg_create_compress(&job.cinfo);
  jpeg_mem_dest(&job.cinfo, &job.mem, &job.mem_size);
  job.cinfo.image_width = static_cast<JDIMENSION>(width);
  job.cinfo.image_height = static_cast<JDIMENSION>(height);
  job.cinfo.input_components = 1;
  job.cinfo.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&job.cinfo);
  jpeg_set_quality(&job.cinfo, quality, TRUE);
  jpeg_start_compress(&job.cinfo, TRUE);
  while (job.cinfo.next_scanline < job.cinfo.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(pixels) + static_cast<size_t>(job.cinfo.next_scanline) * width;
    jpeg_write_scanlines(&job.cinfo, &row, 1);
  }
  jpeg_finish_compress(&job.cinfo);
  return true;
}

}  // namespace

Status Frame::SaveToFile(const std::string& dir, const std::string& file_name) const {
  if (auto made = MakeDirs(dir); !made) return made;
  const auto expected = static_cast<size_t>(std::max(Width, 0)) * static_cast<size_t>(std::max(Height, 0));
  if (Pixels.size() < expected) {
    return Unexpected(Errorf("insufficient pixel data: got {} bytes, expected {} bytes for {}x{} frame", Pixels.size(),
                             expected, Width, Height));
  }
  std::string path = (std::filesystem::path(dir) / file_name).string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Unexpected(Errorf("failed to create file {}: {}", path, std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  if (Width <= 0 || Height <= 0) return Unexpected(Errorf("failed to encode JPEG: invalid size {}x{}", Width, Height));
  JpegJob job;
  const bool encoded = EncodeGreyJpeg(job, Pixels.data(), Width, Height, 90);
  jpeg_destroy_compress(&job.cinfo);
  std::vector<uint8_t> jpeg;
  if (encoded) jpeg.assign(job.mem, job.mem + job.mem_size);
  std::free(job.mem);
  if (!encoded) return Unexpected(Errorf("failed to encode JPEG: {}", static_cast<const char*>(job.err.message)));
  size_t written = 0;
  while (written < jpeg.size()) {
    ssize_t n = ::write(fd, jpeg.data() + written, jpeg.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Unexpected(Errorf("failed to encode JPEG: {}", std::strerror(errno)));
    written += static_cast<size_t>(n);
  }
  return Ok();
}

}  // namespace brisol::framecapture
