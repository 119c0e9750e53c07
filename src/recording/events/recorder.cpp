#include "recording/events/recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "base/gotext.h"
#include "base/task_group.h"
#include "base/thread_start.h"
#include "base/uuid.h"
#include "base/worker_pool.h"
#include "logger/logger.h"
#include "logger/stream_names.h"
#include "recording/events/clip_journal.h"
#include "recording/events/segment_pins.h"
#include "recording/segments/record_path.h"

namespace brisol::events {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTag = "event_recorder";
constexpr size_t kEventQueueSize = 100;
constexpr int kDefaultIdleWindow = 10;
constexpr auto kStopWait = std::chrono::seconds(5);
// Clips of one stream that start in the same second: far more than the
// windows clamped to one oldest segment can give.
constexpr int kMaxClipsPerSecond = 1000;
// Clip names in a row whose entries cannot be read: more than a stray
// entry or two, so the folder itself is failing (each check may take the
// disk's own retries).
constexpr int kMaxUnreadableNames = 8;
// Clips held back while their folder cannot be used: how many at most (the
// oldest goes first), and for how long each, so that the segments they keep
// stay bounded.
constexpr size_t kMaxHeldBackClips = 4;
constexpr auto kHeldBackLimit = std::chrono::minutes(10);

// Whether clips can be written in `dir`: it exists (made again when it was
// removed) and may be searched and written to by this process.
Status CheckClipFolder(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return Unexpected(
        Error(kErrClipFolderUnusable, fmt::format("cannot use the clip folder {}: {}", dir, ec.message())));
  }
  // The effective identity decides (AT_EACCESS), as for the files made there.
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    const int err = errno;
    const char* name = ::strerrorname_np(err);
    return Unexpected(Error(kErrClipFolderUnusable, fmt::format("cannot use the clip folder {}: {} ({})", dir,
                                                                std::strerror(err), name != nullptr ? name : "?")));
  }
  return Ok();
}

// "2025-03-05_14-03-07" in local time.
std::string ClipStamp(SysTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string_view StateName(State state) {
  switch (state) {
    case State::kIdle:
      return "idle";
    case State::kWaitingForEvents:
      return "waiting_for_events";
    case State::kRecordingEvents:
      return "recording_events";
    case State::kWaitingForCoverage:
      return "waiting_for_coverage";
    case State::kRenderingClip:
      return "rendering_clip";
  }
  return "unknown";
}

void DeleteSegmentFiles(const std::vector<std::string>& files) {
  for (const auto& path : files) {
    std::error_code ec;
    if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory) {
      logger::Warning(kTag, "Failed to remove idle segment {}: {}", path, ec.message());
    }
  }
}

int IdleWindow(const Config& config) {
  int window = config.MaxSegments;
  if (config.SegmentDuration.count() > 0 && config.PreBufferDuration.count() > 0) {
    int needed = static_cast<int>(config.PreBufferDuration / config.SegmentDuration) + 2;
    window = std::max(window, needed);
  }
  return window > 0 ? window : kDefaultIdleWindow;
}

// ---- SegmentBuffer ----

void SegmentBuffer::Sort() {
  std::stable_sort(segments_.begin(), segments_.end(),
                   [](const auto& a, const auto& b) { return a.StartTime < b.StartTime; });
}

void SegmentBuffer::Add(const segments::SegmentInfo& segment) {
  auto same = std::find_if(segments_.begin(), segments_.end(), [&](const auto& s) { return s.Path == segment.Path; });
  if (same != segments_.end()) {
    *same = segment;
  } else {
    segments_.push_back(segment);
  }
  Sort();
}

Status SegmentBuffer::LoadExisting(const std::string& path_format, segments::RecordFormat format) {
  std::string tmpl = segments::PathAddExtension(path_format, format);
  std::string root = segments::CommonPath(tmpl);
  if (root.empty()) return Ok();
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec), end;
  if (ec) return Unexpected(Errorf("lstat {}: {}", root, ec.message()));
  for (; it != end; it.increment(ec)) {
    if (ec) return Unexpected(Errorf("walk {}: {}", root, ec.message()));
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec)) continue;
    std::string path = it->path().string();
    segments::Path decoded;
    if (!decoded.Decode(tmpl, path)) continue;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) continue;
    SysTime mtime = SysTime(std::chrono::seconds(st.st_mtim.tv_sec)) +
                    std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    auto duration = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime - decoded.Start);
    if (duration.count() < 0) duration = std::chrono::nanoseconds(0);
    Add({path, decoded.Start, mtime, duration});
  }
  if (ec) return Unexpected(Errorf("walk {}: {}", root, ec.message()));
  Sort();
  DeleteSegmentFiles(TrimIdle());
  return Ok();
}

