// FrameCaptureService: one frame capturer per watched stream path, its grey
// frames fanned out to any number of subscribers through bounded queues.
//
// It keeps the global capture settings and per-stream overrides of frame
// rate and width, rebuilds a stream's capturer when its effective settings
// change or when asked to restart it, and reports a capture that ended by
// itself through a callback. Subscriptions belong to the stream, not to its
// current capturer, so they survive every rebuild. Single use: after Stop it
// refuses Start and AddStream.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/fan_out.h"
#include "base/task_group.h"
#include "base/thread_annotations.h"
#include "framecapture/frame.h"
#include "framecapture/frame_capturer.h"

namespace brisol::framecapture {

// The global capture settings (the stored frame capture settings record maps
// onto it field by field).
struct FrameCaptureServiceConfig {
  int MaxConcurrentStreams = 10;  // most streams registered at once
  int CircularBufferSize = 10;    // ring size of each capturer
  int ChannelBufferSize = 50;     // capacity of each subscriber queue
  int DefaultFrameRate = 2;       // global frames per second
  int DefaultTargetWidth = 320;   // global output width in pixels
};

// The fixed error of an operation on a stream that is not captured; the
// capture-restart logic recognises it by identity.
inline constexpr ErrorKind kStreamNotExist{"stream does not exist"};

// The refusal of a stream past MaxConcurrentStreams.
inline constexpr ErrorKind kErrStreamLimitReached{"maximum concurrent streams limit reached"};

using CaptureEndedCallback = std::function<void(const std::string& stream_path)>;

// Thread-safe: implementations serve the media service and any request thread.
class FrameCaptureServiceInterface {
 public:
  virtual ~FrameCaptureServiceInterface() = default;
  virtual Status AddStream(const std::string& stream_path, const Source& source) = 0;
  virtual Status ApplyGlobalConfig(const std::optional<FrameCaptureServiceConfig>& config) = 0;
  virtual Status ApplyStreamConfig(const std::string& stream_path, std::optional<int> frame_rate,
                                   std::optional<int> target_width) = 0;
  virtual int GetFrameRate() const = 0;
  virtual Result<std::pair<int, int>> GetStreamDimensions(const std::string& stream_path) const = 0;
  virtual int GetStreamFrameRate(const std::string& stream_path) const = 0;
  virtual std::vector<std::string> GetStreams() const = 0;
  virtual void OnCaptureEnded(CaptureEndedCallback callback) = 0;
  virtual Status RemoveStream(const std::string& stream_path) = 0;
  virtual Status RestartStream(const std::string& stream_path, const Source& source) = 0;
  virtual Status SetFrameRate(int fps) = 0;
  virtual Status SetTargetWidth(int width) = 0;
  virtual Status Start(const Ctx& ctx) = 0;
  virtual Status Stop() = 0;
  virtual Result<std::shared_ptr<FrameChan>> Subscribe(const std::string& stream_path) = 0;
  virtual Status Unsubscribe(const std::string& stream_path, const std::shared_ptr<FrameChan>& queue) = 0;
};

// Thread: any; each stream's capture runs on a task of its own.
class FrameCaptureService final : public FrameCaptureServiceInterface {
 public:
  explicit FrameCaptureService(const FrameCaptureServiceConfig& config);
  ~FrameCaptureService() override;
  FrameCaptureService(const FrameCaptureService&) = delete;
  FrameCaptureService& operator=(const FrameCaptureService&) = delete;

  // Replaces the capturer factory; only before the service is used.
  FrameCaptureService& WithCapturerFactory(CapturerFactory factory);
  FrameCaptureServiceConfig GetConfiguration() const;
  int GetActiveStreamCount() const;

  Status AddStream(const std::string& stream_path, const Source& source) override;
  Status ApplyGlobalConfig(const std::optional<FrameCaptureServiceConfig>& config) override;
  Status ApplyStreamConfig(const std::string& stream_path, std::optional<int> frame_rate,
                           std::optional<int> target_width) override;
  int GetFrameRate() const override;
  Result<std::pair<int, int>> GetStreamDimensions(const std::string& stream_path) const override;
  int GetStreamFrameRate(const std::string& stream_path) const override;
  std::vector<std::string> GetStreams() const override;
  void OnCaptureEnded(CaptureEndedCallback callback) override;
  Status RemoveStream(const std::string& stream_path) override;
  Status RestartStream(const std::string& stream_path, const Source& source) override;
  Status SetFrameRate(int fps) override;
  Status SetTargetWidth(int width) override;
  Status Start(const Ctx& ctx) override;
  Status Stop() override;
  Result<std::shared_ptr<FrameChan>> Subscribe(const std::string& stream_path) override;
  Status Unsubscribe(const std::string& stream_path, const std::shared_ptr<FrameChan>& queue) override;

 private:
  struct StreamCaptureOverride {
    int FrameRate = 0;
    bool HasFrameRate = false;
    int TargetWidth = 0;
    bool HasTargetWidth = false;
    bool operator==(const StreamCaptureOverride&) const = default;
  };
  struct Effective {
    int frame_rate = 0;
    int target_width = 0;
    bool operator==(const Effective&) const = default;
  };

  Effective EffectiveLocked(const std::string& stream_path) const REQUIRES_SHARED(mu_);
  Status AdmitLocked(const std::string& stream_path) const REQUIRES_SHARED(mu_);
  // Tells once per stream that the limit keeps it out (until it is let in
  // or the limit changes).
  void NoteRefusal(const std::string& stream_path, const Error& refusal);
  // Unregisters a stream and closes its subscriber queues; returns its
  // capturer for the caller to stop after releasing the lock.
  CapturerPtr DetachLocked(const std::string& stream_path) REQUIRES(mu_);
  // Replaces the stream's capturer with one built anew. A restart after an
  // end (`after_end`), which the capturer told, says nothing more at info.
  Status Rebuild(const std::string& stream_path, const Source& source, const CapturerPtr& old,
                 const Effective& settings, bool after_end);
  void StartDistributorLocked(const std::string& stream_path, const CapturerPtr& capturer) REQUIRES(mu_);
  void Distribute(const std::string& stream_path, const CapturerPtr& capturer);

  mutable SharedMutex mu_ ACQUIRED_BEFORE(refused_mu_);
  std::map<std::string, CapturerPtr> workers_ GUARDED_BY(mu_);
  std::map<std::string, Source> stream_sources_ GUARDED_BY(mu_);
  std::map<std::string, StreamCaptureOverride> stream_overrides_ GUARDED_BY(mu_);
  FanOut<FramePtr> subscribers_ GUARDED_BY(mu_);
  TaskGroup distributors_;
  // Set by the constructor; read-only afterwards (cancel_ runs once under mu_).
  Ctx ctx_ = Ctx::Background();
  CancelFunc cancel_;
  bool running_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  FrameCaptureServiceConfig config_ GUARDED_BY(mu_);
  int frame_rate_ GUARDED_BY(mu_) = 0;
  int target_width_ GUARDED_BY(mu_) = 0;
  // Set before Start (WithCapturerFactory); read-only afterwards.
  CapturerFactory capturer_factory_;
  CaptureEndedCallback on_capture_ended_ GUARDED_BY(mu_);
  Mutex refused_mu_;
  std::set<std::string> refused_ GUARDED_BY(refused_mu_);  // streams told that the limit keeps them out
};

std::unique_ptr<FrameCaptureService> NewFrameCaptureServiceWithConfig(const FrameCaptureServiceConfig& config);

}  // namespace brisol::framecapture
