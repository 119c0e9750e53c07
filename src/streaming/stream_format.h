// One format of a Stream: its processor and its paused and running
// readers. Internal to the stream; the stream's lock guards the reader
// tables (exclusive to change them, shared to write a packet).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/error.h"
#include "lib/rtp/format.h"
#include "lib/rtsp/description.h"
#include "streaming/counterdumper/counter_dumper.h"
#include "streaming/formatprocessor/processor.h"
#include "streaming/stream.h"

namespace brisol::streaming {

class StreamFormat {
 public:
  StreamFormat(size_t udp_max_payload_size, rtp::FormatPtr format, bool generate_rtp_packets,
               counterdumper::CounterDumper& processing_errors);

  // Creates the format's processor.
  Status Initialize();

  const rtp::Format& Format() const { return *format_; }

  // Reader tables; called under the stream's exclusive lock.
  void AddReader(StreamReader* reader, const ReadFunc* read);
  void StartReader(StreamReader* reader);
  void RemoveReader(StreamReader* reader);

  // Called under the stream's shared lock, by one task at a time.
  void WriteRTPPacket(const rtsp::Media& media, rtsp::ServerStream* mirror, const rtp::PacketPtr& pkt,
                      unit::NTPTime ntp, int64_t pts);

 private:
  using Entry = std::pair<StreamReader*, const ReadFunc*>;

  void WriteUnitInner(const rtsp::Media& media, rtsp::ServerStream* mirror, const unit::UnitPtr& u);

  const size_t udp_max_payload_size_;
  const rtp::FormatPtr format_;
  const bool generate_rtp_packets_;
  counterdumper::CounterDumper& processing_errors_;
  std::unique_ptr<formatprocessor::Processor> proc_;
  std::vector<Entry> paused_readers_;
  std::vector<Entry> running_readers_;
};

// One media of a Stream and its formats.
class StreamMedia {
 public:
  StreamMedia(size_t udp_max_payload_size, rtsp::MediaPtr media, bool generate_rtp_packets,
              counterdumper::CounterDumper& processing_errors);
  Status Initialize();

  const rtsp::Media& Media() const { return *media_; }
  StreamFormat* Find(const rtp::Format& format) const;
  const std::vector<std::unique_ptr<StreamFormat>>& Formats() const { return formats_; }

 private:
  const size_t udp_max_payload_size_;
  const rtsp::MediaPtr media_;
  const bool generate_rtp_packets_;
  counterdumper::CounterDumper& processing_errors_;
  std::vector<std::unique_ptr<StreamFormat>> formats_;
};

}  // namespace brisol::streaming
