// A peer connection without webrtcbin, for the logic of answering peers:
// it records what the peer asks of it and lets the test play the stack's
// callbacks (candidates, states, feedback).
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "lib/rtc/peer_connection.h"
#include "webrtc/peer.h"

namespace brisol::webrtc::testing {

// Keeps the packets written to it in order. Its members are public so that
// FakePeerConnection::Close can set closed under the track's own mutex and a test can inspect the
// rest.
class FakeTrack : public rtc::LocalTrack {
 public:
  // The base class is initialised before init, so track.kind is read before track is moved from.
  explicit FakeTrack(rtc::TrackInit track) : rtc::LocalTrack(track.kind), init(std::move(track)) {}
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
    // Returns a copy made under the lock, so a test can walk the packets while another thread
    // still writes.
    std::lock_guard lock(mu);
    return written;
  }

  rtc::TrackInit init;
  std::mutex mu;
  std::vector<rtp::Packet> written;
  bool closed = false;
};

// A track the fake remote peer sends: the test pushes packets, the reader
// gets them until the connection closes.
class FakeRemoteTrack : public rtc::RemoteTrack {
 public:
  FakeRemoteTrack(std::string kind, rtc::Codec codec, uint32_t ssrc)
      : kind_(std::move(kind)), codec_(std::move(codec)), ssrc_(ssrc) {}
  const std::string& Kind() const override { return kind_; }
  const rtc::Codec& GetCodec() const override { return codec_; }
  uint32_t SSRC() const override { return ssrc_; }
  Result<rtp::PacketPtr> ReadRTP() override {
    auto p = queue_.Recv();
    if (!p) return Unexpected(rtc::kErrClosed);
    // Reached only with a packet in hand; a receive that yields nothing is reported as kErrClosed,
    // which ends the reader's loop.
    return *p;
  }
  void RequestKeyframe() override { keyframe_requests++; }
  // The send result is dropped, so a packet the queue refuses is lost without a sign to the test.
  void Push(rtp::PacketPtr p) { (void)queue_.TrySend(std::move(p)); }
  void Close() { queue_.Close(); }

  std::atomic<int> keyframe_requests{0};

 private:
  std::string kind_;
  rtc::Codec codec_;
  uint32_t ssrc_;
  Chan<rtp::PacketPtr> queue_{1024};
};

// The mutex guards the vectors and both descriptions. The fail flags, candidate_type and the
// callbacks are read without it, so set them before other threads use the connection.
class FakePeerConnection : public rtc::PeerConnection {
 public:
  Result<std::shared_ptr<rtc::LocalTrack>> AddTrack(const rtc::TrackInit& init) override {
    auto t = std::make_shared<FakeTrack>(init);
    std::lock_guard lock(mu);
    tracks.push_back(t);
    return std::static_pointer_cast<rtc::LocalTrack>(t);
  }
  Status AddTransceiver(const rtc::TransceiverInit& init) override {
    std::lock_guard lock(mu);
    transceivers.push_back(init);
    return Ok();
  }
  Status CreateDataChannel(const std::string& label) override {
    std::lock_guard lock(mu);
    data_channels.push_back(label);
    return Ok();
  }
  Result<std::string> CreateOffer() override {
    // The flag is read on each call, so a test can fail one offer and let the next succeed.
    if (fail_offer) return Unexpected(Errorf("scripted failure"));
    return std::string("v=0\r\noffer\r\n");
  }
  Result<std::string> CreateAnswer() override {
    if (fail_answer) return Unexpected(Errorf("scripted failure"));
    return std::string("v=0\r\nanswer\r\n");
  }
  Status SetLocalDescription(rtc::SDPType, const std::string& sdp) override {
    {
      std::lock_guard lock(mu);
      local = sdp;
    }
    // Called after the lock is released, so the hook may call back into this object, for example
    // LocalDescription, without deadlocking on the non-recursive mutex.
    if (on_set_local) on_set_local();  // where gathering starts
    return Ok();
  }
  Status SetRemoteDescription(rtc::SDPType, const std::string& sdp) override {
    // A scripted failure returns before the assignment, so remote keeps its earlier value.
    if (fail_remote) return Unexpected(Errorf("scripted failure"));
    std::lock_guard lock(mu);
    remote = sdp;
    return Ok();
  }
  std::string LocalDescription() override {
    std::lock_guard lock(mu);
    // The candidate is added on reading and never stored: after setting "v=0\r\nanswer\r\n", local
    // holds just that, while the caller gets it with one host candidate line behind.
    return local + "a=candidate:1 1 UDP 1 127.0.0.1 5000 typ host\r\n";
  }
  Status AddICECandidate(const rtc::Candidate& c) override {
    std::lock_guard lock(mu);
    added.push_back(c);
    return Ok();
  }
  // Ignores the timeout and returns at once; set gathering_complete to false to play a gathering
  // that did not finish in time.
  bool WaitGatheringComplete(std::chrono::milliseconds) override { return gathering_complete; }
  void OnICECandidate(std::function<void(const rtc::Candidate&)> fn) override { on_candidate = std::move(fn); }
  void OnConnectionStateChange(std::function<void(rtc::PeerConnectionState)> fn) override { on_state = std::move(fn); }
  void OnICEConnectionStateChange(std::function<void(rtc::ICEConnectionState)> fn) override { on_ice = std::move(fn); }
  void OnTrack(std::function<void(std::shared_ptr<rtc::RemoteTrack>)> fn) override { on_track = std::move(fn); }
  void OnKeyframeRequest(std::function<void()> fn) override { on_keyframe = std::move(fn); }
  Result<rtc::Stats> GetStats() override { return rtc::Stats{.local_candidate_type = candidate_type}; }
  void Close() override {
    // Raised before the lock is taken, and SendTrack checks it under that lock after adding its
    // track. A racing track is therefore either found by the loop below or closed by SendTrack
    // itself.
    closes++;
    std::lock_guard lock(mu);
    for (auto& t : tracks) {
      // Lock order is the connection's mutex, then the track's. A concurrent WriteRTP is either
      // recorded before the close or refused with kErrClosed.
      std::lock_guard tl(t->mu);
      t->closed = true;
    }
    for (auto& t : remote_tracks) t->Close();
  }
  // A track of the remote peer arrives (the stack's track callback).
  std::shared_ptr<FakeRemoteTrack> SendTrack(const std::string& kind, const std::string& mime, uint8_t pt,
                                             uint32_t ssrc, int channels = 0) {
    auto t = std::make_shared<FakeRemoteTrack>(kind, rtc::Codec{.mime = mime, .channels = channels, .payload_type = pt},
                                               ssrc);
    {
      std::lock_guard lock(mu);
      remote_tracks.push_back(t);
      // A track arriving after Close is still handed out, but already closed.
      if (closes > 0) t->Close();
    }
    // Runs on the caller's thread with the lock released, so the handler may use the connection.
    if (on_track) on_track(t);
    return t;
  }
  std::vector<rtc::Candidate> Added() {
    std::lock_guard lock(mu);
    return added;
  }

