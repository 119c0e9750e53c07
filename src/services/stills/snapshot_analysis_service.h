// SnapshotAnalysisService: still pictures of cameras sent to the cloud's AI
// workflows on a timer. Every hub channel of this hub whose snapshot
// analysis switch is on and which is linked to a workflow gets one job that
// takes a JPEG of the camera every SnapshotIntervalSeconds and hands it,
// with {"cameraId","source":"snapshot","capturedAt"}, to AnalyzeUpload of
// the workflow asset service.
//
//   services::SnapshotAnalysisService analysis({.Hubs = &hub_service, .Ingest = media_ingest.get(),
//                                               .Changes = subscription, .Analyzer = &assets});
//   analysis.Start(app_ctx);
//   ...
//   analysis.Stop();
//
// A picture comes from the camera's snapshot endpoint (scaled to at most
// 1280 pixels wide) when the chosen profile has one, else, or when that
// fails, from one key frame of the hub's relay or the camera's stream. Jobs
// follow the store: 2 s after the first change of a burst the wanted jobs
// are compared with the running ones. At most two captures run at once:
// the jobs' cycles run on as many "snapshot-job" threads, which all jobs
// share, and wait for their next cycle on timers, so cameras add no
// threads. Log tag "snapshot_analysis".
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "services/stills/capture_jobs.h"
#include "services/stills/still_frame.h"

namespace brisol::services {

class CurrentHubReader;
class WorkflowAnalyzeServiceInterface;

inline constexpr std::string_view kSnapshotAnalysisFilter = "scale='min(1280,iw)':-2";

// What one job does.
struct SnapshotAnalysisTarget {
  // Nothing here changes with a rename: a renamed camera's job goes on, and
  // its lines take the new name from the log's camera names.
  ThumbnailTarget camera;
  std::string WorkflowID;
  std::chrono::seconds Interval{60};

  friend bool operator==(const SnapshotAnalysisTarget&, const SnapshotAnalysisTarget&) = default;
};

// Lives as long as its job: once the camera's snapshot endpoint refused
// the credentials, the job captures from the stream.
struct SnapshotJobState {
  bool snapshot_off = false;
};

struct CapturedFrame {
  std::string jpeg;
  // "camera's snapshot endpoint", "ingest" or "camera".
  std::string source;
};

// {"cameraId":ID,"source":"snapshot","capturedAt":"2006-01-02T15:04:05Z"}.
std::string SnapshotMetadata(const std::string& hub_channel_id, std::chrono::system_clock::time_point captured_at);

struct SnapshotAnalysisDeps {
  CurrentHubReader* Hubs = nullptr;
  // The hub's streams; may be null: no relay, and no camera pulled by the
  // hub (only addresses ffmpeg reads itself, such as picture files).
  IngestRelay* Ingest = nullptr;
  // The changes that compare the jobs again, the delay from the first
  // of a burst; without a notifier the jobs follow the store only at Start.
  notifications::ChangeSubscription Changes;
  WorkflowAnalyzeServiceInterface* Analyzer = nullptr;
  // Timers and pauses; RealClock() when null.
  Clock* TimerClock = nullptr;
  Clock::Duration IngestPollInterval = std::chrono::seconds(2);
  Clock::Duration IngestWaitLimit = std::chrono::seconds(60);
  Clock::Duration FFmpegLimit = std::chrono::seconds(30);
  SnapshotClient Snapshots;
  int MaxConcurrentCaptures = 2;
};

// Thread-safe: the jobs and the watcher guard their own state; job steps run on the jobs' pool.
class SnapshotAnalysisService {
 public:
  explicit SnapshotAnalysisService(SnapshotAnalysisDeps deps);
  ~SnapshotAnalysisService() { Stop(); }
  SnapshotAnalysisService(const SnapshotAnalysisService&) = delete;
  SnapshotAnalysisService& operator=(const SnapshotAnalysisService&) = delete;

  // Subscribes, reconciles once (a failure is only logged) and starts the
  // watch loop. Always succeeds.
  Status Start(const Ctx& ctx);
  // Returns when the watch loop and every job have ended.
  void Stop();

  // One picture of the camera: the snapshot endpoint first (unless the
  // state says it refused), then the relay or the camera's stream.
  Result<CapturedFrame> CaptureFrame(const Ctx& ctx, const ThumbnailTarget& camera, SnapshotJobState& state);

  // The running jobs' targets by hub channel id.
  std::map<std::string, SnapshotAnalysisTarget> Jobs() const { return jobs_.Running(); }
  // Reconciles run so far (the first at Start included).
  int Reconciles() const;

 private:
  // What a job keeps between its steps.
  struct JobState {
    SnapshotJobState capture;
    // The first cycle waits (bounded) for the hub's relay of the stream.
    IngestWait relay;
    int failures = 0;
  };

  Status Reconcile(const Ctx& loop);
  // One step of a job: a look at the relay, or a cycle; the delay to its
  // next step.
  std::optional<Clock::Duration> Step(const Ctx& ctx, const SnapshotAnalysisTarget& target, JobState& state);
  Status RunCycle(const Ctx& ctx, SnapshotJobState& state, const SnapshotAnalysisTarget& target);
  Result<std::string> ScaledSnapshot(const Ctx& ctx, const std::string& dir, const std::string& picture,
                                     const ThumbnailTarget& camera);

  SnapshotAnalysisDeps deps_;
  Clock& clock_;
  CtxSemaphore semaphore_;
  ScheduledJobs<SnapshotAnalysisTarget, JobState> jobs_;
  StoreChangeWatcher watcher_;
  mutable Mutex mu_;
  int reconciles_ GUARDED_BY(mu_) = 0;
};

}  // namespace brisol::services
