// The local API's server (server.h). What a connection waits for, how long,
// and whether it may be closed to make room is one phase and one table,
// kPhaseRules below; a connection's code moves it from phase to phase.
#include "api/server.h"

#include <sched.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <exception>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "api/request_framing.h"
#include "api/respond.h"
#include "api/router.h"
#include "base/asio_cloexec.h"
#include "base/file_limit.h"
#include "base/gotext.h"
#include "base/repeat_limiter.h"
#include "base/thread_annotations.h"
#include "base/thread_start.h"
#include "base/worker_pool.h"
#include "logger/logger.h"
#include "services/sockets/ws_upgrade.h"

namespace brisol::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

bool SplitHostPort(const std::string& address, std::string& host, int& port) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string p = address.substr(colon + 1);
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
  port = std::stoi(p);
  return port <= 65535;
}

namespace {

std::string StatusReason(int status) {
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return std::string(reason.data(), reason.size());
}

// Access log lines wait at most this long, or until this many bytes wait,
// before they are written together: a write and a flush of standard output
// per request, under the log's lock, was where the network threads queued.
constexpr std::chrono::milliseconds kAccessLogDelay{50};
constexpr size_t kAccessLogBatch = 64 * 1024;

size_t HandlerThreads(size_t wanted) {
  if (wanted > 0) return wanted;
  cpu_set_t set;
  CPU_ZERO(&set);
  size_t cpus = 0;
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) cpus = static_cast<size_t>(CPU_COUNT(&set));
  if (cpus == 0) cpus = std::thread::hardware_concurrency();
  return std::max<size_t>(2, cpus);
}

std::vector<std::unique_ptr<asio::io_context>> MakeLoops(size_t wanted) {
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (size_t i = 0; i < std::max<size_t>(1, wanted); ++i) loops.push_back(std::make_unique<asio::io_context>(1));
  return loops;
}

// The most connections a server holds when its options name no cap.
constexpr size_t kDefaultMaxConnections = 4096;
// Accepts pause this long when the process has no descriptor left, doubling
// while it lasts.
constexpr std::chrono::milliseconds kFirstAcceptBackoff{10};
constexpr std::chrono::milliseconds kMaxAcceptBackoff{1000};

