#include "recording/segments/recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/task_group.h"
#include "logger/logger.h"
#include "recording/segments/format.h"
#include "streaming/stream.h"

namespace brisol::segments {

namespace {

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

Status MkdirAll(const std::string& dir) {
  if (dir.empty()) return Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Unexpected(Errorf("mkdir {}: not a directory", dir));
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = MkdirAll(dir.substr(0, slash)); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return Unexpected(Errorf("mkdir {}: {}", dir, std::strerror(errno)));
  }
  return Ok();
}

}  // namespace

Result<int> CreateSegmentFile(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st = MkdirAll(path.substr(0, slash)); !st) return Unexpected(st.error());
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Unexpected(Errorf("open {}: {}", path, std::strerror(errno)));
  return fd;
}

std::string FormatsInfo(const std::vector<const rtp::Format*>& formats) {
  std::string names;
  for (const auto* f : formats) {
    if (!names.empty()) names += ", ";
    names += f->Codec();
  }
  return fmt::format("{} {} ({})", formats.size(), formats.size() == 1 ? "track" : "tracks", names);
}

// One recording attempt: a format writer registered as a reader of the
// stream under this object's identity, and the task that waits for the
// reader to fail or the attempt to be closed.
class RecorderInstance {
 public:
  explicit RecorderInstance(Recorder& rec) : rec_(rec) {}
  ~RecorderInstance() { Close(); }
  RecorderInstance(const RecorderInstance&) = delete;
  RecorderInstance& operator=(const RecorderInstance&) = delete;

  void Initialize() {
    path_format_ = rec_.PathFormat;
    ReplaceAll(path_format_, "%path", rec_.PathName);
    path_format_ = PathAddExtension(path_format_, rec_.Format);

    streaming::Stream* stream = rec_.Stream.get();
    WriterContext ctx{
        .path_format = path_format_,
        .part_duration = rec_.PartDuration,
        .segment_duration = rec_.SegmentDuration,
        .desc = stream != nullptr ? &stream->Desc : nullptr,
        .add_reader =
            [this, stream](const rtsp::Media& media, const rtp::Format& format, streaming::ReadFunc read) {
              stream->AddReader(this, media, format, std::move(read));
            },
        .segment_created = [this](const std::string& path) { rec_.SegmentCreated(path); },
        .segment_completed = [this](const SegmentInfo& info) { rec_.SegmentCompleted(info); },
    };
    if (rec_.Format == RecordFormat::kMPEGTS) {
      format_ = NewFormatMPEGTS(std::move(ctx));
    } else {
      format_ = NewFormatFMP4(std::move(ctx));
    }
    skip_ = !format_->Initialize();
    if (!skip_) stream->StartReader(this);

    auto [ctx_done, cancel] = WithCancel(Ctx::Background());
    terminate_ctx_ = ctx_done;
    terminate_ = cancel;
    task_.Go([this] { Run(); }, "recorder_instance");
  }

  // Ends the attempt and waits until its writer is closed. Idempotent.
  void Close() {
    if (terminate_) terminate_();
    task_.Wait();
  }

 private:
  void Run() {
    streaming::Stream* stream = rec_.Stream.get();
    if (skip_) {
      terminate_ctx_.Wait();
    } else {
      auto ended = stream->ReaderError(this);
      if (auto err = ended->Recv(terminate_ctx_)) logger::Error("recorder_instance", "{}", err->Message());
    }
    if (stream != nullptr) stream->RemoveReader(this);
    format_->Close();
    rec_.InstanceEnded();
  }

  Recorder& rec_;
  std::string path_format_;
  std::unique_ptr<FormatWriter> format_;
  bool skip_ = true;
  Ctx terminate_ctx_;
  CancelFunc terminate_;
  TaskGroup task_;
};

Recorder::Recorder() = default;

Recorder::~Recorder() { Close(); }

void Recorder::Initialize() {
  {
    std::lock_guard lock(mu_);
    if (initialized_ || closed_) return;
    initialized_ = true;
  }
  {
    std::lock_guard lock(hook_mu_);
    if (!OnSegmentCreate) OnSegmentCreate = [](const std::string&) {};
    if (!OnSegmentComplete) OnSegmentComplete = [](const SegmentInfo&) {};
  }
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  terminate_ctx_ = ctx;
  terminate_ = cancel;
  current_ = std::make_unique<RecorderInstance>(*this);
  current_->Initialize();
  task_ = std::thread([this] { RunGuarded("recorder", [this] { Run(); }); });
}

void Recorder::Close() {
  {
    std::lock_guard lock(mu_);
    if (!initialized_ || closed_) {
      closed_ = true;
      return;
    }
    closed_ = true;
  }
  logger::Info("recorder", "recording stopped");
  terminate_();
  cv_.notify_all();
  if (task_.joinable()) task_.join();
}

SegmentCompleteHook Recorder::SetOnSegmentComplete(SegmentCompleteHook hook) {
  std::lock_guard lock(hook_mu_);
  if (!hook) hook = [](const SegmentInfo&) {};
  std::swap(OnSegmentComplete, hook);
  return hook;
}

void Recorder::SegmentCreated(const std::string& path) {
  SegmentCreateHook hook;
  {
    std::lock_guard lock(hook_mu_);
    hook = OnSegmentCreate;
  }
  if (hook) hook(path);
}

void Recorder::SegmentCompleted(const SegmentInfo& info) {
  SegmentCompleteHook hook;
  {
    std::lock_guard lock(hook_mu_);
    hook = OnSegmentComplete;
  }
  if (hook) hook(info);
}

void Recorder::InstanceEnded() {
  {
    std::lock_guard lock(mu_);
    instance_ended_ = true;
  }
  cv_.notify_all();
}

void Recorder::Run() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closed_ || instance_ended_; });
      instance_ended_ = false;
    }
    // Either way the instance goes: on close it completes its open
    // segment; after a failure it has already ended and returns at once.
    current_->Close();
    current_.reset();
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
    }
    if (!clock_->Sleep(terminate_ctx_, restart_pause_)) return;
    current_ = std::make_unique<RecorderInstance>(*this);
    current_->Initialize();
  }
}

}  // namespace brisol::segments
