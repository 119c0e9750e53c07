/*
 * Turns each stored settings row into the struct in use, and stamps and stores edited rows. The
 * three services share one pattern: GetConfig and GetModelConfig both go through the repository's
 * GetOrCreate, the first converting the row and the second returning it as stored. No row is
 * cached here, so each call asks the repository again.
 */
#include "services/hub/config_services.h"

#include <nlohmann/json.hpp>

#include "repositories/settings_repositories.h"

namespace brisol::services {

// nlohmann::json finds this by argument-dependent lookup, so it has to stay in the namespace of
// the struct. The keys are literals: renaming a field does not rename its key.
void to_json(nlohmann::json& j, const RuntimeFrameCaptureConfig& c) {
  j = nlohmann::json{{"MaxConcurrentStreams", c.MaxConcurrentStreams},
                     {"CircularBufferSize", c.CircularBufferSize},
                     {"ChannelBufferSize", c.ChannelBufferSize},
                     {"DefaultFrameRate", c.DefaultFrameRate},
                     {"DefaultTargetWidth", c.DefaultTargetWidth}};
}

void to_json(nlohmann::json& j, const RuntimeFrameProcessingConfig& c) {
  j = nlohmann::json{{"ChannelBufferSize", c.ChannelBufferSize},
                     {"MaxProcessorsPerStream", c.MaxProcessorsPerStream},
                     {"EnablePerformanceMonitoring", c.EnablePerformanceMonitoring},
                     {"UseGPU", c.UseGPU}};
}

Result<eventmanager::RuntimeEventRecordingConfig> EventRecordingConfigService::GetConfig(const Ctx& ctx) {
  auto row = repo_->GetOrCreate(ctx);
  if (!row) return Unexpected(row.error());
  return eventmanager::FromModel(*row, files_);
}

Result<models::EventRecordingConfig> EventRecordingConfigService::GetModelConfig(const Ctx& ctx) {
  return repo_->GetOrCreate(ctx);
}

// `row` is the caller's own object: its ModifiedAt is overwritten even when the repository then
// fails to store it.
Status EventRecordingConfigService::UpdateConfig(const Ctx& ctx, models::EventRecordingConfig& row) {
  row.ModifiedAt = models::Timestamp::Now();
  return repo_->Update(ctx, row);
}

Result<RuntimeFrameCaptureConfig> FrameCaptureConfigService::GetConfig(const Ctx& ctx) {
  auto row = repo_->GetOrCreate(ctx);
  if (!row) return Unexpected(Wrap(row.error(), "failed to get frame capture config from repo"));
  // Filled by position, so the order must match the struct's declaration; all five are ints, and
  // two swapped values would still compile.
  return RuntimeFrameCaptureConfig{row->MaxConcurrentStreams, row->CircularBufferSize, row->ChannelBufferSize,
                                   row->DefaultFrameRate, row->DefaultTargetWidth};
}

Result<models::FrameCaptureConfig> FrameCaptureConfigService::GetModelConfig(const Ctx& ctx) {
  return repo_->GetOrCreate(ctx);
}

Status FrameCaptureConfigService::UpdateConfig(const Ctx& ctx, models::FrameCaptureConfig& row) {
  row.ModifiedAt = models::Timestamp::Now();
  return repo_->Update(ctx, row);
}

Result<RuntimeFrameProcessingConfig> FrameProcessingConfigService::GetConfig(const Ctx& ctx) {
  auto row = repo_->GetOrCreate(ctx);
  if (!row) return Unexpected(Wrap(row.error(), "failed to get frame processing config from repo"));
  // By position again, but ChannelBufferSize comes first here and third in the capture struct.
  return RuntimeFrameProcessingConfig{row->ChannelBufferSize, row->MaxProcessorsPerStream,
                                      row->EnablePerformanceMonitoring, row->UseGPU};
}

Result<models::FrameProcessingConfig> FrameProcessingConfigService::GetModelConfig(const Ctx& ctx) {
  return repo_->GetOrCreate(ctx);
}

Status FrameProcessingConfigService::UpdateConfig(const Ctx& ctx, models::FrameProcessingConfig& row) {
  row.ModifiedAt = models::Timestamp::Now();
  return repo_->Update(ctx, row);
}

}  // namespace brisol::services
