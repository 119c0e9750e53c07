#include "framecapture/frame.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <system_error>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace brisol::framecapture {
namespace {

// Creates `dir` and its missing parents with permissions 0755 (before the
// umask); existing folders are left as they are.
Status MakeDirs(const std::string& dir) {
  std::string prefix;
  std::filesystem::path p(dir);
  for (const auto& part : p) {
    prefix = prefix.empty() ? part.string() : (std::filesystem::path(prefix) / part).string();
    if (part == "/" || part.empty()) continue;
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      return Unexpected(Errorf("failed to create directory: mkdir {}: {}", prefix, std::strerror(errno)));
    }
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    return Unexpected(Errorf("failed to create directory: mkdir {}: not a directory", dir));
  }
  return Ok();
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
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Unexpected(Errorf("failed to create file {}: {}", path, std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  std::vector<uint8_t> jpeg;
  if (Width <= 0 || Height <= 0) return Unexpected(Errorf("failed to encode JPEG: invalid size {}x{}", Width, Height));
  try {
    cv::Mat grey(Height, Width, CV_8UC1, const_cast<uint8_t*>(Pixels.data()));
    if (!cv::imencode(".jpg", grey, jpeg, {cv::IMWRITE_JPEG_QUALITY, 90})) {
      return Unexpected(Error("failed to encode JPEG: encoder refused the image"));
    }
  } catch (const cv::Exception& e) {
    return Unexpected(Errorf("failed to encode JPEG: {}", e.err));
  }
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
