// CameraChecks: one question to a camera at a time, for the checks the hub
// makes once a user's change of a camera (its address, its login) is
// stored.
//
//   CameraChecks checks;
//   Status answer = checks.Run(request_ctx, device.ID, inputs,
//                              [&](const Ctx& ctx) { return AskTheCamera(ctx); });
//
// A save that comes while a check of the same camera runs does not start
// another: it joins the running check when that one asks what it would ask
// (the same inputs) or started after the save was stored (so it reads the
// save, or a later one); otherwise it waits for the running check to end
// and then joins or starts the next one. So each camera is asked by at most
// one check at a time, whatever number of saves come, and every answer is
// about the camera as saved at least as recently as the caller's save.
//
// A save that changed nothing the check asks about (a rename, or the same
// address sent again) asks only when the camera's last answer to the same
// question was a refusal or no answer: it joins a check of those inputs that
// is running, or asks again once one failed (When::kAfterFailure). So every
// save of an address the camera is not reached at says so, and one that
// repeats an address the camera took says nothing more.
//
// A check runs on the thread of the caller that started it, under a context
// of its own that keeps that caller's values, lasts at most kLimit and ends
// early once every caller waiting for its answer has gone (each caller's
// context ending: its client left, or the server stops).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "base/ctx.h"
#include "base/error.h"
#include "base/thread_annotations.h"

namespace brisol::services {

// Thread-safe: the running and finished checks under `mu_`; a check runs on its caller's thread.
class CameraChecks {
 public:
  // The longest a check may take, whatever its own time-outs allow.
  static constexpr std::chrono::seconds kLimit{60};

  using Check = std::function<Status(const Ctx& ctx)>;

  enum class When {
    // The save changed what the check asks with: always answered by a check.
    kAlways,
    // The save changed nothing the check asks with: answered by a check only
    // while the last one of these inputs runs or failed; Ok otherwise,
    // without asking.
    kAfterFailure,
  };

  // The answer of the check of `camera` that `caller` joins or starts;
  // `inputs` is what the check would ask with (an address, a login).
  // The caller's context error when it ends first.
  Status Run(const Ctx& caller, const std::string& camera, const std::string& inputs, const Check& check,
             When when = When::kAlways);
  // The callers in Run for `camera`: running its check, joined to it or
  // waiting for it to end.
  size_t Callers(const std::string& camera);

 private:
  struct Flight;

  // One caller of `camera` fewer.
  void LeaveLocked(const std::string& camera) REQUIRES(mu_);
  // What a call of Run that began as number `called` does: answer at once,
  // join the running check returned, or (none) start one. Waits while
  // another question is asked of the camera.
  std::variant<Status, std::shared_ptr<Flight>> FindLocked(MutexLock& lock, const Ctx& caller,
                                                           const std::string& camera, const std::string& inputs,
                                                           When when, uint64_t called) REQUIRES(mu_);

  Mutex mu_;
  std::condition_variable cv_;
  // The check running for each camera.
  std::map<std::string, std::shared_ptr<Flight>> running_ GUARDED_BY(mu_);
  // The check that ended last for each camera.
  std::map<std::string, std::shared_ptr<Flight>> finished_ GUARDED_BY(mu_);
  // Callers in Run per camera.
  std::map<std::string, size_t> callers_ GUARDED_BY(mu_);
  // Counts the calls of Run and the checks started, in one order: a check
  // whose number is above a call's started after that call began.
  uint64_t sequence_ GUARDED_BY(mu_) = 0;
};

}  // namespace brisol::services
