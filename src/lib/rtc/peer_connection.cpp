#include "lib/rtc/peer_connection.h"

#define GST_USE_UNSTABLE_API 1
#include <ifaddrs.h>
#include <net/if.h>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video-event.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "base/chan.h"
#include "base/strings.h"
#include "base/thread_annotations.h"
#include "base/thread_start.h"
#include "lib/rtc/gst.h"
#include "lib/rtc/sdp.h"

namespace brisol::rtc {
namespace {

// Whether this machine has an address of its own beside loopback on an
// interface that is up: ICE gathers on none but those, so a machine without
// one would answer with no candidate at all.
bool HasAddressBesideLoopback() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return true;  // unknown: leave ICE as it is
  bool found = false;
  for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    found = i->ifa_addr->sa_family == AF_INET || i->ifa_addr->sa_family == AF_INET6;
  }
  ::freeifaddrs(list);
  return found;
}

constexpr auto kPromiseTimeout = std::chrono::seconds(10);
constexpr auto kCapsWait = std::chrono::milliseconds(2000);

// The thread that runs every callback of every peer, in order, so that
// webrtcbin's own threads never wait on our code.
class EventThread {
 public:
  // Callbacks queue up until the thread runs: it starts now, or once a
  // thread can start (the process's limit on tasks reached).
  EventThread() {
    thread_.Start("rtc-events", [this] { Run(); });
  }
  void Post(std::function<void()> fn) {
    {
      MutexLock lock(mu_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> fn;
      {
        MutexLock lock(mu_);
        while (queue_.empty()) cv_.wait(lock.Native());
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      RunGuarded("rtc-events", fn);
    }
  }

  static void RunGuarded(const char* /*name*/, const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      EmitLog(LogLevel::kError, std::string("WebRTC callback failed: ") + e.what());
    } catch (...) {
      EmitLog(LogLevel::kError, "WebRTC callback failed");
    }
  }

  Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  RetriedThread thread_;
};

EventThread& Events() {
  // Never destroyed: it outlives every peer, up to the process exit.
  static auto* events = new EventThread();
  return *events;
}

// Waits for a webrtcbin promise from one of our own threads, with a bound.
class Promise {
 public:
  Promise() {
    state_ = std::make_shared<State>();
    auto* keep = new std::shared_ptr<State>(state_);
    promise_ = gst_promise_new_with_change_func(
        [](GstPromise*, gpointer data) {
          auto& s = *static_cast<std::shared_ptr<State>*>(data);
          {
            MutexLock lock(s->mu);
            s->done = true;
          }
          s->cv.notify_all();
        },
        keep, [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
  }
  ~Promise() { gst_promise_unref(promise_); }
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;

  GstPromise* get() { return promise_; }

  // The reply once the promise is answered; an error for a time-out or an
  // error reply.
  Result<const GstStructure*> Wait(std::string_view what) {
    MutexLock lock(state_->mu);
    if (!state_->cv.wait_for(lock.Native(), kPromiseTimeout, [&]() REQUIRES(state_->mu) { return state_->done; })) {
      lock.Unlock();
      gst_promise_interrupt(promise_);
      return Unexpected(Errorf("{}: no answer from webrtcbin within 10s", what));
    }
    lock.Unlock();
    if (gst_promise_wait(promise_) != GST_PROMISE_RESULT_REPLIED) {
      return Unexpected(Errorf("{}: webrtcbin did not answer", what));
    }
    const GstStructure* reply = gst_promise_get_reply(promise_);
    if (reply != nullptr && gst_structure_has_field(reply, "error")) {
      GError* err = nullptr;
      gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
      std::string text = err != nullptr ? err->message : "unknown error";
      if (err != nullptr) g_error_free(err);
      return Unexpected(Errorf("{}: {}", what, RedactRTC(text)));
    }
    return reply;
  }

 private:
  struct State {
    Mutex mu;
    std::condition_variable cv;
    bool done GUARDED_BY(mu) = false;
  };
  std::shared_ptr<State> state_;
  GstPromise* promise_ = nullptr;
};

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The caps of one codec for webrtcbin (codec preferences and appsrc):
// payload type, clock rate, our own reading of the fmtp parameters and the
// feedback we support (NACK, PLI and FIR for video).
GstStructure* CodecStructure(std::string_view kind, const Codec& codec, std::optional<uint32_t> ssrc) {
  const size_t slash = codec.mime.find('/');
  std::string encoding = ToUpper(slash == std::string::npos ? codec.mime : codec.mime.substr(slash + 1));
  GstStructure* s =
      gst_structure_new("application/x-rtp", "media", G_TYPE_STRING, std::string(kind).c_str(), "encoding-name",
                        G_TYPE_STRING, encoding.c_str(), "clock-rate", G_TYPE_INT, codec.clock_rate, "payload",
                        G_TYPE_INT, static_cast<int>(codec.payload_type), nullptr);
  if (codec.channels > 0 && kind == "audio" && encoding == "OPUS") {
    gst_structure_set(s, "encoding-params", G_TYPE_STRING, std::to_string(codec.channels).c_str(), nullptr);
  }
  SDPCodec parsed{.fmtp = codec.fmtp};
  std::string_view rest = codec.fmtp;
  while (!rest.empty()) {
    const size_t semi = rest.find(';');
    std::string item(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    const size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string key = ToLower(item.substr(0, eq));
    key.erase(0, key.find_first_not_of(' '));
    key.erase(key.find_last_not_of(' ') + 1);
    std::string value = item.substr(eq + 1);
    value.erase(0, value.find_first_not_of(' '));
    value.erase(value.find_last_not_of(' ') + 1);
    if (key.empty() || key == "media" || key == "payload" || key == "clock-rate" || key == "encoding-name" ||
        key == "ssrc") {
      continue;
    }
    gst_structure_set(s, key.c_str(), G_TYPE_STRING, value.c_str(), nullptr);
  }
  if (kind == "video") {
    gst_structure_set(s, "rtcp-fb-nack", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE,
                      "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, TRUE, nullptr);
  }
  if (ssrc) gst_structure_set(s, "ssrc", G_TYPE_UINT, *ssrc, nullptr);
  return s;
}

GstCaps* CodecCaps(std::string_view kind, const std::vector<Codec>& codecs, std::optional<uint32_t> ssrc) {
  GstCaps* caps = gst_caps_new_empty();
  for (const auto& c : codecs) gst_caps_append_structure(caps, CodecStructure(kind, c, ssrc));
  return caps;
}

Codec FromSDPCodec(std::string_view kind, const SDPCodec& c) {
  return Codec{.mime = c.MimeType(kind),
               .clock_rate = c.clock_rate,
               .channels = c.channels,
               .fmtp = c.fmtp,
               .payload_type = c.payload_type,
               .feedback = c.feedback};
}

// Keeps a weak reference for a GLib callback; freed by GLib with the
// handler.
template <typename T>
gpointer WeakData(const std::shared_ptr<T>& p) {
  return new std::weak_ptr<T>(p);
}
template <typename T>
void FreeWeak(gpointer data, GClosure*) {
  delete static_cast<std::weak_ptr<T>*>(data);
}
template <typename T>
std::shared_ptr<T> LockWeak(gpointer data) {
  return static_cast<std::weak_ptr<T>*>(data)->lock();
}

class PC;

class Track final : public LocalTrack {
 public:
  Track(std::string kind, TrackInit init, GstElement* appsrc, GstWebRTCRTPTransceiver* transceiver)
      : LocalTrack(std::move(kind)),
        init_(std::move(init)),
        appsrc_(appsrc),
        transceiver_(transceiver),
        ssrc_(rtp::RandomUint32()) {}
  ~Track() override {
    if (sent_caps_ != nullptr) gst_caps_unref(sent_caps_);
    gst_object_unref(appsrc_);
    gst_object_unref(transceiver_);
  }

  Status WriteRTP(const rtp::Packet& pkt) override {
    std::optional<uint8_t> pt;
    if (auto st = PayloadType(pt); !st || !pt) return st;
    GstBuffer* buf = Marshal(pkt, *pt);
    if (gst_app_src_get_current_level_buffers(GST_APP_SRC(appsrc_)) >= init_.queue_packets) dropped_++;
    // Leaky and non-blocking: a full queue loses its oldest packet.
    return Pushed(gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buf));
  }

  Status WriteRTPBatch(std::span<const rtp::PacketPtr> pkts) override {
    std::optional<uint8_t> pt;
    if (auto st = PayloadType(pt); !st || !pt || pkts.empty()) return st;
    // The packets of a frame leave together: one wake-up of the appsrc's
    // thread per frame instead of per packet, and one list through the RTP
    // session, the SRTP encoder and the ICE sink. They share the frame's
    // running time (taken once here, where appsrc would take it per packet).
    const GstClockTime now = RunningTime();
    GstBufferList* list = gst_buffer_list_new_sized(static_cast<guint>(pkts.size()));
    for (const auto& p : pkts) {
      GstBuffer* buf = Marshal(*p, *pt);
      GST_BUFFER_PTS(buf) = now;
      GST_BUFFER_DTS(buf) = now;
      gst_buffer_list_add(list, buf);
    }
    if (gst_app_src_get_current_level_buffers(GST_APP_SRC(appsrc_)) + pkts.size() > init_.queue_packets) {
      dropped_ += pkts.size();
    }
    // Leaky and non-blocking: a full queue loses its oldest frames.
    return Pushed(gst_app_src_push_buffer_list(GST_APP_SRC(appsrc_), list));
  }

  std::optional<Codec> Negotiated() const override {
    MutexLock lock(mu_);
    return negotiated_;
  }
  uint32_t SSRC() const override { return ssrc_; }
  uint64_t Dropped() const override { return dropped_.load(); }

  const TrackInit& Init() const { return init_; }
  GstElement* AppSrc() const { return appsrc_; }
  GstWebRTCRTPTransceiver* Transceiver() const { return transceiver_; }

  void SetNegotiated(std::optional<Codec> codec) {
    if (codec) {
      GstCaps* caps = CodecCaps(Kind(), {*codec}, ssrc_);
      g_object_set(transceiver_, "codec-preferences", caps, nullptr);
      g_object_set(appsrc_, "caps", caps, nullptr);
      gst_caps_replace(&sent_caps_, caps);
      gst_caps_unref(caps);
    } else {
      g_object_set(transceiver_, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE, nullptr);
    }
    MutexLock lock(mu_);
    negotiated_ = std::move(codec);
  }
  void MarkClosed() {
    MutexLock lock(mu_);
    closed_ = true;
  }

  // appsrc sends new caps from its own streaming thread, and webrtcbin
  // rejects a media whose input caps differ from the codec preferences
  // when it answers; true once the caps of the last SetNegotiated reached
  // webrtcbin's input (or there are none to wait for).
  bool CapsArrived() const {
    if (sent_caps_ == nullptr) return true;
    GstPad* src = gst_element_get_static_pad(appsrc_, "src");
    GstPad* input = src != nullptr ? gst_pad_get_peer(src) : nullptr;
    GstCaps* current = input != nullptr ? gst_pad_get_current_caps(input) : nullptr;
    const bool arrived = current != nullptr && gst_caps_is_equal(current, sent_caps_);
    if (current != nullptr) gst_caps_unref(current);
    if (input != nullptr) gst_object_unref(input);
    if (src != nullptr) gst_object_unref(src);
    return arrived;
  }

 private:
  // The negotiated payload type; none before negotiation or for a track
  // the remote side did not take (its packets are dropped).
  Status PayloadType(std::optional<uint8_t>& pt) const {
    MutexLock lock(mu_);
    if (closed_) return Unexpected(kErrClosed);
    if (negotiated_) pt = negotiated_->payload_type;
    return Ok();
  }

  // The packet in a buffer of its own, with our payload type and SSRC.
  GstBuffer* Marshal(const rtp::Packet& pkt, uint8_t pt) const {
    const size_t size = pkt.MarshalSize();
    GstBuffer* buf = gst_buffer_new_allocate(nullptr, size, nullptr);
    GstMapInfo map;
    gst_buffer_map(buf, &map, GST_MAP_WRITE);
    pkt.MarshalTo(std::span<uint8_t>(map.data, map.size));
    map.data[1] = static_cast<uint8_t>((map.data[1] & 0x80) | (pt & 0x7f));
    map.data[8] = static_cast<uint8_t>(ssrc_ >> 24);
    map.data[9] = static_cast<uint8_t>(ssrc_ >> 16);
    map.data[10] = static_cast<uint8_t>(ssrc_ >> 8);
    map.data[11] = static_cast<uint8_t>(ssrc_);
    gst_buffer_unmap(buf, &map);
    return buf;
  }

  // The pipeline's running time now, as appsrc's do-timestamp takes it;
  // none before the pipeline has a clock (appsrc then stamps the buffers).
  GstClockTime RunningTime() const {
    GstClock* clock = gst_element_get_clock(appsrc_);
    if (clock == nullptr) return GST_CLOCK_TIME_NONE;
    const GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    const GstClockTime base = gst_element_get_base_time(appsrc_);
    return now >= base ? now - base : 0;
  }

  static Status Pushed(GstFlowReturn ret) {
    if (ret == GST_FLOW_FLUSHING || ret == GST_FLOW_EOS) return Unexpected(kErrClosed);
    return Ok();
  }

  // Set by the constructor; read-only afterwards.
  TrackInit init_;
  GstElement* appsrc_;
  GstWebRTCRTPTransceiver* transceiver_;
  const uint32_t ssrc_;
  std::atomic<uint64_t> dropped_{0};
  mutable Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::optional<Codec> negotiated_ GUARDED_BY(mu_);
  GstCaps* sent_caps_ = nullptr;  // set and read on the negotiating thread
};

class Remote final : public RemoteTrack {
 public:
  Remote(std::string kind, Codec codec, uint32_t ssrc, GstElement* appsink)
      : kind_(std::move(kind)), codec_(std::move(codec)), ssrc_(ssrc), appsink_(GST_ELEMENT(gst_object_ref(appsink))) {}
  ~Remote() override { Close(); }

  const std::string& Kind() const override { return kind_; }
  const Codec& GetCodec() const override { return codec_; }
  uint32_t SSRC() const override { return ssrc_; }
  Result<rtp::PacketPtr> ReadRTP() override {
    if (closed_) return Unexpected(kErrClosed);
    auto p = queue_.Recv();
    if (!p || closed_) return Unexpected(kErrClosed);
    return *p;
  }
  void RequestKeyframe() override {
    GstElement* sink = nullptr;
    {
      MutexLock lock(mu_);
      if (appsink_ != nullptr) sink = GST_ELEMENT(gst_object_ref(appsink_));
    }
    if (sink == nullptr) return;
    GstEvent* ev = gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0);
    gst_element_send_event(sink, ev);
    gst_object_unref(sink);
  }
  void Push(rtp::PacketPtr p) { (void)queue_.TrySend(std::move(p)); }
  // What is still queued is not read any more. The appsink is let go: its
  // callbacks hold this track, so keeping it would keep both for ever.
  void Close() {
    closed_ = true;
    queue_.Close();
    GstElement* sink = nullptr;
    {
      MutexLock lock(mu_);
      std::swap(sink, appsink_);
    }
    if (sink != nullptr) gst_object_unref(sink);
  }

 private:
  std::atomic<bool> closed_{false};
  // Set by the constructor; read-only afterwards.
  std::string kind_;
  Codec codec_;
  uint32_t ssrc_;
  Mutex mu_;
  GstElement* appsink_ GUARDED_BY(mu_);  // null once closed
  Chan<rtp::PacketPtr> queue_{1024};
};

// What an appsink of a remote track needs before its first packet. Set
// before it is shared, but for `remote`, under the peer's sink_mu_.
struct Sink {
  std::weak_ptr<PC> pc;
  std::string kind;
  Codec codec;
  GstElement* appsink = nullptr;
  std::shared_ptr<Remote> remote;  // made at the first packet
};

class PC final : public PeerConnection, public std::enable_shared_from_this<PC> {
 public:
  explicit PC(Configuration config) : config_(std::move(config)) {}

  ~PC() override {
    Close();
    if (pipeline_ != nullptr) gst_object_unref(pipeline_);
  }

  Status Init() {
    InitGStreamer(nullptr);
    pipeline_ = gst_pipeline_new(config_.name.empty() ? nullptr : config_.name.c_str());
    webrtc_ = gst_element_factory_make("webrtcbin", "webrtc");
    if (pipeline_ == nullptr || webrtc_ == nullptr) {
      if (webrtc_ != nullptr) gst_object_unref(webrtc_);
      return Unexpected(Errorf("new peer connection: GStreamer element webrtcbin is missing"));
    }
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
    g_object_set(webrtc_, "latency", static_cast<guint>(config_.receive_latency.count()), nullptr);
    if (config_.relay_only) gst_util_set_object_arg(G_OBJECT(webrtc_), "ice-transport-policy", "relay");
    bool have_stun = false;
    for (const auto& server : config_.ice_servers) {
      for (const auto& url : server.urls) {
        auto addr = ToGstICEAddress(url, server.username, server.credential);
        if (!addr) {
          EmitLog(LogLevel::kWarning, "ICE server skipped: " + addr.error().Message());
          continue;
        }
        if (addr->turn) {
          gboolean ok = FALSE;
          g_signal_emit_by_name(webrtc_, "add-turn-server", addr->address.c_str(), &ok);
          if (!ok) EmitLog(LogLevel::kWarning, "ICE server skipped: webrtcbin refused a TURN address");
        } else if (!have_stun) {
          g_object_set(webrtc_, "stun-server", addr->address.c_str(), nullptr);
          have_stun = true;
        }
      }
    }
    GstObject* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    if (ice != nullptr) {
      g_object_set(ice, "ice-tcp", FALSE, nullptr);
      // Keep-alives that want an answer: a peer that went away without a
      // word (a closed page, a hub that stopped) fails ICE instead of
      // holding the connection for ever.
      GObject* agent = nullptr;
      g_object_get(ice, "agent", &agent, nullptr);
      if (agent != nullptr) {
        g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
        g_object_unref(agent);
      }
      std::vector<std::string> addresses = config_.local_addresses;
      // With loopback alone, a viewer can only be on this machine: it is
      // offered loopback rather than nothing.
      if (addresses.empty() && !HasAddressBesideLoopback()) addresses = {"127.0.0.1", "::1"};
      for (const auto& address : addresses) {
        gboolean ok = FALSE;
        g_signal_emit_by_name(ice, "add-local-ip-address", address.c_str(), &ok);
      }
      gst_object_unref(ice);
    }
    auto self = shared_from_this();
    g_signal_connect_data(webrtc_, "on-ice-candidate", G_CALLBACK(&PC::OnIceCandidateThunk), WeakData(self),
                          &FreeWeak<PC>, GConnectFlags(0));
    g_signal_connect_data(webrtc_, "notify::connection-state", G_CALLBACK(&PC::OnStateThunk), WeakData(self),
                          &FreeWeak<PC>, GConnectFlags(0));
    g_signal_connect_data(webrtc_, "notify::ice-connection-state", G_CALLBACK(&PC::OnICEStateThunk), WeakData(self),
                          &FreeWeak<PC>, GConnectFlags(0));
    g_signal_connect_data(webrtc_, "notify::ice-gathering-state", G_CALLBACK(&PC::OnGatheringThunk), WeakData(self),
                          &FreeWeak<PC>, GConnectFlags(0));
    g_signal_connect_data(webrtc_, "pad-added", G_CALLBACK(&PC::OnPadAddedThunk), WeakData(self), &FreeWeak<PC>,
                          GConnectFlags(0));
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
    gst_bus_set_sync_handler(bus, &PC::BusThunk, nullptr, nullptr);
    gst_object_unref(bus);
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      return Unexpected(Errorf("new peer connection: the pipeline does not start"));
    }
    return Ok();
  }

  Result<std::shared_ptr<LocalTrack>> AddTrack(const TrackInit& init) override {
    MutexLock lock(mu_);
    if (closed_) return Unexpected(kErrClosed);
    if (described_) return Unexpected(Errorf("add track: the peer is already negotiating"));
    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    if (src == nullptr) return Unexpected(Errorf("add track: GStreamer element appsrc is missing"));
    Codec initial{.mime = init.mime,
                  .clock_rate = init.clock_rate,
                  .channels = init.channels,
                  .fmtp = init.fmtp,
                  .payload_type = 96};
    GstCaps* caps = CodecCaps(init.kind, {initial}, std::nullopt);
    g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "block", FALSE, "caps", caps,
                 "max-buffers", static_cast<guint64>(init.queue_packets), "max-bytes", static_cast<guint64>(0),
                 "max-time", static_cast<guint64>(0), nullptr);
    gst_app_src_set_leaky_type(GST_APP_SRC(src), GST_APP_LEAKY_TYPE_DOWNSTREAM);
    gst_caps_unref(caps);
    gst_bin_add(GST_BIN(pipeline_), src);
    GstPad* sink = gst_element_request_pad_simple(webrtc_, "sink_%u");
    GstPad* srcpad = gst_element_get_static_pad(src, "src");
    const GstPadLinkReturn linked = sink != nullptr ? gst_pad_link(srcpad, sink) : GST_PAD_LINK_REFUSED;
    gst_object_unref(srcpad);
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    if (sink != nullptr) {
      g_object_get(sink, "transceiver", &transceiver, nullptr);
      gst_object_unref(sink);
    }
    if (linked != GST_PAD_LINK_OK || transceiver == nullptr) {
      if (transceiver != nullptr) gst_object_unref(transceiver);
      gst_bin_remove(GST_BIN(pipeline_), src);
      return Unexpected(Errorf("add track: webrtcbin refused a {} input", init.kind));
    }
    g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
    gst_element_sync_state_with_parent(src);
    auto track = std::make_shared<Track>(init.kind, init, GST_ELEMENT(gst_object_ref(src)), transceiver);
    tracks_.push_back(track);
    return std::static_pointer_cast<LocalTrack>(track);
  }

