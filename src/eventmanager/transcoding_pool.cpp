#include "eventmanager/transcoding_pool.h"

#include <exception>

#include "base/thread_start.h"
#include "logger/logger.h"

namespace brisol::eventmanager {
namespace {
constexpr std::string_view kTag = "transcoding_pool";
}

std::unique_ptr<TranscodingPool> NewTranscodingPool(int workers, size_t capacity) {
  auto pool = std::unique_ptr<TranscodingPool>(new TranscodingPool(workers, capacity));
  MutexLock lock(pool->mu_);
  pool->StartWorkersLocked();
  return pool;
}

TranscodingPool::TranscodingPool(int workers, size_t capacity) : job_chan_(capacity), wanted_workers_(workers) {
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

TranscodingPool::~TranscodingPool() { Stop(); }

void TranscodingPool::Drain(std::chrono::milliseconds limit) {
  {
    MutexLock lock(mu_);
    stopped_ = true;
  }
  size_t started = 0;
  {
    MutexLock lock(join_mu_);
    started = workers_.size();
  }
  // Workers take what is queued, then find the queue closed and end.
  job_chan_.Close();
  {
    MutexLock lock(exit_mu_);
    if (!exited_cv_.wait_for(lock.Native(), limit, [&]() REQUIRES(exit_mu_) { return exited_ >= started; })) {
      logger::Warning(kTag, "Render jobs still running after {} ms; they are cancelled", limit.count());
    }
  }
  Stop();
}

bool TranscodingPool::Submit(events::Job job) {
  MutexLock lock(mu_);
  if (stopped_) return false;
  StartWorkersLocked();
  return job_chan_.TrySend(std::move(job));
}

void TranscodingPool::StartWorkersLocked() {
  // A worker counts once its thread runs; one that could not start (the
  // process's limit on tasks reached, reported) is tried again with the
  // next job, which waits in the queue meanwhile.
  MutexLock join_lock(join_mu_);
  while (workers_.size() < static_cast<size_t>(wanted_workers_)) {
    const int index = static_cast<int>(workers_.size());
    auto worker = StartThread("clip-render", [this, index] { Worker(index); });
    if (!worker) return;
    workers_.push_back(std::move(*worker));
  }
}

void TranscodingPool::Worker(int index) {
  logger::Info(kTag, "Worker {} started", index);
  for (;;) {
    auto job = job_chan_.Recv(ctx_);
    if (!job || ctx_.Done()) {
      logger::Info(kTag, "Worker {} stopped", index);
      MutexLock lock(exit_mu_);
      ++exited_;
      exited_cv_.notify_all();
      return;
    }
    try {
      (*job)(ctx_);
    } catch (const std::exception& e) {
      logger::Error(kTag, "Worker {} panic: {}", index, e.what());
    } catch (...) {
      logger::Error(kTag, "Worker {} panic: {}", index, "unknown exception");
    }
  }
}

void TranscodingPool::Stop() {
  {
    MutexLock lock(mu_);
    if (!stopped_) {
      stopped_ = true;
      if (size_t queued = job_chan_.Size(); queued > 0) {
        logger::Warning(kTag, "Stopping with {} queued render jobs; they are dropped", queued);
      }
    }
  }
  cancel_();
  MutexLock join_lock(join_mu_);
  for (auto& w : workers_) {
    if (w.joinable() && w.get_id() != std::this_thread::get_id()) w.join();
  }
}

}  // namespace brisol::eventmanager
