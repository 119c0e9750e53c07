// Stream: one live media source inside the hub. A session description with
// one format processor per format, fed with RTP packets by its writer(s)
// and read by any number of readers, each with its own bounded queue, so
// that a slow reader loses units instead of slowing the source or the other
// readers. Readers take their turns on the shared worker pool and are woken
// once per frame (the packets of a frame wait in the queue until its last
// one), never once per packet. A stream can also be mirrored, packet for
// packet, into a stream of the loopback RTSP relay.
//
// Owner (the camera pull, the live-view relay):
//   auto s = std::make_shared<streaming::Stream>();
//   s->WriteQueueSize = 512;  s->UDPMaxPayloadSize = 1472;  s->Desc = desc;
//   if (auto st = s->Initialize(); !st) ...
//   s->WriteRTPPacket(*media, *format, pkt, ntp, pts);   // or BindRTSPSource
//   ...
//   s->Close();                                           // after the source stopped
//
// Reader (segment recorder, publisher, live-view peer); `this` identifies it:
//   for (auto& m : s->Desc.medias)
//     for (auto& f : m->formats)
//       s->AddReader(this, *m, *f, [this](const unit::UnitPtr& u) { return OnUnit(u); });
//   s->StartReader(this, [this](const Error& e) { ... });   // told when a read function failed
//   auto ended = s->ReaderError(this);   // or wait: Chan<Error>, the reader's one final error
//   ... WaitAny(stop_ctx, *ended) ...
//   s->RemoveReader(this);               // returns once no read function runs
//
// Live view: with KeepGroup set, a reader started by StartReaderFromGroup
// gets the units since the last key picture first, then the live ones.
//
// Relay: s->RTSPStream(server) gives the mirror to answer DESCRIBE/SETUP with.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "lib/rtp/format.h"
#include "lib/rtp/packet.h"
#include "lib/rtsp/description.h"
#include "streaming/counterdumper/counter_dumper.h"
#include "streaming/held_stream.h"
#include "streaming/unit/unit.h"

namespace brisol::rtsp {
class Server;
class ServerStream;
}  // namespace brisol::rtsp

namespace brisol::streaming {

// The final error of a reader that was removed.
inline constexpr ErrorKind kErrTerminated{"terminated"};
// RTSPStream() on a stream that was closed.
inline constexpr ErrorKind kErrStreamClosed{"stream is closed"};

// Identifies one consumer; a consumer passes its own address.
using Reader = const void*;

// Receives one unit on the reader's turn on the worker pool. It must return
// promptly and must not call the stream's reader operations; an error ends
// the reader.
using ReadFunc = std::function<Status(const unit::UnitPtr&)>;
// Told the error that ended a reader (its first failed read function), on
// the worker that ran it. It may remove the reader, nothing else of the
// stream's reader operations.
using ReaderEndFunc = std::function<void(const Error&)>;

// How soon a reader is woken for its units, and what its queue holds.
enum class ReaderPace {
  // At the end of every frame, from a queue of WriteQueueSize units that
  // drops what comes while it is full: live view, publishing.
  kPerFrame,
  // The reader that must not lose: a recorder, which writes on its own
  // schedule anyway. Its queue is bounded by media time and bytes
  // (RecordingQueue), not units, so a reader held back for seconds by a
  // busy machine loses nothing; past a bound it drops the oldest units up
  // to a key picture, so the recording resumes where it can be decoded.
  // Woken with the units of many frames at once: at a key picture, when its
  // queue passes a quarter of a bound, and twice a second.
  kRecording,
};

// The bounds of a kRecording reader's queue, and who hears of its losses.
struct RecordingQueue {
  // The most media time (from the oldest to the newest unit, by their
  // presentation times, a jump ahead counted as 5 s at most) and the most
  // media bytes (RTP payload) it holds.
  std::chrono::nanoseconds span = std::chrono::seconds(30);
  size_t bytes = size_t{48} << 20;
  // Told the media time dropped, on the reader's turn: at the first loss,
  // then at most once a minute with what was lost since. May be empty.
  std::function<void(std::chrono::nanoseconds lost)> on_loss;
};

// What a stream keeps of each H.264 and H.265 format for a reader that joins
// (a live viewer), so that it can begin at once instead of at the next key
// picture: the access units since the last key picture, while they span at
// most `span` of media time and `bytes` of access units. A longer group is
// not kept; a reader that joins meanwhile starts at the next key picture.
struct GroupBounds {
  std::chrono::nanoseconds span = std::chrono::seconds(2);
  size_t bytes = size_t{2} << 20;
};

// Told the kept group of one format that a reader gets first (never empty),
// under the stream's lock and before any of it is delivered: it may only
// take note, not call the stream.
using GroupFunc = std::function<void(const rtp::Format&, const std::vector<unit::UnitPtr>&)>;

class StreamMedia;
class StreamFormat;
class StreamReader;

// Thread-safe: readers and mirror under `mutex_`; settings before Initialize; one writer per format.
class Stream {
 public:
  // Settings: filled in by the owner before Initialize, read-only afterwards.
  // Capacity of each reader's queue, in units; a power of two.
  size_t WriteQueueSize = 512;
  // Largest marshalled RTP packet let through (see formatprocessor::New).
  size_t UDPMaxPayloadSize = 1472;
  // The medias and formats; shared with the relay mirror and the readers,
  // who identify medias and formats by these objects.
  rtsp::Description Desc;
  // Whether the stream makes RTP packets itself (never, in this system).
  bool GenerateRTPPackets = false;
  // Keep the latest group of pictures of each H.264 and H.265 format for
  // readers started by StartReaderFromGroup. Such formats are then
  // depacketised whether or not they have readers.
  std::optional<GroupBounds> KeepGroup;

