/*
 * Keeps one registered WebSocket session to the signalling server going and turns its records into
 * handler calls and presence updates. Start spawns a thread that runs DialLoop, which goes through
 * Connect, Listen and WaitReconnect until its context is cancelled; Listen passes decoded records
 * to Dispatch. Sends from other threads go through Invoke, which takes the current connection
 * under mu_ and writes after releasing it. generation_ lets a loop left over from an earlier Start
 * notice that the shared state is no longer its own. The public class forwards to a shared Impl,
 * so the loop thread can outlast the SignalingClient object.
 */
#include "webrtc/signaling_client.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/repeat_limiter.h"
#include "base/task_group.h"
#include "base/thread_annotations.h"
#include "base/thread_start.h"
#include "base/url.h"
#include "base/worker_pool.h"
#include "logger/logger.h"

namespace brisol::webrtc {
namespace {

constexpr std::string_view kTag = "p2p_signaling";

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace

class SignalingClient::Impl : public std::enable_shared_from_this<Impl> {
 public:
  // clock_ is a reference, so a TimerClock passed in must outlive this object and its loop thread.
  explicit Impl(SignalingOptions o)
      : options_(std::move(o)), clock_(options_.TimerClock != nullptr ? *options_.TimerClock : RealClock()) {
    // With a table made here when none was passed, the other methods can use PresenceTable without
    // a null check.
    if (!options_.PresenceTable) options_.PresenceTable = std::make_shared<Presence>();
  }

  // The URL is checked before the lock is taken and before any member changes, so a refused URL
  // leaves the client as it was.
  Status Start() {
    auto url = Url::Parse(options_.URL);
    if (!url) return Unexpected(Wrap(url.error(), "signaling URL"));
    if (url->Scheme() == "ws" && !IsLoopbackHost(url->Hostname())) {
      return Unexpected(Errorf("signaling URL: ws:// is only for loopback hosts, the access token needs wss://"));
    }
    if (url->Scheme() != "ws" && url->Scheme() != "wss") {
      return Unexpected(Errorf("signaling URL: unsupported scheme {:?}", url->Scheme()));
    }
    MutexLock lock(mu_);
    if (running_) return Unexpected(kErrSignalingRunning);
    auto [loop_ctx, cancel] = WithCancel(Ctx::Background());
    // The number is taken before the thread starts, so the loop carries a fixed value to compare
    // with. A failed thread start just uses up a number, as the checks test for equality only.
    const uint64_t gen = ++generation_;
    // The lambda holds a strong reference, so Impl lives until the loop returns. A fast thread
    // that reaches mu_ early waits there until this method has set running_ and released the lock.
    auto loop = StartThread("p2p_signaling", [self = shared_from_this(), ctx = loop_ctx, gen] {
      RunGuarded("p2p_signaling", [&] { self->DialLoop(ctx, gen); });
    });
    // Not running then: the next Start tries again.
    if (!loop) return Unexpected(Wrap(loop.error(), "start the signaling client"));
    running_ = true;
    attempts_ = 0;
    cancel_ = cancel;
    loop_ = std::move(*loop);
    logger::Info(kTag, "Signaling client started ({})", options_.URL);
    return Ok();
  }

  // Moves the shared state out under the lock and does the slow work after releasing it: the loop
  // needs mu_ to wind down, so joining with the lock held would deadlock. A second call finds
  // running_ false and returns at once, possibly before the first has finished joining.
  void Stop() {
    CancelFunc cancel;
    std::shared_ptr<ws::Conn> conn;
    std::thread loop;
    std::shared_ptr<Timer> ping;
    {
      MutexLock lock(mu_);
      if (!running_) return;
      running_ = false;
      connected_ = false;
      cancel = std::move(cancel_);
      conn = std::move(conn_);
      loop = std::move(loop_);
      ping = std::move(ping_);
    }
    if (ping) ping->Stop();
    // Cancelled before the close, so that a read failing because of Close finds ctx.Done() true
    // and Listen returns without logging a lost connection.
    if (cancel) cancel();
    if (conn) conn->Close();
    if (loop.joinable()) {
      if (loop.get_id() == std::this_thread::get_id()) {
        // Stopped from the loop's own callback: joined once it returns.
        auto own = std::make_shared<std::thread>(std::move(loop));
        // The shared pointer keeps the std::thread object alive until the posted task has joined
        // it; destroying it while joinable would call std::terminate.
        WorkerPool::Shared().Post([own] { own->join(); });
      } else {
        loop.join();
      }
    }
    // After a join the loop has ended and can add no more peers behind this reset.
    options_.PresenceTable->Reset();
    logger::Info(kTag, "Signaling client stopped");
  }