std::vector<std::string> SegmentBuffer::TrimIdle() {
  std::vector<std::string> dropped;
  if (idle_max_size_ <= 0 || static_cast<int>(segments_.size()) <= idle_max_size_) return dropped;
  size_t drop = segments_.size() - static_cast<size_t>(idle_max_size_);
  // A file a pending render still reads stays, entry included, so a later
  // trim deletes it once the render is done.
  std::vector<segments::SegmentInfo> kept;
  for (size_t i = 0; i < drop; ++i) {
    if (IsSegmentPinned(segments_[i].Path)) {
      kept.push_back(segments_[i]);
    } else {
      dropped.push_back(segments_[i].Path);
    }
  }
  kept.insert(kept.end(), segments_.begin() + static_cast<std::ptrdiff_t>(drop), segments_.end());
  segments_.swap(kept);
  return dropped;
}

std::vector<std::string> SegmentBuffer::TrimBefore(SysTime before) {
  std::vector<std::string> dropped;
  if (idle_max_size_ <= 0 || static_cast<int>(segments_.size()) <= idle_max_size_) return dropped;
  const size_t newest = segments_.size() - static_cast<size_t>(idle_max_size_);
  std::vector<segments::SegmentInfo> kept;
  kept.reserve(segments_.size());
  for (size_t i = 0; i < segments_.size(); ++i) {
    // A file a pending render still reads stays, as in the idle trim.
    if (i >= newest || segments_[i].EndTime > before || IsSegmentPinned(segments_[i].Path)) {
      kept.push_back(segments_[i]);
    } else {
      dropped.push_back(segments_[i].Path);
    }
  }
  segments_.swap(kept);
  return dropped;
}

SysTime SegmentBuffer::LatestEndTime() const { return segments_.empty() ? SysTime{} : segments_.back().EndTime; }

std::optional<ClipPlan> SegmentBuffer::BuildPlan(SysTime start, SysTime end) const {
  ClipPlan plan;
  for (const auto& s : segments_) {
    if (s.EndTime > start && s.StartTime < end) plan.Segments.push_back(s);
  }
  if (plan.Segments.empty()) return std::nullopt;
  plan.ClipStart = std::max(start, plan.Segments.front().StartTime);
  plan.ClipEnd = std::min(end, plan.Segments.back().EndTime);
  if (plan.ClipEnd <= plan.ClipStart) return std::nullopt;
  plan.SourceOffset =
      std::chrono::duration_cast<std::chrono::nanoseconds>(plan.ClipStart - plan.Segments.front().StartTime);
  plan.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(plan.ClipEnd - plan.ClipStart);
  return plan;
}

void SegmentBuffer::Remove(const std::vector<segments::SegmentInfo>& used) {
  std::vector<segments::SegmentInfo> kept;
  for (const auto& s : segments_) {
    bool listed = std::any_of(used.begin(), used.end(), [&](const auto& u) { return u.Path == s.Path; });
    if (!listed) {
      kept.push_back(s);
      continue;
    }
    std::error_code ec;
    if (!fs::remove(s.Path, ec) && ec && ec != std::errc::no_such_file_or_directory) {
      logger::Warning(kTag, "Failed to remove used segment {}: {}", s.Path, ec.message());
      kept.push_back(s);
    }
  }
  segments_.swap(kept);
}

// ---- Recorder ----

