#include "lib/rtsp/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <deque>
#include <expected>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "base/asio_cloexec.h"
#include "base/sequence_checker.h"
#include "base/thread_annotations.h"
#include "base/url.h"
#include "base/uuid.h"
#include "lib/rtp/base64.h"
#include "lib/rtsp/event_loops.h"
#include "lib/rtsp/frame_thinner.h"
#include "lib/rtsp/transport.h"

namespace brisol::rtsp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using SteadyTime = std::chrono::steady_clock::time_point;

HandlerResult ServerHandler::OnDescribe(const ServerRequestContext&) { return {Response{.status_code = 501}, nullptr}; }
HandlerResult ServerHandler::OnSetup(const ServerRequestContext&) { return {Response{.status_code = 501}, nullptr}; }
Response ServerHandler::OnPlay(const ServerRequestContext&) { return Response{.status_code = 200}; }

namespace {

std::optional<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(address.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  std::string_view p = address.substr(colon + 1);
  unsigned port = 0;
  auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (ec != std::errc() || ptr != p.data() + p.size() || port > 65535) return std::nullopt;
  return std::pair{host, static_cast<uint16_t>(port)};
}

constexpr size_t kMaxReadBuffer = kMaxHeaderSize + kMaxBodySize + 64 * 1024;

struct Session;
class Conn;

// One queued write: an interleaved frame (header + shared packet bytes) or
// an RTSP message.
struct WriteEntry {
  std::array<uint8_t, 4> header{};
  bool framed = false;
  bool response = false;
  std::shared_ptr<const std::vector<uint8_t>> data;
  size_t Size() const { return (framed ? header.size() : 0) + data->size(); }
};

// Most interleaved frames a write takes at once (two pieces each, within
// the kernel's IOV_MAX of 1024).
constexpr size_t kMaxWriteBatch = 256;
// The body a connection may send before it has proven the credentials (or,
// on a server without credentials, before it reads a stream): enough for
// any parameter request.
constexpr size_t kMaxUntrustedBody = 4096;
constexpr size_t kInitialReadBuffer = 4096;
// The longest a queued packet waits for the end of its frame; a stream
// that stops mid-frame has its tail sent by the server's once-a-second
// sweep.
constexpr std::chrono::milliseconds kMaxHold{50};

}  // namespace

// What a playing session needs to receive a stream's packets.
struct StreamReaderInfo {
  std::weak_ptr<Conn> conn;               // TCP
  std::vector<int> channels;              // per media: RTP channel, -1 when not set up
  std::vector<sockaddr_storage> udp_dst;  // per media (UDP)
  std::vector<bool> udp_set;
  bool tcp = true;
  // Set at PLAY: audio packets of a reader without video go out at once;
  // others ride with the next video frame.
  bool plays_video = false;
  // A reader that asked for "sample_fps": the pictures of media
  // `thinned_media` its samples never need are left out.
  std::unique_ptr<FrameThinner> thinner;
  int thinned_media = -1;
};

class ServerStream::Impl : public std::enable_shared_from_this<ServerStream::Impl> {
 public:
  Impl(std::shared_ptr<Server::Impl> srv, Description desc);
  std::shared_ptr<Server::Impl> srv_;
  Description desc_;
  // Per media: where a frame ends, so that each reader gets one write per
  // frame instead of one per packet. Written by the media's writer.
  struct FrameEnd {
    bool video = false;
    std::atomic<uint32_t> last_timestamp{0};
    std::atomic<bool> last_marker{true};
    std::atomic<size_t> unflushed{0};
  };
  std::unique_ptr<FrameEnd[]> frame_ends_;
  int video_media_ = -1;  // the first video media
  size_t flush_every_ = kMaxWriteBatch;
  // Whether the packet lets what a reader has queued go out.
  bool FlushPoint(int media, const rtp::Packet& pkt);
  Mutex mu_;
  std::shared_ptr<const std::vector<std::shared_ptr<StreamReaderInfo>>> readers_ GUARDED_BY(mu_) =
      std::make_shared<std::vector<std::shared_ptr<StreamReaderInfo>>>();
  std::vector<std::weak_ptr<Session>> sessions_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::atomic<uint64_t> dropped_{0};

  int MediaIndex(const Media& m) const {
    for (size_t i = 0; i < desc_.medias.size(); i++) {
      if (desc_.medias[i].get() == &m) return static_cast<int>(i);
    }
    return -1;
  }
  void AddReader(const std::shared_ptr<StreamReaderInfo>& r) {
    MutexLock lock(mu_);
    auto next = std::make_shared<std::vector<std::shared_ptr<StreamReaderInfo>>>(*readers_);
    next->push_back(r);
    readers_ = std::move(next);
  }
  void RemoveReader(const std::shared_ptr<StreamReaderInfo>& r) {
    MutexLock lock(mu_);
    auto next = std::make_shared<std::vector<std::shared_ptr<StreamReaderInfo>>>(*readers_);
    std::erase(*next, r);
    readers_ = std::move(next);
  }
};

namespace {

struct Session {
  std::string id;
  std::weak_ptr<Conn> conn;
  std::shared_ptr<ServerStream::Impl> stream;
  std::shared_ptr<StreamReaderInfo> reader;
  bool playing = false;
  bool any_setup = false;
  SteadyTime last_activity;
  std::string remote_ip;
};

// A request whose address and credentials passed, with the session it names:
// what the step of its method reads.
struct RequestScope {
  const std::shared_ptr<Conn>& conn;
  const Request& req;
  // Not an address for "*".
  const Result<Url>& url;
  std::string path;
  std::string query;
  std::shared_ptr<Session> session;
};

}  // namespace

class Server::Impl : public std::enable_shared_from_this<Server::Impl> {
 public:
  explicit Impl(ServerOptions o) : opts_(std::move(o)) {
    uint8_t b[16];
    SecureRandom(b, sizeof b);
    nonce_ = rtp::HexEncode(b);
  }

