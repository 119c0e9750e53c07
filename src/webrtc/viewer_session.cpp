/*
 * Runs one viewer session from offer to teardown. Start arms the time-out and sends an offer; the
 * peer's answer and candidates come in through ApplyAnswer and AddRemoteCandidate, and the
 * connection hands its tracks to the relay. The relay then calls back either Publish with a
 * finished stream or Fail with an error. Both end in FinishLocked, which stores the first result
 * and wakes WaitReady, after which ResultValue can be read. Teardown goes through Close, whose
 * `closed_` flag makes the other entry points back out.
 */
#include "webrtc/viewer_session.h"

#include <algorithm>
#include <thread>

#include "base/gotext.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "base/worker_pool.h"
#include "lib/rtc/sdp.h"
#include "logger/logger.h"
#include "streaming/stream.h"
#include "webrtc/service.h"

namespace brisol::webrtc {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTag = "p2p_signaling";
// Least time between two keyframe requests that are not forced.
constexpr auto kKeyframeInterval = 500ms;

// Sort key for PreferVideoCodecs, lower first; the MIME type is compared without regard to case.
int CodecRank(const rtc::Codec& c) {
  if (EqualFold(c.mime, "video/H264")) return 0;
  if (EqualFold(c.mime, "video/H265")) return 1;
  return 2;
}

rtc::Candidate ToStack(const ICECandidate& c) {
  return rtc::Candidate{.candidate = c.candidate, .sdp_mline_index = c.sdpMLineIndex, .sdp_mid = c.sdpMid};
}

}  // namespace

std::vector<rtc::Codec> PreferVideoCodecs(std::vector<rtc::Codec> codecs) {
  // The sort must be stable, because codecs of equal rank keep the order they came in. VP8, H265,
  // H264 rank 2, 1, 0 and come out as H264, H265, VP8.
  std::stable_sort(codecs.begin(), codecs.end(),
                   [](const rtc::Codec& a, const rtc::Codec& b) { return CodecRank(a) < CodecRank(b); });
  return codecs;
}

// An answer that does not parse counts as one without audio. A section that is "sendrecv" but
// names neither "msid" nor "ssrc" does not count either, since nothing in it announces a track;
// the search then goes on to the next section.
bool AnswerSendsAudio(const std::string& sdp) {
  auto parsed = rtc::ParseSDP(sdp);
  if (!parsed) return false;
  for (const auto& m : parsed->media) {
    if (m.kind != "audio" || m.port == 0) continue;
    if (!m.HasAttribute("sendonly") && !m.HasAttribute("sendrecv")) continue;
    if (m.HasAttribute("msid") || m.HasAttribute("ssrc")) return true;
  }
  return false;
}

ViewerSession::ViewerSession(std::weak_ptr<Service> svc, ViewerKey key, std::string target, std::string channel)
    : svc_(std::move(svc)), key_(std::move(key)), target_(std::move(target)), channel_(std::move(channel)) {
  auto s = svc_.lock();
  // With the service already gone the real clock stands in, so `clock_` is never left unset here.
  clock_ = s ? s->clock_ : &RealClock();
}

std::shared_ptr<ViewerSession> ViewerSession::New(const std::weak_ptr<Service>& svc, ViewerKey key, std::string target,
                                                  std::string channel) {
  auto session = std::make_shared<ViewerSession>(svc, std::move(key), std::move(target), std::move(channel));
  auto s = svc.lock();
  const auto grace = s ? s->opts_.ViewerAudioGrace : std::chrono::nanoseconds(1s);
  // The relay calls back into its session; weak, so neither keeps the other.
  std::weak_ptr<ViewerSession> weak = session;
  // The relay is built here and not in the constructor because its callbacks need a weak pointer
  // to a session that a shared_ptr already owns.
  session->relay_ = std::make_shared<RelayStream>(
      session->key_, grace, session->clock_,
      [weak](const std::shared_ptr<streaming::Stream>& stream, std::shared_ptr<rtc::RemoteTrack> video) {
        if (auto self = weak.lock()) {
          self->Publish(stream, std::move(video));
        } else {
          // With the session gone nobody else would take over this stream, so it is closed on the
          // spot.
          stream->Close();
        }
      },
      [weak](Error err) {
        if (auto self = weak.lock()) self->Fail(std::move(err));
      });
  return session;
}

