/*
 * Connects one viewer to one camera stream over WebRTC and takes the connection down again. Build
 * attaches a track writer for up to one video and one audio format and registers callbacks;
 * HandleOffer then produces the answer, and reading starts only once the connection is up. State
 * callbacks, timers and write errors all end in Close, which takes effect once. The mutex mu_
 * guards the changing state, and candidates, key frame requests and closing callbacks are passed
 * on with it released.
 */
#include "webrtc/peer.h"

#include <thread>

#include "base/gotext.h"
#include "base/task_group.h"
#include "base/worker_pool.h"
#include "lib/rtc/gst.h"
#include "logger/logger.h"
#include "streaming/stream.h"
#include "webrtc/track_writer.h"

namespace brisol::webrtc {
namespace {

constexpr std::string_view kTag = "p2p_signaling";
constexpr auto kGatheringWait = std::chrono::seconds(2);

ICECandidate ToSignaling(const rtc::Candidate& c) {
  return ICECandidate{.candidate = c.candidate, .sdpMLineIndex = c.sdp_mline_index, .sdpMid = c.sdp_mid};
}

void LogFromGStreamer(rtc::LogLevel level, std::string_view text) {
  switch (level) {
    case rtc::LogLevel::kError:
      logger::Error("gstreamer", "{}", text);
      break;
    case rtc::LogLevel::kWarning:
      logger::Warning("gstreamer", "{}", text);
      break;
    case rtc::LogLevel::kInfo:
      logger::Info("gstreamer", "{}", text);
      break;
    case rtc::LogLevel::kDebug:
      logger::Debug("gstreamer", "{}", text);
      break;
  }
}

}  // namespace

Result<API> NewAPI() {
  // GStreamer's lines pass the WebRTC redaction (in the sink) and the
  // logger's own.
  rtc::InitGStreamer(&LogFromGStreamer);
  if (auto st = rtc::CheckPlugins(); !st) return Unexpected(st.error());
  API api;
  api.NewPeerConnection = [](const rtc::Configuration& config) { return rtc::PeerConnection::New(config); };
  return api;
}

// Makes a peer of either kind. A local one waits for gathering in HandleOffer and uses `grace`;
// any other sends candidates one by one and uses the API's own grace. Nothing is sent to the
// viewer yet.
Result<std::shared_ptr<Peer>> Build(const API& api, PeerOptions options, bool local, std::chrono::nanoseconds grace) {
  auto pc = api.NewPeerConnection(rtc::Configuration{.ice_servers = options.ICEServers,
                                                     .relay_only = api.RelayOnly,
                                                     .local_addresses = api.LocalAddresses,
                                                     .name = "peer"});
  if (!pc) return Unexpected(Wrap(pc.error(), "new peer connection"));
  std::shared_ptr<Peer> peer(new Peer());
  peer->key_ = options.Key;
  peer->pc_ = *pc;
  peer->stream_ = options.Stream;
  peer->send_candidate_ = std::move(options.SendCandidate);
  peer->on_closed_ = std::move(options.OnClosed);
  peer->on_end_ = std::move(options.OnEnd);
  peer->clock_ = api.TimerClock != nullptr ? api.TimerClock : &RealClock();
  peer->connect_timeout_ = api.ConnectTimeout;
  peer->wait_gathering_ = local;
  peer->disconnect_grace_ = local ? grace : api.RemoteDisconnectGrace;

  // Undoes a partly built peer. The reader must come off the stream first, as its callback points
  // into the peer's writers. OnClosed and OnEnd are not called, because the caller never received
  // a peer.
  auto fail = [&](Error err) -> Result<std::shared_ptr<Peer>> {
    if (peer->reader_added_) peer->stream_->RemoveReader(peer.get());
    peer->pc_->Close();
    return Unexpected(std::move(err));
  };
  // Callbacks stored in the stream and the peer connection hold the peer weakly. A shared pointer
  // in pc_'s callbacks would form a cycle, since the peer owns pc_, and it would never be freed.
  std::weak_ptr<Peer> weak = peer;
  bool have_video = false, have_audio = false;
  for (const auto& media : peer->stream_->Desc.medias) {
    const bool video = media->type == "video";
    for (const auto& format : media->formats) {
      // The first usable format of each kind wins: if one video format is unsupported and the next
      // is not, the second gets the track and later ones are ignored. A media of any type other
      // than "video" counts towards the audio slot.
      if (video ? have_video : have_audio) break;
      auto writer = TrackWriter::New(format, media->type);
      if (!writer) {
        if (Is(writer.error(), kErrUnsupportedFormat)) {
          logger::Debug(kTag, "Peer {}: skipping {} track ({})", peer->key_.String(), media->type, writer.error());
          continue;
        }
        return fail(Wrapf(writer.error(), "new {} track writer", media->type));
      }
      auto track = peer->pc_->AddTrack((*writer)->Init());
      if (!track) return fail(Wrapf(track.error(), "add {} track", media->type));
      (*writer)->Attach(*track);
      // The raw pointer survives the move into writers_, because only the ownership moves. It is
      // valid while the peer lives, so the reader has to be removed, by Close or `fail`, before
      // the peer is destroyed.
      TrackWriter* w = writer->get();
      peer->writers_.push_back(std::move(*writer));
      peer->stream_->AddReader(peer.get(), *media, *format, [w, weak](const unit::UnitPtr& u) {
        auto st = w->Write(u);
        // The error ends the reader; the peer goes with it.
        if (!st) {
          if (auto p = weak.lock()) {
            logger::Warning(kTag, "Peer {}: stream reader stopped: {}", p->key_.String(), st.error());
            p->CloseAsync();
          }
        }
        return st;
      });
      peer->reader_added_ = true;
      (video ? have_video : have_audio) = true;
    }
  }
  if (!have_video && !have_audio) {
    return fail(KindErrorf(kErrUnsupportedFormat, "no H264/H265/Opus/G711 track in stream"));
  }
  peer->pc_->OnICECandidate([weak](const rtc::Candidate& c) {
    if (auto p = weak.lock()) p->OnLocalCandidate(c);
  });
  peer->pc_->OnConnectionStateChange([weak](rtc::PeerConnectionState s) {
    if (auto p = weak.lock()) p->OnConnectionState(s);
  });
  peer->pc_->OnICEConnectionStateChange([weak](rtc::ICEConnectionState s) {
    if (auto p = weak.lock()) p->OnICEState(s);
  });
  peer->pc_->OnKeyframeRequest([weak] {
    if (auto p = weak.lock()) p->RequestKeyframe(false);
  });
  return peer;
}

// The zero grace is a placeholder: Build reads that argument only for local peers.
Result<std::shared_ptr<Peer>> NewPeer(const API& api, PeerOptions options) {
  return Build(api, std::move(options), false, std::chrono::nanoseconds(0));
}

// The answer of such a peer carries its candidates, so SendCandidate does nothing; it is still
// set, since calling an empty std::function throws.
Result<std::shared_ptr<Peer>> NewLocalPeer(const API& api, PeerKey key, std::shared_ptr<streaming::Stream> stream,
                                           std::function<void(Peer*)> on_closed,
                                           std::function<void(const LiveViewSession&)> on_end,
                                           std::chrono::nanoseconds grace) {
  PeerOptions options{.Key = std::move(key),
                      .Stream = std::move(stream),
                      .SendCandidate = [](const ICECandidate&) {},
                      .OnClosed = std::move(on_closed),
                      .OnEnd = std::move(on_end)};
  return Build(api, std::move(options), true, grace);
}

Peer::~Peer() = default;

// Needs the order offer, answer, local description, and only then the wait for gathering. An error
// is returned without closing the peer, so the caller still has to close it.
Result<std::string> Peer::HandleOffer(const std::string& offer) {
  const auto started = std::chrono::steady_clock::now();
  if (auto st = pc_->SetRemoteDescription(rtc::SDPType::kOffer, offer); !st) {
    return Unexpected(Wrap(st.error(), "set remote description"));
  }
  auto answer = pc_->CreateAnswer();
  if (!answer) return Unexpected(Wrap(answer.error(), "create answer"));
  if (auto st = pc_->SetLocalDescription(rtc::SDPType::kAnswer, *answer); !st) {
    return Unexpected(Wrap(st.error(), "set local description"));
  }
  const auto described = std::chrono::steady_clock::now();
  if (wait_gathering_ && !pc_->WaitGatheringComplete(kGatheringWait)) {
    logger::Warning(kTag, "Peer {}: ICE gathering not complete after {}, answering with the candidates so far",
                    key_.String(), FormatDuration(kGatheringWait));
  }
  // Where a viewer's time to first frame goes, for the benchmark.
  const auto gathered = std::chrono::steady_clock::now();
  logger::Debug(kTag, "Peer {}: descriptions {}, gathering {}", key_.String(),
                FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(described - started)),
                FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(gathered - described)));
  {
    MutexLock lock(mu_);
    // The wait above ran without the lock, so the peer may have been closed or connected
    // meanwhile. A closed peer gives no answer, and a connected one needs no connect timer.
    if (closed_) return Unexpected(Errorf("peer closed"));
    // A viewer that never connects must not hold the stream for ever.
    if (connect_timeout_.count() > 0 && !connected_) {
      connect_timer_ = CloseAfter(
          connect_timeout_, [](const Peer& p) REQUIRES(p.mu_) { return !p.connected_; },
          [](const Peer& p, std::chrono::nanoseconds d) {
            logger::Info(kTag, "Peer {}: not connected within {}, closing", p.key_.String(), FormatDuration(d));
          });
    }
  }
  return pc_->LocalDescription();
}

