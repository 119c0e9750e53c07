// The event clip recorder of one stream: merges bursts of motion into
// sessions, waits until closed segments cover each session's window
// (pre-roll, motion, post-roll), has the window rendered into one clip and
// hands the clip on. A session whose window grows past the longest clip has
// its clip made there and goes on as a new session from that instant, so
// lasting motion gives consecutive clips. While no session is open it keeps
// the stream's segment folder bounded by deleting all but the newest few
// segment files; while one is, the segments its clips have taken go.
//
// The recorder's lock guards its state alone: what touches the disk (the
// clip folder's check, the clip's name and record, the render's hand-out,
// the deleted segment files) is decided under it and done once it is
// released, by the thread that made the change.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/sequence_checker.h"
#include "base/thread_annotations.h"
#include "recording/events/clip_journal.h"
#include "recording/events/renderer.h"
#include "recording/segments/segment_info.h"

namespace brisol::events {

class SegmentPin;

// The clip folder cannot be used at all (it cannot be made, searched or
// written to): no clip name can be checked or written there.
inline constexpr ErrorKind kErrClipFolderUnusable{"clip folder unusable"};

enum class State : int {
  kIdle = 0,
  kWaitingForEvents = 1,
  kRecordingEvents = 2,
  kWaitingForCoverage = 3,
  kRenderingClip = 4,
};

// "idle", "waiting_for_events", "recording_events", "waiting_for_coverage",
// "rendering_clip", else "unknown".
std::string_view StateName(State state);

struct Config {
  std::chrono::nanoseconds PreBufferDuration{0};
  std::chrono::nanoseconds PostBufferDuration{0};
  std::chrono::nanoseconds DebounceTimeout{0};
  std::chrono::nanoseconds MinClipDuration{0};  // 0 or less: none
  std::chrono::nanoseconds MaxClipDuration{0};  // 0 or less: none
  std::string OutputPath;                       // the events folder
  std::chrono::nanoseconds SegmentDuration{0};
  int MaxSegments = 0;
};

// What a motion trigger carries.
struct Trigger {
  std::string Type = "motion_detection";
  // When the motion was seen; none: when the recorder is told.
  std::optional<SysTime> Timestamp;
  // How sure the detector was, from 0 to 1.
  double Confidence = 0;
};

// One queued trigger, placed in time.
struct Event {
  std::string Type;
  SysTime Timestamp{};
  double Confidence = 0;
};

using ClipReadyHandler = std::function<void(const CompletedClip&)>;

// The render of one clip, handed to a render pool: its record (window,
// segment files, path, identity; already written, at "rendering"), the pin
// that keeps its segment files, the renderer, and who hears of its end.
struct RenderJob {
  ClipJournal Journal;
  std::shared_ptr<SegmentPin> Pin;
  std::shared_ptr<Renderer> ClipRenderer;
  // Called once, on no lock of the pool's: with the clip once rendered (its
  // record says "rendered"), or with none when the clip was given up (its
  // record removed) or the pool stopped first (its record kept for the next
  // start).
  std::function<void(std::optional<CompletedClip>)> Done;
};

// Takes clip renders without waiting.
// Thread-safe: implementations take jobs from any recorder's thread.
class JobSubmitter {
 public:
  virtual ~JobSubmitter() = default;
  // True: the job is taken, and its Done will be called. False: the pool
  // has stopped; nothing was called, and the clip's record stays for the
  // next start.
  virtual bool Submit(RenderJob job) = 0;
};

// What the recording manager holds of a recorder.
// Thread-safe: implementations are driven by the recording manager and triggered from any thread.
class EventRecorder {
 public:
  virtual ~EventRecorder() = default;
  virtual void ApplyConfig(const Config& config) = 0;
  virtual Status Start() = 0;
  virtual Status Stop() = 0;
  // Queues the trigger without waiting.
  virtual void TriggerEvent(const Trigger& trigger) = 0;
};

// The stream's closed segments in start order, and the idle window.
// Thread: its owner's, who holds the lock that guards it.
class SegmentBuffer {
 public:
  // Adds a segment; an entry with the same path is replaced (a segment seen
  // open at start and again when it closes is one file).
  void Add(const segments::SegmentInfo& segment);
  // Reads the segment files already on disk below the template's folder and
  // deletes the oldest beyond the idle window.
  Status LoadExisting(const std::string& path_format, segments::RecordFormat format);
  // Drops the oldest entries beyond the idle window; returns their files,
  // for DeleteSegmentFiles.
  [[nodiscard]] std::vector<std::string> TrimIdle();
  // Drops the entries that end at or before `before`, but for the newest
  // idle window; returns their files, for DeleteSegmentFiles.
  [[nodiscard]] std::vector<std::string> TrimBefore(SysTime before);
  SysTime LatestEndTime() const;
  size_t Count() const { return segments_.size(); }
  void SetIdleMaxSize(int size) { idle_max_size_ = size; }
  int IdleMaxSize() const { return idle_max_size_; }
  // The entries overlapping [start, end) and the clip they give; none when
  // nothing overlaps or the clip would be empty.
  std::optional<ClipPlan> BuildPlan(SysTime start, SysTime end) const;
  // Deletes the files of `used` and drops their entries.
  void Remove(const std::vector<segments::SegmentInfo>& used);
  const std::vector<segments::SegmentInfo>& Segments() const { return segments_; }

