/*
 * Turns the current hub's channels into a map of capture targets and gives it to a job scheduler,
 * which runs Step for a target and waits the delay Step returns before the next one. A step sends
 * an already stored picture again or goes through CaptureOnce, which tries the snapshot endpoint
 * first and the stream second. Both routes meet in ScaleInto, which writes latest.tmp.jpg, and in
 * StoreThumbnail, which checks that file, renames it to latest.jpg and uploads it. Progress
 * between steps lives in the job's JobState; the capture semaphore, the repeat limiter and the
 * clock are shared by the jobs.
 */
#include "services/stills/thumbnail_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/gotext.h"
#include "clients/core_clients.h"
#include "clients/errors.h"
#include "logger/logger.h"
#include "logger/redact.h"
#include "services/hub/hub_service.h"
#include "services/stills/jpeg_check.h"
#include "utils/file_manager.h"
#include "utils/stream_url.h"

namespace brisol::services {

namespace {

constexpr std::string_view kTag = "thumbnail";
// How often a camera that keeps failing is written again.
constexpr auto kRepeatedFailurePeriod = std::chrono::hours(1);

// Passes both calls on unchanged and adds no retry of its own: a failed upload is repeated by
// Step, which counts it against the cycle's retries.
class CoreThumbnailUploads : public ThumbnailUploadClient {
 public:
  explicit CoreThumbnailUploads(const clients::ThumbnailsClient& client) : client_(client) {}
  Result<std::string> GetUploadURL(const Ctx& ctx, const std::string& device_id, const std::string& channel_id,
                                   const std::string& file_name) override {
    return client_.GetUploadURL(ctx, device_id, channel_id, file_name);
  }
  Status UploadToURL(const Ctx& ctx, const std::string& url, const std::string& file_path) override {
    return client_.UploadToURL(ctx, url, file_path);
  }

 private:
  const clients::ThumbnailsClient& client_;
};

// Removes the file when the guard goes.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() { std::remove(path.c_str()); }
};

}  // namespace

std::unique_ptr<ThumbnailUploadClient> NewThumbnailUploadClient(const clients::ThumbnailsClient& client) {
  return std::make_unique<CoreThumbnailUploads>(client);
}

// The initialisers depend on the declaration order in the class: deps_ is filled first, clock_
// then binds through it, and jobs_ and watcher_ take clock_. The callbacks capture `this`, so the
// object must stay alive and in place until Stop has ended the jobs.
ThumbnailService::ThumbnailService(ThumbnailServiceDeps deps)
    : deps_(std::move(deps)),
      clock_(deps_.TimerClock != nullptr ? *deps_.TimerClock : RealClock()),
      semaphore_(deps_.MaxConcurrentCaptures),
      failures_(kRepeatedFailurePeriod),
      jobs_(clock_, "thumbnail-job", static_cast<size_t>(std::max(1, deps_.MaxConcurrentCaptures)),
            {.step = [this](const Ctx& ctx, const ThumbnailTarget& target,
                            JobState& state) { return Step(ctx, target, state); },
             .first_delay = [this](size_t index, size_t count) { return FirstDelay(index, count); },
             .stopped =
                 [this](const std::string&, const ThumbnailTarget& target, bool still_wanted) {
                   if (still_wanted) return;  // a changed target keeps its files
                   logger::Info(kTag, "Stopped thumbnails for {}: no longer streamed by this hub", CameraLabel(target));
                   RemoveLocalThumbnail(target);
                 }}),
      watcher_({.Changes = deps_.Changes,
                .TimerClock = &clock_,
                .Tag = std::string(kTag),
                .Jobs = "thumbnail jobs",
                .Service = "thumbnail service",
                .ThreadName = "thumbnail-watch"},
               [this](const Ctx& loop) { return Reconcile(loop); }) {}

Status ThumbnailService::Start(const Ctx& ctx) { return watcher_.Start(ctx); }

