#include "services/media/stream_supervisor.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/gotext.h"
#include "base/repeat_limiter.h"
#include "base/thread_annotations.h"
#include "base/url.h"
#include "base/uuid.h"
#include "base/worker_pool.h"
#include "lib/rtsp/client.h"
#include "lib/rtsp/server.h"
#include "logger/logger.h"
#include "logger/stream_names.h"
#include "recording/segments/recorder.h"
#include "streaming/rtsp_source.h"
#include "utils/stream_url.h"

namespace brisol::services {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTag = "stream_supervisor";
constexpr auto kDefaultReconnectInterval = 5s;
constexpr auto kDefaultDirectAcquireTimeout = 8s;
constexpr auto kDefaultDirectIdleTimeout = 10s;
constexpr auto kDefaultRTSPTimeout = 10s;
// An unreachable camera's failure is written again at most this often.
constexpr auto kRepeatedFailurePeriod = 5min;

inline constexpr ErrorKind kErrSupervisorClosed{"stream supervisor is closed"};

template <typename D>
std::chrono::nanoseconds OrDefault(std::chrono::nanoseconds value, D fallback) {
  return value > std::chrono::nanoseconds::zero() ? value : std::chrono::nanoseconds(fallback);
}

std::string Redacted(const Error& err) { return utils::RedactURLCredentials(err.Message()); }

std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  SecureRandom(raw.data(), raw.size());
  return HexEncode(raw);
}

std::shared_ptr<streaming::Stream> NewBusStream(const rtsp::Description& desc) {
  auto stream = std::make_shared<streaming::Stream>();
  stream->WriteQueueSize = 512;
  stream->UDPMaxPayloadSize = 1472;
  stream->Desc = desc;
  stream->GenerateRTPPackets = false;
  // A live viewer that joins begins with the pictures since the last key
  // picture instead of waiting for the next one.
  stream->KeepGroup = streaming::GroupBounds{};
  return stream;
}

void OnWorker(std::function<void()> fn) { WorkerPool::Shared().Post(std::move(fn)); }

// What a failed attempt tells of the camera.
PullStatus FailureStatus(const Error& err) {
  // It answered and played, but sent no pictures.
  if (Is(err, rtsp::kErrNoMedia)) return PullStatus::kNoStream;
  if (const auto* answer = As<rtsp::StatusCodeError>(err)) {
    if (rtsp::RefusesLogin(answer->status_code)) return PullStatus::kLoginRefused;
    return answer->status_code == 404 ? PullStatus::kNoStream : PullStatus::kFailed;
  }
  return Is(err, rtsp::kErrNoAnswer) ? PullStatus::kNotReached : PullStatus::kFailed;
}

// One connection to a camera, made without a thread of its own: DESCRIBE,
// SETUP of every media and PLAY run on the client's event loop, and every
// step's follow-up on the worker pool (where making a stream, starting a
// recorder or closing them may take a moment). Its end (a failed step, or
// the end of the connection after PLAY) is told once, on a worker, after
// every other hook has returned.
class CameraConnection : public std::enable_shared_from_this<CameraConnection> {
 public:
  struct Hooks {
    // After DESCRIBE: the stream of the description (a recorder may start
    // reading it); an error ends the attempt.
    std::function<Result<std::shared_ptr<streaming::Stream>>(const rtsp::Description&)> described;
    // PLAY was answered (may be left unset).
    std::function<void()> playing;
    // Media came on a video track, so pictures flow (may be left
    // unset; see rtsp::ClientOptions::read_timeout). Told at most once, and
    // maybe before `playing`, as cameras may stream before they answer PLAY.
    std::function<void()> flowing;
    // The end, once: `played` tells whether `playing` ran; the client is
    // closed by then.
    std::function<void(bool played, const Error& err)> ended;
  };