  Status Start();
  void Close();
  // Closes the connections and listeners; on the loop.
  void Shutdown();

  void Warn(const Error& e) {
    if (opts_.on_warning) opts_.on_warning(e);
  }

  void CloseSession(const std::shared_ptr<Session>& s, bool close_conn);
  void OnConnClosed(const std::shared_ptr<Conn>& c);
  void HandleRequest(const std::shared_ptr<Conn>& c, const Request& req);
  // The answer to a request, before its CSeq and Server headers.
  Response Answer(const std::shared_ptr<Conn>& c, const Request& req);
  // The 401 of a request without valid credentials on a server that wants
  // them; none (the connection then trusted) otherwise.
  std::optional<Response> CheckCredentials(const std::shared_ptr<Conn>& c, const Request& req);
  std::string SessionHeaderValue(const Session& s) const;
  Response Describe(const RequestScope& rq);
  Response Setup(RequestScope& rq);
  // The first transport of the request's list that this server serves.
  std::optional<Transport> ChooseTransport(const Request& req) const;
  // The request's session, or a new one on the stream; else the status of
  // the refusal.
  std::expected<std::shared_ptr<Session>, int> SessionForSetup(const RequestScope& rq,
                                                               const std::shared_ptr<ServerStream::Impl>& simpl,
                                                               const Transport& chosen, size_t media_count);
  // Points the reader's track at the client; the transport of the answer, or
  // the status of the refusal.
  std::expected<Transport, int> BindTrack(const Conn& c, StreamReaderInfo& reader, size_t track,
                                          const Transport& chosen) const;
  Response Play(const RequestScope& rq);
  Response Pause(const RequestScope& rq);
  void Sweep();
  void DoAccept();
  // Makes room for a new connection: the oldest untrusted one goes; false
  // when every connection is trusted (the new one is refused).
  bool MakeRoom();

  ServerOptions opts_;
  // The loop, or why none runs (Start then fails with it).
  Result<asio::io_context*> loop_ = internal::NextLoop();
  asio::io_context& ioc_ = loop_ ? **loop_ : internal::IdleLoop();
  // The loop's thread: the connections, the sessions and the handler's
  // calls run there alone.
  [[no_unique_address]] SequenceChecker loop_sequence_;
  tcp::acceptor acceptor_{ioc_};
  udp::socket rtp_sock_{ioc_};
  udp::socket rtcp_sock_{ioc_};
  int udp_rtp_port_ = 0;
  int udp_rtcp_port_ = 0;
  // The RTP socket's descriptor for stream writers on other threads; -1
  // once the server closes.
  std::atomic<int> udp_fd_{-1};
  asio::steady_timer sweep_{ioc_};
  // A sweep is armed (the loop's thread alone): only while there is a
  // connection or a session to look at, so that a server nobody uses does
  // not wake every second.
  bool sweeping_ = false;
  std::string address_;
  // The Digest nonce of this server's challenges.
  std::string nonce_;
  std::atomic<bool> closed_{false};
  bool started_ = false;
  std::set<std::shared_ptr<Conn>> conns_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::array<uint8_t, 2048> rtcp_buf_{};
  udp::endpoint rtcp_from_;

  void ReceiveRTCP() {
    rtcp_sock_.async_receive_from(asio::buffer(rtcp_buf_), rtcp_from_,
                                  [this, self = shared_from_this()](boost::system::error_code ec, size_t) {
                                    if (ec) return;
                                    const std::string ip = rtcp_from_.address().to_string();
                                    auto now = std::chrono::steady_clock::now();
                                    for (auto& [id, s] : sessions_) {
                                      if (s->remote_ip == ip) s->last_activity = now;
                                    }
                                    ReceiveRTCP();
                                  });
  }
};

ServerStream::Impl::Impl(std::shared_ptr<Server::Impl> srv, Description desc)
    : srv_(std::move(srv)), desc_(std::move(desc)), frame_ends_(new FrameEnd[desc_.medias.size()]) {
  for (size_t i = 0; i < desc_.medias.size(); i++) {
    frame_ends_[i].video = desc_.medias[i] && desc_.medias[i]->type == "video";
    if (frame_ends_[i].video && video_media_ < 0) video_media_ = static_cast<int>(i);
  }
  flush_every_ = std::clamp<size_t>(srv_->opts_.write_queue_size / 2, 1, kMaxWriteBatch);
}

bool ServerStream::Impl::FlushPoint(int media, const rtp::Packet& pkt) {
  FrameEnd& f = frame_ends_[static_cast<size_t>(media)];
  // An audio frame that comes while a video frame is on its way rides with
  // it; between video frames it goes at once.
  if (!f.video) {
    return video_media_ < 0 ||
           frame_ends_[static_cast<size_t>(video_media_)].last_marker.load(std::memory_order_relaxed);
  }
  // A camera that marks no frame ends: a new timestamp ends the last one.
  const uint32_t last = f.last_timestamp.exchange(pkt.header.timestamp, std::memory_order_relaxed);
  const bool unmarked_end = last != pkt.header.timestamp && !f.last_marker.load(std::memory_order_relaxed);
  f.last_marker.store(pkt.header.marker, std::memory_order_relaxed);
  // A big frame goes out on the way, well before the queues fill.
  if (pkt.header.marker || unmarked_end || f.unflushed.fetch_add(1, std::memory_order_relaxed) + 1 >= flush_every_) {
    f.unflushed.store(0, std::memory_order_relaxed);
    return true;
  }
  return false;
}

