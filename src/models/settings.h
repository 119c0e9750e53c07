// The stored settings records: event recording, frame capture and frame
// processing (one row each) and the per-hub-channel capture and motion
// settings.
//
// Member initialisers are the column defaults. AfterFind, run by the store
// after every read, replaces a stored 0 (or empty text) of the fields with a
// read default; switches are handed over as stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "models/records.h"

namespace brisol::models {

// Table "event_recording_config".
struct EventRecordingConfig : Base {
  bool Enabled = true;
  int PreBufferDurationSeconds = 5;
  int PostBufferDurationSeconds = 5;
  int DebounceTimeoutSeconds = 5;
  int MinClipDurationSeconds = 3;
  int MaxClipDurationSeconds = 300;
  std::string OutputPath = "./event_clips";
  std::string UploadPath = "./upload_clips";
  int SegmentDurationSeconds = 5;
  // Stored 5 by default, but a stored 0 reads as 10.
  int MaxSegments = 5;
  bool DeleteAfterUpload = true;

  static constexpr std::string_view TableName() { return "event_recording_config"; }
  void AfterFind();
};

// Table "frame_capture_configs".
struct FrameCaptureConfig : Base {
  int MaxConcurrentStreams = 10;
  int CircularBufferSize = 10;
  int ChannelBufferSize = 50;
  int DefaultFrameRate = 2;
  int DefaultTargetWidth = 320;

  void AfterFind();
};

// Table "frame_processing_configs".
struct FrameProcessingConfig : Base {
  int ChannelBufferSize = 10;
  int MaxProcessorsPerStream = 3;
  bool EnablePerformanceMonitoring = true;
  bool UseGPU = true;

  void AfterFind();
};

// Table "hub_channel_configs": one row per hub channel.
struct HubChannelConfig : Base {
  std::string HubChannelID;
  // Absent: the global value.
  std::optional<int> FrameRate;
  std::optional<int> TargetWidth;
  bool MotionDetectionEnabled = true;
  int64_t MaxProcessingTimeMs = 200;
  int FrameSkipCount = 0;
  int History = 500;
  double VarThreshold = 16.0;
  // The JSON text of the mask zones.
  std::string MotionDetectionMask;

  std::optional<models::HubChannel> HubChannel;

  static constexpr std::string_view TableName() { return "hub_channel_configs"; }
  void AfterFind();
};

void to_json(nlohmann::json& j, const EventRecordingConfig& v);
void from_json(const nlohmann::json& j, EventRecordingConfig& v);
void to_json(nlohmann::json& j, const FrameCaptureConfig& v);
void from_json(const nlohmann::json& j, FrameCaptureConfig& v);
void to_json(nlohmann::json& j, const FrameProcessingConfig& v);
void from_json(const nlohmann::json& j, FrameProcessingConfig& v);
void to_json(nlohmann::json& j, const HubChannelConfig& v);
void from_json(const nlohmann::json& j, HubChannelConfig& v);

}  // namespace brisol::models
