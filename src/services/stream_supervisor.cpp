#include "services/stream_supervisor.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/gotext.h"
#include "base/task_group.h"
#include "base/url.h"
#include "base/uuid.h"
#include "lib/rtsp/client.h"
#include "lib/rtsp/server.h"
#include "logger/logger.h"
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

// An RTSP client for one camera connection, started against the address's
// scheme and host.
Result<std::unique_ptr<rtsp::Client>> StartClient(const Url& url, std::chrono::nanoseconds timeout) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  auto client = std::make_unique<rtsp::Client>(rtsp::ClientOptions{.read_timeout = ms, .write_timeout = ms});
  if (auto st = client->Start(url.Scheme(), url.Host()); !st) return Unexpected(st.error());
  return client;
}

std::shared_ptr<streaming::Stream> NewBusStream(const rtsp::Description& desc) {
  auto stream = std::make_shared<streaming::Stream>();
  stream->WriteQueueSize = 512;
  stream->UDPMaxPayloadSize = 1472;
  stream->Desc = desc;
  stream->GenerateRTPPackets = false;
  return stream;
}

// Waits for the end of a connection on a task of its own, so that the
// owner can wait for that end or for its own cancellation.
class ConnectionWatcher {
 public:
  explicit ConnectionWatcher(rtsp::Client& client) : ended_(std::make_shared<Chan<Error>>(1)) {
    thread_ = std::thread([&client, ended = ended_] { ended->TrySend(client.Wait()); });
  }
  ~ConnectionWatcher() { Join(); }
  // The closing error, or none when `ctx` ended first.
  std::optional<Error> Wait(const Ctx& ctx) { return ended_->Recv(ctx); }
  // The closing error, once the connection has ended.
  Error Take() {
    auto err = ended_->Recv();
    Join();
    return err ? *err : Error(rtsp::kErrTerminated);
  }

 private:
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  std::shared_ptr<Chan<Error>> ended_;
  std::thread thread_;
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
    std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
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
        clock_(options.TimerClock != nullptr ? options.TimerClock : &RealClock()) {}

  ~StreamSupervisorImpl() override { Close(); }

  Status Start();

  Result<AcquiredStream> Acquire(const Ctx& ctx, const std::string& key, const std::string& source_url) override;
  void Close() override;
  std::optional<std::shared_ptr<StreamHandle>> GetHandle(const std::string& path) override;
  void Load(const std::map<std::string, StreamConfig>& configs) override;
  void SetDirectStreamCloser(std::shared_ptr<DirectStreamCloser> closer) override;
  void SubscribeEvents(EventChannel channel) override;
  void UnsubscribeEvents(const EventChannel& channel) override;

  rtsp::Server& Server() { return *server_; }

 private:
  struct ManagedStream;
  struct DirectPull;
  struct Connection {
    std::shared_ptr<ManagedStreamHandle> handle;
    std::unique_ptr<rtsp::Client> client;
  };

  // Managed pulls.
  void Run(ManagedStream& worker);
  Result<Connection> Connect(const Ctx& ctx, const StreamConfig& config);
  void SetHandle(const std::shared_ptr<ManagedStreamHandle>& handle);
  void ClearHandle(const std::shared_ptr<ManagedStreamHandle>& handle);
  void PublishEvent(const std::string& path, std::string_view operation);
  void StopWorkers(std::map<std::string, std::unique_ptr<ManagedStream>> workers);

  // Direct pulls.
  void ReleaseDirectPull(const std::string& key, const std::shared_ptr<DirectPull>& pull);
  void StopIdleDirectPull(const std::string& key, const std::shared_ptr<DirectPull>& pull);
  void RunDirectPull(const std::string& key, const std::shared_ptr<DirectPull>& pull);
  void DeregisterDirectPull(const std::string& key, const std::shared_ptr<DirectPull>& pull);
  void CloseDirectStreamViewers(const std::shared_ptr<streaming::Stream>& stream);
  Result<std::pair<std::shared_ptr<streaming::Stream>, std::unique_ptr<rtsp::Client>>> ConnectDirectPull(
      const Ctx& scope, const std::string& source_url);
  Result<std::shared_ptr<streaming::Stream>> HandshakeDirectPull(rtsp::Client& client, const Url& url);
  void StopDirectPulls();

