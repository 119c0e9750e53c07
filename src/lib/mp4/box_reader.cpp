/*
 * Turns a byte buffer into a tree of boxes by recursive descent, checking each size against the
 * bytes left in the parent before slicing. Payloads are views into the caller's buffer, which must
 * outlive the tree. Path lookups walk the tree and return pointers into it. The field readers
 * check a box's length but not its type, so the caller picks the right reader, as the dump does by
 * comparing types first.
 */
#include "lib/mp4/box_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace brisol::mp4 {
namespace {

// Reads n bytes, at most 8, as a big-endian number: 00 00 01 02 gives 258. Nothing is
// bounds-checked here, so callers test the length first.
uint64_t BE(std::span<const uint8_t> d, size_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | d[at + static_cast<size_t>(i)];
  return v;
}

bool IsContainer(std::string_view t) {
  static constexpr std::string_view kContainers[] = {"moov", "trak", "mdia", "minf", "dinf", "stbl",
                                                     "mvex", "moof", "traf", "edts", "udta", "mfra"};
  return std::find(std::begin(kContainers), std::end(kContainers), t) != std::end(kContainers);
}

// Bytes before the child boxes of the boxes that hold both fields and boxes.
size_t ChildrenOffset(std::string_view t) {
  if (t == "stsd" || t == "dref") return 8;  // full box header and entry count
  if (t == "avc1" || t == "hvc1" || t == "av01" || t == "vp09" || t == "mp4v") return 78;
  if (t == "mp4a" || t == "Opus" || t == "ac-3" || t == "ipcm") return 28;
  // Marks a leaf: its payload is kept but not searched for children.
  return SIZE_MAX;
}

// Appends the sibling boxes in data to out. The base is where data starts in the whole buffer, so
// nested boxes and error messages carry absolute offsets. On failure the siblings already read
// stay in out.
Status Read(std::span<const uint8_t> data, uint64_t base, int depth, std::vector<Box>& out) {
  // Tested before the loop, so an empty container uses up a level too: with a max_depth of 1, an
  // empty moov fails.
  if (depth <= 0) return Unexpected(Error("boxes nested too deeply"));
  size_t pos = 0;
  while (pos < data.size()) {
    if (data.size() - pos < 8) return Unexpected(Errorf("truncated box header at offset {}", base + pos));
    uint64_t size = BE(data, pos, 4);
    size_t header = 8;
    // Size 1 says that the real size is the 64-bit number after the type, which makes the header
    // 16 bytes.
    if (size == 1) {
      if (data.size() - pos < 16) return Unexpected(Errorf("truncated box header at offset {}", base + pos));
      size = BE(data, pos + 8, 8);
      header = 16;
    } else if (size == 0) {
      size = data.size() - pos;  // to the end
    }
    // The lower bound keeps pos moving forward, and without it the payload length below would
    // wrap. Comparing with the bytes left, rather than adding size to pos, cannot overflow for a
    // huge 64-bit size.
    if (size < header || size > data.size() - pos) {
      return Unexpected(Errorf("box at offset {} has an invalid size {}", base + pos, size));
    }
    Box b;
    b.Type.assign(reinterpret_cast<const char*>(&data[pos + 4]), 4);
    b.Offset = base + pos;
    b.Size = size;
    b.Payload = data.subspan(pos + header, static_cast<size_t>(size) - header);
    size_t children = IsContainer(b.Type) ? 0 : ChildrenOffset(b.Type);
    // A sample entry shorter than its fixed fields is kept as a leaf instead of failing the read.
    if (children != SIZE_MAX && children <= b.Payload.size()) {
      if (auto st = Read(b.Payload.subspan(children), b.Offset + header + children, depth - 1, b.Children); !st) {
        return st;
      }
    }
    out.push_back(std::move(b));
    pos += static_cast<size_t>(size);
  }
  return Ok();
}

// Matches the first path component among siblings and recurses with the rest. With first_only it
// stops at the first complete match, not at the first matching component: for "trak/mdia", a trak
// without mdia is passed over and the next one is tried.
void Collect(const std::vector<Box>& boxes, std::string_view path, std::vector<const Box*>& out, bool first_only) {
  size_t slash = path.find('/');
  std::string_view head = path.substr(0, slash);
  for (const auto& b : boxes) {
    if (b.Type != head) continue;
    if (slash == std::string_view::npos) {
      out.push_back(&b);
    } else {
      Collect(b.Children, path.substr(slash + 1), out, first_only);
    }
    if (first_only && !out.empty()) return;
  }
}

Error Short(std::string_view type) { return Error(fmt::format("{} box too short", type)); }

}  // namespace

// The pointer refers into Children, so it is valid only while the tree is alive and unchanged.
const Box* Box::Find(std::string_view path) const {
  std::vector<const Box*> out;
  Collect(Children, path, out, true);
  return out.empty() ? nullptr : out.front();
}