 private:
  void Sort();
  std::vector<segments::SegmentInfo> segments_;
  int idle_max_size_ = 0;
};

// Deletes the segment files a trim dropped (a missing one is no fault).
void DeleteSegmentFiles(const std::vector<std::string>& files);

// The idle window: MaxSegments, widened to cover the pre-roll plus two
// segments; a window of 0 (which would never trim) takes the default of 10.
int IdleWindow(const Config& config);

struct RecordingInfo {
  std::string streamID;
  std::string state;
  std::string outputDir;
  int segmentCount = 0;
  std::optional<SysTime> eventStartTime;  // while a session is open
  std::optional<SysTime> lastEventTime;
};

// Thread: Start, Stop and the destructor on its owner's sequence (checked
// in debug builds); the rest on any thread.
class Recorder : public EventRecorder, public std::enable_shared_from_this<Recorder> {
 public:
  ~Recorder() override;

  Status Start() override;
  // Returns within 5 s. A session still open becomes a clip of what was
  // recorded of it, rendered like any other (not awaited); the recorder is
  // never started again and deletes no segment file any more.
  Status Stop() override;
  void TriggerEvent(const Trigger& trigger) override;
  void ApplyConfig(const Config& config) override;

  State GetState() const;
  int GetSegmentCount() const;
  RecordingInfo GetRecordingInfo() const;
  const std::string& OutputDir() const { return output_dir_; }

 private:
  friend std::shared_ptr<Recorder> NewRecorder(std::string, segments::SegmentRecorderInterface*, Config,
                                               std::shared_ptr<Renderer>, JobSubmitter*, ClipReadyHandler, Clock*);
  Recorder() = default;

  void EventLoop();
  void HandleMotion(SysTime t);
  void ArmDebounceLocked() REQUIRES(mu_);
  void OnDebounce(uint64_t generation);
  void OnSegmentComplete(const segments::SegmentInfo& segment);
  // Ends the open session: cuts its window out of the buffer and hands the
  // render out; `at_stop` when the session is ended by Stop rather than by
  // its debounce.
  void StartRenderLocked(bool at_stop) REQUIRES(mu_);
  // While the open session's window reaches past the longest clip and the
  // closed segments cover that much, its clip is handed out there and a new
  // session goes on from that instant.
  void CutLongSessionLocked() REQUIRES(mu_);
  // Hands out the render of the clip of [start, end) (widened to the
  // shortest clip where segments allow); false when none was handed out.
  bool HandOutClipLocked(SysTime start, SysTime end, bool at_stop) REQUIRES(mu_);
  // A clip decided under the lock, handed out once it is released.
  struct PendingRender {
    ClipPlan plan;
    uint64_t session = 0;
    std::shared_ptr<SegmentPin> pin;
    std::optional<Clock::MonoTime> held_since;  // held back since then
  };
  // Pins the segments of `plan` and queues its render for the hand-out.
  void RenderPlanLocked(ClipPlan plan, uint64_t session, std::shared_ptr<SegmentPin> pin,
                        std::optional<Clock::MonoTime> held_since) REQUIRES(mu_);
  // Queues the clips held back for another attempt (as each segment
  // closes); `last` at a stop, when a clip that still cannot be made is
  // dropped.
  void RetryHeldBackClipsLocked(bool last) REQUIRES(mu_);
  // What the lock's holder left for after it: deletes the trimmed segment
  // files and hands out the queued renders. Every method that changes the
  // recorder calls it once it has released the lock.
  void FinishOutsideLock() EXCLUDES(mu_);
  // Names the clip, writes its record and hands its render out. A clip
  // whose folder cannot be used is held back, its segments pinned, for the
  // next attempt (not once stopped).
  void HandOutRender(PendingRender render) EXCLUDES(mu_);
  void HoldBackRender(PendingRender render, const Error& why) EXCLUDES(mu_);
  void FinishRender(uint64_t session, const std::string& name, std::optional<CompletedClip> clip);
  // A clip of `session` is done with (rendered, given up or never handed
  // out): the recorder waits for events again when that session was its
  // last.
  void EndRenderLocked(uint64_t session) REQUIRES(mu_);
  // A free clip file name for a clip starting at `clip_start`, reserved; an
  // entry that cannot be read keeps its name. An error when the clip folder
  // cannot be used (kErrClipFolderUnusable) or has no name left.
  Result<std::string> ReserveClipName(SysTime clip_start) EXCLUDES(mu_);
  void TrimLocked() REQUIRES(mu_);
  // While a session is open: the segments before its window, which every
  // clip that needed them has taken.
  void TrimBeforeWindowLocked() REQUIRES(mu_);

