#include "lib/rtsp/frame_thinner.h"

#include <algorithm>

namespace brisol::rtsp {
namespace {

// A stream that shows no key frame within this long is passed on whole.
constexpr int64_t kStartWaitSeconds = 5;
// Groups that are passed on whole after a key frame came later than
// expected.
constexpr int kPauseGroups = 8;

using Kind = FrameThinner::Kind;

Kind ClassifyH264Unit(uint8_t type) {
  switch (type) {
    case 5:  // a slice of an IDR picture
      return Kind::kKey;
    case 1:  // slices of other pictures and their partitions
    case 2:
    case 3:
    case 4:
    case 6:  // SEI
    case 9:  // access unit delimiter
      return Kind::kDroppable;
    default:  // parameter sets above all: a camera may repeat them anywhere
      return Kind::kOther;
  }
}

Kind ClassifyH265Unit(uint8_t type) {
  if (type >= 16 && type <= 20) return Kind::kKey;  // BLA and IDR
  if (type >= 21 && type <= 23) return Kind::kStart;
  if (type <= 9) return Kind::kDroppable;                               // slices of other pictures
  if (type == 35 || type == 39 || type == 40) return Kind::kDroppable;  // delimiter, SEI
  return Kind::kOther;
}

// Several units in one packet: the strongest claim wins, and the packet can
// go only when every unit in it can.
Kind Combine(Kind a, Kind b) {
  if (a == Kind::kKey || b == Kind::kKey) return Kind::kKey;
  if (a == Kind::kStart || b == Kind::kStart) return Kind::kStart;
  if (a == Kind::kOther || b == Kind::kOther) return Kind::kOther;
  return Kind::kDroppable;
}

// Units of an aggregation packet from `offset`: a 16-bit size, then the unit.
template <typename ClassifyUnit>
Kind ClassifyAggregate(const rtp::Bytes& p, size_t offset, ClassifyUnit unit_kind) {
  std::optional<Kind> kind;
  while (offset + 2 < p.size()) {
    const size_t size = (static_cast<size_t>(p[offset]) << 8) | p[offset + 1];
    offset += 2;
    if (size == 0 || offset + size > p.size()) return Kind::kOther;
    const Kind k = unit_kind(p[offset]);
    kind = kind ? Combine(*kind, k) : k;
    offset += size;
  }
  return kind.value_or(Kind::kOther);
}

}  // namespace

FrameThinner::FrameThinner(Codec codec, int clock_rate, int fps)
    : codec_(codec), clock_rate_(std::max(clock_rate, 1)), fps_(std::max(fps, 1)) {}

Kind FrameThinner::Classify(Codec codec, const rtp::Bytes& p) {
  if (p.empty()) return Kind::kOther;
  if (codec == Codec::kH264) {
    const uint8_t type = p[0] & 0x1f;
    if (type == 24) {  // STAP-A
      return ClassifyAggregate(p, 1, [](uint8_t b) { return ClassifyH264Unit(b & 0x1f); });
    }
    if (type == 28 || type == 29) {  // FU-A, FU-B
      return p.size() < 2 ? Kind::kOther : ClassifyH264Unit(p[1] & 0x1f);
    }
    return ClassifyH264Unit(type);
  }
  if (p.size() < 2) return Kind::kOther;
  const uint8_t type = (p[0] >> 1) & 0x3f;
  if (type == 48) {  // aggregation packet
    return ClassifyAggregate(p, 2, [](uint8_t b) { return ClassifyH265Unit((b >> 1) & 0x3f); });
  }
  if (type == 49) {  // fragmentation unit
    return p.size() < 3 ? Kind::kOther : ClassifyH265Unit(p[2] & 0x3f);
  }
  return ClassifyH265Unit(type);
}

bool FrameThinner::SampleIn(int64_t from, int64_t until) const {
  // The sample instants k / fps, scaled by fps: the multiples of the clock
  // rate. Is there one in [from, until)?
  const int64_t x = fps_ * std::max<int64_t>(from, 0);
  const int64_t k = (x + clock_rate_ - 1) / clock_rate_;
  return k * clock_rate_ < fps_ * until;
}

std::optional<uint16_t> FrameThinner::Admit(const rtp::Packet& pkt) {
  const uint32_t ts = pkt.header.timestamp;
  if (!seen_any_) {
    seen_any_ = true;
  } else {
    now_ += static_cast<int32_t>(ts - last_timestamp_);
  }
  last_timestamp_ = ts;
  const auto send = [&]() -> std::optional<uint16_t> {
    return static_cast<uint16_t>(pkt.header.sequence_number - left_out_);
  };
  const auto leave_out = [&]() -> std::optional<uint16_t> {
    ++left_out_;
    return std::nullopt;
  };
  if (whole_) return send();

  const Kind kind = Classify(codec_, pkt.payload);
  if (!started_) {
    // Parameter sets go out before the first picture (they come just before
    // a key frame's slices); the reader's sample instants count from the
    // first packet it receives.
    if (!origin_ && kind != Kind::kDroppable) origin_ = now_;
    if (kind == Kind::kKey || kind == Kind::kStart) {
      started_ = true;
      if (kind == Kind::kKey) group_start_ = now_ - *origin_;
    } else if (now_ > kStartWaitSeconds * clock_rate_) {
      whole_ = true;
      return send();
    } else if (kind == Kind::kDroppable) {
      return leave_out();
    } else {
      return send();
    }
  }
  const int64_t t = now_ - *origin_;
  if (t != frame_time_) {
    previous_frame_time_ = frame_time_;
    frame_time_ = t;
  }

  if (kind == Kind::kKey) {
    if (!group_start_ || t != *group_start_) {
      const bool had_history = group_count_ > 0;
      const int64_t expected = *std::max_element(groups_, groups_ + kGroupHistory);
      if (group_start_ && t > *group_start_) {
        const int64_t length = t - *group_start_;
        if (dropping_ && had_history && length > expected) {
          // Some samples of that group came from an older picture.
          pause_groups_ = kPauseGroups;
        } else if (pause_groups_ > 0) {
          --pause_groups_;
        }
        groups_[group_count_ % kGroupHistory] = length;
        ++group_count_;
      }
      group_start_ = t;
      dropping_ = false;
    }
    return send();
  }
  if (kind != Kind::kDroppable) return send();

  if (!dropping_ && pause_groups_ == 0 && group_start_ && group_count_ > 0) {
    const int64_t expected = *std::max_element(groups_, groups_ + kGroupHistory);
    // The picture after a sample's goes too (the filter lets a sample out
    // when it sees the next picture); after that, once no sample instant is
    // left before the next key frame, nothing until it is needed (and
    // nothing after it refers back).
    if (!SampleIn(previous_frame_time_, *group_start_ + expected)) dropping_ = true;
  }
  return dropping_ ? leave_out() : send();
}

}  // namespace brisol::rtsp
