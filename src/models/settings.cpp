/*
 * Fills gaps in settings records read from the store and converts the records to and from JSON.
 * The two jobs are separate: AfterFind changes the record in place, while the JSON functions copy
 * fields as they find them and apply no defaults. A zero that arrives through from_json therefore
 * stays zero until AfterFind runs on the record. Each to_json and from_json pair must use the same
 * key for the same field, or a value written by one is not picked up by the other.
 */
#include "models/settings.h"

#include <utility>

#include "models/json_fields.h"

namespace brisol::models {

using namespace json_fields;

namespace {

// T is deduced from both arguments, so the field and its default must have exactly the same type;
// a mismatch fails to compile. Only a value equal to T{} is replaced: 0 becomes the default, while
// -1 or 7 is kept.
template <typename T>
void DefaultIfZero(T& field, T value) {
  if (field == T{}) field = std::move(value);
}

}  // namespace

// The two switches are left out because false equals bool{}: passing Enabled here with a default
// of true would make it impossible to store it as off.
void EventRecordingConfig::AfterFind() {
  DefaultIfZero(PreBufferDurationSeconds, 5);
  DefaultIfZero(PostBufferDurationSeconds, 5);
  DefaultIfZero(DebounceTimeoutSeconds, 5);
  DefaultIfZero(MinClipDurationSeconds, 3);
  DefaultIfZero(MaxClipDurationSeconds, 300);
  // The explicit std::string is needed because a bare literal would deduce T as a character
  // pointer, which conflicts with the field's type.
  DefaultIfZero(OutputPath, std::string("./event_clips"));
  DefaultIfZero(UploadPath, std::string("./upload_clips"));
  DefaultIfZero(SegmentDurationSeconds, 5);
  DefaultIfZero(MaxSegments, 10);
}

void FrameCaptureConfig::AfterFind() {
  DefaultIfZero(MaxConcurrentStreams, 10);
  DefaultIfZero(CircularBufferSize, 10);
  DefaultIfZero(ChannelBufferSize, 50);
  DefaultIfZero(DefaultFrameRate, 2);
  DefaultIfZero(DefaultTargetWidth, 320);
}

void FrameProcessingConfig::AfterFind() {
  DefaultIfZero(ChannelBufferSize, 10);
  DefaultIfZero(MaxProcessorsPerStream, 3);
}

// FrameSkipCount is not defaulted, so a stored 0 remains 0. FrameRate and TargetWidth are left
// alone too, since an absent value has its own meaning there.
void HubChannelConfig::AfterFind() {
  // A plain 200 would deduce int against the field's int64_t and not compile.
  DefaultIfZero(MaxProcessingTimeMs, int64_t{200});
  DefaultIfZero(History, 500);
  DefaultIfZero(VarThreshold, 16.0);
}

void to_json(json& j, const EventRecordingConfig& v) {
  // Assigning a fresh object drops whatever the caller's json held before, so the base fields have
  // to be put in after this line.
  j = json::object();
  PutBase(j, v);
  Put(j, "enabled", v.Enabled);
  Put(j, "preBufferDurationSeconds", v.PreBufferDurationSeconds);
  Put(j, "postBufferDurationSeconds", v.PostBufferDurationSeconds);
  Put(j, "debounceTimeoutSeconds", v.DebounceTimeoutSeconds);
  Put(j, "minClipDurationSeconds", v.MinClipDurationSeconds);
  Put(j, "maxClipDurationSeconds", v.MaxClipDurationSeconds);
  Put(j, "outputPath", v.OutputPath);
  Put(j, "uploadPath", v.UploadPath);
  Put(j, "segmentDurationSeconds", v.SegmentDurationSeconds);
  Put(j, "maxSegments", v.MaxSegments);
  Put(j, "deleteAfterUpload", v.DeleteAfterUpload);
}

void from_json(const json& j, EventRecordingConfig& v) {
  // The shape check comes before the field reads, and the text names the kind of record being
  // read.
  RequireObject(j, "event recording config");
  GetBase(j, v);
  Get(j, "enabled", v.Enabled);
  Get(j, "preBufferDurationSeconds", v.PreBufferDurationSeconds);
  Get(j, "postBufferDurationSeconds", v.PostBufferDurationSeconds);
  Get(j, "debounceTimeoutSeconds", v.DebounceTimeoutSeconds);
  Get(j, "minClipDurationSeconds", v.MinClipDurationSeconds);
  Get(j, "maxClipDurationSeconds", v.MaxClipDurationSeconds);
  Get(j, "outputPath", v.OutputPath);
  Get(j, "uploadPath", v.UploadPath);
  Get(j, "segmentDurationSeconds", v.SegmentDurationSeconds);
  Get(j, "maxSegments", v.MaxSegments);
  Get(j, "deleteAfterUpload", v.DeleteAfterUpload);
}

void to_json(json& j, const FrameCaptureConfig& v) {
  j = json::object();
  PutBase(j, v);
  Put(j, "maxConcurrentStreams", v.MaxConcurrentStreams);
  Put(j, "circularBufferSize", v.CircularBufferSize);
  Put(j, "channelBufferSize", v.ChannelBufferSize);
  Put(j, "defaultFrameRate", v.DefaultFrameRate);
  Put(j, "defaultTargetWidth", v.DefaultTargetWidth);
}

void from_json(const json& j, FrameCaptureConfig& v) {
  RequireObject(j, "frame capture config");
  GetBase(j, v);
  Get(j, "maxConcurrentStreams", v.MaxConcurrentStreams);
  Get(j, "circularBufferSize", v.CircularBufferSize);
  Get(j, "channelBufferSize", v.ChannelBufferSize);
  Get(j, "defaultFrameRate", v.DefaultFrameRate);
  Get(j, "defaultTargetWidth", v.DefaultTargetWidth);
}

void to_json(json& j, const FrameProcessingConfig& v) {
  j = json::object();
  PutBase(j, v);
  Put(j, "channelBufferSize", v.ChannelBufferSize);
  Put(j, "maxProcessorsPerStream", v.MaxProcessorsPerStream);
  Put(j, "enablePerformanceMonitoring", v.EnablePerformanceMonitoring);
  Put(j, "useGPU", v.UseGPU);
}

void from_json(const json& j, FrameProcessingConfig& v) {
  RequireObject(j, "frame processing config");
  GetBase(j, v);
  Get(j, "channelBufferSize", v.ChannelBufferSize);
  Get(j, "maxProcessorsPerStream", v.MaxProcessorsPerStream);
  Get(j, "enablePerformanceMonitoring", v.EnablePerformanceMonitoring);
  Get(j, "useGPU", v.UseGPU);
}

void to_json(json& j, const HubChannelConfig& v) {
  j = json::object();
  PutBase(j, v);
  Put(j, "hubChannelId", v.HubChannelID);
  // These two fields are optionals, hence the different helper from the one used for the plain
  // fields around them.
  PutOmitEmpty(j, "frameRate", v.FrameRate);
  PutOmitEmpty(j, "targetWidth", v.TargetWidth);
  Put(j, "motionDetectionEnabled", v.MotionDetectionEnabled);
  Put(j, "maxProcessingTimeMs", v.MaxProcessingTimeMs);
  Put(j, "frameSkipCount", v.FrameSkipCount);
  Put(j, "history", v.History);
  Put(j, "varThreshold", v.VarThreshold);
  // The mask is handed over as the string it is stored as; its JSON text is not parsed here, nor
  // on the way back in. The HubChannel member takes no part in either direction.
  Put(j, "motionDetectionMask", v.MotionDetectionMask);
}

void from_json(const json& j, HubChannelConfig& v) {
  RequireObject(j, "hub channel config");
  GetBase(j, v);
  Get(j, "hubChannelId", v.HubChannelID);
  Get(j, "frameRate", v.FrameRate);
  Get(j, "targetWidth", v.TargetWidth);
  Get(j, "motionDetectionEnabled", v.MotionDetectionEnabled);
  Get(j, "maxProcessingTimeMs", v.MaxProcessingTimeMs);
  Get(j, "frameSkipCount", v.FrameSkipCount);
  Get(j, "history", v.History);
  Get(j, "varThreshold", v.VarThreshold);
  Get(j, "motionDetectionMask", v.MotionDetectionMask);
}

}  // namespace brisol::models
