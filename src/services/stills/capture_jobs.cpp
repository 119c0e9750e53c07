/*
 * Turns bursts of store changes into single calls of a reconcile callback. Start opens the feed,
 * reconciles once on the caller's thread and then launches the loop, which waits on both the feed
 * and a timer signal. Stop cancels the shared context, joins the loop and only then withdraws the
 * feed the loop was reading.
 */
#include "services/stills/capture_jobs.h"

#include "base/task_group.h"
#include "logger/logger.h"

namespace brisol::services {

StoreChangeWatcher::StoreChangeWatcher(Options options, std::function<Status(const Ctx&)> reconcile)
    : options_(std::move(options)),
      clock_(options_.TimerClock != nullptr ? *options_.TimerClock : RealClock()),
      reconcile_(std::move(reconcile)) {}

Status StoreChangeWatcher::Start(const Ctx& ctx) {
  MutexLock lock(mu_);
  if (started_) return Unexpected(Errorf("{} is already running", options_.Service));
  started_ = true;
  // Opened before the first reconcile, so a change made while that one runs waits in the feed for
  // the loop.
  events_ = options_.Changes.Open();
  // Without a notifier the loop waits on a feed nothing is offered to.
  if (!events_) events_ = std::make_shared<notifications::ChangeFeed>(1);
  auto [started_ctx, cancel] = WithCancel(ctx);
  cancel_ = cancel;
  // Released for the reconcile, so that Stop can take the lock and cancel it meanwhile.
  lock.Unlock();
  if (auto done = reconcile_(started_ctx); !done) {
    logger::Error(options_.Tag, "Failed to start {}: {}", options_.Jobs, done.error());
  }
  lock.Lock();
  loop_ = std::make_unique<RetriedThread>();
  loop_->Start(options_.ThreadName,
               [this, loop_ctx = started_ctx] { RunGuarded(options_.ThreadName, [&] { Loop(loop_ctx); }); });
  return Ok();
}

void StoreChangeWatcher::Stop() {
  std::unique_ptr<RetriedThread> loop;
  {
    MutexLock lock(mu_);
    if (cancel_) cancel_();
    loop.swap(loop_);
  }
  if (loop) loop->Join();
  MutexLock lock(mu_);
  if (events_) events_->Withdraw();
}

void StoreChangeWatcher::Loop(const Ctx& ctx) {
  std::shared_ptr<Timer> timer;
  for (;;) {
    auto which = WaitAny(ctx, *events_, *fired_);
    if (!which) break;
    if (*which == 0) {
      (void)events_->TryRecv();
      // The first change of a burst sets the delay; later ones ride along.
      if (!timer)
        timer = clock_.AfterFunc(options_.Changes.DelayFromFirst, [fired = fired_] { (void)fired->TrySend(1); });
      continue;
    }
    (void)fired_->TryRecv();
    // Cleared so that the next change arms a new delay. With a delay of 2 s, changes at 0, 0.5 and
    // 1.9 s give one reconcile at 2 s.
    timer.reset();
    if (auto done = reconcile_(ctx); !done) {
      logger::Error(options_.Tag, "Failed to update {}: {}", options_.Jobs, done.error());
    }
  }
  if (timer) timer->Stop();
}

}  // namespace brisol::services
