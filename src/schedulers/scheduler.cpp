/*
 * Drives a task from one-shot timers: a tick arms the next timer, then launches a pooled run that
 * calls the task with the context given to Start. Status, timer and the busy flags are shared
 * under mu_, while the task itself runs with no lock held. Arming and disarming both move a
 * generation number on, so a callback left over from an older timer does nothing. The manager
 * starts schedulers on a context of its own, and ending that context ends them too. A scheduler
 * must be owned by a shared_ptr before Start, or its timers find nothing to call.
 */
#include "schedulers/scheduler.h"

#include <nlohmann/json.hpp>

#include "base/gotext.h"
#include "logger/logger.h"

namespace brisol::schedulers {

namespace {
constexpr std::string_view kTag = "scheduler";

std::string TimeText(Clock::WallTime t) { return FormatRFC3339UTC(t); }
}  // namespace

// A time that was never set is written as the default WallTime, not left out or null.
void to_json(nlohmann::json& j, const SchedulerInfo& info) {
  j = nlohmann::json{{"id", info.ID},
                     {"name", info.Name},
                     {"status", info.Status},
                     {"next_run_time", TimeText(info.NextRunTime)},
                     {"last_run_time", TimeText(info.LastRunTime)},
                     {"last_successful", TimeText(info.LastSuccessful)},
                     {"interval", static_cast<int64_t>(info.Interval.count())}};
}

// Arms nothing: weak_from_this is still empty inside a constructor, so timers can only begin with
// Start.
BasicScheduler::BasicScheduler(SchedulerID id, std::string name, TaskFunc task, Clock* clock)
    : id_(id.empty() ? fmt::format("scheduler-{}", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                       std::chrono::system_clock::now().time_since_epoch())
                                                       .count())
                     : std::move(id)),
      name_(std::move(name)),
      clock_(clock != nullptr ? clock : &RealClock()),
      task_(std::move(task)) {}

BasicScheduler::~BasicScheduler() {
  {
    WriterLock lock(mu_);
    DisarmLocked();
  }
  // Done after mu_ is released, since a run needs that lock to finish and waiting with it held
  // would never end. The wait itself is needed because runs hold a plain `this`.
  ctx_end_.Reset();
  runs_.Wait();
}

// RunOnce copies the task at the start of each pass, so a run in progress keeps the old one and
// the next pass takes the new one.
void BasicScheduler::SetTask(TaskFunc task) {
  WriterLock lock(mu_);
  task_ = std::move(task);
}

SchedulerInfo BasicScheduler::GetInfo() const {
  ReaderLock lock(mu_);
  return SchedulerInfo{.ID = id_,
                       .Name = name_,
                       .Status = status_,
                       .NextRunTime = next_run_,
                       .LastRunTime = last_run_,
                       .LastSuccessful = last_successful_,
                       .Interval = interval_};
}

uint64_t BasicScheduler::CompletedRuns() const {
  ReaderLock lock(mu_);
  return completed_;
}

void BasicScheduler::ArmLocked(std::chrono::nanoseconds after) {
  DisarmLocked();
  // Disarming has already raised the number once. With a timer of generation 4 armed, it becomes 5
  // and the new timer gets 6, so a late callback carrying 4 no longer matches.
  const uint64_t generation = ++generation_;
  // Through a weak pointer: a timer that fires while the owner lets go
  // keeps the scheduler alive for the tick, and one firing later finds none.
  std::weak_ptr<BasicScheduler> weak = weak_from_this();
  timer_ = clock_->AfterFunc(after, [weak, generation] {
    if (auto self = weak.lock()) self->OnTimer(generation);
  });
}

void BasicScheduler::DisarmLocked() {
  // Stopping the timer cannot recall a callback that has fired and is waiting for mu_; the new
  // number makes OnTimer drop it.
  ++generation_;
  if (timer_) timer_->Stop();
  timer_.reset();
}