// Whether a header may go out as it is: a name of token characters and a
// value without line ends or NUL. Whoever set it, a field that fails this
// would let the rest of its value be read as headers of their own.
bool SafeHeaderField(std::string_view name, std::string_view value) {
  static constexpr std::string_view kToken =
      "!#$%&'*+-.^_`|~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  if (name.empty() || name.find_first_not_of(kToken) != std::string_view::npos) return false;
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool OutOfDescriptors(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

// Open connections, shared with the sockets handed to upgrade routes so
// that those count until their new owner closes them. An upgrade counts
// from its request's head on, in all and for its peer's address.
struct ConnCounters {
  std::atomic<size_t> open{0};
  Mutex mu;
  size_t upgrades GUARDED_BY(mu) = 0;
  std::map<std::string, size_t, std::less<>> upgrades_by_peer GUARDED_BY(mu);
};

// One counted connection: counted from the accept until its last holder
// (the connection, or the owner of an upgraded socket) lets go.
class ConnSlot {
 public:
  ConnSlot(std::shared_ptr<ConnCounters> counters, std::string peer)
      : counters_(std::move(counters)), peer_(std::move(peer)) {
    ++counters_->open;
  }
  ~ConnSlot() {
    --counters_->open;
    GiveUpgradeBack();
  }
  ConnSlot(const ConnSlot&) = delete;
  ConnSlot& operator=(const ConnSlot&) = delete;

  // A place among the upgraded sockets for this connection, held until the
  // slot goes (once per connection): none when `total` are taken, or
  // `per_peer` by its peer's address.
  bool TakeUpgrade(size_t total, size_t per_peer) {
    MutexLock lock(counters_->mu);
    if (holds_upgrade_) return true;
    size_t& peer = counters_->upgrades_by_peer[peer_];
    if (counters_->upgrades >= total || peer >= per_peer) {
      if (peer == 0) counters_->upgrades_by_peer.erase(peer_);
      return false;
    }
    ++peer;
    ++counters_->upgrades;
    holds_upgrade_ = true;
    return true;
  }
  // The handler answered instead of taking the connection over.
  void GiveUpgradeBack() {
    MutexLock lock(counters_->mu);
    if (!holds_upgrade_) return;
    holds_upgrade_ = false;
    --counters_->upgrades;
    auto it = counters_->upgrades_by_peer.find(peer_);
    if (--it->second == 0) counters_->upgrades_by_peer.erase(it);
  }

 private:
  std::shared_ptr<ConnCounters> counters_;
  const std::string peer_;
  bool holds_upgrade_ GUARDED_BY(counters_->mu) = false;
};

namespace {

// --- The phases of a connection ---
//
// A connection is in one phase at a time, and the phase alone says what
// bounds its wait and whether the server may close it to make room for a
// new one. kPhaseRules is the whole of that:
//
//   phase     deadline                                        evictable  ends with
//   head      HeaderTimeout from the accept (a first          yes        the head: body, or handling when it
//             request) or from the head's first byte                     has none; a head or a body over its
//                                                                        cap, a bad path: closing
//   idle      IdleTimeout from the last answer                yes        the next request's first byte: head
//   body      BodyTimeout from the head, and 1/MinBodyRate s  yes        the whole body: handling; over its
//             more for each byte that arrives                            cap: closing
//   handling  HandlerTimeout from the dispatch; none on a     no         the handler's answer: writing; the
//             Long or upgrade route, nor on an inline one                socket taken over: upgraded; the
//                                                                        deadline: closing, with 503
//   writing   WriteTimeout from its start; none on a Long or  no         written: idle, or closed when not
//             upgrade route                                              kept alive
//   upgraded  none: the socket is its new owner's             no         -
//   closing   kLingerTime from its start, for the last        no         the client's close, kMaxLinger bytes
//             answer and what the client still sends                     read, or the deadline
//
// Evictable phases are so only while no request on the connection passed
// the bearer check. Every phase also ends when the client goes away or the
// server stops, an evictable one when the server closes it for room.
enum class Phase : uint8_t { kHead, kIdle, kBody, kHandling, kWriting, kUpgraded, kClosing };

// The kind of route a request named, as far as deadlines go. Inline
// handlers run on the network thread and never wait.
enum class RouteKind : uint8_t { kOrdinary, kInline, kLong, kUpgrade };

// What bounds a phase; each deadline counts from the phase's start.
enum class Limit : uint8_t { kNone, kHeader, kIdle, kBody, kHandler, kWrite, kLinger };

struct PhaseRule {
  Phase phase;
  // The deadline by the kind of route the request named (RouteKind order).
  std::array<Limit, 4> limit;
  bool evictable;
};

// clang-format off
constexpr std::array<PhaseRule, 7> kPhaseRules{{
    //                  ordinary         inline          Long            upgrade            evictable
    {Phase::kHead,     {Limit::kHeader,  Limit::kHeader, Limit::kHeader, Limit::kHeader},   true},
    {Phase::kIdle,     {Limit::kIdle,    Limit::kIdle,   Limit::kIdle,   Limit::kIdle},     true},
    {Phase::kBody,     {Limit::kBody,    Limit::kBody,   Limit::kBody,   Limit::kBody},     true},
    {Phase::kHandling, {Limit::kHandler, Limit::kNone,   Limit::kNone,   Limit::kNone},     false},
    {Phase::kWriting,  {Limit::kWrite,   Limit::kWrite,  Limit::kNone,   Limit::kNone},     false},
    {Phase::kUpgraded, {Limit::kNone,    Limit::kNone,   Limit::kNone,   Limit::kNone},     false},
    {Phase::kClosing,  {Limit::kLinger,  Limit::kLinger, Limit::kLinger, Limit::kLinger},   false},
}};
// clang-format on

constexpr const PhaseRule& RuleOf(Phase phase) { return kPhaseRules[static_cast<size_t>(phase)]; }
constexpr Limit LimitOf(Phase phase, RouteKind route) { return RuleOf(phase).limit[static_cast<size_t>(route)]; }

constexpr bool RowsInPhaseOrder() {
  for (size_t i = 0; i < kPhaseRules.size(); ++i) {
    if (static_cast<size_t>(kPhaseRules[i].phase) != i) return false;
  }
  return true;
}
static_assert(RowsInPhaseOrder());
// Before a request's head is read its route is not known, and a closing
// or upgraded connection serves none: there the route left over from an
// earlier request must not matter (a refusal once went out without a time
// limit because the route it refused was a Long one).
constexpr bool RouteFree(Phase phase) {
  for (const Limit limit : RuleOf(phase).limit) {
    if (limit != RuleOf(phase).limit[0]) return false;
  }
  return true;
}
static_assert(RouteFree(Phase::kHead) && RouteFree(Phase::kIdle) && RouteFree(Phase::kBody) &&
              RouteFree(Phase::kUpgraded) && RouteFree(Phase::kClosing));
// Every phase of an ordinary request has a deadline; only a socket taken
// over is no longer the server's to bound.
constexpr bool OrdinaryRequestsBounded() {
  for (const PhaseRule& rule : kPhaseRules) {
    if (rule.phase != Phase::kUpgraded && rule.limit[static_cast<size_t>(RouteKind::kOrdinary)] == Limit::kNone) {
      return false;
    }
  }
  return true;
}
static_assert(OrdinaryRequestsBounded());

// How long a connection that is closing may still take, and how much of
// what the client still sends it reads and drops meanwhile.
constexpr std::chrono::seconds kLingerTime{1};
constexpr size_t kMaxLinger = 8 << 20;

// The most one read of a request takes from the socket.
constexpr size_t kReadSize = 64 * 1024;

// The most a connection holds of what it read and did not parse yet: its
// largest head, or a chunk-size line and the trailer, and a read beyond
// (each is refused once over its bound, after the read that took it over).
size_t MaxBuffered(const ServerOptions& options) { return options.MaxHeaderBytes + kMaxChunkLine + 2 * kReadSize; }

constexpr std::string_view kFoldedField = "malformed request: a header field folded over two lines";

// A whole answer that the server writes by itself, with no request's
// Context to build it from.
std::string FixedAnswer(int status, std::string_view message) {
  const std::string body = fmt::format("{{\"error\":\"{}\",\"message\":\"{}\"}}", StatusReason(status), message);
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json; charset=utf-8\r\n"
      "Cache-Control: no-cache, no-store, must-revalidate\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
      status, StatusReason(status), body.size(), body);
}

// Whether a read failed on a request the client sent whole but malformed
// (its request line, a header, a length, a chunk): it is answered with 400,
// while a client that left or stalled is not answered at all.
bool MalformedRequest(const beast::error_code& ec) {
  if (ec.category() != beast::error_code(http::error::bad_method).category()) return false;
  const auto e = static_cast<http::error>(ec.value());
  return e >= http::error::bad_line_ending && e <= http::error::multiple_content_length;
}

// The answer to a connection over the cap that none could make room for.
const std::string& FullAnswer() {
  static const std::string answer = FixedAnswer(503, "too many open connections");
  return answer;
}

// The answer in place of a handler past its deadline.
const std::string& LateAnswer() {
  static const std::string answer = FixedAnswer(503, "the request took too long");
  return answer;
}

}  // namespace

class Conn;

class Server::Impl : public std::enable_shared_from_this<Server::Impl> {
 public:
  Impl(std::shared_ptr<const Router> router, ServerOptions options)
      : router_(std::move(router)),
        options_(std::move(options)),
        pool_(std::make_shared<WorkerPool>("api", HandlerThreads(options_.HandlerThreads),
                                           HandlerThreads(options_.HandlerThreads))),
        long_pool_(std::make_shared<WorkerPool>("api-long", 1, std::max<size_t>(1, options_.MaxLongHandlerThreads),
                                                std::chrono::milliseconds(0))),
        loops_(MakeLoops(options_.NetworkThreads)),
        ioc_(*loops_.front()) {
    max_connections_ =
        options_.MaxConnections > 0 ? options_.MaxConnections : ConnectionBudget(FileLimit(), kDefaultMaxConnections);
    auto [ctx, cancel] = WithCancel(Ctx::Background());
    root_ctx_ = ctx;
    cancel_ = cancel;
  }

  ~Impl();

  Status Start();
  void Stop();
  void Accept();
  // Out of descriptors: make room, warn (once a minute) and accept again
  // after a back-off.
  void PauseAccepting(const beast::error_code& ec);
  // Closes the oldest connection that waits for a request (its head or its
  // body) and never passed the bearer check; false when there is none.
  bool EvictIdle() EXCLUDES(mu_);
  // A connection over the cap with none to close for it (503), counted.
  void NoteRefusedFull(const std::string& ip);
  // A header left out of an answer because SafeHeaderField refused it.
  void NoteUnsafeHeader(std::string_view name);

  void Track(const std::shared_ptr<Conn>& c) EXCLUDES(mu_);
  void Untrack(Conn* c) EXCLUDES(mu_);
  // One line for an answered request, written within kAccessLogDelay.
  // A refused request (`refused`) is written the first time, then once a
  // minute with the count held back, so a flood of them costs a counter.
  void LogAccess(int status, std::chrono::steady_clock::duration took, const std::string& ip, const std::string& method,
                 const std::string& path, bool refused) EXCLUDES(access_mu_);
  void FlushAccessLog() EXCLUDES(access_write_mu_, access_mu_);

  void HandlerStarted() { ++in_flight_; }
  void HandlerDone() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    --in_flight_;
    cv_.notify_all();
  }

  // The loop that takes the next accepted connection (round robin).
  asio::io_context& NextLoop() {
    asio::io_context& loop = *loops_[next_loop_];
    next_loop_ = (next_loop_ + 1) % loops_.size();
    return loop;
  }

  std::shared_ptr<const Router> router_;
  ServerOptions options_;
  // Shared: the last holder of the server may be one of their own threads
  // (see ~Impl).
  std::shared_ptr<WorkerPool> pool_;
  std::shared_ptr<WorkerPool> long_pool_;
  // One event loop per network thread, each run by its thread alone: a
  // connection lives on one loop, so its completions need no strand and
  // never move between threads. The first loop also runs the acceptor and
  // the server's timers.
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  asio::io_context& ioc_;
  size_t next_loop_ = 0;  // used by the acceptor's handler only
  // Keep the loops running while no operation is pending (between the
  // acceptor's close and the last connection's) until Stop lets them end.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  tcp::acceptor acceptor_{ioc_};
  asio::steady_timer accept_timer_{ioc_};
  std::chrono::milliseconds accept_backoff_{0};
  RepeatLimiter warnings_;
  RepeatLimiter access_refusals_;
  std::vector<std::thread> threads_;
  Ctx root_ctx_;
  CancelFunc cancel_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopping_{false};
  size_t max_connections_ = kDefaultMaxConnections;
  std::shared_ptr<ConnCounters> counters_ = std::make_shared<ConnCounters>();
  std::atomic<int> in_flight_{0};
  int port_ = 0;
  std::string bound_;

  // The tracked connections; cv_ tells Stop that one went, or a handler
  // ended.
  Mutex mu_;
  std::condition_variable cv_;
  std::map<Conn*, std::weak_ptr<Conn>> conns_ GUARDED_BY(mu_);

  // The access log's lines not yet written, and the timer that writes them
  // (armed while there are some). access_write_mu_, taken first, keeps the
  // batches in order.
  Mutex access_write_mu_ ACQUIRED_BEFORE(access_mu_);
  Mutex access_mu_;
  std::string access_pending_ GUARDED_BY(access_mu_);
  std::string access_writing_ GUARDED_BY(access_write_mu_);  // the batch being written; keeps its room
  bool access_armed_ GUARDED_BY(access_mu_) = false;
  asio::steady_timer access_timer_ GUARDED_BY(access_mu_){ioc_};
  std::time_t access_second_ GUARDED_BY(access_mu_) = -1;
  std::string access_stamp_ GUARDED_BY(access_mu_);  // access_second_ as the lines show it
};

