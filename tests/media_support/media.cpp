#include "media_support/media.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "lib/codecs/ac3.h"
#include "lib/codecs/h264.h"
#include "lib/codecs/h265.h"
#include "lib/codecs/mpeg1_audio.h"
#include "lib/codecs/nalu.h"

namespace brisol::testing {

std::string MakeMedia(const TempDir& dir, const std::string& name, const std::string& args) {
  std::string path = dir.Join(name);
  std::string out;
  int rc = RunCommand("ffmpeg -nostdin -hide_banner -v error -y " + args + " '" + path + "' 2>&1", &out);
  EXPECT_EQ(rc, 0) << "ffmpeg " << args << ": " << out;
  if (rc != 0) return {};
  return ReadFile(path);
}

std::string DecodeErrors(const std::string& path) {
  std::string out;
  int rc = RunCommand("ffmpeg -nostdin -hide_banner -v error -i '" + path + "' -f null - 2>&1", &out);
  if (rc != 0 && out.empty()) out = "ffmpeg exit code " + std::to_string(rc);
  return out;
}

std::string Probe(const std::string& path, const std::string& entries, const std::string& streams) {
  std::string cmd = "ffprobe -v error ";
  if (!streams.empty()) cmd += "-select_streams " + streams + " ";
  cmd += "-show_entries " + entries + " -of default=noprint_wrappers=1 '" + path + "' 2>&1";
  std::string out;
  RunCommand(cmd, &out);
  return out;
}

std::vector<ProbedPacket> ProbeVideoPackets(const std::string& path) {
  std::string out;
  RunCommand("ffprobe -v error -select_streams v:0 -show_entries packet=pts,dts,flags -of csv=p=0 '" + path + "'",
             &out);
  std::vector<ProbedPacket> packets;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    ProbedPacket p;
    char flags[8] = {};
    if (std::sscanf(line.c_str(), "%ld,%ld,%7s", &p.pts, &p.dts, flags) == 3) {
      p.key = flags[0] == 'K';
      packets.push_back(p);
    }
  }
  return packets;
}

std::vector<std::vector<Bytes>> SplitAccessUnits(Bytes annexb, bool h265) {
  std::vector<std::vector<Bytes>> aus;
  bool has_picture = false;
  for (Bytes nalu : codecs::SplitAnnexB(annexb)) {
    uint8_t type = h265 ? codecs::H265NALUType(nalu) : codecs::H264NALUType(nalu);
    bool aud = h265 ? type == codecs::kH265AUD : type == codecs::kH264AUD;
    bool picture = h265 ? type < codecs::kH265VPS : (type >= 1 && type <= 5);
    // The first access unit may hold parameter sets in front of its
    // delimiter, or come without one.
    if (aus.empty() || (aud && has_picture)) {
      aus.emplace_back();
      has_picture = false;
    }
    if (!aud) aus.back().push_back(nalu);
    has_picture = has_picture || picture;
  }
  return aus;
}

namespace {
uint32_t LE32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }
}  // namespace

std::vector<Bytes> SplitIVF(Bytes data) {
  std::vector<Bytes> frames;
  if (data.size() < 32) return frames;
  size_t pos = data[6] | (data[7] << 8);
  while (pos + 12 <= data.size()) {
    size_t size = LE32(&data[pos]);
    pos += 12;
    if (pos + size > data.size()) break;
    frames.push_back(data.subspan(pos, size));
    pos += size;
  }
  return frames;
}

std::vector<Bytes> SplitMPEGAudio(Bytes data) {
  std::vector<Bytes> frames;
  size_t pos = 0;
  if (data.size() >= 10 && data[0] == 'I' && data[1] == 'D' && data[2] == '3') {
    pos = 10 + ((data[6] & 0x7F) << 21 | (data[7] & 0x7F) << 14 | (data[8] & 0x7F) << 7 | (data[9] & 0x7F));
  }
  while (pos + 4 <= data.size()) {
    auto h = codecs::ParseMPEG1AudioFrameHeader(data.subspan(pos));
    if (!h || h->FrameLength() == 0 || pos + static_cast<size_t>(h->FrameLength()) > data.size()) break;
    frames.push_back(data.subspan(pos, static_cast<size_t>(h->FrameLength())));
    pos += static_cast<size_t>(h->FrameLength());
  }
  return frames;
}

std::vector<Bytes> SplitAC3(Bytes data) {
  std::vector<Bytes> frames;
  size_t pos = 0;
  while (pos + 8 <= data.size()) {
    codecs::AC3SyncInfo si;
    codecs::AC3BSI bsi;
    if (!codecs::ParseAC3Frame(data.subspan(pos), &si, &bsi)) break;
    size_t size = static_cast<size_t>(si.FrameSize());
    if (size == 0 || pos + size > data.size()) break;
    frames.push_back(data.subspan(pos, size));
    pos += size;
  }
  return frames;
}

std::vector<std::string> OggPackets(Bytes data) {
  std::vector<std::string> packets;
  std::string current;
  size_t pos = 0;
  while (pos + 27 <= data.size() && std::equal(data.begin() + static_cast<ptrdiff_t>(pos),
                                               data.begin() + static_cast<ptrdiff_t>(pos) + 4, "OggS")) {
    size_t segments = data[pos + 26];
    size_t body = pos + 27 + segments;
    if (body > data.size()) break;
    for (size_t i = 0; i < segments; ++i) {
      size_t len = data[pos + 27 + i];
      if (body + len > data.size()) return packets;
      current.append(reinterpret_cast<const char*>(&data[body]), len);
      body += len;
      if (len < 255) {
        packets.push_back(std::move(current));
        current.clear();
      }
    }
    pos = body;
  }
  return packets;
}

std::vector<Bytes> SplitJPEG(Bytes data) {
  std::vector<Bytes> images;
  size_t start = 0;
  for (size_t i = 2; i + 1 < data.size(); ++i) {
    if (data[i] == 0xFF && data[i + 1] == 0xD9 &&
        (i + 2 == data.size() || (i + 3 < data.size() && data[i + 2] == 0xFF && data[i + 3] == 0xD8))) {
      images.push_back(data.subspan(start, i + 2 - start));
      start = i + 2;
      ++i;
    }
  }
  return images;
}

std::vector<Bytes> SplitMPEGVideo(Bytes data, uint8_t picture_code, std::vector<uint8_t> header_codes) {
  std::vector<Bytes> frames;
  size_t start = 0;
  bool has_picture = false;
  for (size_t i = 0; i + 4 <= data.size(); ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    uint8_t code = data[i + 3];
    bool boundary =
        code == picture_code || std::find(header_codes.begin(), header_codes.end(), code) != header_codes.end();
    if (boundary && has_picture) {
      frames.push_back(data.subspan(start, i - start));
      start = i;
      has_picture = false;
    }
    if (code == picture_code) has_picture = true;
    i += 3;
  }
  if (has_picture) frames.push_back(data.subspan(start));
  return frames;
}

}  // namespace brisol::testing