  static std::shared_ptr<CameraConnection> Start(const std::string& source_url, bool allow_basic,
                                                 std::chrono::nanoseconds timeout, Hooks hooks) {
    auto c = std::shared_ptr<CameraConnection>(new CameraConnection(std::move(hooks)));
    auto url = Url::Parse(source_url);
    if (!url) {
      OnWorker([c, err = Wrap(url.error(), "invalid source URL")] { c->End(false, err); });
      return c;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
    c->client_ = std::make_shared<rtsp::Client>(
        rtsp::ClientOptions{.read_timeout = ms, .write_timeout = ms, .allow_basic = allow_basic});
    if (auto st = c->client_->Start(url->Scheme(), url->Host()); !st) {
      OnWorker([c, err = st.error()] { c->End(false, err); });
      return c;
    }
    c->client_->Describe(
        *url, [c](Result<rtsp::Description> desc) { OnWorker([c, desc = std::move(desc)] { c->Described(desc); }); });
    return c;
  }

  // Ends the connection (or the attempt) without waiting; the end follows
  // through `ended`. Any thread.
  void Close() {
    if (client_) OnWorker([client = client_] { client->Close(); });
  }

 private:
  explicit CameraConnection(Hooks hooks) : hooks_(std::move(hooks)) {}

  void Described(const Result<rtsp::Description>& desc) {
    if (!desc) return End(false, desc.error());
    Result<std::shared_ptr<streaming::Stream>> stream = Unexpected(Error(rtsp::kErrTerminated));
    {
      MutexLock lock(hooks_mu_);
      if (!ended_) stream = hooks_.described(*desc);
    }
    if (!stream) return End(false, stream.error());
    stream_ = *stream;
    desc_ = *desc;
    SetUp(0);
  }

  // Sets up the medias one after the other from `index` on, then plays.
  void SetUp(size_t index) {
    auto self = shared_from_this();
    if (index == desc_.medias.size()) {
      streaming::BindRTSPSource(*client_, desc_.medias, stream_);
      // Held weakly: the client keeps the callback until it ends.
      std::weak_ptr<CameraConnection> weak = self;
      client_->OnMediaFlowing([weak] {
        if (auto c = weak.lock()) OnWorker([c] { c->Flowing(); });
      });
      client_->Play([self](Status st) { OnWorker([self, st] { self->Played(st); }); });
      return;
    }
    client_->Setup(*desc_.base_url, desc_.medias[index], [self, index](Status st) {
      OnWorker([self, index, st] {
        if (!st) return self->End(false, st.error());
        self->SetUp(index + 1);
      });
    });
  }

  void Played(const Status& st) {
    if (!st) return End(false, st.error());
    {
      MutexLock lock(hooks_mu_);
      if (!ended_ && hooks_.playing) hooks_.playing();
    }
    auto self = shared_from_this();
    client_->OnEnd([self](const Error& err) { OnWorker([self, err] { self->End(true, err); }); });
  }

  void Flowing() {
    MutexLock lock(hooks_mu_);
    if (!ended_ && hooks_.flowing) hooks_.flowing();
  }

  void End(bool played, const Error& err) {
    Hooks hooks;
    {
      // Waits for a hook under way: the end is told after it.
      MutexLock lock(hooks_mu_);
      if (ended_) return;
      ended_ = true;
      hooks = std::move(hooks_);
      hooks_ = {};
    }
    if (client_) client_->Close();
    hooks.ended(played, err);
    // What the hooks hold goes with them.
  }

  // The hooks run one at a time, and none after the end was told.
  Mutex hooks_mu_;
  Hooks hooks_ GUARDED_BY(hooks_mu_);
  bool ended_ GUARDED_BY(hooks_mu_) = false;
  // Set by Start before the first step; read-only afterwards.
  std::shared_ptr<rtsp::Client> client_;
  // Set at DESCRIBE's follow-up and read by the steps after it: the steps
  // run one after the other, each on a worker once the previous one is done.
  rtsp::Description desc_;
  std::shared_ptr<streaming::Stream> stream_;
};

// The segment recorder of a recording pull, reading the stream at once.
StartedRecorder StartSegmentRecorder(const StreamConfig& config, const std::shared_ptr<streaming::Stream>& stream) {
  auto recorder = std::make_shared<segments::Recorder>();
  recorder->PathFormat = config.RecordPath;
  recorder->Format = config.RecordFormat;
  if (config.PartDuration > std::chrono::nanoseconds::zero()) recorder->PartDuration = config.PartDuration;
  if (config.SegmentDuration > std::chrono::nanoseconds::zero()) recorder->SegmentDuration = config.SegmentDuration;
  recorder->PathName = config.PathName;
  recorder->Stream = stream;
  recorder->Initialize();
  return StartedRecorder{recorder, [recorder] { recorder->Close(); }};
}

}  // namespace