void ThumbnailService::Stop() {
  // The watcher goes first: while it runs, a store change could still call Reconcile and apply new
  // jobs after StopAll.
  watcher_.Stop();
  jobs_.StopAll();
}

Status ThumbnailService::Reconcile(const Ctx& loop) {
  auto hub = deps_.Hubs->GetCurrentHub(loop);
  // A failed read returns before Apply, so the running jobs and their files stay as they are. A
  // successful read without a hub is different: it goes on with an empty map, meaning that no
  // camera should have a job.
  if (!hub) return Unexpected(Wrap(hub.error(), "reading this hub's cameras"));
  std::map<std::string, ThumbnailTarget> wanted;
  if (*hub) {
    TellCameraNames(**hub);
    for (const models::HubChannel& hc : (*hub)->HubChannels) {
      // The pointers are tested from the outside in, each before it is followed. A deletion mark
      // on the hub channel, the camera channel or the device is enough to leave the camera without
      // a job.
      if (hc.Deleted || !hc.Channel || hc.Channel->Deleted || !hc.Channel->Device || hc.Channel->Device->Deleted) {
        continue;
      }
      auto target = ThumbnailTargetFor(hc);
      if (!target) {
        logger::Debug(kTag, "Hub channel {} has no usable stream URL, no thumbnails", hc.ID);
        continue;
      }
      // The first hub channel of a camera channel wins.
      wanted.emplace(target->ChannelID, std::move(*target));
    }
  }
  jobs_.Apply(loop, wanted);
  return Ok();
}

Clock::Duration ThumbnailService::FirstDelay(size_t index, size_t count) const {
  // Slots a spacing apart, closer when they would not all fit into one
  // interval: the first goes at once, and a camera added alone gets its
  // picture without waiting for the others' turns.
  const Clock::Duration interval = std::chrono::minutes(std::max(1, deps_.Config.IntervalMinutes));
  // With a 10 minute interval and 10 s spacing, up to 60 jobs keep the full spacing. For 100 jobs
  // it shrinks to 600 s / 100 = 6 s, and the last one, index 99, starts after 594 s, still inside
  // the interval. The lower bound of 1 on count prevents a division by zero.
  const Clock::Duration spacing =
      std::min(deps_.FirstRunSpacing, interval / static_cast<Clock::Duration::rep>(std::max<size_t>(1, count)));
  return spacing * static_cast<Clock::Duration::rep>(index);
}

// Makes one attempt and turns its outcome into a delay: the relay poll interval, the retry delay
// or the time to the next cycle. There is no delay once ctx is done, as nothing should follow
// then.
std::optional<Clock::Duration> ThumbnailService::Step(const Ctx& ctx, const ThumbnailTarget& target, JobState& state) {
  if (ctx.Done()) return std::nullopt;
  // Cleared for each step, or the retry line below would take its log level from the failure of an
  // earlier attempt.
  state.failure_written = false;
  // A picture stored but not uploaded is sent again as it is: capturing it
  // again would decode the stream once more for every attempt while the
  // cloud cannot be reached.
  Status done = Ok();
  if (state.stored_not_uploaded) {
    done = UploadThumbnail(ctx, target, *state.stored_not_uploaded);
  } else {
    Clock::Duration wait{};
    auto attempted = CaptureOnce(ctx, target, state, wait);
    // Waiting for the relay is not a failure: the attempt count stays as it is, so polling uses up
    // none of the retries.
    if (!attempted) return wait;
    done = std::move(*attempted);
  }
  // Asked again because the attempt may have been cut short by a stop, which must not count as a
  // failure or announce a retry.
  if (ctx.Done()) return std::nullopt;
  if (done) {
    state.capture_failing = false;
    return EndCycle(state);
  }
  // This error comes from UploadThumbnail, which a capture reaches only after the rename, so
  // latest.jpg is in place. Keeping its path makes the next step skip the capture. Other failures
  // leave the field empty and the retry captures anew.
  if (!state.stored_not_uploaded && Is(done.error(), ErrThumbnailNotUploaded)) {
    if (auto dir = ThumbnailDir(target)) state.stored_not_uploaded = *dir + "/latest.jpg";
  }
  // With MaxRetries at 3, the attempts numbered 0 to 3 run, four in all. When the last one fails
  // the cycle ends as a successful one does, and the camera waits for its next regular turn.
  if (state.attempt >= deps_.MaxRetries) return EndCycle(state);
  ++state.attempt;
  // The retry goes with its failure: written when that was, else to the
  // debug log only.
  const std::string retry = fmt::format("Retrying thumbnail for {} in {} (retry {} of {})", CameraLabel(target),
                                        FormatDuration(deps_.RetryDelay), state.attempt, deps_.MaxRetries);
  // A refused picture or a failed upload follows a successful ScaleInto, which cleared
  // capture_failing, so the retry after those is written as a warning.
  if (state.capture_failing && !state.failure_written) {
    logger::Debug(kTag, "{}", retry);
  } else {
    logger::Warning(kTag, "{}", retry);
  }
  return deps_.RetryDelay;
}

