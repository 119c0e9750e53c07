// Format objects: one RTP payload format of a media in a session
// description (codec, payload type, clock rate and codec parameters).
//
// Formats are shared (std::shared_ptr) between the RTSP client, the stream
// bus, the relay and the recorders. Everything set at construction is
// read-only afterwards; parameter sets that a camera may change while it
// streams (H.264/H.265 parameter sets, the MPEG-4 video configuration) are
// read and replaced only through the Safe* accessors, which are thread-safe.
//
//   switch (fmt->Kind()) {
//     case rtp::FormatKind::kH264: {
//       auto& h = static_cast<rtp::H264Format&>(*fmt);
//       auto [sps, pps] = h.SafeParams();
//       ...
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "lib/rtp/packet.h"

namespace brisol::rtp {

enum class FormatKind {
  kH264,
  kH265,
  kAV1,
  kVP8,
  kVP9,
  kMJPEG,
  kMPEG1Video,
  kMPEG1Audio,
  kMPEG4Video,
  kMPEG4Audio,      // RFC 3640 (mpeg4-generic)
  kMPEG4AudioLATM,  // RFC 6416 (MP4A-LATM)
  kAC3,
  kOpus,
  kG711,
  kLPCM,
  kGeneric,
};

using FMTPMap = std::map<std::string, std::string>;

// Thread-safe: const once shared (the payload type is set before); parameter sets under their own lock.
class Format {
 public:
  virtual ~Format() = default;
  virtual FormatKind Kind() const = 0;
  // The codec name shown in logs and summaries ("H264", "MPEG-4 Audio").
  virtual std::string Codec() const = 0;
  virtual int ClockRate() const = 0;
  // The a=rtpmap value after the payload type ("H264/90000"); empty for
  // static payload types that need none.
  virtual std::string RTPMap() const = 0;
  // The a=fmtp parameters; empty when none.
  virtual FMTPMap FMTP() const { return {}; }
  // Whether a packet's presentation time equals its decoding time, so that
  // presentation times can start from it (false for packets that may belong
  // to reordered pictures).
  virtual bool PTSEqualsDTS(const Packet&) const { return true; }

  uint8_t PayloadType() const { return payload_type_; }
  void SetPayloadType(uint8_t pt) { payload_type_ = pt; }

 protected:
  explicit Format(uint8_t payload_type) : payload_type_(payload_type) {}

 private:
  uint8_t payload_type_;
};

using FormatPtr = std::shared_ptr<Format>;

// Thread-safe: the parameter sets under `mu_`; the rest const.
class H264Format : public Format {
 public:
  explicit H264Format(uint8_t payload_type = 96, int packetization_mode = 1, Bytes sps = {}, Bytes pps = {})
      : Format(payload_type), packetization_mode_(packetization_mode), sps_(std::move(sps)), pps_(std::move(pps)) {}
  FormatKind Kind() const override { return FormatKind::kH264; }
  std::string Codec() const override { return "H264"; }
  int ClockRate() const override { return 90000; }
  std::string RTPMap() const override { return "H264/90000"; }
  FMTPMap FMTP() const override;
  bool PTSEqualsDTS(const Packet& pkt) const override;

  int PacketizationMode() const { return packetization_mode_; }
  std::pair<Bytes, Bytes> SafeParams() const {
    MutexLock lock(mu_);
    return {sps_, pps_};
  }
  void SafeSetParams(Bytes sps, Bytes pps) {
    MutexLock lock(mu_);
    sps_ = std::move(sps);
    pps_ = std::move(pps);
  }

 private:
  int packetization_mode_;
  mutable Mutex mu_;
  Bytes sps_ GUARDED_BY(mu_);
  Bytes pps_ GUARDED_BY(mu_);
};

struct H265Params {
  Bytes vps;
  Bytes sps;
  Bytes pps;
};

// Thread-safe: the parameter sets under `mu_`; the rest const.
class H265Format : public Format {
 public:
  explicit H265Format(uint8_t payload_type = 96, H265Params params = {}, int max_don_diff = 0)
      : Format(payload_type), max_don_diff_(max_don_diff), params_(std::move(params)) {}
  FormatKind Kind() const override { return FormatKind::kH265; }
  std::string Codec() const override { return "H265"; }
  int ClockRate() const override { return 90000; }
  std::string RTPMap() const override { return "H265/90000"; }
  FMTPMap FMTP() const override;
  bool PTSEqualsDTS(const Packet& pkt) const override;

  int MaxDONDiff() const { return max_don_diff_; }
  H265Params SafeParams() const {
    MutexLock lock(mu_);
    return params_;
  }
  void SafeSetParams(H265Params params) {
    MutexLock lock(mu_);
    params_ = std::move(params);
  }

