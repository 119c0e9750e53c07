/*
 * Pushes JSON notices to web pages over WebSockets, with one thread running an io_context that
 * does the connection work. Public calls arrive on other threads, check running_ under mu_ and
 * post their work to that thread, which alone touches conns_ and the Conn objects. An upgraded
 * socket goes through HandleUpgrade and Accept, after which a read loop, a ping timer and a pong
 * deadline run side by side until Close. Notices go from Broadcast or NotifySync through Deliver
 * into each page's queue, and Pump writes them out one operation at a time. Stop closes the
 * sockets, lets the io_context run dry and joins the thread, and Start can then run it again.
 */
#include "services/sockets/ws_hub.h"

#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/thread_annotations.h"
#include "base/thread_start.h"
#include "logger/logger.h"
#include "notifications/change_notifier.h"
#include "services/sockets/notice_coalescer.h"
#include "services/sockets/ws_upgrade.h"

namespace brisol::services {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::string_view kTag = "ws_hub";

// The authority ("host:port") of an Origin value such as
// "http://127.0.0.1:8080"; empty when it has none.
std::string OriginAuthority(std::string_view origin) {
  const size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = origin.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  return std::string(rest);
}

bool SameOrigin(const http::request<http::string_body>& req) {
  auto origin = req.find(http::field::origin);
  if (origin == req.end()) return true;
  const std::string authority = OriginAuthority(origin->value());
  const std::string_view host = req[http::field::host];
  return !authority.empty() && EqualFold(authority, host);
}

// A plain answer on a connection that is not upgraded; the connection is
// closed afterwards.
void Refuse(tcp::socket& socket, const http::request<http::string_body>& req, http::status status) {
  // Writes synchronously on the caller's thread, which is why HandleUpgrade releases mu_ before
  // calling it. Errors are ignored because the socket is closed whatever the write did.
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(http::obsolete_reason(status)) + "\n";
  res.keep_alive(false);
  res.prepare_payload();
  boost::system::error_code ec;
  http::write(socket, res, ec);
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

}  // namespace

// One page's connection; touched only on the hub's thread.
struct Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(tcp::socket s)
      : ws(std::move(s)),
        read_deadline(ws.get_executor()),
        ping_timer(ws.get_executor()),
        write_deadline(ws.get_executor()) {}

  // Must stay declared before the timers: members are initialised in declaration order, and the
  // timers take their executor from this stream.
  websocket::stream<tcp::socket> ws;
  std::shared_ptr<void> hold;  // the HTTP server's count of this socket
  asio::steady_timer read_deadline;
  asio::steady_timer ping_timer;
  asio::steady_timer write_deadline;
  beast::flat_buffer read_buffer;
  std::deque<std::string> send;
  // async_write only refers to this buffer, so it must not change until the write completes. New
  // notices therefore collect in `send` meanwhile.
  std::string frame;         // the text being written
  bool send_closed = false;  // no more notices: write what is queued, then a close frame
  // True while a ping, a text frame or a close is in progress. The three share this flag and
  // write_deadline, so only one may run at a time.
  bool writing = false;
  bool ping_due = false;
  // Set once the handshake has succeeded; while set, the page is counted in clients_ and may
  // receive notices.
  bool registered = false;
  // Set by CloseSocket and never cleared. Handlers that were already queued at that moment check
  // it before acting.
  bool closed = false;
};

// Posted work and pending operations hold a shared_ptr to this object, so it has to be created
// through make_shared.
class WSHub::Impl : public std::enable_shared_from_this<WSHub::Impl> {
 public:
  explicit Impl(WSHubOptions options)
      : options_(options), sync_(std::chrono::duration_cast<NoticeCoalescer::Clock::duration>(options.SyncWindow)) {}

  Status Start() {
    MutexLock lock(mu_);
    if (running_) return Ok();
    // An io_context whose run() has returned for lack of work stays stopped, so without restart()
    // the new thread would leave run() at once after an earlier Stop.
    ioc_.restart();
    // Keeps run() from returning while no page is connected and no timer is pending.
    work_.emplace(ioc_.get_executor());
    auto thread = StartThread("ws_hub", [this] { ioc_.run(); });
    if (!thread) {
      // running_ is still false here, so a later Start can try again.
      work_.reset();
      return Unexpected(Wrap(thread.error(), "start the push hub"));
    }
    thread_ = std::move(*thread);
    running_ = true;
    logger::Info(kTag, "WSHub started");
    return Ok();
  }

