#include "streaming/stream_reader.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/worker_pool.h"
#include "logger/logger.h"

namespace brisol::streaming {

namespace {

// A drain hands its worker back after this many deliveries (and queues
// itself again), so one busy reader cannot hold a worker while others wait.
constexpr int kDrainBatch = 128;
// How often a recording reader is woken at the least.
constexpr std::chrono::milliseconds kBatchPeriod{500};
// The most a recording reader's queue counts for one step of the stream's
// presentation time.
constexpr std::chrono::seconds kMaxStep{5};
// A recording reader tells its losses at most this often.
constexpr std::chrono::minutes kLossReportPeriod{1};

thread_local const StreamReader* t_draining = nullptr;

}  // namespace

StreamReader::StreamReader(size_t queue_size) : buffer_(queue_size) {}

StreamReader::~StreamReader() { Stop(); }

HoldingQueue::Pushed HoldingQueue::Push(Delivery d, UnitRole role, int64_t at_ns, size_t bytes) {
  MutexLock lock(mu_);
  if (closed_) return {};
  const bool resumes = role == UnitRole::kKeyPicture || (!video_ && role != UnitRole::kNoPicture);
  // The stream's time moves on by the step to the newest presentation time
  // so far, at most kMaxStep: a camera whose clock jumps ahead (which its
  // writer meets as an error) does not make the queue look full.
  if (newest_at_ns_) {
    newest_pos_ns_ += std::clamp<int64_t>(at_ns - *newest_at_ns_, 0, std::chrono::nanoseconds(kMaxStep).count());
    newest_at_ns_ = std::max(*newest_at_ns_, at_ns);
  } else {
    newest_at_ns_ = at_ns;
  }
  const int64_t pos = newest_pos_ns_;
  if (awaiting_resume_) {
    if (!resumes) return {};
    awaiting_resume_ = false;
    lost_ns_ += pos - hole_from_ns_;
  }
  entries_.push_back(Entry{std::move(d), pos, bytes, resumes});
  queued_bytes_ += bytes;
  if (OverLocked()) TrimLocked();
  if (entries_.empty()) return {};
  const bool quarter = queued_bytes_ * 4 >= bytes_ || (pos - entries_.front().pos_ns) * 4 >= span_;
  return {.queued = !awaiting_resume_, .wake = role == UnitRole::kKeyPicture || quarter};
}

bool HoldingQueue::OverLocked() const {
  return !entries_.empty() && (queued_bytes_ > bytes_ || newest_pos_ns_ - entries_.front().pos_ns > span_);
}

void HoldingQueue::PopFrontLocked() {
  queued_bytes_ -= entries_.front().bytes;
  entries_.pop_front();
}

void HoldingQueue::TrimLocked() {
  while (OverLocked()) {
    // The reader last took the unit before the front: what follows it in
    // the recording must be a place to resume at, after the front.
    const int64_t from = entries_.front().pos_ns;
    auto next = std::find_if(entries_.begin() + 1, entries_.end(), [](const Entry& e) { return e.resumes; });
    if (next == entries_.end()) {
      while (!entries_.empty()) PopFrontLocked();
      awaiting_resume_ = true;
      hole_from_ns_ = from;
      return;
    }
    lost_ns_ += next->pos_ns - from;
    const auto n = next - entries_.begin();
    for (ptrdiff_t i = 0; i < n; i++) PopFrontLocked();
  }
}

std::optional<Delivery> HoldingQueue::TryPull() {
  MutexLock lock(mu_);
  if (entries_.empty()) return std::nullopt;
  Delivery d = std::move(entries_.front().d);
  PopFrontLocked();
  return d;
}

bool HoldingQueue::HasValue() {
  MutexLock lock(mu_);
  return !entries_.empty();
}

void HoldingQueue::Close() {
  MutexLock lock(mu_);
  closed_ = true;
  entries_.clear();
  queued_bytes_ = 0;
}

std::chrono::nanoseconds HoldingQueue::TakeLost() {
  MutexLock lock(mu_);
  return std::chrono::nanoseconds(std::exchange(lost_ns_, 0));
}

const ReadFunc* StreamReader::Keep(ReadFunc read, bool video) {
  const auto owner = owner_.Enter();
  video_ = video_ || video;
  // A format added after the start (under the stream's exclusive lock, as
  // the start).
  if (holding_) holding_->SetVideo(video_);
  reads_.push_back(std::make_unique<ReadFunc>(std::move(read)));
  return reads_.back().get();
}

void StreamReader::Start(ReaderEndFunc on_end, ReaderPace pace, RecordingQueue recording) {
  const auto owner = owner_.Enter();
  if (started_) return;
  started_ = true;
  on_end_ = std::move(on_end);
  discarded_frames_ = std::make_unique<counterdumper::CounterDumper>(
      [](uint64_t count) { logger::Warning("stream_reader", "connection is too slow, discarding {} frames", count); });
  discarded_frames_->Start();
  if (pace == ReaderPace::kRecording) {
    holding_ = std::make_unique<HoldingQueue>(recording.span, recording.bytes);
    holding_->SetVideo(video_);
    on_loss_ = std::move(recording.on_loss);
    batch_ticks_ = Ticker::Process(kBatchPeriod).Subscribe([this] {
      if (unwoken_.load(std::memory_order_relaxed)) Wake();
    });
  }
}

void StreamReader::TellLoss() {
  untold_loss_ += holding_->TakeLost();
  if (untold_loss_ <= std::chrono::nanoseconds::zero()) return;
  const auto now = std::chrono::steady_clock::now();
  if (told_loss_at_ && now - *told_loss_at_ < kLossReportPeriod) return;
  told_loss_at_ = now;
  const auto lost = std::exchange(untold_loss_, std::chrono::nanoseconds::zero());
  if (on_loss_) on_loss_(lost);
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
    auto d = TryPull();
    if (!d) {
      if (batch == 0) return false;  // a flush: the turn is not ours to give up
      scheduled_.store(false, std::memory_order_seq_cst);
      std::atomic_thread_fence(std::memory_order_seq_cst);
      // A delivery that came while we let go, its wake taken by us: take
      // the turn back (unless a new drain already has it).
      if (!HasValue() || scheduled_.exchange(true, std::memory_order_acq_rel)) return false;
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
  unwoken_.store(false, std::memory_order_relaxed);
  std::optional<Error> failure;
  const bool more = RunDeliveries(kDrainBatch, failure);
  if (holding_) TellLoss();
  if (more) {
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
  if (holding_) TellLoss();
  if (failure) Ended(*failure);
  t_draining = nullptr;
}

void StreamReader::Stop() {
  const auto owner = owner_.Enter();
  ended_.store(true, std::memory_order_release);
  buffer_.Close();
  if (holding_) holding_->Close();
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
