// Track set-up of the fragmented-MP4 writer and the per-codec handlers that
// turn a format's units into samples.
#include <algorithm>
#include <cstring>

#include "lib/codecs/ac3.h"
#include "lib/codecs/av1.h"
#include "lib/codecs/h264.h"
#include "lib/codecs/h264_dts_extractor.h"
#include "lib/codecs/h265.h"
#include "lib/codecs/h265_dts_extractor.h"
#include "lib/codecs/jpeg.h"
#include "lib/codecs/mpeg1_audio.h"
#include "lib/codecs/mpeg4_audio.h"
#include "lib/codecs/mpeg_video.h"
#include "lib/codecs/opus.h"
#include "lib/codecs/vp9.h"
#include "recording/segments/format_fmp4.h"

namespace brisol::segments {

namespace {

using Bytes = std::vector<uint8_t>;

// Stand-ins written into an initialisation until the stream shows its own
// parameters, so that a file can be started whatever the camera announces.
const Bytes kAV1SequenceHeader = {0x08, 0x00, 0x00, 0x00, 0x42, 0xa7, 0xbf, 0xe4, 0x60, 0x0d, 0x00, 0x40};
const Bytes kH264SPS = {0x67, 0x42, 0xc0, 0x28, 0xd9, 0x00, 0x78, 0x02, 0x27, 0xe5, 0x84, 0x00, 0x00,
                        0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xf0, 0x3c, 0x60, 0xc9, 0x20};
const Bytes kH264PPS = {0x08, 0x06, 0x07, 0x08};
const Bytes kH265VPS = {0x40, 0x01, 0x0c, 0x01, 0xff, 0xff, 0x02, 0x20, 0x00, 0x00, 0x03, 0x00,
                        0xb0, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x7b, 0x18, 0xb0, 0x24};
const Bytes kH265SPS = {0x42, 0x01, 0x01, 0x02, 0x20, 0x00, 0x00, 0x03, 0x00, 0xb0, 0x00, 0x00, 0x03, 0x00, 0x00,
                        0x03, 0x00, 0x7b, 0xa0, 0x07, 0x82, 0x00, 0x88, 0x7d, 0xb6, 0x71, 0x8b, 0x92, 0x44, 0x80,
                        0x53, 0x88, 0x88, 0x92, 0xcf, 0x24, 0xa6, 0x92, 0x72, 0xc9, 0x12, 0x49, 0x22, 0xdc, 0x91,
                        0xaa, 0x48, 0xfc, 0xa2, 0x23, 0xff, 0x00, 0x01, 0x00, 0x01, 0x6a, 0x02, 0x02, 0x02, 0x01};
const Bytes kH265PPS = {0x44, 0x01, 0xc0, 0x25, 0x2f, 0x05, 0x32, 0x40};
const Bytes kMPEG1VideoConfig = {0x00, 0x00, 0x01, 0xb3, 0x78, 0x04, 0x38, 0x35, 0xff, 0xff, 0xe0,
                                 0x18, 0x00, 0x00, 0x01, 0xb5, 0x14, 0x4a, 0x00, 0x01, 0x00, 0x00};
const Bytes kMPEG4VideoConfig = {0x00, 0x00, 0x01, 0xb0, 0x01, 0x00, 0x00, 0x01, 0xb5, 0x89, 0x13, 0x00,
                                 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x20, 0x00, 0xc4, 0x8d, 0x88, 0x00,
                                 0xf5, 0x3c, 0x04, 0x87, 0x14, 0x63, 0x00, 0x00, 0x01, 0xb2, 0x4c, 0x61,
                                 0x76, 0x63, 0x35, 0x38, 0x2e, 0x31, 0x33, 0x34, 0x2e, 0x31, 0x30, 0x30};

// Used as a stride: access unit k of a packet starts k * 1024 ticks after the first, about 21.3 ms
// apart at 48000 Hz.
constexpr int64_t kMPEG4AudioSamplesPerAU = 1024;

// The sizes must be compared first, because std::equal reads as many bytes from b as a holds and
// would run past the end of a shorter b.
bool Equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// The length is tested before the bytes, so a buffer of fewer than four bytes gives false and is
// never read out of bounds.
bool StartsWithCode(std::span<const uint8_t> b, uint8_t code) {
  return b.size() >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 1 && b[3] == code;
}

// Goes through nanoseconds and is then cut to the resolution of NTPTime. For example, 960 ticks at
// a rate of 48000 move the time by 20 ms.
unit::NTPTime AddTicks(unit::NTPTime t, int64_t ticks, int64_t rate) {
  return t + std::chrono::duration_cast<unit::NTPTime::duration>(std::chrono::nanoseconds(TicksToNanos(ticks, rate)));
}

// Builds a sample whose payload is one run of bytes. The raw field only views bytes that belong to
// the unit, so the unit pointer is stored beside it and has to travel with the sample. PTSOffset
// is not set here, and the callers pass a presentation time as dts.
FMP4Sample RawSample(const unit::UnitPtr& u, std::span<const uint8_t> payload, int64_t dts, unit::NTPTime ntp,
                     bool non_sync = false) {
  FMP4Sample s;
  s.IsNonSyncSample = non_sync;
  s.dts = dts;
  s.ntp = ntp;
  s.unit = u;
  s.form = PayloadForm::kRaw;
  s.raw = payload;
  return s;
}

// H.264 and H.265: parameter sets from the stream, decode times from the
// slice headers, samples from the first random-access unit on.
template <typename Traits>
struct H26xHandler {
  FormatFMP4Track* track;
  // Null until the first random-access unit arrives, so it also serves as the flag that the track
  // has started.
  std::unique_ptr<typename Traits::Extractor> extractor;
  // Kept as a member so that the vector's capacity is reused from one unit to the next.
  std::vector<codecs::Bytes> au;