bool IsValidStreamPath(std::string_view path) {
  if (path.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view part =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!IsUUID(part)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

class StreamSupervisorImpl;

namespace {

class ManagedStreamHandle : public StreamHandle {
 public:
  ManagedStreamHandle(std::string path, std::shared_ptr<streaming::Stream> stream, std::string url)
      : path_(std::move(path)), stream_(std::move(stream)), url_(std::move(url)) {}

  std::string LocalRTSPURL() const override { return url_; }
  std::string PathName() const override { return path_; }
  std::shared_ptr<segments::SegmentRecorderInterface> Recorder() const override { return recorder_.recorder; }
  std::shared_ptr<streaming::Stream> Stream() const override { return stream_; }

  void SetRecorder(StartedRecorder recorder) { recorder_ = std::move(recorder); }

  // The recorder first (it reads the stream), then the stream, which also
  // ends the relay's mirror and so disconnects the relay's readers.
  void Close() {
    if (recorder_.close) {
      auto close = std::move(recorder_.close);
      recorder_.close = nullptr;
      close();
    }
    stream_->Close();
  }

 private:
  std::string path_;
  std::shared_ptr<streaming::Stream> stream_;
  std::string url_;
  StartedRecorder recorder_;
};

// The relay's request handler: serves the mirror of a connected pull.
class LocalRTSPHandler : public rtsp::ServerHandler {
 public:
  explicit LocalRTSPHandler(StreamSupervisorImpl* supervisor) : supervisor_(supervisor) {}
  rtsp::HandlerResult OnDescribe(const rtsp::ServerRequestContext& ctx) override;
  rtsp::HandlerResult OnSetup(const rtsp::ServerRequestContext& ctx) override { return OnDescribe(ctx); }
  rtsp::Response OnPlay(const rtsp::ServerRequestContext&) override { return rtsp::Response{.status_code = 200}; }

 private:
  StreamSupervisorImpl* supervisor_;
};

}  // namespace

class StreamSupervisorImpl : public StreamSupervisor, public std::enable_shared_from_this<StreamSupervisorImpl> {
 public:
  explicit StreamSupervisorImpl(StreamSupervisorOptions options)
      : direct_acquire_timeout_(OrDefault(options.DirectAcquireTimeout, kDefaultDirectAcquireTimeout)),
        direct_idle_timeout_(OrDefault(options.DirectIdleTimeout, kDefaultDirectIdleTimeout)),
        rtsp_timeout_(OrDefault(options.RTSPTimeout, kDefaultRTSPTimeout)),
        start_recorder_(options.StartRecorder ? std::move(options.StartRecorder) : StartSegmentRecorder),
        pull_status_changed_(std::move(options.PullStatusChanged)),
        clock_(options.TimerClock != nullptr ? options.TimerClock : &RealClock()) {}

  ~StreamSupervisorImpl() override { Close(); }

  Status Start();

  Result<streaming::HeldStream> Acquire(const Ctx& ctx, const std::string& key, const std::string& source_url,
                                        bool allow_basic) override;
  void Close() override;
  std::optional<std::shared_ptr<StreamHandle>> GetHandle(const std::string& path) override;
  std::optional<PullStatus> GetPullStatus(const std::string& path) override;
  void Load(const std::map<std::string, StreamConfig>& configs) override;
  void SetDirectStreamCloser(std::shared_ptr<DirectStreamCloser> closer) override;
  void SubscribeEvents(EventChannel channel) override;
  void UnsubscribeEvents(const EventChannel& channel) override;

  rtsp::Server& Server() { return *server_; }

 private:
  class ManagedStream;
  struct DirectPull;

  // Managed pulls.
  void SetHandle(const std::shared_ptr<ManagedStreamHandle>& handle);
  void ClearHandle(const std::shared_ptr<ManagedStreamHandle>& handle);
  void PublishEvent(const std::string& path, std::string_view operation);
  void StopWorkers(std::map<std::string, std::shared_ptr<ManagedStream>> workers);

  // Direct pulls.
  void ReleaseDirectPull(const std::string& key, const std::shared_ptr<DirectPull>& pull);
  void StartIdleTimerLocked(const std::string& key, const std::shared_ptr<DirectPull>& pull) REQUIRES(direct_mu_);
  void StopIdleDirectPull(const std::string& key, const std::shared_ptr<DirectPull>& pull);
  void StartDirectPull(const std::string& key, const std::shared_ptr<DirectPull>& pull);
  void DeregisterDirectPull(const std::string& key, const std::shared_ptr<DirectPull>& pull);
  void CloseDirectStreamViewers(const std::shared_ptr<streaming::Stream>& stream);
  void StopDirectPulls();

  const std::chrono::nanoseconds direct_acquire_timeout_;
  const std::chrono::nanoseconds direct_idle_timeout_;
  const std::chrono::nanoseconds rtsp_timeout_;
  RecorderStarter start_recorder_;
  std::function<void(const std::string&)> pull_status_changed_;
  Clock* clock_;
  // The failures of managed pulls, told apart by pull, kind and reason.
  RepeatLimiter repeats_{kRepeatedFailurePeriod};

  // Set by Start, before the supervisor is handed out; read-only afterwards.
  std::shared_ptr<LocalRTSPHandler> handler_;
  std::unique_ptr<rtsp::Server> server_;
  // "rtsp://USER:PASSWORD@127.0.0.1:PORT".
  std::string local_base_url_;

  // One Load or Close at a time; taken before mu_ and direct_mu_.
  Mutex load_mu_ ACQUIRED_BEFORE(mu_, direct_mu_);
  bool closed_ GUARDED_BY(load_mu_) = false;

  SharedMutex mu_;
  std::map<std::string, std::shared_ptr<ManagedStream>> workers_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<ManagedStreamHandle>> handles_ GUARDED_BY(mu_);
  std::vector<EventChannel> subscribers_ GUARDED_BY(mu_);

  Mutex direct_mu_;
  std::map<std::string, std::shared_ptr<DirectPull>> direct_pulls_ GUARDED_BY(direct_mu_);
  bool direct_closed_ GUARDED_BY(direct_mu_) = false;
  // Direct pulls whose connection has not ended yet; Close waits for them.
  int direct_running_ GUARDED_BY(direct_mu_) = 0;
  std::condition_variable direct_done_;
  Mutex direct_closer_mu_;
  std::shared_ptr<DirectStreamCloser> direct_closer_ GUARDED_BY(direct_closer_mu_);
};

// ---------------------------------------------------------------------------
// Start and the relay

Status StreamSupervisorImpl::Start() {
  auto fd = rtsp::ListenTCP("127.0.0.1:0");
  if (!fd) return Unexpected(Wrap(fd.error(), "failed to allocate local RTSP listener"));
  const std::string address = rtsp::SocketAddress(*fd);
  // Every local user can reach the loopback address, so the relay admits
  // only readers that know this run's credentials.
  const std::string user = "hub-" + RandomHex(4);
  const std::string password = RandomHex(16);
  handler_ = std::make_shared<LocalRTSPHandler>(this);
  const int listener = *fd;
  bool taken = false;
  server_ = std::make_unique<rtsp::Server>(rtsp::ServerOptions{
      .address = address,
      .handler = handler_,
      .listen =
          [listener, address, &taken](std::string_view a) {
            if (a != address) return -1;
            taken = true;
            return listener;
          },
      .credentials = {.user = user, .password = password},
  });
  if (auto st = server_->Start(); !st) {
    if (!taken) ::close(listener);
    return Unexpected(Wrap(st.error(), "failed to start local RTSP server"));
  }
  Url base;
  base.SetScheme("rtsp");
  base.SetUserPassword(user, password);
  base.SetHost(address);
  local_base_url_ = base.String();
  logger::Info(kTag, "Local RTSP server listening on {}", address);
  return Ok();
}

rtsp::HandlerResult LocalRTSPHandler::OnDescribe(const rtsp::ServerRequestContext& ctx) {
  std::string_view path = ctx.path;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  auto handle = supervisor_->GetHandle(std::string(path));
  if (!handle) return {rtsp::Response{.status_code = 404}, nullptr};
  // A pull that ended between the lookup and here has a closed stream,
  // which gives no mirror: the path is gone.
  auto mirror = (*handle)->Stream()->RTSPStream(supervisor_->Server());
  if (!mirror) return {rtsp::Response{.status_code = 404}, nullptr};
  return {rtsp::Response{.status_code = 200}, *mirror};
}

// ---------------------------------------------------------------------------
// Managed pulls

// One managed pull: connect, serve until the connection ends, wait the
// reconnect interval, again, until stopped. It has no thread: the
// connection runs on the event loops, the follow-ups on the worker pool
// and the pause is a timer.
class StreamSupervisorImpl::ManagedStream : public std::enable_shared_from_this<ManagedStream> {
 public:
  ManagedStream(StreamSupervisorImpl& sup, StreamConfig config) : sup_(sup), config_(std::move(config)) {}

  void Start() {
    MutexLock lock(mu_);
    AttemptLocked();
  }

  // Ends the pull without waiting: its connection is closed (a request in
  // progress is cut short), or its pause cut short.
  void Stop() {
    std::shared_ptr<CameraConnection> conn;
    {
      MutexLock lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      if (retry_ && retry_->Stop()) {
        retry_.reset();
        return FinishLocked();
      }
      conn = conn_;
    }
    if (conn) conn->Close();
  }

  const StreamConfig& Config() const { return config_; }

  PullStatus Status() {
    MutexLock lock(info_mu_);
    return status_;
  }

  // Waits until the pull has published "removed".
  void Wait() {
    MutexLock lock(mu_);
    while (!finished_) finished_cv_.wait(lock.Native());
  }

 private:
  const std::string& Path() const { return config_.PathName; }

  logger::StreamLabel Label() const { return {Path()}; }

  void AttemptLocked() REQUIRES(mu_) {
    if (stopped_) return FinishLocked();
    std::weak_ptr<ManagedStream> weak = weak_from_this();
    // The hooks hold the pull weakly: the connection is the pull's own.
    conn_ = CameraConnection::Start(
        config_.SourceURL, config_.AllowBasic, sup_.rtsp_timeout_,
        {.described = [weak](const rtsp::Description& desc) -> Result<std::shared_ptr<streaming::Stream>> {
           auto self = weak.lock();
           if (!self) return Unexpected(Error(kErrSupervisorClosed));
           return self->Described(desc);
         },
         .flowing =
             [weak] {
               if (auto self = weak.lock()) self->Flowing();
             },
         .ended =
             [weak](bool /*played*/, const Error& err) {
               if (auto self = weak.lock()) self->Ended(err);
             }});
  }

  Result<std::shared_ptr<streaming::Stream>> Described(const rtsp::Description& desc) {
    auto stream = NewBusStream(desc);
    if (auto st = stream->Initialize(); !st) return Unexpected(st.error());
    auto handle =
        std::make_shared<ManagedStreamHandle>(Path(), stream, fmt::format("{}/{}", sup_.local_base_url_, Path()));
    if (config_.Record) handle->SetRecorder(sup_.start_recorder_(config_, stream));
    MutexLock lock(mu_);
    handle_ = std::move(handle);
    return stream;
  }

  // Pictures flow: only now is the stream live (a camera may play and
  // send nothing, or only packets without media).
  void Flowing() {
    std::shared_ptr<ManagedStreamHandle> handle;
    {
      MutexLock lock(mu_);
      if (stopped_) return;  // its end follows at once
      handle = handle_;
      live_ = true;
    }
    sup_.SetHandle(handle);
    SetStatus(PullStatus::kConnected);
    sup_.PublishEvent(Path(), kStreamEventReady);
  }

  // Tells a change of status; the same status again is not told.
  void SetStatus(PullStatus status) {
    {
      MutexLock lock(info_mu_);
      if (status_ == status) return;
      status_ = status;
    }
    if (sup_.pull_status_changed_) sup_.pull_status_changed_(Path());
  }

  void Ended(const Error& err) {
    std::shared_ptr<ManagedStreamHandle> handle;
    bool live = false;  // "ready" was published for this connection
    {
      MutexLock lock(mu_);
      handle = std::move(handle_);
      conn_.reset();
      live = std::exchange(live_, false);
    }
    if (handle) {
      sup_.ClearHandle(handle);
      // The recorder first (it reads the stream), then the stream.
      handle->Close();
    }
    bool stopped = false;
    {
      MutexLock lock(mu_);
      stopped = stopped_;
    }
    // A connection that ended is tried again; a failed attempt, or pictures
    // that stopped, say why. A pull being stopped ends as it is.
    if (!stopped) SetStatus(live && !Is(err, rtsp::kErrNoMedia) ? PullStatus::kConnecting : FailureStatus(err));
    MutexLock lock(mu_);
    if (stopped_) return FinishLocked();
    // A camera that stays away fails the same way every few seconds: the
    // first failure is written, the same one again only once per period,
    // with the count of those held back.
    const std::string reason = Redacted(err);
    const auto repeat = sup_.repeats_.Note(fmt::format("{}\n{}\n{}", live ? "unavailable" : "connect", Path(), reason),
                                           sup_.clock_->Monotonic());
    const std::string held_back = RepeatLimiter::Suffix(repeat.held_back, sup_.repeats_.Period());
    if (live) {
      if (repeat.emit) logger::Warning(kTag, "Stream {} became unavailable: {}{}", Label(), reason, held_back);
      sup_.PublishEvent(Path(), kStreamEventNotReady);
    } else if (repeat.emit) {
      logger::Warning(kTag, "Failed to connect stream {}: {}{}", Label(), reason, held_back);
    }
    // The message above is redacted; its chain's places carry no text.
    if (repeat.emit) logger::Debug(kTag, "Stream {} error chain: {}", Label(), ErrorLocations(err));
    std::weak_ptr<ManagedStream> weak = weak_from_this();
    retry_ = RealClock().AfterFunc(OrDefault(config_.ReconnectInterval, kDefaultReconnectInterval), [weak] {
      if (auto self = weak.lock()) {
        MutexLock l(self->mu_);
        self->retry_.reset();
        self->AttemptLocked();
      }
    });
  }

  void FinishLocked() REQUIRES(mu_) {
    if (finished_) return;
    finished_ = true;
    sup_.PublishEvent(Path(), kStreamEventRemoved);
    finished_cv_.notify_all();
  }

  StreamSupervisorImpl& sup_;
  const StreamConfig config_;
  Mutex mu_;
  std::condition_variable finished_cv_;
  bool stopped_ GUARDED_BY(mu_) = false;
  bool finished_ GUARDED_BY(mu_) = false;
  std::shared_ptr<CameraConnection> conn_ GUARDED_BY(mu_);
  std::shared_ptr<ManagedStreamHandle> handle_ GUARDED_BY(mu_);
  // The connection's pictures flowed: its handle was registered.
  bool live_ GUARDED_BY(mu_) = false;
  std::shared_ptr<Timer> retry_ GUARDED_BY(mu_);
  // Taken alone: never held while another lock is taken.
  Mutex info_mu_;
  PullStatus status_ GUARDED_BY(info_mu_) = PullStatus::kConnecting;
};

void StreamSupervisorImpl::Load(const std::map<std::string, StreamConfig>& configs) {
  MutexLock load_lock(load_mu_);
  if (closed_) {
    logger::Warning(kTag, "Ignoring a stream set loaded after the supervisor closed");
    return;
  }
  std::map<std::string, StreamConfig> wanted;
  for (const auto& [path, config] : configs) {
    // Stream paths become folder names of recordings and relay paths; only
    // ids are let through, so no outside text can name a folder.
    if (!IsValidStreamPath(path)) {
      logger::Error(kTag, "Refusing stream {}: a stream path is made of UUIDs separated by \"/\"", GoQuote(path));
      continue;
    }
    wanted[path] = config;
    wanted[path].PathName = path;
  }
  // A reload after a change elsewhere in the hub hands most streams in
  // unchanged: those pulls keep running, so their cameras, recordings and
  // viewers are not cut off.
  std::map<std::string, std::shared_ptr<ManagedStream>> old;
  {
    WriterLock lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto same = wanted.find(it->first);
      if (same != wanted.end() && same->second == it->second->Config()) {
        wanted.erase(same);
        ++it;
      } else {
        old.insert(workers_.extract(it++));
      }
    }
  }
  StopWorkers(std::move(old));

  std::vector<std::shared_ptr<ManagedStream>> started;
  {
    WriterLock lock(mu_);
    for (auto& [path, config] : wanted) {
      auto worker = std::make_shared<ManagedStream>(*this, std::move(config));
      workers_[path] = worker;
      started.push_back(std::move(worker));
    }
  }
  for (auto& worker : started) worker->Start();
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): takes the streams over, released here before the caller goes on
void StreamSupervisorImpl::StopWorkers(std::map<std::string, std::shared_ptr<ManagedStream>> workers) {
  // Every pull is told first, so that they wind down together.
  for (auto& [path, worker] : workers) worker->Stop();
  for (auto& [path, worker] : workers) worker->Wait();
}

void StreamSupervisorImpl::SetHandle(const std::shared_ptr<ManagedStreamHandle>& handle) {
  WriterLock lock(mu_);
  handles_[handle->PathName()] = handle;
}

void StreamSupervisorImpl::ClearHandle(const std::shared_ptr<ManagedStreamHandle>& handle) {
  WriterLock lock(mu_);
  auto it = handles_.find(handle->PathName());
  if (it != handles_.end() && it->second == handle) handles_.erase(it);
}

std::optional<PullStatus> StreamSupervisorImpl::GetPullStatus(const std::string& path) {
  std::shared_ptr<ManagedStream> worker;
  {
    ReaderLock lock(mu_);
    auto it = workers_.find(path);
    if (it == workers_.end()) return std::nullopt;
    worker = it->second;
  }
  return worker->Status();
}

std::optional<std::shared_ptr<StreamHandle>> StreamSupervisorImpl::GetHandle(const std::string& path) {
  ReaderLock lock(mu_);
  auto it = handles_.find(path);
  if (it == handles_.end()) return std::nullopt;
  return it->second;
}

void StreamSupervisorImpl::PublishEvent(const std::string& path, std::string_view operation) {
  StreamEvent event{path, std::string(operation)};
  ReaderLock lock(mu_);
  for (const auto& subscriber : subscribers_) {
    if (!subscriber->TrySend(event)) {
      logger::Warning(kTag, "Dropping stream event {} due to slow subscriber", event);
    }
  }
}

void StreamSupervisorImpl::SubscribeEvents(EventChannel channel) {
  if (!channel) return;
  WriterLock lock(mu_);
  subscribers_.push_back(std::move(channel));
}

void StreamSupervisorImpl::UnsubscribeEvents(const EventChannel& channel) {
  WriterLock lock(mu_);
  std::erase(subscribers_, channel);
}

void StreamSupervisorImpl::Close() {
  MutexLock load_lock(load_mu_);
  if (closed_) return;
  closed_ = true;
  std::map<std::string, std::shared_ptr<ManagedStream>> old;
  {
    WriterLock lock(mu_);
    old.swap(workers_);
  }
  StopWorkers(std::move(old));
  StopDirectPulls();
  if (server_) server_->Close();
}

// ---------------------------------------------------------------------------
// Direct pulls

struct StreamSupervisorImpl::DirectPull {
  std::string source_url;
  bool allow_basic = true;
  // Set once when the connection attempt has ended; `stream` or `err`
  // never change afterwards.
  Mutex ready_mu;
  std::condition_variable ready_cv;
  bool ready GUARDED_BY(ready_mu) = false;
  std::shared_ptr<streaming::Stream> stream GUARDED_BY(ready_mu);
  std::optional<Error> err GUARDED_BY(ready_mu);
  // Guarded by the supervisor's direct_mu_.
  int ref_count = 0;
  std::shared_ptr<Timer> idle_timer;
  // The connection, until it ends.
  Mutex conn_mu;
  std::shared_ptr<CameraConnection> conn GUARDED_BY(conn_mu);
  bool stopped GUARDED_BY(conn_mu) = false;

  // Ends the pull without waiting.
  void Stop() {
    std::shared_ptr<CameraConnection> c;
    {
      MutexLock lock(conn_mu);
      stopped = true;
      c = conn;
    }
    if (c) c->Close();
  }
};

Result<streaming::HeldStream> StreamSupervisorImpl::Acquire(const Ctx& ctx, const std::string& key,
                                                            const std::string& source_url, bool allow_basic) {
  std::shared_ptr<DirectPull> pull, replaced;
  {
    MutexLock lock(direct_mu_);
    if (direct_closed_) return Unexpected(kErrSupervisorClosed);
    auto it = direct_pulls_.find(key);
    if (it != direct_pulls_.end() && (it->second->source_url != source_url || it->second->allow_basic != allow_basic)) {
      // The camera's address or login was edited since this pull started:
      // no one joins it any more. It serves the users it has until the last
      // one leaves; an idle one ends now.
      std::shared_ptr<DirectPull> old = std::move(it->second);
      direct_pulls_.erase(it);
      it = direct_pulls_.end();
      if (old->ref_count == 0) {
        if (old->idle_timer) old->idle_timer->Stop();
        old->idle_timer.reset();
        replaced = std::move(old);
      }
    }
    if (it != direct_pulls_.end()) {
      pull = it->second;
      if (pull->idle_timer) {
        pull->idle_timer->Stop();
        pull->idle_timer.reset();
      }
      pull->ref_count++;
    } else {
      pull = std::make_shared<DirectPull>();
      pull->ref_count = 1;
      pull->source_url = source_url;
      pull->allow_basic = allow_basic;
      direct_pulls_[key] = pull;
      // Close waits for every direct pull's end, so the supervisor outlives
      // them.
      direct_running_++;
      StartDirectPull(key, pull);
    }
  }
  if (replaced) replaced->Stop();

  // Wait for the first of: the caller gives up, the time-out, the result.
  auto wake = ctx.OnDone([pull] {
    MutexLock l(pull->ready_mu);
    pull->ready_cv.notify_all();
  });
  MutexLock ready_lock(pull->ready_mu);
  const auto deadline = std::chrono::steady_clock::now() + direct_acquire_timeout_;
  pull->ready_cv.wait_until(ready_lock.Native(), deadline,
                            [&]() REQUIRES(pull->ready_mu) { return pull->ready || ctx.Done(); });
  const bool ready = pull->ready;
  std::optional<Error> err = pull->err;
  std::shared_ptr<streaming::Stream> stream = pull->stream;
  ready_lock.Unlock();
  if (!ready) {
    ReleaseDirectPull(key, pull);
    if (ctx.Done()) return Unexpected(ctx.Err());
    return Unexpected(Errorf("direct pull {}: not ready within {}", key, GoDuration(direct_acquire_timeout_)));
  }
  if (err) {
    ReleaseDirectPull(key, pull);
    return Unexpected(*err);
  }
  auto once = std::make_shared<std::once_flag>();
  std::weak_ptr<StreamSupervisorImpl> weak = weak_from_this();
  return streaming::HeldStream{std::move(stream), [weak, key, pull, once] {
                                 std::call_once(*once, [&] {
                                   if (auto self = weak.lock()) self->ReleaseDirectPull(key, pull);
                                 });
                               }};
}

void StreamSupervisorImpl::ReleaseDirectPull(const std::string& key, const std::shared_ptr<DirectPull>& pull) {
  {
    MutexLock lock(direct_mu_);
    if (--pull->ref_count > 0) return;
    auto it = direct_pulls_.find(key);
    if (it != direct_pulls_.end() && it->second == pull) {
      StartIdleTimerLocked(key, pull);
      return;
    }
  }
  // Out of the table (it ended, or a pull of an edited address replaced
  // it): no one can join it, so it ends with its last user.
  pull->Stop();
}

void StreamSupervisorImpl::StartIdleTimerLocked(const std::string& key, const std::shared_ptr<DirectPull>& pull) {
  // The timer is the pull's own, so it holds the pull weakly (a strong hold
  // would be a cycle that keeps both alive).
  std::weak_ptr<StreamSupervisorImpl> weak = weak_from_this();
  std::weak_ptr<DirectPull> weak_pull = pull;
  pull->idle_timer = clock_->AfterFunc(direct_idle_timeout_, [weak, key, weak_pull] {
    auto self = weak.lock();
    auto idle = weak_pull.lock();
    if (self && idle) self->StopIdleDirectPull(key, idle);
  });
}

void StreamSupervisorImpl::StopIdleDirectPull(const std::string& key, const std::shared_ptr<DirectPull>& pull) {
  {
    MutexLock lock(direct_mu_);
    auto it = direct_pulls_.find(key);
    if (it == direct_pulls_.end() || it->second != pull || pull->ref_count > 0) return;
    direct_pulls_.erase(it);
  }
  pull->Stop();
}

void StreamSupervisorImpl::DeregisterDirectPull(const std::string& key, const std::shared_ptr<DirectPull>& pull) {
  MutexLock lock(direct_mu_);
  auto it = direct_pulls_.find(key);
  if (it != direct_pulls_.end() && it->second == pull) direct_pulls_.erase(it);
}

void StreamSupervisorImpl::StartDirectPull(const std::string& key, const std::shared_ptr<DirectPull>& pull) {
  auto signal_ready = [pull] {
    MutexLock lock(pull->ready_mu);
    pull->ready = true;
    pull->ready_cv.notify_all();
  };
  auto stream = std::make_shared<std::shared_ptr<streaming::Stream>>();
  auto conn = CameraConnection::Start(
      pull->source_url, pull->allow_basic, rtsp_timeout_,
      {.described = [stream](const rtsp::Description& desc) -> Result<std::shared_ptr<streaming::Stream>> {
         auto s = NewBusStream(desc);
         if (auto st = s->Initialize(); !st) return Unexpected(st.error());
         *stream = s;
         return s;
       },
       .playing =
           [pull, stream, signal_ready] {
             {
               MutexLock lock(pull->ready_mu);
               pull->stream = *stream;
             }
             signal_ready();
           },
       .ended =
           [this, key, pull, stream, signal_ready](bool played, const Error& err) {
             {
               MutexLock lock(pull->conn_mu);
               pull->conn.reset();
             }
             if (!played) {
               if (*stream) (*stream)->Close();
               {
                 MutexLock lock(pull->ready_mu);
                 pull->err = Errorf("direct pull {}: {}", key, Redacted(err));
               }
               // Out of the table before its waiters learn the failure, so a
               // caller that tries again starts a new attempt instead of
               // joining this one.
               DeregisterDirectPull(key, pull);
               signal_ready();
             } else {
               DeregisterDirectPull(key, pull);
               (*stream)->Close();
               CloseDirectStreamViewers(*stream);
             }
             MutexLock lock(direct_mu_);
             direct_running_--;
             direct_done_.notify_all();
           }});
  MutexLock lock(pull->conn_mu);
  pull->conn = conn;
  if (pull->stopped) conn->Close();
}

void StreamSupervisorImpl::CloseDirectStreamViewers(const std::shared_ptr<streaming::Stream>& stream) {
  std::shared_ptr<DirectStreamCloser> closer;
  {
    MutexLock lock(direct_closer_mu_);
    closer = direct_closer_;
  }
  if (closer) closer->CloseStream(stream);
}

void StreamSupervisorImpl::SetDirectStreamCloser(std::shared_ptr<DirectStreamCloser> closer) {
  MutexLock lock(direct_closer_mu_);
  direct_closer_ = std::move(closer);
}

void StreamSupervisorImpl::StopDirectPulls() {
  std::map<std::string, std::shared_ptr<DirectPull>> pulls;
  {
    MutexLock lock(direct_mu_);
    direct_closed_ = true;
    pulls.swap(direct_pulls_);
    for (auto& [key, pull] : pulls) {
      if (pull->idle_timer) pull->idle_timer->Stop();
      pull->idle_timer.reset();
    }
  }
  for (auto& [key, pull] : pulls) pull->Stop();
  MutexLock lock(direct_mu_);
  while (direct_running_ != 0) direct_done_.wait(lock.Native());
}

Result<std::shared_ptr<StreamSupervisor>> NewStreamSupervisor(StreamSupervisorOptions options) {
  auto supervisor = std::make_shared<StreamSupervisorImpl>(std::move(options));
  if (auto st = supervisor->Start(); !st) return Unexpected(st.error());
  return std::shared_ptr<StreamSupervisor>(std::move(supervisor));
}

}  // namespace brisol::services
