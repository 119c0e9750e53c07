/*
 * Keeps a map of capturers by stream path and, once started, runs a distributor task for each that
 * passes its frames to the stream's subscribers. AddStream and Rebuild share one pattern: read the
 * settings under the lock, build the capturer without it, then lock again and check that the world
 * has not changed meanwhile. Registration, sources, overrides and subscriptions are guarded by
 * mu_, while capturers are stopped and callbacks called only after it is released. A distributor
 * whose capturer ended tells the callback only if that capturer is still the registered one, so
 * the map is updated before an old capturer is stopped.
 */
#include "framecapture/frame_capture_service.h"

#include <algorithm>

#include "logger/logger.h"
#include "logger/stream_names.h"

namespace brisol::framecapture {
namespace {

constexpr std::string_view kTag = "frame_capture_service";

}  // namespace

std::unique_ptr<FrameCaptureService> NewFrameCaptureServiceWithConfig(const FrameCaptureServiceConfig& config) {
  return std::make_unique<FrameCaptureService>(config);
}

FrameCaptureService::FrameCaptureService(const FrameCaptureServiceConfig& config)
    : config_(config),
      frame_rate_(config.DefaultFrameRate),
      target_width_(config.DefaultTargetWidth),
      capturer_factory_(DefaultCapturerFactory) {
  // Handed to every capturer built and to each distributor's wait for frames, so one cancel in
  // Stop reaches them all.
  std::tie(ctx_, cancel_) = WithCancel(Ctx::Background());
}

FrameCaptureService::~FrameCaptureService() { (void)Stop(); }

// Takes no lock, and AddStream and Rebuild read the factory without one, so a call made while
// streams are being added would race with them.
FrameCaptureService& FrameCaptureService::WithCapturerFactory(CapturerFactory factory) {
  capturer_factory_ = std::move(factory);
  return *this;
}

FrameCaptureServiceConfig FrameCaptureService::GetConfiguration() const {
  ReaderLock lock(mu_);
  return config_;
}

int FrameCaptureService::GetActiveStreamCount() const {
  ReaderLock lock(mu_);
  return static_cast<int>(workers_.size());
}

// Starts from the global values and replaces only what the override has set: with 2 fps and 320 px
// globally and an override of 5 fps alone, the result is 5 fps at 320 px. The stream need not be
// registered.
FrameCaptureService::Effective FrameCaptureService::EffectiveLocked(const std::string& stream_path) const {
  Effective e{frame_rate_, target_width_};
  if (auto it = stream_overrides_.find(stream_path); it != stream_overrides_.end()) {
    if (it->second.HasFrameRate) e.frame_rate = it->second.FrameRate;
    if (it->second.HasTargetWidth) e.target_width = it->second.TargetWidth;
  }
  return e;
}

// Changes nothing, so AddStream can ask it twice. The duplicate check comes before the limit, so
// adding a known stream to a full service is reported as a duplicate and not as a limit refusal.
// With a limit of 10, the tenth stream gets in and the eleventh does not.
Status FrameCaptureService::AdmitLocked(const std::string& stream_path) const {
  if (stopped_) return Unexpected(Error("frame capture service has been stopped"));
  if (workers_.contains(stream_path)) return Unexpected(Errorf("stream {} already exists", stream_path));
  if (static_cast<int>(workers_.size()) >= config_.MaxConcurrentStreams) {
    return Unexpected(Error(kErrStreamLimitReached, fmt::format("maximum concurrent streams limit reached ({})",
                                                                config_.MaxConcurrentStreams)));
  }
  return Ok();
}

// Must be called with mu_ released, as it takes the lock itself to read the limit. Refusals of
// another kind are ignored.
void FrameCaptureService::NoteRefusal(const std::string& stream_path, const Error& refusal) {
  if (!Is(refusal, kErrStreamLimitReached)) return;
  int limit = 0;
  {
    ReaderLock lock(mu_);
    limit = config_.MaxConcurrentStreams;
  }
  MutexLock lock(refused_mu_);
  // Asked again at every reload: the camera is named once, with the way
  // to let it in.
  if (!refused_.insert(stream_path).second) return;
  logger::Warning(kTag,
                  "No motion detection for {}: frame capture already runs its limit of {} streams; raise "
                  "maxConcurrentStreams (brisol processing capture set --max-concurrent-streams N) to watch it",
                  logger::StreamLabel{stream_path}, limit);
}

// Admission is checked before the build, to spare a pointless capturer, and again under the writer
// lock, because another thread may have added the same path, taken the last place or stopped the
// service while the factory ran.
Status FrameCaptureService::AddStream(const std::string& stream_path, const Source& source) {
  Effective settings;
  int ring = 0;
  {
    ReaderLock lock(mu_);
    if (auto st = AdmitLocked(stream_path); !st) {
      // NoteRefusal locks mu_ again, so it has to be free by then.
      lock.Unlock();
      NoteRefusal(stream_path, st.error());
      return st;
    }
    settings = EffectiveLocked(stream_path);
    ring = config_.CircularBufferSize;
  }
  // Built outside the lock all the same: a factory may take its time.
  auto built = capturer_factory_(ctx_, stream_path, source, settings.frame_rate, settings.target_width, ring);
  if (!built) return Unexpected(Errorf("failed to create capturer: {}", built.error()));
  CapturerPtr capturer = std::move(*built);

  WriterLock lock(mu_);
  Status admitted = AdmitLocked(stream_path);
  // A settings change made during the build found no worker to rebuild, so this capturer would run
  // with outdated values: built for 2 fps while an override now says 5, it is refused and the
  // caller may add the stream again.
  if (admitted && EffectiveLocked(stream_path) != settings) {
    admitted = Unexpected(Errorf("capture settings of stream {} changed while it was being added", stream_path));
  }
  if (!admitted) {
    // Capturers are stopped with mu_ released throughout, so that a slow stop does not hold up the
    // distributors, which need the lock for each frame.
    lock.Unlock();
    capturer->Stop();
    NoteRefusal(stream_path, admitted.error());
    return admitted;
  }
  workers_[stream_path] = capturer;
  stream_sources_[stream_path] = source;
  subscribers_.AddKey(stream_path);
  // Before Start the capturer is only registered; Start later starts whatever the map holds.
  if (running_) {
    if (auto st = capturer->Start(); !st) {
      // Undoes all three registrations, so a failed start leaves the path free for another
      // AddStream. No distributor exists yet.
      workers_.erase(stream_path);
      stream_sources_.erase(stream_path);
      subscribers_.CloseKey(stream_path);
      lock.Unlock();
      capturer->Stop();
      return Unexpected(Errorf("failed to start capturer: {}", st.error()));
    }
    StartDistributorLocked(stream_path, capturer);
  }
  logger::Debug(kTag, "Added stream {} (total: {}/{})", logger::StreamLabel{stream_path}, workers_.size(),
                config_.MaxConcurrentStreams);
  lock.Unlock();
  MutexLock refused(refused_mu_);
  // Let in now, so if the stream is removed and later refused again, the warning is given anew.
  refused_.erase(stream_path);
  return Ok();
}

// Returns null for an unknown stream. The override is kept on purpose of the lookup in
// EffectiveLocked: a stream removed and added again gets its own rate and width back.
CapturerPtr FrameCaptureService::DetachLocked(const std::string& stream_path) {
  subscribers_.CloseKey(stream_path);
  CapturerPtr capturer;
  if (auto it = workers_.find(stream_path); it != workers_.end()) {
    capturer = std::move(it->second);
    workers_.erase(it);
  }
  stream_sources_.erase(stream_path);
  return capturer;
}

Status FrameCaptureService::RemoveStream(const std::string& stream_path) {
  CapturerPtr capturer;
  {
    WriterLock lock(mu_);
    if (!workers_.contains(stream_path)) {
      return Unexpected(Error(kStreamNotExist, fmt::format("stream {} does not exist", stream_path)));
    }
    capturer = DetachLocked(stream_path);
    logger::Debug(kTag, "Removed stream {}", logger::StreamLabel{stream_path});
  }
  // Comes after the detach, so that the distributor, on seeing its channel close, no longer finds
  // this capturer registered and does not report an unexpected end.
  capturer->Stop();
  return Ok();
}

// `old` is the capturer the caller saw when it decided to rebuild; it serves as the check that
// nobody else acted since. On any failure the old capturer stays registered. `after_end` affects
// only the log level.
Status FrameCaptureService::Rebuild(const std::string& stream_path, const Source& source, const CapturerPtr& old,
                                    const Effective& settings, bool after_end) {
  int ring = 0;
  {
    ReaderLock lock(mu_);
    ring = config_.CircularBufferSize;
  }
  auto built = capturer_factory_(ctx_, stream_path, source, settings.frame_rate, settings.target_width, ring);
  if (!built) return Unexpected(Errorf("failed to rebuild capturer for {}: {}", stream_path, built.error()));
  CapturerPtr fresh = std::move(*built);

  WriterLock lock(mu_);
  auto it = workers_.find(stream_path);
  // The stream was removed, or another rebuild won, while the factory ran. The fresh capturer is
  // dropped and Ok returned, as the newer state stands.
  if (it == workers_.end() || it->second != old) {
    lock.Unlock();
    fresh->Stop();
    logger::Debug(kTag, "Discarded stale rebuild for stream {}", logger::StreamLabel{stream_path});
    return Ok();
  }
  const bool running = running_;
  if (running) {
    // Started before the swap, so a failure here leaves the map and the old capturer untouched.
    if (auto st = fresh->Start(); !st) {
      lock.Unlock();
      fresh->Stop();
      return Unexpected(Wrapf(st.error(), "failed to restart capturer for {}", stream_path));
    }
    // The task needs mu_ to deliver or to look up its capturer, so it can do neither until the
    // swap below is done and the lock released.
    StartDistributorLocked(stream_path, fresh);
  }
  // The new capturer delivers before the old one stops; subscribers stay.
  it->second = fresh;
  // Kept for ApplyStreamConfig, which rebuilds from the recorded source and is given none by its
  // caller.
  stream_sources_[stream_path] = source;
  lock.Unlock();
  if (old) old->Stop();
  if (running) {
    logger::Log(after_end ? logger::Level::kDebug : logger::Level::kInfo, kTag, "Restarted stream {} at {}fps {}px",
                logger::StreamLabel{stream_path}, settings.frame_rate, settings.target_width);
  }
  return Ok();
}

// Meant for a capture that has ended: the source given here replaces the recorded one if the
// rebuild succeeds.
Status FrameCaptureService::RestartStream(const std::string& stream_path, const Source& source) {
  CapturerPtr current;
  Effective settings;
  {
    ReaderLock lock(mu_);
    auto it = workers_.find(stream_path);
    if (it == workers_.end()) return Unexpected(Wrapf(Error(kStreamNotExist), "restarting stream {}", stream_path));
    current = it->second;
    settings = EffectiveLocked(stream_path);
  }
  // Makes repeated requests harmless: once one restart has a capturer running, the next leaves it
  // alone.
  if (current->IsRunning()) return Ok();
  if (source.URL.empty()) return Unexpected(Errorf("no RTSP URL given to restart stream {}", stream_path));
  return Rebuild(stream_path, source, current, settings, /*after_end=*/true);
}

// Replaces the stream's override as a whole, so a value not given returns to the global one: after
// an override of 5 fps, a call with only a width of 640 drops the 5 fps. Out-of-range values are
// refused before anything is stored.
Status FrameCaptureService::ApplyStreamConfig(const std::string& stream_path, std::optional<int> frame_rate,
                                              std::optional<int> target_width) {
  if (frame_rate && (*frame_rate < 1 || *frame_rate > 60)) {
    return Unexpected(Errorf("invalid frame rate: {} (must be 1-60)", *frame_rate));
  }
  if (target_width && (*target_width < 1 || *target_width > 4096)) {
    return Unexpected(Errorf("invalid target width: {} (must be 1-4096)", *target_width));
  }
  StreamCaptureOverride stored{frame_rate.value_or(0), frame_rate.has_value(), target_width.value_or(0),
                               target_width.has_value()};
  std::optional<StreamCaptureOverride> previous;
  Effective before, after;
  CapturerPtr capturer;
  std::optional<Source> source;
  {
    WriterLock lock(mu_);
    if (auto it = stream_overrides_.find(stream_path); it != stream_overrides_.end()) previous = it->second;
    before = EffectiveLocked(stream_path);
    // Stored even when the stream is not registered; AddStream then builds with it.
    stream_overrides_[stream_path] = stored;
    after = EffectiveLocked(stream_path);
    logger::Debug(kTag, "Stream {} capture settings: {}fps {}px (was {}fps {}px)", logger::StreamLabel{stream_path},
                  after.frame_rate, after.target_width, before.frame_rate, before.target_width);
    if (auto it = workers_.find(stream_path); it != workers_.end()) capturer = it->second;
    if (auto it = stream_sources_.find(stream_path); it != stream_sources_.end()) source = it->second;
  }
  // Nothing to rebuild: no capturer yet, or the effective values are the same, as when 2 fps is
  // set over a global 2 fps. The override remains stored.
  if (!capturer || before == after) return Ok();

  Status rebuilt = source && !source->URL.empty()
                       ? Rebuild(stream_path, *source, capturer, after, /*after_end=*/false)
                       : Status(Unexpected(Errorf("no RTSP URL recorded for stream {}", stream_path)));
  if (!rebuilt) {
    WriterLock lock(mu_);
    auto it = stream_overrides_.find(stream_path);
    // Rolls back only if the entry still holds what this call stored; a different override set by
    // another thread during the rebuild is left in place.
    if (it != stream_overrides_.end() && it->second == stored) {
      if (previous) {
        it->second = *previous;
      } else {
        // There was no override before, so the stream follows the global values again.
        stream_overrides_.erase(it);
      }
    }
  }
  return rebuilt;
}

// Allowed while running, but rebuilds and removes nothing: capturers keep the settings they were
// built with, and existing queues their size. Lowering the limit from 10 to 5 with 8 streams
// registered keeps all 8 and refuses new ones until fewer than 5 remain.
Status FrameCaptureService::ApplyGlobalConfig(const std::optional<FrameCaptureServiceConfig>& config) {
  if (!config) return Unexpected(Error("config cannot be nil"));
  WriterLock lock(mu_);
  frame_rate_ = config->DefaultFrameRate;
  target_width_ = config->DefaultTargetWidth;
  config_ = *config;
  logger::Info(kTag, "Global config updated: frameRate={}, targetWidth={}", frame_rate_, target_width_);
  lock.Unlock();
  MutexLock refused(refused_mu_);
  refused_.clear();  // a new limit is told again
  return Ok();
}

// Only for a service that is not running; ApplyGlobalConfig has no such condition.
Status FrameCaptureService::SetFrameRate(int fps) {
  WriterLock lock(mu_);
  if (running_) return Unexpected(Error("cannot change frame rate while service is running"));
  if (fps < 1 || fps > 60) return Unexpected(Errorf("frame rate must be between 1 and 60 fps, got {}", fps));
  frame_rate_ = fps;
  logger::Debug(kTag, "Frame rate set to {} fps", fps);
  return Ok();
}

Status FrameCaptureService::SetTargetWidth(int width) {
  WriterLock lock(mu_);
  if (running_) return Unexpected(Error("cannot change target width while service is running"));
  if (width < 1 || width > 4096) {
    return Unexpected(Errorf("target width must be between 1 and 4096 pixels, got {}", width));
  }
  target_width_ = width;
  logger::Debug(kTag, "Target width set to {} pixels", width);
  return Ok();
}

int FrameCaptureService::GetFrameRate() const {
  ReaderLock lock(mu_);
  return frame_rate_;
}

Result<std::pair<int, int>> FrameCaptureService::GetStreamDimensions(const std::string& stream_path) const {
  ReaderLock lock(mu_);
  auto it = workers_.find(stream_path);
  if (it == workers_.end()) return Unexpected(Errorf("stream {} not found", stream_path));
  auto size = it->second->GetDimensions();
  // A registered stream can lack a size, so callers get an error instead of dimensions they might
  // divide by.
  if (size.first <= 0 || size.second <= 0) {
    return Unexpected(Errorf("stream {} has not given its picture size yet", stream_path));
  }
  return size;
}

// Does not fail for an unknown stream: it answers with the stored override, or else the global
// rate.
int FrameCaptureService::GetStreamFrameRate(const std::string& stream_path) const {
  ReaderLock lock(mu_);
  return EffectiveLocked(stream_path).frame_rate;
}

std::vector<std::string> FrameCaptureService::GetStreams() const {
  ReaderLock lock(mu_);
  std::vector<std::string> out;
  out.reserve(workers_.size());
  for (const auto& [path, _] : workers_) out.push_back(path);
  return out;
}

// Distribute copies the callback under the lock before calling it, so a capture ending at this
// moment may still call the previous one.
void FrameCaptureService::OnCaptureEnded(CaptureEndedCallback callback) {
  WriterLock lock(mu_);
  on_capture_ended_ = std::move(callback);
}

Status FrameCaptureService::Start(const Ctx& /*ctx*/) {
  // The service's tasks live under its own context, which only Stop ends.
  WriterLock lock(mu_);
  if (running_) return Unexpected(Error("frame capture service is already running"));
  if (stopped_) return Unexpected(Error("frame capture service has been stopped"));
  // One capturer's failure does not fail the service: it is logged, the stream stays registered
  // and the others go on.
  for (const auto& [path, capturer] : workers_) {
    if (auto st = capturer->Start(); !st)
      logger::Error(kTag, "Failed to start worker for {}: {}", logger::StreamLabel{path}, st.error());
  }
  // Set under the same writer lock as the loops, so a stream is started either here or by
  // AddStream, never by both.
  running_ = true;
  for (const auto& [path, capturer] : workers_) StartDistributorLocked(path, capturer);
  logger::Info(kTag, "Started frame capture service");
  return Ok();
}

// May be called again, as the destructor does: with the map empty, a later call only waits for the
// distributors. That wait is made without mu_, which they need in order to finish.
Status FrameCaptureService::Stop() {
  bool was_running = false;
  std::vector<std::pair<std::string, CapturerPtr>> detached;
  {
    WriterLock lock(mu_);
    was_running = running_;
    running_ = false;
    // Set under the lock that AddStream's second check takes, so a capturer still being built
    // cannot be registered after the detach below.
    stopped_ = true;
    cancel_();
    std::vector<std::string> paths;
    paths.reserve(workers_.size());
    // The paths are copied first because DetachLocked erases from workers_, which would break a
    // loop over the map itself.
    for (const auto& [path, _] : workers_) paths.push_back(path);
    for (const auto& path : paths) detached.emplace_back(path, DetachLocked(path));
  }
  for (auto& [path, capturer] : detached) {
    if (capturer) capturer->Stop();
    logger::Debug(kTag, "Stopped worker for {}", logger::StreamLabel{path});
  }
  (void)distributors_.Wait();  // one that never ran delivered nothing
  if (was_running) logger::Info(kTag, "Stopped frame capture service");
  return Ok();
}

// Needs the stream registered, not running, so subscribers can be in place before Start.
Result<std::shared_ptr<FrameChan>> FrameCaptureService::Subscribe(const std::string& stream_path) {
  WriterLock lock(mu_);
  if (!workers_.contains(stream_path)) {
    return Unexpected(Error(kStreamNotExist, fmt::format("stream {} does not exist", stream_path)));
  }
  // Capacity is at least 1: a setting of 0 or -1 gives 1, where casting -1 directly would give an
  // enormous size.
  auto queue = subscribers_.Subscribe(stream_path, static_cast<size_t>(std::max(config_.ChannelBufferSize, 1)));
  logger::Debug(kTag, "New subscriber for stream {}", logger::StreamLabel{stream_path});
  return queue;
}

Status FrameCaptureService::Unsubscribe(const std::string& stream_path, const std::shared_ptr<FrameChan>& queue) {
  WriterLock lock(mu_);
  if (auto st = subscribers_.Unsubscribe(stream_path, queue); !st) return st;
  logger::Debug(kTag, "Removed subscriber for stream {}", logger::StreamLabel{stream_path});
  return Ok();
}

// The task holds its own reference to the capturer, which therefore outlives its removal from the
// map. It uses `this` unguarded, which works because the destructor waits for it through Stop.
void FrameCaptureService::StartDistributorLocked(const std::string& stream_path, const CapturerPtr& capturer) {
  distributors_.Go([this, stream_path, capturer] { Distribute(stream_path, capturer); }, "frame distributor");
}

void FrameCaptureService::Distribute(const std::string& stream_path, const CapturerPtr& capturer) {
  std::shared_ptr<FrameChan> frames = capturer->GetFrameChan();
  for (;;) {
    // Empty both when the channel is closed and when the service is cancelled; the check after the
    // loop tells the two apart.
    std::optional<FramePtr> frame = frames->Recv(ctx_);
    if (!frame) break;
    // A shared lock lets distributors of several streams deliver at once, yet keeps DetachLocked
    // from closing the queues in the middle of a send.
    ReaderLock lock(mu_);
    // Send returns how many subscribers missed the frame, and each gets a line; a full queue costs
    // only its own subscriber the frame.
    for (size_t n = subscribers_.Send(stream_path, *frame); n > 0; n--) {
      logger::Debug(kTag, "Dropping frame for subscriber: channel full");
    }
  }
  if (ctx_.Done()) {
    logger::Debug(kTag, "Stopping frame distribution for {}: service shutdown", logger::StreamLabel{stream_path});
    return;
  }
  // Only the stream's current capturer ending by itself is news; a removed or
  // replaced one ends silently.
  CaptureEndedCallback callback;
  bool current = false;
  {
    ReaderLock lock(mu_);
    auto it = workers_.find(stream_path);
    // Compares the capturer itself, not just the path: after a rebuild the path is still
    // registered, but with another capturer.
    current = it != workers_.end() && it->second == capturer;
    callback = on_capture_ended_;
  }
  if (current) {
    // The capturer has told why it ended, once per period.
    logger::Debug(kTag, "Capture of stream {} ended unexpectedly", logger::StreamLabel{stream_path});
    // Runs on this task with no lock held, so it may call RestartStream. It must not call Stop,
    // which waits for this task to end.
    if (callback) callback(stream_path);
  }
  // Last, so that the line tells the end has been dealt with.
  logger::Debug(kTag, "Stopped frame distribution for {}: frame channel closed", logger::StreamLabel{stream_path});
}

}  // namespace brisol::framecapture
