// The pipeline settings routes under /config: hub-wide frame capture, frame
// processing and event recording settings, per-hub-channel capture and
// motion settings with the motion mask, a motion background reset, and a
// read-only dump of the three hub-wide settings in use.
//
// A save is stored and answered; the running pipelines take it on a task
// of their own (the restart functions), whose outcome only reaches the log.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "api/controllers/task_runner.h"
#include "api/router.h"
#include "base/error.h"

namespace brisol::services {
class FrameCaptureConfigServiceInterface;
class FrameProcessingConfigServiceInterface;
class EventRecordingConfigServiceInterface;
class HubChannelServiceInterface;
}  // namespace brisol::services
namespace brisol::repositories {
class HubChannelsRepository;
class HubChannelConfigRepository;
class HubProfilesRepository;
}  // namespace brisol::repositories
namespace brisol::utils {
class FileManager;
}

namespace brisol::controllers {

// A rebuild of the running pipelines after a hub-wide save.
using RestartFunc = std::function<Status()>;
// Applies one hub channel's stored settings to its running pipelines.
using ApplyChannelFunc = std::function<Status(const std::string& hub_channel_id)>;
// Resets a stream's motion background model ("stream %s not found" when no
// pipeline runs for it).
using ResetMotionFunc = std::function<Status(const std::string& stream_id)>;
// The width and height a stream's running capturer decodes.
using StreamDimensionsFunc = std::function<Result<std::pair<int, int>>(const std::string& stream_id)>;

// Thread-safe: no state of its own beyond its services; handlers run on any request thread.
class FrameCaptureConfigController {
 public:
  FrameCaptureConfigController(services::FrameCaptureConfigServiceInterface* s, RestartFunc restart, TaskRunner run)
      : config_service_(s), restart_(std::move(restart)), run_(std::move(run)) {}
  void GetConfig(api::Context& c);
  void UpdateConfig(api::Context& c);

 private:
  services::FrameCaptureConfigServiceInterface* config_service_;
  RestartFunc restart_;
  TaskRunner run_;
};

// Thread-safe: no state of its own beyond its services; handlers run on any request thread.
class FrameProcessingConfigController {
 public:
  FrameProcessingConfigController(services::FrameProcessingConfigServiceInterface* s, RestartFunc restart,
                                  TaskRunner run)
      : config_service_(s), restart_(std::move(restart)), run_(std::move(run)) {}
  void GetConfig(api::Context& c);
  void UpdateConfig(api::Context& c);

 private:
  services::FrameProcessingConfigServiceInterface* config_service_;
  RestartFunc restart_;
  TaskRunner run_;
};

// Thread-safe: no state of its own beyond its services; handlers run on any request thread.
class EventRecordingConfigController {
 public:
  EventRecordingConfigController(services::EventRecordingConfigServiceInterface* s, RestartFunc restart, TaskRunner run)
      : config_service_(s), restart_(std::move(restart)), run_(std::move(run)) {}
  void GetConfig(api::Context& c);
  void UpdateConfig(api::Context& c);

 private:
  services::EventRecordingConfigServiceInterface* config_service_;
  RestartFunc restart_;
  TaskRunner run_;
};

struct HubChannelConfigDeps {
  repositories::HubChannelsRepository* HubChannelRepo = nullptr;
  repositories::HubChannelConfigRepository* HubChannelConfigRepo = nullptr;
  repositories::HubProfilesRepository* HubProfileRepo = nullptr;
  StreamDimensionsFunc StreamDimensions;  // may be empty
  ResetMotionFunc ResetMotion;            // may be empty
  ApplyChannelFunc Apply;                 // may be empty
  services::HubChannelServiceInterface* HubChannelService = nullptr;
  const utils::FileManager* Files = nullptr;  // may be null
  TaskRunner Run;
};

// Thread-safe: no state of its own beyond its services; handlers run on any request thread.
class HubChannelConfigController {
 public:
  explicit HubChannelConfigController(HubChannelConfigDeps deps) : deps_(std::move(deps)) {}
  void GetAllConfigs(api::Context& c);
  void GetConfig(api::Context& c);
  void UpdateConfig(api::Context& c);
  void ResetMotionDetection(api::Context& c);
  void GetMaskConfig(api::Context& c);
  void SetMaskConfig(api::Context& c);

 private:
  void ApplyInBackground(const std::string& hub_channel_id);
  bool SnapshotExists(const std::string& device_id, const std::string& channel_id) const;
  HubChannelConfigDeps deps_;
};

// GET /config/all: the three hub-wide settings in use, a failed read null.
void HandleGetAllConfigs(api::Context& c, services::FrameCaptureConfigServiceInterface* capture,
                         services::FrameProcessingConfigServiceInterface* processing,
                         services::EventRecordingConfigServiceInterface* events);

}  // namespace brisol::controllers