// Resets what belongs to one cycle and returns the time to the next. A picture still waiting for
// upload is given up here, since the next cycle takes a newer one. snapshot_off is left alone, so
// rejected credentials stay in force across cycles.
Clock::Duration ThumbnailService::EndCycle(JobState& state) {
  state.attempt = 0;
  state.stored_not_uploaded.reset();
  state.snapshot_tried = false;
  // The wait for the relay belongs to the first cycle only; later ones go on without it.
  state.relay.over = true;
  const auto interval = std::chrono::minutes(std::max(1, deps_.Config.IntervalMinutes));
  const auto now = clock_.Monotonic();
  if (state.first_cycle) {
    // The cycles follow every interval after the first one ended.
    state.first_cycle = false;
    state.next_cycle = now + interval;
  } else {
    // Counted from the planned start, not from now, so the time a capture takes does not add up.
    // With a 10 minute interval, a cycle planned for minute 11 that ends at minute 12 sets the
    // next to 21, a delay of 9. If it ends at minute 22, 21 has passed and the next starts at
    // once, with later ones counted from 22.
    state.next_cycle += interval;
    // A cycle that outlasted its interval is followed by one at once, as a
    // ticker's pending tick would.
    if (state.next_cycle < now) state.next_cycle = now;
  }
  return state.next_cycle - now;
}

// An empty result means the attempt is still open and `wait` holds the delay; otherwise `wait` is
// untouched. An attempt may thus span several steps, with snapshot_tried remembering how far it
// got.
std::optional<Status> ThumbnailService::CaptureOnce(const Ctx& ctx, const ThumbnailTarget& target, JobState& state,
                                                    Clock::Duration& wait) {
  if (!target.SnapshotURL.empty() && !state.snapshot_off && !state.snapshot_tried) {
    auto snap = CaptureSnapshot(ctx, target, state);
    if (snap) return Ok();
    // A stop during the snapshot is neither logged as a snapshot failure nor followed by a stream
    // capture.
    if (ctx.Done()) return snap;
    if (Is(snap.error(), ErrThumbnailNotUploaded)) return snap;
    // Set before the relay is looked at: the next poll enters this method from the top and would
    // otherwise fetch the snapshot again each time.
    state.snapshot_tried = true;
    if (Is(snap.error(), ErrSnapshotRejected)) {
      // Stays set for the life of this JobState, so the same refused credentials are not sent to
      // the camera again at every cycle.
      state.snapshot_off = true;
      logger::Warning(kTag, "{}",
                      RedactSnapshotLog(fmt::format("Snapshot endpoint of {} rejected the camera "
                                                    "credentials, using the stream until the camera changes: {}: {}",
                                                    CameraLabel(target), target.SnapshotURL, snap.error().Message()),
                                        target));
    } else {
      // A camera known to fail has said so already.
      const std::string text = RedactSnapshotLog(fmt::format("Snapshot for {} failed, capturing from the stream: {}",
                                                             CameraLabel(target), snap.error().Message()),
                                                 target);
      if (state.capture_failing) {
        logger::Debug(kTag, "{}", text);
      } else {
        logger::Warning(kTag, "{}", text);
      }
    }
  }
  // Looked at every poll interval, on a timer: no thread waits meanwhile.
  if (auto later = LookForIngest(state.relay, kTag, deps_.Ingest, deps_.IngestPollInterval, deps_.IngestWaitLimit,
                                 target, clock_)) {
    wait = *later;
    return std::nullopt;
  }
  // The wait is over and the stream gets its turn. Clearing the mark now lets a retry begin with
  // the snapshot endpoint again, unless that has been switched off.
  state.snapshot_tried = false;
  return CaptureStream(ctx, target, state);
}

