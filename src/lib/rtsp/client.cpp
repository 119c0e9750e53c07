#include "lib/rtsp/client.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include <openssl/err.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "base/asio_cloexec.h"
#include "base/gotext.h"
#include "base/sequence_checker.h"
#include "base/thread_annotations.h"
#include "base/worker_pool.h"
#include "lib/rtp/timeline.h"
#include "lib/rtsp/auth.h"
#include "lib/rtsp/event_loops.h"
#include "lib/rtsp/transport.h"

namespace brisol::rtsp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The address as written in a request line: never with user information.
std::string RequestURL(const Url& url) {
  Url u = url;
  u.ClearUser();
  return u.String();
}

// "bad status code: 401 (Unauthorized)", and after it why the answer could
// not be followed when there is a reason.
Error StatusError(const Response& res, const std::optional<Error>& reason = std::nullopt) {
  std::string text =
      fmt::format("bad status code: {} ({})", res.status_code,
                  res.status_message.empty() ? std::string(StatusText(res.status_code)) : res.status_message);
  if (reason) text += ": " + reason->Message();
  return Error::WithDetail(std::move(text), std::make_shared<StatusCodeError>(res.status_code));
}

// The description of a DESCRIBE answer, its base address set for SETUP.
Result<Description> DescriptionOf(const Url& url, const Response& res) {
  auto desc = ParseSDP(res.body);
  if (!desc) return Unexpected(Wrap(desc.error(), "invalid SDP"));
  std::optional<Url> base;
  for (const char* name : {"Content-Base", "Content-Location"}) {
    if (auto v = res.header.Get(name); v && !v->empty()) {
      auto u = Url::Parse(*v);
      if (u && (u->Scheme() == "rtsp" || u->Scheme() == "rtsps")) {
        base = *u;
        break;
      }
    }
  }
  if (!base) base = url;
  // Keep the credentials for the addresses derived from the base.
  if (url.HasUser() && !base->HasUser()) {
    if (auto pw = url.Password())
      base->SetUserPassword(url.Username(), *pw);
    else
      base->SetUser(url.Username());
  }
  desc->base_url = *base;
  return desc;
}

// Waits for the result of an asynchronous call.
template <typename T>
class Waiter {
 public:
  Done<T> Callback() {
    return [p = promise_](T v) { p->set_value(std::move(v)); };
  }
  T Get() { return future_.get(); }

 private:
  std::shared_ptr<std::promise<T>> promise_ = std::make_shared<std::promise<T>>();
  std::future<T> future_ = promise_->get_future();
};

constexpr size_t kInitialBuffer = 128 * 1024;
constexpr size_t kMaxBuffer = kMaxHeaderSize + kMaxBodySize + 128 * 1024;
constexpr size_t kMaxQueuedWrites = 4096;

const Error kBlockingOnLoop("a blocking client call on the client's own event loop");

}  // namespace

class Client::Impl : public std::enable_shared_from_this<Client::Impl> {
 public:
  explicit Impl(ClientOptions options) : opts_(std::move(options)) { channel_track_.fill(-1); }

  Status Start(std::string_view scheme, std::string_view host) {
    if (started_) return Unexpected(Error("client already started"));
    if (!loop_) return Unexpected(loop_.error());
    if (scheme != "rtsp" && scheme != "rtsps") return Unexpected(Errorf("unsupported scheme \"{}\"", scheme));
    if (host.empty()) return Unexpected(Error("missing host"));
    // host[:port], IPv6 in brackets.
    std::string_view h = host;
    std::string port = scheme == "rtsps" ? "322" : "554";
    if (!h.empty() && h.front() == '[') {
      size_t close = h.find(']');
      if (close == std::string_view::npos) return Unexpected(Error("invalid host"));
      if (close + 1 < h.size() && h[close + 1] == ':') port = std::string(h.substr(close + 2));
      h = h.substr(1, close - 1);
    } else if (size_t colon = h.rfind(':'); colon != std::string_view::npos) {
      port = std::string(h.substr(colon + 1));
      h = h.substr(0, colon);
    }
    host_ = std::string(h);
    port_ = port;
    if (scheme == "rtsps") {
      if (auto st = SetUpTLS(); !st) return st;
    }
    started_ = true;
    return Ok();
  }

  // --- requests (any thread) ---

  void AsyncRequest(std::string method, const Url& url, Header header, std::string body, Done<Result<Response>> done) {
    if (!started_) return done(Unexpected(Error("client not started")));
    rtsp::Request req;
    req.method = std::move(method);
    req.url = RequestURL(url);
    req.header = std::move(header);
    req.body = std::move(body);
    std::optional<std::pair<std::string, std::string>> creds;
    if (url.HasUser()) creds.emplace(url.Username(), url.Password().value_or(""));
    OnLoop(
        [self = shared_from_this(), req = std::move(req), creds = std::move(creds), done = std::move(done)]() mutable {
          if (creds && !self->have_creds_) {
            self->have_creds_ = true;
            self->user_ = std::move(creds->first);
            self->password_ = std::move(creds->second);
          }
          self->Submit(PendingRequest{std::move(req), std::move(done)});
        });
  }

  Result<Response> Request(std::string method, const Url& url, Header header = {}, std::string body = {}) {
    if (internal::RunsLoop(ioc_)) return Unexpected(kBlockingOnLoop);
    Waiter<Result<Response>> w;
    AsyncRequest(std::move(method), url, std::move(header), std::move(body), w.Callback());
    return w.Get();
  }