// ---------------------------------------------------------------------------
// Offer

void ViewerSession::Start(std::chrono::nanoseconds timeout) {
  {
    MutexLock lock(mu_);
    std::weak_ptr<ViewerSession> weak = weak_from_this();
    const ViewerKey key = key_;
    // Armed before the offer, so that the time spent fetching ICE servers and building the
    // connection counts towards the limit. It runs until FinishLocked stops it, which means until
    // video is published and not merely until an answer arrives.
    timeout_ = clock_->AfterFunc(timeout, [weak, key, timeout] {
      if (auto self = weak.lock()) {
        self->FailPending(KindErrorf(kErrPeerNotConnected, "no answer with video from {} within {}", key.String(),
                                     FormatDuration(timeout)));
      }
    });
  }
  if (auto st = Offer(); !st) Fail(KindErrorf(kErrPeerNotConnected, "{}: {}", key_.String(), st.error()));
}

Status ViewerSession::Offer() {
  auto svc = svc_.lock();
  if (!svc) return Unexpected(Errorf("service gone"));
  if (svc->sender_ == nullptr) return Unexpected(Errorf("no signalling socket to offer through"));
  // Fetched only when the configuration asks for it and the service holds no servers yet; this
  // happens on the caller's task and delays the offer.
  if (svc->cfg_.FetchICEServers && !svc->HasICEServers()) svc->FetchICEServersForOffer(Ctx::Background());
  auto pc = svc->api_.NewPeerConnection(rtc::Configuration{.ice_servers = svc->ICEServers(),
                                                           .relay_only = svc->api_.RelayOnly,
                                                           .local_addresses = svc->api_.LocalAddresses,
                                                           .name = "viewer"});
  if (!pc) return Unexpected(Wrap(pc.error(), "new peer connection"));
  {
    MutexLock lock(mu_);
    // Close may have run while the connection was being built. It closes only what it finds in
    // `pc_`, so a connection that comes too late has to be closed here, after the lock is
    // released.
    if (closed_) {
      lock.Unlock();
      (*pc)->Close();
      return Unexpected(Errorf("session closed"));
    }
    pc_ = *pc;
  }
  rtc::PeerConnection& conn = **pc;
  if (auto st = conn.AddTransceiver({.kind = "video", .codecs = PreferVideoCodecs(rtc::DefaultCodecs("video"))}); !st) {
    return Unexpected(Wrap(st.error(), "add video transceiver"));
  }
  if (auto st = conn.AddTransceiver({.kind = "audio", .codecs = rtc::DefaultCodecs("audio")}); !st) {
    return Unexpected(Wrap(st.error(), "add audio transceiver"));
  }
  if (channel_.empty()) {
    // A phone expects the channel; nothing is sent or read on it.
    if (auto st = conn.CreateDataChannel("messaging"); !st) {
      return Unexpected(Wrapf(st.error(), "create {} data channel", "messaging"));
    }
  }
  // The callbacks are set before SetLocalDescription, which starts candidate gathering; set later,
  // they could miss early candidates. They hold weak pointers because the session owns the
  // connection, and a strong one would keep both alive in a circle.
  std::weak_ptr<ViewerSession> weak = weak_from_this();
  conn.OnICECandidate([weak](const rtc::Candidate& c) {
    if (auto self = weak.lock()) self->OnLocalCandidate(c);
  });
  conn.OnConnectionStateChange([weak](rtc::PeerConnectionState s) {
    if (auto self = weak.lock()) self->OnConnectionState(s);
  });
  std::weak_ptr<RelayStream> relay = relay_;
  conn.OnTrack([relay](std::shared_ptr<rtc::RemoteTrack> track) {
    if (auto r = relay.lock()) r->AddTrack(std::move(track));
  });
  auto offer = conn.CreateOffer();
  if (!offer) return Unexpected(Wrap(offer.error(), "create offer"));
  if (auto st = conn.SetLocalDescription(rtc::SDPType::kOffer, *offer); !st) {
    return Unexpected(Wrap(st.error(), "set local description"));
  }
  if (auto st = svc->sender_->SendSDP(target_, channel_, SDP{.sdp = conn.LocalDescription(), .type = "offer"}); !st) {
    return Unexpected(Wrap(st.error(), "send offer"));
  }
  // Candidates may go out only from here on, so that the peer has the offer before the first
  // candidate that belongs to it.
  FlushLocalCandidates();
  logger::Info(kTag, "Viewer {}: offer sent", key_.String());
  return Ok();
}