// One connection: read a request, run it, write the answer, again while
// the client keeps the connection. Its phase (kPhaseRules) is moved on
// by its own loop only, but for two moves: the server takes an evictable
// connection to closing from the acceptor's thread (TryEvict), and an
// upgrade route's handler takes it to upgraded from a handler thread.
class Conn : public std::enable_shared_from_this<Conn>, public ChunkSink {
 public:
  using Clock = std::chrono::steady_clock;

  Conn(std::shared_ptr<Server::Impl> srv, tcp::socket socket, std::string ip, std::shared_ptr<ConnSlot> slot)
      : srv_(std::move(srv)),
        stream_(std::move(socket)),
        ip_(std::move(ip)),
        slot_(std::move(slot)),
        accepted_at_(Clock::now()),
        since_(accepted_at_),
        buffer_(MaxBuffered(srv_->options_)) {}
  // Untracked first: the server reads the members below under its lock.
  ~Conn() override { srv_->Untrack(this); }

  // A connection starts in the head phase, its deadline counted from the
  // accept.
  void Start() {
    Arm();
    ReadRequest();
  }

  // Whether the server may close this connection to make room: its phase
  // allows it and no request on it passed the bearer check. Called under
  // the server's lock.
  bool Evictable() const { return EvictableState(state_.load(std::memory_order_acquire)); }
  // Claims the connection for eviction: moves it to closing unless it left
  // its evictable phase, or a request on it passed the bearer check,
  // since Evictable said yes. Then Close it.
  bool TryEvict() {
    uint8_t s = state_.load(std::memory_order_acquire);
    while (EvictableState(s)) {
      if (state_.compare_exchange_weak(s, Pack(Phase::kClosing, false), std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
        return true;
      }
    }
    return false;
  }
  Clock::time_point AcceptedAt() const { return accepted_at_; }
  const std::string& IP() const { return ip_; }

  // Closes the connection from the network side (server stop, eviction).
  void Close() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->handler_timer_) self->handler_timer_->cancel();
      MutexLock lock(self->upgrade_mu_);
      beast::error_code ec;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      self->stream_.close();
    });
  }

  // Refuses a connection over the cap: 503 and close (no linger: at the
  // cap a refused connection leaves at once).
  void RefuseFull() {
    if (!Enter(Phase::kClosing)) return Close();
    asio::async_write(stream_, asio::buffer(FullAnswer()),
                      [self = shared_from_this()](beast::error_code, size_t) { self->Shutdown(); });
  }

  // --- ChunkSink: called on a handler thread ---
  bool Begin(int status, const std::vector<std::pair<std::string, std::string>>& headers) override {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, StatusReason(status));
    for (const auto& [k, v] : headers) {
      if (!SafeHeaderField(k, v)) {
        srv_->NoteUnsafeHeader(k);
        continue;
      }
      head += fmt::format("{}: {}\r\n", k, v);
    }
    head += "Transfer-Encoding: chunked\r\n\r\n";
    return WriteRaw(std::move(head));
  }
  bool Write(std::string_view data) override {
    if (data.empty()) return CurrentPhase() == Phase::kHandling;
    return WriteRaw(fmt::format("{:x}\r\n{}\r\n", data.size(), data));
  }

 private:
  // The phase and whether a request on the connection passed the bearer
  // check, in one atomic: the server reads them from another thread and
  // must decide on one snapshot of both.
  static constexpr uint8_t kTrusted = 0x80;
  static constexpr uint8_t Pack(Phase phase, bool trusted) {
    return static_cast<uint8_t>(static_cast<uint8_t>(phase) | (trusted ? kTrusted : 0));
  }
  static constexpr Phase PhaseOf(uint8_t state) { return static_cast<Phase>(state & ~kTrusted); }
  static constexpr bool EvictableState(uint8_t state) {
    return (state & kTrusted) == 0 && RuleOf(PhaseOf(state)).evictable;
  }

  Phase CurrentPhase() const { return PhaseOf(state_.load(std::memory_order_acquire)); }

  // Moves to `to` and sets its deadline. False when the connection is
  // closing or upgraded already (the server may have chosen it to make
  // room meanwhile): nothing leaves those phases.
  bool Enter(Phase to) {
    uint8_t s = state_.load(std::memory_order_acquire);
    do {
      if (PhaseOf(s) == Phase::kClosing || PhaseOf(s) == Phase::kUpgraded) return false;
    } while (!state_.compare_exchange_weak(s, Pack(to, (s & kTrusted) != 0), std::memory_order_acq_rel,
                                           std::memory_order_acquire));
    if (LimitOf(to, route_) != Limit::kNone) since_ = Clock::now();
    Arm();
    return true;
  }

  void MarkTrusted() { state_.fetch_or(kTrusted, std::memory_order_acq_rel); }

  // The current phase's deadline, as kPhaseRules names it.
  std::optional<Clock::time_point> Deadline() const {
    const ServerOptions& o = srv_->options_;
    switch (LimitOf(CurrentPhase(), route_)) {
      case Limit::kNone:
        return std::nullopt;
      case Limit::kHeader:
        return since_ + o.HeaderTimeout;
      case Limit::kIdle:
        return since_ + o.IdleTimeout;
      case Limit::kBody: {
        const auto rate = static_cast<double>(std::max<size_t>(1, o.MinBodyRate));
        const auto earned = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(body_received_) / rate));
        return since_ + o.BodyTimeout + earned;
      }
      case Limit::kHandler:
        return since_ + o.HandlerTimeout;
      case Limit::kWrite:
        return since_ + o.WriteTimeout;
      case Limit::kLinger:
        return since_ + kLingerTime;
    }
    return std::nullopt;
  }

  // Sets the current phase's deadline on the socket's reads and writes, or,
  // while a handler runs, on the timer that answers in its place.
  void Arm() {
    const Phase phase = CurrentPhase();
    if (phase == Phase::kUpgraded) return;  // the socket is gone
    if (phase == Phase::kHandling) {
      // A Long route's stream is written without a limit meanwhile.
      stream_.expires_never();
      if (const auto deadline = Deadline()) StartHandlerTimer(*deadline);
      return;
    }
    if (const auto deadline = Deadline()) {
      stream_.expires_at(*deadline);
    } else {
      stream_.expires_never();
    }
  }

  void StartHandlerTimer(Clock::time_point deadline) {
    if (!handler_timer_) handler_timer_.emplace(stream_.get_executor());
    handler_timer_->expires_at(deadline);
    handler_timer_->async_wait([self = shared_from_this()](beast::error_code ec) {
      // Nothing when cancelled (the handler answered, the connection
      // closed), nor when it fired for an earlier request after that one's
      // answer and the timer is armed again for a later one.
      if (ec || self->CurrentPhase() != Phase::kHandling || self->handler_timer_->expiry() > Clock::now()) return;
      self->AnswerLate();
    });
  }

  // The handler is past its deadline: its request's context ends, so what
  // it waits on gives up, and its client gets 503 and the connection
  // closes. Its answer, when it comes, goes nowhere.
  void AnswerLate() {
    if (!Enter(Phase::kClosing)) return;
    if (cancel_request_) cancel_request_();
    beast::error_code ec;
    stream_.socket().cancel(ec);  // the watch for the client's end
    asio::async_write(stream_, asio::buffer(LateAnswer()), [self = shared_from_this()](beast::error_code ec2, size_t) {
      if (ec2) return self->Shutdown();
      self->Linger();
    });
  }

  // A piece of a streamed answer, written while the handler runs. A piece
  // that cannot be written ends the stream: the connection closes, and
  // what the handler writes after it fails at once.
  bool WriteRaw(std::string bytes) {
    if (CurrentPhase() != Phase::kHandling) return false;
    auto done = std::make_shared<std::promise<bool>>();
    auto fut = done->get_future();
    auto buf = std::make_shared<std::string>(std::move(bytes));
    asio::post(stream_.get_executor(), [self = shared_from_this(), buf, done] {
      if (self->CurrentPhase() != Phase::kHandling) return done->set_value(false);
      asio::async_write(self->stream_, asio::buffer(*buf), [self, buf, done](beast::error_code ec, size_t) {
        if (ec && self->Enter(Phase::kClosing)) self->Shutdown();
        done->set_value(!ec);
      });
    });
    return fut.get();
  }

  // Waits for a request: its first bytes (unless some wait in the buffer
  // already), then its head.
  void ReadRequest() {
    if (srv_->stopping_) return Shutdown();
    if (buffer_.size() > 0) return ReadHead();
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) return self->Shutdown();
      self->buffer_.commit(n);
      // A kept-alive connection's head has its own deadline from its first
      // byte; one chosen to make room meanwhile goes no further.
      const Phase phase = self->CurrentPhase();
      if (phase == Phase::kIdle ? !self->Enter(Phase::kHead) : phase != Phase::kHead) return self->Shutdown();
      self->ReadHead();
    });
  }

  void ReadHead() {
    started_at_ = Clock::now();
    parser_.emplace();
    file_parser_.reset();
    spool_.reset();
    parser_->eager(false);  // one element of the body a put(): ParseBody bounds each
    parser_->header_limit(static_cast<std::uint32_t>(srv_->options_.MaxHeaderBytes));
    parser_->body_limit(boost::none);
    parser_->on_chunk_header(chunk_seen_);
    chunks_.emplace(srv_->options_.MaxHeaderBytes);
    // Bytes of this request may wait in the buffer already (pipelined).
    fold_ = FoldWatch();
    if (!fold_.Feed(Buffered())) return Refuse(400, kFoldedField);
    ParseHead();
  }

  // What the buffer holds, not yet taken by the parser.
  std::string_view Buffered() const {
    const auto data = buffer_.data();
    return {static_cast<const char*>(data.data()), data.size()};
  }

  // Reads what the socket has (the buffer's maximum aside), then calls
  // `next` with the connection and the number of bytes that came.
  template <class Next>
  void ReadMore(Next next) {
    const size_t room = std::min(kReadSize, buffer_.max_size() - buffer_.size());
    // Every bound on what a request's framing may hold is below the
    // buffer's maximum: a full buffer would mean one is missing.
    if (room == 0) return Refuse(400, "malformed request: request framing too large");
    stream_.async_read_some(buffer_.prepare(room), [self = shared_from_this(), next](beast::error_code ec, size_t n) {
      if (ec) return self->Shutdown();
      self->buffer_.commit(n);
      next(*self, n);
    });
  }

  // Hands the parser what the buffer holds of the head, and reads on until
  // the head is whole. Every byte is shown to the fold watch first.
  void ParseHead() {
    while (buffer_.size() > 0 && !parser_->is_header_done()) {
      beast::error_code ec;
      const size_t used = Put(*parser_, ec);
      buffer_.consume(used);
      if (ec == http::error::need_more || (!ec && used == 0)) break;
      if (ec == http::error::header_limit) return Refuse(431, "request header too large");
      if (MalformedRequest(ec)) return Refuse(400, "malformed request");
      if (ec) return Shutdown();
    }
    if (parser_->is_header_done()) return OnHeader();
    ReadMore([](Conn& self, size_t n) {
      const std::string_view buffered = self.Buffered();
      if (!self.fold_.Feed(buffered.substr(buffered.size() - n))) return self.Refuse(400, kFoldedField);
      self.ParseHead();
    });
  }

  static RouteKind KindOf(const RouteOptions& opts, MatchKind match) {
    if (opts.Upgrade && match == MatchKind::kRoute) return RouteKind::kUpgrade;
    if (opts.Long || opts.Upgrade) return RouteKind::kLong;
    if (opts.Inline && match == MatchKind::kRoute) return RouteKind::kInline;
    return RouteKind::kOrdinary;
  }

  void OnHeader() {
    // Before anything of the request is used: a body whose end is in doubt
    // could hide a request of its own (request_framing.h).
    if (AmbiguousFraming(*parser_)) return Refuse(400, "malformed request: the body's framing is ambiguous");
    if (UndecodedCoding(*parser_)) return Refuse(501, "transfer coding not supported");
    auto& req = parser_->get();
    // The head's fields as they are now: the parser adds a chunked body's
    // trailer to them, and a trailer field is no part of the request a
    // handler sees (one would pass by whatever checked the head).
    head_fields_.clear();
    head_fields_.reserve(static_cast<size_t>(std::distance(req.begin(), req.end())));
    for (const auto& f : req) head_fields_.emplace_back(std::string(f.name_string()), std::string(f.value()));
    head_keep_alive_ = parser_->keep_alive();
    ctx_ = std::make_shared<Context>();
    if (!ctx_->Reset(
            Context::Init{.Method = std::string(req.method_string()), .RawTarget = std::string(req.target())})) {
      return Refuse(400, "malformed request path");
    }
    match_ = srv_->router_->Lookup(ctx_->Method(), ctx_->Path());
    const RouteOptions& opts = srv_->router_->OptionsFor(match_);
    route_ = KindOf(opts, match_.Kind);
    // Upgraded sockets leave half the cap to ordinary requests, and one
    // peer address takes a sixteenth of theirs at most, so that a host
    // whose sockets answer every ping cannot keep a page out.
    if (route_ == RouteKind::kUpgrade) {
      const size_t upgrades = srv_->max_connections_ / 2;
      if (!slot_->TakeUpgrade(upgrades, std::max<size_t>(1, upgrades / 16))) {
        return Refuse(503, "too many open connections");
      }
    }
    const auto length = parser_->content_length();
    if (length && *length > opts.MaxBody) return Refuse(413, "request body too large");
    parser_->body_limit(opts.MaxBody);
    if (parser_->is_done() || route_ == RouteKind::kUpgrade) return Dispatch();
    if (opts.SpoolBody && match_.Kind == MatchKind::kRoute) {
      // Large uploads go to a private file, not to memory.
      auto spool = SpooledBody::Create();
      if (!spool) {
        // Before any bearer check, once per request: said once a minute.
        if (auto v = srv_->warnings_.Note("spool"); v.emit) {
          logger::Error(srv_->options_.Tag, "Could not spool a request body: {}{}", spool.error().Message(),
                        RepeatLimiter::Suffix(v.held_back, srv_->warnings_.Period()));
        }
        return Refuse(500, "could not store the request body");
      }
      spool_ = *spool;
      file_parser_.emplace(std::move(*parser_));
      beast::file_posix file;
      file.native_handle(spool_->TakeFD());
      beast::error_code ec;
      file_parser_->get().body().reset(std::move(file), ec);
      file_parser_->body_limit(opts.MaxBody);
      file_parser_->eager(false);
      file_parser_->on_chunk_header(chunk_seen_);
      if (ec) return Refuse(500, "could not store the request body");
    }
    body_received_ = 0;
    if (!Enter(Phase::kBody)) return Shutdown();
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      // The interim answer goes out within the body's deadline.
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue), [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return self->Shutdown();
        self->ParseBody();
      });
      return;
    }
    ParseBody();
  }

  // Hands `parser` what the buffer holds. The parser stores a field whose
  // value it cannot hold by throwing: that is a field over the limit.
  size_t Put(http::basic_parser<true>& parser, beast::error_code& ec) {
    try {
      return parser.put(buffer_.data(), ec);
    } catch (const std::length_error&) {
      ec = http::error::header_limit;
      return 0;
    }
  }

  http::basic_parser<true>& BodyParser() {
    if (file_parser_) return *file_parser_;
    return *parser_;
  }

  // Hands the parser what the buffer holds of the body, one element at a
  // time, and reads on until the body is whole. A chunked body's size
  // lines and trailer are checked against their bounds (ChunkFraming)
  // before the parser is handed them, as far as they arrived.
  void ParseBody() {
    http::basic_parser<true>& parser = BodyParser();
    while (buffer_.size() > 0 && !parser.is_done()) {
      const std::string_view buffered = Buffered();
      const bool chunked = parser.chunked();
      if (chunked && !RefuseOver(chunks_->Ahead(buffered))) return;
      chunk_seen_ = {};
      beast::error_code ec;
      const size_t used = Put(parser, ec);
      if (ec == http::error::need_more || (!ec && used == 0)) break;
      if (ec == http::error::body_limit) return Refuse(413, "request body too large");
      if (ec == http::error::header_limit) return Refuse(431, "request trailer too large");
      if (MalformedRequest(ec)) return Refuse(400, "malformed request");
      if (ec) return Shutdown();
      if (chunked && !RefuseOver(chunks_->Took(buffered.substr(0, used), chunk_seen_.seen, chunk_seen_.size))) return;
      buffer_.consume(used);
      body_received_ += used;
    }
    if (parser.is_done()) return Dispatch();
    ReadSomeBody();
  }

  // Refuses the request when a chunked body's framing went past a bound;
  // false then.
  bool RefuseOver(ChunkFraming::Verdict verdict) {
    switch (verdict) {
      case ChunkFraming::Verdict::kWithin:
        return true;
      case ChunkFraming::Verdict::kLineTooLong:
        Refuse(400, "malformed request: chunk size lines too long");
        return false;
      case ChunkFraming::Verdict::kTrailerTooLarge:
        Refuse(431, "request trailer too large");
        return false;
      case ChunkFraming::Verdict::kTrailerFolded:
        Refuse(400, kFoldedField);
        return false;
    }
    return true;
  }

  // Each read of the body moves its deadline on by what the bytes so far
  // earned: a large upload that keeps coming is read however long it
  // takes, one that stalls is closed. Long routes too: they are exempt
  // only while their handler runs and their answer goes out.
  void ReadSomeBody() {
    Arm();
    ReadMore([](Conn& self, size_t) { self.ParseBody(); });
  }

  // Answers without running a handler and closes (the rest of the request
  // is not read).
  void Refuse(int status, std::string_view message) {
    if (!Enter(Phase::kClosing)) return Shutdown();
    auto c = std::make_shared<Context>();
    Context::Init init;
    if (file_parser_) {
      init.Method = std::string(file_parser_->get().method_string());
      init.RawTarget = std::string(file_parser_->get().target());
    } else if (parser_) {
      init.Method = std::string(parser_->get().method_string());
      init.RawTarget = std::string(parser_->get().target());
    }
    file_parser_.reset();
    spool_.reset();
    c->Reset(std::move(init));
    c->SetHeader("Cache-Control", "no-cache, no-store, must-revalidate");
    c->SetHeader("Pragma", "no-cache");
    c->SetHeader("Expires", "0");
    RespondErrorDTO(*c, status, StatusReason(status), message);
    ctx_ = c;
    keep_alive_ = false;
    FormatAnswer();
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(out_head_), asio::buffer(out_body_)};
    asio::async_write(stream_, buffers, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->Log();
      if (ec) return self->Shutdown();
      self->Linger();
    });
  }

  void Dispatch() {
    if (!Enter(Phase::kHandling)) return Shutdown();
    const http::request_header<>& req = file_parser_ ? file_parser_->get().base() : parser_->get().base();
    keep_alive_ = head_keep_alive_;
    Context::Init init;
    init.Method = std::string(req.method_string());
    init.RawTarget = std::string(req.target());
    init.Headers = std::move(head_fields_);
    if (file_parser_) {
      file_parser_->get().body().close();
      init.BodyFile = std::move(spool_);
    } else {
      init.Body = std::move(parser_->get().body());
    }
    init.ClientIP = ip_;
    if (route_ == RouteKind::kInline) {
      // Never waits, so nothing to cancel: the server's own context will do.
      init.Ctx = srv_->root_ctx_;
    } else {
      auto [rctx, cancel] = WithCancel(srv_->root_ctx_);
      init.Ctx = rctx;
      cancel_request_ = cancel;
    }
    ctx_->Reset(std::move(init));
    // Streams only on routes without a limit on their handler (and never on
    // the network thread, which a piece waits for).
    if (route_ == RouteKind::kLong || route_ == RouteKind::kUpgrade) ctx_->SetChunkSink(this);
    if (route_ == RouteKind::kInline) {
      // A cheap handler that never blocks: run here, on the network thread,
      // sparing the hand-off to the pool and back.
      RunHandler();
      return AfterHandler();
    }
    if (route_ == RouteKind::kUpgrade) {
      // Called by the handler while the pool task holds this connection.
      ctx_->SetUpgrader([this] {
        Enter(Phase::kUpgraded);
        MutexLock lock(upgrade_mu_);
        services::UpgradeRequest up{.socket = stream_.release_socket(), .request = parser_->release(), .hold = slot_};
        return up;
      });
    } else {
      WatchClient();
    }
    srv_->HandlerStarted();
    WorkerPool& pool = route_ == RouteKind::kOrdinary ? *srv_->pool_ : *srv_->long_pool_;
    const bool posted = pool.TryPost([self = shared_from_this()] {
      self->RunHandler();
      const bool hijacked = self->ctx_->Hijacked();
      if (hijacked) {
        self->srv_->HandlerDone();
        self->Log();
        return;
      }
      asio::post(self->stream_.get_executor(), [self] {
        self->srv_->HandlerDone();
        self->AfterHandler();
      });
    });
    if (!posted) {
      srv_->HandlerDone();
      RefuseWithoutThread();
    }
  }

  // No handler thread is free for the request and none could start for it
  // (the process's limit on tasks reached): 503, and the connection
  // closes. The pool tries to start its threads again with the next
  // request, and once a second.
  void RefuseWithoutThread() {
    if (handler_timer_) handler_timer_->cancel();
    beast::error_code ec;
    stream_.socket().cancel(ec);  // the watch for the client's end
    Refuse(503, "no thread is free to handle the request");
  }

  // Runs the request through the router; nothing escapes.
  void RunHandler() {
    try {
      srv_->router_->Dispatch(*ctx_, std::move(match_));
    } catch (const std::exception& e) {
      logger::Error(srv_->options_.Tag, "Panic recovered: {}", e.what());
      if (!ctx_->Streaming() && !ctx_->Hijacked()) ctx_->Data(500, "text/plain", "");
    } catch (...) {
      logger::Error(srv_->options_.Tag, "Panic recovered: {}", "unknown failure");
      if (!ctx_->Streaming() && !ctx_->Hijacked()) ctx_->Data(500, "text/plain", "");
    }
  }

  // While the handler runs: a read that reports the client's end cancels
  // the request's context.
  void WatchClient() {
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;  // cancelled when the handler ended
      char byte;
      const ssize_t n = ::recv(self->stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        self->client_gone_ = true;
        if (self->cancel_request_) self->cancel_request_();
      }
      // Pipelined bytes: left for the next request.
    });
  }

  void AfterHandler() {
    if (handler_timer_) handler_timer_->cancel();
    // Not taken over (a handler taking it over never comes here).
    if (route_ == RouteKind::kUpgrade) slot_->GiveUpgradeBack();
    // A spooled body goes before the answer does: a client that has its
    // answer finds nothing of its request left behind.
    ctx_->ReleaseBodyFile();
    if (CurrentPhase() != Phase::kHandling) {
      // Past its deadline, its client answered already, or its stream broke
      // off (only routes without a handler deadline stream): the
      // connection is closing or closed, the answer goes nowhere.
      const bool late = LimitOf(Phase::kHandling, route_) == Limit::kHandler;
      return LogStatus(late ? 503 : ctx_->StatusCode());
    }
    if (ctx_->Authenticated()) MarkTrusted();
    beast::error_code ec;
    stream_.socket().cancel(ec);
    // A client that went away (or half-closed) still gets its answer, but
    // the connection ends with it.
    if (client_gone_) keep_alive_ = false;
    if (!Enter(Phase::kWriting)) return Shutdown();
    if (ctx_->Streaming()) {
      static const std::string kLastChunk = "0\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kLastChunk), [self = shared_from_this()](beast::error_code ec2, size_t) {
        self->Log();
        if (ec2 || !self->keep_alive_) return self->Shutdown();
        self->Next();
      });
      return;
    }
    if (srv_->stopping_) keep_alive_ = false;
    FormatAnswer();
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(out_head_), asio::buffer(out_body_)};
    asio::async_write(stream_, buffers, [self = shared_from_this()](beast::error_code ec2, size_t) {
      self->Log();
      if (ec2 || !self->keep_alive_) return self->Shutdown();
      self->Next();
    });
  }

  // Formats ctx_'s answer as its head and its body, two buffers for one
  // write: the head in one string (no per-field allocations, no serializer
  // walking a buffer sequence).
  void FormatAnswer() {
    const int status = ctx_->StatusCode();
    const bool head = ctx_->HeadersOnly();
    out_body_.clear();
    const size_t length = ctx_->ResponseBody().size();
    if (!head) out_body_ = std::move(ctx_->MutableResponseBody());
    const bool no_body = status == 204 || status == 304 || (status >= 100 && status < 200);
    if (no_body) out_body_.clear();
    // Content-Length as the answer needs it: none for the statuses without a
    // body, the handler's own for a HEAD answer that set one.
    std::optional<size_t> content_length;
    if (!no_body && !(head && ctx_->ResponseHeader("Content-Length")))
      content_length = head ? length : out_body_.size();
    out_head_.clear();
    const auto reason = http::obsolete_reason(static_cast<http::status>(status));
    fmt::format_to(std::back_inserter(out_head_), "HTTP/1.1 {} {}\r\n", status,
                   std::string_view(reason.data(), reason.size()));
    for (const auto& [k, v] : ctx_->ResponseHeaders()) {
      if (content_length && beast::iequals(k, "Content-Length")) continue;
      if (!SafeHeaderField(k, v)) {
        srv_->NoteUnsafeHeader(k);
        continue;
      }
      out_head_.append(k).append(": ").append(v).append("\r\n");
    }
    if (!keep_alive_) out_head_.append("Connection: close\r\n");
    if (content_length) fmt::format_to(std::back_inserter(out_head_), "Content-Length: {}\r\n", *content_length);
    out_head_.append("\r\n");
  }

  void Next() {
    parser_.reset();
    ctx_.reset();
    cancel_request_ = nullptr;
    // Pipelined bytes are the next request's head already.
    if (!Enter(buffer_.size() > 0 ? Phase::kHead : Phase::kIdle)) return Shutdown();
    ReadRequest();
  }

  void Log() {
    if (ctx_) LogStatus(ctx_->Hijacked() ? 101 : ctx_->StatusCode());
  }
  void LogStatus(int status) {
    if (!srv_->options_.AccessLog || !ctx_) return;
    // An answered request is a debug line: at the usual level only the
    // failures are written.
    if (status < 400 && !logger::Enabled(logger::Level::kDebug)) return;
    // Refused: a client failure (or the server full) for a request that
    // passed no bearer check.
    const bool refused = !ctx_->Authenticated() && ((status >= 400 && status < 500) || status == 503);
    srv_->LogAccess(status, Clock::now() - started_at_, ip_, ctx_->Method(), ctx_->RawPath(), refused);
  }

  void Shutdown() {
    if (cancel_request_) cancel_request_();
    if (handler_timer_) handler_timer_->cancel();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  // After the last answer: stops sending and reads and drops what the
  // client may still be sending, until it closes, kMaxLinger bytes came or
  // the closing deadline passes, so that closing does not reset the
  // connection before the client read the answer.
  void Linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    Drain(0);
  }
  void Drain(size_t total) {
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(64 * 1024),
                            [self = shared_from_this(), total](beast::error_code ec, size_t n) {
                              if (ec || total + n > kMaxLinger) return self->Shutdown();
                              self->Drain(total + n);
                            });
  }

  std::shared_ptr<Server::Impl> srv_;
  beast::tcp_stream stream_;
  // Held while a handler takes the socket over (on its own thread) and while
  // the server's stop closes it (on the network thread): it guards that
  // hand-over of stream_, not a member.
  Mutex upgrade_mu_;
  std::string ip_;
  std::shared_ptr<ConnSlot> slot_;
  const Clock::time_point accepted_at_;
  // The phase and the bearer check's mark (Pack), read by the server from
  // other threads.
  std::atomic<uint8_t> state_{Pack(Phase::kHead, false)};
  // When the phase began (its deadline counts from there), and the kind of
  // route the current request named.
  Clock::time_point since_;
  RouteKind route_ = RouteKind::kOrdinary;
  // Answers in the handler's place once its deadline passes (made with the
  // first request that has one).
  std::optional<asio::steady_timer> handler_timer_;
  // What was read and not yet parsed: a request's head, the part of a body
  // the parser waits on (a chunk-size line, a trailer) and what follows.
  // Each is bounded, and so is the buffer (MaxBuffered).
  beast::flat_buffer buffer_;
  FoldWatch fold_;
  std::optional<ChunkFraming> chunks_;
  // Set by the parser when a put() took a chunk-size line.
  struct ChunkSeen {
    bool seen = false;
    std::uint64_t size = 0;
    void operator()(std::uint64_t chunk, beast::string_view, beast::error_code&) {
      seen = true;
      size = chunk;
    }
  } chunk_seen_;
  std::optional<http::request_parser<http::string_body>> parser_;
  // The current request's head: its fields and whether it keeps the
  // connection, taken before any trailer is read.
  std::vector<std::pair<std::string, std::string>> head_fields_;
  bool head_keep_alive_ = false;
  // A spooled body's parser and file (routes with SpoolBody).
  std::optional<http::request_parser<http::file_body>> file_parser_;
  std::shared_ptr<SpooledBody> spool_;
  // The answer being written.
  std::string out_head_;
  std::string out_body_;
  std::shared_ptr<Context> ctx_;
  Match match_;
  CancelFunc cancel_request_;
  Clock::time_point started_at_;
  // How many bytes of the body came so far (they move its deadline on).
  size_t body_received_ = 0;
  bool keep_alive_ = true;
  std::atomic<bool> client_gone_{false};
};

