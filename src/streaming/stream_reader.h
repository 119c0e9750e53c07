// One reader of a Stream: its queue of pending deliveries, its drop counter
// and its turn on the worker pool. Internal to the stream.
//
// A reader has no thread of its own. Writers queue deliveries without
// waking anybody, and wake the reader (post its drain to the worker pool)
// only for a delivery that completes a frame, so a reader runs once per
// access unit rather than once per RTP packet. A drain runs the read
// functions for what is queued, a batch at a time, and ends when the queue
// is empty. One drain at a time runs per reader, so its read functions are
// never called concurrently.
//
// A recording reader (ReaderPace::kRecording) queues in a HoldingQueue
// instead of the ring: bounded by media time and bytes, dropping whole
// pictures up to a key picture.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/ring_buffer.h"
#include "base/sequence_checker.h"
#include "base/thread_annotations.h"
#include "base/ticker.h"
#include "streaming/counterdumper/counter_dumper.h"
#include "streaming/stream.h"
#include "streaming/unit/unit.h"

namespace brisol::streaming {

// What a unit is to a reader that drops only where a decoder can start
// again: a video unit that completes a key picture, one that completes
// another picture, a video packet of a picture not yet complete (the
// picture comes with the frame's last packet), or a unit of another media.
enum class UnitRole : uint8_t { kKeyPicture, kPicture, kNoPicture, kOther };

struct Delivery {
  const ReadFunc* read = nullptr;
  unit::UnitPtr unit;
};

// The queue of a recording reader. Writers push from any task; the drain
// takes from the front. Past a bound it drops from the front up to the next
// key picture (or, in a reader without video, the next unit), so what the
// reader gets next is where the recording can go on; without one queued it
// drops all and then every unit until a key picture comes. The media time
// dropped is kept for the reader to tell.
// Thread-safe: its queue under `mu_`; pushed by writers, pulled by the reader's task.
class HoldingQueue {
 public:
  HoldingQueue(std::chrono::nanoseconds span, size_t bytes) : span_(span.count()), bytes_(bytes) {}

  // Readers without video resume at any unit.
  void SetVideo(bool video) {
    MutexLock lock(mu_);
    video_ = video;
  }
  struct Pushed {
    bool queued = false;
    // The queue now holds a key picture or a quarter of a bound: worth a
    // wake.
    bool wake = false;
  };
  // `at_ns`: the unit's presentation time; `bytes`: its media bytes.
  Pushed Push(Delivery d, UnitRole role, int64_t at_ns, size_t bytes);
  std::optional<Delivery> TryPull();
  bool HasValue();
  // Drops what is queued and refuses later pushes.
  void Close();
  // The media time dropped since the last call.
  std::chrono::nanoseconds TakeLost();

 private:
  struct Entry {
    Delivery d;
    int64_t pos_ns = 0;  // the stream's time it came at (see newest_pos_ns_)
    size_t bytes = 0;
    bool resumes = false;  // the recording can go on from here
  };
  bool OverLocked() const REQUIRES(mu_);
  // Drops from the front until the queue is within its bounds.
  void TrimLocked() REQUIRES(mu_);
  void PopFrontLocked() REQUIRES(mu_);

  const int64_t span_;
  const size_t bytes_;
  Mutex mu_;
  bool video_ GUARDED_BY(mu_) = false;
  std::deque<Entry> entries_ GUARDED_BY(mu_);
  size_t queued_bytes_ GUARDED_BY(mu_) = 0;
  // The newest presentation time pushed, and the stream's time the queue
  // counts in: the sum of the steps to each newer presentation time, each
  // step bounded.
  std::optional<int64_t> newest_at_ns_ GUARDED_BY(mu_);
  int64_t newest_pos_ns_ GUARDED_BY(mu_) = 0;
  // Everything is dropped until a unit the recording can resume at comes;
  // the hole began at this stream time.
  bool awaiting_resume_ GUARDED_BY(mu_) = false;
  int64_t hole_from_ns_ GUARDED_BY(mu_) = 0;
  int64_t lost_ns_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

// Thread: Keep, Start and Stop on its owner's sequence; Push on any writer's
// thread; the read functions on one drain at a time (checked in debug builds).
class StreamReader : public std::enable_shared_from_this<StreamReader> {
 public:
  explicit StreamReader(size_t queue_size);
  ~StreamReader();
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // Keeps a read function for the reader's lifetime; the address stays
  // valid until the reader is destroyed. `video`: it reads a video format.
  const ReadFunc* Keep(ReadFunc read, bool video);

