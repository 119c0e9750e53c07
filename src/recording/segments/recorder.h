// The segment recorder: turns one Stream of the media bus into an unbroken
// series of segment files, fragmented MP4 (".mp4") or MPEG-TS (".ts").
//
// One recording attempt (an instance) registers a format writer as a reader
// of the stream; when the attempt fails (a file cannot be written, a frame
// cannot be parsed) the recorder waits 2 s and starts a fresh one, until it
// is closed. The recorder has no thread of its own: the writer runs on the
// stream reader's turns on the worker pool, buffers a part in memory and
// writes it when the part is complete; the restart is a timer.
//
//   auto rec = std::make_unique<segments::Recorder>();
//   rec->PathFormat = dir + "/%Y-%m-%d_%H-%M-%S-%f";   // no extension
//   rec->Format = segments::RecordFormat::kFMP4;
//   rec->PartDuration = 1s;
//   rec->SegmentDuration = 5s;
//   rec->PathName = "channel/profile";                  // the %path value
//   rec->Stream = stream;                               // initialised
//   rec->Initialize();     // reading the stream before it returns
//   ...
//   auto previous = rec->SetOnSegmentComplete(hook);    // any time, any task
//   ...
//   rec->Close();          // completes the open segment, then returns
//
// The hooks run on the worker that runs the writer (or on the caller of
// Close), never under the hook lock; they delay the recording while they
// run, so they hand lengthy work on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/thread_annotations.h"
#include "recording/segments/record_path.h"
#include "recording/segments/segment_info.h"

namespace brisol::streaming {
class Stream;
}

namespace brisol::segments {

using SegmentCreateHook = std::function<void(const std::string& path)>;

class RecorderInstance;

// Thread-safe: its attempts under `mu_`, the hooks under `hook_mu_`; settings before Initialize.
class Recorder : public SegmentRecorderInterface {
 public:
  // Settings: filled in before Initialize, not changed afterwards, so any
  // task may read them.
  std::string PathFormat;  // record path template, without extension
  RecordFormat Format = RecordFormat::kFMP4;
  // One movie fragment (fMP4) or one flush of the write buffer (MPEG-TS).
  std::chrono::nanoseconds PartDuration{std::chrono::seconds(1)};
  // Least length of a segment before it is cut at a key frame.
  std::chrono::nanoseconds SegmentDuration{std::chrono::seconds(5)};
  std::string PathName;  // the %path value
  std::shared_ptr<streaming::Stream> Stream;
  // The most media the recorder's queue holds while its writer is held
  // back (a machine busy with other work, a slow disk): seconds of the
  // stream, not a count of packets, so that a starved writer loses nothing.
  // Past either bound it drops the oldest media up to a key frame, and
  // says so (with the seconds lost) at once, then at most once a minute.
  std::chrono::nanoseconds QueueSpan{std::chrono::seconds(30)};
  size_t QueueBytes = size_t{48} << 20;
  // Told the path of each segment file right after it was created.
  SegmentCreateHook OnSegmentCreate;
  // Told of each segment file after it was finished and closed. Replace it
  // with SetOnSegmentComplete once the recorder runs.
  SegmentCompleteHook OnSegmentComplete;

  Recorder();
  ~Recorder() override;  // closes
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // The time source of the restart pause; before Initialize.
  void SetClockForTesting(Clock& clock) { clock_ = &clock; }

  // Sets up the first recording attempt (its readers are registered and
  // started when this returns). Cannot fail: a stream with nothing
  // recordable leaves the recorder idle, with a warning. Later calls do
  // nothing.
  void Initialize();
  // Completes the open segment and stops; waits for a failed attempt that
  // is being wound up. Later calls do nothing.
  void Close();

  SegmentCompleteHook SetOnSegmentComplete(SegmentCompleteHook hook) override;
  std::string GetPathFormat() const override { return PathFormat; }
  // Attempts that ended in a failure so far (a full disk, a broken stream).
  uint64_t FailedAttempts() const { return failed_attempts_.load(); }
  RecordFormat GetFormat() const override { return Format; }

 private:
  friend class RecorderInstance;

  // Read under the hook lock, called after it is released.
  void SegmentCreated(const std::string& path);
  void SegmentCompleted(const SegmentInfo& info);
  // A new attempt becomes the current one.
  void StartInstanceLocked() REQUIRES(mu_);
  // The current attempt's writer failed (on the worker that ran it).
  void InstanceFailed(RecorderInstance* instance);
  void Restart();

  // Set before Initialize; read-only afterwards.
  Clock* clock_ = &RealClock();
  std::chrono::nanoseconds restart_pause_{std::chrono::seconds(2)};

  // Guards OnSegmentCreate and OnSegmentComplete once Initialize has run
  // (being public, they are set without it before; so they carry no
  // annotation). Never held while a hook runs.
  Mutex hook_mu_;

  // The attempts: the current one, the pause before the next, and the work
  // on the way that still uses the recorder (an attempt being wound up, a
  // pending restart), which Close waits for.
  Mutex mu_ ACQUIRED_BEFORE(hook_mu_);
  std::condition_variable idle_;
  bool initialized_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  std::unique_ptr<RecorderInstance> current_ GUARDED_BY(mu_);
  std::shared_ptr<Timer> restart_timer_ GUARDED_BY(mu_);
  int busy_ GUARDED_BY(mu_) = 0;
  std::atomic<uint64_t> failed_attempts_{0};
};

}  // namespace brisol::segments