std::vector<const Box*> Box::FindAll(std::string_view path) const {
  std::vector<const Box*> out;
  Collect(Children, path, out, false);
  return out;
}

Result<std::vector<Box>> ReadBoxes(std::span<const uint8_t> data, int max_depth) {
  std::vector<Box> boxes;
  if (auto st = Read(data, 0, max_depth, boxes); !st) return Unexpected(st.error());
  return boxes;
}

Result<MovieHeader> ReadMvhd(const Box& b) {
  auto p = b.Payload;
  if (p.size() < 4) return Unexpected(Short("mvhd"));
  bool v1 = p[0] == 1;
  // Version 1 widens both times and the duration to 64 bits, which moves the time scale from byte
  // 12 to 20 and the end from 20 to 32.
  if (p.size() < (v1 ? 32u : 20u)) return Unexpected(Short("mvhd"));
  if (v1) return MovieHeader{static_cast<uint32_t>(BE(p, 20, 4)), BE(p, 24, 8)};
  return MovieHeader{static_cast<uint32_t>(BE(p, 12, 4)), BE(p, 16, 4)};
}

Result<TrackHeader> ReadTkhd(const Box& b) {
  auto p = b.Payload;
  if (p.size() < 4) return Unexpected(Short("tkhd"));
  bool v1 = p[0] == 1;
  size_t id_at = v1 ? 20 : 12;
  // Three fields ahead of the size grow by 4 bytes each in version 1, hence 76 + 12 = 88. Two of
  // them precede the ID, hence 12 + 8 = 20.
  size_t size_at = v1 ? 88 : 76;
  if (p.size() < size_at + 8) return Unexpected(Short("tkhd"));
  // Width and height are 16.16 fixed point: 0x05000000 >> 16 is 1280.
  return TrackHeader{static_cast<uint32_t>(BE(p, id_at, 4)), static_cast<uint32_t>(BE(p, size_at, 4) >> 16),
                     static_cast<uint32_t>(BE(p, size_at + 4, 4) >> 16)};
}

Result<uint32_t> ReadMdhdTimeScale(const Box& b) {
  auto p = b.Payload;
  if (p.size() < 4) return Unexpected(Short("mdhd"));
  size_t at = p[0] == 1 ? 20 : 12;
  if (p.size() < at + 4) return Unexpected(Short("mdhd"));
  return static_cast<uint32_t>(BE(p, at, 4));
}

Result<uint32_t> ReadMfhdSequenceNumber(const Box& b) {
  if (b.Payload.size() < 8) return Unexpected(Short("mfhd"));
  return static_cast<uint32_t>(BE(b.Payload, 4, 4));
}

Result<TrackFragmentHeader> ReadTfhd(const Box& b) {
  if (b.Payload.size() < 8) return Unexpected(Short("tfhd"));
  // Byte 0 is the version and the next three are the flags. Optional fields after the track ID are
  // not read.
  return TrackFragmentHeader{static_cast<uint32_t>(BE(b.Payload, 1, 3)), static_cast<uint32_t>(BE(b.Payload, 4, 4))};
}

Result<uint64_t> ReadTfdt(const Box& b) {
  auto p = b.Payload;
  if (p.size() < 4) return Unexpected(Short("tfdt"));
  bool v1 = p[0] == 1;
  if (p.size() < (v1 ? 12u : 8u)) return Unexpected(Short("tfdt"));
  return v1 ? BE(p, 4, 8) : BE(p, 4, 4);
}

