/*
 * Creates frame processors by type and keeps those of one stream in a map. A group asks its
 * factory for a processor, stores it only once it is initialised, and later closes it or hands it
 * out. The group's lock is held while the factory runs, so DefaultProcessorFactory's own lock is
 * taken second. Lookups share the lock; changes to the map or to the type list take it
 * exclusively.
 */
#include "frameprocessing/processor_factory.h"

#include <algorithm>
#include <mutex>

#include "frameprocessing/motion_detection_processor.h"

namespace brisol::frameprocessing {

DefaultProcessorFactory::DefaultProcessorFactory() : supported_types_{kMotionDetection, kFaceDetection} {}

// Branches on the type itself and does not consult supported_types_, so editing that list does not
// change what can be created here.
Result<ProcessorPtr> DefaultProcessorFactory::CreateProcessor(FrameProcessorType type, const std::string& stream_path,
                                                              const ProcessorConfig& config) {
  ReaderLock lock(mu_);
  if (type == kMotionDetection) {
    auto p = std::make_shared<MotionDetectionProcessor>(std::string(kMotionDetectionType), stream_path);
    // A processor that fails to initialise is released on return and never reaches the caller.
    if (auto st = p->Initialize(config); !st) {
      return Unexpected(Errorf("failed to initialize motion detection processor: {}", st.error()));
    }
    return ProcessorPtr(std::move(p));
  }
  if (type == kFaceDetection) return Unexpected(Error("face detection processor not implemented yet"));
  return Unexpected(Errorf("invalid processor type: {}", type.String()));
}

std::vector<FrameProcessorType> DefaultProcessorFactory::GetSupportedTypes() const {
  ReaderLock lock(mu_);
  return supported_types_;
}

bool DefaultProcessorFactory::IsSupported(FrameProcessorType type) const {
  ReaderLock lock(mu_);
  return std::find(supported_types_.begin(), supported_types_.end(), type) != supported_types_.end();
}

// Adding a type twice leaves one entry, which is why RemoveSupportedType can stop at the first
// match.
void DefaultProcessorFactory::AddSupportedType(FrameProcessorType type) {
  WriterLock lock(mu_);
  if (std::find(supported_types_.begin(), supported_types_.end(), type) == supported_types_.end()) {
    supported_types_.push_back(type);
  }
}

void DefaultProcessorFactory::RemoveSupportedType(FrameProcessorType type) {
  WriterLock lock(mu_);
  auto it = std::find(supported_types_.begin(), supported_types_.end(), type);
  if (it != supported_types_.end()) supported_types_.erase(it);
}

FrameProcessorGroup::FrameProcessorGroup(std::string stream_id, std::shared_ptr<ProcessorFactory> factory)
    : stream_id_(std::move(stream_id)), processor_factory_(std::move(factory)) {}

// The check, the creation and the insertion share one exclusive lock, so two callers adding the
// same type cannot both succeed.
Status FrameProcessorGroup::AddProcessor(FrameProcessorType type, const ProcessorConfig& config) {
  WriterLock lock(mu_);
  if (processors_.contains(type)) {
    return Unexpected(Errorf("processor type {} already exists for stream {}", type.String(), stream_id_));
  }
  auto p = processor_factory_->CreateProcessor(type, stream_id_, config);
  if (!p) return Unexpected(Errorf("failed to create processor: {}", p.error()));
  // The entry is made only after creation succeeded; indexing the map earlier would leave a null
  // processor behind on failure.
  processors_[type] = std::move(*p);
  return Ok();
}

Status FrameProcessorGroup::RemoveProcessor(FrameProcessorType type) {
  WriterLock lock(mu_);
  auto it = processors_.find(type);
  if (it == processors_.end()) {
    // The error kind lets a caller tell a missing processor from one whose Close failed.
    return Unexpected(Error(kErrNoSuchProcessor,
                            fmt::format("processor type {} does not exist for stream {}", type.String(), stream_id_)));
  }
  // Close runs under the exclusive lock, so other calls on this group wait for it.
  if (auto st = it->second->Close(); !st) return Unexpected(Errorf("failed to close processor: {}", st.error()));
  processors_.erase(it);
  return Ok();
}

// Once detached, the processor is out of reach of the group's Close, so closing it falls to the
// caller.
Result<ProcessorPtr> FrameProcessorGroup::DetachProcessor(FrameProcessorType type) {
  WriterLock lock(mu_);
  auto it = processors_.find(type);
  if (it == processors_.end()) {
    return Unexpected(Error(kErrNoSuchProcessor,
                            fmt::format("processor type {} does not exist for stream {}", type.String(), stream_id_)));
  }
  ProcessorPtr p = std::move(it->second);
  processors_.erase(it);
  return p;
}

std::pair<ProcessorPtr, bool> FrameProcessorGroup::GetProcessor(FrameProcessorType type) const {
  ReaderLock lock(mu_);
  auto it = processors_.find(type);
  if (it == processors_.end()) return {nullptr, false};
  return {it->second, true};
}

// Returns a copy of the map that shares the processors. They stay alive for the caller, but the
// group may close them in the meantime.
std::map<FrameProcessorType, ProcessorPtr> FrameProcessorGroup::GetProcessors() const {
  ReaderLock lock(mu_);
  return processors_;
}

bool FrameProcessorGroup::IsEmpty() const {
  ReaderLock lock(mu_);
  return processors_.empty();
}

size_t FrameProcessorGroup::Size() const {
  ReaderLock lock(mu_);
  return processors_.size();
}

// One failure does not stop the loop, and the map is emptied even so, unlike in RemoveProcessor. A
// second call finds nothing to close and succeeds.
Status FrameProcessorGroup::Close() {
  WriterLock lock(mu_);
  std::optional<Error> last;
  for (auto& [type, p] : processors_) {
    if (auto st = p->Close(); !st) last = st.error();
  }
  processors_.clear();
  if (last) return Unexpected(*last);
  return Ok();
}

}  // namespace brisol::frameprocessing