namespace {

// One RTSP connection. Its reads, requests and asynchronous writes run on
// the server's loop; stream writers on other threads queue media into it
// and, at the end of a frame, write what is queued themselves with one
// non-blocking sendmsg (the loop takes over only when the socket is full).
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<Server::Impl> srv, tcp::socket sock)
      : srv_(std::move(srv)), sock_(std::move(sock)), write_timer_(srv_->ioc_), fd_(sock_.native_handle()) {
    boost::system::error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) {
      remote_ip_ = ep.address().to_string();
      remote_ = remote_ip_ + ":" + std::to_string(ep.port());
    }
    sock_.set_option(tcp::no_delay(true), ec);
    accepted_ = last_activity_ = std::chrono::steady_clock::now();
    trusted_ = false;
  }

  void StartReading() {
    buf_.resize(kInitialReadBuffer);
    DoRead();
  }

  // Any thread. `limited` entries (media) are dropped when the queue is
  // full; answers are always queued. `flush`: what is queued may go out now
  // (the end of a frame, an answer); else it waits for the next flush.
  bool Enqueue(WriteEntry e, bool limited, bool flush, SteadyTime now = {}) {
    MutexLock lock(mu_);
    if (closed_ || closing_) return false;
    if (limited && queue_.size() >= srv_->opts_.write_queue_size) return false;
    if (e.response) responses_++;
    if (!flush) {
      if (released_ == queue_.size())
        held_since_ = now;
      else if (now - held_since_ > kMaxHold)
        flush = true;
    }
    queue_.push_back(std::move(e));
    if (flush) released_ = queue_.size();
    if (writing_ || released_ == 0) return true;
    writing_ = true;
    WriteNowLocked(lock);
    return true;
  }

  // The loop, once a second: a frame's packets that waited too long go.
  void FlushHeld(SteadyTime now) {
    MutexLock lock(mu_);
    if (closed_ || released_ == queue_.size() || now - held_since_ <= kMaxHold) return;
    released_ = queue_.size();
    if (writing_) return;
    writing_ = true;
    WriteNowLocked(lock);
  }

  // The loop.
  void Close() {
    {
      MutexLock lock(mu_);
      if (closed_) return;
      closed_ = true;
      queue_.clear();
      released_ = 0;
    }
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
    write_timer_.cancel();
    srv_->OnConnClosed(shared_from_this());
  }

  bool Closed() {
    MutexLock lock(mu_);
    return closed_;
  }

  const std::string& RemoteAddress() const { return remote_; }
  const std::string& RemoteIP() const { return remote_ip_; }

  // The loop's.
  SteadyTime accepted_;
  SteadyTime last_activity_;
  // Since when an incomplete request (or frame) waits in the buffer.
  std::optional<SteadyTime> partial_since_;
  // Proved the credentials, or (on a server without them) reads a stream:
  // never dropped to make room, and may send bodies of full size.
  bool trusted_;
  std::vector<std::weak_ptr<Session>> sessions_;

  void SendResponse(const Response& res) {
    std::string text = res.Marshal();
    WriteEntry e;
    e.response = true;
    e.data = std::make_shared<std::vector<uint8_t>>(text.begin(), text.end());
    Enqueue(std::move(e), false, true);
  }

  // Answers a request that cannot be read and closes the connection once
  // the answer is out (or the write time-out passed).
  void Refuse(int status) {
    Response res{.status_code = status};
    res.header.Set("Server", "brisol");
    SendResponse(res);
    bool now;
    {
      MutexLock lock(mu_);
      closing_ = true;
      now = !writing_;
    }
    if (now) Close();
  }

 private:
  void DoRead() {
    DCHECK_ON_SEQUENCE(srv_->loop_sequence_);
    if (end_ == buf_.size()) {
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      } else if (buf_.size() < kMaxReadBuffer) {
        buf_.resize(std::min(kMaxReadBuffer, buf_.size() * 2));
      } else {
        return Close();
      }
    }
    sock_.async_read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_),
                          [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                            if (ec || self->Closed()) return self->Close();
                            self->end_ += n;
                            self->last_activity_ = std::chrono::steady_clock::now();
                            for (auto& ws : self->sessions_) {
                              if (auto s = ws.lock()) s->last_activity = self->last_activity_;
                            }
                            self->ProcessAndRead();
                          });
  }

  void ProcessAndRead() {
    if (!Process() || Closed()) return;
    // A client that does not read its answers is not read either: its
    // requests stay in the kernel's buffers, not in ours.
    {
      MutexLock lock(mu_);
      if (closing_) return;
      if (responses_ > 0) {
        resume_wanted_ = true;
        return;
      }
    }
    DoRead();
  }

  // Handles the complete requests in the buffer, one at a time while their
  // answers go out; false when the connection is done with.
  bool Process() {
    DCHECK_ON_SEQUENCE(srv_->loop_sequence_);
    while (start_ < end_) {
      {
        MutexLock lock(mu_);
        if (responses_ > 0) break;  // the rest once the answer is out
      }
      std::string_view data(buf_.data() + start_, end_ - start_);
      if (data[0] == '$') {
        InterleavedFrame fr;
        auto n = ParseInterleavedFrame(data, fr);
        if (!n) return false;
        if (*n == 0) break;
        start_ += *n;  // RTCP from the reader: only keeps the session alive
        continue;
      }
      if (data[0] == '\r' || data[0] == '\n') {
        start_++;
        continue;
      }
      Request req;
      auto n = ParseRequest(data, req, trusted_ ? kMaxBodySize : kMaxUntrustedBody);
      if (!n) {
        srv_->Warn(Wrapf(n.error(), "invalid request from {}", remote_));
        Refuse(Is(n.error(), kErrHeaderTooBig) ? 431 : Is(n.error(), kErrBodyTooBig) ? 413 : 400);
        return false;
      }
      if (*n == 0) break;
      start_ += *n;
      srv_->HandleRequest(shared_from_this(), req);
      if (Closed()) return false;
    }
    if (start_ == end_) {
      start_ = end_ = 0;
      partial_since_.reset();
    } else if (!partial_since_) {
      partial_since_ = std::chrono::steady_clock::now();
    }
    return true;
  }

  // By the writer that set writing_: sends what is released with one
  // sendmsg; what the socket cannot take now goes to the loop. Lets go of
  // `lock` (which holds mu_) before it returns.
  // The analysis cannot follow a lock released through a reference.
  void WriteNowLocked(MutexLock& lock) REQUIRES(mu_) NO_THREAD_SAFETY_ANALYSIS {
    std::array<iovec, 2 * kMaxWriteBatch> iov;
    for (;;) {
      size_t count = 0;
      const size_t entries = std::min(released_, kMaxWriteBatch);
      for (size_t i = 0; i < entries; i++) {
        const WriteEntry& e = queue_[i];
        size_t skip = i == 0 ? sent_ : 0;
        if (e.framed) {
          if (skip < e.header.size()) {
            iov[count++] = {const_cast<uint8_t*>(e.header.data()) + skip, e.header.size() - skip};
            skip = 0;
          } else {
            skip -= e.header.size();
          }
        }
        iov[count++] = {const_cast<uint8_t*>(e.data->data()) + skip, e.data->size() - skip};
      }
      msghdr msg{};
      msg.msg_iov = iov.data();
      msg.msg_iovlen = count;
      const ssize_t n = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        // The loop closes it; nothing more is written.
        closing_ = true;
        lock.Unlock();
        asio::post(srv_->ioc_, [self = shared_from_this()] { self->Close(); });
        return;
      }
      if (n > 0 && Consumed(static_cast<size_t>(n), lock)) return;
      // The socket is full: the loop goes on once it can take more.
      lock.Unlock();
      asio::post(srv_->ioc_, [self = shared_from_this()] { self->WriteLater(); });
      return;
    }
  }

  // `n` bytes of the queue went out. True when everything released did and
  // the writer let go (`lock`, which holds mu_, is then released).
  // The analysis cannot follow a lock released on some paths only.
  bool Consumed(size_t n, MutexLock& lock) REQUIRES(mu_) NO_THREAD_SAFETY_ANALYSIS {
    n += sent_;
    while (released_ > 0 && n >= queue_.front().Size()) {
      n -= queue_.front().Size();
      if (queue_.front().response) responses_--;
      queue_.pop_front();
      released_--;
    }
    sent_ = n;
    if (released_ > 0) return false;
    writing_ = false;
    const bool resume = resume_wanted_ && responses_ == 0;
    if (resume) resume_wanted_ = false;
    const bool close = closing_ && queue_.empty();
    lock.Unlock();
    if (resume || close) {
      asio::post(srv_->ioc_, [self = shared_from_this(), close] {
        if (close) return self->Close();
        self->ProcessAndRead();
      });
    }
    return true;
  }

  // The loop: what a full socket could not take.
  void WriteLater() {
    MutexLock lock(mu_);
    if (closed_) return;
    bufs_.clear();
    const size_t entries = std::min(released_, kMaxWriteBatch);
    for (size_t i = 0; i < entries; i++) {
      const WriteEntry& e = queue_[i];
      if (e.framed) bufs_.push_back(asio::buffer(e.header));
      bufs_.push_back(asio::buffer(*e.data));
    }
    // The part of the first entry already sent.
    size_t skip = sent_;
    for (auto& b : bufs_) {
      if (skip == 0) break;
      const size_t cut = std::min(skip, b.size());
      b += cut;
      skip -= cut;
    }
    lock.Unlock();
    write_timer_.expires_after(srv_->opts_.write_timeout);
    write_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->Close();
    });
    asio::async_write(sock_, bufs_, [self = shared_from_this()](boost::system::error_code ec, size_t n) {
      self->write_timer_.cancel();
      if (ec) return self->Close();
      MutexLock l(self->mu_);
      if (self->closed_) return;
      if (!self->Consumed(n, l)) {
        l.Unlock();
        self->WriteLater();
      }
    });
  }

  std::shared_ptr<Server::Impl> srv_;
  tcp::socket sock_;
  asio::steady_timer write_timer_;
  const int fd_;
  std::string remote_;
  std::string remote_ip_;
  std::vector<char> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  std::vector<asio::const_buffer> bufs_;

  // Shared with the stream writers.
  Mutex mu_;
  std::deque<WriteEntry> queue_ GUARDED_BY(mu_);
  size_t released_ GUARDED_BY(mu_) = 0;    // entries at the front that may go out
  SteadyTime held_since_ GUARDED_BY(mu_);  // when the first entry after them was queued
  size_t sent_ GUARDED_BY(mu_) = 0;        // bytes of the front entry already out
  size_t responses_ GUARDED_BY(mu_) = 0;   // answers queued and not yet out
  bool writing_ GUARDED_BY(mu_) = false;   // a writer (a thread's sendmsg or the loop's write) owns the front
  bool resume_wanted_ GUARDED_BY(mu_) = false;
  bool closing_ GUARDED_BY(mu_) = false;  // closed once the queue is out
  bool closed_ GUARDED_BY(mu_) = false;
};