Server::Impl::~Impl() {
  // A handler thread lets go of its connection after the task that ran it
  // (and a taken-over one only then): when the server was stopped and
  // destroyed meanwhile, that thread holds its last reference and ends up
  // here. A pool waits for all its threads when destroyed, which one of
  // them cannot do for itself: the shared pool destroys both instead.
  if (pool_->OnPoolThread() || long_pool_->OnPoolThread()) {
    WorkerPool::Shared().Post([pools = std::array{std::move(pool_), std::move(long_pool_)}] {});
  }
}

void Server::Impl::Track(const std::shared_ptr<Conn>& c) {
  MutexLock lock(mu_);
  conns_.emplace(c.get(), c);
}

void Server::Impl::Untrack(Conn* c) {
  MutexLock lock(mu_);
  conns_.erase(c);
  cv_.notify_all();
}

Status Server::Impl::Start() {
  if (started_.exchange(true)) return Unexpected(Error("server already started"));
  std::optional<Error> last;
  for (const auto& candidate : options_.Listen) {
    std::string host;
    int port = 0;
    if (!SplitHostPort(candidate, host, port)) {
      last = Errorf("listen {}: want host:port", candidate);
      logger::Warning(options_.Tag, "Failed to bind {}: {}", candidate, last->Message());
      continue;
    }
    beast::error_code ec;
    auto ip = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
    if (ec) {
      // A host name: resolve it once.
      tcp::resolver resolver(ioc_);
      auto results = resolver.resolve(host, std::to_string(port), ec);
      if (!ec && !results.empty()) ip = results.begin()->endpoint().address();
    }
    if (ec) {
      last = Errorf("listen tcp {}: {}", candidate, ec.message());
      logger::Warning(options_.Tag, "Failed to bind {}: {}", candidate, ec.message());
      continue;
    }
    tcp::endpoint ep(ip, static_cast<unsigned short>(port));
    tcp::acceptor acceptor(ioc_);
    ec = OpenCloexec(acceptor, ep.protocol());
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last = Errorf("listen tcp {}: {}", candidate, ec.message());
      logger::Warning(options_.Tag, "Failed to bind {}: {}", candidate, ec.message());
      continue;
    }
    acceptor_ = std::move(acceptor);
    port_ = acceptor_.local_endpoint().port();
    bound_ = candidate;
    break;
  }
  if (!acceptor_.is_open()) {
    started_ = false;
    return Unexpected(last.value_or(Error("unknown bind error")));
  }
  for (const auto& loop : loops_) work_.emplace_back(loop->get_executor());
  for (size_t i = 0; i < loops_.size(); ++i) {
    auto thread = StartThread(fmt::format("api-net-{}", i), [self = shared_from_this(), &loop = *loops_[i]] {
      for (;;) {
        try {
          loop.run();
          return;
        } catch (const std::exception& e) {
          logger::Error(self->options_.Tag, "network thread failure: {}", e.what());
        }
      }
    });
    if (thread) {
      threads_.push_back(std::move(*thread));
      continue;
    }
    if (i == 0) {
      // Nothing runs the acceptor's loop: no server.
      work_.clear();
      beast::error_code ec;
      acceptor_.close(ec);
      started_ = false;
      return Unexpected(Wrap(thread.error(), "start the network threads"));
    }
    // Serve on the loops that have their thread; no connection went to the
    // others yet.
    logger::Warning(options_.Tag, "serving on {} of {} network threads: {}", i, loops_.size(),
                    thread.error().Message());
    while (work_.size() > i) work_.pop_back();
    loops_.resize(i);
    break;
  }
  Accept();
  return Ok();
}