// To be called once the answer has gone out: until then OnLocalCandidate queues what it gets, so
// that no candidate overtakes the answer. A second call does nothing. The queue is swapped out
// under the lock and sent after it is released.
void Peer::FlushCandidates() {
  std::vector<ICECandidate> taken;
  {
    MutexLock lock(mu_);
    if (closed_ || answered_) return;
    answered_ = true;
    taken.swap(pending_);
  }
  for (const auto& c : taken) send_candidate_(c);
}

Status Peer::AddICECandidate(const ICECandidate& candidate) {
  {
    MutexLock lock(mu_);
    // Candidates count before the connection has accepted them, so malformed ones use up the limit
    // too. Past it the call still reports success, and only the first drop is logged, lest a flood
    // fill the log.
    if (remote_candidates_ >= kMaxRemoteCandidates) {
      // A viewer that floods candidates gets no more ICE checks for them.
      if (dropped_candidates_++ == 0) {
        logger::Warning(kTag, "Peer {}: more than {} remote candidates, dropping the rest", key_.String(),
                        kMaxRemoteCandidates);
      }
      return Ok();
    }
    remote_candidates_++;
  }
  rtc::Candidate c{
      .candidate = candidate.candidate, .sdp_mline_index = candidate.sdpMLineIndex, .sdp_mid = candidate.sdpMid};
  if (auto st = pc_->AddICECandidate(c); !st) return Unexpected(Wrap(st.error(), "add ice candidate"));
  return Ok();
}