  Stream();
  ~Stream();  // closes the stream and removes every reader still registered
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Makes one processor per format of Desc and starts the processing-error
  // reporter. Returns the first processor's preparation error. Called once.
  Status Initialize();
  // Stops the processing-error reporter and closes the relay mirror (which
  // ends the relay sessions reading it). Readers are left to their owners.
  // Writing afterwards is harmless.
  void Close();
  // Ends at Close: nothing more will be written. A reader that forwards the
  // stream somewhere (a child fed from it) ends its output on it.
  const Ctx& Closed() const { return closed_ctx_; }

  // Registers `read` for one format of the reader, paused: the format is
  // depacketised from now on, but nothing is delivered until StartReader.
  // The media and format must be those of Desc (others are ignored). All
  // formats of one reader share its queue and its task. A format added
  // after StartReader is delivered at once.
  void AddReader(Reader reader, const rtsp::Media& media, const rtp::Format& format, ReadFunc read);
  // Starts delivery to every format the reader was added for. Called once,
  // after all its AddReader calls. `on_end` (may be empty) is told when a
  // read function ends the reader. `recording` applies to kRecording.
  void StartReader(Reader reader, ReaderEndFunc on_end = nullptr, ReaderPace pace = ReaderPace::kPerFrame,
                   RecordingQueue recording = {});
  // Starts a kPerFrame reader as StartReader does, each format that keeps a
  // group (KeepGroup) beginning with it: `on_group` is told each such group,
  // which the reader then gets first, followed by the live units from the
  // one after its newest, none lost or repeated. Other formats begin live.
  void StartReaderFromGroup(Reader reader, const GroupFunc& on_group, ReaderEndFunc on_end = nullptr);
  // Delivers what the reader has queued now, on the calling thread (a
  // batched reader about to be removed keeps its last units). Not from
  // inside the reader's own read functions.
  void FlushReader(Reader reader);
  // The reader's end: the error of the read function that ended it arrives
  // here, then the channel is closed; removing the reader closes it too.
  // Wait on it beside your own stop signal: WaitAny(ctx, *ReaderError(this)).
  // An unknown reader gets a closed channel.
  std::shared_ptr<Chan<Error>> ReaderError(Reader reader) const;
  // Unregisters the reader from every format, drops its pending units and,
  // when it was started, waits until no read function of it runs. Unknown
  // readers are ignored.
  void RemoveReader(Reader reader);

  // Hands one packet of a format of Desc to the format's processor and the
  // resulting unit to the mirror and the format's running readers. Never
  // blocks on a reader; processing errors are counted and reported once a
  // second. Formats of one stream may be written from different tasks at
  // once; one format from one task at a time.
  void WriteRTPPacket(const rtsp::Media& media, const rtp::Format& format, const rtp::PacketPtr& pkt, unit::NTPTime ntp,
                      int64_t pts);

  // The relay mirror on `server`, made and initialised on the first call;
  // later calls give the same one. kErrStreamClosed after Close.
  Result<std::shared_ptr<rtsp::ServerStream>> RTSPStream(rtsp::Server& server);

 private:
  StreamFormat* FindFormat(const rtsp::Media& media, const rtp::Format& format) const;
  // Both starts: with `on_group`, each format that keeps a group begins
  // with it.
  void Start(Reader reader, ReaderEndFunc on_end, ReaderPace pace, RecordingQueue recording, const GroupFunc* on_group);

  // Filled by Initialize, read without the lock afterwards.
  std::vector<std::unique_ptr<StreamMedia>> stream_medias_;
  counterdumper::CounterDumper processing_errors_;

  // Shared by writers and ReaderError; exclusive for reader tables and the
  // mirror, so reader tables never change during a write.
  mutable SharedMutex mutex_;
  std::shared_ptr<rtsp::ServerStream> rtsp_stream_ GUARDED_BY(mutex_);
  std::unordered_map<Reader, std::shared_ptr<StreamReader>> stream_readers_ GUARDED_BY(mutex_);
  bool initialized_ = false;
  bool closed_ GUARDED_BY(mutex_) = false;
  Ctx closed_ctx_;
  CancelFunc close_ctx_;
};

}  // namespace brisol::streaming