Status ThumbnailService::CaptureSnapshot(const Ctx& ctx, const ThumbnailTarget& target, JobState& state) {
  // Acquire fails when ctx ends during the wait, hence the context's error. The slot is held until
  // the method returns, so the fetch, the scaling and the first upload all count towards the
  // capture limit.
  if (!semaphore_.Acquire(ctx)) return Unexpected(ctx.Err());
  SemaphoreSlot slot(semaphore_);
  logger::Log(state.capture_failing ? logger::Level::kDebug : logger::Level::kInfo, kTag,
              "Capturing thumbnail for {} from the camera's snapshot endpoint: {}", CameraLabel(target),
              RedactSnapshotLog(target.SnapshotURL, target));
  auto jpeg = FetchSnapshot(ctx, deps_.Snapshots, target.SnapshotURL, target.Username, target.Password,
                            SnapshotBasicHost(target));
  if (!jpeg) return Unexpected(jpeg.error());
  auto dir = ThumbnailDir(target);
  if (!dir) return Unexpected(Error("no thumbnail directory"));
  // Set up before the write, so that a partly written file is removed too, as is the full-size
  // picture after scaling, whether that worked or not.
  RemoveOnExit source{*dir + "/snapshot.tmp.jpg"};
  if (auto written = WritePictureFile(source.path, *jpeg, 0600); !written) {
    return Unexpected(Wrap(written.error(), "write snapshot"));
  }
  // ScaleInto has already logged the details, so a general error is enough here. Being neither a
  // rejection nor an upload failure, it makes CaptureOnce go on to the stream and leaves the
  // endpoint enabled for later attempts.
  if (auto scaled = ScaleInto(ctx, target, state, {.File = source.path}, *dir + "/latest.tmp.jpg"); !scaled) {
    return Unexpected(Error("snapshot not scaled"));
  }
  return StoreThumbnail(ctx, target, *dir);
}

Status ThumbnailService::CaptureStream(const Ctx& ctx, const ThumbnailTarget& target, JobState& state) {
  if (!semaphore_.Acquire(ctx)) return Unexpected(ctx.Err());
  SemaphoreSlot slot(semaphore_);
  auto dir = ThumbnailDir(target);
  if (!dir) return Unexpected(Error("no thumbnail directory"));
  auto source = OpenCaptureSource(ctx, deps_.Ingest, target);
  if (!source) {
    // A source that could not be opened because of a stop says nothing about the camera, so it
    // must not start a failing spell.
    if (!ctx.Done()) {
      LogCaptureFailure(target, state,
                        fmt::format("Failed to capture thumbnail for {}: {}", CameraLabel(target),
                                    RedactSnapshotLog(source.error().Message(), target)));
    }
    return Unexpected(source.error());
  }
  logger::Log(state.capture_failing ? logger::Level::kDebug : logger::Level::kInfo, kTag,
              "Capturing thumbnail for {} from the {}: {} : {}", CameraLabel(target), source->kind,
              *dir + "/latest.jpg",
              source->kind == kSourceIngest ? target.HubChannelID + "/" + target.ProfileID
                                            : utils::RedactURLCredentials(target.CameraURL));
  if (auto ran = ScaleInto(ctx, target, state, source->Input(), *dir + "/latest.tmp.jpg"); !ran) {
    return ran;
  }
  // The frame is on disk now; the grey check and the upload need only the file, so the source is
  // let go before them instead of being held through a slow upload.
  source->Release();
  return StoreThumbnail(ctx, target, *dir);
}

