/*
 * Keeps one WebSocket to the cloud open, runs the commands that arrive on it and sends motion
 * notices out. Each Start makes a run with two threads: the loop connects, reads and reconnects
 * with growing waits, while the worker takes command names from a queue, so a slow command does
 * not hold up reading. conn_mu_ guards the current run, the connection and its status; network
 * calls, token refreshes and joins happen outside it. Stop cancels the runs, closes the connection
 * and then joins the threads, whereas a run that ends itself is kept until a later Start or Stop
 * joins it.
 */
#include "services/sockets/ws_client.h"

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/chan.h"
#include "base/gotext.h"
#include "base/repeat_limiter.h"
#include "base/task_group.h"
#include "base/thread_start.h"
#include "base/worker_pool.h"
#include "clients/httpclient/http.h"
#include "clients/middleware/standard_headers.h"
#include "lib/ws/client.h"
#include "lib/ws/hub_protocol.h"
#include "logger/logger.h"
#include "logger/redact.h"
#include "repositories/account_repositories.h"
#include "services/sockets/broadcaster.h"

namespace brisol::services {
namespace {

constexpr std::string_view kTag = "ws_client";

// A connection the cloud refused with 401: the access token has expired.
bool RefusedForExpiredToken(const Error& err) {
  // Connect wraps the dial error in text, so the status is looked up with As and not compared
  // directly. A failure without an HTTP status, such as a lost connection, is not taken for an
  // expired token.
  const auto* status = As<ws::HandshakeStatus>(err);
  return status != nullptr && status->Status == 401;
}

}  // namespace

// One run: from Start until Stop, or until the loop ends itself.
struct WSClientRun {
  // Ends the loop, a dial in progress, the waits between attempts, a token refresh and the pings.
  Ctx ctx;
  CancelFunc cancel;
  // Commands for the worker, in order of arrival.
  std::shared_ptr<Chan<std::string>> commands;
  // The worker's context: ends with Stop only, so that commands already
  // received finish when the run ends itself after "Logout".
  Ctx command_ctx;
  CancelFunc cancel_commands;
  // Both threads must be joined or moved out before the run is destroyed, since destroying a
  // joinable std::thread ends the process. Reap does this.
  std::thread loop;
  std::thread worker;
  // Tasks of the run that have ended (the loop and the worker).
  std::atomic<int> finished{0};

  // The connection the pings keep alive, and their timer.
  Mutex ping_mu;
  // A ping tick compares its own connection with this one, so a tick left over from an earlier
  // connection stops by itself.
  std::shared_ptr<ws::Conn> pinged GUARDED_BY(ping_mu);
  std::shared_ptr<Timer> ping GUARDED_BY(ping_mu);

  // Clearing `pinged` under the lock makes a tick already under way give up instead of arming the
  // next one. The timer is stopped outside the lock because its callback takes ping_mu too.
  void StopPings() {
    std::shared_ptr<Timer> timer;
    {
      MutexLock lock(ping_mu);
      pinged.reset();
      timer = std::move(ping);
    }
    if (timer) timer->Stop();
  }

