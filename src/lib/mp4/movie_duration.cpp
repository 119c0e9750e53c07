/*
 * Overwrites just the duration field of an existing movie header, found by walking from the start
 * of the file: the size of ftyp gives the offset of moov, whose first child must be mvhd. Reads
 * and writes go through helpers that repeat pread or pwrite until the full count is done. The
 * checks all come before the single write, so a failed check leaves the file untouched.
 */
#include "lib/mp4/movie_duration.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brisol::mp4 {
namespace {

uint32_t BE32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

Status ReadAt(int fd, uint8_t* buf, size_t n, off_t at) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, buf + done, n - done, at + static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Unexpected(Errorf("read: {}", std::strerror(errno)));
    if (r == 0) return Unexpected(Error("unexpected end of file"));
    done += static_cast<size_t>(r);
  }
  return Ok();
}

Status WriteAt(int fd, const uint8_t* buf, size_t n, off_t at) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pwrite(fd, buf + done, n - done, at + static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return Unexpected(Errorf("write: {}", r < 0 ? std::strerror(errno) : "no progress"));
    done += static_cast<size_t>(r);
  }
  return Ok();
}

}  // namespace

Status PatchMovieDuration(int fd, std::chrono::nanoseconds duration) {
  uint8_t head[8];
  if (!ReadAt(fd, head, 8, 0) || std::memcmp(head + 4, "ftyp", 4) != 0) {
    return Unexpected(Error("ftyp box not found"));
  }
  off_t moov = BE32(head);
  if (!ReadAt(fd, head, 8, moov) || std::memcmp(head + 4, "moov", 4) != 0) {
    return Unexpected(Error("moov box not found"));
  }
  // mvhd: header, version and flags, then the times; version 1 has 64-bit
  // times and duration.
  off_t mvhd = moov + 8;
  uint8_t box[32];
  if (auto st = ReadAt(fd, box, sizeof box, mvhd); !st) return st;
  if (std::memcmp(box + 4, "mvhd", 4) != 0) return Unexpected(Error("mvhd box not found"));
  bool v1 = box[8] == 1;
  // Version 1 widens the two times ahead of the scale from 4 to 8 bytes each, which moves the
  // scale from 20 to 28 and the duration from 24 to 32.
  uint32_t time_scale = BE32(box + (v1 ? 28 : 20));
  uint64_t ns = duration.count() < 0 ? 0 : static_cast<uint64_t>(duration.count());
  // Whole seconds and the remainder are scaled apart, because ns * time_scale could overflow 64
  // bits. At scale 1000, 1.5 s gives 1000 + 500 = 1500.
  uint64_t ticks = ns / 1000000000 * time_scale + ns % 1000000000 * time_scale / 1000000000;
  uint8_t out[8];
  if (v1) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(ticks >> (56 - 8 * i));
    return WriteAt(fd, out, 8, mvhd + 32);
  }
  // Saturates in the 32-bit field, where wrapping would leave a far too short duration.
  uint32_t t32 = ticks > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(ticks);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(t32 >> (24 - 8 * i));
  return WriteAt(fd, out, 4, mvhd + 24);
}

}  // namespace brisol::mp4
