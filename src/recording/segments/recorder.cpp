/*
 * Records a stream into segment files and starts again after a failure. The recorder owns at most
 * one current attempt, which builds a format writer and feeds it as a reader of the stream. A
 * reader error hands the attempt back to the recorder, which closes it and sets a timer for the
 * next one. mu_ guards the attempt, the timer and the closing state; hook_mu_ guards the hooks.
 * busy_ counts failure handling and pending restarts, and closing waits for it to reach zero.
 */
#include "recording/segments/recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/gotext.h"
#include "logger/logger.h"
#include "logger/stream_names.h"
#include "recording/segments/format.h"
#include "streaming/stream.h"

namespace brisol::segments {

namespace {

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// Recurses to the nearest existing ancestor, then creates folders on the way back. For "/rec/cam"
// with neither present, "/rec" is made first.
Status MkdirAll(const std::string& dir) {
  if (dir.empty()) return Ok();
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Unexpected(Errorf("mkdir {}: not a directory", dir));
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = MkdirAll(dir.substr(0, slash)); !parent) return parent;
  }
  // EEXIST counts as success because another creator may have made the folder since the stat
  // above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Unexpected(Errorf("mkdir {}: {}", dir, std::strerror(errno)));
  }
  return Ok();
}

}  // namespace

// The caller owns the returned descriptor. A file already at the path is emptied.
Result<int> CreateSegmentFile(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st = MkdirAll(path.substr(0, slash)); !st) return Unexpected(st.error());
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Unexpected(Errorf("open {}: {}", path, std::strerror(errno)));
  return fd;
}

// Two formats with codecs A and B give "2 tracks (A, B)"; an empty list gives "0 tracks ()".
std::string FormatsInfo(const std::vector<const rtp::Format*>& formats) {
  std::string names;
  for (const auto* f : formats) {
    if (!names.empty()) names += ", ";
    names += f->Codec();
  }
  return fmt::format("{} {} ({})", formats.size(), formats.size() == 1 ? "track" : "tracks", names);
}

// One recording attempt: a format writer registered as a reader of the
// stream under this object's identity. A read function's error ends the
// attempt; the recorder is told.
class RecorderInstance {
 public:
  explicit RecorderInstance(Recorder& rec) : rec_(rec) {}
  ~RecorderInstance() { Close(); }
  RecorderInstance(const RecorderInstance&) = delete;
  RecorderInstance& operator=(const RecorderInstance&) = delete;

  // The stream path is filled in here, so the format writer gets a template with the time
  // placeholders still open: "%path/%s" for stream "cam" becomes "cam/%s.mp4" in fMP4. The
  // callbacks capture this object, which is also the key for adding, starting, flushing and
  // removing the reader.
  void Initialize() {
    path_format_ = rec_.PathFormat;
    ReplaceAll(path_format_, "%path", rec_.PathName);
    path_format_ = PathAddExtension(path_format_, rec_.Format);

    streaming::Stream* stream = rec_.Stream.get();
    WriterContext ctx{
        .stream = rec_.PathName,
        .path_format = path_format_,
        .part_duration = rec_.PartDuration,
        .segment_duration = rec_.SegmentDuration,
        .desc = stream != nullptr ? &stream->Desc : nullptr,
        .add_reader = [this, stream](
                          const rtsp::Media& media, const rtp::Format& format,
                          streaming::ReadFunc read) { stream->AddReader(this, media, format, std::move(read)); },
        .segment_created = [this](const std::string& path) { rec_.SegmentCreated(path); },
        .segment_completed = [this](const SegmentInfo& info) { rec_.SegmentCompleted(info); },
    };
    if (rec_.Format == RecordFormat::kMPEGTS) {
      format_ = NewFormatMPEGTS(std::move(ctx));
    } else {
      format_ = NewFormatFMP4(std::move(ctx));
    }
    if (!format_->Initialize()) return;
    // Woken a few times a second: a part is written once it is complete
    // anyway.
    stream->StartReader(
        this,
        [this](const Error& err) {
          logger::Error("recorder_instance", "Recording {} failed: {}", logger::StreamLabel{rec_.PathName},
                        err.Message());
          // Must stay the last step: the recorder destroys this object during the call if it is
          // the current attempt.
          rec_.InstanceFailed(this);
        },
        streaming::ReaderPace::kRecording,
        {.span = rec_.QueueSpan, .bytes = rec_.QueueBytes, .on_loss = [this](std::chrono::nanoseconds lost) {
           logger::Warning("recorder",
                           "Recording {} lost {:.1f}s of video up to a key frame: its writer fell behind by more than "
                           "its queue holds ({} or {} MiB)",
                           logger::StreamLabel{rec_.PathName}, std::chrono::duration<double>(lost).count(),
                           GoDuration(rec_.QueueSpan), rec_.QueueBytes >> 20);
         }});
  }