  bool IsRunning() const {
    MutexLock lock(mu_);
    return running_;
  }
  bool IsConnected() const {
    MutexLock lock(mu_);
    return connected_;
  }
  // Needs no lock: the pointer is set in the constructor and not reassigned afterwards.
  std::shared_ptr<Presence> PresenceTable() const { return options_.PresenceTable; }

  // Copies the connection pointer under the lock and writes without it, so a slow write does not
  // block Stop or the state queries, and the object stays alive if the loop drops it meanwhile.
  // Between sessions the call fails with kErrSignalingNotConnected; nothing is queued for later.
  Status Invoke(std::string_view target, const nlohmann::ordered_json& argument) {
    std::shared_ptr<ws::Conn> conn;
    {
      MutexLock lock(mu_);
      if (!conn_ || !connected_) return Unexpected(kErrSignalingNotConnected);
      conn = conn_;
    }
    std::string frame;
    // The JSON library throws when a string is not valid UTF-8. The exception becomes an error
    // Status here, so callers of the send methods need no try block for it.
    try {
      frame = EncodeInvocation(target, argument);
    } catch (const std::exception& e) {
      return Unexpected(Errorf("marshal signaling frame: {}", DecoderError(e.what())));
    }
    return WriteFrame(*conn, frame);
  }

 private:
  // The connection writes one message at a time.
  Status WriteFrame(ws::Conn& conn, const std::string& frame) {
    if (auto st = conn.WriteText(frame, options_.WriteTimeout); !st) {
      return Unexpected(Wrap(st.error(), "write signaling frame"));
    }
    return Ok();
  }

  // Each pass is one session: connect, listen until it ends, take it down, wait.
  // kErrSignalingStopped ends the loop, while other failures of Connect, such as a token that
  // could not be fetched, are retried after the wait.
  void DialLoop(const Ctx& ctx, uint64_t gen) {
    while (!ctx.Done()) {
      auto conn = Connect(ctx, gen);
      if (!conn) {
        if (Is(conn.error(), kErrSignalingStopped)) return;
        if (auto v = reconnect_lines_.Note("connect failed"); v.emit) {
          logger::Warning(kTag, "Connect failed: {}{}", conn.error(), Held(v));
        }
        if (!WaitReconnect(ctx)) return;
        continue;
      }
      Listen(ctx, **conn);
      // Peers reported by the ended session must not show as current while the client is
      // reconnecting.
      options_.PresenceTable->Reset();
      std::shared_ptr<Timer> ping;
      {
        MutexLock lock(mu_);
        // After Stop and a new Start these members belong to the newer loop, and the check keeps
        // an old one from clearing its connection or ping. The second test covers a conn_ that
        // Stop has already moved out.
        if (generation_ == gen) {
          connected_ = false;
          if (conn_ == *conn) conn_.reset();
          ping = std::move(ping_);
        }
      }
      // Stopped after the lock is released, because the timer's callback takes mu_ itself.
      if (ping) ping->Stop();
      (*conn)->Close();
      if (ctx.Done()) return;
      if (auto v = reconnect_lines_.Note("lost"); v.emit) {
        logger::Warning(kTag, "Signaling connection lost, reconnecting{}", Held(v));
      }
      if (!WaitReconnect(ctx)) return;
    }
  }

  // The count is read before it goes up, so the first failure waits the plain base delay. Connect
  // sets it back to 0 on registration, so a session that worked and then dropped starts from the
  // base again. A false result makes DialLoop return.
  bool WaitReconnect(const Ctx& ctx) {
    int n = 0;
    {
      MutexLock lock(mu_);
      n = attempts_++;
    }
    return clock_.Sleep(ctx, SignalingClient::ReconnectWait(options_.ReconnectDelay, n));
  }

