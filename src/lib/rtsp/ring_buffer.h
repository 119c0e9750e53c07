// A fixed-size ring queue of power-of-two capacity between one or more
// producers that must never block and one consumer that waits.
//
//   RingBuffer<Job> ring(512);
//   if (!ring.Push(job)) ++dropped;   // full: the producer goes on
//   while (auto job = ring.Pull()) (*job)();   // none once closed
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace brisol::rtsp {

template <typename T>
class RingBuffer {
 public:
  // `capacity` must be a power of two; other values are rounded up.
  explicit RingBuffer(size_t capacity) {
    size_t c = 1;
    while (c < capacity) c <<= 1;
    slots_.resize(c);
    mask_ = c - 1;
  }
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  size_t Capacity() const { return slots_.size(); }

  // Stores the value when the slot at the write position is free; false
  // when the ring is full or closed. Never blocks.
  bool Push(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      auto& slot = slots_[write_ & mask_];
      if (slot.has_value()) return false;
      slot.emplace(std::move(value));
      write_++;
    }
    cv_.notify_one();
    return true;
  }

  // Waits for the next value; none once the ring is closed.
  std::optional<T> Pull() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || slots_[read_ & mask_].has_value(); });
    if (closed_) return std::nullopt;
    auto& slot = slots_[read_ & mask_];
    std::optional<T> out(std::move(slot));
    slot.reset();
    read_++;
    return out;
  }

  // Drops every pending value and wakes the puller, which then gets none.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      for (auto& s : slots_) s.reset();
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::optional<T>> slots_;
  size_t mask_ = 0;
  size_t read_ = 0;
  size_t write_ = 0;
  bool closed_ = false;
};

}  // namespace brisol::rtsp
