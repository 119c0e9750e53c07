/*
 * Captures a still from each eligible hub channel at its own interval and hands it to a workflow
 * for analysis. The watcher calls Reconcile, which derives the wanted targets from the current hub
 * and lets the job set start and end jobs to match. Each job then repeats Step: look for the
 * ingest, capture a frame, upload it, and return the delay to the next round. A capture tries the
 * camera's snapshot endpoint first and falls back to the stream; both pass through the same FFmpeg
 * filter.
 */
#include "services/stills/snapshot_analysis_service.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "base/encoding.h"
#include "base/gotext.h"
#include "logger/logger.h"
#include "logger/stream_names.h"
#include "services/hub/hub_service.h"
#include "services/uploads/workflow_asset_service.h"

namespace brisol::services {

namespace {

constexpr std::string_view kTag = "snapshot_analysis";

Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Unexpected(Errorf("open {}: {}", path, std::strerror(errno)));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Unexpected(Errorf("read {}: {}", path, std::strerror(errno)));
  return bytes;
}

// A fresh folder in the temporary directory, removed with its files when
// the guard goes.
struct TempFolder {
  // Stays empty until the folder exists, so after a failed mkdtemp the destructor removes nothing.
  std::string path;
  ~TempFolder() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

Status MakeTempFolder(TempFolder& folder) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/brisol-snapshot-XXXXXX";
  // mkdtemp replaces the six X's in place, so the pattern has to be a writable string and holds
  // the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return Unexpected(Errorf("mkdtemp: {}", std::strerror(errno)));
  folder.path = pattern;
  return Ok();
}

}  // namespace

// Builds the JSON by hand in a fixed key order, with both values escaped. The time is cut to whole
// seconds, not rounded: 12.9 s becomes 12.
std::string SnapshotMetadata(const std::string& hub_channel_id, std::chrono::system_clock::time_point captured_at) {
  std::string out = "{\"cameraId\":";
  AppendJSONString(out, hub_channel_id);
  out += ",\"source\":\"snapshot\",\"capturedAt\":";
  AppendJSONString(out, FormatRFC3339UTC(std::chrono::floor<std::chrono::seconds>(captured_at)));
  out += "}";
  return out;
}

// No first_delay hook is given, so a new job's first step is queued at once and not after an
// interval. The job key is the hub channel's ID.
SnapshotAnalysisService::SnapshotAnalysisService(SnapshotAnalysisDeps deps)
    : deps_(std::move(deps)),
      clock_(deps_.TimerClock != nullptr ? *deps_.TimerClock : RealClock()),
      semaphore_(deps_.MaxConcurrentCaptures),
      // As many threads as captures may run: a step never waits for a slot.
      jobs_(clock_, "snapshot-job", static_cast<size_t>(std::max(1, deps_.MaxConcurrentCaptures)),
            {.step = [this](const Ctx& ctx, const SnapshotAnalysisTarget& target,
                            JobState& state) { return Step(ctx, target, state); },
             .started =
                 [](const std::string& key, const SnapshotAnalysisTarget& target) {
                   // Runs under the jobs' lock, so it must not call back into `jobs_`.
                   logger::Info(kTag, "Started snapshot analysis of channel {} every {} with workflow {}",
                                logger::StreamLabel{key}, FormatDuration(target.Interval), target.WorkflowID);
                 },
             .stopped =
                 [](const std::string& key, const SnapshotAnalysisTarget&, bool) {
                   // Called from Apply only: jobs ended by StopAll leave no such line.
                   logger::Info(kTag, "Stopped snapshot analysis of channel {}", logger::StreamLabel{key});
                 }}),
      watcher_({.Changes = deps_.Changes,
                .TimerClock = &clock_,
                .Tag = std::string(kTag),
                .Jobs = "snapshot analysis jobs",
                .Service = "snapshot analysis service",
                .ThreadName = "snapshot-watch"},
               [this](const Ctx& loop) { return Reconcile(loop); }) {}

Status SnapshotAnalysisService::Start(const Ctx& ctx) { return watcher_.Start(ctx); }

// The watcher goes first, so that no reconcile is still applying targets when the jobs are ended.
// The service cannot be started again, since the watcher refuses a second Start.
void SnapshotAnalysisService::Stop() {
  watcher_.Stop();
  jobs_.StopAll();
}

