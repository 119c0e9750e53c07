// ThumbnailService: one current picture of every camera channel this hub
// streams, as "latest.jpg" in snapshots/<device id>/<channel id>/ under the
// data directory (the local API serves it from there) and in the cloud
// through a presigned upload, every 10 minutes.
//
//   services::ThumbnailService thumbnails({.Hubs = &hub_service, .Ingest = media_ingest.get(),
//                                          .Changes = subscription, .Files = &files,
//                                          .Uploads = uploads.get()});
//   thumbnails.Start(app_ctx);
//   ...
//   thumbnails.Stop();
//
// A picture comes from the camera's snapshot endpoint when the chosen
// profile has one, else from one key frame of the hub's relay of the stream
// or of the camera's stream; it is fitted into 640x480 on black and refused
// when it is uniform grey. One job per camera channel; the jobs run in
// steps on a few "thumbnail-job" threads they share (at most five captures
// at once), and wait between steps on timers. Jobs started together take
// their first pictures a spacing apart, so a hub with many cameras never
// starts their ffmpeg children in one burst. Store changes make the service
// compare the wanted jobs with the running ones 2 s after the first change
// of a burst. A camera whose capture fails is written once when it starts
// failing (again at most once an hour while it goes on). Log tag
// "thumbnail".
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/repeat_limiter.h"
#include "services/stills/capture_jobs.h"
#include "services/stills/still_frame.h"

namespace brisol::clients {
class ThumbnailsClient;
}
namespace brisol::utils {
class FileManager;
}

namespace brisol::services {

class CurrentHubReader;

// A stored picture that could not be uploaded: the attempt ends without
// trying the stream, and the retries of the cycle upload that picture again
// without capturing a new one.
inline constexpr ErrorKind ErrThumbnailNotUploaded{"thumbnail not uploaded"};

// What the service uploads through (met by the core thumbnails client).
// Thread-safe: implementations are called from the capture jobs' workers.
class ThumbnailUploadClient {
 public:
  virtual ~ThumbnailUploadClient() = default;
  virtual Result<std::string> GetUploadURL(const Ctx& ctx, const std::string& device_id, const std::string& channel_id,
                                           const std::string& file_name) = 0;
  virtual Status UploadToURL(const Ctx& ctx, const std::string& url, const std::string& file_path) = 0;
};

// The core thumbnails client as an upload client; `client` must outlive it.
std::unique_ptr<ThumbnailUploadClient> NewThumbnailUploadClient(const clients::ThumbnailsClient& client);

struct ThumbnailConfig {
  // Minutes between two capture cycles of a job; positive.
  int IntervalMinutes = 10;
};

inline constexpr std::string_view kThumbnailFilter =
    "scale=640:480:force_original_aspect_ratio=decrease,pad=640:480:(ow-iw)/2:(oh-ih)/2";

struct ThumbnailServiceDeps {
  CurrentHubReader* Hubs = nullptr;
  // The hub's streams; may be null: no relay, and no camera pulled by the
  // hub (only addresses ffmpeg reads itself, such as picture files).
  IngestRelay* Ingest = nullptr;
  // The changes that compare the jobs again, the delay from the first
  // of a burst; without a notifier the jobs follow the store only at Start.
  notifications::ChangeSubscription Changes;
  // May be null: pictures are neither stored nor removed.
  const utils::FileManager* Files = nullptr;
  // May be null: pictures stay local.
  ThumbnailUploadClient* Uploads = nullptr;
  ThumbnailConfig Config;
  // Timers and pauses; RealClock() when null.
  Clock* TimerClock = nullptr;
  Clock::Duration IngestPollInterval = std::chrono::seconds(2);
  Clock::Duration IngestWaitLimit = std::chrono::seconds(60);
  Clock::Duration RetryDelay = std::chrono::seconds(30);
  int MaxRetries = 3;
  Clock::Duration FFmpegLimit = std::chrono::seconds(30);
  SnapshotClient Snapshots;
  int MaxConcurrentCaptures = 5;
  // Jobs started together take their first pictures this far apart (less
  // when that would not fit them all into one interval).
  Clock::Duration FirstRunSpacing = std::chrono::seconds(10);
};

// Thread-safe: the jobs and the watcher guard their own state; job steps run on the jobs' pool.
class ThumbnailService {
 public:
  explicit ThumbnailService(ThumbnailServiceDeps deps);
  ~ThumbnailService() { Stop(); }
  ThumbnailService(const ThumbnailService&) = delete;
  ThumbnailService& operator=(const ThumbnailService&) = delete;

  // Subscribes, compares the jobs once (a failure is only logged) and
  // starts the watcher. Always succeeds.
  Status Start(const Ctx& ctx);
  // Ends the watcher and every job and waits for them.
  void Stop();
  ThumbnailConfig GetConfig() const { return deps_.Config; }

  // The running jobs' targets by camera channel id.
  std::map<std::string, ThumbnailTarget> Jobs() const { return jobs_.Running(); }

 private:
  // A job's state, touched by its steps only.
  struct JobState {
    bool snapshot_off = false;
    // The first cycle waits (bounded) for the hub's relay of the stream.
    IngestWait relay;
    // This attempt went past the snapshot endpoint and waits for the relay.
    bool snapshot_tried = false;
    // The attempt of the current cycle, from 0.
    int attempt = 0;
    bool first_cycle = true;
    Clock::MonoTime next_cycle{};
    // A picture stored but not uploaded in this cycle.
    std::optional<std::string> stored_not_uploaded;
    // The captures fail; `failures` counts the times it started to.
    bool capture_failing = false;
    uint64_t failures = 0;
    // The failure of this attempt was written (not only to the debug log).
    bool failure_written = false;
  };

  Status Reconcile(const Ctx& loop);
  // One step of a job: an attempt of a cycle, or a look at the relay; the
  // delay to its next step.
  std::optional<Clock::Duration> Step(const Ctx& ctx, const ThumbnailTarget& target, JobState& state);
  Clock::Duration EndCycle(JobState& state);
  Clock::Duration FirstDelay(size_t index, size_t count) const;
  // An attempt; none (with the delay) while it waits for the relay.
  std::optional<Status> CaptureOnce(const Ctx& ctx, const ThumbnailTarget& target, JobState& state,
                                    Clock::Duration& wait);
  Status CaptureSnapshot(const Ctx& ctx, const ThumbnailTarget& target, JobState& state);
  Status CaptureStream(const Ctx& ctx, const ThumbnailTarget& target, JobState& state);
  Status ScaleInto(const Ctx& ctx, const ThumbnailTarget& target, JobState& state, const FrameInput& input,
                   const std::string& output);
  // A failed capture: written when the job starts failing, then once per
  // period of the repeat limiter; each one to the debug log.
  void LogCaptureFailure(const ThumbnailTarget& target, JobState& state, const std::string& text);
  Status StoreThumbnail(const Ctx& ctx, const ThumbnailTarget& target, const std::string& dir);
  // Sends the stored "latest.jpg" through the presigned thumbnail address;
  // ErrThumbnailNotUploaded when that fails.
  Status UploadThumbnail(const Ctx& ctx, const ThumbnailTarget& target, const std::string& latest);
  std::optional<std::string> ThumbnailDir(const ThumbnailTarget& target) const;
  void RemoveLocalThumbnail(const ThumbnailTarget& target) const;

  ThumbnailServiceDeps deps_;
  Clock& clock_;
  CtxSemaphore semaphore_;
  RepeatLimiter failures_;
  ScheduledJobs<ThumbnailTarget, JobState> jobs_;
  StoreChangeWatcher watcher_;
};

}  // namespace brisol::services