// Runs ffmpeg for one frame and keeps the job's failing state in step with the result. On failure
// or a stop it removes the output, so no partial picture is left for a later step.
Status ThumbnailService::ScaleInto(const Ctx& ctx, const ThumbnailTarget& target, JobState& state,
                                   const FrameInput& input, const std::string& output) {
  auto ran = RunFrameFFmpeg(ctx, input, output, std::string(kThumbnailFilter), deps_.FFmpegLimit);
  if (ran) {
    // A frame was obtained, which ends the failing spell even if the picture is later refused or
    // cannot be uploaded. The next capture failure then counts as a new spell.
    state.capture_failing = false;
    return Ok();
  }
  if (ctx.Done()) {
    std::remove(output.c_str());
    return ran;
  }
  if (Is(ran.error(), ErrFrameCaptureTimedOut)) {
    LogCaptureFailure(target, state,
                      fmt::format("Thumbnail capture timed out for {} after {} seconds", CameraLabel(target),
                                  std::chrono::duration_cast<std::chrono::seconds>(deps_.FFmpegLimit).count()));
  } else {
    LogCaptureFailure(target, state,
                      fmt::format("Failed to capture thumbnail for {}: {}", CameraLabel(target),
                                  RedactSnapshotLog(ran.error().Message(), target)));
  }
  std::remove(output.c_str());
  return ran;
}

void ThumbnailService::LogCaptureFailure(const ThumbnailTarget& target, JobState& state, const std::string& text) {
  // An unreachable camera fails the same way at every attempt of every
  // cycle; the stream supervisor reports it as well. Once per failing spell
  // is enough, then a line with the count once per period.
  if (!state.capture_failing) {
    state.capture_failing = true;
    ++state.failures;
  }
  // The spell's number is part of the key, so a new spell is not held back by the previous one.
  // The first spell notes "device/channel/1"; after a good capture the next failure raises the
  // count and notes "device/channel/2", which the limiter has not seen from this job and lets
  // through at once.
  const auto repeat =
      failures_.Note(fmt::format("{}/{}/{}", target.DeviceID, target.ChannelID, state.failures), clock_.Monotonic());
  state.failure_written = repeat.emit;
  if (repeat.emit) {
    logger::Warning(kTag, "{}{}", text, RepeatLimiter::Suffix(repeat.held_back, failures_.Period()));
  } else {
    logger::Debug(kTag, "{}", text);
  }
}

Status ThumbnailService::StoreThumbnail(const Ctx& ctx, const ThumbnailTarget& target, const std::string& dir) {
  const std::string tmp = dir + "/latest.tmp.jpg";
  const std::string latest = dir + "/latest.jpg";
  auto gray = IsGrayFrame(tmp);
  // A picture that cannot be checked is treated like a grey one. Only the temporary file is
  // removed, so the last good latest.jpg stays available, and the plain error makes Step capture
  // again instead of uploading.
  if (!gray || *gray) {
    if (!gray) {
      logger::Warning(kTag, "Rejected thumbnail for {}: {}", CameraLabel(target), gray.error());
    } else {
      logger::Warning(kTag, "Rejected thumbnail for {}: the frame is uniform gray", CameraLabel(target));
    }
    std::remove(tmp.c_str());
    return Unexpected(Error("thumbnail rejected"));
  }
  // Both names are in the same directory, so the rename replaces the old picture in one step: a
  // reader of latest.jpg finds the old or the new one, never a half-written file.
  if (std::rename(tmp.c_str(), latest.c_str()) != 0) {
    const Error err(fmt::format("rename {} {}: {}", tmp, latest, std::strerror(errno)));
    logger::Error(kTag, "Failed to rename thumbnail for {}: {}", CameraLabel(target), err);
    std::remove(tmp.c_str());
    return Unexpected(Wrap(err, "rename thumbnail"));
  }
  logger::Info(kTag, "Captured thumbnail for {}: {}", CameraLabel(target), latest);
  return UploadThumbnail(ctx, target, latest);
}

