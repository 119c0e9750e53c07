// The three pipeline settings services: event recording, frame capture and
// frame processing. Each reads its single stored row (created with the
// column defaults on first use), converts it into the settings in use, and
// stores a new row whole. These rows stay local: writes carry no origin and
// are never synchronised.
//
//   services::FrameCaptureConfigService capture(capture_repo);
//   auto in_use = capture.GetConfig(ctx);    // RuntimeFrameCaptureConfig
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "base/ctx.h"
#include "base/error.h"
#include "eventmanager/recording_manager.h"
#include "models/settings.h"

namespace brisol::repositories {
class EventRecordingConfigRepository;
class FrameCaptureConfigRepository;
class FrameProcessingConfigRepository;
}  // namespace brisol::repositories
namespace brisol::utils {
class FileManager;
}

namespace brisol::services {

// The frame capture settings in use: a copy of the stored row's columns.
// JSON keys are the field names as written here.
struct RuntimeFrameCaptureConfig {
  int MaxConcurrentStreams = 0;
  int CircularBufferSize = 0;
  int ChannelBufferSize = 0;
  int DefaultFrameRate = 0;
  int DefaultTargetWidth = 0;
};
void to_json(nlohmann::json& j, const RuntimeFrameCaptureConfig& c);

// The frame processing settings in use; JSON keys as for capture.
struct RuntimeFrameProcessingConfig {
  int ChannelBufferSize = 0;
  int MaxProcessorsPerStream = 0;
  bool EnablePerformanceMonitoring = false;
  bool UseGPU = false;
};
void to_json(nlohmann::json& j, const RuntimeFrameProcessingConfig& c);

// Thread-safe: implementations serve any request thread.
class EventRecordingConfigServiceInterface {
 public:
  virtual ~EventRecordingConfigServiceInterface() = default;
  virtual Result<eventmanager::RuntimeEventRecordingConfig> GetConfig(const Ctx& ctx) = 0;
  virtual Result<models::EventRecordingConfig> GetModelConfig(const Ctx& ctx) = 0;
  virtual Status UpdateConfig(const Ctx& ctx, models::EventRecordingConfig& row) = 0;
};

// Thread-safe: implementations serve any request thread.
class FrameCaptureConfigServiceInterface {
 public:
  virtual ~FrameCaptureConfigServiceInterface() = default;
  virtual Result<RuntimeFrameCaptureConfig> GetConfig(const Ctx& ctx) = 0;
  virtual Result<models::FrameCaptureConfig> GetModelConfig(const Ctx& ctx) = 0;
  virtual Status UpdateConfig(const Ctx& ctx, models::FrameCaptureConfig& row) = 0;
};

// Thread-safe: implementations serve any request thread.
class FrameProcessingConfigServiceInterface {
 public:
  virtual ~FrameProcessingConfigServiceInterface() = default;
  virtual Result<RuntimeFrameProcessingConfig> GetConfig(const Ctx& ctx) = 0;
  virtual Result<models::FrameProcessingConfig> GetModelConfig(const Ctx& ctx) = 0;
  virtual Status UpdateConfig(const Ctx& ctx, models::FrameProcessingConfig& row) = 0;
};

// Thread-safe: no state of its own beyond the store, which serves any thread.
class EventRecordingConfigService : public EventRecordingConfigServiceInterface {
 public:
  // The output folder in use is `files`' events folder when it resolves.
  EventRecordingConfigService(repositories::EventRecordingConfigRepository* repo, const utils::FileManager* files)
      : repo_(repo), files_(files) {}
  Result<eventmanager::RuntimeEventRecordingConfig> GetConfig(const Ctx& ctx) override;
  Result<models::EventRecordingConfig> GetModelConfig(const Ctx& ctx) override;
  Status UpdateConfig(const Ctx& ctx, models::EventRecordingConfig& row) override;

 private:
  repositories::EventRecordingConfigRepository* repo_;
  const utils::FileManager* files_;
};

// Thread-safe: no state of its own beyond the store, which serves any thread.
class FrameCaptureConfigService : public FrameCaptureConfigServiceInterface {
 public:
  explicit FrameCaptureConfigService(repositories::FrameCaptureConfigRepository* repo) : repo_(repo) {}
  // "failed to get frame capture config from repo: %w" when the row cannot
  // be read.
  Result<RuntimeFrameCaptureConfig> GetConfig(const Ctx& ctx) override;
  Result<models::FrameCaptureConfig> GetModelConfig(const Ctx& ctx) override;
  Status UpdateConfig(const Ctx& ctx, models::FrameCaptureConfig& row) override;

 private:
  repositories::FrameCaptureConfigRepository* repo_;
};

// Thread-safe: no state of its own beyond the store, which serves any thread.
class FrameProcessingConfigService : public FrameProcessingConfigServiceInterface {
 public:
  explicit FrameProcessingConfigService(repositories::FrameProcessingConfigRepository* repo) : repo_(repo) {}
  // "failed to get frame processing config from repo: %w".
  Result<RuntimeFrameProcessingConfig> GetConfig(const Ctx& ctx) override;
  Result<models::FrameProcessingConfig> GetModelConfig(const Ctx& ctx) override;
  Status UpdateConfig(const Ctx& ctx, models::FrameProcessingConfig& row) override;

 private:
  repositories::FrameProcessingConfigRepository* repo_;
};

}  // namespace brisol::services