  const std::chrono::nanoseconds direct_acquire_timeout_;
  const std::chrono::nanoseconds direct_idle_timeout_;
  const std::chrono::nanoseconds rtsp_timeout_;
  RecorderStarter start_recorder_;
  Clock* clock_;

  std::shared_ptr<LocalRTSPHandler> handler_;
  std::unique_ptr<rtsp::Server> server_;
  // "rtsp://USER:PASSWORD@127.0.0.1:PORT".
  std::string local_base_url_;

  // One Load or Close at a time; taken before mu_ and direct_mu_.
  std::mutex load_mu_;
  bool closed_ = false;  // guarded by load_mu_

  std::shared_mutex mu_;
  std::map<std::string, std::unique_ptr<ManagedStream>> workers_;
  std::map<std::string, std::shared_ptr<ManagedStreamHandle>> handles_;
  std::vector<EventChannel> subscribers_;

  std::mutex direct_mu_;
  std::map<std::string, std::shared_ptr<DirectPull>> direct_pulls_;
  bool direct_closed_ = false;
  TaskGroup direct_tasks_;
  std::mutex direct_closer_mu_;
  std::shared_ptr<DirectStreamCloser> direct_closer_;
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
      .listen = [listener, address, &taken](std::string_view a) {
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

struct StreamSupervisorImpl::ManagedStream {
  StreamConfig config;
  Ctx ctx;
  CancelFunc cancel;
  std::thread thread;
};

void StreamSupervisorImpl::Load(const std::map<std::string, StreamConfig>& configs) {
  std::lock_guard load_lock(load_mu_);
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
  std::map<std::string, std::unique_ptr<ManagedStream>> old;
  {
    std::unique_lock lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto same = wanted.find(it->first);
      if (same != wanted.end() && same->second == it->second->config) {
        wanted.erase(same);
        ++it;
      } else {
        old.insert(workers_.extract(it++));
      }
    }
  }
  StopWorkers(std::move(old));

  std::unique_lock lock(mu_);
  for (auto& [path, config] : wanted) {
    auto worker = std::make_unique<ManagedStream>();
    worker->config = std::move(config);
    auto [ctx, cancel] = WithCancel(Ctx::Background());
    worker->ctx = ctx;
    worker->cancel = cancel;
    ManagedStream* w = worker.get();
    worker->thread = std::thread([this, w] { RunGuarded("stream_supervisor.pull", [&] { Run(*w); }); });
    workers_[path] = std::move(worker);
  }
}

void StreamSupervisorImpl::StopWorkers(std::map<std::string, std::unique_ptr<ManagedStream>> workers) {
  // Every pull is told first, so that they wind down together.
  for (auto& [path, worker] : workers) worker->cancel();
  for (auto& [path, worker] : workers) {
    if (worker->thread.joinable()) worker->thread.join();
  }
}

void StreamSupervisorImpl::Run(ManagedStream& worker) {
  const StreamConfig& config = worker.config;
  const std::string& path = config.PathName;
  const auto interval = OrDefault(config.ReconnectInterval, kDefaultReconnectInterval);
  for (;;) {
    auto conn = Connect(worker.ctx, config);
    if (!conn) {
      if (worker.ctx.Done()) break;
      logger::Warning(kTag, "Failed to connect stream {}: {}", path, Redacted(conn.error()));
      if (!SleepFor(worker.ctx, interval)) break;
      continue;
    }
    SetHandle(conn->handle);
    PublishEvent(path, kStreamEventReady);
    Error end(rtsp::kErrTerminated);
    {
      ConnectionWatcher watcher(*conn->client);
      if (auto err = watcher.Wait(worker.ctx)) {
        end = *err;
      } else {
        conn->client->Close();
        end = watcher.Take();
      }
    }
    conn->client->Close();
    ClearHandle(conn->handle);
    conn->handle->Close();
    if (worker.ctx.Done()) break;
    logger::Warning(kTag, "Stream {} became unavailable: {}", path, Redacted(end));
    PublishEvent(path, kStreamEventNotReady);
    if (!SleepFor(worker.ctx, interval)) break;
  }
  PublishEvent(path, kStreamEventRemoved);
}

Result<StreamSupervisorImpl::Connection> StreamSupervisorImpl::Connect(const Ctx& ctx, const StreamConfig& config) {
  auto url = Url::Parse(config.SourceURL);
  if (!url) return Unexpected(Wrap(url.error(), "invalid source URL"));
  auto client = StartClient(*url, rtsp_timeout_);
  if (!client) return Unexpected(client.error());
  // A stop or a reload does not wait out a silent camera's time-out: it
  // closes the client, which ends the request in progress. The closer lets
  // go of the client before the client can go away.
  struct Abort {
    std::mutex mu;
    rtsp::Client* client;
  };
  auto abort = std::make_shared<Abort>();
  abort->client = client->get();
  auto on_stop = ctx.OnDone([abort] {
    std::lock_guard lock(abort->mu);
    if (abort->client != nullptr) abort->client->Close();
  });
  struct Release {
    CtxRegistration& on_stop;
    Abort& abort;
    ~Release() {
      on_stop.Reset();
      std::lock_guard lock(abort.mu);
      abort.client = nullptr;
    }
  } release{on_stop, *abort};
  auto fail = [&](Error err) -> Result<Connection> {
    (*client)->Close();
    return Unexpected(std::move(err));
  };
  auto desc = (*client)->Describe(*url);
  if (!desc) return fail(desc.error());
  auto stream = NewBusStream(*desc);
  if (auto st = stream->Initialize(); !st) return fail(st.error());
  auto handle = std::make_shared<ManagedStreamHandle>(config.PathName, stream,
                                                      fmt::format("{}/{}", local_base_url_, config.PathName));
  if (config.Record) handle->SetRecorder(start_recorder_(config, stream));
  for (const auto& media : desc->medias) {
    if (auto st = (*client)->Setup(*desc->base_url, media); !st) {
      handle->Close();
      return fail(st.error());
    }
  }
  streaming::BindRTSPSource(**client, desc->medias, stream);
  if (auto st = (*client)->Play(); !st) {
    handle->Close();
    return fail(st.error());
  }
  return Connection{std::move(handle), std::move(*client)};
}

void StreamSupervisorImpl::SetHandle(const std::shared_ptr<ManagedStreamHandle>& handle) {
  std::unique_lock lock(mu_);
  handles_[handle->PathName()] = handle;
}

void StreamSupervisorImpl::ClearHandle(const std::shared_ptr<ManagedStreamHandle>& handle) {
  std::unique_lock lock(mu_);
  auto it = handles_.find(handle->PathName());
  if (it != handles_.end() && it->second == handle) handles_.erase(it);
}

std::optional<std::shared_ptr<StreamHandle>> StreamSupervisorImpl::GetHandle(const std::string& path) {
  std::shared_lock lock(mu_);
  auto it = handles_.find(path);
  if (it == handles_.end()) return std::nullopt;
  return it->second;
}

void StreamSupervisorImpl::PublishEvent(const std::string& path, std::string_view operation) {
  StreamEvent event{path, std::string(operation)};
  std::shared_lock lock(mu_);
  for (const auto& subscriber : subscribers_) {
    if (!subscriber->TrySend(event)) {
      logger::Warning(kTag, "Dropping stream event {} due to slow subscriber", event);
    }
  }
}

void StreamSupervisorImpl::SubscribeEvents(EventChannel channel) {
  if (!channel) return;
  std::unique_lock lock(mu_);
  subscribers_.push_back(std::move(channel));
}

void StreamSupervisorImpl::UnsubscribeEvents(const EventChannel& channel) {
  std::unique_lock lock(mu_);
  std::erase(subscribers_, channel);
}

void StreamSupervisorImpl::Close() {
  std::lock_guard load_lock(load_mu_);
  if (closed_) return;
  closed_ = true;
  std::map<std::string, std::unique_ptr<ManagedStream>> old;
  {
    std::unique_lock lock(mu_);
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
  Ctx ctx;
  CancelFunc cancel;
  // Set once by the pull's task when its connection attempt has ended;
  // `stream` or `err` never change afterwards.
  std::mutex ready_mu;
  std::condition_variable ready_cv;
  bool ready = false;
  std::shared_ptr<streaming::Stream> stream;
  std::optional<Error> err;
  // Guarded by the supervisor's direct_mu_.
  int ref_count = 0;
  std::shared_ptr<Timer> idle_timer;
};

Result<AcquiredStream> StreamSupervisorImpl::Acquire(const Ctx& ctx, const std::string& key,
                                                     const std::string& source_url) {
  std::shared_ptr<DirectPull> pull;
  {
    std::lock_guard lock(direct_mu_);
    if (direct_closed_) return Unexpected(kErrSupervisorClosed);
    auto it = direct_pulls_.find(key);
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
      auto [scope, cancel] = WithCancel(Ctx::Background());
      pull->ctx = scope;
      pull->cancel = cancel;
      pull->source_url = source_url;
      direct_pulls_[key] = pull;
      // Close waits for every direct task, so the supervisor outlives them.
      direct_tasks_.Go([this, key, pull] { RunDirectPull(key, pull); }, "stream_supervisor.direct");
    }
  }

  // Wait for the first of: the caller gives up, the time-out, the result.
  auto wake = ctx.OnDone([pull] {
    std::lock_guard l(pull->ready_mu);
    pull->ready_cv.notify_all();
  });
  std::unique_lock ready_lock(pull->ready_mu);
  const auto deadline = std::chrono::steady_clock::now() + direct_acquire_timeout_;
  pull->ready_cv.wait_until(ready_lock, deadline, [&] { return pull->ready || ctx.Done(); });
  const bool ready = pull->ready;
  ready_lock.unlock();
  if (!ready) {
    ReleaseDirectPull(key, pull);
    if (ctx.Done()) return Unexpected(ctx.Err());
    return Unexpected(Errorf("direct pull {}: not ready within {}", key, GoDuration(direct_acquire_timeout_)));
  }
  if (pull->err) {
    ReleaseDirectPull(key, pull);
    return Unexpected(*pull->err);
  }
  auto once = std::make_shared<std::once_flag>();
  std::weak_ptr<StreamSupervisorImpl> weak = weak_from_this();
  return AcquiredStream{pull->stream, [weak, key, pull, once] {
                          std::call_once(*once, [&] {
                            if (auto self = weak.lock()) self->ReleaseDirectPull(key, pull);
                          });
                        }};
}

void StreamSupervisorImpl::ReleaseDirectPull(const std::string& key, const std::shared_ptr<DirectPull>& pull) {
  std::lock_guard lock(direct_mu_);
  auto it = direct_pulls_.find(key);
  if (it == direct_pulls_.end() || it->second != pull) return;
  if (--pull->ref_count > 0) return;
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
    std::lock_guard lock(direct_mu_);
    auto it = direct_pulls_.find(key);
    if (it == direct_pulls_.end() || it->second != pull || pull->ref_count > 0) return;
    direct_pulls_.erase(it);
  }
  pull->cancel();
}

