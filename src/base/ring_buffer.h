// A fixed-size ring queue of power-of-two capacity between one or more
// producers that must never block and one consumer that waits, or that is
// run when there is work and takes what is there.
//
//   RingBuffer<Job> ring(512);
//   if (!ring.Push(job)) ++dropped;   // full or closed: the producer goes on
//   while (auto job = ring.Pull()) (*job)();   // none once closed
//   while (auto job = ring.TryPull()) (*job)();   // never waits
//
// Producers and the consumer meet without a lock: each slot carries a
// sequence number that says whose turn it is (a bounded queue in the manner
// of D. Vyukov's). A lock and a condition variable serve only to put the
// consumer to sleep when the ring is empty.
//
// Waking a sleeping consumer is a system call, and handing it every value
// the moment it arrives moves cache lines between cores for every value;
// both would dominate a producer that feeds many rings at a high rate. So a
// consumer whose values arrive close together takes them in batches: when
// it finds the ring empty it naps for kBatchWait and is woken early only
// when half a ring has piled up. A consumer whose values come far apart
// sleeps until the next one arrives, so it costs nothing while idle and
// sees every value without delay.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <optional>

#include "base/thread_annotations.h"

namespace brisol {

// Thread-safe: producers push from any thread without a lock; one consumer at a time pulls.
template <typename T>
class RingBuffer {
 public:
  // A busy consumer's longest nap: the most a value can wait while values
  // arrive closer together than kBusyGap.
  static constexpr std::chrono::microseconds kBatchWait{200};
  static constexpr std::chrono::microseconds kBusyGap{1000};

  // `capacity` must be a power of two; other values are rounded up.
  explicit RingBuffer(size_t capacity) {
    size_t c = 1;
    while (c < capacity) c <<= 1;
    capacity_ = c;
    mask_ = c - 1;
    half_mask_ = c >= 2 ? c / 2 - 1 : 0;
    cells_ = std::make_unique<Cell[]>(c);
    for (size_t i = 0; i < c; i++) cells_[i].seq.store(i, std::memory_order_relaxed);
  }
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  size_t Capacity() const { return capacity_; }

  // Stores the value when the slot at the write position is free; false
  // when the ring is full or closed. Never blocks. Any thread.
  bool Push(T value) {
    if (closed_.load(std::memory_order_acquire)) return false;
    size_t pos = enqueue_.load(std::memory_order_relaxed);
    Cell* cell;
    for (;;) {
      cell = &cells_[pos & mask_];
      const size_t seq = cell->seq.load(std::memory_order_acquire);
      const auto diff = static_cast<std::ptrdiff_t>(seq - pos);
      if (diff == 0) {
        if (enqueue_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (diff < 0) {
        return false;  // the slot still holds a value the consumer has not taken
      } else {
        pos = enqueue_.load(std::memory_order_relaxed);
      }
    }
    cell->value.emplace(std::move(value));
    cell->seq.store(pos + 1, std::memory_order_release);
    // Pairs with the fence in Wait(): either the consumer sees this value
    // before it sleeps, or this sees that it sleeps.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const State state = state_.load(std::memory_order_relaxed);
    if (state == State::kAsleep || (state == State::kNapping && ((pos + 1) & half_mask_) == 0)) Wake();
    return true;
  }

  // Waits for the next value; none once the ring is closed. One consumer
  // thread only.
  std::optional<T> Pull() {
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) {
        Drain();
        return std::nullopt;
      }
      if (Ready()) return Take();
      Wait();
    }
  }

  // The next value when one is there, without waiting; none once closed.
  // For a consumer that is run when there is work instead of waiting: one
  // consumer at a time, which may be a different thread each time provided
  // the hand-over between them synchronises.
  std::optional<T> TryPull() {
    if (closed_.load(std::memory_order_acquire)) {
      Drain();
      return std::nullopt;
    }
    if (Ready()) return Take();
    return std::nullopt;
  }

  // Whether a value waits (a hint for a consumer that is about to stop).
  bool HasValue() const { return !closed_.load(std::memory_order_acquire) && Ready(); }

  // Drops every pending value (the consumer does, at its next Pull) and
  // wakes the puller, which then gets none. Any thread.
  void Close() {
    closed_.store(true, std::memory_order_seq_cst);
    MutexLock lock(mu_);
    cv_.notify_all();
  }

 private:
  enum class State { kAwake, kNapping, kAsleep };

  struct Cell {
    std::atomic<size_t> seq{0};
    std::optional<T> value;
  };

  bool Ready() const { return cells_[dequeue_ & mask_].seq.load(std::memory_order_acquire) == dequeue_ + 1; }

  std::optional<T> Take() {
    Cell& cell = cells_[dequeue_ & mask_];
    std::optional<T> out(std::move(cell.value));
    cell.value.reset();
    cell.seq.store(dequeue_ + capacity_, std::memory_order_release);
    dequeue_++;
    return out;
  }

  void Drain() {
    while (Ready()) (void)Take();
  }

  // The ring is empty: nap while busy, else sleep until a value arrives.
  void Wait() {
    MutexLock lock(mu_);
    kicked_ = false;
    if (busy_) {
      state_.store(State::kNapping, std::memory_order_relaxed);
      cv_.wait_for(lock.Native(), kBatchWait,
                   [&]() REQUIRES(mu_) { return kicked_ || closed_.load(std::memory_order_relaxed); });
      state_.store(State::kAwake, std::memory_order_relaxed);
      busy_ = Ready();
      return;
    }
    const auto since = std::chrono::steady_clock::now();
    state_.store(State::kAsleep, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    cv_.wait(lock.Native(), [&] { return Ready() || closed_.load(std::memory_order_relaxed); });
    state_.store(State::kAwake, std::memory_order_relaxed);
    // Busy when the value that woke us came soon after we fell asleep (our
    // own wake-up latency does not count).
    busy_ = kicked_ && kicked_at_ - since < kBusyGap;
  }

  void Wake() {
    MutexLock lock(mu_);
    if (!kicked_) {
      kicked_ = true;
      kicked_at_ = std::chrono::steady_clock::now();
    }
    cv_.notify_one();
  }

  std::unique_ptr<Cell[]> cells_;
  size_t capacity_ = 0;
  size_t mask_ = 0;
  size_t half_mask_ = 0;  // a napping consumer is woken every half ring
  alignas(64) std::atomic<size_t> enqueue_{0};
  alignas(64) size_t dequeue_ = 0;  // consumer only
  bool busy_ = false;               // consumer only
  alignas(64) std::atomic<State> state_{State::kAwake};
  std::atomic<bool> closed_{false};
  Mutex mu_;
  std::condition_variable cv_;
  bool kicked_ GUARDED_BY(mu_) = false;  // a producer woke the consumer
  std::chrono::steady_clock::time_point kicked_at_ GUARDED_BY(mu_);
};

}  // namespace brisol
