// A viewer session: the hub as the offering peer towards another peer of
// the account that has a camera (another hub serving a hub profile, or a
// phone). It offers through the signalling socket, receives the peer's
// tracks and republishes them through a relay stream. One session per
// remote peer and channel, shared by every caller of Service::View; it
// closes 10 s after its last holder let go.
//
// Two locks: the service lock guards the service's tables and `refs`/`idle`
// here; the session lock the rest. No operation holds both.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "lib/rtc/peer_connection.h"
#include "webrtc/relay_stream.h"
#include "webrtc/signaling_messages.h"
#include "webrtc/viewer_key.h"

namespace brisol::streaming {
class Stream;
}

namespace brisol::webrtc {

class Service;

// The video codecs of an offer in preference order: every H.264 codec,
// then every H.265 codec, then the rest, each group in the given order.
std::vector<rtc::Codec> PreferVideoCodecs(std::vector<rtc::Codec> codecs);
// Whether an answer sends audio: an "audio" section with a non-zero port,
// "sendonly" or "sendrecv", and "msid" or "ssrc".
bool AnswerSendsAudio(const std::string& sdp);

// Thread-safe: its state under `mu_` (refs and idle under the service's lock); Start on its creator's task.
class ViewerSession : public std::enable_shared_from_this<ViewerSession> {
 public:
  // `target` and `channel` as the first caller gave them: the signalling
  // target and channel of every message the session sends.
  static std::shared_ptr<ViewerSession> New(const std::weak_ptr<Service>& svc, ViewerKey key, std::string target,
                                            std::string channel);
  ViewerSession(std::weak_ptr<Service> svc, ViewerKey key, std::string target, std::string channel);

  const ViewerKey& Key() const { return key_; }

  // Arms the answer time-out and sends the offer; on the creating caller's
  // task.
  void Start(std::chrono::nanoseconds timeout);
  // Until a result is there or the context ends; false when it ended.
  bool WaitReady(const Ctx& ctx);
  Result<std::shared_ptr<streaming::Stream>> ResultValue();

  void ApplyAnswer(const std::string& sdp);
  void AddRemoteCandidate(const ICECandidate& candidate);
  void RequestKeyframe(bool force);
  // Fails a session that has no result yet; a relaying one goes on.
  void FailPending(Error err);
  // Fails the session and closes it on a task of its own.
  void Fail(Error err);
  void Close();

  // Guarded by the service lock.
  int refs = 0;
  std::shared_ptr<Timer> idle;

 private:
  Status Offer();
  void OnLocalCandidate(const rtc::Candidate& c);
  void OnConnectionState(rtc::PeerConnectionState state);
  void FlushLocalCandidates();
  void SendCandidate(const ICECandidate& candidate);
  void AddRemoteCandidateNow(const ICECandidate& candidate);
  void Publish(const std::shared_ptr<streaming::Stream>& stream, std::shared_ptr<rtc::RemoteTrack> video);
  void FinishLocked(std::shared_ptr<streaming::Stream> stream, std::optional<Error> err) REQUIRES(mu_);
  void StopTimersLocked() REQUIRES(mu_);

  std::weak_ptr<Service> svc_;
  const ViewerKey key_;
  const std::string target_;
  const std::string channel_;
  Clock* clock_;
  std::shared_ptr<RelayStream> relay_;

  Mutex mu_;
  std::condition_variable ready_;  // finished_ set, or a waiter's context ended
  std::shared_ptr<rtc::PeerConnection> pc_ GUARDED_BY(mu_);
  std::shared_ptr<streaming::Stream> stream_ GUARDED_BY(mu_);
  std::optional<Error> err_ GUARDED_BY(mu_);
  bool finished_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  std::shared_ptr<Timer> timeout_ GUARDED_BY(mu_);
  std::shared_ptr<Timer> disconnected_ GUARDED_BY(mu_);
  bool offer_sent_ GUARDED_BY(mu_) = false;
  std::vector<ICECandidate> local_pending_ GUARDED_BY(mu_);
  bool answered_ GUARDED_BY(mu_) = false;
  bool remote_applied_ GUARDED_BY(mu_) = false;
  std::vector<ICECandidate> remote_pending_ GUARDED_BY(mu_);
  size_t remote_candidates_ GUARDED_BY(mu_) = 0;
  uint64_t dropped_candidates_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<rtc::RemoteTrack> video_ GUARDED_BY(mu_);
  Clock::MonoTime last_keyframe_req_ GUARDED_BY(mu_){};
  bool keyframe_requested_ GUARDED_BY(mu_) = false;
};

}  // namespace brisol::webrtc