  void AsyncDescribe(const Url& url, Done<Result<Description>> done) {
    Header h;
    h.Set("Accept", "application/sdp");
    AsyncRequest("DESCRIBE", url, std::move(h), {}, [url, done = std::move(done)](Result<Response> res) {
      if (!res) return done(Unexpected(res.error()));
      done(DescriptionOf(url, *res));
    });
  }

  void AsyncSetup(const Url& base, const MediaPtr& media, Done<Status> done) {
    auto url = media->ControlURL(base);
    if (!url) return done(Unexpected(url.error()));
    const int channel = static_cast<int>(2 * setups_.fetch_add(1));
    if (channel > 254) return done(Unexpected(Error("too many medias")));
    Transport t;
    t.protocol = Transport::Protocol::kTCP;
    t.interleaved = std::pair{channel, channel + 1};
    Header h;
    h.Set("Transport", t.Marshal());
    AsyncRequest("SETUP", *url, std::move(h), {},
                 [self = shared_from_this(), base, media, channel, done = std::move(done)](Result<Response> res) {
                   if (!res) return done(Unexpected(res.error()));
                   done(self->SetUpTrack(base, media, channel, *res));
                 });
  }

  void OnPacketRTP(const MediaPtr& media, const rtp::FormatPtr& format, PacketCallback cb) {
    OnLoop([self = shared_from_this(), media, format, cb = std::move(cb)] {
      for (auto& tr : self->tracks_) {
        if (tr.media != media) continue;
        for (auto& fs : tr.formats) {
          if (fs.format == format) fs.cb = cb;
        }
      }
    });
  }

  void OnMediaFlowing(std::function<void()> fn) {
    OnLoop([self = shared_from_this(), fn = std::move(fn)]() mutable { self->flowing_fn_ = std::move(fn); });
  }

  void AsyncPlay(Done<Status> done) {
    if (!started_) return done(Unexpected(Error("client not started")));
    OnLoop([self = shared_from_this(), done = std::move(done)]() mutable {
      if (!self->base_url_) return done(Unexpected(Error("no media has been set up")));
      // Cameras may send packets before they answer PLAY.
      self->state_ = State::kPlay;
      self->rx_since_ = std::chrono::steady_clock::now();
      for (auto& tr : self->tracks_) tr.media_at = self->rx_since_;
      rtsp::Request req;
      req.method = "PLAY";
      req.url = RequestURL(*self->base_url_);
      req.header.Set("Range", "npt=0.000-");
      self->Submit(PendingRequest{std::move(req), [self, done = std::move(done)](Result<Response> res) {
                                    if (!res) return done(Unexpected(res.error()));
                                    self->StartKeepAlive();
                                    done(Ok());
                                  }});
    });
  }

  template <typename T, typename Fn>
  T Blocking(Fn&& start) {
    if (internal::RunsLoop(ioc_)) return Unexpected(kBlockingOnLoop);
    Waiter<T> w;
    start(w.Callback());
    return w.Get();
  }

  std::optional<int64_t> PacketPTS(const Media& media, const rtp::Packet& pkt) {
    for (auto& tr : tracks_) {
      if (tr.media.get() != &media) continue;
      for (auto& fs : tr.formats) {
        if (fs.format->PayloadType() == pkt.header.payload_type) {
          return timeline_.Decode(fs.track, *fs.format, pkt, std::chrono::steady_clock::now());
        }
      }
    }
    return std::nullopt;
  }

  Status StartRecording(const Url& url, const Description& desc) {
    Header h;
    h.Set("Content-Type", "application/sdp");
    auto res = Request("ANNOUNCE", url, std::move(h), WriteSDP(desc, true));
    if (!res) return Unexpected(res.error());
    OnLoop([self = shared_from_this(), url] { self->base_url_ = url; });
    for (size_t i = 0; i < desc.medias.size(); i++) {
      auto u = Url::Parse(RequestURL(url) + "/trackID=" + std::to_string(i));
      if (!u) return Unexpected(u.error());
      Transport t;
      t.protocol = Transport::Protocol::kTCP;
      t.interleaved = std::pair{static_cast<int>(2 * i), static_cast<int>(2 * i + 1)};
      t.record = true;
      Header sh;
      sh.Set("Transport", t.Marshal());
      auto sres = Request("SETUP", *u, std::move(sh));
      if (!sres) return Unexpected(sres.error());
      int channel = static_cast<int>(2 * i);
      if (auto th = sres->header.Get("Transport")) {
        auto ts = ParseTransports(*th);
        if (!ts.empty() && ts[0].interleaved) channel = ts[0].interleaved->first;
      }
      record_channels_.emplace_back(desc.medias[i].get(), static_cast<uint8_t>(channel));
    }
    auto rres = Request("RECORD", url);
    if (!rres) return Unexpected(rres.error());
    OnLoop([self = shared_from_this()] {
      self->recording_started_ = true;
      self->StartKeepAlive();
    });
    recording_.store(true, std::memory_order_release);
    return Ok();
  }