  // Token and peer id are asked for on each attempt, so a renewed token is used at the next
  // reconnect. The connection is published only after the handshake and registerClient are
  // written, so no Invoke can get ahead of them. Neither answer is awaited: a refusal turns up
  // later in Dispatch. Until it is published no member holds the connection, so each failure path
  // closes it here.
  Result<std::shared_ptr<ws::Conn>> Connect(const Ctx& ctx, uint64_t gen) {
    auto token = options_.Token ? options_.Token(ctx) : Result<std::string>(Unexpected(Errorf("no token source")));
    if (!token) return Unexpected(Wrap(token.error(), "access token"));
    auto peer = options_.PeerID ? options_.PeerID(ctx) : Result<std::string>(Unexpected(Errorf("no peer id source")));
    if (!peer) return Unexpected(Wrap(peer.error(), "peer id"));
    ws::Headers headers{{"Authorization", "Bearer " + *token}};
    if (options_.Headers) options_.Headers(ctx, headers);
    auto dialed =
        ws::Dial(ctx, options_.URL,
                 {.headers = headers, .ca_file = options_.CAFile, .handshake_timeout = options_.HandshakeTimeout});
    if (!dialed) return Unexpected(Wrapf(dialed.error(), "dial {}", options_.URL));
    std::shared_ptr<ws::Conn> conn = std::move(*dialed);
    if (auto st = WriteFrame(*conn, EncodeHandshake()); !st) {
      conn->Close();
      return Unexpected(Wrap(st.error(), "handshake"));
    }
    // Reading starts only in Listen, so this reset cannot wipe anything the new session reports.
    options_.PresenceTable->Reset();
    if (auto st = WriteFrame(*conn, EncodeInvocation("registerClient", nlohmann::ordered_json(*peer))); !st) {
      conn->Close();
      return Unexpected(Wrap(st.error(), "registerClient"));
    }
    {
      MutexLock lock(mu_);
      // Stop may have run during the dial, when conn_ was empty and there was nothing for it to
      // close. Publishing now would leave an open connection behind. The generation test catches a
      // Stop followed by a new Start, after which running_ is true again.
      if (!running_ || generation_ != gen || ctx.Done()) {
        lock.Unlock();
        conn->Close();
        return Unexpected(kErrSignalingStopped);
      }
      conn_ = conn;
      connected_ = true;
      attempts_ = 0;
    }
    if (auto v = reconnect_lines_.Note("registered"); v.emit) {
      logger::Info(kTag, "Registered as peer {}{}", *peer, Held(v));
    }
    // Called outside the locked scope, since SchedulePing takes mu_ itself.
    SchedulePing(ctx, conn, gen);
    return conn;
  }

  // Arms a timer for one ping; its callback arms the next after a successful write. Weak
  // references keep a pending timer from holding Impl or the connection alive. The chain ends when
  // the context is cancelled, conn_ has changed or a write fails; noticing a dead connection is
  // left to the read in Listen.
  void SchedulePing(const Ctx& ctx, const std::shared_ptr<ws::Conn>& conn, uint64_t gen) {
    std::weak_ptr<Impl> weak = shared_from_this();
    std::weak_ptr<ws::Conn> weak_conn = conn;
    auto timer = clock_.AfterFunc(options_.PingInterval, [weak, weak_conn, ctx, gen] {
      auto self = weak.lock();
      auto c = weak_conn.lock();
      if (!self || !c || ctx.Done()) return;
      {
        MutexLock lock(self->mu_);
        if (self->conn_ != c) return;
      }
      if (!self->WriteFrame(*c, EncodePing())) return;
      self->SchedulePing(ctx, c, gen);
    });
    // The session may have ended since the timer was armed, when ping_ did not hold it yet and
    // nobody could stop it. It is stored only for the current session and stopped otherwise, so no
    // timer is left over.
    MutexLock lock(mu_);
    if (generation_ == gen && conn_ == conn) {
      ping_ = timer;
    } else {
      timer->Stop();
    }
  }