void ViewerSession::OnConnectionState(rtc::PeerConnectionState state) {
  logger::Info(kTag, "Viewer {}: connection state {}", key_.String(), rtc::StateName(state));
  switch (state) {
    case rtc::PeerConnectionState::kFailed:
    case rtc::PeerConnectionState::kClosed:
      // Close also closes the connection, and a state change raised by that ends up here too; Fail
      // then returns at once because `closed_` is already set.
      Fail(KindErrorf(kErrPeerNotConnected, "{}: connection {}", key_.String(), rtc::StateName(state)));
      return;
    case rtc::PeerConnectionState::kDisconnected: {
      // A connection that does not come back would hold the relay and its
      // readers for ever.
      auto svc = svc_.lock();
      MutexLock lock(mu_);
      // A timer that is already pending is left alone, so a repeated "disconnected" does not
      // extend the grace period.
      if (closed_ || disconnected_ || !svc) return;
      std::weak_ptr<ViewerSession> weak = weak_from_this();
      const ViewerKey key = key_;
      const auto grace = svc->opts_.ViewerDisconnectGrace;
      disconnected_ = clock_->AfterFunc(grace, [weak, key, grace] {
        auto self = weak.lock();
        if (!self) return;
        {
          MutexLock self_lock(self->mu_);
          // The connection may have recovered just as the timer fired, when Stop comes too late.
          // The connected case resets `disconnected_` under the lock, and an empty pointer here
          // means the session goes on.
          if (self->closed_ || !self->disconnected_) return;
        }
        logger::Warning(kTag, "Viewer {}: connection disconnected for {}, closing", key.String(),
                        FormatDuration(grace));
        self->Fail(KindErrorf(kErrPeerNotConnected, "{}: connection failed", key.String()));
      });
      return;
    }
    case rtc::PeerConnectionState::kConnected: {
      MutexLock lock(mu_);
      if (disconnected_) {
        disconnected_->Stop();
        disconnected_.reset();
      }
      return;
    }
    // Other states, connecting among them, leave a pending disconnect timer running; only
    // "connected" cancels it.
    default:
      return;
  }
}

// ---------------------------------------------------------------------------
// Candidates

void ViewerSession::OnLocalCandidate(const rtc::Candidate& c) {
  if (c.candidate.empty()) return;  // end of gathering
  ICECandidate sc{.candidate = c.candidate, .sdpMLineIndex = c.sdp_mline_index, .sdpMid = c.sdp_mid};
  {
    MutexLock lock(mu_);
    if (closed_) return;
    // Gathering can produce candidates before the offer has been sent; they are parked until
    // FlushLocalCandidates takes them.
    if (!offer_sent_) {
      local_pending_.push_back(std::move(sc));
      return;
    }
  }
  SendCandidate(sc);
}

void ViewerSession::FlushLocalCandidates() {
  std::vector<ICECandidate> taken;
  {
    MutexLock lock(mu_);
    if (closed_ || offer_sent_) return;
    // Setting the flag and taking the list under one lock means that each candidate is either in
    // the list or sent directly, never both or neither. A new one may still overtake those taken
    // here.
    offer_sent_ = true;
    taken.swap(local_pending_);
  }
  for (const auto& c : taken) SendCandidate(c);
}

// Reached only after `offer_sent_` is set, hence after Offer has checked `sender_`. A failed send
// is logged and the session goes on, as other candidates may still connect.
void ViewerSession::SendCandidate(const ICECandidate& candidate) {
  auto svc = svc_.lock();
  if (!svc) return;
  if (auto st = svc->sender_->SendICECandidate(target_, channel_, candidate); !st) {
    logger::Warning(kTag, "Viewer {}: send candidate failed: {}", key_.String(), st.error());
  }
}