int SnapshotAnalysisService::Reconciles() const {
  MutexLock lock(mu_);
  return reconciles_;
}

// A failed read returns before Apply, so the running jobs carry on with their old targets. A
// successful read without a hub leaves `wanted` empty, which ends every job. The counter goes up
// first and so includes failed attempts.
Status SnapshotAnalysisService::Reconcile(const Ctx& loop) {
  {
    MutexLock lock(mu_);
    ++reconciles_;
  }
  auto hub = deps_.Hubs->GetCurrentHub(loop);
  if (!hub) return Unexpected(Wrap(hub.error(), "reading this hub's channels"));
  std::map<std::string, SnapshotAnalysisTarget> wanted;
  if (*hub) {
    TellCameraNames(**hub);
    for (const models::HubChannel& hc : (*hub)->HubChannels) {
      // A channel skipped here or below is missing from `wanted`, so Apply also ends a job that
      // already runs for it.
      if (hc.Deleted || !hc.Channel || hc.Channel->Deleted || !hc.Channel->Device || hc.Channel->Device->Deleted ||
          !hc.SnapshotAnalysisEnabled || hc.ExternalWorkflowId.empty()) {
        continue;
      }
      if (hc.SnapshotIntervalSeconds <= 0) {
        logger::Debug(kTag, "Hub channel {} has no valid snapshot interval, no snapshot analysis", hc.ID);
        continue;
      }
      auto camera = ThumbnailTargetFor(hc);
      if (!camera) {
        logger::Debug(kTag, "Hub channel {} has no usable stream URL, no snapshot analysis", hc.ID);
        continue;
      }
      wanted[hc.ID] = SnapshotAnalysisTarget{.camera = std::move(*camera),
                                             .WorkflowID = hc.ExternalWorkflowId,
                                             .Interval = std::chrono::seconds(hc.SnapshotIntervalSeconds)};
    }
  }
  jobs_.Apply(loop, wanted);
  return Ok();
}

std::optional<Clock::Duration> SnapshotAnalysisService::Step(const Ctx& ctx, const SnapshotAnalysisTarget& target,
                                                             JobState& state) {
  if (ctx.Done()) return std::nullopt;
  // A returned delay ends this step without a capture, and the job waits on a timer instead of
  // holding a worker.
  if (auto later = LookForIngest(state.relay, kTag, deps_.Ingest, deps_.IngestPollInterval, deps_.IngestWaitLimit,
                                 target.camera, clock_)) {
    return later;
  }
  auto cycle = RunCycle(ctx, state.capture, target);
  // A cycle cut short by a stop is neither counted nor logged as a failure.
  if (ctx.Done()) return std::nullopt;
  state.failures = cycle ? 0 : state.failures + 1;
  // Logs failures 1, 10, 20 and so on in a row, and stays quiet for those between. After a success
  // the count is 0, so the error is read only when there is one.
  if (state.failures == 1 || (state.failures > 0 && state.failures % 10 == 0)) {
    logger::Warning(kTag, "Snapshot analysis of channel {} failed ({} in a row), skipping the cycle: {}",
                    logger::StreamLabel{target.camera.HubChannelID}, state.failures,
                    RedactSnapshotLog(cycle.error().Message(), target.camera));
  }
  // The next cycle an interval after this one ended; a failed one is not
  // tried again sooner.
  return Clock::Duration(target.Interval);
}

Status SnapshotAnalysisService::RunCycle(const Ctx& ctx, SnapshotJobState& state,
                                         const SnapshotAnalysisTarget& target) {
  // Taken before the wait for a slot and the capture, so capturedAt is the start of the cycle and
  // not the moment of the frame.
  const auto began = clock_.Now();
  auto frame = CaptureFrame(ctx, target.camera, state);
  if (!frame) return Unexpected(Wrap(frame.error(), "capture snapshot"));
  logger::Info(kTag, "Captured snapshot of channel {} from the {}, analysing it",
               logger::StreamLabel{target.camera.HubChannelID}, frame->source);
  const std::string metadata = SnapshotMetadata(target.camera.HubChannelID, began);
  std::istringstream content(frame->jpeg);
  auto analysed = deps_.Analyzer->AnalyzeUpload(ctx, target.WorkflowID, "snapshot.jpg", "image/jpeg", metadata, content,
                                                static_cast<int64_t>(frame->jpeg.size()));
  if (!analysed) return Unexpected(Wrap(analysed.error(), "analyse snapshot"));
  return Ok();
}