std::string NewSessionID() {
  uint8_t b[8];
  for (int i = 0; i < 2; i++) {
    uint32_t v = rtp::RandomUint32();
    std::memcpy(b + 4 * i, &v, 4);
  }
  return rtp::HexEncode(b);
}

// The thinner of a reader whose address asks for "sample_fps=N" (1 to 60)
// on an H.264 or H.265 video media; none otherwise.
std::unique_ptr<FrameThinner> ThinnerFor(const Media& media, std::string_view query) {
  if (media.type != "video" || media.formats.size() != 1) return nullptr;
  const rtp::Format& format = *media.formats.front();
  std::optional<FrameThinner::Codec> codec;
  if (format.Kind() == rtp::FormatKind::kH264) codec = FrameThinner::Codec::kH264;
  if (format.Kind() == rtp::FormatKind::kH265) codec = FrameThinner::Codec::kH265;
  if (!codec) return nullptr;
  for (const auto& [key, value] : ParseQuery(query)) {
    if (key != "sample_fps") continue;
    int fps = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), fps);
    if (ec != std::errc() || end != value.data() + value.size() || fps < 1 || fps > 60) return nullptr;
    return std::make_unique<FrameThinner>(*codec, format.ClockRate(), fps);
  }
  return nullptr;
}

// Where a UDP reader at ip wants its RTP on port; none when ip is no address.
std::optional<sockaddr_storage> UdpDestination(const std::string& ip, int port) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(ip, ec);
  if (ec) return std::nullopt;
  sockaddr_storage dst{};
  if (addr.is_v4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&dst);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(port));
    auto bytes = addr.to_v4().to_bytes();
    std::memcpy(&sin->sin_addr, bytes.data(), 4);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&dst);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<uint16_t>(port));
    auto bytes = addr.to_v6().to_bytes();
    std::memcpy(&sin6->sin6_addr, bytes.data(), 16);
  }
  return dst;
}

