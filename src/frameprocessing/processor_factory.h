// The built-in processor factory and the per-stream processor group.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "frameprocessing/frame_processor.h"

namespace brisol::frameprocessing {

// Makes the motion detection processor; face detection is named and refused.
// Thread-safe: the supported types under `mu_`.
class DefaultProcessorFactory final : public ProcessorFactory {
 public:
  DefaultProcessorFactory();
  Result<ProcessorPtr> CreateProcessor(FrameProcessorType type, const std::string& stream_path,
                                       const ProcessorConfig& config) override;
  std::vector<FrameProcessorType> GetSupportedTypes() const override;
  bool IsSupported(FrameProcessorType type) const;
  void AddSupportedType(FrameProcessorType type);
  void RemoveSupportedType(FrameProcessorType type);

 private:
  mutable SharedMutex mu_;
  std::vector<FrameProcessorType> supported_types_ GUARDED_BY(mu_);
};

// A stream's group holds no processor of the type asked for.
inline constexpr ErrorKind kErrNoSuchProcessor{"processor does not exist"};

// The processors of one stream, at most one of each kind.
// Thread-safe: its processors and config under `mu_`.
class FrameProcessorGroup {
 public:
  FrameProcessorGroup(std::string stream_id, std::shared_ptr<ProcessorFactory> factory);
  FrameProcessorGroup(const FrameProcessorGroup&) = delete;
  FrameProcessorGroup& operator=(const FrameProcessorGroup&) = delete;

  Status AddProcessor(FrameProcessorType type, const ProcessorConfig& config);
  // Closes and removes the processor; it stays when its Close fails.
  Status RemoveProcessor(FrameProcessorType type);
  // Removes the processor and hands it back without closing it.
  Result<ProcessorPtr> DetachProcessor(FrameProcessorType type);
  std::pair<ProcessorPtr, bool> GetProcessor(FrameProcessorType type) const;
  std::map<FrameProcessorType, ProcessorPtr> GetProcessors() const;
  bool IsEmpty() const;
  size_t Size() const;
  // Closes and removes every processor; the last Close failure, if any.
  Status Close();

 private:
  const std::string stream_id_;
  const std::shared_ptr<ProcessorFactory> processor_factory_;
  mutable SharedMutex mu_;
  std::map<FrameProcessorType, ProcessorPtr> processors_ GUARDED_BY(mu_);
  ProcessorConfig config_ GUARDED_BY(mu_);
};

}  // namespace brisol::frameprocessing