 private:
  int max_don_diff_;
  mutable Mutex mu_;
  H265Params params_ GUARDED_BY(mu_);
};

// Thread-safe: const once shared.
class AV1Format : public Format {
 public:
  explicit AV1Format(uint8_t payload_type = 96) : Format(payload_type) {}
  FormatKind Kind() const override { return FormatKind::kAV1; }
  std::string Codec() const override { return "AV1"; }
  int ClockRate() const override { return 90000; }
  std::string RTPMap() const override { return "AV1/90000"; }
  FMTPMap FMTP() const override;
  // Optional parameters of the session description; -1 when absent.
  int profile = -1;
  int level_idx = -1;
  int tier = -1;
};

// Thread-safe: const once shared.
class VP8Format : public Format {
 public:
  explicit VP8Format(uint8_t payload_type = 96) : Format(payload_type) {}
  FormatKind Kind() const override { return FormatKind::kVP8; }
  std::string Codec() const override { return "VP8"; }
  int ClockRate() const override { return 90000; }
  std::string RTPMap() const override { return "VP8/90000"; }
  FMTPMap FMTP() const override;
  int max_fr = -1;
  int max_fs = -1;
};

// Thread-safe: const once shared.
class VP9Format : public Format {
 public:
  explicit VP9Format(uint8_t payload_type = 96) : Format(payload_type) {}
  FormatKind Kind() const override { return FormatKind::kVP9; }
  std::string Codec() const override { return "VP9"; }
  int ClockRate() const override { return 90000; }
  std::string RTPMap() const override { return "VP9/90000"; }
  FMTPMap FMTP() const override;
  int max_fr = -1;
  int max_fs = -1;
  int profile_id = -1;
};

// Thread-safe: const once shared.
class MJPEGFormat : public Format {
 public:
  MJPEGFormat() : Format(26) {}
  FormatKind Kind() const override { return FormatKind::kMJPEG; }
  std::string Codec() const override { return "M-JPEG"; }
  int ClockRate() const override { return 90000; }
  std::string RTPMap() const override { return "JPEG/90000"; }
};

// Thread-safe: const once shared.
class MPEG1VideoFormat : public Format {
 public:
  MPEG1VideoFormat() : Format(32) {}
  FormatKind Kind() const override { return FormatKind::kMPEG1Video; }
  std::string Codec() const override { return "MPEG-1/2 Video"; }
  int ClockRate() const override { return 90000; }
  std::string RTPMap() const override { return "MPV/90000"; }
};

// Thread-safe: const once shared.
class MPEG1AudioFormat : public Format {
 public:
  MPEG1AudioFormat() : Format(14) {}
  FormatKind Kind() const override { return FormatKind::kMPEG1Audio; }
  std::string Codec() const override { return "MPEG-1/2 Audio"; }
  int ClockRate() const override { return 90000; }
  std::string RTPMap() const override { return "MPA/90000"; }
};

// Thread-safe: the parameter sets under `mu_`; the rest const.
class MPEG4VideoFormat : public Format {
 public:
  explicit MPEG4VideoFormat(uint8_t payload_type = 96, int profile_level_id = 1, Bytes config = {})
      : Format(payload_type), profile_level_id_(profile_level_id), config_(std::move(config)) {}
  FormatKind Kind() const override { return FormatKind::kMPEG4Video; }
  std::string Codec() const override { return "MPEG-4 Video"; }
  int ClockRate() const override { return 90000; }
  std::string RTPMap() const override { return "MP4V-ES/90000"; }
  FMTPMap FMTP() const override;

  Bytes SafeConfig() const {
    MutexLock lock(mu_);
    return config_;
  }
  void SafeSetConfig(Bytes config) {
    MutexLock lock(mu_);
    config_ = std::move(config);
  }

