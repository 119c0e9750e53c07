// Test media: clips made with ffmpeg at test time, ffprobe read-backs, and
// splitters that cut elementary streams into the units the muxers take.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/codecs/bits.h"
#include "support/test_support.h"

namespace brisol::testing {

using codecs::Bytes;

inline Bytes AsBytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Runs "ffmpeg -v error -y <args> <dir>/<name>" and returns the file's
// content; an ffmpeg failure fails the test (and returns empty).
std::string MakeMedia(const TempDir& dir, const std::string& name, const std::string& args);

// What "ffmpeg -v error -i <path> -f null -" prints (empty for a clean file).
std::string DecodeErrors(const std::string& path);

// ffprobe -show_entries <entries> as "key=value" lines of the selected
// streams ("v:0", "a:0", or "" for all).
std::string Probe(const std::string& path, const std::string& entries, const std::string& streams = "");

struct ProbedPacket {
  int64_t pts = 0;
  int64_t dts = 0;
  bool key = false;
};
// The packets of the first video stream in file (decoding) order, in the
// stream's time base.
std::vector<ProbedPacket> ProbeVideoPackets(const std::string& path);

// Access units of an Annex B stream written with access unit delimiters
// (x264/x265 "aud=1"); the delimiters are left out. Units before the first
// delimiter form the first access unit.
std::vector<std::vector<Bytes>> SplitAccessUnits(Bytes annexb, bool h265);
// Frames of an IVF file (VP9).
std::vector<Bytes> SplitIVF(Bytes data);
// Frames of an MPEG-1/2 audio stream (an ID3v2 tag in front is skipped).
std::vector<Bytes> SplitMPEGAudio(Bytes data);
// Frames of an AC-3 stream.
std::vector<Bytes> SplitAC3(Bytes data);
// Packets of an Ogg stream (Opus: head, tags, then audio packets).
std::vector<std::string> OggPackets(Bytes data);
// Images of a Motion JPEG stream.
std::vector<Bytes> SplitJPEG(Bytes data);
// Frames of an MPEG-4 Visual (picture_code 0xB6, headers 0xB0 and 0xB3)
// or MPEG-1/2 video (picture_code 0x00, headers 0xB3 and 0xB8) stream: a
// frame runs from its headers through its picture data.
std::vector<Bytes> SplitMPEGVideo(Bytes data, uint8_t picture_code, std::vector<uint8_t> header_codes);

}  // namespace brisol::testing