  Status Stop() {
    std::thread thread;
    {
      MutexLock lock(mu_);
      if (!running_) return Ok();
      running_ = false;
      // Every connection closes without a close frame; their pending
      // operations end, and the thread with them.
      sync_.Cancel();
      // HandleUpgrade tests running_ and posts Accept under the same lock, so no connection can be
      // posted after this cleanup. The set is moved out and CloseSocket is used instead of Close,
      // which would erase from conns_ and lower clients_ again. Handlers that end later find
      // `closed` set, and their Close does nothing.
      asio::post(ioc_, [self = shared_from_this()] {
        self->sync_timer_.cancel();
        auto all = std::move(self->conns_);
        self->conns_.clear();
        self->clients_ = 0;
        for (auto& c : all) self->CloseSocket(*c);
      });
      work_.reset();
      thread = std::move(thread_);
    }
    // Joined without mu_ because handlers still queued on the hub's thread take that lock; holding
    // it here would deadlock.
    if (thread.joinable()) thread.join();
    logger::Info(kTag, "WSHub stopped");
    return Ok();
  }

  void Broadcast(std::string_view action, const nlohmann::json* data) {
    std::string encoded = Encode(action, data);
    if (encoded.empty()) return;
    MutexLock lock(mu_);
    if (!running_) {
      logger::Debug(kTag, "Broadcast {} dropped: the hub is stopped", action);
      return;
    }
    // Counts posts whose handler has not started yet. With BroadcastQueue at 2 and the hub's
    // thread busy, a third call is dropped with a warning rather than waiting.
    if (pending_ >= options_.BroadcastQueue) {
      logger::Warning(kTag, "Broadcast channel is full");
      return;
    }
    pending_++;
    asio::post(ioc_, [self = shared_from_this(), encoded = std::move(encoded)] {
      {
        MutexLock self_lock(self->mu_);
        self->pending_--;
      }
      self->Deliver(encoded);
    });
  }

  void NotifySync() {
    MutexLock lock(mu_);
    if (!running_) return;
    // Only a request that gets a due time back arms the timer. The arming is posted because
    // sync_timer_ belongs to the hub's thread.
    auto at = sync_.Request(NoticeCoalescer::Clock::now());
    if (!at) return;  // folded into the notice already due
    asio::post(ioc_, [self = shared_from_this(), at = *at] {
      self->sync_timer_.expires_at(at);
      self->sync_timer_.async_wait([self](beast::error_code ec) {
        if (ec) return;
        {
          MutexLock l(self->mu_);
          if (!self->running_) return;
          // sync_ is shared with the calling threads, so it is updated under mu_; the lock is
          // dropped before Deliver.
          self->sync_.Sent(NoticeCoalescer::Clock::now());
        }
        self->Deliver(Encode(kBroadcastSync, nullptr));
      });
    });
  }

