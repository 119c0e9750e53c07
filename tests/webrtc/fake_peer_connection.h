// A peer connection without webrtcbin, for the logic of answering peers:
// it records what the peer asks of it and lets the test play the stack's
// callbacks (candidates, states, feedback).
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "lib/rtc/peer_connection.h"
#include "webrtc/peer.h"

namespace brisol::webrtc::testing {

class FakeTrack : public rtc::LocalTrack {
 public:
  explicit FakeTrack(rtc::TrackInit init) : rtc::LocalTrack(init.kind), init(std::move(init)) {}
  Status WriteRTP(const rtp::Packet& pkt) override {
    std::lock_guard lock(mu);
    if (closed) return Unexpected(rtc::kErrClosed);
    written.push_back(pkt);
    return Ok();
  }
  std::optional<rtc::Codec> Negotiated() const override { return std::nullopt; }
  uint32_t SSRC() const override { return 1; }
  uint64_t Dropped() const override { return 0; }
  std::vector<rtp::Packet> Written() {
    std::lock_guard lock(mu);
    return written;
  }

  rtc::TrackInit init;
  std::mutex mu;
  std::vector<rtp::Packet> written;
  bool closed = false;
};

class FakePeerConnection : public rtc::PeerConnection {
 public:
  Result<std::shared_ptr<rtc::LocalTrack>> AddTrack(const rtc::TrackInit& init) override {
    auto t = std::make_shared<FakeTrack>(init);
    std::lock_guard lock(mu);
    tracks.push_back(t);
    return std::static_pointer_cast<rtc::LocalTrack>(t);
  }
  Status AddTransceiver(const rtc::TransceiverInit&) override { return Ok(); }
  Status CreateDataChannel(const std::string&) override { return Ok(); }
  Result<std::string> CreateOffer() override { return std::string("v=0\r\n"); }
  Result<std::string> CreateAnswer() override {
    if (fail_answer) return Unexpected(Errorf("scripted failure"));
    return std::string("v=0\r\nanswer\r\n");
  }
  Status SetLocalDescription(rtc::SDPType, const std::string& sdp) override {
    std::lock_guard lock(mu);
    local = sdp;
    return Ok();
  }
  Status SetRemoteDescription(rtc::SDPType, const std::string& sdp) override {
    std::lock_guard lock(mu);
    remote = sdp;
    return Ok();
  }
  std::string LocalDescription() override {
    std::lock_guard lock(mu);
    return local + "a=candidate:1 1 UDP 1 127.0.0.1 5000 typ host\r\n";
  }
  Status AddICECandidate(const rtc::Candidate& c) override {
    std::lock_guard lock(mu);
    added.push_back(c);
    return Ok();
  }
  bool WaitGatheringComplete(std::chrono::milliseconds) override { return gathering_complete; }
  void OnICECandidate(std::function<void(const rtc::Candidate&)> fn) override { on_candidate = std::move(fn); }
  void OnConnectionStateChange(std::function<void(rtc::PeerConnectionState)> fn) override { on_state = std::move(fn); }
  void OnICEConnectionStateChange(std::function<void(rtc::ICEConnectionState)> fn) override {
    on_ice = std::move(fn);
  }
  void OnTrack(std::function<void(std::shared_ptr<rtc::RemoteTrack>)>) override {}
  void OnKeyframeRequest(std::function<void()> fn) override { on_keyframe = std::move(fn); }
  Result<rtc::Stats> GetStats() override { return rtc::Stats{.local_candidate_type = candidate_type}; }
  void Close() override {
    closes++;
    std::lock_guard lock(mu);
    for (auto& t : tracks) {
      std::lock_guard tl(t->mu);
      t->closed = true;
    }
  }

  std::mutex mu;
  std::vector<std::shared_ptr<FakeTrack>> tracks;
  std::vector<rtc::Candidate> added;
  std::string local, remote;
  bool fail_answer = false;
  bool gathering_complete = true;
  std::string candidate_type = "host";
  std::atomic<int> closes{0};
  std::function<void(const rtc::Candidate&)> on_candidate;
  std::function<void(rtc::PeerConnectionState)> on_state;
  std::function<void(rtc::ICEConnectionState)> on_ice;
  std::function<void()> on_keyframe;
};

// An API whose peer connections are fakes, kept for the test to drive.
struct FakeAPI {
  API api;
  std::shared_ptr<std::vector<std::shared_ptr<FakePeerConnection>>> made =
      std::make_shared<std::vector<std::shared_ptr<FakePeerConnection>>>();
  std::shared_ptr<FakePeerConnection> Last() const { return made->empty() ? nullptr : made->back(); }

  explicit FakeAPI(Clock* clock = nullptr) {
    api.TimerClock = clock;
    api.NewPeerConnection = [made = made](const rtc::Configuration&) -> Result<std::shared_ptr<rtc::PeerConnection>> {
      auto pc = std::make_shared<FakePeerConnection>();
      made->push_back(pc);
      return std::static_pointer_cast<rtc::PeerConnection>(pc);
    };
  }
};

}  // namespace brisol::webrtc::testing
