// FrameCapturer: the capture worker of one stream path. It runs one ffmpeg
// child that pulls the stream over RTSP/TCP, thins it to a low frame rate,
// scales it to a small width and converts it to 8-bit grey, reads the raw
// pictures from the child's standard output in whole frames, keeps the
// latest few in a ring and offers each new one on a bounded queue.
//
// A worker is used once: after it ran and stopped it is never started again;
// a restart builds a new worker. Closing of the frame queue is the one signal
// a consumer gets that a started worker ended (by itself or by Stop).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/child_process.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "framecapture/frame.h"
#include "framecapture/tls_bridge.h"

namespace brisol::framecapture {

// Where a stream's frames come from. A width or height of 0 or less means the
// size has to be probed.
struct Source {
  std::string URL;  // RTSP address; may carry a user name and password
  int Width = 0;
  int Height = 0;
  // The hub's own loopback relay: it can leave out the pictures the
  // capture's frame rate never samples, so they are not decoded.
  bool FromRelay = false;
  bool SizeKnown() const { return Width > 0 && Height > 0; }
};

class FrameCapturerInterface {
 public:
  virtual ~FrameCapturerInterface() = default;
  // The output size of every frame.
  virtual std::pair<int, int> GetDimensions() const = 0;
  // The queue on which each new frame is offered; closed when the worker ends.
  virtual std::shared_ptr<FrameChan> GetFrameChan() const = 0;
  // The ring of latest frames, oldest first.
  virtual std::vector<FramePtr> GetLatestFrames() const = 0;
  virtual bool IsRunning() const = 0;
  virtual Status Start() = 0;
  virtual void Stop() = 0;
};

using CapturerPtr = std::shared_ptr<FrameCapturerInterface>;

// (context, stream path, source, frame rate, target width, ring size).
using CapturerFactory =
    std::function<Result<CapturerPtr>(const Ctx&, const std::string&, const Source&, int, int, int)>;

// The executables a capturer runs; empty paths mean the hub's ffmpeg and
// ffprobe. Tests point them at stand-ins.
struct CaptureTools {
  std::string ffmpeg;
  std::string ffprobe;
  // PEM file of the authorities trusted for "rtsps://" cameras; empty: the
  // system's. (The children reach such a camera through a TLSBridge.)
  std::string ca_file;
};

// Checks that an address is a plain RTSP(S) address fit to hand to ffmpeg.
Status ValidateRTSPURL(std::string_view raw);

// The arguments of the capture child (the address unredacted).
std::vector<std::string> FFmpegArgs(const std::string& url, int fps, int width, int height);

// Asks ffprobe for the size of the stream's first video track (10 s at most).
Result<std::pair<int, int>> ProbeStreamResolution(const std::string& url, const CaptureTools& tools = {});

// Parses ffprobe's "WIDTHxHEIGHT" answer.
Result<std::pair<int, int>> ParseProbeOutput(std::string_view output);

class FrameCapturer final : public FrameCapturerInterface {
 public:
  ~FrameCapturer() override;
  FrameCapturer(const FrameCapturer&) = delete;
  FrameCapturer& operator=(const FrameCapturer&) = delete;

  std::pair<int, int> GetDimensions() const override { return {width_, height_}; }
  std::shared_ptr<FrameChan> GetFrameChan() const override { return frame_chan_; }
  std::vector<FramePtr> GetLatestFrames() const override;
  bool IsRunning() const override;
  Status Start() override;
  void Stop() override;

  // Runs right after the child has started (set before Start).
  void SetAfterSpawn(std::function<void()> fn) { after_spawn_ = std::move(fn); }
  // Replaces the read of the child's output, so tests can inject failures
  // (set before Start).
  using ReadFn = std::function<ssize_t(int fd, void* buf, size_t len)>;
  void SetReadFnForTesting(ReadFn fn) { read_fn_ = std::move(fn); }
  // Replaces how long the child may stay silent before its first frame and
  // between two frames (set before Start).
  void SetSilenceLimitsForTesting(std::chrono::milliseconds first_frame, std::chrono::milliseconds between_frames) {
    first_frame_limit_ = first_frame;
    frame_gap_limit_ = between_frames;
  }
  // The child's process id while it runs, else -1.
  int ChildPid() const;

 private:
  friend Result<std::shared_ptr<FrameCapturer>> NewFrameCapturerFromSource(const Ctx&, const std::string&,
                                                                           const Source&, int, int, int,
                                                                           const CaptureTools&);
  FrameCapturer() = default;

  void ReadFrames();
  void ReadFramesLoop();
  // Kills a child that stayed silent for `silence`; the worker then ends.
  void EndSilentChild(std::chrono::steady_clock::duration silence, bool had_frames);
  void ReadStderr();
  void Reap();
  void CloseFrameChan();
  void SetRunning(bool running);

  // Set by NewFrameCapturerFromSource; read-only afterwards (frame_chan_ to
  // frame_gap_limit_ too, but for the test setters, called before Start).
  std::string stream_id_;
  std::string rtsp_url_;
  std::string ffmpeg_path_;
  std::string ca_file_;
  std::unique_ptr<TLSBridge> bridge_ GUARDED_BY(lifecycle_mu_);  // for an "rtsps://" address, while the child runs
  Ctx ctx_ = Ctx::Background();
  CancelFunc cancel_;
  // Set by Start (under lifecycle_mu_) before the reader tasks start, and
  // not replaced while they run: they read it without the lock.
  std::unique_ptr<ChildProcess> cmd_;

  mutable Mutex mu_;
  std::vector<FramePtr> frames_ GUARDED_BY(mu_);
  size_t frame_index_ GUARDED_BY(mu_) = 0;
  bool running_ GUARDED_BY(mu_) = false;

  std::shared_ptr<FrameChan> frame_chan_;
  int width_ = 0;
  int height_ = 0;
  int fps_ = 0;
  // How long the child may deliver nothing: before its first frame (it
  // connects, reads the stream's parameters and waits for a key frame),
  // then between two frames.
  std::chrono::steady_clock::duration first_frame_limit_{};
  std::chrono::steady_clock::duration frame_gap_limit_{};
  std::once_flag close_chan_once_;

  // One-shot signals: a context that is cancelled when the task finished.
  Ctx reader_done_ = Ctx::Background();
  CancelFunc close_reader_done_;
  Ctx stderr_done_ = Ctx::Background();
  CancelFunc close_stderr_done_;

  // Serialises Start and Stop; taken before mu_.
  mutable Mutex lifecycle_mu_ ACQUIRED_BEFORE(mu_);
  bool started_once_ GUARDED_BY(lifecycle_mu_) = false;
  // Set before Start; read-only afterwards.
  std::function<void()> after_spawn_;
  ReadFn read_fn_;
  std::thread reader_ GUARDED_BY(lifecycle_mu_);
  std::thread stderr_reader_ GUARDED_BY(lifecycle_mu_);
};

// Validates, works out the output size (probing when the source's size is
// unknown), and builds a stopped worker.
Result<std::shared_ptr<FrameCapturer>> NewFrameCapturerFromSource(const Ctx& ctx, const std::string& stream_id,
                                                                  const Source& source, int frame_rate,
                                                                  int target_width, int buffer_size,
                                                                  const CaptureTools& tools = {});

// The built-in factory: NewFrameCapturerFromSource with the hub's tools.
Result<CapturerPtr> DefaultCapturerFactory(const Ctx& ctx, const std::string& stream_id, const Source& source,
                                           int frame_rate, int target_width, int buffer_size);

}  // namespace brisol::framecapture
