// FrameCapturer: the capture worker of one stream path. It runs one ffmpeg
// child that decodes the stream, thins it to a low frame rate, scales it to
// a small width and converts it to 8-bit grey, reads the raw pictures from
// the child's standard output in whole frames, keeps the latest few in a
// ring and offers each new one on a bounded queue. The child reads the
// hub's own packets of the stream on its standard input (a ChildFeed): it
// connects to nothing, so no address or password is on its command line.
// The worker opens that stream on its own thread (a pull of a camera may
// take seconds to connect, or never answer): building and starting a worker
// never wait for a camera, and its child starts once the stream is up.
//
// A worker is used once: after it ran and stopped it is never started again;
// a restart builds a new worker. Closing of the frame queue is the one signal
// a consumer gets that a started worker ended (by itself or by Stop).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/child_process.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/sequence_checker.h"
#include "base/thread_annotations.h"
#include "framecapture/frame.h"
#include "streaming/child_feed.h"

namespace brisol::framecapture {

// Where a stream's frames come from. A width or height of 0 or less means the
// size has to be read from the stream.
struct Source {
  // The stream's address (the hub's relay, or the camera's own): it names
  // the source, it is never handed to the child. It may carry a user name
  // and password.
  std::string URL;
  int Width = 0;
  int Height = 0;
  // Opens the hub's stream of that address, held while the worker runs;
  // called on the worker's thread, with a context that its stop ends.
  std::function<Result<streaming::HeldStream>(const Ctx&)> Open;
  bool SizeKnown() const { return Width > 0 && Height > 0; }
};

// A source read through a pull of its own (streaming::PullURL), for tools
// and tests; the hub's sources read its own streams.
Source PulledSource(const std::string& url, int width = 0, int height = 0);

// Thread-safe: implementations are started, stopped and read from any thread.
class FrameCapturerInterface {
 public:
  virtual ~FrameCapturerInterface() = default;
  // The output size of every frame; (0, 0) until the stream has given its
  // picture size, when the source did not.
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

// Turns at starting a capture child. A child's start costs more CPU than
// many seconds of its decoding (ffmpeg loads some two hundred libraries
// before it reads a byte), and the streams of a camera host that comes back
// come back together: started all at once, their children would take the
// cores from the API and the cameras' packets for seconds. A capture takes a
// turn before its child starts and gives it back once the child has started
// (it gave its first frame, or it sleeps waiting for its input) or ended, so
// the starts follow one another while a wait for a key frame holds up none.
// Thread-safe: its turns under `mu_`.
class StartTurns {
 public:
  explicit StartTurns(size_t turns) : free_(turns) {}
  // Waits for a free turn until `ctx` ends; false when it ended first.
  bool Take(const Ctx& ctx);
  // Gives back a turn taken.
  void Give();
  // How many wait for a turn now.
  size_t Waiting() const;

 private:
  mutable Mutex mu_;
  std::condition_variable freed_;
  size_t free_ GUARDED_BY(mu_);
  size_t waiting_ GUARDED_BY(mu_) = 0;
};

// The process's turns: one per two cores this process may run on, at least
// one.
std::shared_ptr<StartTurns> ProcessStartTurns();

// The executable a capturer runs (an empty path means the hub's ffmpeg) and
// the turns its child's start waits for (none: the process's). Tests point
// them at stand-ins.
struct CaptureTools {
  std::string ffmpeg;
  std::shared_ptr<StartTurns> turns;
};

// Checks that an address is a plain RTSP(S) address fit for capture.
Status ValidateRTSPURL(std::string_view raw);

// The arguments of the capture child, which reads its stream on its standard
// input as `input` (streaming::ChildFeedInputArgs) tells.
std::vector<std::string> FFmpegArgs(int fps, int width, int height, std::vector<std::string> input);

// Thread-safe: lifecycle under `lifecycle_mu_`, frames under `mu_`; the child its worker's alone (checked).
class FrameCapturer final : public FrameCapturerInterface {
 public:
  ~FrameCapturer() override;
  FrameCapturer(const FrameCapturer&) = delete;
  FrameCapturer& operator=(const FrameCapturer&) = delete;

