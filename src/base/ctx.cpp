/*
 * Contexts are nodes linked to their parents, and values are found by walking up those links.
 * Cancellation lives in fewer nodes: each node points to its canceller, where waiting, deadlines
 * and callbacks take place. A cancellable child registers a callback with its parent's canceller,
 * so Cancel() travels down the tree one node at a time, each under its own lock. Parents and
 * timers hold children only weakly, while children own their parents.
 */
#include "base/ctx.h"

#include "base/thread_annotations.h"
#include "base/timer_thread.h"

#include <condition_variable>
#include <map>

namespace brisol {
namespace internal {

struct CtxState : std::enable_shared_from_this<CtxState> {
  // The context this one was made from; values are looked up along it, and it
  // keeps every ancestor (and so `canceller`) alive.
  std::shared_ptr<CtxState> parent;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  // The node that holds the cancellation state: this node for the root and
  // for WithCancel/WithDeadline, the parent's canceller for a value node.
  CtxState* canceller = nullptr;
  // Only the root can never end; nothing registers on it.
  bool never_ends = false;

  Mutex mu;
  std::condition_variable cv;
  bool done GUARDED_BY(mu) = false;
  const ErrorKind* reason GUARDED_BY(mu) = nullptr;
  // Set before the context is handed out; read-only afterwards.
  std::optional<Ctx::Clock::time_point> deadline;
  uint64_t next_id GUARDED_BY(mu) = 1;
  // Ordered by id, so the functions run in the order they were registered.
  std::map<uint64_t, std::function<void()>> callbacks GUARDED_BY(mu);
  CtxRegistration parent_registration GUARDED_BY(mu);
  // The deadline's entry on the timer thread; dropped when cancelled sooner.
  uint64_t timer_id GUARDED_BY(mu) = 0;

  // Compared with the clock directly, so a context counts as ended at its deadline even if the
  // timer thread has not cancelled it yet.
  bool PastDeadline() const { return deadline && Ctx::Clock::now() >= *deadline; }