std::shared_ptr<Recorder> NewRecorder(std::string stream_id, segments::SegmentRecorderInterface* recorder,
                                      Config config, std::shared_ptr<Renderer> renderer, JobSubmitter* jobs,
                                      ClipReadyHandler on_clip_ready, Clock* clock) {
  auto r = std::shared_ptr<Recorder>(new Recorder());
  r->stream_id_ = std::move(stream_id);
  r->recorder_ = recorder;
  r->renderer_ = renderer ? std::move(renderer) : std::make_shared<FFmpegRenderer>();
  r->jobs_ = jobs;
  r->on_clip_ready_ = std::move(on_clip_ready);
  r->clock_ = clock != nullptr ? clock : &RealClock();
  std::string folder = r->stream_id_;
  std::replace(folder.begin(), folder.end(), '/', '_');
  r->output_dir_ = (fs::path(config.OutputPath) / folder).string();
  {
    MutexLock lock(r->mu_);
    r->buffer_.SetIdleMaxSize(IdleWindow(config));
    r->config_ = std::move(config);
  }
  r->event_chan_ = std::make_shared<Chan<Event>>(kEventQueueSize);
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  r->ctx_ = ctx;
  r->cancel_ = cancel;
  return r;
}

Recorder::~Recorder() {
  const auto owner = owner_.Enter();
  if (cancel_) cancel_();
  if (event_chan_) event_chan_->Close();
  if (event_task_.joinable()) event_task_.join();
}

Status Recorder::Start() {
  const auto owner = owner_.Enter();
  {
    MutexLock lock(mu_);
    if (state_ != State::kIdle) return Unexpected(Error("event recorder already started"));
    state_ = State::kWaitingForEvents;
  }
  if (recorder_ == nullptr) return Unexpected(Errorf("event recorder requires a segment recorder for {}", stream_id_));
  std::error_code ec;
  fs::create_directories(output_dir_, ec);
  if (ec) return Unexpected(Wrap(Error(ec.message()), "failed to create event output directory"));

  // The scan runs before any other task can add segments, and reads the
  // disk without the lock.
  SegmentBuffer existing;
  {
    MutexLock lock(mu_);
    existing.SetIdleMaxSize(buffer_.IdleMaxSize());
  }
  if (auto st = existing.LoadExisting(recorder_->GetPathFormat(), recorder_->GetFormat()); !st) {
    logger::Warning(kTag, "Failed to scan existing segments for {}: {}", logger::StreamLabel{stream_id_}, st.error());
  }
  {
    MutexLock lock(mu_);
    for (const auto& segment : existing.Segments()) buffer_.Add(segment);
  }

  std::weak_ptr<Recorder> weak = weak_from_this();
  auto previous = recorder_->SetOnSegmentComplete([weak](const segments::SegmentInfo& segment) {
    if (auto self = weak.lock()) {
      segments::SegmentCompleteHook original;
      {
        MutexLock lock(self->mu_);
        original = self->original_on_segment_complete_;
      }
      if (original) original(segment);
      self->OnSegmentComplete(segment);
    }
  });
  {
    MutexLock lock(mu_);
    original_on_segment_complete_ = std::move(previous);
    installed_hook_ = true;
  }
  auto done = std::make_shared<std::promise<void>>();
  event_done_ = done->get_future();
  // The task holds no reference: the destructor joins it.
  auto task = StartThread("event-recorder", [this, done] {
    RunGuarded("event_recorder", [&] { EventLoop(); });
    done->set_value();
  });
  if (!task) {
    // Not started: as it was before, so that a later Start may succeed.
    MutexLock lock(mu_);
    recorder_->SetOnSegmentComplete(original_on_segment_complete_);
    installed_hook_ = false;
    state_ = State::kIdle;
    event_done_ = {};
    return Unexpected(Wrap(task.error(), "start the event recorder"));
  }
  event_task_ = std::move(*task);
  return Ok();
}