  std::pair<int, int> GetDimensions() const override;
  std::shared_ptr<FrameChan> GetFrameChan() const override { return frame_chan_; }
  std::vector<FramePtr> GetLatestFrames() const override;
  bool IsRunning() const override;
  // Starts the worker's thread, which opens the stream, starts the child
  // and reads its frames; returns at once.
  Status Start() override;
  void Stop() override;

  // Runs on the worker's thread right after the child has started (set
  // before Start).
  void SetAfterSpawnForTesting(std::function<void()> fn) { after_spawn_ = std::move(fn); }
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
  // The process id of the worker's child once it started (also after it
  // ended), else -1.
  int ChildPid() const;

 private:
  friend Result<std::shared_ptr<FrameCapturer>> NewFrameCapturerFromSource(const Ctx&, const std::string&,
                                                                           const Source&, int, int, int,
                                                                           const CaptureTools&);
  FrameCapturer() = default;

  // The worker's thread: Begin, then the frames until the child ends.
  void Run();
  // Opens the stream (`opened` says it was), works out the picture size
  // when the source did not give it, and starts the child with its feed and
  // the reader of its standard error. Errors: why the stream could not be
  // read, or the child not started.
  Status Begin(bool& opened);
  void SetSize(std::pair<int, int> source_size);
  void ReadFrames();
  void ReadFramesLoop();
  // Kills a child that stayed silent for `silence`; the worker then ends.
  void EndSilentChild(std::chrono::steady_clock::duration silence, bool had_frames);
  // The child ended by itself: warned once, and the capturer stops running.
  void NoteChildExited();
  // Stamps a frame read whole, keeps it in the ring and sends it on.
  void HandOn(std::shared_ptr<Frame> frame, int width, int height);
  void ReadStderr();
  void Reap();
  void CloseFrameChan();
  void SetRunning(bool running);

  // Lets go of the held stream (once).
  void ReleaseInput();
  // Gives back the start turn the worker holds, if it holds one.
  void GiveTurn();

  // Set by NewFrameCapturerFromSource; read-only afterwards (frame_chan_ to
  // frame_gap_limit_ too, but for the test setters, called before Start).
  std::string stream_id_;
  Source source_;
  std::string ffmpeg_path_;
  std::shared_ptr<StartTurns> turns_;
  int target_width_ = 0;
  // The worker's own: source_'s stream, the child and its feed, and whether
  // it holds a start turn. Set up by the worker's thread (Begin) and touched
  // by it alone, then by Stop and the destructor once it has been joined.
  bool holds_turn_ = false;
  streaming::HeldStream input_;
  std::unique_ptr<streaming::ChildFeed> feed_;
  // The worker's thread, and the destructor's once it joined it.
  [[no_unique_address]] SequenceChecker worker_;
  std::unique_ptr<ChildProcess> cmd_;
  Ctx ctx_ = Ctx::Background();
  CancelFunc cancel_;

  mutable Mutex mu_;
  std::vector<FramePtr> frames_ GUARDED_BY(mu_);
  size_t frame_index_ GUARDED_BY(mu_) = 0;
  bool running_ GUARDED_BY(mu_) = false;
  int child_pid_ GUARDED_BY(mu_) = -1;
  // The output size; 0 until known.
  int width_ GUARDED_BY(mu_) = 0;
  int height_ GUARDED_BY(mu_) = 0;

  std::shared_ptr<FrameChan> frame_chan_;
  int fps_ = 0;
  // How long the child may deliver nothing: before its first frame (it
  // reads the stream's parameters and waits for a key frame), then between
  // two frames.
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
  // Started by the worker's thread (Begin); joined after it.
  std::thread stderr_reader_;
};

// Validates and builds a stopped worker, with its output size when the
// source gives the picture size (else the worker reads it from the stream
// once it has opened it).
Result<std::shared_ptr<FrameCapturer>> NewFrameCapturerFromSource(const Ctx& ctx, const std::string& stream_id,
                                                                  const Source& source, int frame_rate,
                                                                  int target_width, int buffer_size,
                                                                  const CaptureTools& tools = {});

// The built-in factory: NewFrameCapturerFromSource with the hub's tools.
Result<CapturerPtr> DefaultCapturerFactory(const Ctx& ctx, const std::string& stream_id, const Source& source,
                                           int frame_rate, int target_width, int buffer_size);

}  // namespace brisol::framecapture