// Splits "/path/trackID=N" into "/path" and N.
std::pair<std::string, int> SplitTrack(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash != std::string::npos) {
    std::string_view last = std::string_view(path).substr(slash + 1);
    if (last.substr(0, 8) == "trackID=") {
      int n = -1;
      std::string_view num = last.substr(8);
      auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
      if (ec == std::errc() && ptr == num.data() + num.size()) return {path.substr(0, slash), n};
    }
  }
  return {path, -1};
}

}  // namespace

Status Server::Impl::Start() {
  if (started_) return Unexpected(Error("server already started"));
  if (!loop_) return Unexpected(loop_.error());
  boost::system::error_code ec;
  int fd = opts_.listen ? opts_.listen(opts_.address) : -1;
  if (fd >= 0) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    acceptor_.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) return Unexpected(Errorf("listen: {}", ec.message()));
  } else {
    auto hp = SplitHostPort(opts_.address);
    if (!hp) return Unexpected(Errorf("invalid address {}", opts_.address));
    auto addr = asio::ip::make_address(hp->first, ec);
    if (ec) return Unexpected(Errorf("invalid address {}", opts_.address));
    tcp::endpoint ep(addr, hp->second);
    ec = OpenCloexec(acceptor_, ep.protocol());
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Unexpected(Errorf("listen tcp {}: {}", opts_.address, ec.message()));
  }
  auto local = acceptor_.local_endpoint(ec);
  address_ = local.address().is_v6() ? "[" + local.address().to_string() + "]:" + std::to_string(local.port())
                                     : local.address().to_string() + ":" + std::to_string(local.port());

  if (!opts_.udp_rtp_address.empty() || !opts_.udp_rtcp_address.empty()) {
    auto rtp_hp = SplitHostPort(opts_.udp_rtp_address);
    auto rtcp_hp = SplitHostPort(opts_.udp_rtcp_address.empty() ? opts_.udp_rtp_address : opts_.udp_rtcp_address);
    if (!rtp_hp || !rtcp_hp) return Unexpected(Error("invalid UDP address"));
    auto addr = asio::ip::make_address(rtp_hp->first, ec);
    if (ec) return Unexpected(Error("invalid UDP address"));
    bool bound = false;
    for (int attempt = 0; attempt < 50 && !bound; attempt++) {
      rtp_sock_.close(ec);
      rtcp_sock_.close(ec);
      uint16_t rtp_port = rtp_hp->second;
      ec = OpenCloexec(rtp_sock_, addr.is_v6() ? udp::v6() : udp::v4());
      if (!ec) rtp_sock_.bind(udp::endpoint(addr, rtp_port), ec);
      if (ec) {
        if (rtp_hp->second != 0) return Unexpected(Errorf("listen udp {}: {}", opts_.udp_rtp_address, ec.message()));
        continue;
      }
      rtp_port = rtp_sock_.local_endpoint(ec).port();
      if (rtp_hp->second == 0 && rtp_port % 2 != 0) continue;
      const uint16_t rtcp_port =
          rtp_hp->second == 0 || opts_.udp_rtcp_address.empty() ? static_cast<uint16_t>(rtp_port + 1) : rtcp_hp->second;
      ec = OpenCloexec(rtcp_sock_, addr.is_v6() ? udp::v6() : udp::v4());
      if (!ec) rtcp_sock_.bind(udp::endpoint(addr, rtcp_port), ec);
      if (ec) {
        if (rtp_hp->second != 0) return Unexpected(Errorf("listen udp {}: {}", opts_.udp_rtcp_address, ec.message()));
        continue;
      }
      udp_rtp_port_ = rtp_port;
      udp_rtcp_port_ = rtcp_port;
      bound = true;
    }
    if (!bound) return Unexpected(Error("no free UDP port pair"));
    udp_fd_ = rtp_sock_.native_handle();
  }
  started_ = true;
  asio::post(ioc_, [self = shared_from_this()] {
    if (self->closed_) return;
    self->DoAccept();
    if (self->rtcp_sock_.is_open()) self->ReceiveRTCP();
  });
  return Ok();
}

void Server::Impl::DoAccept() {
  DCHECK_ON_SEQUENCE(loop_sequence_);
  auto accepted = [this, self = shared_from_this()](boost::system::error_code ec, tcp::socket sock) {
    if (closed_) return;
    if (!ec) {
      if (conns_.size() < opts_.max_connections || MakeRoom()) {
        auto c = std::make_shared<Conn>(self, std::move(sock));
        conns_.insert(c);
        c->StartReading();
        if (!sweeping_) Sweep();
      } else {
        Warn(Errorf("refusing a connection: {} connections, all of them trusted", conns_.size()));
        boost::system::error_code ignored;
        sock.close(ignored);
      }
    } else if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      return;
    }
    DoAccept();
  };
  AsyncAcceptCloexec(acceptor_, acceptor_.get_executor(), std::move(accepted));
}

bool Server::Impl::MakeRoom() {
  std::shared_ptr<Conn> oldest;
  for (const auto& c : conns_) {
    if (!c->trusted_ && (!oldest || c->accepted_ < oldest->accepted_)) oldest = c;
  }
  if (!oldest) return false;
  Warn(Errorf("connection limit ({}) reached: closing the oldest unauthenticated connection, from {}",
              opts_.max_connections, oldest->RemoteAddress()));
  oldest->Close();
  return true;
}

