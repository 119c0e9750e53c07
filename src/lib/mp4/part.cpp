/*
 * Collects samples per track and turns them into one movie fragment followed by its media data.
 * Adding a sample grows a track's sample list and its payload buffer together; MarshalHeader then
 * computes every size before writing the boxes, and Write sends that header and the payload
 * buffers to the file without joining them. Tracks without samples are skipped in each of these
 * passes, which must agree or the data offsets would point at the wrong bytes.
 */
#include "lib/mp4/part.h"

#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "lib/mp4/box_writer.h"

namespace brisol::mp4 {

void PartTrack::Add(const PartSample& sample, std::span<const uint8_t> payload) {
  PartSample s = sample;
  // The size comes from the payload itself; whatever the caller put in Size is overwritten.
  s.Size = static_cast<uint32_t>(payload.size());
  Samples.push_back(s);
  Payload.insert(Payload.end(), payload.begin(), payload.end());
}

void PartTrack::AddBuilt(PartSample sample, size_t payload_start) {
  // Everything appended since `payload_start` counts as this sample, so call this before building
  // the next one.
  sample.Size = static_cast<uint32_t>(Payload.size() - payload_start);
  Samples.push_back(sample);
}

void PartTrack::Clear() {
  Samples.clear();
  Payload.clear();
}

bool Part::Empty() const {
  for (const auto& t : Tracks) {
    if (!t.Samples.empty()) return false;
  }
  return true;
}

void Part::Clear() {
  for (auto& t : Tracks) t.Clear();
}

namespace {

constexpr uint32_t kTrunDataOffset = 0x000001;
constexpr uint32_t kTrunDurations = 0x000100;
constexpr uint32_t kTrunSizes = 0x000200;
constexpr uint32_t kTrunFlags = 0x000400;
constexpr uint32_t kTrunCompositionOffsets = 0x000800;
constexpr uint32_t kTfhdDefaultBaseIsMoof = 0x020000;
constexpr uint32_t kSampleIsNonSync = 0x00010000;

// The flags hold for the whole run: one non-sync sample or one non-zero offset adds that field to
// every sample of the track.
uint32_t TrunFlags(const PartTrack& t) {
  uint32_t flags = kTrunDataOffset | kTrunDurations | kTrunSizes;
  for (const auto& s : t.Samples) {
    if (s.IsNonSyncSample) flags |= kTrunFlags;
    if (s.PTSOffset != 0) flags |= kTrunCompositionOffsets;
  }
  return flags;
}

// Must match byte for byte what MarshalHeader writes for the track. Three samples with flags but
// no composition offsets take 12 bytes each, so 64 + 36 = 100.
size_t TrafSize(const PartTrack& t, uint32_t flags) {
  size_t per_sample = 8 + ((flags & kTrunFlags) ? 4 : 0) + ((flags & kTrunCompositionOffsets) ? 4 : 0);
  return 8 + 16 + 20 + 20 + t.Samples.size() * per_sample;  // traf, tfhd, tfdt, trun
}

}  // namespace

Status Part::MarshalHeader(std::vector<uint8_t>& out) const {
  // Sizes first, so that every data offset is known when its run is written.
  uint64_t payload_total = 0;
  uint64_t moof_size = 8 + 16;  // moof, mfhd
  for (const auto& t : Tracks) {
    if (t.Samples.empty()) continue;
    payload_total += t.Payload.size();
    moof_size += TrafSize(t, TrunFlags(t));
  }
  bool large = payload_total + 8 > std::numeric_limits<uint32_t>::max();
  uint64_t mdat_header = large ? 16 : 8;
  // The run's data offset is a signed 32-bit field, so the whole fragment is kept within that
  // range.
  if (moof_size + mdat_header + payload_total > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    return Unexpected(Error("fragment too large"));
  }

  BoxWriter w(out);
  size_t moof = w.Begin("moof");
  size_t mfhd = w.BeginFull("mfhd", 0, 0);
  w.U32(SequenceNumber);
  w.End(mfhd);
  // Offsets count from the first byte of moof, as the tfhd flag says. With one 100-byte traf, moof
  // is 124 bytes and the first payload starts at 124 + 8 = 132; the next track's follows after
  // that payload.
  uint64_t data_offset = moof_size + mdat_header;
  for (const auto& t : Tracks) {
    if (t.Samples.empty()) continue;
    uint32_t flags = TrunFlags(t);
    size_t traf = w.Begin("traf");
    size_t tfhd = w.BeginFull("tfhd", 0, kTfhdDefaultBaseIsMoof);
    w.U32(t.ID);
    w.End(tfhd);
    size_t tfdt = w.BeginFull("tfdt", 1, 0);
    w.U64(t.BaseTime);
    w.End(tfdt);
    // Version 1 makes the composition offsets signed, which a negative PTSOffset needs.
    size_t trun = w.BeginFull("trun", 1, flags);
    w.U32(static_cast<uint32_t>(t.Samples.size()));
    w.U32(static_cast<uint32_t>(data_offset));
    for (const auto& s : t.Samples) {
      w.U32(s.Duration);
      w.U32(s.Size);
      if (flags & kTrunFlags) w.U32(s.IsNonSyncSample ? kSampleIsNonSync : 0);
      if (flags & kTrunCompositionOffsets) w.I32(s.PTSOffset);
    }
    w.End(trun);
    w.End(traf);
    data_offset += t.Payload.size();
  }
  w.End(moof);
  if (large) {
    w.U32(1);
    w.FourCC("mdat");
    w.U64(payload_total + 16);
  } else {
    w.U32(static_cast<uint32_t>(payload_total + 8));
    w.FourCC("mdat");
  }
  return Ok();
}

Status Part::Write(int fd, std::vector<uint8_t>& scratch) const {
  scratch.clear();
  if (auto st = MarshalHeader(scratch); !st) return st;
  iovec small[8];
  std::vector<iovec> big;
  iovec* iov = small;
  size_t n = 0;
  size_t wanted = 1;
  for (const auto& t : Tracks) wanted += (!t.Samples.empty() && !t.Payload.empty()) ? 1 : 0;
  // The header and up to seven payloads fit the array on the stack; only more tracks cost an
  // allocation.
  if (wanted > std::size(small)) {
    big.resize(wanted);
    iov = big.data();
  }
  iov[n++] = {scratch.data(), scratch.size()};
  for (const auto& t : Tracks) {
    if (t.Samples.empty() || t.Payload.empty()) continue;
    iov[n++] = {const_cast<uint8_t*>(t.Payload.data()), t.Payload.size()};
  }
  // writev may write less than asked (a signal, a full disk); continue
  // where it stopped so the fragment is never cut.
  size_t first = 0;
  while (first < n) {
    int count = static_cast<int>(std::min<size_t>(n - first, IOV_MAX));
    ssize_t written = ::writev(fd, iov + first, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return Unexpected(Errorf("write: {}", std::strerror(errno)));
    }
    if (written == 0) return Unexpected(Error("write: no progress"));
    auto left = static_cast<size_t>(written);
    // Steps over the buffers written in full, then trims the one cut short. If 500 bytes of a
    // 132-byte header and a 1000-byte payload went out, the header is done and the payload resumes
    // at byte 368 with 632 left.
    while (first < n && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < n) {
      iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return Ok();
}

}  // namespace brisol::mp4