void Peer::SetKeyframeRequester(std::function<void(bool)> fn) {
  MutexLock lock(mu_);
  keyframes_ = std::move(fn);
}

// The requester is copied under the lock and called outside it, so it may call back into the peer
// or be replaced meanwhile. Without one the request is dropped. A viewer's own requests come with
// `forced` false; the one made on connecting is true.
void Peer::RequestKeyframe(bool forced) {
  std::function<void(bool)> fn;
  {
    MutexLock lock(mu_);
    fn = keyframes_;
  }
  if (fn) fn(forced);
}

bool Peer::Closed() const {
  MutexLock lock(mu_);
  return closed_;
}

void Peer::OnLocalCandidate(const rtc::Candidate& c) {
  if (c.candidate.empty()) return;  // end of gathering
  ICECandidate sc = ToSignaling(c);
  {
    MutexLock lock(mu_);
    // A local peer's candidates are not sent singly: the description returned by HandleOffer is
    // read after the gathering wait.
    if (closed_ || wait_gathering_) return;
    if (!answered_) {
      pending_.push_back(std::move(sc));
      return;
    }
  }
  send_candidate_(sc);
}

void Peer::OnConnectionState(rtc::PeerConnectionState state) {
  logger::Info(kTag, "Peer {}: connection state {}", key_.String(), rtc::StateName(state));
  switch (state) {
    case rtc::PeerConnectionState::kConnected:
      MarkConnected();
      break;
    // Goes through the pool rather than closing inside the connection's own callback. If Close
    // itself caused the state, the second Close finds closed_ set and returns.
    case rtc::PeerConnectionState::kFailed:
    case rtc::PeerConnectionState::kClosed:
      CloseAsync();
      break;
    default:
      break;
  }
}

