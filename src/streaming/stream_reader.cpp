#include "streaming/stream_reader.h"

#include <exception>

#include "base/worker_pool.h"
#include "logger/logger.h"

namespace brisol::streaming {

namespace {

// A drain hands its worker back after this many deliveries (and queues
// itself again), so one busy reader cannot hold a worker while others wait.
constexpr int kDrainBatch = 128;
// How often a batched reader is woken.
constexpr std::chrono::milliseconds kBatchPeriod{500};

thread_local const StreamReader* t_draining = nullptr;

}  // namespace

StreamReader::StreamReader(size_t queue_size) : buffer_(queue_size) {}

StreamReader::~StreamReader() { Stop(); }

const ReadFunc* StreamReader::Keep(ReadFunc read) {
  const auto owner = owner_.Enter();
  reads_.push_back(std::make_unique<ReadFunc>(std::move(read)));
  return reads_.back().get();
}

void StreamReader::Start(ReaderEndFunc on_end, ReaderPace pace) {
  const auto owner = owner_.Enter();
  if (started_) return;
  started_ = true;
  on_end_ = std::move(on_end);
  batched_ = pace == ReaderPace::kBatched;
  discarded_frames_ = std::make_unique<counterdumper::CounterDumper>(
      [](uint64_t count) { logger::Warning("stream_reader", "connection is too slow, discarding {} frames", count); });
  discarded_frames_->Start();
  if (batched_) {
    batch_ticks_ = Ticker::Process(kBatchPeriod).Subscribe([this] {
      if (unwoken_.load(std::memory_order_relaxed) > 0) Wake();
    });
  }
}

void StreamReader::Wake() {
  // Pairs with the fence in RunDeliveries: either the drain sees this
  // delivery before it lets go, or this sees that it let go and posts a new
  // one.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (scheduled_.exchange(true, std::memory_order_acq_rel)) return;
  WorkerPool::Shared().Post([self = shared_from_this()] { self->Drain(); });
}

Status StreamReader::Deliver(const Delivery& d) {
  try {
    return (*d.read)(d.unit);
  } catch (const std::exception& e) {
    return Unexpected(Errorf("read function failed: {}", e.what()));
  } catch (...) {
    return Unexpected(Error("read function failed"));
  }
}

bool StreamReader::RunDeliveries(int batch, std::optional<Error>& failure) {
  const auto delivering = deliveries_.Enter();
  for (int n = 0; !ended_.load(std::memory_order_acquire); n++) {
    if (batch != 0 && n == batch) return true;
    auto d = buffer_.TryPull();
    if (!d) {
      if (batch == 0) return false;  // a flush: the turn is not ours to give up
      scheduled_.store(false, std::memory_order_seq_cst);
      std::atomic_thread_fence(std::memory_order_seq_cst);
      // A delivery that came while we let go, its wake taken by us: take
      // the turn back (unless a new drain already has it).
      if (!buffer_.HasValue() || scheduled_.exchange(true, std::memory_order_acq_rel)) return false;
      continue;
    }
    if (Status st = Deliver(*d); !st) {
      failure = std::move(st.error());
      return false;
    }
  }
  return false;
}

void StreamReader::Ended(const Error& failure) {
  // The reader ends with its first error; scheduled_ stays set, so no drain
  // is posted again.
  if (ended_.exchange(true)) return;
  err_->TrySend(failure);
  err_->Close();
  if (on_end_) on_end_(failure);
}

void StreamReader::Drain() {
  MutexLock running(drain_mu_);
  t_draining = this;
  unwoken_.store(0, std::memory_order_relaxed);
  std::optional<Error> failure;
  if (RunDeliveries(kDrainBatch, failure)) {
    // Its turn is over: the rest waits for a new drain, behind the others
    // (which starts once this one has let go of the reader).
    WorkerPool::Shared().Post([self = shared_from_this()] { self->Drain(); });
  }
  if (failure) Ended(*failure);
  t_draining = nullptr;
}

void StreamReader::Flush() {
  if (!started_ || t_draining == this) return;
  MutexLock running(drain_mu_);
  t_draining = this;
  std::optional<Error> failure;
  RunDeliveries(0, failure);
  if (failure) Ended(*failure);
  t_draining = nullptr;
}

void StreamReader::Stop() {
  const auto owner = owner_.Enter();
  ended_.store(true, std::memory_order_release);
  buffer_.Close();
  if (started_) {
    discarded_frames_->Stop();
    batch_ticks_.Reset();
    // A drain that is running finishes its delivery; later ones do nothing.
    if (t_draining != this) MutexLock wait(drain_mu_);
    // The final error is the owner's to take; when the owner did not, it is
    // consumed here so that a later wait on the channel ends at once.
    (void)err_->TryRecv();
  }
  err_->Close();
}

}  // namespace brisol::streaming