  // Starts the drop counter and delivery. `on_end` (may be empty) is told
  // the error of a read function that ended the reader, on the worker that
  // ran it; it may remove the reader. `recording` applies to kRecording.
  void Start(ReaderEndFunc on_end, ReaderPace pace, RecordingQueue recording = {});
  bool Started() const { return started_; }
  // Whether Push wants the unit's role and media time (a recording reader).
  bool Holds() const { return holding_ != nullptr; }

  // Queues one delivery without blocking; a full queue drops it and counts
  // the drop. `wake`: run the reader now (the delivery ends a frame); else
  // the delivery waits for the next wake. Only for started readers.
  void Push(const ReadFunc* read, const unit::UnitPtr& u, bool wake) {
    if (!buffer_.Push(Delivery{read, u})) {
      discarded_frames_->Increase();
      return;
    }
    if (wake) Wake();
  }
  // The same for a recording reader, with what the unit is, its
  // presentation time and its media bytes.
  void PushHeld(const ReadFunc* read, const unit::UnitPtr& u, UnitRole role, int64_t at_ns, size_t bytes) {
    const auto pushed = holding_->Push(Delivery{read, u}, role, at_ns, bytes);
    if (pushed.queued) unwoken_.store(true, std::memory_order_relaxed);
    if (pushed.wake) Wake();
  }

  // Runs what is queued on the calling thread.
  void Flush();

  // Drops pending deliveries and waits for a drain that is running (unless
  // called from inside it): no read function runs once it returns. Takes
  // the final error when nobody else did and closes the error channel.
  void Stop();

  const std::shared_ptr<Chan<Error>>& Err() const { return err_; }

 private:
  void Wake();
  std::optional<Delivery> TryPull() { return holding_ ? holding_->TryPull() : buffer_.TryPull(); }
  bool HasValue() { return holding_ ? holding_->HasValue() : buffer_.HasValue(); }
  // A recording reader tells what it lost: at once, then once a minute.
  void TellLoss() REQUIRES(drain_mu_);
  void Drain();
  // Runs queued deliveries until none is left, the reader ended, or (when
  // `batch` is not 0) `batch` of them ran. True when it stopped for the
  // batch; `failure` is set when a read function failed.
  bool RunDeliveries(int batch, std::optional<Error>& failure) REQUIRES(drain_mu_);
  void Ended(const Error& failure);
  static Status Deliver(const Delivery& d);

  RingBuffer<Delivery> buffer_;
  bool started_ = false;
  bool video_ = false;  // a video format was added
  ReaderEndFunc on_end_;
  // A recording reader's queue, in place of the ring (set by Start).
  std::unique_ptr<HoldingQueue> holding_;
  std::function<void(std::chrono::nanoseconds)> on_loss_;
  // Recording: the drain's own; the media time lost and not told yet, and
  // when it was last told.
  std::chrono::nanoseconds untold_loss_ GUARDED_BY(drain_mu_) = std::chrono::nanoseconds::zero();
  std::optional<std::chrono::steady_clock::time_point> told_loss_at_ GUARDED_BY(drain_mu_);
  std::atomic<bool> unwoken_{false};  // recording: deliveries since the last wake
  Ticker::Subscription batch_ticks_;
  std::unique_ptr<counterdumper::CounterDumper> discarded_frames_;
  std::shared_ptr<Chan<Error>> err_ = std::make_shared<Chan<Error>>(1);
  std::vector<std::unique_ptr<ReadFunc>> reads_;
  // A drain is posted or running.
  std::atomic<bool> scheduled_{false};
  // Stopped, or ended by a read function's error: no more deliveries.
  std::atomic<bool> ended_{false};
  // Held by the running drain.
  Mutex drain_mu_;
  // The owner's calls, and the deliveries (one drain or flush at a time).
  [[no_unique_address]] SequenceChecker owner_;
  [[no_unique_address]] SequenceChecker deliveries_;
};

}  // namespace brisol::streaming