Result<TrackRun> ReadTrun(const Box& b) {
  auto p = b.Payload;
  if (p.size() < 8) return Unexpected(Short("trun"));
  TrackRun r;
  r.Version = p[0];
  r.Flags = static_cast<uint32_t>(BE(p, 1, 3));
  uint64_t count = BE(p, 4, 4);
  size_t pos = 8;
  if (r.Flags & 0x1) {
    if (p.size() < pos + 4) return Unexpected(Short("trun"));
    r.DataOffset = static_cast<int32_t>(BE(p, pos, 4));
    pos += 4;
  }
  if (r.Flags & 0x4) pos += 4;  // first sample flags
  // Flag bits 0x100 to 0x800 each add one 4-byte field per sample: flags 0x301 give 4 * 2 = 8
  // bytes.
  size_t per = 4 * static_cast<size_t>(((r.Flags >> 8) & 1) + ((r.Flags >> 9) & 1) + ((r.Flags >> 10) & 1) +
                                       ((r.Flags >> 11) & 1));
  // Testing pos first keeps the subtraction from wrapping, and dividing avoids an overflow that
  // count * per could cause. Passing this bounds the reserve by the payload size and lets the loop
  // read without further checks.
  if (pos > p.size() || (per != 0 && count > (p.size() - pos) / per)) return Unexpected(Short("trun"));
  r.Samples.reserve(static_cast<size_t>(per != 0 ? count : 0));
  // Without per-sample fields no bytes back the count, so the loop does not run and Samples stays
  // empty.
  for (uint64_t i = 0; i < count && per != 0; ++i) {
    TrackRunSample s;
    if (r.Flags & 0x100) s.Duration = static_cast<uint32_t>(BE(p, pos, 4)), pos += 4;
    if (r.Flags & 0x200) s.Size = static_cast<uint32_t>(BE(p, pos, 4)), pos += 4;
    if (r.Flags & 0x400) s.Flags = static_cast<uint32_t>(BE(p, pos, 4)), pos += 4;
    if (r.Flags & 0x800) {
      uint32_t v = static_cast<uint32_t>(BE(p, pos, 4));
      // Version 0 offsets are unsigned and later ones signed: 0xFFFFFFFF is 4294967295 in version
      // 0 and -1 in version 1.
      s.CompositionOffset = r.Version == 0 ? int64_t{v} : int64_t{static_cast<int32_t>(v)};
      pos += 4;
    }
    r.Samples.push_back(s);
  }
  return r;
}

namespace {

std::string Printable(std::string_view type) {
  std::string s(type);
  for (char& c : s) {
    // Bytes from 0x80 up are replaced whether char is signed, where they are negative, or
    // unsigned, where they exceed 0x7E.
    if (c < 0x20 || c > 0x7E) c = '.';
  }
  return s;
}

// Writes one line per box, parent before children, indented two spaces a level. A box whose fields
// cannot be read still gets its line, without the extra values.
void Dump(const std::vector<Box>& boxes, int depth, std::string& out) {
  for (const auto& b : boxes) {
    std::string line = fmt::format("{:{}}{} size={} offset={}", "", depth * 2, Printable(b.Type), b.Size, b.Offset);
    if (b.Type == "ftyp" && b.Payload.size() >= 8) {
      line += fmt::format(" major={} minor={}", Printable({reinterpret_cast<const char*>(b.Payload.data()), 4}),
                          BE(b.Payload, 4, 4));
    } else if (b.Type == "mvhd") {
      if (auto h = ReadMvhd(b)) line += fmt::format(" timescale={} duration={}", h->TimeScale, h->Duration);
    } else if (b.Type == "tkhd") {
      if (auto h = ReadTkhd(b)) line += fmt::format(" track={} width={} height={}", h->TrackID, h->Width, h->Height);
    } else if (b.Type == "mdhd") {
      if (auto t = ReadMdhdTimeScale(b)) line += fmt::format(" timescale={}", *t);
    } else if (b.Type == "hdlr" && b.Payload.size() >= 12) {
      line += " handler=" + Printable({reinterpret_cast<const char*>(b.Payload.data()) + 8, 4});
    } else if (b.Type == "mfhd") {
      if (auto n = ReadMfhdSequenceNumber(b)) line += fmt::format(" sequence={}", *n);
    } else if (b.Type == "tfhd") {
      if (auto h = ReadTfhd(b)) line += fmt::format(" track={} flags=0x{:06x}", h->TrackID, h->Flags);
    } else if (b.Type == "tfdt") {
      if (auto t = ReadTfdt(b)) line += fmt::format(" base={}", *t);
    } else if (b.Type == "trun") {
      if (auto r = ReadTrun(b)) {
        line += fmt::format(" flags=0x{:06x} samples={} data_offset={}", r->Flags, r->Samples.size(), r->DataOffset);
      }
    } else if (b.Type == "trex" && b.Payload.size() >= 8) {
      line += fmt::format(" track={}", BE(b.Payload, 4, 4));
    }
    out += line;
    out += '\n';
    Dump(b.Children, depth + 1, out);
  }
}

}  // namespace

std::string DumpBoxes(std::span<const uint8_t> data) {
  auto boxes = ReadBoxes(data);
  std::string out;
  if (!boxes) {
    // Dump what can be read, box by box, then say where it stopped.
    size_t pos = 0;
    while (pos + 8 <= data.size()) {
      uint64_t size = BE(data, pos, 4);
      if (size < 8 || size > data.size() - pos) break;
      std::vector<Box> one;
      // Each box is read into a fresh vector, so one that fails partway prints nothing. Passing
      // pos as the base keeps the printed offsets relative to the whole buffer.
      if (!Read(data.subspan(pos, static_cast<size_t>(size)), pos, 16, one)) break;
      Dump(one, 0, out);
      pos += static_cast<size_t>(size);
    }
    out += "error: " + boxes.error().Message() + "\n";
    return out;
  }
  Dump(*boxes, 0, out);
  return out;
}

}  // namespace brisol::mp4
