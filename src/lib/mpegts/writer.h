// A transport stream (ISO/IEC 13818-1) muxer for recording: one program,
// PAT and PMT in front of every random access unit of the program's clock
// track (and at the start), the program clock reference on the first packet
// of each of that track's PES packets, continuity counters per PID and the
// random access indicator on key frames.
//
// Every write produces whole 188-byte packets and hands them to the output
// in one call.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "base/error.h"
#include "lib/codecs/bits.h"
#include "lib/codecs/mpeg4_audio.h"

namespace brisol::mpegts {

using codecs::Bytes;

struct CodecH264 {};
struct CodecH265 {};
struct CodecMPEG4Video {};
struct CodecMPEG1Video {};
struct CodecOpus {
  int ChannelCount = 2;
};
struct CodecMPEG4Audio {
  codecs::AudioSpecificConfig Config;
};
struct CodecMPEG1Audio {};
struct CodecAC3 {};

using Codec = std::variant<CodecH264, CodecH265, CodecMPEG4Video, CodecMPEG1Video, CodecOpus, CodecMPEG4Audio,
                           CodecMPEG1Audio, CodecAC3>;

struct Track {
  mpegts::Codec Codec;
  uint16_t PID = 0;  // 0 assigns 0x100 + the track's index
};

// Where the packets go.
// Thread: its writer's.
class Output {
 public:
  virtual ~Output() = default;
  virtual Status Write(std::span<const uint8_t> data) = 0;
};

// Thread: its owner's, one unit at a time.
class Writer {
 public:
  Writer(Output& out, std::vector<Track> tracks);

  // Checks the track list and assigns PIDs; fails for tracks the muxer
  // cannot carry (an AAC configuration that ADTS cannot express, for
  // example). Writes nothing.
  Status Initialize();

  const std::vector<Track>& Tracks() const { return tracks_; }

  // Times are 90 kHz ticks; `track` is the index in the track list. Each
  // call writes one PES packet (AC-3: one per frame, by the caller).

  // An H.264 or H.265 access unit (NAL units without start codes); an
  // access unit delimiter is put in front.
  Status WriteH26x(size_t track, int64_t pts, int64_t dts, bool random_access, std::span<const Bytes> au);
  // An MPEG-4 Visual or MPEG-1/2 video frame; decode time = presentation time.
  Status WriteVideo(size_t track, int64_t pts, bool random_access, Bytes frame);
  Status WriteOpus(size_t track, int64_t pts, std::span<const Bytes> packets);
  // AAC access units, each given an ADTS header.
  Status WriteMPEG4Audio(size_t track, int64_t pts, std::span<const Bytes> aus);
  Status WriteMPEG1Audio(size_t track, int64_t pts, std::span<const Bytes> frames);
  Status WriteAC3(size_t track, int64_t pts, Bytes frame);

 private:
  struct State {
    uint8_t stream_id = 0;
    bool video = false;
    uint8_t cc = 0;
  };

  Status Check(size_t track, bool (*is)(const Codec&)) const;
  Status WritePES(size_t track, int64_t pts, int64_t dts, bool random_access);
  void WriteTables();
  void WriteSection(uint16_t pid, uint8_t& cc, std::span<const uint8_t> section);
  void Packetize(size_t track, int64_t pcr, bool random_access, bool with_pcr);

  Output* out_;
  std::vector<Track> tracks_;
  std::vector<State> states_;
  size_t pcr_track_ = 0;
  bool initialized_ = false;
  bool tables_written_ = false;
  uint8_t pat_cc_ = 0;
  uint8_t pmt_cc_ = 0;
  std::vector<uint8_t> buf_;     // packets of the current write
  std::vector<Bytes> pieces_;    // the PES payload, piece by piece
  std::vector<uint8_t> extra_;   // bytes the pieces point into (ADTS and Opus headers)
  std::vector<size_t> offsets_;  // where each header starts in extra_
  uint8_t pes_header_[19] = {};
  size_t pes_header_size_ = 0;
};

// The CRC-32 of program tables (polynomial 0x04C11DB7, no reflection).
uint32_t CRC32MPEG2(std::span<const uint8_t> data);

}  // namespace brisol::mpegts