  // Any thread (a stream reader's turn): queued for the loop, which is
  // woken only when it is not already on its way.
  Status WritePacketRTP(const Media& media, const rtp::Packet& pkt) {
    if (!recording_.load(std::memory_order_acquire)) return Unexpected(Error("client is not recording"));
    int channel = -1;
    for (auto& [m, ch] : record_channels_) {
      if (m == &media) channel = ch;
    }
    if (channel < 0) return Unexpected(Error("media is not part of the recorded description"));
    if (ended_flag_.load(std::memory_order_acquire)) {
      MutexLock lock(end_mu_);
      return Unexpected(*end_err_);
    }
    const size_t size = pkt.MarshalSize();
    if (size > 65535) return Unexpected(Error("RTP packet is too big for an interleaved frame"));
    if (queued_.load(std::memory_order_relaxed) >= kMaxQueuedWrites) {
      return Unexpected(Error("write queue is full"));
    }
    auto buf = std::make_shared<std::vector<uint8_t>>(4 + size);
    (*buf)[0] = '$';
    (*buf)[1] = static_cast<uint8_t>(channel);
    (*buf)[2] = static_cast<uint8_t>(size >> 8);
    (*buf)[3] = static_cast<uint8_t>(size);
    pkt.MarshalTo(std::span(*buf).subspan(4));
    queued_.fetch_add(1, std::memory_order_relaxed);
    {
      MutexLock lock(out_mu_);
      out_.push_back(std::move(buf));
      if (out_posted_) return Ok();
      out_posted_ = true;
    }
    asio::post(ioc_, [self = shared_from_this()] { self->FlushOut(); });
    return Ok();
  }

  Error Wait() {
    MutexLock lock(end_mu_);
    while (!end_err_) end_cv_.wait(lock.Native());
    return *end_err_;
  }

  std::optional<Error> Wait(const Ctx& ctx) {
    auto wake = ctx.OnDone([this] {
      MutexLock lock(end_mu_);
      end_cv_.notify_all();
    });
    MutexLock lock(end_mu_);
    while (!end_err_ && !ctx.Done()) end_cv_.wait(lock.Native());
    return end_err_;
  }

  void OnEnd(std::function<void(const Error&)> fn) {
    MutexLock lock(end_mu_);
    if (!end_err_) {
      end_fns_.push_back(std::move(fn));
      return;
    }
    const Error err = *end_err_;
    lock.Unlock();
    fn(err);
  }

  void Close() {
    if (closed_.exchange(true)) {
      // Closed by another caller, maybe still under way: this caller too
      // may rely on no callback running once it returns (and on the
      // connection's TEARDOWN being done before, say, the process exits).
      if (!internal::RunsLoop(ioc_)) Wait();
      return;
    }
    packets_closed_.store(true, std::memory_order_relaxed);
    if (!started_) {
      SetEnded(Error(kErrTerminated));
      return;
    }
    asio::post(ioc_, [self = shared_from_this()] { self->Teardown(); });
    // On its own loop (a callback closing it) it cannot wait: it ends once
    // the callback has returned.
    if (internal::RunsLoop(ioc_)) return;
    Wait();
  }

 private:
  enum class State { kInitial, kPlay };
  struct FormatState {
    rtp::FormatPtr format;
    PacketCallback cb;
    rtp::Timeline::Track track;
  };
  struct Track {
    MediaPtr media;
    int rtp_channel = 0;
    std::vector<FormatState> formats;
    bool video = false;
    // Media came in the read being handled; media came at all; when it
    // last came (or PLAY, before it came).
    bool fresh = false;
    bool delivered = false;
    std::chrono::steady_clock::time_point media_at{};
  };
  struct PendingRequest {
    rtsp::Request req;
    Done<Result<Response>> done;
    bool retried_auth = false;
    int cseq = 0;
  };

  // Runs `fn` on the loop: at once when called there, else posted.
  template <typename Fn>
  void OnLoop(Fn&& fn) {
    if (internal::RunsLoop(ioc_))
      fn();
    else
      asio::post(ioc_, std::forward<Fn>(fn));
  }

  // TLS for "rtsps": the peer's certificate must chain to a trusted
  // authority and name the host we dialled.
  Status SetUpTLS() {
    ssl_ctx_.emplace(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    ssl_ctx_->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                              asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                              asio::ssl::context::no_tlsv1_1,
                          ec);
    if (opts_.ca_file.empty())
      ssl_ctx_->set_default_verify_paths(ec);
    else
      ssl_ctx_->load_verify_file(opts_.ca_file, ec);
    if (ec) return Unexpected(Errorf("tls: cannot load the trusted authorities: {}", ec.message()));
    tls_.emplace(sock_, *ssl_ctx_);
    tls_->set_verify_mode(asio::ssl::verify_peer, ec);
    if (!ec) tls_->set_verify_callback(asio::ssl::host_name_verification(host_), ec);
    if (ec) return Unexpected(Errorf("tls: {}", ec.message()));
    boost::system::error_code not_ip;
    asio::ip::make_address(host_, not_ip);
    // Server name indication for host names (never for addresses).
    if (not_ip && SSL_set_tlsext_host_name(tls_->native_handle(), host_.c_str()) != 1) {
      return Unexpected(Error("tls: cannot set the server name"));
    }
    return Ok();
  }