void Server::Impl::Sweep() {
  DCHECK_ON_SEQUENCE(loop_sequence_);
  sweeping_ = true;
  sweep_.expires_after(std::chrono::seconds(1));
  sweep_.async_wait([this, self = shared_from_this()](boost::system::error_code ec) {
    if (ec || closed_) {
      sweeping_ = false;
      return;
    }
    auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<Session>> expired;
    for (auto& [id, s] : sessions_) {
      if (now - s->last_activity > opts_.session_timeout) expired.push_back(s);
    }
    for (auto& s : expired) CloseSession(s, true);
    std::vector<std::shared_ptr<Conn>> idle;
    for (auto& c : conns_) {
      bool has_session = false;
      for (auto& ws : c->sessions_) has_session = has_session || !ws.expired();
      // Idle without a session, or a request that is not complete within
      // the time-out however it trickles in.
      if ((!has_session && now - c->last_activity_ > opts_.read_timeout) ||
          (c->partial_since_ && now - *c->partial_since_ > opts_.read_timeout)) {
        idle.push_back(c);
      } else if (has_session) {
        c->FlushHeld(now);
      }
    }
    for (auto& c : idle) c->Close();
    if (conns_.empty() && sessions_.empty()) {
      sweeping_ = false;
      return;
    }
    Sweep();
  });
}

void Server::Impl::CloseSession(const std::shared_ptr<Session>& s, bool close_conn) {
  if (sessions_.erase(s->id) == 0 && !s->stream) return;
  if (s->stream) {
    if (s->reader) s->stream->RemoveReader(s->reader);
    MutexLock lock(s->stream->mu_);
    std::erase_if(s->stream->sessions_, [&](const std::weak_ptr<Session>& w) {
      auto l = w.lock();
      return !l || l == s;
    });
  }
  s->playing = false;
  if (close_conn) {
    if (auto c = s->conn.lock()) c->Close();
  }
}

void Server::Impl::OnConnClosed(const std::shared_ptr<Conn>& c) {
  if (conns_.erase(c) == 0) return;
  auto sessions = c->sessions_;
  c->sessions_.clear();
  for (auto& ws : sessions) {
    if (auto s = ws.lock()) CloseSession(s, false);
  }
}

void Server::Impl::HandleRequest(const std::shared_ptr<Conn>& c, const Request& req) {
  DCHECK_ON_SEQUENCE(loop_sequence_);
  Response res = Answer(c, req);
  if (auto cseq = req.header.Get("CSeq")) res.header.Set("CSeq", std::string(*cseq));
  res.header.Set("Server", "brisol");
  c->SendResponse(res);
}

Response Server::Impl::Answer(const std::shared_ptr<Conn>& c, const Request& req) {
  auto url = Url::Parse(req.url);
  if (!url && req.url != "*") return Response{.status_code = 400};
  if (auto refusal = CheckCredentials(c, req)) return std::move(*refusal);
  RequestScope rq{.conn = c,
                  .req = req,
                  .url = url,
                  .path = url ? url->Path() : "",
                  .query = url ? url->RawQuery() : "",
                  .session = nullptr};
  if (auto sh = req.header.Get("Session")) {
    auto [id, timeout] = ParseSessionHeader(*sh);
    auto it = sessions_.find(id);
    if (it != sessions_.end()) {
      rq.session = it->second;
      rq.session->last_activity = std::chrono::steady_clock::now();
    } else if (req.method != "OPTIONS" && req.method != "GET_PARAMETER") {
      return Response{.status_code = 454};
    }
  }
  if (req.method == "OPTIONS") {
    Response res;
    res.header.Set("Public", "OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN, GET_PARAMETER, SET_PARAMETER");
    return res;
  }
  if (req.method == "GET_PARAMETER" || req.method == "SET_PARAMETER") {
    Response res;
    if (rq.session) res.header.Set("Session", SessionHeaderValue(*rq.session));
    return res;
  }
  if (req.method == "DESCRIBE") return Describe(rq);
  if (req.method == "SETUP") return Setup(rq);
  if (req.method == "PLAY") return Play(rq);
  if (req.method == "PAUSE") return Pause(rq);
  if (req.method == "TEARDOWN") {
    if (rq.session) CloseSession(rq.session, false);
    return Response{};
  }
  return Response{.status_code = 501};
}

std::optional<Response> Server::Impl::CheckCredentials(const std::shared_ptr<Conn>& c, const Request& req) {
  if (opts_.credentials.user.empty() || req.method == "OPTIONS") return std::nullopt;
  auto authorization = req.header.Get("Authorization");
  if (!authorization || !VerifyAuthorization(opts_.credentials, nonce_, req.method, req.url, *authorization)) {
    Response res{.status_code = 401};
    for (auto& challenge : ServerChallenges(opts_.credentials, nonce_)) {
      res.header.Add("WWW-Authenticate", std::move(challenge));
    }
    return res;
  }
  c->trusted_ = true;
  return std::nullopt;
}

std::string Server::Impl::SessionHeaderValue(const Session& s) const {
  return s.id +
         ";timeout=" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(opts_.session_timeout).count());
}

Response Server::Impl::Describe(const RequestScope& rq) {
  ServerRequestContext ctx{rq.req, rq.path, rq.query, rq.conn->RemoteAddress()};
  auto [res, stream] =
      opts_.handler ? opts_.handler->OnDescribe(ctx) : HandlerResult{Response{.status_code = 501}, nullptr};
  if (res.status_code != 200) return std::move(res);
  if (!stream) {
    res.status_code = 404;
    return std::move(res);
  }
  res.body = WriteSDP(stream->Desc(), true);
  res.header.Set("Content-Type", "application/sdp");
  Url base = *rq.url;
  base.ClearUser();
  std::string b = base.String();
  if (b.empty() || b.back() != '/') b += '/';
  res.header.Set("Content-Base", b);
  return std::move(res);
}