Status Recorder::Stop() {
  const auto owner = owner_.Enter();
  cancel_();
  {
    MutexLock lock(mu_);
    bool first_stop = !stopped_;
    stopped_ = true;
    if (debounce_timer_) debounce_timer_->Stop();
    debounce_timer_.reset();
    ++debounce_generation_;
    if (installed_hook_ && recorder_ != nullptr) {
      // The segment recorder never calls a hook under its hook lock, and
      // our hook takes mu_, so exchanging it here cannot deadlock.
      recorder_->SetOnSegmentComplete(original_on_segment_complete_);
      installed_hook_ = false;
    }
    // A session still open would otherwise be lost with the recorder (a
    // pipeline rebuilt, a capture restarted): it ends here, with what was
    // recorded of it, and its clip goes the way of every other clip. The
    // render is handed out, not awaited.
    if (first_stop) RetryHeldBackClipsLocked(true);
    if (first_stop && (state_ == State::kRecordingEvents || state_ == State::kWaitingForCoverage)) {
      logger::Info(kTag, "Closing the open motion session of {} at stop", logger::StreamLabel{stream_id_});
      StartRenderLocked(/*at_stop=*/true);
    }
  }
  FinishOutsideLock();
  event_chan_->Close();
  if (event_done_.valid() && event_done_.wait_for(kStopWait) != std::future_status::ready) {
    logger::Warning(kTag, "Timeout waiting for event recorder {} to stop", logger::StreamLabel{stream_id_});
  }
  return Ok();
}

void Recorder::TriggerEvent(const Trigger& trigger) {
  const SysTime ts = trigger.Timestamp.value_or(clock_->Now());
  if (ctx_.Done()) return;
  if (!event_chan_->TrySend(Event{trigger.Type, ts, trigger.Confidence})) {
    if (ctx_.Done() || event_chan_->Closed()) return;
    logger::Warning(kTag, "Event channel full, dropping event for stream {}", logger::StreamLabel{stream_id_});
  }
}

void Recorder::EventLoop() {
  while (auto ev = event_chan_->Recv(ctx_)) HandleMotion(ev->Timestamp);
}

void Recorder::HandleMotion(SysTime t) {
  MutexLock lock(mu_);
  if (stopped_) return;
  switch (state_) {
    case State::kIdle:
    case State::kWaitingForEvents:
    case State::kRenderingClip:
      ++session_seq_;
      first_motion_at_ = t;
      window_start_ = t - std::chrono::duration_cast<SysTime::duration>(config_.PreBufferDuration);
      [[fallthrough]];
    case State::kRecordingEvents:
    case State::kWaitingForCoverage:
      last_motion_at_ = t;
      desired_clip_end_.reset();
      state_ = State::kRecordingEvents;
      break;
  }
  ArmDebounceLocked();
}

void Recorder::ArmDebounceLocked() {
  if (debounce_timer_) debounce_timer_->Stop();
  // A timer that already fired may still be on its way; the generation
  // tells it that it was replaced, so it cannot close a re-armed session.
  uint64_t generation = ++debounce_generation_;
  std::weak_ptr<Recorder> weak = weak_from_this();
  debounce_timer_ = clock_->AfterFunc(config_.DebounceTimeout, [weak, generation] {
    if (auto self = weak.lock()) self->OnDebounce(generation);
  });
}

void Recorder::OnDebounce(uint64_t generation) {
  {
    MutexLock lock(mu_);
    if (generation != debounce_generation_ || state_ != State::kRecordingEvents) return;
    desired_clip_end_ = last_motion_at_ + config_.PostBufferDuration;
    state_ = State::kWaitingForCoverage;
    CutLongSessionLocked();
    if (buffer_.Count() > 0 && !(buffer_.LatestEndTime() < *desired_clip_end_)) StartRenderLocked(false);
  }
  FinishOutsideLock();
}

void Recorder::OnSegmentComplete(const segments::SegmentInfo& segment) {
  {
    MutexLock lock(mu_);
    buffer_.Add(segment);
    RetryHeldBackClipsLocked(false);
    if (state_ == State::kWaitingForEvents) {
      TrimLocked();
    } else {
      if (state_ == State::kRecordingEvents || state_ == State::kWaitingForCoverage) {
        CutLongSessionLocked();
        TrimBeforeWindowLocked();
      }
      if (state_ == State::kWaitingForCoverage && desired_clip_end_ && !(segment.EndTime < *desired_clip_end_)) {
        StartRenderLocked(false);
      }
    }
  }
  FinishOutsideLock();
}