void StreamSupervisorImpl::DeregisterDirectPull(const std::string& key, const std::shared_ptr<DirectPull>& pull) {
  std::lock_guard lock(direct_mu_);
  auto it = direct_pulls_.find(key);
  if (it != direct_pulls_.end() && it->second == pull) direct_pulls_.erase(it);
}

void StreamSupervisorImpl::RunDirectPull(const std::string& key, const std::shared_ptr<DirectPull>& pull) {
  auto signal_ready = [&] {
    std::lock_guard lock(pull->ready_mu);
    pull->ready = true;
    pull->ready_cv.notify_all();
  };
  auto conn = ConnectDirectPull(pull->ctx, pull->source_url);
  if (!conn) {
    {
      std::lock_guard lock(pull->ready_mu);
      pull->err = Errorf("direct pull {}: {}", key, conn.error().Message());
    }
    // Out of the table before its waiters learn the failure, so a caller
    // that tries again starts a new attempt instead of joining this one.
    DeregisterDirectPull(key, pull);
    signal_ready();
    return;
  }
  auto& [stream, client] = *conn;
  {
    std::lock_guard lock(pull->ready_mu);
    pull->stream = stream;
  }
  signal_ready();
  {
    ConnectionWatcher watcher(*client);
    if (!watcher.Wait(pull->ctx)) {
      client->Close();
      watcher.Take();
    }
  }
  client->Close();
  DeregisterDirectPull(key, pull);
  stream->Close();
  CloseDirectStreamViewers(stream);
}