void Server::Impl::LogAccess(int status, std::chrono::steady_clock::duration took, const std::string& ip,
                             const std::string& method, const std::string& path, bool refused) {
  std::string held_back;
  if (refused) {
    const auto v = access_refusals_.Note(std::to_string(status), ip);
    if (!v.emit) return;
    held_back = RepeatLimiter::Suffix(v, access_refusals_.Period());
  }
  const std::time_t second = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const double ms = std::chrono::duration<double, std::milli>(took).count();
  bool full;
  {
    MutexLock lock(access_mu_);
    if (second != access_second_) {
      access_second_ = second;
      access_stamp_ = fmt::format("{:%Y/%m/%d - %H:%M:%S}", fmt::localtime(second));
    }
    // The path only: query strings are not logged.
    fmt::format_to(std::back_inserter(access_pending_), "[API] {} | {:3d} | {:>10.3f}ms | {:>15} | {:<7} \"{}\"{}\n",
                   access_stamp_, status, ms, ip, method, path, held_back);
    // While stopping, the loops that run the timer may be gone already.
    full = access_pending_.size() >= kAccessLogBatch || stopping_;
    if (!full && !access_armed_) {
      access_armed_ = true;
      access_timer_.expires_after(kAccessLogDelay);
      access_timer_.async_wait([weak = weak_from_this()](beast::error_code) {
        if (auto self = weak.lock()) self->FlushAccessLog();
      });
    }
  }
  if (full) FlushAccessLog();
}