  Status AddTransceiver(const TransceiverInit& init) override {
    MutexLock lock(mu_);
    if (closed_) return Unexpected(kErrClosed);
    GstCaps* caps = CodecCaps(init.kind, init.codecs, std::nullopt);
    GstWebRTCRTPTransceiver* t = nullptr;
    g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &t);
    gst_caps_unref(caps);
    if (t == nullptr) return Unexpected(Errorf("webrtcbin refused a {} transceiver", init.kind));
    gst_object_unref(t);
    return Ok();
  }

  Status CreateDataChannel(const std::string& label) override {
    MutexLock lock(mu_);
    if (closed_) return Unexpected(kErrClosed);
    GObject* channel = nullptr;
    g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), nullptr, &channel);
    if (channel == nullptr) return Unexpected(Errorf("webrtcbin refused the data channel"));
    channels_.push_back(channel);
    return Ok();
  }

  Result<std::string> CreateOffer() override { return CreateDescription("create-offer", "offer"); }
  Result<std::string> CreateAnswer() override { return CreateDescription("create-answer", "answer"); }

  Status SetLocalDescription(SDPType type, const std::string& sdp) override {
    auto parsed = ParseSDP(sdp);
    if (!parsed) return Unexpected(parsed.error());
    {
      MutexLock lock(mu_);
      local_mids_.clear();
      for (const auto& m : parsed->media) local_mids_.push_back(m.mid);
    }
    auto st = ApplyDescription("set-local-description", type, sdp);
    if (st) {
      HookFeedback();
      // The transport (and its sink) now exists, added while the pipeline
      // plays: tell every element the pipeline's latency, without which the
      // RTP session cannot time what it sends (and says so per packet).
      gst_bin_recalculate_latency(GST_BIN(pipeline_));
    }
    return st;
  }

  Status SetRemoteDescription(SDPType type, const std::string& sdp) override {
    auto parsed = ParseSDP(sdp);
    if (!parsed) return Unexpected(parsed.error());
    if (type == SDPType::kOffer) {
      if (auto st = ChooseTrackCodecs(*parsed); !st) return st;
    }
    {
      MutexLock lock(mu_);
      remote_ = *parsed;
    }
    auto st = ApplyDescription("set-remote-description", type, sdp);
    if (st) HookFeedback();
    return st;
  }

  std::string LocalDescription() override {
    GstWebRTCSessionDescription* desc = nullptr;
    g_object_get(webrtc_, "local-description", &desc, nullptr);
    if (desc == nullptr) return {};
    gchar* text = gst_sdp_message_as_text(desc->sdp);
    std::string out = text != nullptr ? text : "";
    g_free(text);
    gst_webrtc_session_description_free(desc);
    return out;
  }

  Status AddICECandidate(const Candidate& candidate) override {
    {
      MutexLock lock(mu_);
      if (closed_) return Unexpected(kErrClosed);
    }
    std::string line = candidate.candidate;
    if (line.starts_with("a=")) line.erase(0, 2);
    guint mline = candidate.sdp_mline_index.value_or(0);
    if (!candidate.sdp_mline_index && candidate.sdp_mid) {
      MutexLock lock(mu_);
      for (size_t i = 0; i < local_mids_.size(); i++) {
        if (local_mids_[i] == *candidate.sdp_mid) mline = static_cast<guint>(i);
      }
    }
    // An empty line marks the end of the remote candidates.
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, line.empty() ? nullptr : line.c_str());
    return Ok();
  }

  bool WaitGatheringComplete(std::chrono::milliseconds timeout) override {
    MutexLock lock(mu_);
    return gathering_cv_.wait_for(lock.Native(), timeout, [&]() REQUIRES(mu_) {
      return gathering_complete_ || closed_;
    }) && gathering_complete_;
  }

  void OnICECandidate(std::function<void(const Candidate&)> fn) override {
    MutexLock lock(mu_);
    on_candidate_ = std::move(fn);
  }
  void OnConnectionStateChange(std::function<void(PeerConnectionState)> fn) override {
    MutexLock lock(mu_);
    on_state_ = std::move(fn);
  }
  void OnICEConnectionStateChange(std::function<void(ICEConnectionState)> fn) override {
    MutexLock lock(mu_);
    on_ice_state_ = std::move(fn);
  }
  void OnTrack(std::function<void(std::shared_ptr<RemoteTrack>)> fn) override {
    MutexLock lock(mu_);
    on_track_ = std::move(fn);
  }
  void OnKeyframeRequest(std::function<void()> fn) override {
    MutexLock lock(mu_);
    on_keyframe_ = std::move(fn);
  }

  Result<Stats> GetStats() override {
    {
      MutexLock lock(mu_);
      if (closed_) return Unexpected(kErrClosed);
    }
    Promise promise;
    g_signal_emit_by_name(webrtc_, "get-stats", nullptr, promise.get());
    auto reply = promise.Wait("get stats");
    if (!reply) return Unexpected(reply.error());
    return ReadStats(*reply);
  }

  void Close() override {
    std::vector<std::shared_ptr<Track>> tracks;
    std::vector<std::shared_ptr<Sink>> sinks;
    std::vector<GObject*> channels;
    {
      MutexLock lock(mu_);
      if (closed_ || pipeline_ == nullptr) {
        closed_ = true;
        return;
      }
      closed_ = true;
      tracks = tracks_;
      channels.swap(channels_);
      on_candidate_ = nullptr;
      on_state_ = nullptr;
      on_ice_state_ = nullptr;
      on_track_ = nullptr;
      on_keyframe_ = nullptr;
    }
    gathering_cv_.notify_all();
    for (auto& t : tracks) t->MarkClosed();
    for (GObject* c : channels) {
      g_signal_emit_by_name(c, "close");
      g_object_unref(c);
    }
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    // No streaming thread runs now: each appsink drops its callbacks (and
    // with them the sink state and remote track they hold).
    {
      MutexLock lock(sink_mu_);
      sinks.swap(sinks_);
    }
    GstAppSinkCallbacks none{};
    for (auto& s : sinks) {
      if (s->remote) s->remote->Close();
      gst_app_sink_set_callbacks(GST_APP_SINK(s->appsink), &none, nullptr, nullptr);
    }
    {
      MutexLock lock(mu_);
      tracks_.clear();
    }
    if (session_ != nullptr) {
      g_signal_handlers_disconnect_matched(session_, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                           reinterpret_cast<gpointer>(&PC::OnFeedbackThunk), nullptr);
      g_object_unref(session_);
      session_ = nullptr;
    }
    g_signal_handlers_disconnect_matched(webrtc_, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(&PC::OnIceCandidateThunk), nullptr);
  }

 private:
  Result<std::string> CreateDescription(const char* signal, const char* field) {
    {
      MutexLock lock(mu_);
      if (closed_) return Unexpected(kErrClosed);
    }
    Promise promise;
    g_signal_emit_by_name(webrtc_, signal, nullptr, promise.get());
    auto reply = promise.Wait(signal);
    if (!reply) return Unexpected(reply.error());
    GstWebRTCSessionDescription* desc = nullptr;
    gst_structure_get(*reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
    if (desc == nullptr) return Unexpected(Errorf("{}: webrtcbin made no description", signal));
    gchar* text = gst_sdp_message_as_text(desc->sdp);
    std::string out = text != nullptr ? text : "";
    g_free(text);
    gst_webrtc_session_description_free(desc);
    return out;
  }

  Status ApplyDescription(const char* signal, SDPType type, const std::string& sdp) {
    {
      MutexLock lock(mu_);
      if (closed_) return Unexpected(kErrClosed);
      described_ = true;
    }
    GstSDPMessage* msg = nullptr;
    gst_sdp_message_new(&msg);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), static_cast<guint>(sdp.size()),
                                     msg) != GST_SDP_OK) {
      gst_sdp_message_free(msg);
      return Unexpected(Errorf("invalid session description"));
    }
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(
        type == SDPType::kOffer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, msg);
    Promise promise;
    g_signal_emit_by_name(webrtc_, signal, desc, promise.get());
    gst_webrtc_session_description_free(desc);
    auto reply = promise.Wait(signal);
    if (!reply) return Unexpected(reply.error());
    return Ok();
  }

  // Each local track takes the first m-line of its kind and the best codec
  // of it that it can send; webrtcbin then answers with exactly that.
  Status ChooseTrackCodecs(const SDPSession& offer) {
    std::vector<std::shared_ptr<Track>> tracks;
    {
      MutexLock lock(mu_);
      tracks = tracks_;
    }
    std::vector<bool> taken(offer.media.size(), false);
    bool any = tracks.empty();
    for (auto& t : tracks) {
      std::optional<Codec> chosen;
      bool kind_offered = false;
      for (size_t i = 0; i < offer.media.size(); i++) {
        const auto& m = offer.media[i];
        if (taken[i] || m.kind != t->Kind()) continue;
        kind_offered = true;
        if (auto c = ChooseCodec(m, t->Init().mime)) {
          taken[i] = true;
          chosen = FromSDPCodec(m.kind, *c);
          // Our preferred parameters where the offer has none.
          if (chosen->fmtp.empty()) chosen->fmtp = t->Init().fmtp;
          break;
        }
      }
      if (!chosen && kind_offered) {
        return Unexpected(Error(kErrNoCommonCodec, fmt::format("{}: the offer has no {} for the {} track",
                                                               kErrNoCommonCodec.Text(), t->Init().mime, t->Kind())));
      }
      t->SetNegotiated(chosen);
      any = any || chosen.has_value();
    }
    if (!any) return Unexpected(Error(kErrNoCommonCodec, "no common codec: the offer has none of our tracks' kinds"));
    const auto deadline = std::chrono::steady_clock::now() + kCapsWait;
    for (auto& t : tracks) {
      while (!t->CapsArrived() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (!t->CapsArrived()) {
        EmitLog(LogLevel::kWarning, fmt::format("{}: the {} input's caps did not reach webrtcbin within {} ms",
                                                config_.name, t->Kind(), kCapsWait.count()));
      }
    }
    return Ok();
  }

  // Picture loss and full intra requests of the viewer arrive as RTCP
  // feedback on the (bundled) RTP session.
  void HookFeedback() {
    if (session_ != nullptr) return;
    GstElement* rtpbin = nullptr;
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc_));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      auto* e = GST_ELEMENT(g_value_get_object(&item));
      GstElementFactory* f = gst_element_get_factory(e);
      if (f != nullptr && std::strcmp(GST_OBJECT_NAME(f), "rtpbin") == 0) rtpbin = GST_ELEMENT(gst_object_ref(e));
      g_value_reset(&item);
      if (rtpbin != nullptr) break;
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    if (rtpbin == nullptr) return;
    GObject* session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
    gst_object_unref(rtpbin);
    if (session == nullptr) return;
    g_signal_connect_data(session, "on-feedback-rtcp", G_CALLBACK(&PC::OnFeedbackThunk), WeakData(shared_from_this()),
                          &FreeWeak<PC>, GConnectFlags(0));
    session_ = session;
  }

  static Stats ReadStats(const GstStructure* reply) {
    Stats out;
    struct Entry {
      std::string id;
      const GstStructure* s;
    };
    std::vector<Entry> entries;
    const int n = gst_structure_n_fields(reply);
    for (int i = 0; i < n; i++) {
      const char* name = gst_structure_nth_field_name(reply, i);
      const GValue* v = gst_structure_get_value(reply, name);
      if (v == nullptr || !GST_VALUE_HOLDS_STRUCTURE(v)) continue;
      entries.push_back(Entry{name, gst_value_get_structure(v)});
    }
    auto find = [&](const std::string& id) -> const GstStructure* {
      for (const auto& e : entries) {
        if (e.id == id) return e.s;
      }
      return nullptr;
    };
    auto candidate_type = [&](const char* field, const GstStructure* pair) -> std::string {
      const char* id = gst_structure_get_string(pair, field);
      if (id == nullptr) return {};
      const GstStructure* c = find(id);
      if (c == nullptr) return {};
      const char* type = gst_structure_get_string(c, "candidate-type");
      return type != nullptr ? type : "";
    };
    for (const auto& e : entries) {
      GstWebRTCStatsType type;
      if (!gst_structure_get(e.s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) continue;
      if (type == GST_WEBRTC_STATS_TRANSPORT) {
        const char* pair_id = gst_structure_get_string(e.s, "selected-candidate-pair-id");
        if (pair_id != nullptr) {
          if (const GstStructure* pair = find(pair_id)) {
            out.local_candidate_type = candidate_type("local-candidate-id", pair);
            out.remote_candidate_type = candidate_type("remote-candidate-id", pair);
          }
        }
      } else if (type == GST_WEBRTC_STATS_CANDIDATE_PAIR && out.local_candidate_type.empty()) {
        // webrtcbin 1.22 reports only the selected pair.
        out.local_candidate_type = candidate_type("local-candidate-id", e.s);
        out.remote_candidate_type = candidate_type("remote-candidate-id", e.s);
      } else if (type == GST_WEBRTC_STATS_OUTBOUND_RTP) {
        guint64 bytes = 0;
        guint packets = 0;
        if (gst_structure_get_uint64(e.s, "bytes-sent", &bytes)) out.bytes_sent += bytes;
        if (gst_structure_get_uint(e.s, "packets-sent", &packets)) out.packets_sent += packets;
        guint64 packets64 = 0;
        if (gst_structure_get_uint64(e.s, "packets-sent", &packets64)) out.packets_sent += packets64;
      } else if (type == GST_WEBRTC_STATS_INBOUND_RTP) {
        guint64 bytes = 0;
        guint packets = 0;
        if (gst_structure_get_uint64(e.s, "bytes-received", &bytes)) out.bytes_received += bytes;
        if (gst_structure_get_uint(e.s, "packets-received", &packets)) out.packets_received += packets;
        guint64 packets64 = 0;
        if (gst_structure_get_uint64(e.s, "packets-received", &packets64)) out.packets_received += packets64;
      }
    }
    return out;
  }

  // --- webrtcbin callbacks: on GStreamer threads; they only hand over.

  static void OnIceCandidateThunk(GstElement*, guint mline, gchar* candidate, gpointer data) {
    std::weak_ptr<PC> weak = *static_cast<std::weak_ptr<PC>*>(data);
    std::string line = candidate != nullptr ? candidate : "";
    Events().Post([weak, mline, line = std::move(line)] {
      auto pc = weak.lock();
      if (!pc) return;
      std::function<void(const Candidate&)> fn;
      Candidate c{.candidate = line, .sdp_mline_index = static_cast<uint16_t>(mline)};
      {
        MutexLock lock(pc->mu_);
        if (pc->closed_) return;
        fn = pc->on_candidate_;
        // webrtcbin names only the m-line; the mid comes from our description.
        if (mline < pc->local_mids_.size() && !pc->local_mids_[mline].empty()) c.sdp_mid = pc->local_mids_[mline];
      }
      if (fn) fn(c);
    });
  }

  static void OnStateThunk(GstElement* webrtc, GParamSpec*, gpointer data) {
    std::weak_ptr<PC> weak = *static_cast<std::weak_ptr<PC>*>(data);
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "connection-state", &state, nullptr);
    // The secure transport is in place now: its elements learn the latency
    // too (off webrtcbin's thread).
    if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
      if (auto pc = weak.lock(); pc && pc->pipeline_ != nullptr) {
        gst_element_call_async(pc->pipeline_, &PC::RecalculateLatency, nullptr, nullptr);
      }
    }
    Events().Post([weak, state] {
      auto pc = weak.lock();
      if (!pc) return;
      std::function<void(PeerConnectionState)> fn;
      {
        MutexLock lock(pc->mu_);
        if (pc->closed_) return;
        fn = pc->on_state_;
      }
      if (fn) fn(static_cast<PeerConnectionState>(state));
    });
  }

  static void OnICEStateThunk(GstElement* webrtc, GParamSpec*, gpointer data) {
    std::weak_ptr<PC> weak = *static_cast<std::weak_ptr<PC>*>(data);
    GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "ice-connection-state", &state, nullptr);
    Events().Post([weak, state] {
      auto pc = weak.lock();
      if (!pc) return;
      std::function<void(ICEConnectionState)> fn;
      {
        MutexLock lock(pc->mu_);
        if (pc->closed_) return;
        fn = pc->on_ice_state_;
      }
      if (fn) fn(static_cast<ICEConnectionState>(state));
    });
  }

  static void OnGatheringThunk(GstElement* webrtc, GParamSpec*, gpointer data) {
    GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
    auto pc = LockWeak<PC>(data);
    if (!pc) return;
    {
      MutexLock lock(pc->mu_);
      pc->gathering_complete_ = true;
    }
    pc->gathering_cv_.notify_all();
    // The end of gathering reaches the candidate callback as an empty
    // candidate, after every gathered one.
    std::weak_ptr<PC> weak = pc;
    pc.reset();
    Events().Post([weak] {
      auto p = weak.lock();
      if (!p) return;
      std::function<void(const Candidate&)> fn;
      {
        MutexLock lock(p->mu_);
        if (p->closed_) return;
        fn = p->on_candidate_;
      }
      if (fn) fn(Candidate{});
    });
  }

  static void OnFeedbackThunk(GObject*, guint type, guint fbtype, guint, guint, GstBuffer*, gpointer data) {
    // PSFB (206): PLI (1) or FIR (4).
    if (type != 206 || (fbtype != 1 && fbtype != 4)) return;
    std::weak_ptr<PC> weak = *static_cast<std::weak_ptr<PC>*>(data);
    Events().Post([weak] {
      auto pc = weak.lock();
      if (!pc) return;
      std::function<void()> fn;
      {
        MutexLock lock(pc->mu_);
        if (pc->closed_) return;
        fn = pc->on_keyframe_;
      }
      if (fn) fn();
    });
  }

  // A remote stream: an appsink per pad, the track announced with its first
  // packet (when its SSRC and payload type are known).
  static void OnPadAddedThunk(GstElement*, GstPad* pad, gpointer data) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    auto pc = LockWeak<PC>(data);
    if (!pc) return;
    pc->AddSink(pad);
  }

  void AddSink(GstPad* pad) {
    std::string kind = "video";
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(pad, "transceiver", &transceiver, nullptr);
    if (transceiver != nullptr) {
      GstWebRTCKind k = GST_WEBRTC_KIND_UNKNOWN;
      g_object_get(transceiver, "kind", &k, nullptr);
      if (k == GST_WEBRTC_KIND_AUDIO) kind = "audio";
      gst_object_unref(transceiver);
    }
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    if (sink == nullptr) return;
    // No last sample kept: packets go to the remote track's queue alone.
    g_object_set(sink, "sync", FALSE, "async", FALSE, "emit-signals", FALSE, "max-buffers", 64u, "drop", TRUE,
                 "enable-last-sample", FALSE, nullptr);
    auto state = std::make_shared<Sink>();
    state->pc = weak_from_this();
    state->kind = kind;
    state->appsink = sink;
    {
      MutexLock lock(sink_mu_);
      sinks_.push_back(state);
    }
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = &PC::OnSampleThunk;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new std::shared_ptr<Sink>(state),
                               [](gpointer d) { delete static_cast<std::shared_ptr<Sink>*>(d); });
    gst_bin_add(GST_BIN(pipeline_), sink);
    gst_element_sync_state_with_parent(sink);
    GstPad* sinkpad = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, sinkpad);
    gst_object_unref(sinkpad);
  }

  static GstFlowReturn OnSampleThunk(GstAppSink* appsink, gpointer data) {
    auto state = *static_cast<std::shared_ptr<Sink>*>(data);
    GstSample* sample = gst_app_sink_pull_sample(appsink);
    if (sample == nullptr) return GST_FLOW_OK;
    GstBuffer* buf = gst_sample_get_buffer(sample);
    GstMapInfo map;
    rtp::PacketPtr pkt;
    if (buf != nullptr && gst_buffer_map(buf, &map, GST_MAP_READ)) {
      auto parsed = rtp::ParsePacket(std::span<const uint8_t>(map.data, map.size));
      gst_buffer_unmap(buf, &map);
      if (parsed) pkt = *parsed;
    }
    std::shared_ptr<Remote> remote;
    bool announce = false;
    if (pkt) {
      auto pc = state->pc.lock();
      if (!pc) {
        gst_sample_unref(sample);
        return GST_FLOW_OK;
      }
      MutexLock lock(pc->sink_mu_);
      if (!state->remote) {
        state->remote = std::make_shared<Remote>(state->kind, pc->RemoteCodec(state->kind, pkt->header.payload_type),
                                                 pkt->header.ssrc, state->appsink);
        announce = true;
      }
      remote = state->remote;
    }
    gst_sample_unref(sample);
    if (!remote) return GST_FLOW_OK;
    if (announce) {
      std::weak_ptr<PC> weak = state->pc;
      Events().Post([weak, remote] {
        auto pc = weak.lock();
        if (!pc) return;
        std::function<void(std::shared_ptr<RemoteTrack>)> fn;
        {
          MutexLock lock(pc->mu_);
          if (pc->closed_) return;
          fn = pc->on_track_;
        }
        if (fn) fn(remote);
      });
    }
    remote->Push(std::move(pkt));
    return GST_FLOW_OK;
  }

  // The codec of a payload type of the remote description.
  Codec RemoteCodec(const std::string& kind, uint8_t pt) {
    MutexLock lock(mu_);
    for (const auto& m : remote_.media) {
      if (m.kind != kind) continue;
      for (const auto& c : m.codecs) {
        if (c.payload_type == pt) return FromSDPCodec(kind, c);
      }
    }
    return Codec{.payload_type = pt};
  }

  static void RecalculateLatency(GstElement* pipeline, gpointer) { gst_bin_recalculate_latency(GST_BIN(pipeline)); }

  static GstBusSyncReply BusThunk(GstBus*, GstMessage* msg, gpointer) {
    // An element whose latency changed: distribute the pipeline's anew, off
    // the streaming thread that posted the message.
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_LATENCY) {
      GstObject* top = GST_MESSAGE_SRC(msg);
      while (top != nullptr && GST_OBJECT_PARENT(top) != nullptr) top = GST_OBJECT_PARENT(top);
      if (top != nullptr && GST_IS_PIPELINE(top)) {
        gst_element_call_async(GST_ELEMENT(top), &PC::RecalculateLatency, nullptr, nullptr);
      }
    }
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(msg) == GST_MESSAGE_WARNING) {
      GError* err = nullptr;
      gchar* debug = nullptr;
      if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
        gst_message_parse_error(msg, &err, &debug);
      } else {
        gst_message_parse_warning(msg, &err, &debug);
      }
      EmitLog(GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR ? LogLevel::kError : LogLevel::kWarning,
              fmt::format("{}: {}", GST_OBJECT_NAME(GST_MESSAGE_SRC(msg)), err != nullptr ? err->message : ""));
      if (err != nullptr) g_error_free(err);
      g_free(debug);
    }
    // A dropped message is ours to release (it holds its source, and so
    // the whole pipeline, alive).
    gst_message_unref(msg);
    return GST_BUS_DROP;
  }

  Configuration config_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;  // owned by the pipeline
  GObject* session_ = nullptr;

  // Taken inside sink_mu_ (a remote track's first packet reads the codec).
  Mutex mu_ ACQUIRED_AFTER(sink_mu_);
  std::condition_variable gathering_cv_;
  bool closed_ GUARDED_BY(mu_) = false;
  bool described_ GUARDED_BY(mu_) = false;
  bool gathering_complete_ GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<Track>> tracks_ GUARDED_BY(mu_);
  std::vector<GObject*> channels_ GUARDED_BY(mu_);
  std::vector<std::string> local_mids_ GUARDED_BY(mu_);
  SDPSession remote_ GUARDED_BY(mu_);
  std::function<void(const Candidate&)> on_candidate_ GUARDED_BY(mu_);
  std::function<void(PeerConnectionState)> on_state_ GUARDED_BY(mu_);
  std::function<void(ICEConnectionState)> on_ice_state_ GUARDED_BY(mu_);
  std::function<void(std::shared_ptr<RemoteTrack>)> on_track_ GUARDED_BY(mu_);
  std::function<void()> on_keyframe_ GUARDED_BY(mu_);

  Mutex sink_mu_;
  std::vector<std::shared_ptr<Sink>> sinks_ GUARDED_BY(sink_mu_);
};

}  // namespace