 private:
  int profile_level_id_;
  mutable Mutex mu_;
  Bytes config_ GUARDED_BY(mu_);
};

// The fields of an MPEG-4 AudioSpecificConfig that transport needs.
struct MPEG4AudioConfig {
  int object_type = 2;  // 2 = AAC LC
  int sample_rate = 0;
  int channel_config = 0;
  // 1 to 6 as the configuration says, 8 for configuration 7, 0 when unknown.
  int ChannelCount() const;
  static Result<MPEG4AudioConfig> Unmarshal(std::span<const uint8_t> data);
  Bytes Marshal() const;
};

// MPEG-4 audio carried as in RFC 3640 (mpeg4-generic).
// Thread-safe: const once shared.
class MPEG4AudioFormat : public Format {
 public:
  explicit MPEG4AudioFormat(uint8_t payload_type = 96) : Format(payload_type) {}
  FormatKind Kind() const override { return FormatKind::kMPEG4Audio; }
  std::string Codec() const override { return "MPEG-4 Audio"; }
  int ClockRate() const override;
  std::string RTPMap() const override;
  FMTPMap FMTP() const override;
  // The AudioSpecificConfig as carried in the description (may be empty).
  Bytes config;
  // Parsed form of `config` (sample rate 0 when there is none).
  MPEG4AudioConfig parsed;
  int profile_level_id = 1;
  int size_length = 13;
  int index_length = 3;
  int index_delta_length = 3;
  // Clock rate and channels of the rtpmap, used when `config` is absent.
  int rtpmap_clock_rate = 0;
  int rtpmap_channels = 0;
};

// MPEG-4 audio in LATM form (RFC 6416, MP4A-LATM).
// Thread-safe: const once shared.
class MPEG4AudioLATMFormat : public Format {
 public:
  explicit MPEG4AudioLATMFormat(uint8_t payload_type = 96) : Format(payload_type) {}
  FormatKind Kind() const override { return FormatKind::kMPEG4AudioLATM; }
  std::string Codec() const override { return "MPEG-4 Audio"; }
  int ClockRate() const override { return clock_rate; }
  std::string RTPMap() const override;
  FMTPMap FMTP() const override;
  int clock_rate = 90000;
  int channels = 0;
  int profile_level_id = 30;
  int bitrate = 0;
  bool cpresent = true;
  // The StreamMuxConfig given by config= (when cpresent is 0) and the
  // AudioSpecificConfig inside it.
  Bytes stream_mux_config;
  Bytes audio_specific_config;
  int object = 2;
};

// Thread-safe: const once shared.
class AC3Format : public Format {
 public:
  explicit AC3Format(uint8_t payload_type = 96, int rate = 48000, int channels = 2)
      : Format(payload_type), sample_rate(rate), channel_count(channels) {}
  FormatKind Kind() const override { return FormatKind::kAC3; }
  std::string Codec() const override { return "AC-3"; }
  int ClockRate() const override { return sample_rate; }
  std::string RTPMap() const override;
  int sample_rate;
  int channel_count;
};

// Thread-safe: const once shared.
class OpusFormat : public Format {
 public:
  explicit OpusFormat(uint8_t payload_type = 96, int channels = 2) : Format(payload_type), channel_count(channels) {}
  FormatKind Kind() const override { return FormatKind::kOpus; }
  std::string Codec() const override { return "Opus"; }
  int ClockRate() const override { return 48000; }
  std::string RTPMap() const override { return "opus/48000/2"; }
  FMTPMap FMTP() const override;
  int channel_count;
};

// Thread-safe: const once shared.
class G711Format : public Format {
 public:
  // Payload type 0 is mu-law at 8000 Hz, 8 is A-law at 8000 Hz; others are
  // dynamic.
  explicit G711Format(uint8_t payload_type = 0, bool is_mu_law = true, int rate = 8000, int channels = 1)
      : Format(payload_type), mu_law(is_mu_law), sample_rate(rate), channel_count(channels) {}
  FormatKind Kind() const override { return FormatKind::kG711; }
  std::string Codec() const override { return "G711"; }
  int ClockRate() const override { return sample_rate; }
  std::string RTPMap() const override;
  bool mu_law;
  int sample_rate;
  int channel_count;
};

// Thread-safe: const once shared.
class LPCMFormat : public Format {
 public:
  explicit LPCMFormat(uint8_t payload_type = 96, int depth = 16, int rate = 44100, int channels = 2)
      : Format(payload_type), bit_depth(depth), sample_rate(rate), channel_count(channels) {}
  FormatKind Kind() const override { return FormatKind::kLPCM; }
  std::string Codec() const override { return "LPCM"; }
  int ClockRate() const override { return sample_rate; }
  std::string RTPMap() const override;
  int bit_depth;
  int sample_rate;
  int channel_count;
};

// Any other format, passed through as it came.
// Thread-safe: const once shared.
class GenericFormat : public Format {
 public:
  GenericFormat(uint8_t payload_type, int clock_rate, std::string rtpmap, FMTPMap fmtp)
      : Format(payload_type), clock_rate_(clock_rate), rtpmap_(std::move(rtpmap)), fmtp_(std::move(fmtp)) {}
  FormatKind Kind() const override { return FormatKind::kGeneric; }
  std::string Codec() const override { return "Generic"; }
  int ClockRate() const override { return clock_rate_; }
  std::string RTPMap() const override { return rtpmap_; }
  FMTPMap FMTP() const override { return fmtp_; }

 private:
  int clock_rate_;
  std::string rtpmap_;
  FMTPMap fmtp_;
};

// Builds the format of one payload type of a media description: `media_type`
// is "video", "audio" or another m= type, `rtpmap` the a=rtpmap value after
// the payload type (may be empty), `fmtp` the a=fmtp parameters. Formats it
// does not know become GenericFormat; parameters it cannot read are errors
// ("invalid sprop-parameter-sets").
Result<FormatPtr> NewFormat(uint8_t payload_type, std::string_view media_type, std::string_view rtpmap,
                            const FMTPMap& fmtp);

// Parses "a=1; b=2" into a map (keys lower-cased).
FMTPMap ParseFMTP(std::string_view text);
// "a=1; b=2" with keys in order.
std::string WriteFMTP(const FMTPMap& fmtp);

}  // namespace brisol::rtp