  // Gathers the parameter sets of the unit, works out its decode time, announces changed
  // parameters and only then writes the sample. That order matters: the change needs the decode
  // time, and the sample must follow the parameters it was coded with.
  Status operator()(const unit::UnitPtr& u) {
    const auto& h = static_cast<const typename Traits::Unit&>(*u);
    if (h.AU.empty()) return Ok();
    // Relies on the track having been set up for the same format: std::get throws if the variant
    // holds another codec.
    auto& codec = std::get<typename Traits::Codec>(track->init.Codec);
    bool random_access = false;
    // The views start on the codec's own bytes and Take redirects them to the unit's. A unit that
    // brings only a new PPS therefore keeps the current SPS, and if a set occurs twice in a unit,
    // the last one counts.
    typename Traits::Params params = Traits::Get(codec);
    for (const auto& nalu : h.AU) {
      if (Traits::IsRandomAccess(nalu)) random_access = true;
      Traits::Take(nalu, params);
    }
    bool changed = !Traits::Same(params, codec);
    if (!extractor) {
      if (!random_access) {
        // Parameters are adopted even while units are still being dropped, since they may arrive
        // ahead of the first random-access unit. No decode time exists yet, hence nullopt.
        if (changed) return Apply(codec, params, std::nullopt);
        return Ok();
      }
      extractor = std::make_unique<typename Traits::Extractor>();
    }
    au.assign(h.AU.begin(), h.AU.end());
    // Extraction starts at a random-access unit and then sees each non-empty unit, in the order
    // received. An error here ends the call before the codec is touched or a sample is written.
    auto dts = extractor->Extract(au, h.PTS);
    if (!dts) return Unexpected(dts.error());
    if (changed) {
      if (auto st = Apply(codec, params, *dts); !st) return st;
    }
    FMP4Sample s;
    // The distance from decode to presentation time, for streams with reordered frames: a PTS of
    // 9000 with a decode time of 6000 gives 3000.
    s.PTSOffset = static_cast<int32_t>(h.PTS - *dts);
    s.IsNonSyncSample = !random_access;
    s.dts = *dts;
    s.ntp = h.NTP;
    s.unit = u;
    s.form = PayloadForm::kLengthPrefixed;
    // Points at the NAL units inside the unit instead of holding its own; s.unit above refers to
    // the same unit.
    s.units = &h.AU;
    return track->Write(std::move(s));
  }