void BasicScheduler::OnTimer(uint64_t generation) {
  WriterLock lock(mu_);
  if (generation != generation_ || status_ != kStatusRunning) return;
  // A tick resets the period to the interval, ending a delay or a
  // rescheduled first run.
  next_run_ = clock_->Now() + interval_;
  // Armed before the busy check, so a skipped tick still leaves a next one. With a 60 s interval
  // and a 90 s run begun at 60 s, the tick at 120 s is skipped, the run ends at 150 s and the next
  // starts at 180 s.
  ArmLocked(interval_);
  if (busy_) {
    logger::Debug(kTag, "Scheduler {} ({}): previous run still busy, tick skipped", id_, name_);
    return;
  }
  LaunchLocked();
}

// Callers check busy_ under the same hold of mu_, so two of them cannot both launch. The context
// is copied into the run, so a later Start does not change it.
void BasicScheduler::LaunchLocked() {
  busy_ = true;
  last_run_ = clock_->Now();
  runs_.Go([this, ctx = ctx_] { RunOnce(ctx); }, id_);
}

// Loops instead of launching again: a run-now request made during a pass gets another pass on the
// same worker. Several such requests share one flag and so yield one extra pass, and busy_ stays
// set throughout so that ticks keep skipping.
void BasicScheduler::RunOnce(const Ctx& ctx) {
  for (;;) {
    TaskFunc task;
    {
      ReaderLock lock(mu_);
      task = task_;
    }
    // Called without the lock, so a long task blocks no caller and may itself use the scheduler.
    // An empty task counts as a success.
    Status result = task ? task(ctx) : Status(Ok());
    WriterLock lock(mu_);
    // Records when the successful run started, not when it ended; last_run_ cannot move while
    // busy_ is set.
    if (result) last_successful_ = last_run_;
    ++completed_;
    // A queued request is dropped if the scheduler was paused or stopped, or the context ended, by
    // the time the pass finishes.
    if (run_after_busy_ && status_ == kStatusRunning && !ctx.Done()) {
      run_after_busy_ = false;
      last_run_ = clock_->Now();
      continue;
    }
    run_after_busy_ = false;
    busy_ = false;
    return;
  }
}

void BasicScheduler::EndLocked() {
  status_ = std::string(kStatusStopped);
  // Otherwise a request queued before the stop could still run after a restart.
  run_after_busy_ = false;
  DisarmLocked();
}

// Accepts an idle or a stopped scheduler, so Stop can be followed by a new Start. Both checks come
// before the first write: a refused call changes nothing.
Status BasicScheduler::Start(const Ctx& ctx, std::chrono::nanoseconds interval) {
  {
    WriterLock lock(mu_);
    // A paused scheduler is refused too: one schedule per scheduler.
    if (status_ == kStatusRunning || status_ == kStatusPaused) {
      return Unexpected(Errorf("scheduler {} is already running", id_));
    }
    if (interval <= std::chrono::nanoseconds::zero()) return Unexpected(Errorf("interval must be greater than 0"));
    interval_ = interval;
    ctx_ = ctx;
    next_run_ = clock_->Now() + interval;
    status_ = std::string(kStatusRunning);
    ArmLocked(interval);
  }
  // Registered outside the lock: an ended context runs the function at once.
  std::weak_ptr<BasicScheduler> weak = weak_from_this();
  ctx_end_ = ctx.OnDone([weak] {
    auto self = weak.lock();
    if (!self) return;
    WriterLock lock(self->mu_);
    // Tests the current ctx_, not the one that fired: a late callback from an earlier Start must
    // not end a schedule restarted on a live context.
    if (self->ctx_.Done() && self->status_ != kStatusStopped && self->status_ != kStatusIdle) self->EndLocked();
  });
  return Ok();
}

Status BasicScheduler::Stop() {
  WriterLock lock(mu_);
  if (status_ == kStatusStopped) return Unexpected(Errorf("scheduler {} is already stopped", id_));
  if (status_ == kStatusIdle) return Ok();  // never started: nothing to stop
  EndLocked();
  return Ok();
}