void ViewerSession::AddRemoteCandidate(const ICECandidate& candidate) {
  {
    MutexLock lock(mu_);
    if (closed_ || !pc_) return;
    // The limit covers parked and applied candidates together, so a peer can neither grow the
    // pending list nor load the connection without bound. Only the first one dropped is logged.
    if (remote_candidates_ >= kMaxRemoteCandidates) {
      if (dropped_candidates_++ == 0) {
        logger::Warning(kTag, "Viewer {}: more than {} remote candidates, dropping the rest", key_.String(),
                        kMaxRemoteCandidates);
      }
      return;
    }
    remote_candidates_++;
    // The connection cannot take a remote candidate before it has the remote description, so early
    // ones wait for ApplyAnswer.
    if (!remote_applied_) {
      remote_pending_.push_back(candidate);
      return;
    }
  }
  AddRemoteCandidateNow(candidate);
}

void ViewerSession::AddRemoteCandidateNow(const ICECandidate& candidate) {
  std::shared_ptr<rtc::PeerConnection> pc;
  {
    MutexLock lock(mu_);
    pc = pc_;
  }
  if (!pc) return;
  if (auto st = pc->AddICECandidate(ToStack(candidate)); !st) {
    logger::Warning(kTag, "Viewer {}: add candidate failed: {}", key_.String(), st.error());
  }
}

// ---------------------------------------------------------------------------
// Answer

void ViewerSession::ApplyAnswer(const std::string& sdp) {
  std::shared_ptr<rtc::PeerConnection> pc;
  {
    MutexLock lock(mu_);
    if (closed_ || answered_ || !pc_) {
      logger::Debug(kTag, "Viewer {}: unexpected answer ignored", key_.String());
      return;
    }
    // Set before the answer is applied, so a second answer is ignored even while the first is in
    // progress or after it has failed.
    answered_ = true;
    pc = pc_;
  }
  if (auto st = CheckSessionDescription(sdp); !st) {
    Fail(KindErrorf(kErrPeerNotConnected, "{}: apply answer: {}", key_.String(), st.error()));
    return;
  }
  // Must come before SetRemoteDescription, after which tracks can arrive; the relay should know by
  // then whether to expect audio.
  relay_->SetExpectAudio(AnswerSendsAudio(sdp));
  if (auto st = pc->SetRemoteDescription(rtc::SDPType::kAnswer, sdp); !st) {
    Fail(KindErrorf(kErrPeerNotConnected, "{}: apply answer: {}", key_.String(), st.error()));
    return;
  }
  std::vector<ICECandidate> pending;
  {
    MutexLock lock(mu_);
    // Changed together with the swap, so a candidate arriving now is either in `pending` or goes
    // straight to the connection.
    remote_applied_ = true;
    pending.swap(remote_pending_);
  }
  for (const auto& c : pending) AddRemoteCandidateNow(c);
  logger::Info(kTag, "Viewer {}: answer applied", key_.String());
}

// ---------------------------------------------------------------------------
// Results

void ViewerSession::Publish(const std::shared_ptr<streaming::Stream>& stream, std::shared_ptr<rtc::RemoteTrack> video) {
  {
    MutexLock lock(mu_);
    // The session was closed or already has its result. This stream was never stored, so Close
    // would not find it and it is closed here.
    if (closed_ || finished_) {
      lock.Unlock();
      stream->Close();  // never registered
      return;
    }
    // Waiters wake from here on, possibly before the stream is entered in the service's table
    // below.
    FinishLocked(stream, std::nullopt);
    video_ = std::move(video);
  }
  if (auto svc = svc_.lock()) {
    {
      MutexLock lock(svc->mu_);
      svc->relays_[stream.get()] = shared_from_this();
    }
    // A close that ran meanwhile did not find it registered.
    bool closed = false;
    {
      MutexLock lock(mu_);
      closed = closed_;
    }
    // Either Close finds the entry and erases it, or its `closed_` is seen here and the entry is
    // taken back. The stream itself is left to Close, which finds it in `stream_`.
    if (closed) {
      MutexLock lock(svc->mu_);
      svc->relays_.erase(stream.get());
      return;
    }
  }
  logger::Info(kTag, "Viewer {}: relaying {} track(s)", key_.String(), stream->Desc.medias.size());
  // Forced, so that readers get a picture they can start decoding from without waiting for the
  // peer's next one.
  RequestKeyframe(true);
}

void ViewerSession::RequestKeyframe(bool force) {
  std::shared_ptr<rtc::RemoteTrack> video;
  {
    MutexLock lock(mu_);
    if (closed_ || !pc_ || !video_) return;
    const auto now = clock_->Monotonic();
    // Requests at 0, 300 and 600 ms send the first and the third. The flag is needed because a
    // zero `last_keyframe_req_` alone would look like a request made at the clock's start.
    if (!force && keyframe_requested_ && now - last_keyframe_req_ < kKeyframeInterval) return;
    keyframe_requested_ = true;
    last_keyframe_req_ = now;
    video = video_;
  }
  video->RequestKeyframe();
}