  // The first call wins and fixes the reason; later ones return without effect. The reason is kept
  // as a pointer, so the kind must outlive the context.
  void Cancel(const ErrorKind& why) {
    std::map<uint64_t, std::function<void()>> to_run;
    CtxRegistration from_parent;
    uint64_t timer = 0;
    {
      MutexLock lock(mu);
      if (done) return;
      done = true;
      reason = &why;
      // Taken out under the lock but run after it is released, since the functions may query this
      // context or reset their registrations, which locks mu again.
      to_run.swap(callbacks);
      from_parent = std::move(parent_registration);
      std::swap(timer, timer_id);
    }
    if (timer != 0) timers::Cancel(timer);
    cv.notify_all();
    for (auto& entry : to_run) entry.second();
    // Removes this node's entry from the parent, so that a long-lived parent does not collect
    // entries of children that ended. When the parent itself is cancelling, its map is already
    // empty and nothing is erased.
    from_parent.Reset();
  }
};

}  // namespace internal

using internal::CtxState;

CtxRegistration& CtxRegistration::operator=(CtxRegistration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void CtxRegistration::Reset() {
  // The inner block releases the mutex before the state is let go, since this may be the last
  // reference to the node that holds it. Erasing an id whose function was already taken out does
  // nothing.
  if (state_) {
    MutexLock lock(state_->mu);
    state_->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

Ctx Ctx::Background() {
  static const std::shared_ptr<CtxState> root = [] {
    auto s = std::make_shared<CtxState>();
    s->canceller = s.get();
    s->never_ends = true;
    return s;
  }();
  return Ctx(root);
}

bool Ctx::Done() const {
  CtxState* s = state_->canceller;
  if (s->never_ends) return false;
  MutexLock lock(s->mu);
  return s->done || s->PastDeadline();
}

Error Ctx::Err() const {
  CtxState* s = state_->canceller;
  MutexLock lock(s->mu);
  // A recorded reason comes before the deadline check: a context cancelled early still reports
  // that cancellation after its deadline has passed.
  if (s->done) return Error(*s->reason);
  if (s->PastDeadline()) return Error(kDeadlineExceeded);
  return Error("context not done");
}

std::optional<Ctx::Clock::time_point> Ctx::Deadline() const {
  CtxState* s = state_->canceller;
  MutexLock lock(s->mu);
  return s->deadline;
}

bool Ctx::WaitUntil(Clock::time_point until) const {
  CtxState* s = state_->canceller;
  MutexLock lock(s->mu);
  // The wait is cut to the context's own deadline: with 2s left, a wait of 5s returns true after
  // 2s.
  if (s->deadline && *s->deadline < until) until = *s->deadline;
  s->cv.wait_until(lock.Native(), until, [&]() REQUIRES(s->mu) { return s->done; });
  return s->done || s->PastDeadline();
}

bool Ctx::WaitFor(Clock::duration timeout) const { return WaitUntil(Clock::now() + timeout); }

void Ctx::Wait() const {
  CtxState* s = state_->canceller;
  MutexLock lock(s->mu);
  while (!s->done && !s->PastDeadline()) {
    if (s->deadline) {
      s->cv.wait_until(lock.Native(), *s->deadline);
    } else {
      s->cv.wait(lock.Native());
    }
  }
}

CtxRegistration Ctx::OnDone(std::function<void()> fn) const {
  CtxState* s = state_->canceller;
  if (s->never_ends) return {};
  MutexLock lock(s->mu);
  if (s->done) {
    // The function may lock this same mutex, as the one WithDeadline() registers does to read the
    // reason.
    lock.Unlock();
    fn();
    return {};
  }
  uint64_t id = s->next_id++;
  s->callbacks.emplace(id, std::move(fn));
  return CtxRegistration(s->shared_from_this(), id);
}

const void* Ctx::FindValue(const void* key) const {
  // The nearest node wins, so a child's value hides an ancestor's under the same key.
  for (CtxState* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->key == key) return s->value.get();
  }
  return nullptr;
}

Ctx Ctx::WithValuePtr(const void* key, std::shared_ptr<const void> value) const {
  auto node = std::make_shared<CtxState>();
  node->parent = state_;
  node->key = key;
  node->value = std::move(value);
  // Copied from the parent, so reaching the canceller takes one step however many values are
  // stacked.
  node->canceller = state_->canceller;
  return Ctx(std::move(node));
}

std::pair<Ctx, CancelFunc> WithDeadline(const Ctx& parent, Ctx::Clock::time_point deadline) {
  auto node = std::make_shared<CtxState>();
  node->parent = parent.state_;
  node->canceller = node.get();
  auto parent_deadline = parent.Deadline();
  if (parent_deadline && *parent_deadline <= deadline) {
    // The parent ends first and takes this context with it.
    node->deadline = parent_deadline;
  } else if (deadline != Ctx::Clock::time_point::max()) {
    node->deadline = deadline;
    // The process's timer thread cancels it then, so that waiters and
    // OnDone functions learn of it without polling.
    const uint64_t timer = timers::At(deadline, [weak = std::weak_ptr<CtxState>(node)] {
      if (auto state = weak.lock()) state->Cancel(kDeadlineExceeded);
    });
    MutexLock lock(node->mu);
    // A deadline that is near or past may fire before this point. Cancel() has then already run
    // and would not pick up an id stored now.
    if (!node->done) node->timer_id = timer;
  }
  CtxState* parent_canceller = parent.state_->canceller;
  if (!parent_canceller->never_ends) {
    std::weak_ptr<CtxState> weak = node;
    CtxRegistration reg = parent.OnDone([weak, parent_canceller] {
      const ErrorKind* why;
      {
        MutexLock lock(parent_canceller->mu);
        why = parent_canceller->reason;
      }
      if (auto n = weak.lock()) n->Cancel(why != nullptr ? *why : kCanceled);
    });
    MutexLock lock(node->mu);
    // If the parent ended meanwhile, this node may be done already; the registration is then
    // dropped at the end of the block, after the lock is released.
    if (!node->done) node->parent_registration = std::move(reg);
  }
  std::weak_ptr<CtxState> weak = node;
  return {Ctx(std::move(node)), [weak] {
            if (auto n = weak.lock()) n->Cancel(kCanceled);
          }};
}

// The largest time point stands for no deadline of its own: no timer is armed, but a parent's
// deadline is still taken over.
std::pair<Ctx, CancelFunc> WithCancel(const Ctx& parent) { return WithDeadline(parent, Ctx::Clock::time_point::max()); }

std::pair<Ctx, CancelFunc> WithTimeout(const Ctx& parent, Ctx::Clock::duration timeout) {
  return WithDeadline(parent, Ctx::Clock::now() + timeout);
}

bool SleepFor(const Ctx& ctx, Ctx::Clock::duration d) { return !ctx.WaitFor(d); }

Ctx WithoutCancel(const Ctx& parent) {
  auto node = std::make_shared<CtxState>();
  node->parent = parent.state_;
  // Pointing at the root's canceller cuts off cancellation and deadline, while the parent link
  // still serves value lookups.
  node->canceller = Ctx::Background().state_->canceller;
  return Ctx(std::move(node));
}

}  // namespace brisol
