#include "services/hub/camera_checks.h"

namespace brisol::services {

// Set before the flight is shared: the inputs, the start and the cancel;
// the rest is read and written under CameraChecks::mu_.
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

void CameraChecks::LeaveLocked(const std::string& camera) {
  if (--callers_[camera] == 0) callers_.erase(camera);
}

Status CameraChecks::Run(const Ctx& caller, const std::string& camera, const std::string& inputs, const Check& check,
                         When when) {
  if (caller.Done()) return Unexpected(caller.Err());
  // Wakes this caller's waits when its context ends (at once, here, when it
  // has ended meanwhile: the lock is not held yet).
  const CtxRegistration wake = caller.OnDone([this] {
    MutexLock lock(mu_);
    cv_.notify_all();
  });
  std::shared_ptr<Flight> flight;
  std::pair<Ctx, CancelFunc> limited;
  {
    MutexLock lock(mu_);
    const uint64_t called = ++sequence_;
    ++callers_[camera];
    auto found = FindLocked(lock, caller, camera, inputs, when, called);
    if (auto* answer = std::get_if<Status>(&found)) {
      LeaveLocked(camera);
      return *answer;
    }
    if (auto joined = std::get<std::shared_ptr<Flight>>(found)) {
      ++joined->waiting;
      cv_.wait(lock.Native(), [&] { return joined->done || caller.Done(); });
      LeaveLocked(camera);
      if (joined->done) return joined->answer;
      const bool last = --joined->waiting == 0;
      lock.Unlock();
      if (last) joined->cancel();
      return Unexpected(caller.Err());
    }

    flight = std::make_shared<Flight>();
    flight->inputs = inputs;
    flight->started = ++sequence_;
    flight->waiting = 1;
    limited = WithTimeout(WithoutCancel(caller), kLimit);
    flight->cancel = limited.second;
    running_[camera] = flight;
  }
  const auto& [ctx, cancel] = limited;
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

  {
    MutexLock lock(mu_);
    flight->done = true;
    flight->answer = answer;
    running_.erase(camera);
    finished_[camera] = flight;
    LeaveLocked(camera);
    cv_.notify_all();
  }
  cancel();
  return answer;
}

std::variant<Status, std::shared_ptr<CameraChecks::Flight>> CameraChecks::FindLocked(MutexLock& lock, const Ctx& caller,
                                                                                     const std::string& camera,
                                                                                     const std::string& inputs,
                                                                                     When when, uint64_t called) {
  for (;;) {
    if (caller.Done()) return Unexpected(caller.Err());
    auto it = running_.find(camera);
    if (it == running_.end()) {
      auto last = finished_.find(camera);
      // One that ended meanwhile may have begun after this call (while it
      // woke from its wait): its answer is this caller's too.
      if (last != finished_.end() && last->second->started > called &&
          (when == When::kAlways || last->second->inputs == inputs)) {
        return last->second->answer;
      }
      // Asked again only when the camera's last answer to this question
      // was a failure.
      if (when == When::kAfterFailure &&
          (last == finished_.end() || last->second->inputs != inputs || last->second->answer)) {
        return Ok();
      }
      return nullptr;
    }
    std::shared_ptr<Flight> running = it->second;
    if (running->inputs == inputs || (when == When::kAlways && running->started > called)) return running;
    // Another question is being asked: a save that changed nothing has no
    // answer of its own to wait for.
    if (when == When::kAfterFailure) return Ok();
    // It may not have read this caller's save: its answer is not this
    // caller's, and another check of the camera waits until it ends.
    cv_.wait(lock.Native(), [&] { return running->done || caller.Done(); });
  }
}

}  // namespace brisol::services
