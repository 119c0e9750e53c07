// Ctx: cancellation, a deadline and typed values, handed down a call tree.
//
//   auto [ctx, cancel] = WithTimeout(parent, 5s);
//   ctx.WaitFor(1s);          // blocks until done or 1 s passed
//   if (ctx.Done()) return Unexpected(ctx.Err());
//
// A Ctx is a cheap handle (a shared pointer); copies see the same state.
// Cancelling a parent cancels every child. OnDone() runs a function once the
// context ends, which is how blocking work (a child process, a socket, an
// SQLite statement) is interrupted.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace brisol {

namespace internal {
struct CtxState;
}

// A typed key for Ctx values. Identity is the key object's address, so keys
// are declared once as constants:
//   inline const CtxKey<std::string> kOriginKey{"origin"};
template <typename T>
class CtxKey {
 public:
  explicit constexpr CtxKey(const char* name) : name_(name) {}
  CtxKey(const CtxKey&) = delete;
  CtxKey& operator=(const CtxKey&) = delete;
  const char* Name() const { return name_; }

 private:
  const char* name_;
};

// Unregisters an OnDone function when destroyed or reset. A function that
// has not started never runs afterwards; one that the cancelling thread has
// already started may still be running (Reset does not wait for it, so it
// may be called from inside the function itself).
// Thread: its owner's; the registered function runs on the cancelling thread.
class CtxRegistration {
 public:
  CtxRegistration() = default;
  CtxRegistration(std::shared_ptr<internal::CtxState> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  CtxRegistration(CtxRegistration&& other) noexcept { *this = std::move(other); }
  CtxRegistration& operator=(CtxRegistration&& other) noexcept;
  CtxRegistration(const CtxRegistration&) = delete;
  CtxRegistration& operator=(const CtxRegistration&) = delete;
  ~CtxRegistration() { Reset(); }
  void Reset();

 private:
  std::shared_ptr<internal::CtxState> state_;
  uint64_t id_ = 0;
};

// Thread-safe: a handle on shared state that any thread may read, cancel or wait on.
class Ctx {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: never cancelled, no deadline, no values.
  static Ctx Background();
  // A default-made Ctx is the root context.
  Ctx() : Ctx(Background()) {}

  // Whether the context was cancelled or its deadline passed.
  bool Done() const;
  // Why it ended: kCanceled or kDeadlineExceeded. Only meaningful once Done().
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends or the time passes; returns Done().
  bool WaitFor(Clock::duration timeout) const;
  bool WaitUntil(Clock::time_point until) const;
  // Blocks until the context ends.
  void Wait() const;

  // Runs `fn` once when the context ends (at once, on this thread, when it
  // already has). `fn` runs on the cancelling thread and must not block.
  [[nodiscard]] CtxRegistration OnDone(std::function<void()> fn) const;

  template <typename T>
  const T* Value(const CtxKey<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }
  template <typename T>
  Ctx WithValue(const CtxKey<T>& key, T value) const {
    return WithValuePtr(&key, std::make_shared<const T>(std::move(value)));
  }

 private:
  friend std::pair<Ctx, std::function<void()>> WithCancel(const Ctx& parent);
  friend std::pair<Ctx, std::function<void()>> WithDeadline(const Ctx& parent, Clock::time_point deadline);
  friend Ctx WithoutCancel(const Ctx& parent);
  explicit Ctx(std::shared_ptr<internal::CtxState> state) : state_(std::move(state)) {}
  const void* FindValue(const void* key) const;
  Ctx WithValuePtr(const void* key, std::shared_ptr<const void> value) const;

  std::shared_ptr<internal::CtxState> state_;
};

using CancelFunc = std::function<void()>;

// A child that ends when the parent ends or `cancel` is called.
std::pair<Ctx, CancelFunc> WithCancel(const Ctx& parent);
// A child that also ends at `deadline` (or the parent's, if sooner).
std::pair<Ctx, CancelFunc> WithDeadline(const Ctx& parent, Ctx::Clock::time_point deadline);
std::pair<Ctx, CancelFunc> WithTimeout(const Ctx& parent, Ctx::Clock::duration timeout);
// The parent's values without its cancellation or deadline: clean-up work
// that must still run after the caller gave up (give it a limit of its own).
Ctx WithoutCancel(const Ctx& parent);

// Sleeps for `d` unless the context ends first; false when it ended.
bool SleepFor(const Ctx& ctx, Ctx::Clock::duration d);

}  // namespace brisol
