#include "eventmanager/transcoding_pool.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <map>
#include <thread>

#include "base/gotext.h"
#include "base/task_group.h"
#include "base/thread_annotations.h"
#include "base/ticker.h"
#include "base/worker_pool.h"
#include "logger/logger.h"
#include "recording/events/clip_journal.h"
#include "recording/events/segment_pins.h"

namespace brisol::eventmanager {
namespace {

constexpr std::string_view kTag = "transcoding_pool";
constexpr int64_t kMaxBudget = int64_t{4} << 30;  // 4 GiB
// How late the oldest clip may get before the log says renders fall behind,
// and how often it says so while they do.
constexpr auto kLateWarning = std::chrono::minutes(10);

// What the segment files of `segments` take on disk; a file that cannot be
// read counts nothing.
int64_t SegmentBytes(const std::vector<segments::SegmentInfo>& segments) {
  int64_t total = 0;
  for (const auto& s : segments) {
    struct stat st{};
    if (::stat(s.Path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += static_cast<int64_t>(st.st_size);
  }
  return total;
}

// "4.0 GiB", "512 MiB", "2.4 KiB".
std::string ByteText(int64_t bytes) {
  const double kib = static_cast<double>(bytes) / 1024.0;
  if (kib >= 1024.0 * 1024.0) return fmt::format("{:.1f} GiB", kib / (1024.0 * 1024.0));
  if (kib >= 1024.0) return fmt::format("{:.0f} MiB", kib / 1024.0);
  return fmt::format("{:.1f} KiB", kib);
}

}  // namespace

std::function<int64_t(int64_t)> EventsFolderBudget(std::string events_dir) {
  return [dir = std::move(events_dir)](int64_t waiting) -> int64_t {
    struct statvfs fs{};
    if (::statvfs(dir.c_str(), &fs) != 0) return kMaxBudget;
    const auto free_bytes = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
    return std::min(kMaxBudget, (free_bytes + waiting) / 4);
  };
}

// The pool's state, shared with its workers, its retry timers and its
// restart tick, so that none of them outlives what it uses.
struct TranscodingPool::Shared : std::enable_shared_from_this<Shared> {
  enum class Phase { kQueued, kPaused, kRunning };
  struct Entry {
    events::RenderJob job;
    int64_t bytes = 0;
    int failures = 0;
    Phase phase = Phase::kQueued;
    std::shared_ptr<Timer> retry;
  };
  // A clip to give up once no lock is held.
  struct Abandoned {
    events::RenderJob job;
    std::string why;
  };

  TranscodingPoolOptions options;
  Clock* clock = nullptr;
  Ctx ctx;
  CancelFunc cancel;

  mutable Mutex mu;
  std::condition_variable changed;  // work queued, a render ended, a worker came or went
  // Not yet rendered, by arrival: the oldest first.
  std::map<uint64_t, Entry> entries GUARDED_BY(mu);
  uint64_t next_seq GUARDED_BY(mu) = 0;
  bool stopped GUARDED_BY(mu) = false;   // takes no job
  bool draining GUARDED_BY(mu) = false;  // workers end once nothing is queued
  int64_t budget GUARDED_BY(mu) = 0;
  uint64_t given_up GUARDED_BY(mu) = 0;
  std::optional<Clock::MonoTime> told_late_at GUARDED_BY(mu);
  std::vector<std::thread> threads GUARDED_BY(mu);
  size_t running_workers GUARDED_BY(mu) = 0;
  Ticker::Subscription restart GUARDED_BY(mu);

  // Starts the workers that have no thread yet; while some cannot start,
  // the process's ticker tries again once a second.
  void StartWorkersLocked() REQUIRES(mu);
  void Worker(int index);
  // The outcome of a render of entry `seq`.
  void Finish(uint64_t seq, Result<events::CompletedClip> clip);
  // Takes the oldest waiting clips out while a bound is exceeded.
  std::vector<Abandoned> EnforceBoundsLocked() REQUIRES(mu);
  // Takes the oldest clip not being rendered out, to be given up for `why`;
  // false when there is none.
  bool TakeOldestWaitingLocked(std::string why, std::vector<Abandoned>& out) REQUIRES(mu);
  int64_t WaitingBytesLocked() const REQUIRES(mu);
  void GiveUp(Abandoned clip);
  std::string Camera(const std::string& stream) const {
    return options.CameraName ? options.CameraName(stream) : fmt::format("stream {}", stream);
  }
};

int64_t TranscodingPool::Shared::WaitingBytesLocked() const {
  int64_t total = 0;
  for (const auto& [seq, e] : entries) total += e.phase == Phase::kRunning ? 0 : e.bytes;
  return total;
}

bool TranscodingPool::Shared::TakeOldestWaitingLocked(std::string why, std::vector<Abandoned>& out) {
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->second.phase == Phase::kRunning) continue;
    if (it->second.retry) it->second.retry->Stop();
    out.push_back({std::move(it->second.job), std::move(why)});
    entries.erase(it);
    ++given_up;
    return true;
  }
  return false;
}

std::vector<TranscodingPool::Shared::Abandoned> TranscodingPool::Shared::EnforceBoundsLocked() {
  std::vector<Abandoned> out;
  while (entries.size() > options.Capacity) {
    if (!TakeOldestWaitingLocked(fmt::format("more than {} clips wait for their render", options.Capacity), out)) break;
  }
  while (options.Budget && WaitingBytesLocked() > budget) {
    if (!TakeOldestWaitingLocked(fmt::format("the clips waiting for their render would keep more than {} of "
                                             "segments (the events folder's budget)",
                                             ByteText(budget)),
                                 out)) {
      break;
    }
  }
  return out;
}

void TranscodingPool::Shared::GiveUp(Abandoned clip) {
  const events::ClipJournal& journal = clip.job.Journal;
  // One line per clip, naming what is lost: the camera and the clip's time.
  logger::Error(kTag, "Gave up the event clip {} of {}, {} to {}: {}",
                std::filesystem::path(journal.ClipPath).filename().string(), Camera(journal.StreamID),
                FormatLocalSeconds(journal.Plan.ClipStart), FormatLocalSeconds(journal.Plan.ClipEnd), clip.why);
  if (auto st = events::RemoveClipJournal(journal.ClipPath); !st) logger::Warning(kTag, "{}", st.error());
  if (clip.job.Pin) clip.job.Pin->Release();
  if (clip.job.Done) clip.job.Done(std::nullopt);
}

void TranscodingPool::Shared::StartWorkersLocked() {
  while (threads.size() < static_cast<size_t>(options.Workers) && !stopped) {
    const int index = static_cast<int>(threads.size());
    auto worker = StartThread("clip-render", [self = shared_from_this(), index] { self->Worker(index); });
    if (!worker) break;  // reported
    threads.push_back(std::move(*worker));
  }
  const bool short_of_workers = threads.size() < static_cast<size_t>(options.Workers) && !stopped;
  if (short_of_workers && !restart) {
    restart = Ticker::Process().Subscribe([weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      MutexLock lock(self->mu);
      self->StartWorkersLocked();
    });
  } else if (!short_of_workers && restart) {
    restart.Reset();  // from inside its own tick, or before one: no wait
  }
}

void TranscodingPool::Shared::Worker(int index) {
  {
    MutexLock lock(mu);
    ++running_workers;
  }
  logger::Info(kTag, "Worker {} started", index);
  for (;;) {
    uint64_t seq = 0;
    events::ClipJournal journal;
    std::shared_ptr<events::Renderer> renderer;
    {
      MutexLock lock(mu);
      for (;;) {
        if (ctx.Done()) break;
        auto queued = std::find_if(entries.begin(), entries.end(),
                                   [](const auto& e) { return e.second.phase == Phase::kQueued; });
        if (queued != entries.end()) {
          queued->second.phase = Phase::kRunning;
          seq = queued->first;
          journal = queued->second.job.Journal;
          renderer = queued->second.job.ClipRenderer;
          break;
        }
        if (draining) break;
        changed.wait(lock.Native());
      }
      if (seq == 0) {
        --running_workers;
        changed.notify_all();
        lock.Unlock();
        logger::Info(kTag, "Worker {} stopped", index);
        return;
      }
    }
    Result<events::CompletedClip> clip = Unexpected(Error("no renderer"));
    try {
      if (renderer) clip = events::RenderJournaledClip(*renderer, ctx, journal);
    } catch (const std::exception& e) {
      logger::Error(kTag, "Worker {} panic: {}", index, e.what());
      clip = Unexpected(Errorf("render panic: {}", e.what()));
    } catch (...) {
      logger::Error(kTag, "Worker {} panic: {}", index, "unknown exception");
      clip = Unexpected(Error("render panic: unknown exception"));
    }
    RunGuarded("clip-render", [&] { Finish(seq, std::move(clip)); });
  }
}

void TranscodingPool::Shared::Finish(uint64_t seq, Result<events::CompletedClip> clip) {
  MutexLock lock(mu);
  auto it = entries.find(seq);
  if (it == entries.end()) return;  // cannot happen: a running render is never taken out
  Entry& entry = it->second;
  if (clip || ctx.Done()) {
    // Rendered, or cut short by the stop (the record stays for the next start).
    events::RenderJob job = std::move(entry.job);
    entries.erase(it);
    changed.notify_all();
    lock.Unlock();
    if (job.Pin) job.Pin->Release();
    if (job.Done) job.Done(clip ? std::optional<events::CompletedClip>(std::move(*clip)) : std::nullopt);
    return;
  }
  ++entry.failures;
  if (entry.failures >= options.Attempts) {
    Abandoned abandoned{std::move(entry.job), fmt::format("its render failed {} times, the last: {}", entry.failures,
                                                          clip.error().Message())};
    entries.erase(it);
    ++given_up;
    changed.notify_all();
    lock.Unlock();
    GiveUp(std::move(abandoned));
    return;
  }
  auto pause = options.RetryPause;
  for (int i = 1; i < entry.failures; ++i) pause *= 2;
  entry.phase = Phase::kPaused;
  const int failures = entry.failures;
  const events::ClipJournal journal = entry.job.Journal;
  changed.notify_all();
  lock.Unlock();
  // The clip keeps its record and segment files meanwhile.
  logger::Warning(kTag, "Render of the event clip {} of {} failed (attempt {} of {}), trying again in {}: {}",
                  std::filesystem::path(journal.ClipPath).filename().string(), Camera(journal.StreamID), failures,
                  options.Attempts, GoDuration(pause), clip.error());
  // Armed without the lock: a timer that fires at once takes it.
  auto timer = clock->AfterFunc(pause, [weak = weak_from_this(), seq] {
    auto self = weak.lock();
    if (!self) return;
    MutexLock again(self->mu);
    auto due = self->entries.find(seq);
    if (due == self->entries.end() || due->second.phase != Phase::kPaused) return;
    due->second.phase = Phase::kQueued;
    due->second.retry.reset();
    self->changed.notify_all();
  });
  MutexLock again(mu);
  if (auto still = entries.find(seq); still != entries.end() && still->second.phase == Phase::kPaused) {
    still->second.retry = std::move(timer);
  } else {
    timer->Stop();  // given up or dropped meanwhile
  }
}

std::unique_ptr<TranscodingPool> NewTranscodingPool(TranscodingPoolOptions options) {
  auto pool = std::unique_ptr<TranscodingPool>(new TranscodingPool(std::move(options)));
  MutexLock lock(pool->shared_->mu);
  pool->shared_->StartWorkersLocked();
  return pool;
}

std::unique_ptr<TranscodingPool> NewTranscodingPool(int workers, size_t capacity) {
  return NewTranscodingPool(TranscodingPoolOptions{.Workers = workers, .Capacity = capacity});
}

TranscodingPool::TranscodingPool(TranscodingPoolOptions options) : shared_(std::make_shared<Shared>()) {
  shared_->clock = options.TimeSource != nullptr ? options.TimeSource : &RealClock();
  shared_->options = std::move(options);
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  shared_->ctx = ctx;
  shared_->cancel = cancel;
}

TranscodingPool::~TranscodingPool() { Stop(); }

bool TranscodingPool::Submit(events::RenderJob job) {
  Shared& s = *shared_;
  // The disk is asked before the lock is taken.
  const int64_t bytes = SegmentBytes(job.Journal.Plan.Segments);
  std::optional<int64_t> budget;
  if (s.options.Budget) {
    int64_t waiting = 0;
    {
      MutexLock lock(s.mu);
      waiting = s.WaitingBytesLocked();
    }
    budget = s.options.Budget(waiting + bytes);
  }
  std::vector<Shared::Abandoned> abandoned;
  std::string late;
  {
    MutexLock lock(s.mu);
    if (s.stopped) return false;
    if (budget) s.budget = *budget;
    if (budget && bytes > *budget) {
      // Alone over the budget: the clips before it keep their place.
      ++s.given_up;
      abandoned.push_back({std::move(job), fmt::format("its segments alone take {}, more than the events folder's "
                                                       "budget of {} for clips waiting for their render",
                                                       ByteText(bytes), ByteText(*budget))});
    } else {
      s.entries.emplace(++s.next_seq, Shared::Entry{.job = std::move(job), .bytes = bytes});
      abandoned = s.EnforceBoundsLocked();
    }
    // Renders falling behind are said, at most every few minutes.
    const auto oldest =
        s.entries.empty() ? std::nullopt : std::optional(s.entries.begin()->second.job.Journal.Plan.ClipEnd);
    const auto now = s.clock->Monotonic();
    if (oldest && s.clock->Now() - *oldest >= kLateWarning &&
        (!s.told_late_at || now - *s.told_late_at >= kLateWarning)) {
      s.told_late_at = now;
      late =
          fmt::format("Event clip renders are falling behind: {} clips wait, the oldest ended {} ago", s.entries.size(),
                      GoDuration(std::chrono::duration_cast<std::chrono::seconds>(s.clock->Now() - *oldest)));
    }
    s.changed.notify_all();
  }
  if (!late.empty()) logger::Warning(kTag, "{}", late);
  if (!abandoned.empty()) {
    // Not here: a submission does not wait, and giving a clip up removes its
    // record and tells its recorder.
    WorkerPool::Shared().Post([shared = shared_, abandoned = std::move(abandoned)]() mutable {
      for (auto& clip : abandoned) shared->GiveUp(std::move(clip));
    });
  }
  return true;
}

void TranscodingPool::Drain(std::chrono::milliseconds limit) {
  Shared& s = *shared_;
  {
    MutexLock lock(s.mu);
    s.stopped = true;
    s.draining = true;
    s.changed.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const bool busy = std::any_of(s.entries.begin(), s.entries.end(),
                                    [](const auto& e) { return e.second.phase != Shared::Phase::kPaused; });
      if (!busy) break;
      if (s.changed.wait_until(lock.Native(), deadline) == std::cv_status::timeout) {
        logger::Warning(kTag, "Render jobs still running after {} ms; they are cancelled", limit.count());
        break;
      }
    }
  }
  Stop();
}