void Server::Impl::FlushAccessLog() {
  MutexLock write_lock(access_write_mu_);
  {
    // The two batches trade places, so neither grows from nothing again.
    MutexLock lock(access_mu_);
    access_writing_.swap(access_pending_);
    access_armed_ = false;
  }
  if (access_writing_.empty()) return;
  std::fwrite(access_writing_.data(), 1, access_writing_.size(), stdout);
  std::fflush(stdout);
  access_writing_.clear();
}

void Server::Impl::Accept() {
  auto accepted = [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
    if (self->stopping_) return;
    if (!ec) {
      self->accept_backoff_ = std::chrono::milliseconds(0);
      beast::error_code ep_ec;
      const auto remote = s.remote_endpoint(ep_ec);
      std::string ip = ep_ec ? std::string() : remote.address().to_string();
      if (ip.starts_with("::ffff:")) ip = ip.substr(7);
      auto slot = std::make_shared<ConnSlot>(self->counters_, ip);
      const size_t open = self->counters_->open;
      auto conn = std::make_shared<Conn>(self, std::move(s), std::move(ip), std::move(slot));
      // Room is made before the new connection is tracked, so that it is
      // never the one chosen.
      const bool room = open <= self->max_connections_ || self->EvictIdle();
      self->Track(conn);
      if (room) {
        conn->Start();
      } else {
        self->NoteRefusedFull(conn->IP());
        conn->RefuseFull();
      }
    } else if (OutOfDescriptors(ec)) {
      // The pending connection stays in the listen queue, and the acceptor
      // would report the same failure at once: wait instead of spinning.
      return self->PauseAccepting(ec);
    }
    if (self->acceptor_.is_open()) self->Accept();
  };
  AsyncAcceptCloexec(acceptor_, NextLoop().get_executor(), std::move(accepted));
}