  std::mutex mu;
  std::vector<std::shared_ptr<FakeTrack>> tracks;
  std::vector<rtc::Candidate> added;
  std::vector<rtc::TransceiverInit> transceivers;
  std::vector<std::string> data_channels;
  std::vector<std::shared_ptr<FakeRemoteTrack>> remote_tracks;
  std::string local, remote;
  bool fail_answer = false;
  bool fail_offer = false;
  bool fail_remote = false;
  bool gathering_complete = true;
  std::string candidate_type = "host";
  std::atomic<int> closes{0};
  std::function<void(const rtc::Candidate&)> on_candidate;
  std::function<void(rtc::PeerConnectionState)> on_state;
  std::function<void(rtc::ICEConnectionState)> on_ice;
  std::function<void()> on_keyframe;
  std::function<void(std::shared_ptr<rtc::RemoteTrack>)> on_track;
  std::function<void()> on_set_local;
};

// An API whose peer connections are fakes, kept for the test to drive.
struct FakeAPI {
  API api;
  // Held by shared pointer because the factory in api captures these pointers: copies of api keep
  // filling the same lists, even after this struct is gone.
  std::shared_ptr<std::vector<std::shared_ptr<FakePeerConnection>>> made =
      std::make_shared<std::vector<std::shared_ptr<FakePeerConnection>>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  // Run on every new connection before the code under test gets it.
  std::shared_ptr<std::function<void(FakePeerConnection&)>> prepare =
      std::make_shared<std::function<void(FakePeerConnection&)>>();
  std::shared_ptr<std::vector<rtc::Configuration>> configs = std::make_shared<std::vector<rtc::Configuration>>();
  std::shared_ptr<FakePeerConnection> Last() const {
    std::lock_guard lock(*mu);
    // Null until the first connection is made.
    return made->empty() ? nullptr : made->back();
  }
  size_t Count() const {
    std::lock_guard lock(*mu);
    return made->size();
  }

  explicit FakeAPI(Clock* clock = nullptr) {
    api.TimerClock = clock;
    api.NewPeerConnection = [made = made, mu = mu, configs = configs, prepare = prepare](
                                const rtc::Configuration& config) -> Result<std::shared_ptr<rtc::PeerConnection>> {
      auto pc = std::make_shared<FakePeerConnection>();
      // Runs before the lock and the push, so a hook may call Count or Last, which do not yet
      // include this connection.
      if (*prepare) (*prepare)(*pc);
      std::lock_guard lock(*mu);
      made->push_back(pc);
      // Pushed under the same lock as the connection, so configs and made match by index: the
      // second configuration belongs to the second connection.
      configs->push_back(config);
      return std::static_pointer_cast<rtc::PeerConnection>(pc);
    };
  }
};

}  // namespace brisol::webrtc::testing