void Recorder::FinishOutsideLock() {
  for (;;) {
    std::vector<std::string> trimmed;
    std::optional<PendingRender> render;
    {
      MutexLock lock(mu_);
      trimmed.swap(trimmed_files_);
      if (!pending_renders_.empty()) {
        render = std::move(pending_renders_.front());
        pending_renders_.pop_front();
      }
    }
    DeleteSegmentFiles(trimmed);
    if (!render) return;
    HandOutRender(std::move(*render));
  }
}

void Recorder::TrimLocked() {
  // Once stopped the recorder no longer owns the folder: a recorder that
  // replaced it may be keeping a different window there.
  if (stopped_) return;
  auto dropped = buffer_.TrimIdle();
  trimmed_files_.insert(trimmed_files_.end(), dropped.begin(), dropped.end());
}

void Recorder::TrimBeforeWindowLocked() {
  // However long the motion lasts, every clip it gives takes its segments
  // (pinned until its render has read them) before the next session's
  // window starts past them; so a scene that never stops moving keeps the
  // folder at a clip's length and the newest idle window.
  if (stopped_ || config_.MaxClipDuration.count() <= 0) return;
  auto dropped = buffer_.TrimBefore(window_start_);
  trimmed_files_.insert(trimmed_files_.end(), dropped.begin(), dropped.end());
}

Result<std::string> Recorder::ReserveClipName(SysTime clip_start) {
  if (auto usable = CheckClipFolder(output_dir_); !usable) return Unexpected(usable.error());
  std::string stamp = ClipStamp(clip_start);
  int unreadable = 0;
  auto in_flight = [this](const std::string& name) {
    MutexLock lock(mu_);
    return names_in_flight_.contains(name);
  };
  // Two clips starting in the same second get a suffix instead of one
  // replacing the other.
  for (int n = 0; n < kMaxClipsPerSecond; ++n) {
    std::string name = n == 0 ? fmt::format("event_{}.mp4", stamp) : fmt::format("event_{}_{}.mp4", stamp, n);
    if (in_flight(name)) continue;
    // A clip whose render a stop cut short has a record but no file yet.
    auto taken = ClipNameTaken((fs::path(output_dir_) / name).string());
    if (!taken) {
      // An entry that cannot be read may be a clip of its own: its name is
      // left to it, and the next one tried.
      logger::Warning(kTag, "Not using the clip name {} of {}: {}", name, logger::StreamLabel{stream_id_},
                      taken.error());
      if (++unreadable < kMaxUnreadableNames) continue;
      return Unexpected(Error(kErrClipFolderUnusable,
                              fmt::format("cannot use the clip folder {}: {} clip names in a row cannot be checked",
                                          output_dir_, unreadable)));
    }
    unreadable = 0;
    if (!*taken) {
      // Another render of this recorder may have taken it meanwhile.
      MutexLock lock(mu_);
      if (names_in_flight_.insert(name).second) return name;
    }
  }
  return Unexpected(Errorf("no free clip name for {} in {}", stamp, output_dir_));
}

void Recorder::StartRenderLocked(bool at_stop) {
  CutLongSessionLocked();
  SysTime end = desired_clip_end_.value_or(last_motion_at_ + config_.PostBufferDuration);
  if (config_.MaxClipDuration.count() > 0 && end - window_start_ > config_.MaxClipDuration) {
    // Only where the segments end before the longest clip (at a stop).
    end = window_start_ + std::chrono::duration_cast<SysTime::duration>(config_.MaxClipDuration);
  }
  if (HandOutClipLocked(window_start_, end, at_stop)) {
    state_ = State::kRenderingClip;
    return;
  }
  state_ = State::kWaitingForEvents;
  TrimLocked();
}

void Recorder::CutLongSessionLocked() {
  if (config_.MaxClipDuration.count() <= 0) return;
  const auto longest = std::chrono::duration_cast<SysTime::duration>(config_.MaxClipDuration);
  for (;;) {
    const SysTime cut = window_start_ + longest;
    const SysTime end = desired_clip_end_.value_or(last_motion_at_ + config_.PostBufferDuration);
    if (end <= cut || buffer_.Count() == 0 || buffer_.LatestEndTime() < cut) return;
    // The clip is made now rather than when the motion ends, which may be
    // never; the next one starts where it ends, so nothing seen is lost.
    logger::Info(kTag, "Motion on {} lasts beyond the longest clip ({}); its clip ends here and the next one begins",
                 logger::StreamLabel{stream_id_}, GoDuration(config_.MaxClipDuration));
    (void)HandOutClipLocked(window_start_, cut, false);
    ++session_seq_;
    first_motion_at_ = cut;
    window_start_ = cut;
  }
}