  // Notifies the track first, while init still holds the old parameters, and then stores the new
  // ones. They are stored even if the notification fails, so the next unit is compared with the
  // new values; the error is returned afterwards.
  Status Apply(typename Traits::Codec& codec, const typename Traits::Params& params, std::optional<int64_t> dts) {
    Status st = track->ParametersChanging(dts);
    Traits::Set(codec, params);
    return st;
  }
};

// What H26xHandler needs to know about H.264: the types to use, which NAL units are random access
// points, and how to read, compare and store the two parameter sets.
struct H264Traits {
  using Unit = unit::H264;
  using Codec = mp4::CodecH264;
  using Extractor = codecs::H264DTSExtractor;
  // Views only. They point into the codec or into the current unit and must not outlive the call
  // that made them.
  struct Params {
    std::span<const uint8_t> sps, pps;
  };
  static Params Get(const Codec& c) { return {c.SPS, c.PPS}; }
  // Only IDR pictures count, so a stream that never sends one never starts its track.
  static bool IsRandomAccess(const unit::Bytes& n) { return codecs::H264NALUType(n) == codecs::kH264IDR; }
  static void Take(const unit::Bytes& n, Params& p) {
    switch (codecs::H264NALUType(n)) {
      case codecs::kH264SPS:
        p.sps = n;
        break;
      case codecs::kH264PPS:
        p.pps = n;
        break;
      default:
        break;
    }
  }
  static bool Same(const Params& p, const Codec& c) { return Equal(p.sps, c.SPS) && Equal(p.pps, c.PPS); }
  static void Set(Codec& c, const Params& p) {
    // Both sets are copied before either field is assigned, because a view may still point at
    // c.SPS or c.PPS itself when the unit brought just one of them.
    Bytes sps(p.sps.begin(), p.sps.end()), pps(p.pps.begin(), p.pps.end());
    c.SPS = std::move(sps);
    c.PPS = std::move(pps);
  }
};

// The same scheme for H.265, with the VPS as a third parameter set and a wider choice of random
// access points.
struct H265Traits {
  using Unit = unit::H265;
  using Codec = mp4::CodecH265;
  using Extractor = codecs::H265DTSExtractor;
  struct Params {
    std::span<const uint8_t> vps, sps, pps;
  };
  static Params Get(const Codec& c) { return {c.VPS, c.SPS, c.PPS}; }
  static bool IsRandomAccess(const unit::Bytes& n) {
    uint8_t t = codecs::H265NALUType(n);
    // Both IDR kinds and CRA pictures start the track and mark sync samples; other NAL unit types
    // do not.
    return t == codecs::kH265IDRWRADL || t == codecs::kH265IDRNLP || t == codecs::kH265CRA;
  }
  static void Take(const unit::Bytes& n, Params& p) {
    switch (codecs::H265NALUType(n)) {
      case codecs::kH265VPS:
        p.vps = n;
        break;
      case codecs::kH265SPS:
        p.sps = n;
        break;
      case codecs::kH265PPS:
        p.pps = n;
        break;
      default:
        break;
    }
  }
  static bool Same(const Params& p, const Codec& c) {
    return Equal(p.vps, c.VPS) && Equal(p.sps, c.SPS) && Equal(p.pps, c.PPS);
  }
  static void Set(Codec& c, const Params& p) {
    // Copied ahead of the assignments for the same reason as in H264Traits: a view of an unchanged
    // set points into c.
    Bytes vps(p.vps.begin(), p.vps.end()), sps(p.sps.begin(), p.sps.end()), pps(p.pps.begin(), p.pps.end());
    c.VPS = std::move(vps);
    c.SPS = std::move(sps);
    c.PPS = std::move(pps);
  }
};

// Takes a temporal unit as one sample. The sequence header has two roles here: its presence marks
// random access, and its bytes are the track's configuration.
struct AV1Handler {
  FormatFMP4Track* track;
  bool started = false;

  Status operator()(const unit::UnitPtr& u) {
    const auto& a = static_cast<const unit::AV1&>(*u);
    if (a.TU.empty()) return Ok();
    auto& codec = std::get<mp4::CodecAV1>(track->init.Codec);
    bool random_access = false;
    const unit::Bytes* sequence_header = nullptr;
    for (const auto& obu : a.TU) {
      // Each OBU header is parsed before anything is changed, so one bad OBU rejects the whole
      // temporal unit and leaves the handler and the codec as they were.
      auto h = codecs::ParseAV1OBUHeader(obu);
      if (!h) return Unexpected(h.error());
      if (h->Type == codecs::kAV1OBUSequenceHeader) {
        random_access = true;
        // With several sequence headers in one temporal unit, the last one is kept.
        sequence_header = &obu;
      }
    }
    // A repeated but identical header is not a change, so a stream may send it with every random
    // access point without disturbing the track.
    bool changed = sequence_header != nullptr && !Equal(*sequence_header, codec.SequenceHeader);
    if (!started) {
      if (!random_access) {
        if (changed) return Apply(codec, *sequence_header, std::nullopt);
        return Ok();
      }
      started = true;
    }
    if (changed) {
      if (auto st = Apply(codec, *sequence_header, a.PTS); !st) return st;
    }
    FMP4Sample s;
    s.IsNonSyncSample = !random_access;
    // The presentation time is used as decode time as well, so no PTSOffset is set.
    s.dts = a.PTS;
    s.ntp = a.NTP;
    s.unit = u;
    s.form = PayloadForm::kAV1;
    s.units = &a.TU;
    return track->Write(std::move(s));
  }

  // Same order as in H26xHandler: notify while the old header is in place, store the new one in
  // any case, then report the outcome.
  Status Apply(mp4::CodecAV1& codec, const unit::Bytes& sequence_header, std::optional<int64_t> dts) {
    Status st = track->ParametersChanging(dts);
    codec.SequenceHeader = sequence_header;
    return st;
  }
};

// Takes each frame as one sample and learns the track's parameters from key frames. Frames that
// come before the first key frame are parsed and dropped.
struct VP9Handler {
  FormatFMP4Track* track;
  bool started = false;

