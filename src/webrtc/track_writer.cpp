/*
 * Turns the media units of a stream into RTP packets for a WebRTC track. New chooses the track's
 * parameters by format and gives H.264 and H.265 an Encoder that packetises access units afresh;
 * audio units keep the packets they came with. Write sends what PacketsFor returns, and video
 * yields nothing before the first key frame. StartWithGroup is called ahead of a kept group's
 * units and makes PacketsFor press their timestamps together. The key frame flag and group count
 * carry over between units without a lock, so units must come in order, one at a time.
 */
#include "webrtc/track_writer.h"

#include <algorithm>

#include "lib/rtp/h264.h"
#include "lib/rtp/h265.h"
#include "streaming/formatprocessor/processor.h"
#include "streaming/stream.h"

namespace brisol::webrtc {

namespace {
constexpr size_t kPayloadMaxSize = 1200;
// The step between the timestamps of a kept group's pictures: 1 ms of the
// 90 kHz video clock.
constexpr uint32_t kGroupStep = 90;
// Packets queued towards a video track: a kept group at its largest, beside
// the usual quarter of a second or so of live packets.
constexpr size_t kVideoQueuePackets = 256 + streaming::GroupBounds{}.bytes / kPayloadMaxSize;
}  // namespace

// The re-packetiser of H.264 or H.265 access units.
class TrackWriter::Encoder {
 public:
  virtual ~Encoder() = default;
  // The access unit of a unit, or null when the unit is not of the codec.
  virtual const std::vector<rtp::Bytes>* AccessUnit(const unit::Unit& u) const = 0;
  virtual bool IsKeyframe(const std::vector<rtp::Bytes>& au) const = 0;
  // The access unit with the format's parameter sets in front when it
  // lacks them.
  virtual std::vector<rtp::Bytes> WithParameterSets(const std::vector<rtp::Bytes>& au) const = 0;
  virtual Result<std::vector<rtp::PacketPtr>> Encode(const std::vector<rtp::Bytes>& au) = 0;
};

namespace {

// 96 is the first of RTP's dynamic payload types. Both video encoders share it and the size limit.
rtp::EncoderOptions Options() { return rtp::EncoderOptions{.payload_type = 96, .payload_max_size = kPayloadMaxSize}; }

class H264 final : public TrackWriter::Encoder {
 public:
  explicit H264(const rtp::H264Format& format) : format_(format), encoder_(Options(), 1) {}
  // The cast gives null for a unit of another codec, which PacketsFor reports as an error. The
  // pointer leads into the unit and is valid only as long as the unit is.
  const std::vector<rtp::Bytes>* AccessUnit(const unit::Unit& u) const override {
    auto* h = dynamic_cast<const unit::H264*>(&u);
    return h != nullptr ? &h->AU : nullptr;
  }
  bool IsKeyframe(const std::vector<rtp::Bytes>& au) const override {
    return std::ranges::any_of(au, [](const rtp::Bytes& n) { return rtp::h264::TypeOf(n) == rtp::h264::kIDR; });
  }
  // Adds only the sets the access unit lacks: a lone IDR becomes SPS, PPS, IDR, while one that
  // brings both sets is copied unchanged. A set the format does not hold is empty and is left out,
  // so the result can still lack it.
  std::vector<rtp::Bytes> WithParameterSets(const std::vector<rtp::Bytes>& au) const override {
    bool sps = false, pps = false;
    for (const auto& n : au) {
      sps = sps || rtp::h264::TypeOf(n) == rtp::h264::kSPS;
      pps = pps || rtp::h264::TypeOf(n) == rtp::h264::kPPS;
    }
    auto [fsps, fpps] = format_.SafeParams();
    std::vector<rtp::Bytes> out;
    if (!sps && !fsps.empty()) out.push_back(std::move(fsps));
    if (!pps && !fpps.empty()) out.push_back(std::move(fpps));
    out.insert(out.end(), au.begin(), au.end());
    return out;
  }
  Result<std::vector<rtp::PacketPtr>> Encode(const std::vector<rtp::Bytes>& au) override { return encoder_.Encode(au); }