bool Recorder::HandOutClipLocked(SysTime start, SysTime end, bool at_stop) {
  auto plan = buffer_.BuildPlan(start, end);
  if (!plan) {
    logger::Warning(kTag, "No segments available to build event clip for {}", logger::StreamLabel{stream_id_});
    return false;
  }
  if (config_.MinClipDuration.count() > 0 && plan->Duration < config_.MinClipDuration) {
    SysTime candidate = plan->ClipStart + std::chrono::duration_cast<SysTime::duration>(config_.MinClipDuration);
    // A session ended by the stop has no segment reaching past its window
    // yet; it may grow into any closed segment it does not list.
    SysTime limit = at_stop ? buffer_.LatestEndTime() : plan->Segments.back().EndTime;
    if (candidate < limit) {
      if (auto wider = buffer_.BuildPlan(plan->ClipStart, candidate)) plan = std::move(wider);
    }
  }
  RenderPlanLocked(std::move(*plan), session_seq_, nullptr, std::nullopt);
  return true;
}

void Recorder::RenderPlanLocked(ClipPlan plan, uint64_t session, std::shared_ptr<SegmentPin> pin,
                                std::optional<Clock::MonoTime> held_since) {
  // Until the render has read them, no recorder of this folder deletes the
  // files; a job the pool drops unrun releases them with its last copy.
  if (!pin) pin = PinSegments(plan.Segments);
  pending_renders_.push_back({std::move(plan), session, std::move(pin), held_since});
}

void Recorder::HandOutRender(PendingRender render) {
  auto reserved = ReserveClipName(render.plan.ClipStart);
  if (!reserved) {
    HoldBackRender(std::move(render), reserved.error());
    return;
  }
  {
    MutexLock lock(mu_);
    if (clip_folder_failing_) {
      logger::Info(kTag, "The clip folder of {} can be used again", logger::StreamLabel{stream_id_});
      clip_folder_failing_ = false;
    }
  }
  const std::string name = std::move(*reserved);
  std::string path = (fs::path(output_dir_) / name).string();

  // The clip's record: a render that a stop or crash cuts short (or that
  // the pool drops at stop) is done at the next start.
  ClipJournal journal{.Stage = ClipStage::kRendering,
                      .ID = NewUUID(),
                      .StreamID = stream_id_,
                      .ClipPath = path,
                      .Plan = std::move(render.plan)};
  if (auto st = WriteClipJournal(journal); !st) {
    logger::Warning(kTag, "Could not record the event clip {} before its render: {}", name, st.error());
  }
  std::shared_ptr<Recorder> self = shared_from_this();
  const uint64_t session = render.session;
  RenderJob job{.Journal = journal,
                .Pin = render.pin,
                .ClipRenderer = renderer_,
                .Done = [self, session, name](std::optional<CompletedClip> clip) {
                  self->FinishRender(session, name, std::move(clip));
                }};
  if (jobs_ != nullptr) {
    if (!jobs_->Submit(std::move(job))) {
      // Only a stopped pool refuses: the process is ending, and the next
      // start renders the clip from its record.
      render.pin->Release();
      logger::Warning(kTag, "The render pool has stopped: event clip {} of {} is rendered at the next start", name,
                      stream_id_);
      MutexLock lock(mu_);
      names_in_flight_.erase(name);
      EndRenderLocked(session);
    }
    return;
  }
  // Without a pool the render runs on the shared workers (which add a thread
  // while it blocks), once; nothing cancels it.
  WorkerPool::Shared().Post([job = std::move(job), stream = stream_id_] {
    auto clip = RenderJournaledClip(*job.ClipRenderer, Ctx::Background(), job.Journal);
    job.Pin->Release();
    if (!clip) {
      logger::Error(kTag, "Gave up the event clip {} of {}: its render failed: {}", job.Journal.ClipPath, stream,
                    clip.error());
      (void)RemoveClipJournal(job.Journal.ClipPath);
      job.Done(std::nullopt);
      return;
    }
    job.Done(std::move(*clip));
  });
}