// A run in progress carries on. A run-now request queued behind it survives only if Resume comes
// before that run ends.
Status BasicScheduler::Pause() {
  WriterLock lock(mu_);
  if (status_ != kStatusRunning) return Unexpected(Errorf("scheduler {} is not running", id_));
  status_ = std::string(kStatusPaused);
  DisarmLocked();
  return Ok();
}

Status BasicScheduler::Resume() {
  WriterLock lock(mu_);
  if (status_ != kStatusPaused) return Unexpected(Errorf("scheduler {} is not paused", id_));
  status_ = std::string(kStatusRunning);
  // Counts a full interval afresh; time waited before the pause is lost. With 60 s, paused after
  // 50 s, the next run comes 60 s after Resume, not 10 s.
  next_run_ = clock_->Now() + interval_;
  ArmLocked(interval_);
  return Ok();
}

// Replaces the pending tick rather than adding to it: with 20 s left, a delay of 30 s means 30 s
// from now. Later ticks use the interval again.
Status BasicScheduler::Delay(std::chrono::nanoseconds d) {
  WriterLock lock(mu_);
  if (status_ != kStatusRunning) return Unexpected(Errorf("scheduler {} is not running", id_));
  if (d <= std::chrono::nanoseconds::zero()) return Unexpected(Errorf("delay duration must be greater than 0"));
  next_run_ = clock_->Now() + d;
  ArmLocked(d);
  return Ok();
}

// Ok means the request was accepted, not that the task succeeded or even began. The periodic timer
// is left as it is.
Status BasicScheduler::RunNow(const Ctx&) {
  WriterLock lock(mu_);
  if (status_ != kStatusRunning) return Unexpected(Errorf("scheduler {} is not running", id_));
  if (busy_) {
    run_after_busy_ = true;
    return Ok();
  }
  LaunchLocked();
  return Ok();
}

// Moves only the next tick, to t + interval; interval_ keeps its value for those after it. For t =
// 12:00 and 10 min, a call at 12:04 arms 6 min, while one at 12:15 finds 12:10 already past and
// arms 1 ms.
Status BasicScheduler::ScheduleBasedOnTimestamp(Clock::WallTime t, std::chrono::nanoseconds interval) {
  WriterLock lock(mu_);
  if (status_ != kStatusRunning) return Unexpected(Errorf("scheduler {} is not running", id_));
  if (interval <= std::chrono::nanoseconds::zero()) return Unexpected(Errorf("interval must be greater than 0"));
  const auto now = clock_->Now();
  const auto target = t + interval;
  if (target < now) {
    next_run_ = now + std::chrono::milliseconds(1);
    ArmLocked(std::chrono::milliseconds(1));
  } else {
    next_run_ = target;
    ArmLocked(std::chrono::duration_cast<std::chrono::nanoseconds>(target - now));
  }
  return Ok();
}

// A zero or negative interval is ignored without an error. While running, the countdown restarts
// from now; while paused, the value is only stored, for Resume to use.
void BasicScheduler::SetInterval(std::chrono::nanoseconds interval) {
  WriterLock lock(mu_);
  if (interval <= std::chrono::nanoseconds::zero()) return;
  interval_ = interval;
  if (status_ == kStatusRunning && timer_) {
    next_run_ = clock_->Now() + interval;
    ArmLocked(interval);
  }
}

// ---------------------------------------------------------------------------