// The first result wins and later calls change nothing; exactly one of `stream` and `err` is
// expected to be set.
void ViewerSession::FinishLocked(std::shared_ptr<streaming::Stream> stream, std::optional<Error> err) {
  if (finished_) return;
  finished_ = true;
  stream_ = std::move(stream);
  err_ = std::move(err);
  if (timeout_) {
    timeout_->Stop();
    timeout_.reset();
  }
  ready_.notify_all();
}

bool ViewerSession::WaitReady(const Ctx& ctx) {
  // The callback takes the lock before notifying; otherwise the wake-up could fall between the
  // loop's test and its wait and be lost.
  auto wake = ctx.OnDone([this] {
    MutexLock lock(mu_);
    ready_.notify_all();
  });
  MutexLock lock(mu_);
  while (!finished_ && !ctx.Done()) ready_.wait(lock.Native());
  // True whenever a result is there, even if the context ended at the same moment.
  return finished_;
}

// Meant to be called after WaitReady returned true; before any result it reports "session closed"
// as well. An error goes before the stream, so a session that failed while relaying no longer
// hands its stream out.
Result<std::shared_ptr<streaming::Stream>> ViewerSession::ResultValue() {
  MutexLock lock(mu_);
  if (err_) return Unexpected(*err_);
  if (!closed_ && stream_) return stream_;
  return Unexpected(KindErrorf(kErrPeerNotConnected, "{}: session closed", key_.String()));
}

void ViewerSession::FailPending(Error err) {
  {
    MutexLock lock(mu_);
    if (finished_) return;
  }
  Fail(std::move(err));
}

void ViewerSession::Fail(Error err) {
  {
    MutexLock lock(mu_);
    if (closed_) return;
    if (!finished_) logger::Warning(kTag, "Viewer {}: {}", key_.String(), err);
    const bool had_error = err_.has_value();
    // For a session still waiting this stores the error and wakes the waiters. For a relaying one
    // it does nothing, so the next line records the error, unless an earlier one is already there.
    FinishLocked(nullptr, err);
    if (!had_error) err_ = std::move(err);
  }
  // A failure raised in a stack callback must not wait on the connection it
  // is closing.
  WorkerPool::Shared().Post([self = shared_from_this()] { self->Close(); });
}

void ViewerSession::StopTimersLocked() {
  for (auto* t : {&timeout_, &disconnected_}) {
    if (*t) {
      (*t)->Stop();
      t->reset();
    }
  }
}

// May be called more than once; the first call to set `closed_` does the work. Connection and
// stream are taken out under the lock and closed outside it, because their callbacks may need the
// same lock.
void ViewerSession::Close() {
  auto svc = svc_.lock();
  if (svc) {
    MutexLock lock(svc->mu_);
    auto it = svc->viewers_.find(key_);
    // A newer session may already stand under the same key, and that one must stay in the table.
    if (it != svc->viewers_.end() && it->second.get() == this) svc->viewers_.erase(it);
    if (idle) {
      idle->Stop();
      idle.reset();
    }
  }
  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<streaming::Stream> stream;
  {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Gives callers still waiting an error; a session that already has a result keeps it.
    FinishLocked(nullptr, KindErrorf(kErrPeerNotConnected, "{}: session closed", key_.String()));
    StopTimersLocked();
    pc = std::move(pc_);
    stream = stream_;
    video_.reset();
    local_pending_.clear();
    remote_pending_.clear();
  }
  // The relay is closed before the connection, and the stream only after WaitCopies, so that the
  // relay's copies are done with the stream by then.
  relay_->Close();
  if (pc) pc->Close();         // ends the relay's reads
  (void)relay_->WaitCopies();  // a copy that never ran relayed nothing to end
  if (stream) {
    if (svc) {
      MutexLock lock(svc->mu_);
      svc->relays_.erase(stream.get());
    }
    stream->Close();
    if (svc) svc->CloseStream(stream);
  }
  logger::Info(kTag, "Viewer {}: closed", key_.String());
}

}  // namespace brisol::webrtc
