// The render pool: a fixed number of workers taking clip renders from a
// bounded queue. Submissions never wait; stopping cancels running renders
// and drops queued ones.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/ctx.h"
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
  // Under mu_: starts the workers that do not run yet.
  void StartWorkersLocked();

  Chan<events::Job> job_chan_;
  Ctx ctx_;
  CancelFunc cancel_;
  // Added under mu_ while the pool runs; read once it stopped.
  std::vector<std::thread> workers_;
  const int wanted_workers_;
  std::mutex mu_;
  bool stopped_ = false;
  std::mutex join_mu_;
  std::mutex exit_mu_;
  std::condition_variable exited_cv_;
  size_t exited_ = 0;
};

// A pool of `workers` workers (started at once) and a queue of `capacity`.
std::unique_ptr<TranscodingPool> NewTranscodingPool(int workers, size_t capacity);

}  // namespace brisol::eventmanager