void TranscodingPool::Stop() {
  Shared& s = *shared_;
  std::vector<events::RenderJob> dropped;
  std::vector<std::thread> threads;
  Ticker::Subscription restart;
  {
    MutexLock lock(s.mu);
    s.stopped = true;
    for (auto it = s.entries.begin(); it != s.entries.end();) {
      if (it->second.phase == Shared::Phase::kRunning) {
        ++it;
        continue;
      }
      if (it->second.retry) it->second.retry->Stop();
      dropped.push_back(std::move(it->second.job));
      it = s.entries.erase(it);
    }
    threads.swap(s.threads);
    restart = std::move(s.restart);
    s.cancel();
    s.changed.notify_all();
  }
  restart.Reset();
  if (!dropped.empty()) {
    logger::Warning(kTag, "Stopping with {} render jobs waiting; their clips are rendered at the next start",
                    dropped.size());
  }
  for (auto& job : dropped) {
    if (job.Pin) job.Pin->Release();
    if (job.Done) job.Done(std::nullopt);
  }
  for (auto& t : threads) {
    // A worker whose clip's last owner stopped the pool cannot wait for
    // itself: it ends on its own, holding what it uses.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
}

RenderBacklog TranscodingPool::Backlog() const {
  const Shared& s = *shared_;
  RenderBacklog b;
  // The segments of the clips waiting for a worker, measured on disk below
  // without the lock: a file removed since its clip came takes nothing.
  std::vector<segments::SegmentInfo> waiting;
  {
    MutexLock lock(s.mu);
    b.Waiting = s.entries.size();
    for (const auto& [seq, e] : s.entries) {
      if (e.phase == Shared::Phase::kRunning) {
        ++b.Rendering;
      } else {
        const auto& segs = e.job.Journal.Plan.Segments;
        waiting.insert(waiting.end(), segs.begin(), segs.end());
      }
      const SysTime end = e.job.Journal.Plan.ClipEnd;
      if (!b.OldestClipEnd || end < *b.OldestClipEnd) b.OldestClipEnd = end;
    }
    b.GivenUp = s.given_up;
  }
  b.WaitingBytes = SegmentBytes(waiting);
  // The budget as it stands now, set from the start, not only once a clip
  // came.
  b.BudgetBytes = s.options.Budget ? s.options.Budget(b.WaitingBytes) : 0;
  return b;
}

size_t TranscodingPool::RunningWorkers() const {
  MutexLock lock(shared_->mu);
  return shared_->running_workers;
}

}  // namespace brisol::eventmanager