void Server::Impl::PauseAccepting(const beast::error_code& ec) {
  accept_backoff_ =
      accept_backoff_.count() == 0 ? kFirstAcceptBackoff : std::min(accept_backoff_ * 2, kMaxAcceptBackoff);
  const bool evicted = EvictIdle();
  if (auto v = warnings_.Note("accept:" + ec.message()); v.emit) {
    logger::Warning(options_.Tag, "accept failed: {}: {} open connections, {}pausing new ones{}", ec.message(),
                    counters_->open.load(), evicted ? "closed the oldest idle one, " : "",
                    RepeatLimiter::Suffix(v.held_back, warnings_.Period()));
  }
  accept_timer_.expires_after(accept_backoff_);
  accept_timer_.async_wait([self = shared_from_this()](beast::error_code wait_ec) {
    if (wait_ec || self->stopping_ || !self->acceptor_.is_open()) return;
    self->Accept();
  });
}

bool Server::Impl::EvictIdle() {
  // Held past the lock: dropping the last reference to a connection
  // untracks it, which takes the lock.
  std::shared_ptr<Conn> chosen;
  bool claimed = false;
  {
    MutexLock lock(mu_);
    // The oldest one may move on (its head or its body came) before it is
    // claimed: then the next oldest, a few times at most. A tracked
    // connection's members stay readable under the lock.
    for (int attempt = 0; attempt < 4 && !claimed; ++attempt) {
      Conn* oldest = nullptr;
      const std::weak_ptr<Conn>* handle = nullptr;
      for (const auto& [raw, weak] : conns_) {
        if (!raw->Evictable() || weak.expired() || (oldest && raw->AcceptedAt() >= oldest->AcceptedAt())) continue;
        oldest = raw;
        handle = &weak;
      }
      if (!oldest) break;
      claimed = oldest->TryEvict();
      if (claimed) chosen = handle->lock();
    }
  }
  if (!claimed) return false;
  // Gone meanwhile: the room is made all the same.
  if (!chosen) return true;
  if (auto v = warnings_.Note("evict"); v.emit) {
    logger::Warning(options_.Tag, "connection limit ({}) reached: closing the oldest idle connection, from {}{}",
                    max_connections_, chosen->IP(), RepeatLimiter::Suffix(v.held_back, warnings_.Period()));
  }
  chosen->Close();
  return true;
}

