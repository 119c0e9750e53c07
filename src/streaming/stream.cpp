/*
 * Fans each incoming RTP packet out, through the processor of its format, to the registered
 * readers and an optional RTSP mirror. Initialize builds the media list, which is read without a
 * lock afterwards; the reader table and the mirror sit behind one shared mutex. Writers take it
 * shared, so different formats can be written in parallel, while adding, starting and removing
 * readers take it exclusively. A reader is added per format, then started once, then removed.
 */
#include "streaming/stream.h"

#include <algorithm>
#include <bit>
#include <mutex>
#include <tuple>

#include "lib/rtsp/server.h"
#include "logger/logger.h"
#include "streaming/stream_format.h"
#include "streaming/stream_reader.h"

namespace brisol::streaming {

Stream::Stream()
    : processing_errors_([](uint64_t count) { logger::Warning("stream", "{} processing errors", count); }) {
  std::tie(closed_ctx_, close_ctx_) = WithCancel(Ctx::Background());
}

Stream::~Stream() {
  Close();
  std::unordered_map<Reader, std::shared_ptr<StreamReader>> readers;
  {
    // The readers are taken out under the lock but stopped outside it: a reader's end callback may
    // call RemoveReader, which needs this lock, and Stop would wait for it.
    WriterLock lock(mutex_);
    readers.swap(stream_readers_);
  }
  for (auto& [reader, r] : readers) r->Stop();
}

Status Stream::Initialize() {
  if (initialized_) return Unexpected(Error("stream is already initialized"));
  // Zero is refused here too, as it has no bit set.
  if (!std::has_single_bit(WriteQueueSize)) {
    return Unexpected(Errorf("write queue size {} is not a power of two", WriteQueueSize));
  }
  for (const auto& media : Desc.medias) {
    if (!media) return Unexpected(Error("the description holds an empty media"));
  }
  // Readers are woken at least every quarter queue (64 packets at most).
  const size_t wake_every = std::clamp<size_t>(WriteQueueSize / 4, 1, 64);
  for (const auto& media : Desc.medias) {
    // With the default queue of 512, wake_every is 128 cut to 64; a queue of 128 gives 32, and one
    // of 2 gives 0, raised to 1.
    auto sm = std::make_unique<StreamMedia>(UDPMaxPayloadSize, media, GenerateRTPPackets, wake_every, KeepGroup,
                                            processing_errors_);
    if (auto st = sm->Initialize(); !st) {
      // Drops the medias already built, so after a failure FindFormat finds nothing half prepared.
      stream_medias_.clear();
      return st;
    }
    stream_medias_.push_back(std::move(sm));
  }
  initialized_ = true;
  processing_errors_.Start();
  return Ok();
}

void Stream::Close() {
  processing_errors_.Stop();
  std::shared_ptr<rtsp::ServerStream> mirror;
  {
    // Setting closed_ and taking the mirror in one locked step means RTSPStream cannot make
    // another afterwards. A second Close, such as the destructor's, finds no mirror left to close.
    WriterLock lock(mutex_);
    closed_ = true;
    mirror = std::move(rtsp_stream_);
  }
  if (mirror) mirror->Close();
  close_ctx_();
}

// Compares addresses, not contents: an equal copy of a media or format of Desc gives null, and the
// callers then do nothing.
StreamFormat* Stream::FindFormat(const rtsp::Media& media, const rtp::Format& format) const {
  for (const auto& sm : stream_medias_) {
    if (&sm->Media() == &media) return sm->Find(format);
  }
  return nullptr;
}

void Stream::AddReader(Reader reader, const rtsp::Media& media, const rtp::Format& format, ReadFunc read) {
  WriterLock lock(mutex_);
  StreamFormat* sf = FindFormat(media, format);
  if (sf == nullptr) return;
  // The format was checked first, so an unknown one leaves no empty reader entry behind. The first
  // call for a reader makes its queue; later calls reuse it.
  auto& r = stream_readers_[reader];
  if (!r) r = std::make_shared<StreamReader>(WriteQueueSize);
  sf->AddReader(r.get(), r->Keep(std::move(read), media.type == "video"));
}

void Stream::StartReader(Reader reader, ReaderEndFunc on_end, ReaderPace pace, RecordingQueue recording) {
  Start(reader, std::move(on_end), pace, std::move(recording), nullptr);
}

void Stream::StartReaderFromGroup(Reader reader, const GroupFunc& on_group, ReaderEndFunc on_end) {
  Start(reader, std::move(on_end), ReaderPace::kPerFrame, {}, &on_group);
}

void Stream::Start(Reader reader, ReaderEndFunc on_end, ReaderPace pace, RecordingQueue recording,
                   const GroupFunc* on_group) {
  // Under the exclusive lock no unit is written, so the live units follow
  // a kept group without a gap.
  WriterLock lock(mutex_);
  auto it = stream_readers_.find(reader);
  // A repeated start ends here, so a kept group is not delivered twice.
  if (it == stream_readers_.end() || it->second->Started()) return;
  StreamReader* r = it->second.get();
  r->Start(std::move(on_end), pace, std::move(recording));
  for (const auto& sm : stream_medias_) {
    for (const auto& sf : sm->Formats()) sf->StartReader(r, on_group);
  }
}

std::shared_ptr<Chan<Error>> Stream::ReaderError(Reader reader) const {
  {
    ReaderLock lock(mutex_);
    auto it = stream_readers_.find(reader);
    if (it != stream_readers_.end()) return it->second->Err();
  }
  // A closed channel lets a caller's wait end at once instead of hanging on a reader that does not
  // exist.
  auto closed = std::make_shared<Chan<Error>>(1);
  closed->Close();
  return closed;
}

void Stream::FlushReader(Reader reader) {
  std::shared_ptr<StreamReader> r;
  {
    ReaderLock lock(mutex_);
    auto it = stream_readers_.find(reader);
    if (it == stream_readers_.end()) return;
    // This copy of the pointer keeps the reader alive if RemoveReader erases the entry before
    // Flush is done.
    r = it->second;
  }
  r->Flush();
}

void Stream::RemoveReader(Reader reader) {
  std::shared_ptr<StreamReader> r;
  {
    WriterLock lock(mutex_);
    auto it = stream_readers_.find(reader);
    if (it == stream_readers_.end()) return;
    r = std::move(it->second);
    stream_readers_.erase(it);
    // The formats hold bare pointers to the reader, so each must forget it while `r` still owns
    // it.
    for (const auto& sm : stream_medias_) {
      for (const auto& sf : sm->Formats()) sf->RemoveReader(r.get());
    }
  }
  // No writer can reach the reader any more, so its drain is waited for
  // without holding up writers or the other readers' operations.
  r->Stop();
}

void Stream::WriteRTPPacket(const rtsp::Media& media, const rtp::Format& format, const rtp::PacketPtr& pkt,
                            unit::NTPTime ntp, int64_t pts) {
  StreamFormat* sf = FindFormat(media, format);
  if (sf == nullptr || !pkt) return;
  // The lookup above needs no lock, but the mirror and the formats' reader tables must stay
  // unchanged until the unit is handed out.
  ReaderLock lock(mutex_);
  sf->WriteRTPPacket(media, rtsp_stream_.get(), pkt, ntp, pts);
}

Result<std::shared_ptr<rtsp::ServerStream>> Stream::RTSPStream(rtsp::Server& server) {
  WriterLock lock(mutex_);
  if (closed_) return Unexpected(kErrStreamClosed);
  if (!rtsp_stream_) {
    auto mirror = std::make_shared<rtsp::ServerStream>(server, Desc);
    // A mirror that fails to initialise is not stored, so the next call tries again with a new
    // one.
    if (auto st = mirror->Initialize(); !st) return Unexpected(std::move(st.error()));
    rtsp_stream_ = std::move(mirror);
  }
  return rtsp_stream_;
}

}  // namespace brisol::streaming