  Status operator()(const unit::UnitPtr& u) {
    const auto& v = static_cast<const unit::VP9&>(*u);
    if (v.Frame.empty()) return Ok();
    auto h = codecs::ParseVP9Header(v.Frame);
    if (!h) return Unexpected(h.error());
    if (h->KeyFrame) {
      auto& codec = std::get<mp4::CodecVP9>(track->init.Codec);
      // Built in full from the header and compared field by field, so that a change in any of the
      // six values, such as a new resolution in mid-stream, is announced once and not at each key
      // frame.
      mp4::CodecVP9 now{
          .Width = static_cast<int>(h->Width),
          .Height = static_cast<int>(h->Height),
          .Profile = h->Profile,
          .BitDepth = h->BitDepth,
          .ChromaSubsampling = h->ChromaSubsampling(),
          .ColorRange = h->ColorRange,
      };
      if (now.Width != codec.Width || now.Height != codec.Height || now.Profile != codec.Profile ||
          now.BitDepth != codec.BitDepth || now.ChromaSubsampling != codec.ChromaSubsampling ||
          now.ColorRange != codec.ColorRange) {
        Status st = track->ParametersChanging(v.PTS);
        // Assigned before the status is looked at, so a failed announcement is not repeated by the
        // next key frame with the same values.
        codec = now;
        if (!st) return st;
      }
      started = true;
    }
    if (!started) return Ok();
    return track->Write(RawSample(u, v.Frame, v.PTS, v.NTP, !h->KeyFrame));
  }
};

// MPEG-4 Visual and MPEG-1/2 video: the configuration from the frames that
// carry it, random access at the group start code, no reordered frames.
struct MPEGVideoHandler {
  FormatFMP4Track* track;
  uint8_t config_start;  // the code a configuration starts with
  uint8_t config_end;    // the code it ends with (included)
  const char* b_frames_error;
  bool started = false;
  // Presentation time of the latest accepted frame; it has a meaning only once started is set.
  int64_t last_pts = 0;

  // A frame may open with a configuration, contain a random access code, both or neither. The two
  // are looked for separately, since a configuration may arrive before the track has started.
  Status operator()(const unit::UnitPtr& u) {
    const auto& frame = Frame(*u);
    if (frame.empty()) return Ok();
    std::vector<uint8_t>& config = Config();
    std::span<const uint8_t> found;
    if (StartsWithCode(frame, config_start)) {
      auto end = codecs::FindStartCode(frame, config_end, 4);
      // The end is the position of the closing code, and adding 4 takes in the code itself: found
      // at byte 22, it gives a configuration of 26 bytes. Without a closing code, found stays
      // empty and the current configuration is kept.
      if (end >= 0) found = std::span<const uint8_t>(frame).first(static_cast<size_t>(end) + 4);
    }
    bool random_access = codecs::FindStartCode(frame, config_end) >= 0;
    bool changed = !found.empty() && !Equal(found, config);
    int64_t pts = u->GetPTS();
    if (!started) {
      if (!random_access) {
        if (changed) {
          // The track has not started, so there is no time to announce; the configuration is kept
          // for the frame that will start it.
          Status st = track->ParametersChanging(std::nullopt);
          config.assign(found.begin(), found.end());
          return st;
        }
        return Ok();
      }
      started = true;
    } else if (pts < last_pts) {
      // A time that runs backwards means that frames are reordered, and this handler has no decode
      // times to write for those. Equal times pass. The frame is refused and last_pts stays as it
      // was.
      return Unexpected(Error(b_frames_error));
    }
    last_pts = pts;
    if (changed) {
      Status st = track->ParametersChanging(pts);
      // This copies the bytes out of the frame, since found is only a view of it. As in the other
      // handlers, it happens whether or not the track reported an error.
      config.assign(found.begin(), found.end());
      if (!st) return st;
    }
    return track->Write(RawSample(u, frame, pts, u->GetNTP(), !random_access));
  }

  const unit::Bytes& Frame(const unit::Unit& u) const {
    // The start code tells the two formats apart: 0xB0 is what NewHandler sets for MPEG-4 and 0xB3
    // for MPEG-1. The casts are unchecked, so these values and the unit type must agree.
    if (config_start == 0xB0) return static_cast<const unit::MPEG4Video&>(u).Frame;
    return static_cast<const unit::MPEG1Video&>(u).Frame;
  }
  // Returns a reference into the track's codec, so assigning to it changes the initialisation
  // directly; that is why the callers notify the track first.
  std::vector<uint8_t>& Config() {
    if (auto* c = std::get_if<mp4::CodecMPEG4Video>(&track->init.Codec)) return c->Config;
    return std::get<mp4::CodecMPEG1Video>(track->init.Codec).Config;
  }
};

// Writes each picture as a sync sample. The picture size is read from the first non-empty frame
// only; later frames are not parsed.
struct MJPEGHandler {
  FormatFMP4Track* track;
  bool probed = false;

