// One reader of a Stream: its queue of pending deliveries, its task and its
// drop counter. Internal to the stream.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/task_group.h"
#include "lib/rtsp/ring_buffer.h"
#include "streaming/counterdumper/counter_dumper.h"
#include "streaming/stream.h"
#include "streaming/unit/unit.h"

namespace brisol::streaming {

class StreamReader {
 public:
  explicit StreamReader(size_t queue_size);
  ~StreamReader();
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // Keeps a read function for the reader's lifetime; the address stays
  // valid until the reader is destroyed, after its task ended.
  const ReadFunc* Keep(ReadFunc read);

  // Starts the drop counter and the task.
  void Start();
  bool Started() const { return started_; }

  // Queues one delivery without blocking; a full queue drops it and counts
  // the drop. Only for started readers.
  void Push(const ReadFunc* read, const unit::UnitPtr& u) {
    if (!buffer_.Push(Delivery{read, u})) discarded_frames_->Increase();
  }

  // Drops pending deliveries and, when started, waits for the task (whose
  // final error it takes when nobody else did) and the drop counter. Closes
  // the error channel either way.
  void Stop();

  const std::shared_ptr<Chan<Error>>& Err() const { return err_; }

 private:
  struct Delivery {
    const ReadFunc* read = nullptr;
    unit::UnitPtr unit;
  };

  void Run();

  rtsp::RingBuffer<Delivery> buffer_;
  bool started_ = false;
  std::unique_ptr<counterdumper::CounterDumper> discarded_frames_;
  std::shared_ptr<Chan<Error>> err_ = std::make_shared<Chan<Error>>(1);
  std::vector<std::unique_ptr<ReadFunc>> reads_;
  TaskGroup task_;
};

}  // namespace brisol::streaming