  // What a reconnect line adds for the ones held back before it.
  std::string Held(const RepeatLimiter::Verdict& v) const {
    return RepeatLimiter::Suffix(v.held_back, reconnect_lines_.Period());
  }

  // Returning means the session is over and DialLoop cleans up: that happens on a failed read or a
  // close record. A message that does not decode is logged and skipped, and the session goes on.
  void Listen(const Ctx& ctx, ws::Conn& conn) {
    for (;;) {
      auto msg = conn.Read(options_.ReadTimeout);
      if (!msg) {
        if (ctx.Done()) return;
        if (auto v = reconnect_lines_.Note("read failed"); v.emit) {
          logger::Warning(kTag, "Read failed: {}{}", msg.error(), Held(v));
        }
        return;
      }
      auto records = DecodeFrames(*msg);
      if (!records) {
        logger::Warning(kTag, "{}", records.error());
        continue;
      }
      // One message can carry several records. Those ahead of a close record are still dispatched,
      // those behind it are dropped.
      for (const auto& r : *records) {
        if (r.type == kClose) {
          if (auto v = reconnect_lines_.Note("closed"); v.emit) {
            logger::Warning(kTag, "Server closed the session: {}{}", r.error, Held(v));
          }
          return;
        }
        Dispatch(ctx, r);
      }
    }
  }

  // Runs on the loop thread without mu_, so a handler may call the send methods or Stop, but a
  // slow one delays the next read. A bad payload is logged and costs only that message. Presence
  // is updated even when there is no handler.
  void Dispatch(const Ctx& ctx, const InboundMessage& m) {
    SignalingHandler* h = options_.Handler;
    switch (m.type) {
      case 0:
        if (!m.error.empty()) logger::Error(kTag, "Handshake rejected: {}", m.error);
        return;
      case kCompletion:
        if (!m.error.empty()) logger::Warning(kTag, "Invocation failed: {}", m.error);
        return;
      case kInvocation:
        break;
      // Pings from the server end up here and need no reply; their arrival lets Listen begin its
      // next Read with a fresh timeout.
      default:
        return;
    }
    // Arguments after the first are ignored. An empty list becomes an error, so it is logged in
    // the same branch as a payload that does not decode.
    auto first = [&]() -> Result<std::string> {
      if (m.arguments.empty()) return Unexpected(Errorf("missing arguments"));
      return m.arguments.front();
    };
    const std::string& t = m.target;
    if (t == "exchangeSdp") {
      auto a = first();
      auto msg = a ? DecodeExchangeSDP(*a) : Result<ExchangeSDPMessage>(Unexpected(a.error()));
      if (!msg) {
        logger::Warning(kTag, "Bad exchangeSdp payload: {}", msg.error());
      } else if (msg->sdp.type == "offer") {
        if (h != nullptr) h->HandleOffer(ctx, msg->sourcePeerId, msg->channelId, msg->sdp);
      } else if (msg->sdp.type == "answer") {
        if (h != nullptr) h->HandleAnswer(msg->sourcePeerId, msg->channelId, msg->sdp);
      } else {
        logger::Debug(kTag, "Ignoring {} from {}", msg->sdp.type, msg->sourcePeerId);
      }
    } else if (t == "exchangeIceCandidate") {
      auto a = first();
      auto msg = a ? DecodeExchangeICE(*a) : Result<ExchangeICEMessage>(Unexpected(a.error()));
      if (!msg) {
        logger::Warning(kTag, "Bad exchangeIceCandidate payload: {}", msg.error());
      } else if (h != nullptr) {
        h->HandleICECandidate(msg->sourcePeerId, msg->channelId, msg->iceCandidate);
      }
    } else if (t == "webRTCConfig") {
      // Marked before decoding, so a configuration that turns out to be malformed still counts as
      // the sync.
      options_.PresenceTable->MarkSynced();
      auto a = first();
      auto cfg = a ? DecodeWebRTCConfig(*a) : Result<WebRTCConfig>(Unexpected(a.error()));
      if (!cfg) {
        logger::Warning(kTag, "Bad webRTCConfig payload: {}", cfg.error());
      } else if (h != nullptr) {
        h->HandleWebRTCConfig(*cfg);
      }
    } else if (t == "mobileCameraStatus") {
      auto a = first();
      auto msg = a ? DecodeMobileCameraStatus(*a) : Result<MobileCameraStatusMessage>(Unexpected(a.error()));
      if (!msg) {
        logger::Warning(kTag, "Bad mobileCameraStatus payload: {}", msg.error());
      } else {
        options_.PresenceTable->SetStatus(msg->peerId, msg->status);
      }
    } else if (t == "hubConnected" || t == "mobileCameraConnected" || t == "hubDisconnected" ||
               t == "mobileCameraDisconnected") {
      auto a = first();
      auto peer = a ? DecodeString(*a) : Result<std::string>(Unexpected(a.error()));
      if (!peer) {
        logger::Warning(kTag, "Bad {} payload: {}", t, peer.error());
      } else {
        options_.PresenceTable->SetOnline(*peer, t == "hubConnected" || t == "mobileCameraConnected");
      }
    } else if (t == "error") {
      const std::string raw = m.arguments.empty() ? std::string() : m.arguments.front();
      logger::Warning(kTag, "Signaling error: {}", raw);
      auto msg = DecodeSignalingError(raw);
      // The handler hears of the error only when the payload decodes and holds an errorCode;
      // otherwise the log line is all that remains.
      if (msg && msg->errorCode && h != nullptr) h->HandleSignalingError(msg->peerID, *msg->errorCode);
    } else if (!t.empty()) {
      logger::Debug(kTag, "Ignoring target {:?}", t);
    }
  }