  // Set by NewRecorder; read-only afterwards (ctx_, cancel_ and event_chan_ too).
  std::string stream_id_;
  segments::SegmentRecorderInterface* recorder_ = nullptr;
  std::shared_ptr<Renderer> renderer_;
  JobSubmitter* jobs_ = nullptr;
  ClipReadyHandler on_clip_ready_;
  Clock* clock_ = nullptr;
  std::string output_dir_;

  Ctx ctx_ = Ctx::Background();
  CancelFunc cancel_;
  // Start's, Stop's and the destructor's: the owner calls them one at a time.
  [[no_unique_address]] SequenceChecker owner_;
  std::thread event_task_;
  std::future<void> event_done_;
  std::shared_ptr<Chan<Event>> event_chan_;

  mutable Mutex mu_;
  Config config_ GUARDED_BY(mu_);
  State state_ GUARDED_BY(mu_) = State::kIdle;
  SegmentBuffer buffer_ GUARDED_BY(mu_);
  SysTime first_motion_at_ GUARDED_BY(mu_){};
  SysTime last_motion_at_ GUARDED_BY(mu_){};
  // Where the open session's clip starts: its first motion less the
  // pre-roll, or where the clip of the session it continues ended.
  SysTime window_start_ GUARDED_BY(mu_){};
  std::optional<SysTime> desired_clip_end_ GUARDED_BY(mu_);
  std::shared_ptr<Timer> debounce_timer_ GUARDED_BY(mu_);
  uint64_t debounce_generation_ GUARDED_BY(mu_) = 0;
  uint64_t session_seq_ GUARDED_BY(mu_) = 0;
  std::set<std::string> names_in_flight_ GUARDED_BY(mu_);
  // Left by the lock's holder for FinishOutsideLock.
  std::deque<PendingRender> pending_renders_ GUARDED_BY(mu_);
  std::vector<std::string> trimmed_files_ GUARDED_BY(mu_);
  // Clips whose folder could not be used, oldest first.
  struct HeldBackClip {
    ClipPlan plan;
    uint64_t session = 0;
    std::shared_ptr<SegmentPin> pin;
    Clock::MonoTime since{};
  };
  std::deque<HeldBackClip> held_back_ GUARDED_BY(mu_);
  bool clip_folder_failing_ GUARDED_BY(mu_) = false;  // told once per spell
  bool installed_hook_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  segments::SegmentCompleteHook original_on_segment_complete_ GUARDED_BY(mu_);
};

// A recorder for `stream_id` over its segment recorder (may be null; Start
// then fails). A null renderer means FFmpegRenderer; a null submitter runs
// each render once on the shared workers (a clip whose render fails is
// given up); `clock` defaults to RealClock().
std::shared_ptr<Recorder> NewRecorder(std::string stream_id, segments::SegmentRecorderInterface* recorder,
                                      Config config, std::shared_ptr<Renderer> renderer = nullptr,
                                      JobSubmitter* jobs = nullptr, ClipReadyHandler on_clip_ready = nullptr,
                                      Clock* clock = nullptr);

}  // namespace brisol::events