std::string_view StateName(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::kNew:
      return "new";
    case PeerConnectionState::kConnecting:
      return "connecting";
    case PeerConnectionState::kConnected:
      return "connected";
    case PeerConnectionState::kDisconnected:
      return "disconnected";
    case PeerConnectionState::kFailed:
      return "failed";
    case PeerConnectionState::kClosed:
      return "closed";
  }
  return "unknown";
}

std::string_view StateName(ICEConnectionState state) {
  switch (state) {
    case ICEConnectionState::kNew:
      return "new";
    case ICEConnectionState::kChecking:
      return "checking";
    case ICEConnectionState::kConnected:
      return "connected";
    case ICEConnectionState::kCompleted:
      return "completed";
    case ICEConnectionState::kFailed:
      return "failed";
    case ICEConnectionState::kDisconnected:
      return "disconnected";
    case ICEConnectionState::kClosed:
      return "closed";
  }
  return "unknown";
}

std::vector<Codec> DefaultCodecs(std::string_view kind) {
  if (kind == "video") {
    return {
        {.mime = "video/H264",
         .clock_rate = 90000,
         .fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
         .payload_type = 96},
        {.mime = "video/H264",
         .clock_rate = 90000,
         .fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640032",
         .payload_type = 97},
        {.mime = "video/H265", .clock_rate = 90000, .payload_type = 98},
    };
  }
  return {
      {.mime = "audio/opus",
       .clock_rate = 48000,
       .channels = 2,
       .fmtp = "minptime=10;useinbandfec=1",
       .payload_type = 111},
      {.mime = "audio/PCMU", .clock_rate = 8000, .channels = 1, .payload_type = 0},
      {.mime = "audio/PCMA", .clock_rate = 8000, .channels = 1, .payload_type = 8},
  };
}

Result<std::shared_ptr<PeerConnection>> PeerConnection::New(const Configuration& config) {
  auto pc = std::make_shared<PC>(config);
  if (auto st = pc->Init(); !st) {
    pc->Close();
    return Unexpected(st.error());
  }
  return std::static_pointer_cast<PeerConnection>(pc);
}

}  // namespace brisol::rtc