  // Must stay declared ahead of clock_, whose initialiser reads TimerClock from it: members are
  // initialised in declaration order.
  SignalingOptions options_;
  Clock& clock_;

  mutable Mutex mu_;
  std::shared_ptr<ws::Conn> conn_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;
  bool connected_ GUARDED_BY(mu_) = false;
  // Waits since Start or the last registration, whichever came later.
  int attempts_ GUARDED_BY(mu_) = 0;
  // The lines each reconnect writes: a server that drops every connection
  // as it opens would otherwise write them over and over.
  RepeatLimiter reconnect_lines_;
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  CancelFunc cancel_ GUARDED_BY(mu_);
  std::thread loop_ GUARDED_BY(mu_);
  std::shared_ptr<Timer> ping_ GUARDED_BY(mu_);
};

SignalingClient::SignalingClient(SignalingOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}
// Stop takes loop_ out of Impl, which matters because destroying a joinable std::thread ends the
// process.
SignalingClient::~SignalingClient() { impl_->Stop(); }
Status SignalingClient::Start() { return impl_->Start(); }
void SignalingClient::Stop() { impl_->Stop(); }
bool SignalingClient::IsRunning() const { return impl_->IsRunning(); }
bool SignalingClient::IsConnected() const { return impl_->IsConnected(); }
std::shared_ptr<Presence> SignalingClient::PresenceTable() const { return impl_->PresenceTable(); }

Status SignalingClient::SendICECandidate(const std::string& target_peer_id, const std::string& channel_id,
                                         const ICECandidate& candidate) {
  return impl_->Invoke("exchangeIceCandidate", ExchangeICEArgument(target_peer_id, channel_id, candidate));
}

Status SignalingClient::SendSDP(const std::string& target_peer_id, const std::string& channel_id, const SDP& sdp) {
  return impl_->Invoke("exchangeSdp", ExchangeSDPArgument(target_peer_id, channel_id, sdp));
}

// Doubles the base once per earlier wait, four times at most, so a large count cannot overflow.
// With a base of 5 s, attempts 0 to 4 give 5, 10, 20, 40 and 80 s, the last cut to 60 s, and it
// stays there. A base of 1 s levels off at 16 s and does not reach the cap.
std::chrono::nanoseconds SignalingClient::ReconnectWait(std::chrono::nanoseconds base, int attempts) {
  auto d = base;
  for (int i = 0; i < std::min(attempts, 4); i++) d *= 2;
  return std::min<std::chrono::nanoseconds>(d, std::chrono::seconds(60));
}

}  // namespace brisol::webrtc
