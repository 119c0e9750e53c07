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
// Keep, Start and Stop run on its owner's sequence (the stream, one call at
// a time); Push on any writer's thread; the read functions on the drains'.
#pragma once

#include <atomic>
#include <cstddef>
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

// Thread: Keep, Start and Stop on its owner's sequence; Push on any writer's
// thread; the read functions on one drain at a time (checked in debug builds).
class StreamReader : public std::enable_shared_from_this<StreamReader> {
 public:
  explicit StreamReader(size_t queue_size);
  ~StreamReader();
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // Keeps a read function for the reader's lifetime; the address stays
  // valid until the reader is destroyed.
  const ReadFunc* Keep(ReadFunc read);

  // Starts the drop counter and delivery. `on_end` (may be empty) is told
  // the error of a read function that ended the reader, on the worker that
  // ran it; it may remove the reader.
  void Start(ReaderEndFunc on_end, ReaderPace pace);
  bool Started() const { return started_; }

  // Queues one delivery without blocking; a full queue drops it and counts
  // the drop. `wake`: run the reader now (the delivery ends a frame); else
  // the delivery waits for the next wake. Only for started readers.
  void Push(const ReadFunc* read, const unit::UnitPtr& u, bool wake) {
    if (!buffer_.Push(Delivery{read, u})) {
      discarded_frames_->Increase();
      return;
    }
    if (!batched_) {
      if (wake) Wake();
      return;
    }
    // The batch ticker wakes it, or a queue half full.
    if (unwoken_.fetch_add(1, std::memory_order_relaxed) + 1 >= buffer_.Capacity() / 2) Wake();
  }

  // Runs what is queued on the calling thread.
  void Flush();

  // Drops pending deliveries and waits for a drain that is running (unless
  // called from inside it): no read function runs once it returns. Takes
  // the final error when nobody else did and closes the error channel.
  void Stop();

  const std::shared_ptr<Chan<Error>>& Err() const { return err_; }

 private:
  struct Delivery {
    const ReadFunc* read = nullptr;
    unit::UnitPtr unit;
  };

  void Wake();
  void Drain();
  // Runs queued deliveries until none is left, the reader ended, or (when
  // `batch` is not 0) `batch` of them ran. True when it stopped for the
  // batch; `failure` is set when a read function failed.
  bool RunDeliveries(int batch, std::optional<Error>& failure) REQUIRES(drain_mu_);
  void Ended(const Error& failure);
  static Status Deliver(const Delivery& d);

  RingBuffer<Delivery> buffer_;
  bool started_ = false;
  ReaderEndFunc on_end_;
  bool batched_ = false;
  std::atomic<size_t> unwoken_{0};  // batched: deliveries since the last wake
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
