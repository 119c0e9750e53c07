// The render pool: a few workers rendering event clips, oldest first.
// Submissions never wait.
//
// A render that fails for any reason but the pool's stop keeps the clip's
// record and segment files and is tried again after a pause (1 min by
// default, doubling), up to a few attempts; then the clip is given up: its
// record goes, its segment files are let go, and one error line names the
// camera, the clip's time and why.
//
// What waits is bounded: at most `Capacity` clips not yet rendered, and the
// segment files of the clips waiting for a worker (queued or paused before
// another attempt) at most the events folder's budget. Past either bound the
// oldest waiting clip is given up, with its line; a clip that alone holds
// more than the budget is given up at once. How many wait and how late the
// oldest is are read with Backlog.
//
// A worker that cannot get a thread (the process's limit on tasks reached)
// is started again once a second; jobs wait for it meanwhile. Stop cancels
// the renders in progress and drops what waits: their records stay, so the
// next start renders them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "eventmanager/render_backlog.h"
#include "recording/events/recorder.h"

namespace brisol::eventmanager {

struct TranscodingPoolOptions {
  int Workers = 2;
  // Clips not yet rendered, at most.
  size_t Capacity = 100;
  // Renders of one clip before it is given up, and the pause before the
  // second (doubling for each further one).
  int Attempts = 4;
  std::chrono::milliseconds RetryPause = std::chrono::minutes(1);
  // The bytes the segment files of waiting clips may take, given what they
  // take now; asked at each submission. None: no bound but Capacity.
  std::function<int64_t(int64_t waiting_bytes)> Budget;
  // The camera of a stream path, as the give-up line names it; none: the
  // stream path. Called on no lock, never from Submit.
  std::function<std::string(const std::string& stream)> CameraName;
  // Timers of the retries; RealClock() when null.
  Clock* TimeSource = nullptr;
};

// The events folder's budget for `events_dir`: a quarter of what the disk
// holding it would have free without the waiting segments, at most 4 GiB.
std::function<int64_t(int64_t)> EventsFolderBudget(std::string events_dir);

// Thread: any; renders run on its own workers.
class TranscodingPool : public events::JobSubmitter {
 public:
  ~TranscodingPool() override;
  // Taken unless the pool stopped (see JobSubmitter). A job over a bound
  // is taken and given up (its Done runs later, on another thread).
  bool Submit(events::RenderJob job) override;
  // Cancels running renders, drops waiting ones (their records stay) and
  // waits for the workers. A second call only waits again.
  void Stop();
  // Takes no further jobs and lets the workers finish the queued and
  // running ones for at most `limit` (a clip paused before another attempt
  // is not waited for), then Stop. Used when the manager stops, so that the
  // clips of the sessions its recorders closed are still rendered and
  // handed over.
  void Drain(std::chrono::milliseconds limit);
  RenderBacklog Backlog() const;
  // Workers whose thread runs.
  size_t RunningWorkers() const;

  struct Shared;

 private:
  friend std::unique_ptr<TranscodingPool> NewTranscodingPool(TranscodingPoolOptions options);
  explicit TranscodingPool(TranscodingPoolOptions options);

  std::shared_ptr<Shared> shared_;
};

// A pool whose workers start at once (or once they can).
std::unique_ptr<TranscodingPool> NewTranscodingPool(TranscodingPoolOptions options);
// A pool of `workers` workers and `capacity` clips, without a byte budget.
std::unique_ptr<TranscodingPool> NewTranscodingPool(int workers, size_t capacity);

}  // namespace brisol::eventmanager