  // mu_ stays held from the running_ test to the final post, so Stop cannot slip in between. The
  // refusals answer 503, 400 or 403; the failures after them are only logged.
  void HandleUpgrade(UpgradeRequest&& up) {
    MutexLock lock(mu_);
    if (!running_) {
      lock.Unlock();
      logger::Error(kTag, "Failed to upgrade WebSocket connection: {}", "the hub is stopped");
      Refuse(up.socket, up.request, http::status::service_unavailable);
      return;
    }
    if (!websocket::is_upgrade(up.request)) {
      lock.Unlock();
      logger::Error(kTag, "Failed to upgrade WebSocket connection: {}", "not a websocket handshake");
      Refuse(up.socket, up.request, http::status::bad_request);
      return;
    }
    if (!SameOrigin(up.request)) {
      lock.Unlock();
      logger::Error(kTag, "Failed to upgrade WebSocket connection: {}", "request origin not allowed");
      Refuse(up.socket, up.request, http::status::forbidden);
      return;
    }
    // The connection moves to the hub's thread.
    boost::system::error_code ec;
    // assign() below needs the protocol, and it must be read before release() takes the descriptor
    // out of the socket.
    const auto protocol = up.socket.local_endpoint(ec).protocol();
    if (ec) {
      lock.Unlock();
      logger::Error(kTag, "Failed to upgrade WebSocket connection: {}", ec.message());
      return;
    }
    // An asio socket stays bound to its io_context, so the descriptor is taken out of the server's
    // socket and assigned to a new one on ioc_. Between the two steps nothing owns it, hence the
    // explicit close when assign fails.
    const int fd = up.socket.release(ec);
    if (ec) {
      lock.Unlock();
      logger::Error(kTag, "Failed to upgrade WebSocket connection: {}", ec.message());
      return;
    }
    tcp::socket socket(ioc_);
    socket.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      lock.Unlock();
      logger::Error(kTag, "Failed to upgrade WebSocket connection: {}", ec.message());
      return;
    }
    auto conn = std::make_shared<Conn>(std::move(socket));
    conn->hold = std::move(up.hold);
    asio::post(ioc_,
               [self = shared_from_this(), conn, req = std::move(up.request)]() mutable { self->Accept(conn, req); });
  }

  size_t ClientCount() const { return clients_.load(); }

 private:
  // {"action":...,"data":...}; empty (logged) when it cannot be encoded.
  static std::string Encode(std::string_view action, const nlohmann::json* data) {
    try {
      nlohmann::ordered_json msg;
      msg["action"] = action;
      // A null value is treated like no data: the "data" key is left out.
      if (data != nullptr && !data->is_null()) msg["data"] = *data;
      return msg.dump();
    } catch (const std::exception& e) {
      logger::Error(kTag, "Failed to marshal broadcast message: {}", e.what());
      return "";
    }
  }

  void Accept(const std::shared_ptr<Conn>& conn, const http::request<http::string_body>& req) {
    // Inserted before the handshake so that Stop also closes connections still in the middle of
    // it.
    conns_.insert(conn);
    conn->ws.read_message_max(options_.MaxMessageSize);
    // WriteWait bounds the handshake. Beast's own idle timeout and pings are off because
    // read_deadline and ping_timer do that work.
    conn->ws.set_option(websocket::stream_base::timeout{
        .handshake_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.WriteWait),
        .idle_timeout = websocket::stream_base::none(),
        .keep_alive_pings = false});
    auto self = shared_from_this();
    // The callback is stored inside the connection's own stream, so a strong pointer would keep
    // the connection alive for good.
    std::weak_ptr<Conn> weak = conn;
    conn->ws.control_callback([self, weak](websocket::frame_type kind, beast::string_view) {
      auto c = weak.lock();
      if (c && kind == websocket::frame_type::pong) self->ArmReadDeadline(c);
    });
    conn->ws.async_accept(req, [self, conn](beast::error_code ec) {
      // Stop may have closed the connection after the handshake finished but before this handler
      // ran; it must not be counted then.
      if (ec || conn->closed) {
        if (ec) logger::Error(kTag, "Failed to upgrade WebSocket connection: {}", ec.message());
        self->Close(conn);
        return;
      }
      conn->registered = true;
      const size_t n = ++self->clients_;
      logger::Info(kTag, "Client connected. Total clients: {}", n);
      // PongWait has to exceed PingPeriod, or the deadline passes before the first pong can renew
      // it. With 60 s and 50 s, for example, a page has about 10 s to answer the first ping.
      self->ArmReadDeadline(conn);
      self->ArmPing(conn);
      self->Read(conn);
    });
  }

  // Keeps one read pending at all times, even though the data is discarded: Beast handles pongs
  // and close frames only while a read is running. A message above MaxMessageSize fails the read
  // and so closes the page.
  void Read(const std::shared_ptr<Conn>& conn) {
    auto self = shared_from_this();
    conn->ws.async_read(conn->read_buffer, [self, conn](beast::error_code ec, size_t) {
      if (!ec) {
        conn->read_buffer.consume(conn->read_buffer.size());  // what a page says is not used
        self->Read(conn);
        return;
      }
      if (ec == websocket::error::closed && !conn->closed) {
        // A page that closes (a tab closed, a reload) is no fault; only a
        // close that names a problem is worth a warning.
        const auto code = conn->ws.reason().code;
        const std::string reason(conn->ws.reason().reason.data(), conn->ws.reason().reason.size());
        if (code == websocket::close_code::none || code == websocket::close_code::normal ||
            code == websocket::close_code::going_away || code == websocket::close_code::abnormal) {
          logger::Debug(kTag, "Client closed the connection (close {})", static_cast<int>(code));
        } else {
          logger::Warning(kTag, "WebSocket error: websocket: close {} {}", static_cast<int>(code), reason);
        }
      }
      self->Close(conn);
    });
  }

  // Runs `fire` on the hub's thread when `timer` expires `d` from now,
  // unless it is armed again or cancelled first.
  template <typename Fire>
  void Arm(asio::steady_timer& timer, std::chrono::nanoseconds d, const std::shared_ptr<Conn>& conn, Fire fire) {
    if (conn->closed) return;
    // Setting a new expiry cancels the earlier wait, whose handler then gets an error and returns.
    // A wait that had already expired cannot be cancelled, which is why the handler also checks
    // `closed`.
    timer.expires_after(d);
    std::weak_ptr<Conn> weak = conn;
    timer.async_wait([self = shared_from_this(), weak, fire](beast::error_code ec) {
      auto c = weak.lock();
      if (ec || !c || c->closed) return;
      fire(*self, c);
    });
  }

  // Only pongs renew it: a page that stops answering pings is dropped.
  void ArmReadDeadline(const std::shared_ptr<Conn>& conn) {
    Arm(conn->read_deadline, options_.PongWait, conn,
        [](Impl& self, const std::shared_ptr<Conn>& c) { self.Close(c); });
  }

  void ArmPing(const std::shared_ptr<Conn>& conn) {
    Arm(conn->ping_timer, options_.PingPeriod, conn, [](Impl& self, const std::shared_ptr<Conn>& c) {
      // Only marks the ping as due, since a write may be running; in that case the Pump at the end
      // of that write sends it. Several due pings merge into one.
      c->ping_due = true;
      self.Pump(c);
      self.ArmPing(c);
    });
  }

  void Deliver(const std::string& notice) {
    std::vector<std::shared_ptr<Conn>> dropped;
    for (const auto& c : conns_) {
      if (!c->registered || c->closed || c->send_closed) continue;
      // The queue fills only while a write is running. With SendQueue at 3, a fourth notice finds
      // three waiting and marks the page: the three still go out, the fourth does not, and a close
      // frame follows.
      if (c->send.size() >= options_.SendQueue) {
        // A slow page loses its connection instead of slowing the others.
        c->send_closed = true;
        dropped.push_back(c);
        continue;
      }
      c->send.push_back(notice);
      // Pump must not close a connection synchronously, because Close erases from the set being
      // iterated here. Its asynchronous operations complete in later handlers.
      Pump(c);
    }
    for (const auto& c : dropped) {
      // Lowers the count at once, though the socket stays open until the close finishes or times
      // out.
      Unregister(c);
      Pump(c);
    }
  }

  // Starts the next write when none runs: a due ping, else every queued
  // notice in one text frame separated by "\n", else the close frame of a
  // page that was dropped.
  void Pump(const std::shared_ptr<Conn>& conn) {
    if (conn->writing || conn->closed) return;
    auto self = shared_from_this();
    // Each completed write calls Pump again, so the queue drains without any other trigger.
    auto done = [self, conn](beast::error_code ec, auto&&...) {
      conn->writing = false;
      conn->write_deadline.cancel();
      if (ec) {
        self->Close(conn);
        return;
      }
      self->Pump(conn);
    };
    if (conn->ping_due) {
      conn->ping_due = false;
      StartWrite(conn);
      conn->ws.async_ping({}, done);
      return;
    }
    if (!conn->send.empty()) {
      conn->frame.clear();
      // Queued "a" and "b" become "a\nb", so the page has to split each frame at newlines. That is
      // unambiguous because dump() without indentation escapes newlines inside strings.
      for (const auto& n : conn->send) {
        if (!conn->frame.empty()) conn->frame.push_back('\n');
        conn->frame += n;
      }
      conn->send.clear();
      StartWrite(conn);
      conn->ws.text(true);
      conn->ws.async_write(asio::buffer(conn->frame), done);
      return;
    }
    if (conn->send_closed) {
      StartWrite(conn);
      // `writing` stays set until the close completes, so nothing is sent after the close frame.
      // Whatever the result, the socket is then closed.
      conn->ws.async_close(websocket::close_reason{}, [self, conn](beast::error_code) {
        conn->writing = false;
        self->Close(conn);
      });
    }
  }

  // Must run before each asynchronous write starts. If a page does not take the data within
  // WriteWait, the deadline closes the socket and the pending operation ends with an error.
  void StartWrite(const std::shared_ptr<Conn>& conn) {
    conn->writing = true;
    Arm(conn->write_deadline, options_.WriteWait, conn,
        [](Impl& self, const std::shared_ptr<Conn>& c) { self.Close(c); });
  }

  void Unregister(const std::shared_ptr<Conn>& conn) {
    // A page dropped by Deliver comes here a second time through Close; the flag keeps it from
    // being counted down twice.
    if (!conn->registered) return;
    conn->registered = false;
    const size_t n = --clients_;
    logger::Info(kTag, "Client disconnected. Total clients: {}", n);
  }

  // A closed page leaves the set at once.
  void Close(const std::shared_ptr<Conn>& conn) {
    if (conn->closed) return;
    Unregister(conn);
    CloseSocket(*conn);
    conns_.erase(conn);
  }

  // Closes the TCP socket directly, without a close frame. Pending operations then complete with
  // errors, and their handlers hold the last references to the connection. The server's count is
  // released after the socket is closed.
  void CloseSocket(Conn& conn) {
    conn.closed = true;
    conn.read_deadline.cancel();
    conn.ping_timer.cancel();
    conn.write_deadline.cancel();
    boost::system::error_code ec;
    beast::get_lowest_layer(conn.ws).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(conn.ws).close(ec);
    conn.hold.reset();
  }

  const WSHubOptions options_;
  // Declared before the work guard, the timer and the connections, so it is destroyed after them.
  // The hint of 1 tells asio that a single thread runs it.
  asio::io_context ioc_{1};

  Mutex mu_;
  bool running_ GUARDED_BY(mu_) = false;
  size_t pending_ GUARDED_BY(mu_) = 0;  // broadcasts posted, not yet delivered
  NoticeCoalescer sync_ GUARDED_BY(mu_);
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_ GUARDED_BY(mu_);
  std::thread thread_ GUARDED_BY(mu_);

  // The hub's thread only.
  asio::steady_timer sync_timer_{ioc_};
  std::set<std::shared_ptr<Conn>> conns_;
  // Changed on the hub's thread but atomic, because ClientCount reads it from other threads
  // without a lock.
  std::atomic<size_t> clients_{0};
};

