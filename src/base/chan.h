// Chan<T>: a bounded multi-producer multi-consumer queue with close, in the
// manner of a buffered channel.
//
//   Chan<Event> events(32);
//   if (!events.TrySend(ev)) ++dropped;      // never blocks the producer
//   while (auto ev = events.Recv(ctx)) ...   // none when closed and drained,
//                                            // or when ctx ended
//
// Sending on a closed channel fails instead of crashing. WaitAny waits for
// the first of several channels and a context:
//
//   auto which = WaitAny(stop_ctx, *connection_end, *reader_end);
//   if (!which) ...stopped...;  else if (*which == 0) connection_end->TryRecv() ...
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/thread_annotations.h"

namespace brisol {

namespace internal {
// What WaitAny sleeps on; the channels it watches wake it.
// Thread-safe: under `mu`.
struct ChanWaiter {
  Mutex mu;
  std::condition_variable cv;
  bool woken GUARDED_BY(mu) = false;
  void Wake() {
    MutexLock lock(mu);
    woken = true;
    cv.notify_all();
  }
};
}  // namespace internal

// Thread-safe: its queue and watchers under `mu_`; any number of senders and receivers.
template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Queues the value when there is room; false when full or closed.
  bool TrySend(T value) {
    Watchers watchers;
    {
      MutexLock lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
      if (!watchers_.empty()) watchers = watchers_;
    }
    readable_.notify_one();
    Wake(watchers);
    return true;
  }

  // Waits up to `timeout` for room; false when it timed out or the channel
  // is (or becomes) closed.
  bool SendFor(T value, std::chrono::steady_clock::duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Watchers watchers;
    {
      MutexLock lock(mu_);
      while (!closed_ && items_.size() >= capacity_) {
        if (writable_.wait_until(lock.Native(), deadline) == std::cv_status::timeout) {
          if (!closed_ && items_.size() >= capacity_) return false;
        }
      }
      if (closed_) return false;
      items_.push_back(std::move(value));
      if (!watchers_.empty()) watchers = watchers_;
    }
    readable_.notify_one();
    Wake(watchers);
    return true;
  }

  // Waits for room until the context ends; false when it ended or the
  // channel is closed.
  bool Send(const Ctx& ctx, T value) {
    auto wake = ctx.OnDone([this] {
      MutexLock lock(mu_);
      writable_.notify_all();
    });
    Watchers watchers;
    {
      MutexLock lock(mu_);
      while (!closed_ && items_.size() >= capacity_ && !ctx.Done()) writable_.wait(lock.Native());
      if (closed_ || ctx.Done()) return false;
      items_.push_back(std::move(value));
      if (!watchers_.empty()) watchers = watchers_;
    }
    readable_.notify_one();
    Wake(watchers);
    return true;
  }

  // The next value; none when the channel is closed and empty.
  std::optional<T> Recv() {
    std::optional<T> value;
    {
      MutexLock lock(mu_);
      while (!closed_ && items_.empty()) readable_.wait(lock.Native());
      value = PopLocked();
    }
    return Popped(std::move(value));
  }

  // The next value; none when closed and empty or when the context ended.
  std::optional<T> Recv(const Ctx& ctx) {
    auto wake = ctx.OnDone([this] {
      MutexLock lock(mu_);
      readable_.notify_all();
    });
    std::optional<T> value;
    {
      MutexLock lock(mu_);
      while (!closed_ && items_.empty() && !ctx.Done()) readable_.wait(lock.Native());
      if (items_.empty() || ctx.Done()) return std::nullopt;
      value = PopLocked();
    }
    return Popped(std::move(value));
  }

  // The next value if one arrives within `timeout`.
  std::optional<T> RecvFor(std::chrono::steady_clock::duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<T> value;
    {
      MutexLock lock(mu_);
      while (!closed_ && items_.empty()) {
        if (readable_.wait_until(lock.Native(), deadline) == std::cv_status::timeout) break;
      }
      value = PopLocked();
    }
    return Popped(std::move(value));
  }

  // The next value when one is queued, without waiting.
  std::optional<T> TryRecv() {
    std::optional<T> value;
    {
      MutexLock lock(mu_);
      value = PopLocked();
    }
    return Popped(std::move(value));
  }

  // No more sends; receivers drain what is queued, then get none.
  void Close() {
    Watchers watchers;
    {
      MutexLock lock(mu_);
      closed_ = true;
      watchers = watchers_;
    }
    readable_.notify_all();
    writable_.notify_all();
    Wake(watchers);
  }

  // Whether a receive would return at once: a value is queued or the
  // channel is closed.
  bool Ready() const {
    MutexLock lock(mu_);
    return closed_ || !items_.empty();
  }

  // For WaitAny: `waiter` is woken by every send and by Close until it is
  // unwatched.
  void Watch(std::shared_ptr<internal::ChanWaiter> waiter) {
    MutexLock lock(mu_);
    watchers_.push_back(std::move(waiter));
  }
  void Unwatch(const internal::ChanWaiter* waiter) {
    MutexLock lock(mu_);
    std::erase_if(watchers_, [&](const auto& w) { return w.get() == waiter; });
  }

  bool Closed() const {
    MutexLock lock(mu_);
    return closed_;
  }
  size_t Size() const {
    MutexLock lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  std::optional<T> PopLocked() REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> value(std::move(items_.front()));
    items_.pop_front();
    return value;
  }
  // A value taken makes room: a waiting sender is told, outside the lock.
  std::optional<T> Popped(std::optional<T> value) {
    if (value) writable_.notify_one();
    return value;
  }

  using Watchers = std::vector<std::shared_ptr<internal::ChanWaiter>>;
  static void Wake(const Watchers& watchers) {
    for (const auto& w : watchers) w->Wake();
  }

  const size_t capacity_;
  mutable Mutex mu_;
  Watchers watchers_ GUARDED_BY(mu_);
  std::condition_variable readable_;
  std::condition_variable writable_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// Waits until one of the channels is ready (holds a value or is closed) or
// the context ends. The index of the first ready channel, in argument
// order; none when the context ended first. Takes no value: the caller
// receives from the channel it was told.
template <typename... Chans>
std::optional<size_t> WaitAny(const Ctx& ctx, Chans&... chans) {
  auto waiter = std::make_shared<internal::ChanWaiter>();
  (chans.Watch(waiter), ...);
  auto wake = ctx.OnDone([waiter] { waiter->Wake(); });
  std::optional<size_t> which;
  for (;;) {
    const std::array<bool, sizeof...(Chans)> ready{chans.Ready()...};
    if (auto it = std::find(ready.begin(), ready.end(), true); it != ready.end()) {
      which = static_cast<size_t>(it - ready.begin());
      break;
    }
    if (ctx.Done()) break;
    MutexLock lock(waiter->mu);
    while (!waiter->woken) waiter->cv.wait(lock.Native());
    waiter->woken = false;
  }
  (chans.Unwatch(waiter.get()), ...);
  return which;
}

}  // namespace brisol