  Status operator()(const unit::UnitPtr& u) {
    const auto& m = static_cast<const unit::MJPEG&>(*u);
    if (m.Frame.empty()) return Ok();
    if (!probed) {
      // On an error probed stays false, so the next frame is tried and nothing is written until
      // one can be read.
      auto size = JPEGExtractSize(m.Frame);
      if (!size) return Unexpected(size.error());
      probed = true;
      auto& codec = std::get<mp4::CodecMJPEG>(track->init.Codec);
      if (size->width != codec.Width || size->height != codec.Height) {
        Status st = track->ParametersChanging(m.PTS);
        codec.Width = size->width;
        codec.Height = size->height;
        if (!st) return st;
      }
    }
    return track->Write(RawSample(u, m.Frame, m.PTS, m.NTP));
  }
};

struct OpusHandler {
  FormatFMP4Track* track;

  Status operator()(const unit::UnitPtr& u) {
    const auto& o = static_cast<const unit::Opus&>(*u);
    int64_t offset = 0;
    for (const auto& packet : o.Packets) {
      // An empty packet is passed over without moving the offset, so it takes up no time.
      if (packet.empty()) continue;
      FMP4Sample s = RawSample(u, packet, o.PTS + offset, AddTicks(o.NTP, offset, 48000));
      if (auto st = track->Write(std::move(s)); !st) return st;
      // Packets may differ in length, so each one starts where the durations before it end: after
      // two packets of 960 ticks the third is at PTS + 1920, 40 ms later at 48 kHz.
      offset += codecs::OpusPacketDuration(packet);
    }
    return Ok();
  }
};

struct MPEG4AudioHandler {
  FormatFMP4Track* track;
  int64_t clock_rate;

  Status operator()(const unit::UnitPtr& u) {
    const auto& a = static_cast<const unit::MPEG4Audio&>(*u);
    // Presentation times count the format's clock; the track counts the
    // configuration's sample rate, which is the same clock for nearly every
    // camera.
    int64_t scale = track->init.TimeScale;
    // For example, a PTS of 90000 on a 90000 Hz clock becomes 48000 when the track counts 48000
    // per second.
    int64_t base = clock_rate == scale ? a.PTS : Rescale(a.PTS, clock_rate, scale);
    for (size_t k = 0; k < a.AUs.size(); ++k) {
      if (a.AUs[k].empty()) continue;
      // Derived from the index and not from a running sum, so an empty access unit is left out but
      // still keeps its place: the unit at k = 2 starts at 2048 even if the one at k = 1 was
      // empty.
      int64_t offset = kMPEG4AudioSamplesPerAU * static_cast<int64_t>(k);
      FMP4Sample s = RawSample(u, a.AUs[k], base + offset, AddTicks(a.NTP, offset, scale));
      if (auto st = track->Write(std::move(s)); !st) return st;
    }
    return Ok();
  }
};

struct MPEG1AudioHandler {
  FormatFMP4Track* track;
  bool probed = false;

  Status operator()(const unit::UnitPtr& u) {
    const auto& a = static_cast<const unit::MPEG1Audio&>(*u);
    int64_t offset = 0;
    for (const auto& frame : a.Frames) {
      if (frame.empty()) continue;
      auto h = codecs::ParseMPEG1AudioFrameHeader(frame);
      if (!h) return Unexpected(h.error());
      if (!probed) {
        probed = true;
        auto& codec = std::get<mp4::CodecMPEG1Audio>(track->init.Codec);
        // The initialisation starts from assumed values, so the first frame with a readable header
        // corrects them. Later frames are parsed for their duration but no longer compared.
        if (h->SampleRate != codec.SampleRate || h->ChannelCount() != codec.ChannelCount) {
          Status st = track->ParametersChanging(a.PTS + offset);
          codec.SampleRate = h->SampleRate;
          codec.ChannelCount = h->ChannelCount();
          if (!st) return st;
        }
      }
      FMP4Sample s = RawSample(u, frame, a.PTS + offset, AddTicks(a.NTP, offset, 90000));
      if (auto st = track->Write(std::move(s)); !st) return st;
      // The duration of the frame in 90 kHz ticks, taken from its own header: 1152 samples at
      // 48000 Hz are 2160 ticks. The product is formed in 64 bits before the division.
      offset += int64_t{h->SampleCount()} * 90000 / h->SampleRate;
    }
    return Ok();
  }
};

struct AC3Handler {
  FormatFMP4Track* track;
  int64_t clock_rate;
  bool probed = false;