  static std::string TLSErrorText(const boost::system::error_code& ec) {
    std::string text = ec.message();
    if (ec.category() == asio::error::get_ssl_category()) {
      // OpenSSL's reason text ("certificate verify failed").
      if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) text = reason;
    }
    return text;
  }

  template <typename Buffer, typename Handler>
  void AsyncReadSome(const Buffer& buf, Handler&& h) {
    if (tls_)
      tls_->async_read_some(buf, std::forward<Handler>(h));
    else
      sock_.async_read_some(buf, std::forward<Handler>(h));
  }

  template <typename Buffers, typename Handler>
  void AsyncWrite(const Buffers& bufs, Handler&& h) {
    if (tls_)
      asio::async_write(*tls_, bufs, std::forward<Handler>(h));
    else
      asio::async_write(sock_, bufs, std::forward<Handler>(h));
  }

  // --- the loop ---

  void Submit(PendingRequest p) {
    DCHECK_ON_SEQUENCE(loop_sequence_);
    if (ended_) return p.done(Unexpected(*ended_));
    requests_.push_back(std::move(p));
    SendNext();
  }

  // One request at a time: the next is sent once the last was answered.
  void SendNext() {
    if (pending_ || requests_.empty() || ended_) return;
    pending_ = std::move(requests_.front());
    requests_.pop_front();
    Transmit();
  }

  void Transmit() {
    rtsp::Request& req = pending_->req;
    pending_->cseq = ++cseq_;
    req.header.Set("CSeq", std::to_string(pending_->cseq));
    if (!opts_.user_agent.empty()) req.header.Set("User-Agent", opts_.user_agent);
    if (!session_id_.empty()) req.header.Set("Session", session_id_);
    if (auth_) req.header.Set("Authorization", auth_->Authorize(req.method, req.url));
    if (opts_.on_request) opts_.on_request(req);
    const std::string marshalled = req.Marshal();
    auto text = std::make_shared<std::vector<uint8_t>>(marshalled.begin(), marshalled.end());
    // The whole answer is due within the time-out, however it trickles in.
    ArmReadTimer(std::chrono::steady_clock::now() + opts_.read_timeout);
    auto send = [this, text]() mutable {
      queued_.fetch_add(1, std::memory_order_relaxed);
      Enqueue(std::move(text));
    };
    if (!connected_)
      Connect(std::move(send));
    else
      send();
  }

  Status SetUpTrack(const Url& base, const MediaPtr& media, int channel, const Response& res) {
    int rtp_channel = channel;
    if (auto th = res.header.Get("Transport")) {
      auto ts = ParseTransports(*th);
      if (ts.empty()) return Unexpected(Error("invalid Transport header in the SETUP response"));
      if (ts[0].protocol != Transport::Protocol::kTCP) {
        return Unexpected(Error("server answered with a transport other than TCP"));
      }
      if (ts[0].interleaved) rtp_channel = ts[0].interleaved->first;
    }
    if (rtp_channel < 0 || rtp_channel > 254) return Unexpected(Error("invalid interleaved channel"));
    if (!base_url_) base_url_ = base;
    Track tr;
    tr.media = media;
    tr.rtp_channel = rtp_channel;
    tr.video = media->type == "video";
    if (tr.video) has_video_ = true;
    for (const auto& f : media->formats) tr.formats.push_back(FormatState{f, nullptr, {}});
    tracks_.push_back(std::move(tr));
    channel_track_[static_cast<size_t>(rtp_channel)] = static_cast<int>(tracks_.size() - 1);
    channel_track_[static_cast<size_t>(rtp_channel) + 1] = static_cast<int>(tracks_.size() - 1);
    return Ok();
  }

  void Connect(std::function<void()> then) {
    connected_ = true;
    // Addresses need no look-up; names are looked up on a worker (Asio's own
    // asynchronous look-up keeps a thread per loop only to wait).
    boost::system::error_code not_ip;
    auto addr = asio::ip::make_address(host_, not_ip);
    if (!not_ip) {
      uint16_t port = 0;
      auto [ptr, ec] = std::from_chars(port_.data(), port_.data() + port_.size(), port);
      if (ec == std::errc() && ptr == port_.data() + port_.size()) {
        return Dial(tcp::resolver::results_type::create(tcp::endpoint(addr, port), host_, port_), std::move(then));
      }
    }
    WorkerPool::Shared().Post([self = shared_from_this(), then = std::move(then)]() mutable {
      boost::system::error_code ec;
      tcp::resolver resolver(self->ioc_);
      auto results = resolver.resolve(self->host_, self->port_, ec);
      asio::post(self->ioc_, [self, ec, results = std::move(results), then = std::move(then)]() mutable {
        if (self->ended_) return;
        if (ec)
          return self->Fail(self->Unanswered(Errorf("dial tcp {}:{}: {}", self->host_, self->port_, ec.message())));
        self->Dial(results, std::move(then));
      });
    });
  }

  void Dial(const tcp::resolver::results_type& results, std::function<void()> then) {
    AsyncConnectCloexec(sock_, results,
                        [this, self = shared_from_this(), then = std::move(then)](boost::system::error_code ec2,
                                                                                  const tcp::endpoint&) mutable {
                          if (ended_) return;
                          if (ec2) return Fail(Unanswered(Errorf("dial tcp {}:{}: {}", host_, port_, ec2.message())));
                          boost::system::error_code ignored;
                          sock_.set_option(tcp::no_delay(true), ignored);
                          rbuf_.resize(kInitialBuffer);
                          if (!tls_) {
                            DoRead();
                            then();
                            return;
                          }
                          tls_->async_handshake(
                              asio::ssl::stream_base::client,
                              [this, self, then = std::move(then)](boost::system::error_code ec3) mutable {
                                if (ended_) return;
                                if (ec3) return Fail(Errorf("tls handshake with {}: {}", host_, TLSErrorText(ec3)));
                                DoRead();
                                then();
                              });
                        });
  }

  // The read deadline is a time, moved without touching the timer; the
  // timer is set only when none waits and, when it fires before the
  // deadline, again for what is left (setting it for every packet would
  // cost a system call each).
  void ArmReadTimer(std::chrono::steady_clock::time_point deadline) {
    read_deadline_ = deadline;
    if (read_timer_armed_) return;
    read_timer_armed_ = true;
    WaitReadTimer();
  }

  void WaitReadTimer() {
    read_timer_.expires_at(read_deadline_);
    read_timer_.async_wait([this, self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return;  // cancelled: whoever cancelled it cleared the flag
      read_timer_armed_ = false;
      if (ended_) return;
      if (!pending_ && state_ != State::kPlay) return;
      const bool awaiting_media = !pending_ && state_ == State::kPlay;
      if (awaiting_media) read_deadline_ = MediaDeadline();
      if (std::chrono::steady_clock::now() < read_deadline_) {
        read_timer_armed_ = true;
        return WaitReadTimer();
      }
      if (awaiting_media) {
        return Fail(Error(kErrNoMedia, fmt::format("no {} received for {}", has_video_ ? "video" : "media",
                                                   GoDuration(opts_.read_timeout))));
      }
      Fail(Unanswered(Error("read timeout")));
    });
  }

  void CancelReadTimer() {
    read_timer_armed_ = false;
    read_timer_.cancel();
  }

  void DoRead() {
    DCHECK_ON_SEQUENCE(loop_sequence_);
    if (rend_ == rbuf_.size()) {
      if (rstart_ > 0) {
        std::memmove(rbuf_.data(), rbuf_.data() + rstart_, rend_ - rstart_);
        rend_ -= rstart_;
        rstart_ = 0;
      } else if (rbuf_.size() < kMaxBuffer) {
        rbuf_.resize(std::min(kMaxBuffer, rbuf_.size() * 2));
      } else {
        return Fail(Error("message is too big"));
      }
    }
    AsyncReadSome(asio::buffer(rbuf_.data() + rend_, rbuf_.size() - rend_),
                  [this, self = shared_from_this()](boost::system::error_code ec, size_t n) {
                    if (ended_) return;
                    if (ec) {
                      const bool eof = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
                      return Fail(Unanswered(eof ? Error("EOF") : Error(ec.message())));
                    }
                    rend_ += n;
                    if (!Process()) return;
                    if (state_ == State::kPlay) {
                      const auto now = std::chrono::steady_clock::now();
                      // While playing, media moves the deadline on; bytes
                      // alone do not, and neither do RTCP reports, requests
                      // of the server or packets without media: a camera
                      // whose pictures stopped may keep its session busy.
                      if (NoteMedia(now) && !pending_) read_deadline_ = MediaDeadline();
                      Paced(n, now);
                    }
                    DoRead();
                  });
  }

  // Takes the media that the last read brought (the tracks HandleFrame
  // marked) as come now; whether there was any. Tells of the flowing
  // session once.
  bool NoteMedia(std::chrono::steady_clock::time_point now) {
    bool any = false;
    for (auto& tr : tracks_) {
      if (!tr.fresh) continue;
      tr.fresh = false;
      tr.delivered = true;
      tr.media_at = now;
      any = true;
    }
    if (any && flowing_fn_ && Flowing()) {
      auto fn = std::move(flowing_fn_);
      flowing_fn_ = nullptr;
      fn();
    }
    return any;
  }

  // The tracks whose media keeps the session playing: the video tracks, or
  // every track of a session without video.
  bool Counts(const Track& t) const { return t.video || !has_video_; }

  // Media came on a track that counts.
  bool Flowing() const {
    return std::any_of(tracks_.begin(), tracks_.end(), [this](const Track& t) { return Counts(t) && t.delivered; });
  }

  // While playing: one time-out after the last media of any track that
  // counts. A camera may offer a second video track that stands still (a
  // picture at the start, then nothing) beside the one that delivers; the
  // pictures of either show that the camera streams.
  std::chrono::steady_clock::time_point MediaDeadline() const {
    auto at = std::chrono::steady_clock::time_point::min();
    for (const auto& tr : tracks_) {
      if (Counts(tr)) at = std::max(at, tr.media_at);
    }
    if (tracks_.empty()) at = std::chrono::steady_clock::now();
    return at + opts_.read_timeout;
  }

  // A camera sends a frame as a burst of packets; waking for each of them
  // costs more than reading them. While playing over plain TCP, the socket
  // reports data only once about 20 ms of the stream (by the last second's
  // rate) is there, so a read takes several packets at once. A slower spell
  // is not held up for long: a timer lets what waits through four times a
  // second.
  void Paced(size_t n, std::chrono::steady_clock::time_point now) {
    reads_++;
    rx_bytes_ += n;
    if (lowat_dropped_) {
      lowat_dropped_ = false;
      SetLowat(lowat_);
    }
    if (now - rx_since_ < std::chrono::seconds(1)) return;
    const double rate = static_cast<double>(rx_bytes_) / std::chrono::duration<double>(now - rx_since_).count();
    rx_bytes_ = 0;
    rx_since_ = now;
    const int target = tls_ ? 1 : std::clamp(static_cast<int>(rate / 50), 1, kMaxLowat);
    // Changed by more than a quarter: set anew.
    if (std::abs(target - lowat_) * 4 <= lowat_) return;
    lowat_ = target;
    SetLowat(lowat_);
    if (lowat_ > 1 && !drain_armed_) ArmDrain();
  }

  void SetLowat(int bytes) { ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes); }

  void ArmDrain() {
    drain_armed_ = true;
    drain_timer_.expires_after(std::chrono::milliseconds(250));
    drain_timer_.async_wait([this, self = shared_from_this()](boost::system::error_code ec) {
      if (ec || ended_ || lowat_ <= 1) {
        drain_armed_ = false;
        return;
      }
      int waiting = 0;
      // Nothing read for a period while bytes wait below the mark: let them
      // through (setting the mark lower reports them at once).
      if (reads_ == reads_at_drain_ && !lowat_dropped_ && ::ioctl(sock_.native_handle(), FIONREAD, &waiting) == 0 &&
          waiting > 0) {
        lowat_dropped_ = true;
        SetLowat(1);
      }
      reads_at_drain_ = reads_;
      ArmDrain();
    });
  }

  // Handles every complete item in the buffer; false when the connection
  // failed.
  bool Process() {
    DCHECK_ON_SEQUENCE(loop_sequence_);
    while (rstart_ < rend_) {
      std::string_view data(rbuf_.data() + rstart_, rend_ - rstart_);
      if (data[0] == '$') {
        InterleavedFrame fr;
        auto n = ParseInterleavedFrame(data, fr);
        if (!n) {
          Fail(n.error());
          return false;
        }
        if (*n == 0) break;
        HandleFrame(fr);
        if (ended_) return false;
        rstart_ += *n;
        continue;
      }
      if (data[0] == '\r' || data[0] == '\n') {
        rstart_++;
        continue;
      }
      constexpr std::string_view kProto = "RTSP/";
      if (data.size() < kProto.size()) {
        if (kProto.substr(0, data.size()) == data) break;
      }
      if (data.substr(0, kProto.size()) == kProto) {
        Response res;
        auto n = ParseResponse(data, res);
        if (!n) {
          Fail(n.error());
          return false;
        }
        if (*n == 0) break;
        rstart_ += *n;
        HandleResponse(std::move(res));
        if (ended_) return false;
        continue;
      }
      rtsp::Request req;
      auto n = ParseRequest(data, req);
      if (!n) {
        Fail(Wrap(n.error(), "invalid data from server"));
        return false;
      }
      if (*n == 0) break;
      rstart_ += *n;
      HandleServerRequest(req);
    }
    if (rstart_ == rend_) rstart_ = rend_ = 0;
    return true;
  }

  void HandleFrame(const InterleavedFrame& fr) {
    if (packets_closed_.load(std::memory_order_relaxed)) return;
    const int t = channel_track_[fr.channel];
    if (t < 0 || (fr.channel - tracks_[static_cast<size_t>(t)].rtp_channel) != 0) return;  // RTCP or unknown
    Track& tr = tracks_[static_cast<size_t>(t)];
    auto pkt = rtp::ParsePacket(std::span(reinterpret_cast<const uint8_t*>(fr.payload.data()), fr.payload.size()));
    if (!pkt) {
      if (opts_.on_warning) opts_.on_warning(pkt.error());
      return;
    }
    for (auto& fs : tr.formats) {
      if (fs.format->PayloadType() == (*pkt)->header.payload_type) {
        // Padding is not part of the payload: a packet of padding alone is
        // as empty as a keep-alive without payload.
        if (!(*pkt)->payload.empty()) tr.fresh = true;
        if (fs.cb) fs.cb(*pkt);
        return;
      }
    }
    if (opts_.on_warning)
      opts_.on_warning(Errorf("received a packet of an unknown payload type ({})", (*pkt)->header.payload_type));
  }

  void HandleResponse(Response res) {
    answered_ = true;
    if (opts_.on_response) opts_.on_response(res);
    auto cseq = res.header.Get("CSeq");
    if (!pending_ || !cseq || std::string(*cseq) != std::to_string(pending_->cseq)) {
      return;  // an answer to a keep-alive, or one we no longer wait for
    }
    PendingRequest p = std::move(*pending_);
    pending_.reset();
    std::optional<Error> auth_error;
    if (res.status_code == 401 && have_creds_ && !p.retried_auth) {
      auto a =
          Authenticator::FromChallenges(res.header.GetAll("WWW-Authenticate"), user_, password_, opts_.allow_basic);
      if (a) {
        auth_ = std::move(*a);
        p.retried_auth = true;
        pending_ = std::move(p);
        return Transmit();
      }
      auth_error = a.error();
    }
    if (state_ == State::kPlay) {
      // The answer to PLAY: a track's media is due one time-out after it,
      // unless some came already.
      const auto now = std::chrono::steady_clock::now();
      for (auto& tr : tracks_) {
        if (!tr.delivered && !tr.fresh) tr.media_at = now;
      }
      read_deadline_ = MediaDeadline();
    } else {
      CancelReadTimer();
    }
    if (res.status_code == 200 && p.req.method == "SETUP") {
      if (auto sh = res.header.Get("Session")) {
        auto [id, timeout] = ParseSessionHeader(*sh);
        session_id_ = id;
        session_timeout_ = timeout;
      }
    }
    if (res.status_code != 200)
      p.done(Unexpected(StatusError(res, auth_error)));
    else
      p.done(std::move(res));
    SendNext();
  }

  void HandleServerRequest(const rtsp::Request& req) {
    Response res;
    res.status_code = req.method == "OPTIONS" || req.method == "GET_PARAMETER" ? 200 : 501;
    if (auto c = req.header.Get("CSeq")) res.header.Set("CSeq", std::string(*c));
    auto text = res.Marshal();
    queued_.fetch_add(1, std::memory_order_relaxed);
    Enqueue(std::make_shared<std::vector<uint8_t>>(text.begin(), text.end()));
  }

  void StartKeepAlive() {
    keepalive_period_ =
        session_timeout_ > 0 ? std::chrono::seconds(std::max(1, session_timeout_ / 2)) : std::chrono::seconds(30);
    ScheduleKeepAlive();
  }

  // A request of its own, outside the request queue; its answer is let go.
  void SendUnanswered(const std::string& method) {
    rtsp::Request req;
    req.method = method;
    req.url = RequestURL(*base_url_);
    req.header.Set("CSeq", std::to_string(++cseq_));
    if (!opts_.user_agent.empty()) req.header.Set("User-Agent", opts_.user_agent);
    if (!session_id_.empty()) req.header.Set("Session", session_id_);
    if (auth_) req.header.Set("Authorization", auth_->Authorize(req.method, req.url));
    if (opts_.on_request) opts_.on_request(req);
    auto text = req.Marshal();
    queued_.fetch_add(1, std::memory_order_relaxed);
    Enqueue(std::make_shared<std::vector<uint8_t>>(text.begin(), text.end()));
  }

  void ScheduleKeepAlive() {
    keepalive_timer_.expires_after(keepalive_period_);
    keepalive_timer_.async_wait([this, self = shared_from_this()](boost::system::error_code ec) {
      if (ec || ended_ || !base_url_) return;
      SendUnanswered("OPTIONS");
      ScheduleKeepAlive();
    });
  }

  void FlushOut() {
    std::vector<std::shared_ptr<std::vector<uint8_t>>> out;
    {
      MutexLock lock(out_mu_);
      out.swap(out_);
      out_posted_ = false;
    }
    for (auto& buf : out) Enqueue(std::move(buf));
  }

  void Enqueue(std::shared_ptr<std::vector<uint8_t>> buf) {
    DCHECK_ON_SEQUENCE(loop_sequence_);
    if (ended_ || closing_) {
      queued_.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
    wq_.push_back(std::move(buf));
    if (!writing_) StartWrite();
  }

  void StartWrite() {
    writing_ = true;
    in_flight_ = std::min<size_t>(wq_.size(), 64);
    wbufs_.clear();
    for (size_t i = 0; i < in_flight_; i++) wbufs_.push_back(asio::buffer(*wq_[i]));
    write_timer_.expires_after(opts_.write_timeout);
    write_timer_.async_wait([this, self = shared_from_this()](boost::system::error_code ec) {
      if (!ec && !ended_) Fail(Error("write timeout"));
    });
    AsyncWrite(wbufs_, [this, self = shared_from_this()](boost::system::error_code ec, size_t) {
      write_timer_.cancel();
      if (ended_) return;
      if (ec) return Fail(Error(ec.message()));
      for (size_t i = 0; i < in_flight_; i++) wq_.pop_front();
      queued_.fetch_sub(in_flight_, std::memory_order_relaxed);
      writing_ = false;
      if (!wq_.empty())
        StartWrite();
      else if (closing_)
        Fail(Error(kErrTerminated));
    });
  }

  // Ends a playing or recording session politely (cameras often have few
  // sessions to give) and then the connection; bounded by one second.
  void Teardown() {
    DCHECK_ON_SEQUENCE(loop_sequence_);
    if (ended_) return;
    if (!connected_ || !base_url_ || (state_ != State::kPlay && !recording_started_)) {
      return Fail(Error(kErrTerminated));
    }
    SendUnanswered("TEARDOWN");
    state_ = State::kInitial;
    closing_ = true;
    keepalive_timer_.expires_after(std::chrono::seconds(1));
    keepalive_timer_.async_wait(
        [this, self = shared_from_this()](boost::system::error_code) { Fail(Error(kErrTerminated)); });
  }

  // A transport failure as it ends the connection: of kind kErrNoAnswer
  // while the server has answered nothing yet.
  Error Unanswered(Error err) const {
    if (answered_) return err;
    return Error(kErrNoAnswer, err.Message(), err.Where());
  }

  void Fail(const Error& err) {
    DCHECK_ON_SEQUENCE(loop_sequence_);
    if (ended_) return;
    ended_ = err;
    boost::system::error_code ignored;
    sock_.close(ignored);
    CancelReadTimer();
    write_timer_.cancel();
    keepalive_timer_.cancel();
    drain_timer_.cancel();
    wq_.clear();
    queued_.store(0);
    // Nothing is delivered any more; the callbacks' captures go now.
    for (auto& tr : tracks_) {
      for (auto& fs : tr.formats) fs.cb = nullptr;
    }
    flowing_fn_ = nullptr;
    std::deque<PendingRequest> failed;
    if (pending_) failed.push_back(std::move(*pending_));
    pending_.reset();
    for (auto& r : requests_) failed.push_back(std::move(r));
    requests_.clear();
    for (auto& r : failed) r.done(Unexpected(err));
    SetEnded(err);
  }

  void SetEnded(const Error& err) {
    std::vector<std::function<void(const Error&)>> end_fns;
    {
      MutexLock lock(end_mu_);
      if (end_err_) return;
      end_err_ = err;
      end_fns.swap(end_fns_);
    }
    ended_flag_.store(true, std::memory_order_release);
    end_cv_.notify_all();
    for (auto& fn : end_fns) fn(err);
  }

  ClientOptions opts_;
  // The loop, or why none runs (Start then fails with it).
  Result<asio::io_context*> loop_ = internal::NextLoop();
  asio::io_context& ioc_ = loop_ ? **loop_ : internal::IdleLoop();
  tcp::socket sock_{ioc_};
  std::optional<asio::ssl::context> ssl_ctx_;
  std::optional<asio::ssl::stream<tcp::socket&>> tls_;
  asio::steady_timer read_timer_{ioc_};
  std::chrono::steady_clock::time_point read_deadline_{};
  bool read_timer_armed_ = false;
  asio::steady_timer write_timer_{ioc_};
  asio::steady_timer keepalive_timer_{ioc_};
  std::chrono::steady_clock::duration keepalive_period_{std::chrono::seconds(30)};
  std::string host_;
  std::string port_;
  std::atomic<bool> started_{false};
  std::atomic<bool> closed_{false};
  // Set by Close: no packet callback runs afterwards.
  std::atomic<bool> packets_closed_{false};
  std::atomic<size_t> setups_{0};
  // Set by StartRecording before recording_.
  std::vector<std::pair<const Media*, uint8_t>> record_channels_;
  std::atomic<bool> recording_{false};

  // The end, for waiters on any thread.
  Mutex end_mu_;
  std::condition_variable end_cv_;
  std::optional<Error> end_err_ GUARDED_BY(end_mu_);
  std::vector<std::function<void(const Error&)>> end_fns_ GUARDED_BY(end_mu_);
  std::atomic<bool> ended_flag_{false};

  // Packets to publish, handed from writers to the loop.
  Mutex out_mu_;
  std::vector<std::shared_ptr<std::vector<uint8_t>>> out_ GUARDED_BY(out_mu_);
  bool out_posted_ GUARDED_BY(out_mu_) = false;
  std::atomic<size_t> queued_{0};

  // The loop's own: what follows is touched on its thread alone.
  [[no_unique_address]] SequenceChecker loop_sequence_;
  bool connected_ = false;
  // A response arrived on the connection (the loop's alone).
  bool answered_ = false;
  bool closing_ = false;
  bool recording_started_ = false;
  std::optional<Error> ended_;
  std::optional<PendingRequest> pending_;
  std::deque<PendingRequest> requests_;
  int cseq_ = 0;
  bool have_creds_ = false;
  std::string user_;
  std::string password_;
  std::optional<Authenticator> auth_;
  std::string session_id_;
  int session_timeout_ = 0;
  std::optional<Url> base_url_;
  State state_ = State::kInitial;
  std::vector<Track> tracks_;
  std::array<int, 256> channel_track_{};
  rtp::Timeline timeline_;
  std::vector<char> rbuf_;
  size_t rstart_ = 0;
  size_t rend_ = 0;
  bool has_video_ = false;
  // Told once the session carries media (OnMediaFlowing).
  std::function<void()> flowing_fn_;
  // Paced reading while playing.
  static constexpr int kMaxLowat = 16 * 1024;
  asio::steady_timer drain_timer_{ioc_};
  bool drain_armed_ = false;
  int lowat_ = 1;
  bool lowat_dropped_ = false;
  size_t rx_bytes_ = 0;
  std::chrono::steady_clock::time_point rx_since_{};
  size_t reads_ = 0;
  size_t reads_at_drain_ = 0;
  std::deque<std::shared_ptr<std::vector<uint8_t>>> wq_;
  std::vector<asio::const_buffer> wbufs_;
  size_t in_flight_ = 0;
  bool writing_ = false;
};

