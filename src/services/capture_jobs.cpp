/*
 * Waits for changes to the watched object types and calls the settled callback once per burst,
 * after a fixed delay. Subscribe routes the notifier's changes into events_, and the thread begun
 * by StartLoop turns them into a timer that signals through fired_. The mutex guards starting and
 * stopping; the callback runs on the loop thread without it.
 */
#include "services/capture_jobs.h"

#include "models/base.h"

namespace brisol::services {

namespace {

constexpr std::string_view kWatchedTypes[] = {models::kObjectTypeHub,        models::kObjectTypeHubChannel,
                                              models::kObjectTypeHubProfile, models::kObjectTypeChannel,
                                              models::kObjectTypeProfile,    models::kObjectTypeDevice};

}  // namespace

StoreChangeWatcher::StoreChangeWatcher(notifications::ChangeNotifier* notifier, Clock& clock, Clock::Duration delay,
                                       std::function<void()> settled, std::string thread_name)
    : notifier_(notifier),
      clock_(clock),
      delay_(delay),
      settled_(std::move(settled)),
      thread_name_(std::move(thread_name)) {}

void StoreChangeWatcher::Subscribe() {
  std::lock_guard lock(mu_);
  if (notifier_ == nullptr || subscribed_) return;
  for (auto type : kWatchedTypes) notifier_->Subscribe(type, notifications::kAnyOrigin, events_);
  subscribed_ = true;
}

void StoreChangeWatcher::StartLoop(const Ctx& ctx) {
  std::lock_guard lock(mu_);
  if (loop_.joinable()) return;
  auto [loop_ctx, cancel] = WithCancel(ctx);
  cancel_ = cancel;
  loop_ = std::thread([this, loop_ctx = loop_ctx] {
    SetThreadName(thread_name_);
    RunGuarded(thread_name_, [&] { Loop(loop_ctx); });
  });
}

// The thread is moved out under the lock and joined outside it, so the lock is not held while a
// running settled_ finishes. settled_ must not call Stop, which would make the thread join itself.
void StoreChangeWatcher::Stop() {
  std::thread loop;
  {
    std::lock_guard lock(mu_);
    if (cancel_) cancel_();
    loop.swap(loop_);
  }
  if (loop.joinable()) loop.join();
  std::lock_guard lock(mu_);
  if (subscribed_) {
    for (auto type : kWatchedTypes) notifier_->Unsubscribe(type, notifications::kAnyOrigin, events_);
    subscribed_ = false;
  }
}

void StoreChangeWatcher::Loop(const Ctx& ctx) {
  std::shared_ptr<Timer> timer;
  for (;;) {
    // The result is the position in the argument list: 0 is events_, otherwise the timer has
    // fired.
    auto which = WaitAny(ctx, *events_, *fired_);
    if (!which) break;
    if (*which == 0) {
      (void)events_->TryRecv();
      // The first change of a burst sets the delay; later ones ride along.
      if (!timer) timer = clock_.AfterFunc(delay_, [fired = fired_] { (void)fired->TrySend(1); });
      continue;
    }
    (void)fired_->TryRecv();
    // Clearing the timer lets the next change start a new delay. With a 2 s delay, changes at 0 s
    // and 1.5 s settle at 2 s, and one at 2.5 s settles at 4.5 s.
    timer.reset();
    settled_();
  }
  if (timer) timer->Stop();
}

}  // namespace brisol::services