 private:
  // TrackWriter::New stores the same format in the writer's format_, which has to hold it for as
  // long as this reference is used.
  const rtp::H264Format& format_;
  rtp::H264Encoder encoder_;
};

class H265 final : public TrackWriter::Encoder {
 public:
  explicit H265(const rtp::H265Format& format) : format_(format), encoder_(Options(), 0) {}
  const std::vector<rtp::Bytes>* AccessUnit(const unit::Unit& u) const override {
    auto* h = dynamic_cast<const unit::H265*>(&u);
    return h != nullptr ? &h->AU : nullptr;
  }
  // CRA pictures count beside the two IDR types because decoding can start at them too. A stream
  // with open picture groups may rarely send an IDR, and its viewers would otherwise wait for one.
  bool IsKeyframe(const std::vector<rtp::Bytes>& au) const override {
    return std::ranges::any_of(au, [](const rtp::Bytes& n) {
      const auto t = rtp::h265::TypeOf(n);
      return t == rtp::h265::kIDRWRADL || t == rtp::h265::kIDRNLP || t == rtp::h265::kCRA;
    });
  }
  // The order is VPS, SPS, PPS, then the pictures, because an SPS refers to a VPS and a PPS to an
  // SPS.
  std::vector<rtp::Bytes> WithParameterSets(const std::vector<rtp::Bytes>& au) const override {
    bool vps = false, sps = false, pps = false;
    for (const auto& n : au) {
      vps = vps || rtp::h265::TypeOf(n) == rtp::h265::kVPS;
      sps = sps || rtp::h265::TypeOf(n) == rtp::h265::kSPS;
      pps = pps || rtp::h265::TypeOf(n) == rtp::h265::kPPS;
    }
    auto params = format_.SafeParams();
    std::vector<rtp::Bytes> out;
    if (!vps && !params.vps.empty()) out.push_back(std::move(params.vps));
    if (!sps && !params.sps.empty()) out.push_back(std::move(params.sps));
    if (!pps && !params.pps.empty()) out.push_back(std::move(params.pps));
    out.insert(out.end(), au.begin(), au.end());
    return out;
  }
  Result<std::vector<rtp::PacketPtr>> Encode(const std::vector<rtp::Bytes>& au) override { return encoder_.Encode(au); }