void Peer::OnICEState(rtc::ICEConnectionState state) {
  logger::Debug(kTag, "Peer {}: ICE state {}", key_.String(), rtc::StateName(state));
  bool close = false;
  {
    MutexLock lock(mu_);
    if (closed_) return;
    switch (state) {
      case rtc::ICEConnectionState::kConnected:
      case rtc::ICEConnectionState::kCompleted:
        // Resetting the pointer matters as much as stopping the timer: a callback already waiting
        // for mu_ then sees null in its `due` check and leaves the recovered peer open.
        if (disconnect_timer_) {
          disconnect_timer_->Stop();
          disconnect_timer_.reset();
        }
        break;
      case rtc::ICEConnectionState::kDisconnected:
        // A repeated report does not restart a running countdown, so the grace counts from the
        // first. With a grace of zero no timer is made, and the peer stays until the connection
        // fails or is closed.
        if (!disconnect_timer_ && disconnect_grace_.count() > 0) {
          disconnect_timer_ = CloseAfter(
              disconnect_grace_, [](const Peer& p) REQUIRES(p.mu_) { return p.disconnect_timer_ != nullptr; },
              [](const Peer& p, std::chrono::nanoseconds d) {
                logger::Info(kTag, "Peer {}: ICE disconnected for {}, closing", p.key_.String(), FormatDuration(d));
              });
        }
        break;
      case rtc::ICEConnectionState::kFailed:
      case rtc::ICEConnectionState::kClosed:
        close = true;
        break;
      default:
        break;
    }
  }
  if (close) CloseAsync();
}

void Peer::MarkConnected() {
  std::string type = "unknown";
  // Asked for before mu_ is taken. A type outside the four known ones, or missing statistics, is
  // recorded as "unknown".
  if (auto stats = pc_->GetStats(); stats) {
    const auto& t = stats->local_candidate_type;
    if (t == "host" || t == "srflx" || t == "prflx" || t == "relay") type = t;
  }
  {
    MutexLock lock(mu_);
    // Only the first connection counts: a later return to this state must not reset the start time
    // or start the reader twice. A closed peer must not start one at all, as its reader is already
    // gone.
    if (closed_ || connected_) return;
    connected_ = true;
    connected_at_ = clock_->Monotonic();
    candidate_type_ = type;
    if (connect_timer_) {
      connect_timer_->Stop();
      connect_timer_.reset();
    }
    // Reading starts now, not at the answer: what was sent before would
    // wait for the connection in the track's queue, and the stream's kept
    // group (sent at once) is the newest now.
    if (!reader_started_) {
      reader_started_ = true;
      stream_->StartReaderFromGroup(this, [this](const rtp::Format& format, const std::vector<unit::UnitPtr>& group) {
        for (const auto& w : writers_) {
          if (w->Writes(format)) w->StartWithGroup(group);
        }
      });
    }
  }
  // Outside the lock, because RequestKeyframe takes mu_ itself.
  RequestKeyframe(true);
}

// Closes the peer after `d` if `due` still holds then. `due` runs under mu_ and so may read
// guarded fields. The lock is released before `log` and Close, which locks it again. The weak
// pointer lets the peer be destroyed before the timer fires.
std::shared_ptr<Timer> Peer::CloseAfter(std::chrono::nanoseconds d, bool (*due)(const Peer&),
                                        void (*log)(const Peer&, std::chrono::nanoseconds)) {
  std::weak_ptr<Peer> weak = weak_from_this();
  return clock_->AfterFunc(d, [weak, d, due, log] {
    auto p = weak.lock();
    if (!p) return;
    {
      MutexLock lock(p->mu_);
      if (p->closed_ || !due(*p)) return;
    }
    log(*p, d);
    p->Close();
  });
}

// Close waits for the reader's task, so a failing write, which runs in that task, would wait for
// itself if it called Close directly. The task's shared pointer keeps the peer alive until Close
// returns. The peer must already be owned by a shared_ptr.
void Peer::CloseAsync() {
  WorkerPool::Shared().Post([self = shared_from_this()] { self->Close(); });
}

void Peer::StopTimersLocked() {
  for (auto* t : {&disconnect_timer_, &connect_timer_}) {
    if (*t) {
      (*t)->Stop();
      t->reset();
    }
  }
}

// Safe to repeat from several threads: the first caller sets closed_ and does the work, the others
// return at once, perhaps before it is finished. The session is filled in under the lock, so its
// fields agree with each other; a peer that never connected reports an empty candidate type and no
// measured duration.
void Peer::Close() {
  LiveViewSession session;
  {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    pending_.clear();
    StopTimersLocked();
    // Waits for the reader's task; our writes never block it.
    if (reader_added_) stream_->RemoveReader(this);
    session.ChannelID = key_.channelID;
    session.Connected = connected_;
    session.CandidateType = connected_ ? candidate_type_ : "";
    if (connected_) session.Duration = clock_->Monotonic() - connected_at_;
  }
  // Done without mu_, which the state callbacks registered in Build take. The owner's callbacks
  // run last, so they find the reader removed and may call Closed.
  pc_->Close();
  logger::Info(kTag, "Peer {}: closed", key_.String());
  if (on_closed_) on_closed_(this);
  if (on_end_) on_end_(session);
}

}  // namespace brisol::webrtc