void Server::Impl::NoteRefusedFull(const std::string& ip) {
  if (auto v = warnings_.Note("full", ip); v.emit) {
    logger::Warning(options_.Tag,
                    "connection limit ({}) reached: refusing a connection from {}, every open one is busy or "
                    "signed in{}",
                    max_connections_, ip, RepeatLimiter::Suffix(v, warnings_.Period()));
  }
}

void Server::Impl::NoteUnsafeHeader(std::string_view name) {
  if (auto v = warnings_.Note("unsafe header"); v.emit) {
    logger::Warning(options_.Tag, "answer header {} left out: its name or value would break the answer's head{}",
                    GoQuote(name.substr(0, 64)), RepeatLimiter::Suffix(v, warnings_.Period()));
  }
}

void Server::Impl::Stop() {
  if (!started_ || stopping_.exchange(true)) return;
  asio::post(ioc_, [self = shared_from_this()] {
    beast::error_code ec;
    self->acceptor_.close(ec);
    self->accept_timer_.cancel();
  });
  cancel_();
  std::vector<std::shared_ptr<Conn>> live;
  {
    MutexLock lock(mu_);
    for (auto& [raw, weak] : conns_) {
      if (auto c = weak.lock()) live.push_back(std::move(c));
    }
  }
  for (auto& c : live) c->Close();
  live.clear();
  bool drained;
  {
    MutexLock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!conns_.empty() || in_flight_ != 0) {
      if (cv_.wait_until(lock.Native(), deadline) == std::cv_status::timeout) break;
    }
    drained = conns_.empty() && in_flight_ == 0;
  }
  // Drained: the loops run out of work and return by themselves, so no
  // completion is left queued. Otherwise a handler ignores its cancelled
  // context; stop the loops and leave its connection to it.
  work_.clear();
  if (!drained) {
    MutexLock lock(mu_);
    logger::Warning(options_.Tag, "stopping with {} connections and {} handlers still open", conns_.size(),
                    in_flight_.load());
    for (const auto& loop : loops_) loop->stop();
  }
  for (auto& t : threads_) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
  threads_.clear();
  FlushAccessLog();
}

Server::Server(std::shared_ptr<const Router> router, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(router), std::move(options))) {}

// NOLINTNEXTLINE(bugprone-exception-escape): a join or post throws only on a broken invariant; terminating is right
Server::~Server() { Stop(); }

Status Server::Start() { return impl_->Start(); }
void Server::Stop() { impl_->Stop(); }
int Server::Port() const { return impl_->port_; }
std::string Server::BoundAddress() const { return impl_->bound_; }
size_t Server::Connections() const { return impl_->counters_->open; }
size_t Server::MaxConnections() const { return impl_->max_connections_; }

}  // namespace brisol::api