Result<std::pair<std::shared_ptr<streaming::Stream>, std::unique_ptr<rtsp::Client>>>
StreamSupervisorImpl::ConnectDirectPull(const Ctx& scope, const std::string& source_url) {
  auto url = Url::Parse(source_url);
  if (!url) {
    return Unexpected(Error(utils::RedactURLCredentials(fmt::format("invalid source URL: {}", url.error().Message()))));
  }
  auto client = StartClient(*url, rtsp_timeout_);
  if (!client) return Unexpected(Error(Redacted(client.error())));
  // The handshake runs on a task of its own so that a cancelled pull can
  // abort it by closing the client.
  Chan<Result<std::shared_ptr<streaming::Stream>>> result(1);
  rtsp::Client* c = client->get();
  std::thread handshake([this, c, &url, &result] { result.TrySend(HandshakeDirectPull(*c, *url)); });
  auto got = result.Recv(scope);
  if (!got) {
    (*client)->Close();
    got = result.Recv();
    handshake.join();
    if (got && *got) (**got)->Close();
    return Unexpected(scope.Err());
  }
  handshake.join();
  if (!*got) {
    (*client)->Close();
    return Unexpected(Error(Redacted(got->error())));
  }
  return std::pair{std::move(**got), std::move(*client)};
}