WSHub::WSHub(WSHubOptions options) : impl_(std::make_shared<Impl>(options)) {}
// NOLINTNEXTLINE(bugprone-exception-escape): a join or post throws only on a broken invariant; terminating is right
WSHub::~WSHub() { impl_->Stop(); }
Status WSHub::Start() { return impl_->Start(); }
Status WSHub::Stop() { return impl_->Stop(); }
void WSHub::Broadcast(std::string_view action) { impl_->Broadcast(action, nullptr); }
void WSHub::Broadcast(std::string_view action, const nlohmann::json& data) { impl_->Broadcast(action, &data); }
void WSHub::NotifySync() { impl_->NotifySync(); }
void WSHub::HandleUpgrade(UpgradeRequest&& request) { impl_->HandleUpgrade(std::move(request)); }
size_t WSHub::ClientCount() const { return impl_->ClientCount(); }

void NoticeStoreChanges(notifications::ChangeNotifier& notifier, const std::vector<std::string_view>& families,
                        std::string_view origin, const std::shared_ptr<WSHub>& pages) {
  // NotifySync never waits, so the publisher's task tells the pages itself.
  std::weak_ptr<WSHub> weak = pages;
  for (std::string_view family : families) {
    notifier.Watch(family, origin, [weak](const notifications::ChangeEvent&) {
      if (auto hub = weak.lock()) hub->NotifySync();
    });
  }
}

}  // namespace brisol::services