DefaultSchedulerManager::DefaultSchedulerManager() {
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

DefaultSchedulerManager::~DefaultSchedulerManager() { (void)Shutdown(); }

std::unique_ptr<DefaultSchedulerManager> NewSchedulerManager() { return std::make_unique<DefaultSchedulerManager>(); }

Status DefaultSchedulerManager::RegisterScheduler(std::shared_ptr<Scheduler> scheduler) {
  WriterLock lock(mu_);
  // A null scheduler gets an empty id and so fails the same check as an unnamed one.
  const SchedulerID id = scheduler ? scheduler->GetID() : SchedulerID();
  if (id.empty()) return Unexpected(Errorf("scheduler ID cannot be empty"));
  if (schedulers_.contains(id)) return Unexpected(Errorf("scheduler with ID {} is already registered", id));
  schedulers_.emplace(id, std::move(scheduler));
  return Ok();
}

Status DefaultSchedulerManager::RegisterAndStart(std::shared_ptr<Scheduler> scheduler,
                                                 std::chrono::nanoseconds interval) {
  if (auto st = RegisterScheduler(scheduler); !st) return st;
  // Runs outside the manager's lock. If it fails, the registration is undone so that the id can be
  // used again.
  if (auto st = scheduler->Start(ctx_, interval); !st) {
    (void)UnregisterScheduler(scheduler->GetID());
    return Unexpected(Wrap(st.error(), "failed to start scheduler"));
  }
  return Ok();
}

Status DefaultSchedulerManager::UnregisterScheduler(const SchedulerID& id) {
  WriterLock lock(mu_);
  if (id.empty()) return Unexpected(Errorf("scheduler ID cannot be empty"));
  auto it = schedulers_.find(id);
  if (it == schedulers_.end()) return Unexpected(Errorf("scheduler with ID {} is not registered", id));
  const auto status = it->second->GetInfo().Status;
  // Stopped before it is erased, because other holders of the pointer would otherwise keep its
  // timer going.
  if (status == kStatusRunning || status == kStatusPaused) (void)it->second->Stop();
  schedulers_.erase(it);
  return Ok();
}

Result<std::shared_ptr<Scheduler>> DefaultSchedulerManager::GetScheduler(const SchedulerID& id) const {
  ReaderLock lock(mu_);
  auto it = schedulers_.find(id);
  if (it == schedulers_.end()) return Unexpected(Errorf("scheduler with ID {} is not registered", id));
  return it->second;
}

std::vector<SchedulerInfo> DefaultSchedulerManager::ListSchedulers() const {
  ReaderLock lock(mu_);
  std::vector<SchedulerInfo> out;
  out.reserve(schedulers_.size());
  // Sorted by id, as the map is. Each entry is taken under its own scheduler's lock, so the list
  // is not a snapshot of one instant.
  for (const auto& [id, s] : schedulers_) out.push_back(s->GetInfo());
  return out;
}

namespace {
// Calls `op` on every scheduler in one of `statuses`; the last failure wins.
template <typename Op>
Status ForEach(const std::map<SchedulerID, std::shared_ptr<Scheduler>>& all,
               std::initializer_list<std::string_view> statuses, Op op) {
  std::optional<Error> last;
  for (const auto& [id, s] : all) {
    const auto status = s->GetInfo().Status;
    bool match = false;
    for (auto want : statuses) match = match || status == want;
    if (!match) continue;
    // A failure does not end the loop; the remaining schedulers still get their call.
    if (auto st = op(*s); !st) last = st.error();
  }
  if (last) return Unexpected(*last);
  return Ok();
}
}  // namespace

Status DefaultSchedulerManager::StopAll() {
  // A shared lock is enough, as the map does not change and each scheduler locks its own state.
  ReaderLock lock(mu_);
  return ForEach(schedulers_, {kStatusRunning, kStatusPaused}, [](Scheduler& s) { return s.Stop(); });
}

Status DefaultSchedulerManager::PauseAll() {
  ReaderLock lock(mu_);
  return ForEach(schedulers_, {kStatusRunning}, [](Scheduler& s) { return s.Pause(); });
}

Status DefaultSchedulerManager::ResumeAll() {
  ReaderLock lock(mu_);
  return ForEach(schedulers_, {kStatusPaused}, [](Scheduler& s) { return s.Resume(); });
}

Status DefaultSchedulerManager::Shutdown() {
  // Cancelling also reaches tasks still running on this context. StopAll then covers schedulers
  // that were started on another one. Neither waits for runs to finish.
  cancel_();
  return StopAll();
}

}  // namespace brisol::schedulers