// Called after a fresh capture and directly from Step for a stored picture; the second way takes
// no capture slot. Each call asks for a new upload URL and keeps none for later.
Status ThumbnailService::UploadThumbnail(const Ctx& ctx, const ThumbnailTarget& target, const std::string& latest) {
  // Without an upload client the stored picture completes the cycle, so this counts as success and
  // causes no retries.
  if (deps_.Uploads == nullptr) return Ok();
  auto url = deps_.Uploads->GetUploadURL(ctx, target.DeviceID, target.ChannelID, "thumbnail.jpg");
  if (!url) {
    // Without a signed-in account there is nowhere to send it: the local
    // picture is all there is, and trying again changes nothing.
    if (Is(url.error(), clients::ErrUnauthorized)) {
      logger::Debug(kTag, "Thumbnail for {} kept locally: not signed in to the cloud", CameraLabel(target));
      return Ok();
    }
    logger::Error(kTag, "Failed to get upload URL for {}: {}", CameraLabel(target),
                  logger::Redact(url.error().Message()));
    // The cause is only in the log. Callers get this one kind for either upload failure, and rely
    // on it to tell a stored picture from a failed capture.
    return Unexpected(ErrThumbnailNotUploaded);
  }
  if (auto sent = deps_.Uploads->UploadToURL(ctx, *url, latest); !sent) {
    logger::Error(kTag, "Failed to upload thumbnail for {}: {}", CameraLabel(target),
                  logger::Redact(sent.error().Message()));
    return Unexpected(ErrThumbnailNotUploaded);
  }
  logger::Info(kTag, "Uploaded thumbnail for {}: {}", CameraLabel(target), latest);
  return Ok();
}

// Returns the channel's directory and creates it when needed, so it can be called again at every
// attempt. No result means there is nowhere to store a picture, which the capture methods treat as
// a failed attempt.
std::optional<std::string> ThumbnailService::ThumbnailDir(const ThumbnailTarget& target) const {
  if (deps_.Files == nullptr) return std::nullopt;
  auto device_dir = deps_.Files->GetSnapshotsPath(target.DeviceID);
  if (!device_dir) {
    logger::Error(kTag, "Failed to get thumbnail directory for device {}: {}", target.DeviceID, device_dir.error());
    return std::nullopt;
  }
  std::string dir = *device_dir + "/" + target.ChannelID;
  // Creates the last level only, so the device directory must exist by now. An existing channel
  // directory is the normal case after the first capture and is no error.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    logger::Error(kTag, "Failed to create channel directory {}: {}", dir, std::strerror(errno));
    return std::nullopt;
  }
  return dir;
}

void ThumbnailService::RemoveLocalThumbnail(const ThumbnailTarget& target) const {
  if (deps_.Files == nullptr) return;
  // The path is built here and not taken from ThumbnailDir, which would create the directory just
  // to have it deleted.
  auto device_dir = deps_.Files->GetSnapshotsPath(target.DeviceID);
  if (!device_dir) {
    logger::Warning(kTag, "Failed to resolve thumbnail directory for device {}: {}", target.DeviceID,
                    device_dir.error());
    return;
  }
  const std::string dir = *device_dir + "/" + target.ChannelID;
  std::error_code ec;
  // With an error code this reports failures without throwing, and a directory that was never
  // created is not an error. Everything in it goes, including temporary files.
  std::filesystem::remove_all(dir, ec);
  if (ec) logger::Warning(kTag, "Failed to remove thumbnail directory {}: {}", dir, ec.message());
}

}  // namespace brisol::services
