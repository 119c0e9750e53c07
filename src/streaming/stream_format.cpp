#include "streaming/stream_format.h"

#include <algorithm>

#include "lib/rtsp/server.h"
#include "streaming/stream_reader.h"

namespace brisol::streaming {

namespace {

void Upsert(std::vector<std::pair<StreamReader*, const ReadFunc*>>& table, StreamReader* reader, const ReadFunc* read) {
  for (auto& [r, f] : table) {
    if (r == reader) {
      f = read;
      return;
    }
  }
  table.emplace_back(reader, read);
}

}  // namespace

StreamFormat::StreamFormat(size_t udp_max_payload_size, rtp::FormatPtr format, bool generate_rtp_packets,
                           counterdumper::CounterDumper& processing_errors)
    : udp_max_payload_size_(udp_max_payload_size),
      format_(std::move(format)),
      generate_rtp_packets_(generate_rtp_packets),
      processing_errors_(processing_errors) {}

Status StreamFormat::Initialize() {
  auto proc = formatprocessor::New(udp_max_payload_size_, format_, generate_rtp_packets_);
  if (!proc) return Unexpected(std::move(proc.error()));
  proc_ = std::move(*proc);
  return Ok();
}

void StreamFormat::AddReader(StreamReader* reader, const ReadFunc* read) {
  Upsert(reader->Started() ? running_readers_ : paused_readers_, reader, read);
}

void StreamFormat::StartReader(StreamReader* reader) {
  auto it = std::find_if(paused_readers_.begin(), paused_readers_.end(),
                         [&](const Entry& e) { return e.first == reader; });
  if (it == paused_readers_.end()) return;
  Upsert(running_readers_, it->first, it->second);
  paused_readers_.erase(it);
}

void StreamFormat::RemoveReader(StreamReader* reader) {
  std::erase_if(paused_readers_, [&](const Entry& e) { return e.first == reader; });
  std::erase_if(running_readers_, [&](const Entry& e) { return e.first == reader; });
}

void StreamFormat::WriteRTPPacket(const rtsp::Media& media, rtsp::ServerStream* mirror, const rtp::PacketPtr& pkt,
                                  unit::NTPTime ntp, int64_t pts) {
  // A reader that was added but not started yet counts, so that decoding is
  // warm when it starts.
  const bool has_readers = !paused_readers_.empty() || !running_readers_.empty();
  auto u = proc_->ProcessRTPPacket(pkt, ntp, pts, has_readers);
  if (!u) {
    processing_errors_.Increase();
    return;
  }
  WriteUnitInner(media, mirror, *u);
}

void StreamFormat::WriteUnitInner(const rtsp::Media& media, rtsp::ServerStream* mirror, const unit::UnitPtr& u) {
  if (mirror != nullptr) {
    for (const auto& p : u->GetRTPPackets()) mirror->WritePacketRTP(media, *p, u->GetNTP());
  }
  for (const auto& [reader, read] : running_readers_) reader->Push(read, u);
}

StreamMedia::StreamMedia(size_t udp_max_payload_size, rtsp::MediaPtr media, bool generate_rtp_packets,
                         counterdumper::CounterDumper& processing_errors)
    : udp_max_payload_size_(udp_max_payload_size),
      media_(std::move(media)),
      generate_rtp_packets_(generate_rtp_packets),
      processing_errors_(processing_errors) {}

Status StreamMedia::Initialize() {
  for (const auto& format : media_->formats) {
    auto sf = std::make_unique<StreamFormat>(udp_max_payload_size_, format, generate_rtp_packets_, processing_errors_);
    if (auto st = sf->Initialize(); !st) return st;
    formats_.push_back(std::move(sf));
  }
  return Ok();
}

StreamFormat* StreamMedia::Find(const rtp::Format& format) const {
  for (const auto& f : formats_) {
    if (&f->Format() == &format) return f.get();
  }
  return nullptr;
}

}  // namespace brisol::streaming