  Status operator()(const unit::UnitPtr& u) {
    const auto& a = static_cast<const unit::AC3&>(*u);
    for (size_t k = 0; k < a.Frames.size(); ++k) {
      const auto& frame = a.Frames[k];
      if (frame.empty()) continue;
      codecs::AC3SyncInfo si;
      codecs::AC3BSI bsi;
      // Each frame is parsed, not only the first, so a broken frame is refused even after probing.
      // The frames before it in the same unit have been written by then.
      if (auto st = codecs::ParseAC3Frame(frame, &si, &bsi); !st) {
        return Unexpected(Wrap(st.error(), "invalid AC-3 frame"));
      }
      // As with MPEG-4 audio, the index sets the time and an empty frame keeps its place. At 1536
      // samples per frame, k = 2 gives 3072 ticks.
      int64_t offset = codecs::kAC3SamplesPerFrame * static_cast<int64_t>(k);
      if (!probed) {
        probed = true;
        auto& codec = std::get<mp4::CodecAC3>(track->init.Codec);
        // Two neighbouring frame size codes share a bit rate, so halving the code gives
        // BitRateCode: 14 and 15 both become 7.
        mp4::CodecAC3 now{
            .SampleRate = si.SampleRate(),
            .ChannelCount = bsi.ChannelCount(),
            .Fscod = si.Fscod,
            .Bsid = bsi.Bsid,
            .Bsmod = bsi.Bsmod,
            .Acmod = bsi.Acmod,
            .LFE = bsi.LfeOn,
            .BitRateCode = static_cast<uint8_t>(si.Frmsizecod / 2),
        };
        if (now.SampleRate != codec.SampleRate || now.ChannelCount != codec.ChannelCount || now.Fscod != codec.Fscod ||
            now.Bsid != codec.Bsid || now.Bsmod != codec.Bsmod || now.Acmod != codec.Acmod || now.LFE != codec.LFE ||
            now.BitRateCode != codec.BitRateCode) {
          Status st = track->ParametersChanging(a.PTS + offset);
          codec = now;
          if (!st) return st;
        }
      }
      FMP4Sample s = RawSample(u, frame, a.PTS + offset, AddTicks(a.NTP, offset, clock_rate));
      if (auto st = track->Write(std::move(s)); !st) return st;
    }
    return Ok();
  }
};

struct G711Handler {
  FormatFMP4Track* track;
  bool mu_law;

  Status operator()(const unit::UnitPtr& u) {
    const auto& g = static_cast<const unit::G711&>(*u);
    if (g.Samples.empty()) return Ok();
    FMP4Sample s = RawSample(u, g.Samples, g.PTS, g.NTP);
    // The track is declared as 16-bit LPCM, while the unit carries companded bytes. RawSample
    // marks the sample as raw, so the form is replaced here to name the law they were coded with.
    s.form = mu_law ? PayloadForm::kG711MuLaw : PayloadForm::kG711ALaw;
    return track->Write(std::move(s));
  }
};

// The samples go through as they are; bit depth, rate and channels were fixed from the description
// in InitialAudio, so nothing is probed.
struct LPCMHandler {
  FormatFMP4Track* track;