 private:
  const rtp::H265Format& format_;
  rtp::H265Encoder encoder_;
};

}  // namespace

TrackWriter::~TrackWriter() = default;

// Fails when no random number can be had or the format is not one of the cases; the unique_ptr
// then frees the half-built writer. The random number becomes the offset of the video timestamps.
Result<std::unique_ptr<TrackWriter>> TrackWriter::New(const rtp::FormatPtr& format, const std::string& media_type) {
  auto random = formatprocessor::RandUint32();
  if (!random) return Unexpected(random.error());
  std::unique_ptr<TrackWriter> w(new TrackWriter());
  w->random_start_ = *random;
  w->format_ = format;
  w->init_.kind = media_type;
  // The static_casts below rely on Kind() naming the format's real class. The audio cases leave
  // encode_ null, which PacketsFor and StartWithGroup take as the sign to pass packets through.
  switch (format->Kind()) {
    case rtp::FormatKind::kH264:
      w->init_.mime = "video/H264";
      w->init_.clock_rate = 90000;
      w->init_.fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
      w->init_.queue_packets = kVideoQueuePackets;
      w->encode_ = std::make_unique<H264>(static_cast<const rtp::H264Format&>(*format));
      break;
    case rtp::FormatKind::kH265:
      w->init_.mime = "video/H265";
      w->init_.clock_rate = 90000;
      w->init_.queue_packets = kVideoQueuePackets;
      w->encode_ = std::make_unique<H265>(static_cast<const rtp::H265Format&>(*format));
      break;
    case rtp::FormatKind::kOpus:
      w->init_.mime = "audio/opus";
      w->init_.clock_rate = 48000;
      w->init_.channels = 2;
      w->init_.fmtp = "minptime=10;useinbandfec=1";
      break;
    case rtp::FormatKind::kG711: {
      const auto& g = static_cast<const rtp::G711Format&>(*format);
      w->init_.mime = g.mu_law ? "audio/PCMU" : "audio/PCMA";
      w->init_.clock_rate = 8000;
      w->init_.channels = 1;
      break;
    }
    default:
      return Unexpected(KindErrorf(kErrUnsupportedFormat, "{}", format->Codec()));
  }
  return w;
}

// An empty access unit, or a picture ahead of the first key frame, gives an empty list and no
// error, since a decoder could not use it. Once got_keyframe_ is set it stays set, so later
// pictures are not held back again.
Result<std::vector<rtp::PacketPtr>> TrackWriter::PacketsFor(const unit::Unit& u) {
  if (!encode_) return u.GetRTPPackets();
  const std::vector<rtp::Bytes>* au = encode_->AccessUnit(u);
  if (au == nullptr) return Unexpected(Errorf("unit is not an access unit of {}", init_.mime));
  if (au->empty()) return std::vector<rtp::PacketPtr>{};
  const bool key = encode_->IsKeyframe(*au);
  if (!got_keyframe_) {
    if (!key) return std::vector<rtp::PacketPtr>{};
    got_keyframe_ = true;
  }
  // A viewer that starts at this key frame must get the parameter sets
  // with it, whether the camera sent them in band or not.
  auto pkts = key ? encode_->Encode(encode_->WithParameterSets(*au)) : encode_->Encode(*au);
  if (!pkts) return Unexpected(pkts.error());
  // Adding in 64 bits and cutting to 32 wraps as RTP timestamps do: a start of 4294967290 and a
  // PTS of 10 give 4.
  auto ts = static_cast<uint32_t>(static_cast<uint64_t>(u.GetPTS()) + random_start_);
  // Stamps a kept group back from its newest picture, so a viewer runs through it almost at once.
  // Three units with a newest PTS of 9000 get 8820, 8910 and 9000, each plus the random start, if
  // all of them yield packets.
  if (group_left_ > 0 && u.GetPTS() <= group_newest_pts_) {
    group_left_--;
    ts = static_cast<uint32_t>(static_cast<uint64_t>(group_newest_pts_) + random_start_ -
                               static_cast<uint64_t>(group_left_) * kGroupStep);
  } else {
    // A unit newer than the group ends the squeeze, even if some of the group never got this far.
    // Clearing the count keeps later units from being restamped.
    group_left_ = 0;
  }
  // The packets of one access unit share a timestamp, by which a receiver knows they belong to the
  // same picture.
  for (auto& p : *pkts) p->header.timestamp = ts;
  return pkts;
}

// Only records the group's size and newest PTS; its units must still go through Write afterwards.
// The last unit is taken as the newest. The empty check also guards back(), which is undefined on
// an empty vector.
void TrackWriter::StartWithGroup(const std::vector<unit::UnitPtr>& group) {
  if (!encode_ || group.empty()) return;
  group_left_ = group.size();
  group_newest_pts_ = group.back()->GetPTS();
}

// Packets are made even without a track, so the key frame flag and group count move on. A closed
// track counts as success, so a viewer who has left does not look like a failed write; other
// errors reach the caller.
Status TrackWriter::Write(const unit::UnitPtr& u) {
  auto pkts = PacketsFor(*u);
  if (!pkts) return Unexpected(pkts.error());
  if (!track_) return Ok();
  if (auto st = track_->WriteRTPBatch(*pkts); !st && !Is(st.error(), rtc::kErrClosed)) return st;
  return Ok();
}

}  // namespace brisol::webrtc
