/*
 * Serves reads and saves of the pipeline settings: three hub-wide groups (frame capture, frame
 * processing, event recording) and, per hub channel, the overrides, motion settings and mask
 * zones. A hub-wide save passes through Bind, CheckRanges and StoreRow, then Restart hands the
 * service restart to the task runner. A channel save writes its row through the repository and
 * then has ApplyInBackground apply that one channel. Helpers that return false or none have
 * already answered the request, so the caller must return without answering again. Numbers are
 * range-checked before they are narrowed to int.
 */
#include "api/controllers/pipeline_config.h"

#include <sys/stat.h>

#include <chrono>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/dtos/dtos.h"
#include "api/respond.h"
#include "base/uuid.h"
#include "frameprocessing/frame_processing_service.h"
#include "logger/logger.h"
#include "models/field_checks.h"
#include "models/settings.h"
#include "repositories/hub_channels_repository.h"
#include "repositories/hub_profiles_repository.h"
#include "repositories/settings_repositories.h"
#include "services/hub/config_services.h"
#include "services/hub/edited_revision.h"
#include "services/hub/hub_channel_services.h"
#include "utils/file_manager.h"

namespace brisol::controllers {

namespace {

constexpr std::string_view kCaptureTag = "frame_capture_config_controller";
constexpr std::string_view kProcessingTag = "frame_processing_config_controller";
constexpr std::string_view kEventsTag = "event_recording_config_controller";
constexpr std::string_view kChannelTag = "hub_channel_config_controller";
// Cells per side of the mask grid. Stored zones are counted in these cells, so another value would
// change what the masks already stored cover.
constexpr int kGrid = 16;

// One number to check; both bounds are allowed values. The message must begin with the member's
// name followed by a space, because FieldOf takes the name of the refused field from it.
struct Range {
  int64_t value;
  int64_t min;
  int64_t max;
  std::string_view message;
};

// The member a range message is about: its first word with a small
// initial ("MaxSegments must be ..." is about "maxSegments").
std::string FieldOf(std::string_view message) {
  // Without a space, find returns npos and the whole message becomes the field.
  std::string field(message.substr(0, message.find(' ')));
  if (!field.empty() && field[0] >= 'A' && field[0] <= 'Z') field[0] = static_cast<char>(field[0] - 'A' + 'a');
  return field;
}

// The first range that fails, answered 400 VALIDATION_ERROR naming its
// member; false then.
bool CheckRanges(api::Context& c, std::initializer_list<Range> ranges) {
  // The ranges are tried in the order listed and the first failure ends the check, so a request
  // with two bad numbers hears of the earlier one only.
  for (const auto& r : ranges) {
    if (r.value < r.min || r.value > r.max) {
      api::RespondErrorDTO(c, 400, "VALIDATION_ERROR", r.message, FieldOf(r.message), "range",
                           {{"min", std::to_string(r.min)}, {"max", std::to_string(r.max)}});
      return false;
    }
  }
  return true;
}

// Decodes the body into `out`. On a refused body the decoder's error is answered and `out` keeps
// what it had.
template <typename T>
bool Bind(api::Context& c, T& out) {
  auto body = dtos::Decode<T>(c.Body());
  if (!body) {
    api::RespondRefusedDTO(c, "INVALID_REQUEST", body.error());
    return false;
  }
  out = std::move(*body);
  return true;
}

// Reads the stored row, lets `apply` copy the request onto it and stores
// it. What `apply` returned (whether anything changed), or none once a
// failure was answered.
template <typename Service, typename Apply>
std::optional<bool> StoreRow(api::Context& c, Service* service, std::string_view tag, std::string_view failure,
                             Apply apply) {
  // The stored row is the starting point, so whatever `apply` does not set is written back as it
  // was read.
  auto row = service->GetModelConfig(c.RequestCtx());
  if (!row) {
    logger::Error(tag, "Failed to get model config: {}", row.error().Message());
    api::RespondErrorDTO(c, 500, "CONFIG_ERROR", "Failed to get current configuration");
    return std::nullopt;
  }
  const bool changed = apply(*row);
  // The row is written even when `apply` reports no change; its result only tells the caller
  // whether a restart is due.
  if (auto s = service->UpdateConfig(c.RequestCtx(), *row); !s) {
    logger::Error(tag, "Failed to update config: {}", s.error().Message());
    api::RespondErrorDTO(c, 500, "UPDATE_ERROR", failure);
    return std::nullopt;
  }
  return changed;
}

// Hands the restart to the task runner; without a restart function nothing happens. A failed
// restart is only logged, so the caller cannot learn of it and its answer speaks for the stored
// settings alone.
void Restart(const TaskRunner& run, const RestartFunc& restart, std::string_view tag, std::string_view what) {
  if (!restart) return;
  // `restart` is copied into the task, but `tag` and `what` are views: the text behind them must
  // outlive the task, as the literals and constants passed here do.
  run([restart, tag, what] {
    logger::Debug(tag, "Triggering service restart for {} config changes", what);
    if (auto s = restart(); !s) {
      logger::Error(tag, "Failed to restart services: {}", s.error().Message());
    } else {
      logger::Debug(tag, "Services restarted successfully");
    }
  });
}

// Drops the fraction: 1500 ms gives 1.
int64_t Secs(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// The values are matched by position, so their order must follow the members of the DTO; swapping
// two of these numbers would still compile.
dtos::FrameCaptureConfigDTO CaptureDTO(const services::RuntimeFrameCaptureConfig& r) {
  return {r.MaxConcurrentStreams, r.CircularBufferSize, r.ChannelBufferSize, r.DefaultFrameRate, r.DefaultTargetWidth};
}
dtos::FrameProcessingConfigDTO ProcessingDTO(const services::RuntimeFrameProcessingConfig& r) {
  return {r.ChannelBufferSize, r.MaxProcessorsPerStream, r.EnablePerformanceMonitoring, r.UseGPU};
}
dtos::EventRecordingConfigDTO EventsDTO(const eventmanager::RuntimeEventRecordingConfig& r) {
  dtos::EventRecordingConfigDTO d;
  d.Enabled = r.Enabled;
  d.DeleteAfterUpload = r.DeleteAfterUpload;
  d.PreBufferDurationSeconds = Secs(r.PreBufferDuration);
  d.PostBufferDurationSeconds = Secs(r.PostBufferDuration);
  d.DebounceTimeoutSeconds = Secs(r.DebounceTimeout);
  d.MinClipDurationSeconds = Secs(r.MinClipDuration);
  d.MaxClipDurationSeconds = Secs(r.MaxClipDuration);
  d.OutputPath = r.OutputPath;
  d.SegmentDurationSeconds = Secs(r.SegmentDuration);
  d.MaxSegments = r.MaxSegments;
  return d;
}

}  // namespace

// ---------------------------------------------------------------- hub-wide

void FrameCaptureConfigController::GetConfig(api::Context& c) {
  // Reads show the service's runtime configuration, while UpdateConfig edits the stored row that
  // GetModelConfig returns.
  auto r = config_service_->GetConfig(c.RequestCtx());
  if (!r) return api::RespondErrorDTO(c, 500, "CONFIG_ERROR", "Failed to get frame capture configuration");
  c.RawJSON(200, dtos::Encode(CaptureDTO(*r)));
}

void FrameCaptureConfigController::UpdateConfig(api::Context& c) {
  dtos::FrameCaptureConfigDTO d;
  if (!Bind(c, d)) return;
  // This has to come before the casts below: the request's numbers are wider than int, and once in
  // range they fit without loss.
  if (!CheckRanges(c, {{d.MaxConcurrentStreams, 1, 50, "MaxConcurrentStreams must be between 1 and 50"},
                       {d.CircularBufferSize, 1, 100, "CircularBufferSize must be between 1 and 100"},
                       {d.ChannelBufferSize, 1, 1000, "ChannelBufferSize must be between 1 and 1000"},
                       {d.DefaultFrameRate, 1, 60, "DefaultFrameRate must be between 1 and 60"},
                       {d.DefaultTargetWidth, 1, 4096, "DefaultTargetWidth must be between 1 and 4096"}})) {
    return;
  }
  // The test is on the optional, not on the bool inside it: none means StoreRow has already
  // answered with a failure. The lambda returns true without comparing, so each stored save of
  // these settings asks for a restart.
  if (!StoreRow(c, config_service_, kCaptureTag, "Failed to update frame capture configuration",
                [&](models::FrameCaptureConfig& row) {
                  row.MaxConcurrentStreams = static_cast<int>(d.MaxConcurrentStreams);
                  row.CircularBufferSize = static_cast<int>(d.CircularBufferSize);
                  row.ChannelBufferSize = static_cast<int>(d.ChannelBufferSize);
                  row.DefaultFrameRate = static_cast<int>(d.DefaultFrameRate);
                  row.DefaultTargetWidth = static_cast<int>(d.DefaultTargetWidth);
                  return true;
                })) {
    return;
  }
  // Reached only once the row is stored, so a refused or failed save never asks for a restart.
  Restart(run_, restart_, kCaptureTag, "frame capture");
  c.JSON(200, nlohmann::json{{"message", "Frame capture configuration updated successfully"}});
}

void FrameProcessingConfigController::GetConfig(api::Context& c) {
  auto r = config_service_->GetConfig(c.RequestCtx());
  if (!r) return api::RespondErrorDTO(c, 500, "CONFIG_ERROR", "Failed to get frame processing configuration");
  c.RawJSON(200, dtos::Encode(ProcessingDTO(*r)));
}

void FrameProcessingConfigController::UpdateConfig(api::Context& c) {
  dtos::FrameProcessingConfigDTO d;
  if (!Bind(c, d)) return;
  if (!CheckRanges(c, {{d.ChannelBufferSize, 1, 100, "ChannelBufferSize must be between 1 and 100"},
                       {d.MaxProcessorsPerStream, 1, 10, "MaxProcessorsPerStream must be between 1 and 10"}})) {
    return;
  }
  // As with frame capture, an empty result means the failure is already answered, and a stored
  // save always asks for a restart.
  if (!StoreRow(c, config_service_, kProcessingTag, "Failed to update frame processing configuration",
                [&](models::FrameProcessingConfig& row) {
                  row.ChannelBufferSize = static_cast<int>(d.ChannelBufferSize);
                  row.MaxProcessorsPerStream = static_cast<int>(d.MaxProcessorsPerStream);
                  row.EnablePerformanceMonitoring = d.EnablePerformanceMonitoring;
                  row.UseGPU = d.UseGPU;
                  return true;
                })) {
    return;
  }
  Restart(run_, restart_, kProcessingTag, "frame processing");
  c.JSON(200, nlohmann::json{{"message", "Frame processing configuration updated successfully"}});
}

void EventRecordingConfigController::GetConfig(api::Context& c) {
  auto r = config_service_->GetConfig(c.RequestCtx());
  if (!r) return api::RespondErrorDTO(c, 500, "CONFIG_ERROR", "Failed to get event recording configuration");
  c.RawJSON(200, dtos::Encode(EventsDTO(*r)));
}

void EventRecordingConfigController::UpdateConfig(api::Context& c) {
  dtos::EventRecordingConfigDTO d;
  if (!Bind(c, d)) return;
  // Both buffers may be 0, which the other durations may not. The clip limits meet at 60 (the
  // minimum is at most 60, the maximum at least 60), so a minimum above the maximum cannot pass
  // and needs no check of its own.
  if (!CheckRanges(c, {{d.PreBufferDurationSeconds, 0, 60, "PreBufferDurationSeconds must be between 0 and 60"},
                       {d.PostBufferDurationSeconds, 0, 60, "PostBufferDurationSeconds must be between 0 and 60"},
                       {d.DebounceTimeoutSeconds, 1, 300, "DebounceTimeoutSeconds must be between 1 and 300"},
                       {d.MinClipDurationSeconds, 1, 60, "MinClipDurationSeconds must be between 1 and 60"},
                       {d.MaxClipDurationSeconds, 60, 3600, "MaxClipDurationSeconds must be between 60 and 3600"},
                       {d.SegmentDurationSeconds, 1, 30, "SegmentDurationSeconds must be between 1 and 30"},
                       {d.MaxSegments, 1, 20, "MaxSegments must be between 1 and 20"}})) {
    return;
  }
  // A rebuild empties the clip folders: a save that changes nothing (a
  // client writing the settings back whole) must not start one.
  auto changed = StoreRow(c, config_service_, kEventsTag, "Failed to update event recording configuration",
                          [&](models::EventRecordingConfig& row) {
                            // Kept to compare with after the copy. OutputPath, which EventsDTO
                            // reports, is not taken from the request, so this save leaves it
                            // alone.
                            const models::EventRecordingConfig before = row;
                            row.Enabled = d.Enabled;
                            row.DeleteAfterUpload = d.DeleteAfterUpload;
                            row.PreBufferDurationSeconds = static_cast<int>(d.PreBufferDurationSeconds);
                            row.PostBufferDurationSeconds = static_cast<int>(d.PostBufferDurationSeconds);
                            row.DebounceTimeoutSeconds = static_cast<int>(d.DebounceTimeoutSeconds);
                            row.MinClipDurationSeconds = static_cast<int>(d.MinClipDurationSeconds);
                            row.MaxClipDurationSeconds = static_cast<int>(d.MaxClipDurationSeconds);
                            row.SegmentDurationSeconds = static_cast<int>(d.SegmentDurationSeconds);
                            row.MaxSegments = static_cast<int>(d.MaxSegments);
                            // Covers each field assigned above. A field added to the copy must be
                            // added here too, or a save that changes only that field would be
                            // stored without the restart that puts it to use.
                            return before.Enabled != row.Enabled || before.DeleteAfterUpload != row.DeleteAfterUpload ||
                                   before.PreBufferDurationSeconds != row.PreBufferDurationSeconds ||
                                   before.PostBufferDurationSeconds != row.PostBufferDurationSeconds ||
                                   before.DebounceTimeoutSeconds != row.DebounceTimeoutSeconds ||
                                   before.MinClipDurationSeconds != row.MinClipDurationSeconds ||
                                   before.MaxClipDurationSeconds != row.MaxClipDurationSeconds ||
                                   before.SegmentDurationSeconds != row.SegmentDurationSeconds ||
                                   before.MaxSegments != row.MaxSegments;
                          });
  // Three outcomes: none was already answered with an error; false is a stored save with equal
  // values, answered 200 without a restart; true is answered 200 with one. Saving MaxSegments 5
  // over a stored 5, all else equal, gives false.
  if (!changed) return;
  if (*changed) Restart(run_, restart_, kEventsTag, "event recording");
  c.JSON(200, nlohmann::json{{"message", "Event recording configuration updated successfully"}});
}

void HandleGetAllConfigs(api::Context& c, services::FrameCaptureConfigServiceInterface* capture,
                         services::FrameProcessingConfigServiceInterface* processing,
                         services::EventRecordingConfigServiceInterface* events) {
  // The ordered kind keeps the members in the order they are added below; plain nlohmann::json
  // would sort them by key.
  nlohmann::ordered_json out;
  // A service that is null and a read that fails end the same way: that section is null, while the
  // others are still filled and the answer stays 200.
  auto e = events ? events->GetConfig(c.RequestCtx()) : Unexpected(Error("no service"));
  out["eventRecording"] = e ? dtos::ToJSON(EventsDTO(*e)) : nlohmann::ordered_json(nullptr);
  auto fc = capture ? capture->GetConfig(c.RequestCtx()) : Unexpected(Error("no service"));
  out["frameCapture"] = fc ? dtos::ToJSON(CaptureDTO(*fc)) : nlohmann::ordered_json(nullptr);
  auto fp = processing ? processing->GetConfig(c.RequestCtx()) : Unexpected(Error("no service"));
  out["frameProcessing"] = fp ? dtos::ToJSON(ProcessingDTO(*fp)) : nlohmann::ordered_json(nullptr);
  c.JSON(200, out);
}

// ---------------------------------------------------------------- per channel

namespace {

// Joins two records: the motion switch lives on the hub channel, everything else on its config
// row. An unset frame rate or width stays unset in the DTO, which tells the client that the
// channel has no override of its own.
dtos::HubChannelConfigDTO ChannelDTO(const models::HubChannel& hc, const models::HubChannelConfig& row) {
  dtos::HubChannelConfigDTO d;
  d.HubChannelID = hc.ID;
  if (row.FrameRate) d.FrameCapture.FrameRate = *row.FrameRate;
  if (row.TargetWidth) d.FrameCapture.TargetWidth = *row.TargetWidth;
  d.MotionDetection.Enabled = hc.IsMotionDetectionEnabled;
  d.MotionDetection.MaxProcessingTimeMs = row.MaxProcessingTimeMs;
  d.MotionDetection.FrameSkipCount = row.FrameSkipCount;
  d.MotionDetection.History = row.History;
  d.MotionDetection.VarThreshold = row.VarThreshold;
  return d;
}

// The path id, and the hub channel it names; false once answered.
bool LoadChannel(api::Context& c, repositories::HubChannelsRepository* repo, models::HubChannel& out) {
  const std::string& id = c.Param("hubChannelId");
  if (id.empty()) {
    api::RespondErrorDTO(c, 400, "MISSING_ID", "Hub channel ID is required");
    return false;
  }
  auto hc = repo->GetByID(c.RequestCtx(), id);
  if (!hc) {
    api::RespondErrorDTO(c, 404, "NOT_FOUND", "Hub channel not found");
    return false;
  }
  // `out` is written on success only.
  out = std::move(*hc);
  return true;
}

// Answers 400 naming the first field out of its range; false then.
bool CheckRanges(api::Context& c, const dtos::HubChannelConfigDTO& d) {
  const auto& fc = d.FrameCapture;
  const auto& md = d.MotionDetection;
  // Each number must be one the pipeline runs with. 0 is none of them: a
  // stored 0 would read back as the default, so the save would have stored
  // nothing while saying it did. An absent capture override is the hub-wide
  // value.
  struct Check {
    std::optional<double> value;  // none: nothing to check
    int min, max;
    std::string_view field;
    std::string_view message;
  };
  // Turns optional numbers into the optional double the table holds, so that integer and
  // fractional settings share one check. An unset one becomes none and is skipped by the loop.
  auto number = [](const auto& v) -> std::optional<double> {
    if (!v) return std::nullopt;
    return static_cast<double>(*v);
  };
  const Check checks[] = {
      {number(fc.FrameRate), 1, 60, "frameCapture.frameRate", "FrameRate must be between 1 and 60"},
      {number(fc.TargetWidth), 1, 4096, "frameCapture.targetWidth", "TargetWidth must be between 1 and 4096"},
      {static_cast<double>(md.MaxProcessingTimeMs), 1, 5000, "motionDetection.maxProcessingTimeMs",
       "MaxProcessingTimeMs must be between 1 and 5000"},
      {static_cast<double>(md.FrameSkipCount), 0, 10, "motionDetection.frameSkipCount",
       "FrameSkipCount must be between 0 and 10"},
      {static_cast<double>(md.History), 50, 1000, "motionDetection.history", "History must be between 50 and 1000"},
      {md.VarThreshold, 1, 100, "motionDetection.varThreshold", "VarThreshold must be between 1 and 100"},
  };
  for (const auto& ch : checks) {
    // Written as "not inside" rather than "below or above" so that NaN, for which both comparisons
    // are false, is refused too.
    if (ch.value && !(*ch.value >= ch.min && *ch.value <= ch.max)) {
      api::RespondErrorDTO(c, 400, "VALIDATION_ERROR", ch.message, ch.field, "range",
                           {{"min", std::to_string(ch.min)}, {"max", std::to_string(ch.max)}});
      return false;
    }
  }
  return true;
}

}  // namespace

// Called after the channel's row is stored. Does nothing without an Apply function; a failure is
// logged and does not reach the client.
void HubChannelConfigController::ApplyInBackground(const std::string& hub_channel_id) {
  if (!deps_.Apply) return;
  // The id and the function are captured by value, since the reference passed in may be gone by
  // the time the task runs.
  deps_.Run([apply = deps_.Apply, hub_channel_id] {
    if (auto s = apply(hub_channel_id); !s) {
      logger::Error(kChannelTag, "Failed to apply config of hub channel {}: {}", hub_channel_id, s.error().Message());
    }
  });
}

void HubChannelConfigController::GetAllConfigs(api::Context& c) {
  auto all = deps_.HubChannelRepo->GetAll(c.RequestCtx());
  if (!all) {
    logger::Error(kChannelTag, "Failed to get hub channels: {}", all.error().Message());
    return api::RespondErrorDTO(c, 500, "DATABASE_ERROR", "Failed to get hub channels");
  }
  std::vector<dtos::HubChannelConfigDTO> out;
  for (const auto& hc : *all) {
    auto row = deps_.HubChannelConfigRepo->GetOrCreate(c.RequestCtx(), hc.ID);
    if (!row) {
      logger::Error(kChannelTag, "Failed to get config for hub channel {}: {}", hc.ID, row.error().Message());
      // One unreadable row costs only its own entry; the other channels are still listed.
      continue;
    }
    out.push_back(ChannelDTO(hc, *row));
  }
  // With nothing to list the body is the JSON null, not an empty array. That covers both a hub
  // without channels and one where each row failed to be read.
  if (out.empty()) return c.RawJSON(200, "null");
  c.RawJSON(200, dtos::EncodeList(out));
}

void HubChannelConfigController::GetConfig(api::Context& c) {
  models::HubChannel hc;
  if (!LoadChannel(c, deps_.HubChannelRepo, hc)) return;
  auto row = deps_.HubChannelConfigRepo->GetOrCreate(c.RequestCtx(), hc.ID);
  if (!row) {
    logger::Error(kChannelTag, "Failed to get config: {}", row.error().Message());
    return api::RespondErrorDTO(c, 500, "CONFIG_ERROR", "Failed to get hub channel configuration");
  }
  c.RawJSON(200, dtos::Encode(ChannelDTO(hc, *row)));
}

void HubChannelConfigController::UpdateConfig(api::Context& c) {
  // The id, the body and its ranges are checked before anything is read from the store, so a bad
  // body is answered 400 even when the channel does not exist.
  const std::string id = c.Param("hubChannelId");
  if (id.empty()) return api::RespondErrorDTO(c, 400, "MISSING_ID", "Hub channel ID is required");
  dtos::HubChannelConfigDTO d;
  if (!Bind(c, d)) return;
  if (!CheckRanges(c, d)) return;
  const auto& fc = d.FrameCapture;
  const auto& md = d.MotionDetection;
  models::HubChannel hc;
  if (!LoadChannel(c, deps_.HubChannelRepo, hc)) return;
  // Read before the motion switch is saved, so that a failure here leaves the channel untouched as
  // well.
  auto row = deps_.HubChannelConfigRepo->GetOrCreate(c.RequestCtx(), hc.ID);
  if (!row) {
    logger::Error(kChannelTag, "Failed to get config: {}", row.error().Message());
    return api::RespondErrorDTO(c, 500, "CONFIG_ERROR", "Failed to get hub channel configuration");
  }
  // The switch alone is this save's: the hub channel is written as read,
  // and read again when someone else wrote it meanwhile.
  for (int read = 1; md.Enabled && *md.Enabled != hc.IsMotionDetectionEnabled; ++read) {
    models::HubChannel copy = hc;
    copy.IsMotionDetectionEnabled = *md.Enabled;
    copy.UpdatedAt = {};
    // Passes the revision that was read, against which the service reports ErrRecordChanged. A
    // missing service counts as a failed save, but only when the switch really has to change.
    auto saved = deps_.HubChannelService
                     ? deps_.HubChannelService->UpdateHubChannel(c.RequestCtx(), std::move(copy), hc.Revision)
                     : Unexpected(Error("no hub channel service"));
    // Conflicts on the first and second try lead to another read; one on the third falls through
    // to the 500 below, so a busy record cannot hold the request forever.
    if (!saved && Is(saved.error(), services::ErrRecordChanged) && read < 3) {
      if (!LoadChannel(c, deps_.HubChannelRepo, hc)) return;
      continue;
    }
    if (!saved) {
      logger::Error(kChannelTag, "Failed to update motion detection of hub channel {}: {}", id,
                    saved.error().Message());
      // Returning here leaves the config row unwritten: the switch is saved first, the row only
      // after it.
      return api::RespondErrorDTO(c, 500, "UPDATE_ERROR", "Failed to update motion detection");
    }
    break;
  }
  // An absent value hands the channel back to the hub-wide value.
  auto override_of = [](const std::optional<int64_t>& v) {
    return v ? std::optional<int>(static_cast<int>(*v)) : std::nullopt;
  };
  row->FrameRate = override_of(fc.FrameRate);
  row->TargetWidth = override_of(fc.TargetWidth);
  row->MaxProcessingTimeMs = md.MaxProcessingTimeMs;
  row->FrameSkipCount = static_cast<int>(md.FrameSkipCount);
  row->History = static_cast<int>(md.History);
  row->VarThreshold = md.VarThreshold;
  row->ModifiedAt = models::Timestamp::Now();
  if (auto s = deps_.HubChannelConfigRepo->Update(c.RequestCtx(), *row); !s) {
    logger::Error(kChannelTag, "Failed to update config: {}", s.error().Message());
    return api::RespondErrorDTO(c, 500, "UPDATE_ERROR", "Failed to update hub channel configuration");
  }
  // Only after the row is stored; the task gets just the channel's id, not the new values.
  ApplyInBackground(id);
  c.JSON(200, nlohmann::json{{"message", "Hub channel configuration updated successfully"}, {"hubChannelId", id}});
}

void HubChannelConfigController::ResetMotionDetection(api::Context& c) {
  models::HubChannel hc;
  if (!LoadChannel(c, deps_.HubChannelRepo, hc)) return;
  const std::string id = c.Param("hubChannelId");
  // The channel's pipelines run under "<hub channel id>/<profile id>", one
  // per hub profile.
  std::vector<std::string> streams;
  // The init-statement turns a missing repository into an error, so both cases share the warning
  // in the else branch, where `profiles` is still in scope.
  if (auto profiles = deps_.HubProfileRepo ? deps_.HubProfileRepo->GetByHubChannelID(c.RequestCtx(), hc.ID)
                                           : Unexpected(Error("no hub profile repository"));
      profiles) {
    for (const auto& hp : *profiles) streams.push_back(hc.ID + "/" + hp.ProfileID);
  } else {
    logger::Warning(kChannelTag, "Failed to read hub profiles of {}: {}", hc.ID, profiles.error().Message());
  }
  int64_t reset = 0;
  std::optional<Error> last;
  if (deps_.ResetMotion) {
    for (const auto& stream : streams) {
      auto s = deps_.ResetMotion(stream);
      if (s) {
        logger::Debug(kChannelTag, "Motion detection reset for stream: {}", stream);
        ++reset;
      } else if (!Is(s.error(), frameprocessing::kErrNoProcessors)) {
        logger::Warning(kChannelTag, "Failed to reset motion detection for stream {}: {}", stream, s.error().Message());
        // Each later failure replaces the earlier one; the log has them all, the answer names the
        // last.
        last = s.error();
      }
    }
  }
  // Fails only when no stream was reset and at least one gave a real error. With two streams, one
  // reset and one failing, the answer is 200 with streamsReset 1; with no processors on either it
  // is 200 with 0.
  if (reset > 0 || !last) {
    return c.JSON(200,
                  nlohmann::json{{"message", fmt::format("Motion detection reset successfully for {} streams", reset)},
                                 {"hubChannelId", id},
                                 {"streamsReset", reset}});
  }
  api::RespondErrorDTO(c, 500, "RESET_FAILED", fmt::format("Failed to reset motion detection: {}", last->Message()));
}

// Tells whether the latest snapshot of a channel is on disk; a missing file manager, id or base
// path all count as no snapshot.
bool HubChannelConfigController::SnapshotExists(const std::string& device_id, const std::string& channel_id) const {
  if (!deps_.Files || device_id.empty() || channel_id.empty()) return false;
  // The ids become parts of a file path, so only the UUID form is let through: an id holding a
  // slash or ".." never reaches stat.
  if (!IsUUID(device_id) || !IsUUID(channel_id)) return false;
  auto base = deps_.Files->GetBasePath("snapshots");
  if (!base) return false;
  struct stat st{};
  const std::string path = fmt::format("{}/{}/{}/latest.jpg", *base, device_id, channel_id);
  // A directory or other special file of that name does not count as a snapshot.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void HubChannelConfigController::GetMaskConfig(api::Context& c) {
  models::HubChannel hc;
  if (!LoadChannel(c, deps_.HubChannelRepo, hc)) return;
  const std::string id = c.Param("hubChannelId");
  auto row = deps_.HubChannelConfigRepo->GetOrCreate(c.RequestCtx(), id);
  if (!row) {
    logger::Error(kChannelTag, "Failed to get config: {}", row.error().Message());
    return api::RespondErrorDTO(c, 500, "CONFIG_ERROR", "Failed to get configuration");
  }
  dtos::MaskConfigDTO m;
  // The grid size is sent along so that a client can scale zones, which are in cells, to the
  // frame.
  m.GridWidth = kGrid;
  m.GridHeight = kGrid;
  if (auto profiles = deps_.HubProfileRepo ? deps_.HubProfileRepo->GetByHubChannelID(c.RequestCtx(), hc.ID)
                                           : Unexpected(Error("no hub profile repository"));
      profiles && !profiles->empty()) {
    // MainHubProfile works on the channel's own HubProfiles, so the profiles just read are put on
    // a copy. `main` points into that copy, which must therefore live as long as `main` is used.
    models::HubChannel with = hc;
    with.HubProfiles = *profiles;
    const models::HubProfile* main = with.MainHubProfile();
    // No main profile: the first one stands in. The list is known not to be empty here, which
    // front() requires.
    if (!main) main = &with.HubProfiles.front();
    const auto& p = main->Profile;
    // The stored size is used only when both sides are set and at least 1. If either is missing,
    // both come from the stream instead, so the two numbers never mix sources. With neither source
    // the DTO's initial values remain.
    if (p && p->Width && p->Height && *p->Width >= 1 && *p->Height >= 1) {
      m.FrameWidth = *p->Width;
      m.FrameHeight = *p->Height;
    } else if (deps_.StreamDimensions) {
      // The same "<hub channel id>/<profile id>" key that ResetMotionDetection uses.
      if (auto dims = deps_.StreamDimensions(id + "/" + main->ProfileID); dims) {
        m.FrameWidth = dims->first;
        m.FrameHeight = dims->second;
      }
    }
  }
  // Declared outside the try block, so zones read before a bad entry are kept when a later one
  // throws.
  std::vector<dtos::MaskZoneDTO> zones;
  if (!row->MotionDetectionMask.empty()) {
    try {
      auto j = nlohmann::json::parse(row->MotionDetectionMask);
      if (j.is_array()) {
        for (const auto& z : j) {
          // A missing key reads as 0, but an entry that is not an object, or a member that is not
          // a number, throws and ends the reading. The int64_t default also sets the type the
          // value is read as.
          zones.push_back({z.value("x", int64_t{0}), z.value("y", int64_t{0}), z.value("width", int64_t{0}),
                           z.value("height", int64_t{0})});
        }
      }
    } catch (const std::exception& e) {
      logger::Warning(kChannelTag, "Failed to parse mask zones: {}", e.what());
    }
  }
  m.Zones = std::move(zones);
  // The link is given only when the file exists, so a client is not sent to a picture that was
  // never taken. Its path below "/snapshots" mirrors the one SnapshotExists checks below the base
  // path.
  if (hc.Channel && SnapshotExists(hc.Channel->DeviceID, hc.ChannelID)) {
    m.SnapshotURL = fmt::format("/snapshots/{}/{}/latest.jpg", hc.Channel->DeviceID, hc.ChannelID);
  }
  c.RawJSON(200, dtos::Encode(m));
}

void HubChannelConfigController::SetMaskConfig(api::Context& c) {
  models::HubChannel hc;
  if (!LoadChannel(c, deps_.HubChannelRepo, hc)) return;
  const std::string id = c.Param("hubChannelId");
  dtos::SetMaskRequestDTO d;
  if (!Bind(c, d)) return;
  // The binding requires the list: only an explicit [] clears the zones.
  const auto zones = d.Zones.value_or(std::vector<dtos::MaskZoneDTO>{});
  // All zones are checked before the row is read or written, so one bad zone refuses the whole
  // list and the stored mask stays as it was.
  for (size_t i = 0; i < zones.size(); ++i) {
    const auto& z = zones[i];
    // The binding keeps x and y at 0 or more and the sizes at 1 or more, so
    // comparing a size with the room left never overflows as x + width would.
    if (z.X >= kGrid || z.Y >= kGrid || z.Width > kGrid - z.X || z.Height > kGrid - z.Y) {
      // `i` counts from 0, so the first zone of the list is reported as "Zone 0".
      return api::RespondErrorDTO(c, 400, "INVALID_ZONE",
                                  fmt::format("Zone {} exceeds {}x{} grid bounds", i, kGrid, kGrid));
    }
  }
  auto row = deps_.HubChannelConfigRepo->GetOrCreate(c.RequestCtx(), id);
  if (!row) {
    logger::Error(kChannelTag, "Failed to get config: {}", row.error().Message());
    return api::RespondErrorDTO(c, 500, "CONFIG_ERROR", "Failed to get configuration");
  }
  // Made an array explicitly: a default JSON value is null, and with no zones it would be dumped
  // as "null" instead of "[]".
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // These keys are the ones GetMaskConfig reads back; one renamed here alone would read as 0
  // there.
  for (const auto& z : zones) list.push_back({{"x", z.X}, {"y", z.Y}, {"width", z.Width}, {"height", z.Height}});
  // The new list replaces the stored mask as a whole; zones are not merged.
  row->MotionDetectionMask = list.dump();
  row->ModifiedAt = models::Timestamp::Now();
  if (auto s = deps_.HubChannelConfigRepo->Update(c.RequestCtx(), *row); !s) {
    logger::Error(kChannelTag, "Failed to update config: {}", s.error().Message());
    return api::RespondErrorDTO(c, 500, "UPDATE_ERROR", "Failed to save configuration");
  }
  logger::Debug(kChannelTag, "Mask updated for {}: {} zones", id, zones.size());
  ApplyInBackground(id);
  c.JSON(200, nlohmann::json{{"message", "Mask configuration saved"},
                             {"hubChannelId", id},
                             {"zonesCount", static_cast<int64_t>(zones.size())}});
}

}  // namespace brisol::controllers
