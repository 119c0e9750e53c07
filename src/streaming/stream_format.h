// One format of a Stream: its processor and its paused and running
// readers. Internal to the stream; the stream's lock guards the reader
// tables (exclusive to change them, shared to write a packet).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "lib/rtp/format.h"
#include "lib/rtsp/description.h"
#include "streaming/counterdumper/counter_dumper.h"
#include "streaming/formatprocessor/processor.h"
#include "streaming/stream.h"
#include "streaming/stream_reader.h"

namespace brisol::streaming {

// Thread: reader tables under the stream's exclusive lock; writes under its shared lock, one task at a time.
class StreamFormat {
 public:
  // `wake_every`: packets of one frame after which its readers are woken
  // anyway, well before their queues fill.
  // `keep_group`: the bounds of the group kept for readers that join (H.264
  // and H.265 only), or none.
  StreamFormat(size_t udp_max_payload_size, rtp::FormatPtr format, bool generate_rtp_packets, bool video,
               size_t wake_every, std::optional<GroupBounds> keep_group,
               counterdumper::CounterDumper& processing_errors);

  // Creates the format's processor.
  Status Initialize();

  const rtp::Format& Format() const { return *format_; }

  // Reader tables; called under the stream's exclusive lock.
  void AddReader(StreamReader* reader, const ReadFunc* read);
  // With `on_group`, a kept group is told to it and queued for the reader
  // before its live units.
  void StartReader(StreamReader* reader, const GroupFunc* on_group);
  void RemoveReader(StreamReader* reader);

  // Called under the stream's shared lock, by one task at a time.
  void WriteRTPPacket(const rtsp::Media& media, rtsp::ServerStream* mirror, const rtp::PacketPtr& pkt,
                      unit::NTPTime ntp, int64_t pts);

 private:
  using Entry = std::pair<StreamReader*, const ReadFunc*>;

  void WriteUnitInner(const rtsp::Media& media, rtsp::ServerStream* mirror, const unit::UnitPtr& u, bool wake);
  // What a recording reader is told of a unit beside it.
  struct HeldUnit {
    UnitRole role = UnitRole::kOther;
    int64_t at_ns = 0;
    size_t bytes = 0;
  };
  HeldUnit Held(const unit::Unit& u) const;
  // Whether this packet ends a frame, so that the readers are woken for it.
  bool EndsFrame(const rtp::Packet& pkt);
  // Adds a unit that completes a picture to the kept group, which a key
  // picture begins anew and which is let go past its bounds.
  void KeepInGroup(const unit::UnitPtr& u);

  const size_t udp_max_payload_size_;
  const rtp::FormatPtr format_;
  const bool generate_rtp_packets_;
  // Audio packets are frames of their own; video frames end at the marker.
  const bool video_;
  const size_t wake_every_;
  counterdumper::CounterDumper& processing_errors_;
  std::unique_ptr<formatprocessor::Processor> proc_;
  // The writer's own: the last packet, and the packets since readers were
  // woken (and since when).
  uint32_t last_timestamp_ = 0;
  bool last_marker_ = true;
  size_t unwoken_ = 0;
  std::chrono::steady_clock::time_point unwoken_since_{};
  std::vector<Entry> paused_readers_;
  std::vector<Entry> running_readers_;
  // The kept group: bounds (none when the format keeps none), the units
  // from the last key picture on while it is within them, their access
  // unit bytes and the key picture's presentation time in nanoseconds.
  const std::optional<GroupBounds> keep_group_;
  std::vector<unit::UnitPtr> group_;
  size_t group_bytes_ = 0;
  int64_t group_start_ns_ = 0;
};

// One media of a Stream and its formats.
// Thread: as its formats; const after construction itself.
class StreamMedia {
 public:
  StreamMedia(size_t udp_max_payload_size, rtsp::MediaPtr media, bool generate_rtp_packets, size_t wake_every,
              std::optional<GroupBounds> keep_group, counterdumper::CounterDumper& processing_errors);
  Status Initialize();

  const rtsp::Media& Media() const { return *media_; }
  StreamFormat* Find(const rtp::Format& format) const;
  const std::vector<std::unique_ptr<StreamFormat>>& Formats() const { return formats_; }

 private:
  const size_t udp_max_payload_size_;
  const rtsp::MediaPtr media_;
  const bool generate_rtp_packets_;
  const size_t wake_every_;
  const std::optional<GroupBounds> keep_group_;
  counterdumper::CounterDumper& processing_errors_;
  std::vector<std::unique_ptr<StreamFormat>> formats_;
};

}  // namespace brisol::streaming