Result<std::shared_ptr<streaming::Stream>> StreamSupervisorImpl::HandshakeDirectPull(rtsp::Client& client,
                                                                                     const Url& url) {
  auto desc = client.Describe(url);
  if (!desc) return Unexpected(desc.error());
  auto stream = NewBusStream(*desc);
  if (auto st = stream->Initialize(); !st) return Unexpected(st.error());
  auto fail = [&](Error err) -> Result<std::shared_ptr<streaming::Stream>> {
    stream->Close();
    return Unexpected(std::move(err));
  };
  for (const auto& media : desc->medias) {
    if (auto st = client.Setup(*desc->base_url, media); !st) return fail(st.error());
  }
  streaming::BindRTSPSource(client, desc->medias, stream);
  if (auto st = client.Play(); !st) return fail(st.error());
  return stream;
}

void StreamSupervisorImpl::CloseDirectStreamViewers(const std::shared_ptr<streaming::Stream>& stream) {
  std::shared_ptr<DirectStreamCloser> closer;
  {
    std::lock_guard lock(direct_closer_mu_);
    closer = direct_closer_;
  }
  if (closer) closer->CloseStream(stream);
}

void StreamSupervisorImpl::SetDirectStreamCloser(std::shared_ptr<DirectStreamCloser> closer) {
  std::lock_guard lock(direct_closer_mu_);
  direct_closer_ = std::move(closer);
}

void StreamSupervisorImpl::StopDirectPulls() {
  std::map<std::string, std::shared_ptr<DirectPull>> pulls;
  {
    std::lock_guard lock(direct_mu_);
    direct_closed_ = true;
    pulls.swap(direct_pulls_);
    for (auto& [key, pull] : pulls) {
      if (pull->idle_timer) pull->idle_timer->Stop();
      pull->idle_timer.reset();
    }
  }
  for (auto& [key, pull] : pulls) pull->cancel();
  direct_tasks_.Wait();
}

Result<std::shared_ptr<StreamSupervisor>> NewStreamSupervisor(StreamSupervisorOptions options) {
  auto supervisor = std::make_shared<StreamSupervisorImpl>(std::move(options));
  if (auto st = supervisor->Start(); !st) return Unexpected(st.error());
  return std::shared_ptr<StreamSupervisor>(std::move(supervisor));
}

}  // namespace brisol::services