Response Server::Impl::Setup(RequestScope& rq) {
  auto [stripped, track] = SplitTrack(rq.path);
  std::string query = rq.query;
  if (track < 0 && !query.empty()) {
    // "?query/trackID=N" when a client appended the control to the query.
    auto [q, t] = SplitTrack(query);
    if (t >= 0) {
      query = q;
      track = t;
    }
  }
  ServerRequestContext ctx{rq.req, stripped, query, rq.conn->RemoteAddress()};
  auto [res, stream] =
      opts_.handler ? opts_.handler->OnSetup(ctx) : HandlerResult{Response{.status_code = 501}, nullptr};
  if (res.status_code != 200) return std::move(res);
  if (!stream) {
    res.status_code = 404;
    return std::move(res);
  }
  const auto& medias = stream->Desc().medias;
  if (track < 0 && medias.size() == 1) track = 0;
  if (track < 0 || static_cast<size_t>(track) >= medias.size()) return Response{.status_code = 404};
  auto chosen = ChooseTransport(rq.req);
  if (!chosen) return Response{.status_code = 461};
  auto session = SessionForSetup(rq, stream->impl_, *chosen, medias.size());
  if (!session) return Response{.status_code = session.error()};
  rq.session = *session;
  auto answer = BindTrack(*rq.conn, *rq.session->reader, static_cast<size_t>(track), *chosen);
  if (!answer) return Response{.status_code = answer.error()};
  auto& reader = *rq.session->reader;
  if (!reader.thinner) {
    reader.thinner = ThinnerFor(*medias[static_cast<size_t>(track)], query);
    if (reader.thinner) reader.thinned_media = track;
  }
  rq.session->any_setup = true;
  // A reader of an open server: trusted like an authenticated one.
  rq.conn->trusted_ = true;
  res.header.Set("Transport", answer->Marshal());
  res.header.Set("Session", SessionHeaderValue(*rq.session));
  return std::move(res);
}

std::optional<Transport> Server::Impl::ChooseTransport(const Request& req) const {
  auto th = req.header.Get("Transport");
  if (!th) return std::nullopt;
  for (auto& t : ParseTransports(*th)) {
    if (t.multicast || t.record) continue;
    if (t.protocol == Transport::Protocol::kUDP && (udp_rtp_port_ == 0 || !t.client_ports)) continue;
    return t;
  }
  return std::nullopt;
}

std::expected<std::shared_ptr<Session>, int> Server::Impl::SessionForSetup(
    const RequestScope& rq, const std::shared_ptr<ServerStream::Impl>& simpl, const Transport& chosen,
    size_t media_count) {
  const bool over_tcp = chosen.protocol == Transport::Protocol::kTCP;
  if (auto& session = rq.session) {
    if (session->stream != simpl) return std::unexpected(459);
    if (session->playing) return std::unexpected(455);
    if (session->reader->tcp != over_tcp) return std::unexpected(461);
    return session;
  }
  {
    MutexLock lock(simpl->mu_);
    if (simpl->closed_) return std::unexpected(404);
  }
  auto session = std::make_shared<Session>();
  session->id = NewSessionID();
  session->conn = rq.conn;
  session->stream = simpl;
  session->remote_ip = rq.conn->RemoteIP();
  session->last_activity = std::chrono::steady_clock::now();
  session->reader = std::make_shared<StreamReaderInfo>();
  session->reader->conn = rq.conn;
  session->reader->tcp = over_tcp;
  session->reader->channels.assign(media_count, -1);
  session->reader->udp_dst.resize(media_count);
  session->reader->udp_set.assign(media_count, false);
  sessions_[session->id] = session;
  rq.conn->sessions_.push_back(session);
  MutexLock lock(simpl->mu_);
  simpl->sessions_.push_back(session);
  return session;
}

std::expected<Transport, int> Server::Impl::BindTrack(const Conn& c, StreamReaderInfo& reader, size_t track,
                                                      const Transport& chosen) const {
  Transport answer;
  answer.protocol = chosen.protocol;
  if (chosen.protocol == Transport::Protocol::kTCP) {
    const int first = 2 * static_cast<int>(track);
    auto ch = chosen.interleaved.value_or(std::pair{first, first + 1});
    if (ch.first < 0 || ch.first > 255) return std::unexpected(400);
    reader.channels[track] = ch.first;
    answer.interleaved = ch;
    return answer;
  }
  auto dst = UdpDestination(c.RemoteIP(), chosen.client_ports->first);
  if (!dst) return std::unexpected(400);
  reader.udp_dst[track] = *dst;
  reader.udp_set[track] = true;
  answer.client_ports = chosen.client_ports;
  answer.server_ports = std::pair{udp_rtp_port_, udp_rtcp_port_};
  return answer;
}

Response Server::Impl::Play(const RequestScope& rq) {
  const auto& session = rq.session;
  if (!session || !session->any_setup) return Response{.status_code = session ? 455 : 454};
  ServerRequestContext ctx{rq.req, rq.path, rq.query, rq.conn->RemoteAddress()};
  Response res = opts_.handler ? opts_.handler->OnPlay(ctx) : Response{.status_code = 200};
  if (res.status_code == 200 && !session->playing) {
    {
      MutexLock lock(session->stream->mu_);
      if (session->stream->closed_) return Response{.status_code = 404};
    }
    session->playing = true;
    const auto& medias = session->stream->desc_.medias;
    for (size_t i = 0; i < medias.size(); i++) {
      if (medias[i]->type == "video" && session->reader->channels[i] >= 0) session->reader->plays_video = true;
    }
    session->stream->AddReader(session->reader);
  }
  res.header.Set("Session", SessionHeaderValue(*session));
  res.header.Set("Range", "npt=0.000-");
  return res;
}

