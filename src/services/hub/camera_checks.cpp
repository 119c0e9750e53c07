#include "services/hub/camera_checks.h"

namespace brisol::services {

// Read and written under the checks' mu_ (but for `cancel`, set before the
// flight is shared).
struct CameraChecks::Flight {
  std::string inputs;
  uint64_t started = 0;
  CancelFunc cancel;
  // Callers waiting for the answer, the one running the check included.
  size_t waiting = 0;
  bool done = false;
  Status answer;
};

size_t CameraChecks::Callers(const std::string& camera) {
  MutexLock lock(mu_);
  auto it = callers_.find(camera);
  return it == callers_.end() ? 0 : it->second;
}

Status CameraChecks::Run(const Ctx& caller, const std::string& camera, const std::string& inputs, const Check& check) {
  if (caller.Done()) return Unexpected(caller.Err());
  // Wakes this caller's waits when its context ends (at once, here, when it
  // has ended meanwhile: the lock is not held yet).
  const CtxRegistration wake = caller.OnDone([this] {
    MutexLock lock(mu_);
    cv_.notify_all();
  });
  MutexLock lock(mu_);
  const uint64_t called = ++sequence_;
  ++callers_[camera];
  // Under the lock, as the caller leaves.
  auto leave = [&]() REQUIRES(mu_) {
    if (--callers_[camera] == 0) callers_.erase(camera);
  };

  std::shared_ptr<Flight> joined;
  for (;;) {
    if (caller.Done()) {
      leave();
      return Unexpected(caller.Err());
    }
    auto it = running_.find(camera);
    if (it == running_.end()) {
      // One that ended meanwhile may have begun after this call (while it
      // woke from its wait): its answer is this caller's too.
      if (auto last = finished_.find(camera); last != finished_.end() && last->second->started > called) {
        leave();
        return last->second->answer;
      }
      break;
    }
    const std::shared_ptr<Flight> flight = it->second;
    if (flight->started > called || flight->inputs == inputs) {
      joined = flight;
      break;
    }
    // It may not have read this caller's save: its answer is not this
    // caller's, and another check of the camera waits until it ends.
    cv_.wait(lock.Native(), [&] { return flight->done || caller.Done(); });
  }

  if (joined) {
    ++joined->waiting;
    cv_.wait(lock.Native(), [&] { return joined->done || caller.Done(); });
    leave();
    if (joined->done) return joined->answer;
    const bool last = --joined->waiting == 0;
    lock.Unlock();
    if (last) joined->cancel();
    return Unexpected(caller.Err());
  }

  auto flight = std::make_shared<Flight>();
  flight->inputs = inputs;
  flight->started = ++sequence_;
  flight->waiting = 1;
  auto [ctx, cancel] = WithTimeout(WithoutCancel(caller), kLimit);
  flight->cancel = cancel;
  running_[camera] = flight;
  lock.Unlock();
  // This caller leaves like the others when its context ends; the check
  // runs on until nobody waits for its answer.
  CtxRegistration gone = caller.OnDone([this, flight] {
    bool last = false;
    {
      MutexLock guard(mu_);
      last = --flight->waiting == 0;
    }
    if (last) flight->cancel();
  });
  Status answer = check(ctx);
  gone.Reset();

  lock.Lock();
  flight->done = true;
  flight->answer = answer;
  running_.erase(camera);
  finished_[camera] = flight;
  leave();
  cv_.notify_all();
  lock.Unlock();
  cancel();
  return answer;
}

}  // namespace brisol::services