  // Ends the run's tasks (the worker after its command in progress) and
  // joins them; the calling task's own is joined by the shared workers once
  // it returns.
  void Reap() {
    // Contexts and queue are closed before the joins: the loop waits on the first context, the
    // worker on the second or on the queue, and a join would otherwise not return.
    cancel();
    cancel_commands();
    commands->Close();
    StopPings();
    for (std::thread* t : {&loop, &worker}) {
      if (!t->joinable()) continue;
      // A command such as "Logout" may lead to Stop on the worker itself, and a thread cannot join
      // itself.
      if (t->get_id() == std::this_thread::get_id()) {
        // The run is ended from its own task: it is joined once it returns.
        auto own = std::make_shared<std::thread>(std::move(*t));
        // The lambda shares ownership of the thread object, which therefore lives until the join
        // is done.
        WorkerPool::Shared().Post([own] { own->join(); });
      } else {
        t->join();
      }
    }
  }
};

namespace {

// Pings `conn` every `interval` while it is the run's connection. It runs on
// the clock's timer task and touches only the run, which it keeps alive.
void SchedulePing(Clock& clock, std::chrono::nanoseconds interval, std::chrono::nanoseconds write_timeout,
                  const std::shared_ptr<WSClientRun>& run, const std::shared_ptr<ws::Conn>& conn) {
  // Weak references, because the run holds the timer: a callback owning the run would keep both
  // alive. The clock is captured by reference and must outlive every pending tick.
  std::weak_ptr<WSClientRun> weak_run = run;
  std::weak_ptr<ws::Conn> weak_conn = conn;
  auto timer = clock.AfterFunc(interval, [&clock, interval, write_timeout, weak_run, weak_conn] {
    auto r = weak_run.lock();
    auto c = weak_conn.lock();
    if (!r || !c || r->ctx.Done()) return;
    {
      MutexLock lock(r->ping_mu);
      // The connection was replaced or dropped since this tick was armed, so the chain of pings
      // ends here.
      if (r->pinged != c) return;
    }
    if (auto st = c->Ping(write_timeout); !st) {
      // The read deadline notices the dead connection.
      logger::Error(kTag, "Failed to send ping: {}", st.error());
      return;
    }
    // Each tick arms the next only after its ping was written, so pings of one connection do not
    // overlap.
    SchedulePing(clock, interval, write_timeout, r, c);
  });
  MutexLock lock(run->ping_mu);
  // StopPings may have run between arming the timer and taking this lock. Nobody would hold the
  // new timer then, so it is stopped here instead of stored.
  if (run->pinged == conn) {
    run->ping = timer;
  } else {
    timer->Stop();
  }
}

}  // namespace

WSClient::WSClient(std::string socket_url, repositories::AuthRepository* auth_repo, SyncExecutor* sync_service,
                   AuthExecutor* auth_service, Broadcaster* broadcaster,
                   std::shared_ptr<middleware::StandardHeaders> headers, WSClientOptions options)
    : socket_url_(std::move(socket_url)),
      auth_repo_(auth_repo),
      sync_service_(sync_service),
      auth_service_(auth_service),
      broadcaster_(broadcaster),
      standard_headers_(std::move(headers)),
      options_(std::move(options)),
      clock_(options_.TimerClock != nullptr ? *options_.TimerClock : RealClock()) {
  // The names are matched exactly against a record's target. The handlers capture `this`, so the
  // worker must have ended before the client goes away; the destructor's Stop sees to that.
  handlers_["Sync"] = [this](const Ctx& ctx) { return HandleSync(ctx); };
  handlers_["Logout"] = [this](const Ctx& ctx) { return HandleLogout(ctx); };
  handlers_["DeleteAccount"] = [this](const Ctx& ctx) { return HandleDeleteAccount(ctx); };
}

WSClient::~WSClient() { (void)Stop(); }

Status WSClient::Start() {
  auto run = std::make_shared<Run>();
  // Collected under conn_mu_ but reaped after it is released, since Reap joins threads.
  std::vector<std::shared_ptr<Run>> finished;
  {
    WriterLock lock(conn_mu_);
    if (running_) return Unexpected(kErrWSClientRunning);
    logger::Info(kTag, "Starting WSClient...");
    // A run that ended itself may still be finishing a command; only runs
    // whose tasks are all done are joined here, the rest by Stop.
    if (run_) ended_.push_back(std::move(run_));
    // Each of a run's two tasks adds one to `finished` as its last step, so 2 means that joining
    // will hardly wait. A run still at 0 or 1 stays in ended_.
    std::erase_if(ended_, [&](const std::shared_ptr<Run>& r) {
      if (r->finished.load() < 2) return false;
      finished.push_back(r);
      return true;
    });
    // Two independent contexts: cancelling the first ends the connection but lets a command in
    // progress finish.
    auto [ctx, cancel] = WithCancel(Ctx::Background());
    auto [command_ctx, cancel_commands] = WithCancel(Ctx::Background());
    run->ctx = ctx;
    run->cancel = cancel;
    run->command_ctx = command_ctx;
    run->cancel_commands = cancel_commands;
    run->commands = std::make_shared<Chan<std::string>>(options_.CommandQueue);
    reconnection_stopped_ = false;
    connection_attempts_ = 0;
    last_error_.reset();
    running_ = true;
    // Published before the threads start, because Connect gives up a connection whose run is not
    // the current one.
    run_ = run;
  }
  for (auto& r : finished) r->Reap();
  // The worker, then the loop: not running without both.
  auto start_tasks = [this, &run]() -> Status {
    // The lambdas hold the run by shared pointer, so it outlives both tasks even after run_ has
    // moved on.
    auto worker = StartThread("ws_client_cmd", [this, run] {
      RunGuarded("ws_client commands", [&] { RunCommands(run); });
      run->finished++;
    });
    if (!worker) return Unexpected(worker.error());
    run->worker = std::move(*worker);
    auto loop = StartThread("ws_client", [this, run] {
      RunGuarded("ws_client", [&] { RunLoop(run); });
      run->finished++;
    });
    if (!loop) return Unexpected(loop.error());
    run->loop = std::move(*loop);
    return Ok();
  };
  // If the worker started and the loop did not, Reap ends and joins the worker alone; a thread
  // that never started is not joinable and is skipped.
  if (auto started = start_tasks(); !started) {
    // Ended again, so that the next Start (after the next synchronisation)
    // tries anew.
    {
      WriterLock lock(conn_mu_);
      // A Stop in the meantime may already have taken the run, and its state must not be
      // overwritten.
      if (run_ == run) {
        run_.reset();
        running_ = false;
      }
    }
    run->Reap();
    return Unexpected(Wrap(started.error(), "start the command socket"));
  }
  return Ok();
}

Status WSClient::Stop() {
  logger::Info(kTag, "Stopping WSClient...");
  std::vector<std::shared_ptr<Run>> runs;
  std::shared_ptr<ws::Conn> conn;
  {
    WriterLock lock(conn_mu_);
    running_ = false;
    is_connected_ = false;
    if (run_) runs.push_back(std::move(run_));
    for (auto& r : ended_) runs.push_back(std::move(r));
    ended_.clear();
    conn = std::move(conn_);
  }
  // All runs are cancelled before the first join, so they wind down side by side. Closing the
  // connection matters as well: ReadMessage takes no context and could otherwise block until the
  // read deadline. The joins come after conn_mu_ is released, because the loop takes that lock on
  // its way out.
  for (auto& r : runs) r->cancel();
  if (conn) conn->Close();
  for (auto& r : runs) r->Reap();
  logger::Info(kTag, "WSClient stopped");
  return Ok();
}

bool WSClient::IsRunning() const {
  ReaderLock lock(conn_mu_);
  return running_;
}

// Both values are read under one lock, so the error belongs to the state returned with it.
std::pair<bool, std::optional<Error>> WSClient::ConnectionStatus() const {
  ReaderLock lock(conn_mu_);
  return {is_connected_, last_error_};
}

std::chrono::nanoseconds WSClient::ReconnectWait(std::chrono::nanoseconds base, std::chrono::nanoseconds max,
                                                 int attempts) {
  // The wait doubles with each failure: with a base of 1 s and a maximum of 60 s, attempt 1 waits
  // 1 s, attempt 4 waits 8 s, and attempt 7 reaches 64 s and is cut to 60 s. The loop stops at the
  // maximum and after 16 doublings at the latest, which bounds the growth.
  const int n = std::clamp(attempts - 1, 0, 16);
  auto d = base;
  for (int i = 0; i < n && d < max; i++) d *= 2;
  return std::min(d, max);
}

void WSClient::RunLoop(const std::shared_ptr<Run>& run) {
  const Ctx& ctx = run->ctx;
  while (!ctx.Done()) {
    {
      // Set by HandleConnectionError when there is no token and by HandleLogout on the worker. It
      // is read only here, so an open connection is still read until it ends.
      ReaderLock lock(conn_mu_);
      if (reconnection_stopped_) break;
    }
    auto conn = Connect(run);
    if (!conn) {
      // A cancelled context means that Start or Stop is ending the run and has taken care of the
      // shared state, so the closing steps below are skipped.
      if (ctx.Done()) return;
      // Repeated reconnects would fill the log; the limiter decides which lines go out, and the
      // suffix is built from the number held back.
      if (auto v = reconnect_lines_.Note("failed"); v.emit) {
        logger::Error(kTag, "Failed to connect: {}{}", conn.error(),
                      RepeatLimiter::Suffix(v.held_back, reconnect_lines_.Period()));
      }
      HandleConnectionError(run, conn.error());
    } else {
      ReadLoop(run, *conn);
      if (ctx.Done()) return;
      if (auto v = reconnect_lines_.Note("lost"); v.emit) {
        logger::Warning(kTag, "Connection lost, attempting to reconnect...{}",
                        RepeatLimiter::Suffix(v.held_back, reconnect_lines_.Period()));
      }
      // This error carries no HTTP status, so a lost connection causes no token refresh. If the
      // token has expired, the next dial is refused with 401 and that causes it.
      HandleConnectionError(run, Error("connection lost"));
    }
    int attempts = 0;
    {
      ReaderLock lock(conn_mu_);
      attempts = connection_attempts_;
    }
    if (!clock_.Sleep(ctx, ReconnectWait(options_.ReconnectDelay, options_.MaxReconnectDelay, attempts))) return;
  }
  // The run ends itself (no token, or "Logout"); a newer run is left alone.
  {
    WriterLock lock(conn_mu_);
    if (run_ == run) {
      running_ = false;
      is_connected_ = false;
    }
  }
  // Ends what still hangs on the run's context, while command_ctx stays open for the worker.
  run->cancel();
  // Commands already received still run; then the worker ends.
  run->commands->Close();
}

Result<std::shared_ptr<ws::Conn>> WSClient::Connect(const std::shared_ptr<Run>& run) {
  const Ctx& ctx = run->ctx;
  // Read again for each attempt, so a token refreshed after a 401 is used by the next dial.
  auto auth = auth_repo_->Get(ctx);
  if (!auth) return Unexpected(Wrap(auth.error(), "failed to get auth"));
  if (!auth->has_value() || (*auth)->AccessToken.value_or("").empty()) {
    return Unexpected(kErrNoAccessToken);
  }
  ws::Headers headers{{"Authorization", "Bearer " + *(*auth)->AccessToken}};
  if (standard_headers_) {
    httpclient::Header standard;
    standard_headers_->ApplyToHeader(ctx, standard);
    for (const auto& [name, values] : standard.Fields()) {
      for (const auto& value : values) headers.emplace_back(name, value);
    }
  }
  if (auto v = reconnect_lines_.Note("connecting"); v.emit) {
    logger::Info(kTag, "Connecting to WebSocket: {}{}", socket_url_,
                 RepeatLimiter::Suffix(v.held_back, reconnect_lines_.Period()));
  }
  // The run's context cuts a dial short, so Stop never waits for one.
  auto dialed =
      ws::Dial(ctx, socket_url_,
               {.headers = headers, .ca_file = options_.CAFile, .handshake_timeout = options_.HandshakeTimeout});
  if (!dialed) {
    if (const auto* status = As<ws::HandshakeStatus>(dialed.error())) {
      return Unexpected(Wrapf(dialed.error(), "failed to dial WebSocket (HTTP {})", status->Status));
    }
    return Unexpected(Wrap(dialed.error(), "failed to dial WebSocket"));
  }
  std::shared_ptr<ws::Conn> conn = std::move(*dialed);
  // The peer must be heard from, a frame or a pong, within the read
  // timeout; the reader never stops reading for long, so pongs count.
  const auto read_timeout = options_.ReadTimeout;
  // Set before the handshake, so a peer that never says anything is noticed too. The pong handler
  // holds a raw pointer because the connection stores the handler, and a shared one would keep the
  // connection alive through itself.
  conn->SetReadDeadline(std::chrono::steady_clock::now() + read_timeout);
  conn->SetPongHandler(
      [raw = conn.get(), read_timeout] { raw->SetReadDeadline(std::chrono::steady_clock::now() + read_timeout); });
  if (auto st = conn->WriteText(ws::EncodeHandshake(), options_.WriteTimeout); !st) {
    // The connection is not in conn_ yet, so neither Stop nor HandleConnectionError would close
    // it.
    conn->Close();
    return Unexpected(Wrap(Wrap(st.error(), "failed to send handshake"), "failed to send protocol handshake"));
  }
  if (auto v = reconnect_lines_.Note("handshake"); v.emit) {
    logger::Info(kTag, "Protocol handshake sent successfully{}",
                 RepeatLimiter::Suffix(v.held_back, reconnect_lines_.Period()));
  }
  {
    WriterLock lock(conn_mu_);
    // Stop may have run during the dial. It closes only what it finds in conn_, so a connection
    // stored after that would be left open.
    if (ctx.Done() || run_ != run) {
      lock.Unlock();
      conn->Close();
      return Unexpected(ctx.Err());
    }
    conn_ = conn;
    is_connected_ = true;
    last_error_.reset();
    // After a success the waits start again from ReconnectDelay.
    connection_attempts_ = 0;
  }
  {
    // Must come before SchedulePing, which stops its new timer when `pinged` is another
    // connection.
    MutexLock lock(run->ping_mu);
    run->pinged = conn;
  }
  SchedulePing(clock_, options_.PingInterval, options_.WriteTimeout, run, conn);
  if (auto v = reconnect_lines_.Note("connected"); v.emit) {
    logger::Info(kTag, "WebSocket connected successfully{}",
                 RepeatLimiter::Suffix(v.held_back, reconnect_lines_.Period()));
  }
  return conn;
}

void WSClient::ReadLoop(const std::shared_ptr<Run>& run, const std::shared_ptr<ws::Conn>& conn) {
  while (!run->ctx.Done()) {
    auto frame = conn->ReadMessage();
    if (!frame) {
      if (!run->ctx.Done()) logger::Error(kTag, "Failed to read message: {}", frame.error());
      return;
    }
    // Any frame proves the peer alive, not only a pong, so each one moves the deadline on.
    conn->SetReadDeadline(std::chrono::steady_clock::now() + options_.ReadTimeout);
    // A message that cannot be processed is logged and the connection is kept.
    if (auto st = Dispatch(run, *frame); !st) logger::Error(kTag, "Failed to process message: {}", st.error());
  }
}

Status WSClient::Dispatch(const std::shared_ptr<Run>& run, const std::string& frame) {
  logger::Debug(kTag, "Raw message received: {}", logger::Redact(frame));
  // The trimmed copy serves the log lines only; the decoder gets the whole frame with its
  // separators. Both copies are redacted before they are logged.
  std::string_view cleaned(frame);
  while (!cleaned.empty() && cleaned.back() == ws::kRecordSeparator) cleaned.remove_suffix(1);
  logger::Debug(kTag, "Cleaned message: {}", logger::Redact(cleaned));
  // A message may carry several records; each one counts.
  auto records = ws::DecodeRecords(frame, "command record");
  if (!records) {
    logger::Error(kTag, "Failed to unmarshal message '{}': {}", logger::Redact(cleaned), records.error());
    return Unexpected(Wrap(records.error(), "failed to unmarshal message"));
  }
  for (const auto& r : *records) {
    logger::Debug(kTag, "Received server command: target='{}', type={}", r.target, r.type);
    // The answer to a request of ours, told apart by its invocationId, for example
    // "motionDetected-7". It runs no command.
    if (r.type == ws::kCompletion) {
      if (!r.error.empty()) {
        logger::Error(kTag, "Backend rejected {}: {}", r.invocationId, r.error);
      } else {
        logger::Info(kTag, "Backend accepted {}", r.invocationId);
      }
      continue;
    }
    if (r.target.empty()) {
      logger::Debug(kTag, "Received message with empty target, treating as heartbeat/status");
      continue;
    }
    bool known = false;
    {
      ReaderLock lock(mu_);
      // Checked before queuing, so unknown targets take no room from real commands.
      known = handlers_.contains(r.target);
    }
    if (!known) {
      logger::Warning(kTag, "No handler for target {}", GoQuote(r.target));
      continue;
    }
    // The command runs on the worker; reading goes on meanwhile.
    if (!run->commands->TrySend(r.target)) {
      // The command is dropped rather than waited for: a blocked reader would see no pongs, and
      // the read deadline would pass.
      logger::Warning(kTag, "Command queue full, dropping {}", GoQuote(r.target));
    }
  }
  return Ok();
}

void WSClient::RunCommands(const std::shared_ptr<Run>& run) {
  // Recv ends the loop once the queue is closed and drained, or when command_ctx is cancelled. The
  // first lets received commands finish, the second is Stop.
  while (auto target = run->commands->Recv(run->command_ctx)) {
    // Copied out so that mu_ is not held while the command runs, which may take long.
    MessageHandler handler;
    {
      ReaderLock lock(mu_);
      if (auto it = handlers_.find(*target); it != handlers_.end()) handler = it->second;
    }
    if (!handler) continue;
    if (auto st = handler(run->command_ctx); !st) logger::Error(kTag, "Failed to process message: {}", st.error());
  }
}

void WSClient::HandleConnectionError(const std::shared_ptr<Run>& run, const Error& err) {
  bool refresh = false;
  std::shared_ptr<ws::Conn> conn;
  // Comes first, so that no ping is sent on a connection about to be closed.
  run->StopPings();
  {
    WriterLock lock(conn_mu_);
    is_connected_ = false;
    last_error_ = err;
    connection_attempts_++;
    // Taken out under the lock, so SendMotionDetected finds no connection from here on; the
    // closing itself happens outside the lock.
    conn = std::move(conn_);
    if (Is(err, kErrNoAccessToken)) {
      logger::Debug(kTag, "No valid access token available, stopping reconnection attempts");
      // Without a token another attempt cannot succeed. The run ends, and the next Start clears
      // the flag.
      reconnection_stopped_ = true;
      lock.Unlock();
      if (conn) conn->Close();
      return;
    }
    if (RefusedForExpiredToken(err)) {
      logger::Debug(kTag, "Token appears to be expired, attempting refresh");
      refresh = true;
    }
  }
  if (conn) conn->Close();
  if (refresh && auth_service_ != nullptr) {
    // Outside the lock and with a limit of its own: a refresh that hangs
    // holds neither Stop nor motion alerts, and Stop cuts it short.
    logger::Debug(kTag, "Attempting to refresh token...");
    auto [refresh_ctx, cancel] = WithTimeout(run->ctx, options_.RefreshTimeout);
    auto refreshed = auth_service_->RefreshToken(refresh_ctx);
    cancel();
    if (refreshed) {
      logger::Debug(kTag, "Token refreshed successfully");
    } else {
      // A failed refresh does not end the run: after the wait the stored token is tried again, and
      // another 401 leads to another refresh.
      logger::Error(kTag, "Failed to refresh token: {}", Wrap(refreshed.error(), "failed to refresh token"));
    }
  }
  ReaderLock lock(conn_mu_);
  logger::Debug(kTag, "Will reconnect (attempt {})", connection_attempts_);
}

Status WSClient::SendMotionDetected(const std::string& device_id) {
  // The number makes each id distinct: 7 gives "motionDetected-7", and Dispatch logs the cloud's
  // answer under the same id.
  const int64_t n = ++invocation_seq_;
  const std::string invocation_id = fmt::format("motionDetected-{}", n);
  std::string record;
  // dump throws when the device id is not valid UTF-8; the caller then gets an error instead of an
  // exception.
  try {
    nlohmann::ordered_json j;
    j["arguments"] = nlohmann::ordered_json::array({device_id});
    j["invocationId"] = invocation_id;
    j["target"] = "motionDetected";
    j["type"] = ws::kInvocation;
    // The separator ends the record; without it the peer could not tell where the message stops.
    record = j.dump() + ws::kRecordSeparator;
  } catch (const nlohmann::json::exception& e) {
    return Unexpected(Wrap(Error(ws::DecoderError(e.what())), "failed to marshal motionDetected"));
  }
  // The copy keeps the connection alive should the loop drop it meanwhile, and lets the write run
  // without conn_mu_, so a slow peer blocks neither Stop nor the status calls.
  std::shared_ptr<ws::Conn> conn;
  {
    ReaderLock lock(conn_mu_);
    // Nothing is queued for later: a notice raised while disconnected fails at once.
    if (!conn_ || !is_connected_) return Unexpected(kErrWSNotConnected);
    conn = conn_;
  }
  // The connection writes one message at a time.
  if (auto st = conn->WriteText(record, options_.WriteTimeout); !st) {
    return Unexpected(Wrap(st.error(), "failed to send motionDetected"));
  }
  logger::Info(kTag, "Sent {} for device {}", invocation_id, device_id);
  return Ok();
}

void WSClient::Broadcast(std::string_view action) {
  if (broadcaster_ != nullptr) broadcaster_->Broadcast(action);
}

Status WSClient::HandleSync(const Ctx& ctx) {
  logger::Debug(kTag, "Processing Sync action from server");
  if (sync_service_ == nullptr) return Unexpected(Errorf("no sync service"));
  // The open pages are told only after a successful round, since a notice after a failed one would
  // announce a change that did not happen.
  if (auto st = sync_service_->Sync(ctx, false); !st) {
    logger::Error(kTag, "Failed to sync: {}", st.error());
    return st;
  }
  Broadcast(kBroadcastSync);
  logger::Debug(kTag, "Sync action completed successfully");
  return Ok();
}

Status WSClient::HandleLogout(const Ctx& ctx) {
  logger::Debug(kTag, "Processing Logout action from server");
  {
    WriterLock lock(conn_mu_);
    // Set before the sign-out, so that a connection dropping meanwhile is not opened again. It
    // stays set when the sign-out fails, until the next Start.
    reconnection_stopped_ = true;
  }
  if (auth_service_ == nullptr) return Unexpected(Errorf("no auth service"));
  if (auto st = auth_service_->Logout(ctx); !st) {
    logger::Error(kTag, "Failed to logout: {}", st.error());
    return st;
  }
  Broadcast(kBroadcastLogout);
  logger::Debug(kTag, "Logout action completed successfully");
  return Ok();
}

Status WSClient::HandleDeleteAccount(const Ctx& ctx) {
  logger::Debug(kTag, "Processing DeleteAccount action from server");
  if (auth_service_ == nullptr) return Unexpected(Errorf("no auth service"));
  // The cloud's account deletion runs the same local sign-out as "Logout"; the pages get a notice
  // of their own to tell the two apart.
  if (auto st = auth_service_->Logout(ctx); !st) {
    logger::Error(kTag, "Failed to delete account (logout): {}", st.error());
    return st;
  }
  Broadcast(kBroadcastDeleteAccount);
  logger::Debug(kTag, "DeleteAccount action completed successfully");
  return Ok();
}

}  // namespace brisol::services