Result<CapturedFrame> SnapshotAnalysisService::CaptureFrame(const Ctx& ctx, const ThumbnailTarget& camera,
                                                            SnapshotJobState& state) {
  // The slot covers the capture only, not the upload that follows in RunCycle. The folder is
  // declared after the slot and so is removed before the slot is given up; the picture is returned
  // as bytes because its file goes with the folder.
  if (!semaphore_.Acquire(ctx)) return Unexpected(ctx.Err());
  SemaphoreSlot slot(semaphore_);
  TempFolder folder;
  if (auto made = MakeTempFolder(folder); !made) return Unexpected(Wrap(made.error(), "create snapshot directory"));
  const std::string picture = folder.path + "/snapshot.jpg";

  if (!camera.SnapshotURL.empty() && !state.snapshot_off) {
    auto scaled = ScaledSnapshot(ctx, folder.path, picture, camera);
    if (scaled) return CapturedFrame{std::move(*scaled), "camera's snapshot endpoint"};
    // Without this check a stop during the fetch would be logged as a failed snapshot and the
    // stream would be tried.
    if (ctx.Done()) return Unexpected(ctx.Err());
    if (Is(scaled.error(), ErrSnapshotRejected)) {
      // Lasts as long as the job's state. A changed target gets a new job with fresh state, which
      // tries the endpoint again; other failures leave the flag alone, so the next cycle retries.
      state.snapshot_off = true;
      logger::Warning(kTag, "{}",
                      RedactSnapshotLog(fmt::format("Snapshot endpoint of hub channel {} rejected the camera "
                                                    "credentials, using the stream until the camera changes: {}",
                                                    camera.HubChannelID, scaled.error().Message()),
                                        camera));
    } else {
      logger::Debug(kTag, "{}",
                    RedactSnapshotLog(fmt::format("Snapshot of hub channel {} failed, capturing from the stream: {}",
                                                  camera.HubChannelID, scaled.error().Message()),
                                      camera));
    }
  }
  auto source = OpenCaptureSource(ctx, deps_.Ingest, camera);
  if (!source) return Unexpected(Wrap(source.error(), "capture from the camera"));
  const std::string_view kind = source->kind;
  if (auto ran = RunFrameFFmpeg(ctx, source->Input(), picture, std::string(kSnapshotAnalysisFilter), deps_.FFmpegLimit);
      !ran) {
    return Unexpected(Wrapf(ran.error(), "capture from the {}", kind));
  }
  source->Release();
  auto bytes = ReadWholeFile(picture);
  if (!bytes) return Unexpected(Wrap(bytes.error(), "read captured frame"));
  return CapturedFrame{std::move(*bytes), std::string(kind)};
}

// Fetches the camera's JPEG into `dir` and lets FFmpeg write the filtered result to `picture`. The
// two file names differ, so FFmpeg never writes over its own input. On failure the caller may
// still capture from the stream into the same `picture`.
Result<std::string> SnapshotAnalysisService::ScaledSnapshot(const Ctx& ctx, const std::string& dir,
                                                            const std::string& picture, const ThumbnailTarget& camera) {
  auto jpeg = FetchSnapshot(ctx, deps_.Snapshots, camera.SnapshotURL, camera.Username, camera.Password,
                            SnapshotBasicHost(camera));
  if (!jpeg) return Unexpected(jpeg.error());
  const std::string source = dir + "/source.jpg";
  if (auto written = WritePictureFile(source, *jpeg, 0600); !written)
    return Unexpected(Wrap(written.error(), "write snapshot"));
  if (auto ran =
          RunFrameFFmpeg(ctx, {.File = source}, picture, std::string(kSnapshotAnalysisFilter), deps_.FFmpegLimit);
      !ran) {
    return Unexpected(Wrap(ran.error(), "scale snapshot"));
  }
  auto bytes = ReadWholeFile(picture);
  if (!bytes) return Unexpected(Wrap(bytes.error(), "read scaled snapshot"));
  return bytes;
}

}  // namespace brisol::services