  // Stops the writer's reader and completes the open segment. Idempotent;
  // callable from inside the reader's end.
  void Close() {
    // Set before the work below, so a nested call returns at once, as does the destructor's call
    // after an explicit Close.
    if (closed_) return;
    closed_ = true;
    if (rec_.Stream) {
      // What is queued goes into the last segment.
      rec_.Stream->FlushReader(this);
      // The reader goes before the writer is closed, since its read functions feed that writer.
      rec_.Stream->RemoveReader(this);
    }
    if (format_) format_->Close();
  }

 private:
  Recorder& rec_;
  std::string path_format_;
  std::unique_ptr<FormatWriter> format_;
  bool closed_ = false;
};

// Defined here, like the destructor, because RecorderInstance is a complete type only in this file
// and the owning pointer needs that to delete it.
Recorder::Recorder() = default;

Recorder::~Recorder() { Close(); }

void Recorder::Initialize() {
  MutexLock lock(mu_);
  if (initialized_ || closed_) return;
  initialized_ = true;
  {
    MutexLock hooks(hook_mu_);
    if (!OnSegmentCreate) OnSegmentCreate = [](const std::string&) {};
    if (!OnSegmentComplete) OnSegmentComplete = [](const SegmentInfo&) {};
  }
  StartInstanceLocked();
}

// The caller holds mu_ throughout, so an error reported meanwhile on another thread waits in
// InstanceFailed until the attempt is set up.
void Recorder::StartInstanceLocked() {
  current_ = std::make_unique<RecorderInstance>(*this);
  current_->Initialize();
}

// Takes the attempt out under mu_ but closes it without the lock, as completing a segment runs the
// hooks. busy_ keeps Recorder::Close waiting until then.
void Recorder::InstanceFailed(RecorderInstance* instance) {
  std::unique_ptr<RecorderInstance> failed;
  {
    MutexLock lock(mu_);
    // Close has it, or it is not the current attempt.
    if (closed_ || current_.get() != instance) return;
    failed_attempts_++;
    failed = std::move(current_);
    busy_++;
  }
  // The failed attempt's open segment is completed before the pause.
  failed->Close();
  // Destroyed before busy_ drops, because the attempt refers to the recorder, which may go away
  // once Close returns.
  failed.reset();
  MutexLock lock(mu_);
  busy_--;
  if (!closed_) {
    // The count goes from 1 to 0 and back to 1 under one hold of mu_, so a waiting Close cannot
    // see the zero in between.
    busy_++;  // the pending restart
    restart_timer_ = clock_->AfterFunc(restart_pause_, [this] { Restart(); });
  }
  idle_.notify_all();
}

// Settles the count taken for the pending restart. If Close came first but was too late to stop
// the timer, no attempt starts and the notification lets Close finish.
void Recorder::Restart() {
  MutexLock lock(mu_);
  busy_--;
  restart_timer_.reset();
  if (!closed_) StartInstanceLocked();
  idle_.notify_all();
}

void Recorder::Close() {
  std::unique_ptr<RecorderInstance> last;
  {
    MutexLock lock(mu_);
    if (!initialized_ || closed_) {
      // Closing before Initialize still marks the recorder closed, so a later Initialize does
      // nothing.
      closed_ = true;
      return;
    }
    closed_ = true;
    last = std::move(current_);
    // A stopped timer will not run Restart, so its count is taken back here; otherwise Restart
    // does it.
    if (restart_timer_ && restart_timer_->Stop()) busy_--;
    restart_timer_.reset();
  }
  logger::Info("recorder", "Stopped recording {}", logger::StreamLabel{PathName});
  // Done without mu_, since the reader's error callback takes that lock; with current_ already
  // empty it then returns early.
  last.reset();  // completes the open segment
  MutexLock lock(mu_);
  while (busy_ != 0) idle_.wait(lock.Native());
}

// Returns the previous hook, so the caller can chain or restore it. A completion that has already
// copied the old hook still runs it.
SegmentCompleteHook Recorder::SetOnSegmentComplete(SegmentCompleteHook hook) {
  MutexLock lock(hook_mu_);
  if (!hook) hook = [](const SegmentInfo&) {};
  std::swap(OnSegmentComplete, hook);
  return hook;
}

void Recorder::SegmentCreated(const std::string& path) {
  SegmentCreateHook hook;
  {
    // The hook is copied and then run without the lock, so a slow hook does not block others and
    // may itself replace the completion hook.
    MutexLock lock(hook_mu_);
    hook = OnSegmentCreate;
  }
  if (hook) hook(path);
}

void Recorder::SegmentCompleted(const SegmentInfo& info) {
  SegmentCompleteHook hook;
  {
    MutexLock lock(hook_mu_);
    hook = OnSegmentComplete;
  }
  if (hook) hook(info);
}

}  // namespace brisol::segments