// A clip whose name could not be reserved: dropped, or held back while its
// folder cannot be used.
void Recorder::HoldBackRender(PendingRender render, const Error& why) {
  MutexLock lock(mu_);
  if (stopped_ || !Is(why, kErrClipFolderUnusable)) {
    logger::Error(kTag, "Dropping event clip for {}: {}", logger::StreamLabel{stream_id_}, why);
    render.pin->Release();
    EndRenderLocked(render.session);
    return;
  }
  // The folder may come back (a disk mounted again, its rights mended):
  // the clip waits, its segments kept, and is tried again as the next
  // segments close.
  if (!clip_folder_failing_) {
    logger::Error(kTag, "Holding back the event clips of {} while their folder cannot be used: {}",
                  logger::StreamLabel{stream_id_}, why);
    clip_folder_failing_ = true;
  }
  held_back_.push_back(
      {std::move(render.plan), render.session, std::move(render.pin), render.held_since.value_or(clock_->Monotonic())});
  if (held_back_.size() > kMaxHeldBackClips) {
    logger::Error(kTag, "Dropping event clip for {}: more than {} clips are held back", logger::StreamLabel{stream_id_},
                  kMaxHeldBackClips);
    held_back_.front().pin->Release();
    held_back_.pop_front();
  }
  EndRenderLocked(render.session);
}

void Recorder::RetryHeldBackClipsLocked(bool last) {
  // Each clip held back is tried again once, in order.
  for (size_t n = held_back_.size(); n > 0 && !held_back_.empty(); --n) {
    HeldBackClip clip = std::move(held_back_.front());
    held_back_.pop_front();
    if (!last && clock_->Monotonic() - clip.since >= kHeldBackLimit) {
      logger::Error(kTag, "Dropping event clip for {}: its folder could not be used for {}",
                    logger::StreamLabel{stream_id_}, GoDuration(kHeldBackLimit));
      clip.pin->Release();
      continue;
    }
    // A folder still unusable holds it back again, until the next segment.
    RenderPlanLocked(std::move(clip.plan), clip.session, std::move(clip.pin), clip.since);
  }
}

void Recorder::FinishRender(uint64_t session, const std::string& name, std::optional<CompletedClip> clip) {
  if (clip) {
    std::error_code ec;
    auto size = fs::file_size(clip->FilePath, ec);
    if (!ec) {
      logger::Info(kTag, "Event video created: {} of {} (duration: {}, size: {:.1f}MB)", name,
                   logger::StreamLabel{stream_id_},
                   GoDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(clip->EventEnd - clip->EventStart)),
                   static_cast<double>(size) / 1048576.0);
    }
  }
  {
    MutexLock lock(mu_);
    names_in_flight_.erase(name);
    EndRenderLocked(session);
  }
  FinishOutsideLock();
  if (clip && on_clip_ready_) on_clip_ready_(*clip);
}

void Recorder::EndRenderLocked(uint64_t session) {
  if (state_ == State::kRenderingClip && session_seq_ == session) state_ = State::kWaitingForEvents;
  // Segments are deleted only while no session is open: a newer session's
  // pre-roll may still need the oldest ones.
  if (state_ == State::kWaitingForEvents) TrimLocked();
}

void Recorder::ApplyConfig(const Config& config) {
  MutexLock lock(mu_);
  config_ = config;
  buffer_.SetIdleMaxSize(IdleWindow(config));
}

State Recorder::GetState() const {
  MutexLock lock(mu_);
  return state_;
}

int Recorder::GetSegmentCount() const {
  MutexLock lock(mu_);
  return static_cast<int>(buffer_.Count());
}

RecordingInfo Recorder::GetRecordingInfo() const {
  MutexLock lock(mu_);
  RecordingInfo info{stream_id_, std::string(StateName(state_)), output_dir_, static_cast<int>(buffer_.Count())};
  if (state_ == State::kRecordingEvents || state_ == State::kWaitingForCoverage) {
    info.eventStartTime = first_motion_at_;
    info.lastEventTime = last_motion_at_;
  }
  return info;
}

}  // namespace brisol::events