Client::Client(ClientOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}
// NOLINTNEXTLINE(bugprone-exception-escape): a join or post throws only on a broken invariant; terminating is right
Client::~Client() { impl_->Close(); }
Status Client::Start(std::string_view scheme, std::string_view host) { return impl_->Start(scheme, host); }
Result<Response> Client::Options(const Url& url) { return impl_->Request("OPTIONS", url); }

Result<Description> Client::Describe(const Url& url) {
  return impl_->Blocking<Result<Description>>([&](auto done) { impl_->AsyncDescribe(url, std::move(done)); });
}
void Client::Describe(const Url& url, Done<Result<Description>> done) { impl_->AsyncDescribe(url, std::move(done)); }

Status Client::Setup(const Url& base, const MediaPtr& media) {
  return impl_->Blocking<Status>([&](auto done) { impl_->AsyncSetup(base, media, std::move(done)); });
}
void Client::Setup(const Url& base, const MediaPtr& media, Done<Status> done) {
  impl_->AsyncSetup(base, media, std::move(done));
}
void Client::OnPacketRTP(const MediaPtr& media, const rtp::FormatPtr& format, PacketCallback cb) {
  impl_->OnPacketRTP(media, format, std::move(cb));
}
void Client::OnMediaFlowing(std::function<void()> fn) { impl_->OnMediaFlowing(std::move(fn)); }
Status Client::Play() {
  return impl_->Blocking<Status>([&](auto done) { impl_->AsyncPlay(std::move(done)); });
}
void Client::Play(Done<Status> done) { impl_->AsyncPlay(std::move(done)); }
std::optional<int64_t> Client::PacketPTS(const Media& media, const rtp::Packet& pkt) {
  return impl_->PacketPTS(media, pkt);
}
Status Client::StartRecording(const Url& url, const Description& desc) { return impl_->StartRecording(url, desc); }
Status Client::WritePacketRTP(const Media& media, const rtp::Packet& pkt, std::chrono::system_clock::time_point) {
  return impl_->WritePacketRTP(media, pkt);
}
Error Client::Wait() { return impl_->Wait(); }
std::optional<Error> Client::Wait(const Ctx& ctx) { return impl_->Wait(ctx); }
void Client::OnEnd(std::function<void(const Error&)> fn) { impl_->OnEnd(std::move(fn)); }
void Client::Close() { impl_->Close(); }

}  // namespace brisol::rtsp
