/*
 * Turns the RTP packets of one format into units and hands them to its readers, deciding when
 * those readers are woken. A packet passes through EndsFrame, then the format's processor, then
 * WriteUnitInner, which serves the mirror, the running readers and the kept group in turn. Readers
 * wait in a paused table until StartReader moves them to the running one. The code takes no lock
 * itself: Stream holds its mutex shared during a write and exclusively while the reader tables
 * change. StreamMedia groups the formats of one media and finds them by address.
 */
#include "streaming/stream_format.h"

#include <algorithm>
#include <optional>

#include "lib/codecs/vp9.h"
#include "lib/rtp/h264.h"
#include "lib/rtp/h265.h"
#include "lib/rtsp/server.h"
#include "streaming/stream_reader.h"

namespace brisol::streaming {

namespace {

// Tested only when a packet arrives, so it sets no timer: a source that falls silent in mid-frame
// does not trigger it.
constexpr std::chrono::milliseconds kMaxHold{50};

// Keeps at most one entry per reader: adding the same reader again replaces its read function, so
// no unit is delivered to it twice.
void Upsert(std::vector<std::pair<StreamReader*, const ReadFunc*>>& table, StreamReader* reader, const ReadFunc* read) {
  for (auto& [r, f] : table) {
    if (r == reader) {
      f = read;
      return;
    }
  }
  table.emplace_back(reader, read);
}

// What a video unit brings: a picture (key or not) once it completes one,
// nothing for the packets before. A codec whose key pictures are not told
// apart here has each picture taken as one.
UnitRole PictureRole(rtp::FormatKind kind, const unit::Unit& u) {
  // Both arguments are worked out before the call, so a test that reads frame bytes must check for
  // an empty frame itself.
  auto picture = [](bool has, bool key) {
    if (!has) return UnitRole::kNoPicture;
    return key ? UnitRole::kKeyPicture : UnitRole::kPicture;
  };
  switch (kind) {
    case rtp::FormatKind::kH264: {
      const auto& au = static_cast<const unit::H264&>(u).AU;
      return picture(!au.empty(), rtp::h264::IsRandomAccess(au));
    }
    case rtp::FormatKind::kH265: {
      const auto& au = static_cast<const unit::H265&>(u).AU;
      return picture(!au.empty(), rtp::h265::IsRandomAccess(au));
    }
    case rtp::FormatKind::kVP8: {
      const auto& frame = static_cast<const unit::VP8&>(u).Frame;
      // Bit 0 of a VP8 frame's first byte is clear on key frames: 0x10 is a key picture, 0x11 is
      // not. The empty check must come first, or frame[0] would read past the end.
      return picture(!frame.empty(), !frame.empty() && (frame[0] & 1) == 0);
    }
    case rtp::FormatKind::kVP9: {
      const auto& frame = static_cast<const unit::VP9&>(u).Frame;
      if (frame.empty()) return UnitRole::kNoPicture;
      auto header = codecs::ParseVP9Header(frame);
      // A header that cannot be parsed counts as an ordinary picture, so no reader takes it as a
      // place to resume.
      return picture(true, header && header->KeyFrame);
    }
    case rtp::FormatKind::kAV1:
      return picture(!static_cast<const unit::AV1&>(u).TU.empty(), true);
    case rtp::FormatKind::kMJPEG:
    case rtp::FormatKind::kMPEG1Video:
    case rtp::FormatKind::kMPEG4Video: {
      const auto& frame = kind == rtp::FormatKind::kMJPEG        ? static_cast<const unit::MJPEG&>(u).Frame
                          : kind == rtp::FormatKind::kMPEG1Video ? static_cast<const unit::MPEG1Video&>(u).Frame
                                                                 : static_cast<const unit::MPEG4Video&>(u).Frame;
      return picture(!frame.empty(), true);
    }
    default:
      return UnitRole::kOther;
  }
}

// The access unit of an H.264 or H.265 unit; null for other codecs.
const std::vector<rtp::Bytes>* AccessUnit(rtp::FormatKind kind, const unit::Unit& u) {
  if (kind == rtp::FormatKind::kH264) return &static_cast<const unit::H264&>(u).AU;
  if (kind == rtp::FormatKind::kH265) return &static_cast<const unit::H265&>(u).AU;
  return nullptr;
}

// Converts clock ticks to nanoseconds: 45000 ticks at 90000 Hz give 500000000. The product is
// taken in floating point because pts * 1e9 would overflow 64 bits after about 28 hours at that
// rate. The floor of 1 avoids a division by zero.
int64_t Nanoseconds(const rtp::Format& format, int64_t pts) {
  const double rate = std::max(format.ClockRate(), 1);
  return static_cast<int64_t>(static_cast<double>(pts) * 1e9 / rate);
}

}  // namespace

// keep_group_ is worked out from format_, since the parameter has been moved from by then; format_
// must therefore stay declared before it. Formats other than H.264 and H.265 video drop the
// setting here, so callers may pass it for every format.
StreamFormat::StreamFormat(size_t udp_max_payload_size, rtp::FormatPtr format, bool generate_rtp_packets, bool video,
                           size_t wake_every, std::optional<GroupBounds> keep_group,
                           counterdumper::CounterDumper& processing_errors)
    : udp_max_payload_size_(udp_max_payload_size),
      format_(std::move(format)),
      generate_rtp_packets_(generate_rtp_packets),
      video_(video),
      wake_every_(wake_every),
      processing_errors_(processing_errors),
      keep_group_(video && (format_->Kind() == rtp::FormatKind::kH264 || format_->Kind() == rtp::FormatKind::kH265)
                      ? keep_group
                      : std::nullopt) {}

Status StreamFormat::Initialize() {
  auto proc = formatprocessor::New(udp_max_payload_size_, format_, generate_rtp_packets_);
  if (!proc) return Unexpected(std::move(proc.error()));
  proc_ = std::move(*proc);
  return Ok();
}

// A reader that already runs gets no second StartReader, so its new format goes straight to the
// running table.
void StreamFormat::AddReader(StreamReader* reader, const ReadFunc* read) {
  Upsert(reader->Started() ? running_readers_ : paused_readers_, reader, read);
}

void StreamFormat::StartReader(StreamReader* reader, const GroupFunc* on_group) {
  auto it =
      std::find_if(paused_readers_.begin(), paused_readers_.end(), [&](const Entry& e) { return e.first == reader; });
  if (it == paused_readers_.end()) return;
  // Copied because the erase below invalidates the iterator.
  const Entry entry = *it;
  paused_readers_.erase(it);
  if (on_group != nullptr && !group_.empty()) {
    (*on_group)(*format_, group_);
    // Only the last unit wakes the reader: a group of three is pushed with false, false, true, so
    // it is taken as one batch. The reader joins the running table afterwards, which puts live
    // units behind the group.
    for (size_t i = 0; i < group_.size(); i++) reader->Push(entry.second, group_[i], i + 1 == group_.size());
  }
  Upsert(running_readers_, entry.first, entry.second);
}

void StreamFormat::RemoveReader(StreamReader* reader) {
  std::erase_if(paused_readers_, [&](const Entry& e) { return e.first == reader; });
  std::erase_if(running_readers_, [&](const Entry& e) { return e.first == reader; });
}

void StreamFormat::WriteRTPPacket(const rtsp::Media& media, rtsp::ServerStream* mirror, const rtp::PacketPtr& pkt,
                                  unit::NTPTime ntp, int64_t pts) {
  // A reader that was added but not started yet counts, so that decoding is
  // warm when it starts.
  const bool has_readers = !paused_readers_.empty() || !running_readers_.empty() || keep_group_.has_value();
  // Called before processing, so that a packet the processor rejects still updates the timestamp
  // and marker that the next call compares with.
  const bool wake = EndsFrame(*pkt);
  auto u = proc_->ProcessRTPPacket(pkt, ntp, pts, has_readers);
  if (!u) {
    processing_errors_.Increase();
    return;
  }
  WriteUnitInner(media, mirror, *u, wake);
}

// Tells whether readers should be woken with this packet. Besides the marker bit there are three
// fallbacks: a new timestamp after an unmarked packet, a packet count and a time limit.
bool StreamFormat::EndsFrame(const rtp::Packet& pkt) {
  // Outside video, each packet wakes the readers.
  if (!video_) return true;
  // A camera that marks no frame ends: a new timestamp ends the last one.
  const bool unmarked_end = pkt.header.timestamp != last_timestamp_ && !last_marker_;
  // Must follow the comparison above. With unmarked packets stamped 3000, 3000 and 6000, the third
  // one reports the end, so the first packet of the new frame is delivered along with the old
  // frame.
  last_timestamp_ = pkt.header.timestamp;
  last_marker_ = pkt.header.marker;
  // A frame that never ends (a camera that marks nothing and keeps its
  // timestamp) still reaches the readers: after a few packets, or 50 ms.
  const auto now = std::chrono::steady_clock::now();
  // The hold time runs from the first packet after a wake, not from the latest one.
  if (unwoken_ == 0) unwoken_since_ = now;
  if (pkt.header.marker || unmarked_end || ++unwoken_ >= wake_every_ || now - unwoken_since_ > kMaxHold) {
    unwoken_ = 0;
    return true;
  }
  return false;
}

void StreamFormat::WriteUnitInner(const rtsp::Media& media, rtsp::ServerStream* mirror, const unit::UnitPtr& u,
                                  bool wake) {
  if (mirror != nullptr) {
    for (const auto& p : u->GetRTPPackets()) mirror->WritePacketRTP(media, *p, u->GetNTP());
  }
  // Worked out at most once per unit, and only if some reader holds its units: classifying a
  // picture and adding up payload sizes is wasted on the others.
  std::optional<HeldUnit> held;
  for (const auto& [reader, read] : running_readers_) {
    if (!reader->Holds()) {
      reader->Push(read, u, wake);
      continue;
    }
    if (!held) held = Held(*u);
    reader->PushHeld(read, u, held->role, held->at_ns, held->bytes);
  }
  // Changes group_ under the shared lock only. That works because one format has one writer at a
  // time and StartReader reads the group under the exclusive lock.
  if (keep_group_) KeepInGroup(u);
}

void StreamFormat::KeepInGroup(const unit::UnitPtr& u) {
  const auto* au = AccessUnit(format_->Kind(), *u);
  // Packets that do not complete an access unit are not kept, so a joining reader gets whole
  // pictures only.
  if (au == nullptr || au->empty()) return;
  const bool key =
      format_->Kind() == rtp::FormatKind::kH264 ? rtp::h264::IsRandomAccess(*au) : rtp::h265::IsRandomAccess(*au);
  const int64_t at_ns = Nanoseconds(*format_, u->GetPTS());
  // The old group goes before the limits are tested, so a new key picture is measured from its own
  // time and with no bytes counted yet.
  if (key) {
    group_.clear();
    group_bytes_ = 0;
    group_start_ns_ = at_ns;
  } else if (group_.empty()) {
    return;  // waiting for a key picture
  }
  size_t bytes = 0;
  for (const auto& nalu : *au) bytes += nalu.size();
  // With a span of 2 s and a key picture at 10 s, a unit at 12.5 s ends the group. Being empty, it
  // then takes nothing until the next key picture. A key picture larger than the byte limit is
  // dropped in the same way.
  if (at_ns - group_start_ns_ > keep_group_->span.count() || group_bytes_ + bytes > keep_group_->bytes) {
    group_ = {};  // too long to keep: its memory goes too
    group_bytes_ = 0;
    return;
  }
  group_.push_back(u);
  group_bytes_ += bytes;
}

// Describes a unit for a reader whose queue is bounded by time and bytes. The size counts RTP
// payload without headers, and non-video units get kOther, as they have no pictures to resume at.
StreamFormat::HeldUnit StreamFormat::Held(const unit::Unit& u) const {
  HeldUnit h;
  h.role = video_ ? PictureRole(format_->Kind(), u) : UnitRole::kOther;
  h.at_ns = Nanoseconds(*format_, u.GetPTS());
  for (const auto& p : u.GetRTPPackets()) h.bytes += p->payload.size();
  return h;
}

StreamMedia::StreamMedia(size_t udp_max_payload_size, rtsp::MediaPtr media, bool generate_rtp_packets,
                         size_t wake_every, std::optional<GroupBounds> keep_group,
                         counterdumper::CounterDumper& processing_errors)
    : udp_max_payload_size_(udp_max_payload_size),
      media_(std::move(media)),
      generate_rtp_packets_(generate_rtp_packets),
      wake_every_(wake_every),
      keep_group_(keep_group),
      processing_errors_(processing_errors) {}

Status StreamMedia::Initialize() {
  for (const auto& format : media_->formats) {
    auto sf = std::make_unique<StreamFormat>(udp_max_payload_size_, format, generate_rtp_packets_,
                                             media_->type == "video", wake_every_, keep_group_, processing_errors_);
    // Formats made before the failure stay in formats_; Stream::Initialize discards the whole
    // media on an error.
    if (auto st = sf->Initialize(); !st) return st;
    formats_.push_back(std::move(sf));
  }
  return Ok();
}

// Matches by address, as Stream::FindFormat does for medias, so two formats with equal settings in
// one media stay distinct.
StreamFormat* StreamMedia::Find(const rtp::Format& format) const {
  for (const auto& f : formats_) {
    if (&f->Format() == &format) return f.get();
  }
  return nullptr;
}

}  // namespace brisol::streaming
