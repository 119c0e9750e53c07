// The render pool: a fixed number of workers taking clip renders from a
// bounded queue. Submissions never wait; stopping cancels running renders
// and drops queued ones.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/ctx.h"
#include "base/thread_annotations.h"
#include "recording/events/recorder.h"

namespace brisol::eventmanager {

class TranscodingPool : public events::JobSubmitter {
 public:
  ~TranscodingPool() override;
  // Accepted when the pool runs and its queue has room.
  bool Submit(events::Job job) override;
  // Cancels running jobs, drops queued ones and waits for the workers. A
  // second call only waits again.
  void Stop();
  // Takes no further jobs and lets the workers finish the queued and
  // running ones for at most `limit`, then Stop. Used when the manager
  // stops, so that the clips of the sessions its recorders closed are still
  // rendered and handed over.
  void Drain(std::chrono::milliseconds limit);

 private:
  friend std::unique_ptr<TranscodingPool> NewTranscodingPool(int workers, size_t capacity);
  TranscodingPool(int workers, size_t capacity);
  void Worker(int index);
  // Starts the workers that do not run yet.
  void StartWorkersLocked() REQUIRES(mu_);

  Chan<events::Job> job_chan_;
  Ctx ctx_;
  CancelFunc cancel_;
  const int wanted_workers_;
  Mutex mu_ ACQUIRED_BEFORE(join_mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  // Held by Stop while it joins, so that a second Stop waits too; workers
  // are added (under mu_ as well) only while the pool runs.
  Mutex join_mu_;
  std::vector<std::thread> workers_ GUARDED_BY(join_mu_);
  Mutex exit_mu_;
  std::condition_variable exited_cv_;
  size_t exited_ GUARDED_BY(exit_mu_) = 0;
};

// A pool of `workers` workers (started at once) and a queue of `capacity`.
std::unique_ptr<TranscodingPool> NewTranscodingPool(int workers, size_t capacity);

}  // namespace brisol::eventmanager
