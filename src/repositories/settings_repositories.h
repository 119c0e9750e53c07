// The stored media settings: the global event-recording, frame-capture and
// frame-processing rows, and the per-hub-channel capture and motion rows.
// Every row read passes through the record's read defaults. None publishes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/ctx.h"
#include "base/error.h"
#include "database/database.h"
#include "models/settings.h"

namespace brisol::repositories {

// Thread-safe: no state of its own; calls run in the context's transaction or on a pooled connection.
class EventRecordingConfigRepository {
 public:
  virtual ~EventRecordingConfigRepository() = default;
  // The row, or none when there is none yet.
  virtual Result<std::optional<models::EventRecordingConfig>> Get(const Ctx& ctx) = 0;
  // The row, created from the column defaults on first use.
  virtual Result<models::EventRecordingConfig> GetOrCreate(const Ctx& ctx) = 0;
  // Saves the whole record; a record without id takes the row's.
  virtual Status Update(const Ctx& ctx, models::EventRecordingConfig& config) = 0;
};

// Thread-safe: no state of its own; calls run in the context's transaction or on a pooled connection.
class FrameCaptureConfigRepository {
 public:
  virtual ~FrameCaptureConfigRepository() = default;
  // The row; "failed to get frame capture config: <cause>" when it cannot
  // be read, also when there is none.
  virtual Result<models::FrameCaptureConfig> Get(const Ctx& ctx) = 0;
  virtual Result<models::FrameCaptureConfig> GetOrCreate(const Ctx& ctx) = 0;
  virtual Status Update(const Ctx& ctx, models::FrameCaptureConfig& config) = 0;
};

// Thread-safe: no state of its own; calls run in the context's transaction or on a pooled connection.
class FrameProcessingConfigRepository {
 public:
  virtual ~FrameProcessingConfigRepository() = default;
  // The row; "failed to get frame processing config: <cause>" when it
  // cannot be read, also when there is none.
  virtual Result<models::FrameProcessingConfig> Get(const Ctx& ctx) = 0;
  virtual Result<models::FrameProcessingConfig> GetOrCreate(const Ctx& ctx) = 0;
  virtual Status Update(const Ctx& ctx, models::FrameProcessingConfig& config) = 0;
};

// Thread-safe: no state of its own; calls run in the context's transaction or on a pooled connection.
class HubChannelConfigRepository {
 public:
  virtual ~HubChannelConfigRepository() = default;
  // Removes the hub channel's rows; none is no error.
  virtual Status Delete(const Ctx& ctx, const std::string& hub_channel_id) = 0;
  // The store's not-found error when the hub channel has no row.
  virtual Result<models::HubChannelConfig> GetByHubChannelID(const Ctx& ctx, const std::string& hub_channel_id) = 0;
  // The hub channel's row, created with motion detection on, 200 ms, no
  // skipped frames, history 500, threshold 16, no overrides and no mask.
  virtual Result<models::HubChannelConfig> GetOrCreate(const Ctx& ctx, const std::string& hub_channel_id) = 0;
  // Saves the whole record, motion mask included.
  virtual Status Update(const Ctx& ctx, models::HubChannelConfig& config) = 0;
};

std::unique_ptr<EventRecordingConfigRepository> NewEventRecordingConfigRepository(
    std::shared_ptr<database::Database> db);
std::unique_ptr<FrameCaptureConfigRepository> NewFrameCaptureConfigRepository(std::shared_ptr<database::Database> db);
std::unique_ptr<FrameProcessingConfigRepository> NewFrameProcessingConfigRepository(
    std::shared_ptr<database::Database> db);
std::unique_ptr<HubChannelConfigRepository> NewHubChannelConfigRepository(std::shared_ptr<database::Database> db);

}  // namespace brisol::repositories
