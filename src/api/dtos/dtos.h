// The records of the local REST API: one plain value type per request or
// answer body. A descriptor per record (dtos.cpp) names each member's JSON
// key, its presence rule and its binding rules; it drives Encode, Decode
// and the schemas of the API document, so the three never disagree.
//
//   auto device = dtos::Decode<dtos::DeviceDTO>(c.Body());   // binding rules applied
//   if (!device) ... device.error().Message() ...
//   c.RawJSON(200, dtos::Encode(dto));                      // keys in their listed order
//
// Member types carry the presence rules: an always-written list that may
// be "never set" (written null) is an optional vector; a value that may be
// absent is an optional.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "models/records.h"

namespace brisol::dtos {

// Text enumerations (the store's values); decoded values outside the lists
// are kept as sent. Status is "success" or "error".
inline constexpr std::string_view DeviceTypeOnvif = models::kDeviceTypeOnvif;
inline constexpr std::string_view DeviceTypeStream = models::kDeviceTypeStream;
inline constexpr std::string_view DeviceTypeMobileCamera = models::kDeviceTypeMobileCamera;
inline constexpr std::string_view TransportTypeUDP = models::kTransportUDP;
inline constexpr std::string_view TransportTypeTCP = "tcp";
// How the hub's pulls of a device's cameras fare ("streamStatus"): live, or
// why not.
inline constexpr std::string_view StreamStatusLive = "live";
inline constexpr std::string_view StreamStatusConnecting = "connecting";
inline constexpr std::string_view StreamStatusNotReached = "not_reached";
inline constexpr std::string_view StreamStatusLoginRefused = "login_refused";
inline constexpr std::string_view StreamStatusNoStream = "no_stream";
inline constexpr std::string_view StreamStatusUnsupportedCodec = "unsupported_codec";
inline constexpr std::string_view StreamStatusNoVideo = "no_video";
inline constexpr std::string_view StreamStatusFailed = "failed";
inline constexpr std::string_view StatusSuccess = "success";
inline constexpr std::string_view StatusError = "error";
using TransportType = models::TransportType;

// ---- generic answers
struct ResponseDTO {
  std::string Message;
  std::string Status;
  std::string Code;
  std::string Field;
};
struct ErrorDTO {
  std::string Error;
  std::string Message;
  std::string Field;
};

// ---- sign-in and command-line tokens
struct LoginDTO {
  std::string Email;
  std::string Password;
};
struct LoginResponseDTO {
  std::string AccessToken;
};
struct PasswordChangeDTO {
  std::string CurrentPassword;
  std::string NewPassword;
};
struct ForgotPasswordDTO {
  std::string Email;
};
struct CliTokenRequestDTO {
  std::string Email;
  std::string Password;
  std::string Name;
};
struct CliTokenResponseDTO {
  std::string Token;
};

// ---- camera inventory
// The camera records take their members from the store's (the Fields
// records of models/records.h) and add what only the API shows.
struct ProfileDTO : models::ProfileFields {
  std::string ID;
  int64_t CreatedAt = 0;
  int64_t ModifiedAt = 0;
  // The revision the record was read at (read only): a save that names it
  // in If-Match writes nothing once the record has been saved since.
  std::optional<int64_t> Revision;
  std::optional<bool> Deleted;
};
struct ChannelDTO : models::ChannelFields {
  std::string ID;
  std::vector<ProfileDTO> Profiles;
  int64_t CreatedAt = 0;
  int64_t ModifiedAt = 0;
  // The revision the record was read at (read only): a save that names it
  // in If-Match writes nothing once the record has been saved since.
  std::optional<int64_t> Revision;
  std::optional<bool> Deleted;
};
// ClaimedAddress and UnreachedAddress are read only; the password is never
// shown.
struct DeviceDTO : models::DeviceFields {
  std::string ID;
  bool IsOnline = false;
  // For a device whose cameras this hub pulls: one of the StreamStatus
  // values; empty for any other device.
  std::string StreamStatus;
  bool Deleted = false;
  std::optional<std::vector<ChannelDTO>> Channels;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  // The revision the record was read at (read only): a save that names it
  // in If-Match writes nothing once the record has been saved since.
  std::optional<int64_t> Revision;
};
struct HubProfileDTO : models::HubProfileFields {
  std::string ID;
  int64_t CreatedAt = 0;
  int64_t ModifiedAt = 0;
  // The revision the record was read at (read only): a save that names it
  // in If-Match writes nothing once the record has been saved since.
  std::optional<int64_t> Revision;
  std::optional<bool> Deleted;
  std::optional<ProfileDTO> Profile;
};
struct HubChannelDTO {
  std::string ID;
  std::string Name;
  std::string HubID;
  std::string ChannelID;
  bool IsDeviceRecordingEnabled = false;
  bool IsMotionDetectionEnabled = false;
  bool AllowRemoteAccess = false;
  std::string ExternalWorkflowID;
  bool IsEventAnalysisNotificationEnabled = false;
  bool IsMotionDetectionNotificationEnabled = false;
  bool SnapshotAnalysisEnabled = false;
  int64_t SnapshotIntervalSeconds = 0;
  int64_t CreatedAt = 0;
  int64_t ModifiedAt = 0;
  // The revision the record was read at (read only): a save that names it
  // in If-Match writes nothing once the record has been saved since.
  std::optional<int64_t> Revision;
  std::optional<bool> Deleted;
  std::vector<HubProfileDTO> HubProfiles;
  std::optional<ChannelDTO> Channels;
  std::string DeviceID;
};
struct HubDTO {
  std::string ID;
  std::string Name;
  std::vector<HubChannelDTO> HubChannels;
  std::vector<DeviceDTO> Devices;
};
struct HubCreateDTO {
  std::string Name;
};
struct GroupDTO {
  std::string ID;
  std::string Name;
  std::string Icon;
  std::string Color;
  bool PreferHDStream = false;
  std::optional<std::vector<std::string>> ChannelIDs;
  bool IsDemo = false;
};
struct GroupInputDTO {
  std::string Name;
  std::string Icon;
  std::string Color;
  bool PreferHDStream = false;
  std::optional<std::vector<std::string>> ChannelIDs;
};
struct OnvifDeviceDTO {
  std::string Name;
  std::string Hostname;
  std::string Port;
  std::string URN;
  std::string MAC;
  std::string SerialNumber;
  std::string Username;
  std::string Password;
  std::string Path;
  std::string Hardware;
};

// ---- cameras of the account
struct AccountCameraDTO {
  std::string ChannelID;
  std::string DeviceID;
  std::string Name;
  std::string Kind;
  std::optional<std::string> HubID;
  std::optional<std::string> HubName;
  std::optional<std::string> HubChannelID;
  std::string EventsCameraID;
  std::string Status;
  bool Recording = false;
  bool MotionEnabled = false;
  bool AIEnabled = false;
  std::optional<std::vector<std::string>> GroupIDs;
  int64_t MaxHeight = 0;
  std::string Icon;
  std::string Color;
  std::string ThumbnailURL;
  std::optional<int64_t> BatteryPercentage;
  std::optional<bool> IsCharging;
  std::optional<int64_t> ViewerCount;
};

// ---- settings
struct ConfigDTO {
  bool IsOnboardingCompleted = false;
  bool AutoUpdateEnabled = false;
  std::string AutoUpdateTime;
  std::string UpdateChannel;
  std::string TimeFormat;
  std::optional<bool> AnalyticsEnabled;
};
struct EventRecordingConfigDTO {
  bool Enabled = false;
  bool DeleteAfterUpload = false;
  int64_t PreBufferDurationSeconds = 0;
  int64_t PostBufferDurationSeconds = 0;
  int64_t DebounceTimeoutSeconds = 0;
  int64_t MinClipDurationSeconds = 0;
  int64_t MaxClipDurationSeconds = 0;
  std::string OutputPath;
  int64_t SegmentDurationSeconds = 0;
  int64_t MaxSegments = 0;
};
struct FrameCaptureConfigDTO {
  int64_t MaxConcurrentStreams = 0;
  int64_t CircularBufferSize = 0;
  int64_t ChannelBufferSize = 0;
  int64_t DefaultFrameRate = 0;
  int64_t DefaultTargetWidth = 0;
};
struct FrameProcessingConfigDTO {
  int64_t ChannelBufferSize = 0;
  int64_t MaxProcessorsPerStream = 0;
  bool EnablePerformanceMonitoring = false;
  bool UseGPU = false;
};
struct HubChannelFrameCaptureDTO {
  std::optional<int64_t> FrameRate;
  std::optional<int64_t> TargetWidth;
};
struct HubChannelMotionDetectionDTO {
  std::optional<bool> Enabled;
  int64_t MaxProcessingTimeMs = 0;
  int64_t FrameSkipCount = 0;
  int64_t History = 0;
  double VarThreshold = 0;
};
struct HubChannelConfigDTO {
  std::string HubChannelID;
  HubChannelFrameCaptureDTO FrameCapture;
  HubChannelMotionDetectionDTO MotionDetection;
};
struct MaskZoneDTO {
  int64_t X = 0;
  int64_t Y = 0;
  int64_t Width = 0;
  int64_t Height = 0;
};
struct MaskConfigDTO {
  std::string SnapshotURL;
  int64_t FrameWidth = 0;
  int64_t FrameHeight = 0;
  int64_t GridWidth = 0;
  int64_t GridHeight = 0;
  std::optional<std::vector<MaskZoneDTO>> Zones;
};
struct SetMaskRequestDTO {
  std::optional<std::vector<MaskZoneDTO>> Zones;
};

// ---- hub administration
struct HealthDTO {
  std::string Status;
  std::string Version;
  int64_t Pid = 0;
  int64_t UptimeSeconds = 0;
  std::string StartedAt;
  std::string PlatformWebURL;
};
struct BuildInfoDTO {
  std::string Version;
  std::string Environment;
  std::string BuildMode;
  std::string BuildDate;
  std::string CommitSHA;
  std::string UpdateChannel;
};
struct UpdateInfoDTO {
  std::string Status;
  std::string CurrentVersion;
  std::string NewVersion;
  std::string Channel;
  std::string ReleasedAt;
  std::string Error;
  int64_t Progress = 0;
  std::string ManagedBy;
};
struct StorageDTO {
  std::optional<double> UsedMB;
  std::optional<double> LimitMB;
  std::optional<double> AvailableMB;
};
struct UserDTO {
  std::string ID;
  std::string Email;
  std::optional<std::string> Name;
  std::optional<std::string> AvatarURL;
  std::optional<std::string> Address;
  std::optional<std::string> City;
  std::optional<std::string> PhoneNumber;
  std::optional<std::string> Country;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  std::optional<StorageDTO> Storage;
};
struct EventStorageDTO {
  int64_t Count = 0;
  int64_t TotalBytes = 0;
  std::string Path;
  bool CanOpen = false;
  // Why it cannot: "local_only" (the request came from another computer, or
  // from another account's process on the hub's computer) or "no_desktop"
  // (the hub runs without a graphical session); empty when it can.
  std::string CannotOpen;
};
// The event clips waiting for their render (GET /system/renders).
struct ClipRendersDTO {
  int64_t Waiting = 0;            // not yet rendered, those rendering now included
  int64_t Rendering = 0;          // rendering now
  int64_t OldestLateSeconds = 0;  // since the oldest waiting clip ended; 0 when none waits
  int64_t WaitingBytes = 0;       // the segments kept for the clips waiting for a worker
  int64_t BudgetBytes = 0;        // what they may take (the events folder's budget)
  int64_t GivenUp = 0;            // clips given up since the hub started
};
struct AnalyticsEventDTO {
  std::string Event;
  nlohmann::json Properties;  // an object; null when never set
};
struct ReportLogsRequestDTO {
  std::string Note;
};
struct ReportLogsResponseDTO {
  std::string Reference;
  int64_t SizeBytes = 0;
};

// ---- analysis workflows
struct AIModelDTO {
  std::string ID;
  std::string Name;
  std::string Provider;
  std::string Description;
  std::optional<std::vector<std::string>> Capabilities;
  bool SupportsImage = false;
  bool SupportsStream = false;
  bool SupportsVideo = false;
  int64_t MaxContextLength = 0;
};
struct TriggerConditionDTO {
  std::string Condition;
  std::string WebhookID;
  std::string NotificationTitle;
  std::string NotificationBody;
};
struct IngestSettingsDTO {
  bool Video = false;
  bool Image = false;
  bool Stream = false;
};
struct AICreateWorkflowRequestDTO {
  std::string Description;
  std::optional<std::string> HubChannelID;
};
struct AICreateWorkflowResponseDTO {
  std::string WorkflowID;
  std::string Name;
  std::string Prompt;
  std::string Schema;
  std::vector<TriggerConditionDTO> TriggerConditions;
};
struct GenerateRequestDTO {
  std::string Description;
  std::optional<std::string> UserPrompt;
  std::optional<std::string> SystemPrompt;
};
struct GeneratePromptAndSchemaResponseDTO {
  std::string WorkflowName;
  std::string UserPrompt;
  std::string OutputSchema;
};
struct GenerateSchemaResponseDTO {
  std::string OutputSchema;
};
struct GenerateUserPromptResponseDTO {
  std::string WorkflowName;
  std::string Prompt;
};
struct RegenerateWorkflowRequestDTO {
  std::string UserPrompt;
};
struct WorkflowResponseDTO {
  std::string ID;
  std::string Name;
  std::string ConfigurationID;
  std::string SourcePrompt;
  IngestSettingsDTO Ingest;
  std::vector<TriggerConditionDTO> TriggerConditions;
};
struct UpdateWorkflowRequestDTO {
  std::optional<std::string> Name;
  std::optional<IngestSettingsDTO> Ingest;
  std::optional<std::string> HubChannelID;
};
// The members of an analysis configuration that its create and update
// requests and its answer share.
struct ConfigurationFields {
  std::string Name;
  std::string Prompt;
  std::string JSONSchema;
  std::string AIModelID;
  std::optional<int> MaxTokens;
  std::optional<int> TopK;
  std::optional<double> Temperature;
  std::optional<double> TopP;
};
struct CreateConfigurationRequestDTO : ConfigurationFields {
  std::string SourcePrompt;
};
struct UpdateConfigurationRequestDTO : ConfigurationFields {
  std::string ID;
};
struct ConfigurationResponseDTO : ConfigurationFields {
  std::string ID;
  std::string SourcePrompt;
};
struct AnalyzeWorkflowResponseDTO {
  std::string AssetID;
  std::string SessionID;
  std::string Status;
};

// ---- encoding and decoding (every record above)

// The record as JSON, keys in their listed order.
template <typename T>
nlohmann::ordered_json ToJSON(const T& record);
template <typename T>
std::string Encode(const T& record);
template <typename T>
std::string EncodeList(const std::vector<T>& records);
// Decodes a request body and applies the binding rules. Unknown keys are
// ignored; a body that is not a JSON object (null included), a value of the
// wrong JSON type or a failed rule is an error whose message names the
// member by its path and the rule it broke, ready to follow a route's fixed
// message: "name is required", "zones[0].width must be at least 1",
// "port must be an integer". "required" on a text means present and not
// empty; on a number, switch, list or record, present and not null.
template <typename T>
Result<T> Decode(std::string_view body);

// ---- schemas (the API document)
struct FieldSchema {
  std::string Key;
  std::string Type;      // "string", "integer", "number", "boolean", "object", "array"
  std::string ItemType;  // arrays: the element's type
  std::string Record;    // a nested record's name (or the array element's)
  std::string Presence;  // "always", "optional", "non-empty", "nullable"
  std::string Rules;     // the binding rules as written ("required,max=64")
  std::string Range;     // documented range ("1 to 3600")
};
struct RecordSchema {
  std::string Name;  // "DeviceDTO"
  std::vector<FieldSchema> Fields;
};
const std::vector<RecordSchema>& Schemas();

// The members a write cannot do without, as (key, value) pairs: the key of
// the first one that is empty or only blanks, or none. The refusal reads
// "<key> is required", like the binding's.
//   if (auto key = MissingMember({{"id", body.ID}, {"deviceId", body.DeviceID}})) ... 400
std::optional<std::string_view> MissingMember(
    std::initializer_list<std::pair<std::string_view, std::string_view>> members);

// Binding helpers shared with handlers that check texts themselves.
bool IsLowerUUID(std::string_view s);
bool IsEmail(std::string_view s);
size_t CodePoints(std::string_view s);

}  // namespace brisol::dtos