  Status operator()(const unit::UnitPtr& u) {
    const auto& l = static_cast<const unit::LPCM&>(*u);
    if (l.Samples.empty()) return Ok();
    return track->Write(RawSample(u, l.Samples, l.PTS, l.NTP));
  }
};

// Wraps a handler whose state is not copyable into a ReadFunc.
template <typename H>
streaming::ReadFunc Handler(H handler) {
  // The state sits behind a shared pointer, so the lambda can be copied, and all its copies work
  // on the same handler, with one started flag and one extractor.
  auto state = std::make_shared<H>(std::move(handler));
  return [state](const unit::UnitPtr& u) { return (*state)(u); };
}

// The sample entry of a video track: the description's parameters, or
// stand-ins that the first units replace. None for a format that is not
// video.
std::optional<mp4::Codec> InitialVideoCodec(const rtp::Format& format) {
  switch (format.Kind()) {
    case rtp::FormatKind::kAV1:
      return mp4::CodecAV1{.SequenceHeader = kAV1SequenceHeader};
    case rtp::FormatKind::kVP9:
      return mp4::CodecVP9{.Width = 1280, .Height = 720, .Profile = 1, .BitDepth = 8, .ChromaSubsampling = 1};
    case rtp::FormatKind::kH265: {
      auto p = static_cast<const rtp::H265Format&>(format).SafeParams();
      if (p.vps.empty() || p.sps.empty() || p.pps.empty()) {
        return mp4::CodecH265{.VPS = kH265VPS, .SPS = kH265SPS, .PPS = kH265PPS};
      }
      return mp4::CodecH265{.VPS = std::move(p.vps), .SPS = std::move(p.sps), .PPS = std::move(p.pps)};
    }
    case rtp::FormatKind::kH264: {
      auto [sps, pps] = static_cast<const rtp::H264Format&>(format).SafeParams();
      if (sps.empty() || pps.empty()) return mp4::CodecH264{.SPS = kH264SPS, .PPS = kH264PPS};
      return mp4::CodecH264{.SPS = std::move(sps), .PPS = std::move(pps)};
    }
    case rtp::FormatKind::kMPEG4Video: {
      auto config = static_cast<const rtp::MPEG4VideoFormat&>(format).SafeConfig();
      if (config.empty()) config = kMPEG4VideoConfig;
      return mp4::CodecMPEG4Video{.Config = std::move(config)};
    }
    case rtp::FormatKind::kMPEG1Video:
      return mp4::CodecMPEG1Video{.Config = kMPEG1VideoConfig};
    case rtp::FormatKind::kMJPEG:
      // Assumed dimensions; MJPEGHandler replaces them from the first frame if they differ.
      return mp4::CodecMJPEG{.Width = 800, .Height = 600};
    default:
      return std::nullopt;
  }
}

// How an audio track starts.
struct AudioStart {
  mp4::Codec codec;
  uint32_t time_scale = 90000;
  // Its parameters come from the description alone: when they cannot be
  // written now, no unit will ever mend them.
  bool fixed = false;
};

// The start of an audio track; none for a format we do not record, an error
// for a configuration that cannot be read.
Result<std::optional<AudioStart>> InitialAudio(const rtp::Format& format) {
  switch (format.Kind()) {
    case rtp::FormatKind::kOpus:
      return AudioStart{
          .codec = mp4::CodecOpus{.ChannelCount = static_cast<const rtp::OpusFormat&>(format).channel_count},
          .time_scale = 48000,
          .fixed = true};
    case rtp::FormatKind::kMPEG4Audio: {
      const auto& f = static_cast<const rtp::MPEG4AudioFormat&>(format);
      // Without a configuration there is neither a sample rate for the time scale nor a sample
      // entry, so the format is passed over without an error.
      if (f.config.empty()) return std::nullopt;
      auto config = codecs::ParseAudioSpecificConfig(f.config);
      if (!config) return Unexpected(config.error());
      // The track counts in the sample rate of the configuration, which is why MPEG4AudioHandler
      // has to rescale when the format's clock is another.
      return AudioStart{.codec = mp4::CodecMPEG4Audio{.Config = f.config},
                        .time_scale = static_cast<uint32_t>(config->SampleRate),
                        .fixed = true};
    }
    case rtp::FormatKind::kMPEG1Audio:
      // On the 90 kHz clock of its RTP packets.
      return AudioStart{.codec = mp4::CodecMPEG1Audio{.SampleRate = 32000, .ChannelCount = 2}};
    case rtp::FormatKind::kAC3: {
      const auto& f = static_cast<const rtp::AC3Format&>(format);
      // Only the rate and the channel count come from the description. The other fields are
      // assumptions that AC3Handler corrects from the first frame, so the start is not marked
      // fixed.
      return AudioStart{.codec = mp4::CodecAC3{.SampleRate = f.sample_rate,
                                               .ChannelCount = f.channel_count,
                                               .Fscod = 0,
                                               .Bsid = 8,
                                               .Bsmod = 0,
                                               .Acmod = 7,
                                               .LFE = true,
                                               .BitRateCode = 7},
                        .time_scale = static_cast<uint32_t>(f.sample_rate)};
    }
    case rtp::FormatKind::kG711: {
      const auto& f = static_cast<const rtp::G711Format&>(format);
      // G.711 is recorded as 16-bit big-endian LPCM, whatever its law; G711Handler marks the
      // samples accordingly.
      return AudioStart{
          .codec =
              mp4::CodecLPCM{
                  .LittleEndian = false, .BitDepth = 16, .SampleRate = f.sample_rate, .ChannelCount = f.channel_count},
          .time_scale = static_cast<uint32_t>(f.sample_rate),
          .fixed = true};
    }
    case rtp::FormatKind::kLPCM: {
      const auto& f = static_cast<const rtp::LPCMFormat&>(format);
      return AudioStart{.codec = mp4::CodecLPCM{.LittleEndian = false,
                                                .BitDepth = f.bit_depth,
                                                .SampleRate = f.sample_rate,
                                                .ChannelCount = f.channel_count},
                        .time_scale = static_cast<uint32_t>(f.sample_rate),
                        .fixed = true};
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

// Returns null when the format cannot be recorded. The reason is filled in only if something went
// wrong; for a format that is not supported, or has no configuration, it is left untouched.
std::unique_ptr<FormatFMP4Track> FormatFMP4::NewTrack(const rtp::Format& format, size_t index, std::string* reason) {
  // Track IDs start at 1, since MP4 reserves 0: index 0 becomes ID 1. The time scale is that of
  // video and may be replaced for audio below.
  mp4::InitTrack init{.ID = static_cast<uint32_t>(index + 1), .TimeScale = 90000};
  if (auto video = InitialVideoCodec(format)) {
    init.Codec = std::move(*video);
    return std::make_unique<FormatFMP4Track>(*this, index, std::move(init));
  }
  auto audio = InitialAudio(format);
  if (!audio) {
    *reason = audio.error().Message();
    return nullptr;
  }
  if (!*audio) return nullptr;
  init.TimeScale = (*audio)->time_scale;
  init.Codec = std::move((*audio)->codec);
  if ((*audio)->fixed) {
    std::vector<uint8_t> probe;
    // A trial run: an initialisation with this track alone is written to a scratch buffer.
    // Parameters that cannot be written then cost only this track, and not the whole file later
    // on.
    if (auto st = mp4::Init{.Tracks = {init}}.Marshal(probe); !st) {
      *reason = st.error().Message();
      return nullptr;
    }
  }
  return std::make_unique<FormatFMP4Track>(*this, index, std::move(init));
}

// The kinds handled here are those for which InitialVideoCodec or InitialAudio gives a start, and
// the codec chosen there must match the handler's std::get. The handler keeps a pointer to the
// track, which has to outlive the returned function.
streaming::ReadFunc FormatFMP4::NewHandler(const rtp::Format& format, FormatFMP4Track& track) {
  switch (format.Kind()) {
    case rtp::FormatKind::kAV1:
      return Handler(AV1Handler{.track = &track});
    case rtp::FormatKind::kVP9:
      return Handler(VP9Handler{.track = &track});
    case rtp::FormatKind::kH265:
      return Handler(H26xHandler<H265Traits>{.track = &track});
    case rtp::FormatKind::kH264:
      return Handler(H26xHandler<H264Traits>{.track = &track});
    case rtp::FormatKind::kMPEG4Video:
      // For MPEG-4 the group code 0xB3 ends the configuration and marks random access. MPEG-1 uses
      // 0xB3 as the start and 0xB8 for the group, so the numbers must not be swapped between the
      // two.
      return Handler(MPEGVideoHandler{.track = &track,
                                      .config_start = 0xB0,
                                      .config_end = 0xB3,
                                      .b_frames_error = "MPEG-4 Video streams with B-frames are not supported (yet)"});
    case rtp::FormatKind::kMPEG1Video:
      return Handler(MPEGVideoHandler{.track = &track,
                                      .config_start = 0xB3,
                                      .config_end = 0xB8,
                                      .b_frames_error = "MPEG-1 Video streams with B-frames are not supported (yet)"});
    case rtp::FormatKind::kMJPEG:
      return Handler(MJPEGHandler{.track = &track});
    case rtp::FormatKind::kOpus:
      return Handler(OpusHandler{.track = &track});
    case rtp::FormatKind::kMPEG4Audio:
      return Handler(MPEG4AudioHandler{.track = &track, .clock_rate = format.ClockRate()});
    case rtp::FormatKind::kMPEG1Audio:
      return Handler(MPEG1AudioHandler{.track = &track});
    case rtp::FormatKind::kAC3:
      return Handler(AC3Handler{.track = &track, .clock_rate = format.ClockRate()});
    case rtp::FormatKind::kG711:
      return Handler(G711Handler{.track = &track, .mu_law = static_cast<const rtp::G711Format&>(format).mu_law});
    case rtp::FormatKind::kLPCM:
      return Handler(LPCMHandler{.track = &track});
    default:
      return {};
  }
}

// Reads the picture size from the frame header and accepts only a three-component, 8-bit picture
// with the sampling factors tested below; anything else is an error and not a guess.
Result<JPEGSize> JPEGExtractSize(std::span<const uint8_t> frame) {
  // Only a baseline frame header, after the segments a camera's baseline
  // pictures carry.
  auto header = codecs::JPEGFrameHeader(frame, [](uint8_t marker) -> Status {
    switch (marker) {
      case 0xE0:
      case 0xE1:
      case 0xE2:
      case 0xC4:
      case 0xDB:
      case 0xDD:
      case 0xFE:
      case 0xC0:
        return Ok();
      default:
        return Unexpected(Errorf("unknown marker: 0x{:02x}", marker));
    }
  });
  if (!header) return Unexpected(header.error());
  // The length counts its own two bytes. Fifteen bytes are six fixed ones plus three for each of
  // three components, so a length of 17 is the only one accepted, and the test must precede the
  // indexed reads up to body[13].
  const int body_size = static_cast<int>(header->Length) - 2;
  if (body_size != 15) return Unexpected(Errorf("unsupported SOF size of {}", body_size));
  const auto body = header->Body;
  if (body[0] != 8) return Unexpected(Errorf("precision {} is not supported", body[0]));
  // Height comes before width, both with the high byte first: 0x04 0x38 is 1080 and 0x07 0x80 is
  // 1920.
  const int height = static_cast<int>(body[1]) << 8 | body[2];
  const int width = static_cast<int>(body[3]) << 8 | body[4];
  if (body[5] != 3) return Unexpected(Errorf("number of components = {} is not supported", body[5]));
  // Each sampling byte holds the horizontal factor in its high half and the vertical one in its
  // low half. The first component may be 2x1 or 2x2; the other two must be 1x1.
  if (body[7] != 0x21 && body[7] != 0x22) return Unexpected(Errorf("samp0 {:x} is not supported", body[7]));
  if (body[10] != 0x11) return Unexpected(Errorf("samp1 {:x} is not supported", body[10]));
  if (body[13] != 0x11) return Unexpected(Errorf("samp2 {:x} is not supported", body[13]));
  return JPEGSize{.width = width, .height = height};
}

}  // namespace brisol::segments