Response Server::Impl::Pause(const RequestScope& rq) {
  const auto& session = rq.session;
  if (!session) return Response{.status_code = 454};
  if (session->playing) {
    session->playing = false;
    session->stream->RemoveReader(session->reader);
  }
  Response res;
  res.header.Set("Session", SessionHeaderValue(*session));
  return res;
}

void Server::Impl::Shutdown() {
  DCHECK_ON_SEQUENCE(loop_sequence_);
  boost::system::error_code ec;
  acceptor_.close(ec);
  udp_fd_ = -1;
  rtp_sock_.close(ec);
  rtcp_sock_.close(ec);
  sweep_.cancel();
  auto conns = conns_;
  for (auto& c : conns) c->Close();
  auto sessions = sessions_;
  for (auto& [id, s] : sessions) CloseSession(s, true);
  // The handler may hold streams, which hold us.
  opts_.handler.reset();
  sessions_.clear();
  conns_.clear();
}

void Server::Impl::Close() {
  if (closed_.exchange(true)) return;
  if (!started_) {
    opts_.handler.reset();  // it may hold streams, which hold us
    return;
  }
  if (internal::RunsLoop(ioc_)) return Shutdown();
  std::promise<void> done;
  asio::post(ioc_, [self = shared_from_this(), &done] {
    self->Shutdown();
    done.set_value();
  });
  done.get_future().wait();
}

Server::Server(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}
// NOLINTNEXTLINE(bugprone-exception-escape): a join or post throws only on a broken invariant; terminating is right
Server::~Server() { impl_->Close(); }
Status Server::Start() { return impl_->Start(); }
void Server::Close() { impl_->Close(); }
std::string Server::Address() const { return impl_->address_; }

ServerStream::ServerStream(Server& server, Description desc)
    : impl_(std::make_shared<Impl>(server.impl_, std::move(desc))) {}
// NOLINTNEXTLINE(bugprone-exception-escape): a join or post throws only on a broken invariant; terminating is right
ServerStream::~ServerStream() { Close(); }

Status ServerStream::Initialize() {
  if (impl_->desc_.medias.empty()) return Unexpected(Error("the stream has no media"));
  for (const auto& m : impl_->desc_.medias) {
    if (m->formats.empty()) return Unexpected(Error("a media of the stream has no format"));
  }
  return Ok();
}

const Description& ServerStream::Desc() const { return impl_->desc_; }

void ServerStream::WritePacketRTP(const Media& media, const rtp::Packet& pkt, std::chrono::system_clock::time_point) {
  const int idx = impl_->MediaIndex(media);
  if (idx < 0) return;
  std::shared_ptr<const std::vector<std::shared_ptr<StreamReaderInfo>>> readers;
  {
    MutexLock lock(impl_->mu_);
    if (impl_->closed_) return;
    readers = impl_->readers_;
  }
  if (readers->empty()) return;
  const size_t size = pkt.MarshalSize();
  if (size > 65535) return;
  auto data = std::make_shared<std::vector<uint8_t>>(size);
  pkt.MarshalTo(*data);
  const int udp_fd = impl_->srv_->udp_fd_.load(std::memory_order_relaxed);
  const bool flush = impl_->FlushPoint(idx, pkt);
  const bool audio = !impl_->frame_ends_[static_cast<size_t>(idx)].video;
  const SteadyTime now = flush ? SteadyTime() : std::chrono::steady_clock::now();
  for (const auto& r : *readers) {
    if (r->tcp) {
      const int ch = r->channels[static_cast<size_t>(idx)];
      if (ch < 0) continue;
      auto conn = r->conn.lock();
      if (!conn) continue;
      WriteEntry e;
      e.framed = true;
      e.header = {'$', static_cast<uint8_t>(ch), static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
      e.data = data;
      if (r->thinned_media == idx) {
        auto seq = r->thinner->Admit(pkt);
        if (!seq) continue;
        if (*seq != pkt.header.sequence_number) {
          auto renumbered = std::make_shared<std::vector<uint8_t>>(*data);
          (*renumbered)[2] = static_cast<uint8_t>(*seq >> 8);
          (*renumbered)[3] = static_cast<uint8_t>(*seq);
          e.data = std::move(renumbered);
        }
      }
      if (!conn->Enqueue(std::move(e), true, flush || (audio && !r->plays_video), now)) {
        impl_->dropped_.fetch_add(1, std::memory_order_relaxed);
      }
    } else if (udp_fd >= 0 && r->udp_set[static_cast<size_t>(idx)]) {
      const auto& dst = r->udp_dst[static_cast<size_t>(idx)];
      socklen_t len = dst.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
      ::sendto(udp_fd, data->data(), data->size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&dst), len);
    }
  }
}

void ServerStream::Close() {
  std::vector<std::weak_ptr<Session>> sessions;
  {
    MutexLock lock(impl_->mu_);
    if (impl_->closed_) return;
    impl_->closed_ = true;
    sessions = impl_->sessions_;
    impl_->readers_ = std::make_shared<std::vector<std::shared_ptr<StreamReaderInfo>>>();
  }
  auto srv = impl_->srv_;
  if (!srv->started_ || srv->closed_) return;
  asio::post(srv->ioc_, [srv, sessions = std::move(sessions)] {
    for (auto& ws : sessions) {
      if (auto s = ws.lock()) srv->CloseSession(s, true);
    }
  });
}

Result<int> ListenTCP(std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return Unexpected(Errorf("invalid address {}", address));
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(hp->first, ec);
  if (ec) return Unexpected(Errorf("invalid address {}", address));
  int fd = ::socket(addr.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Unexpected(Errorf("socket: {}", std::strerror(errno)));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  tcp::endpoint ep(addr, hp->second);
  if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return Unexpected(Errorf("listen tcp {}: {}", address, std::strerror(err)));
  }
  return fd;
}

std::string SocketAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &sin->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(sin->sin_port));
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &sin6->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(sin6->sin6_port));
}

}  // namespace brisol::rtsp
